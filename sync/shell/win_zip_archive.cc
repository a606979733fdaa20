/*
 * Reads a zip archive from a byte container: Open walks the central directory into a list of
 * entries, ReadFile looks one up, and Extract copies or inflates its data and checks the CRC-32.
 * Sizes, method, flags and checksum are taken from the directory; the local header serves to find
 * where the data starts. Open, ReadFile and GetLastError take the critical section, while the
 * private helpers rely on their caller holding it. Open and ReadFile leave their outcome in
 * last_error_.
 */
#ifdef _WIN32

#include "sync/shell/win_zip_archive.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/shell/win_text.h"
#include "sync/util/zip/raw_inflate.h"

namespace shell {
namespace {

constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr uint32_t kDirectoryEntry = 0x02014b50;
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kDirectoryEntrySize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kMaxCommentSize = 0xFFFF;
// Names found by ReadFile: shorter than this many bytes.
constexpr size_t kMaxLookupName = 256;
constexpr uint16_t kEncryptedFlag = 0x1;
constexpr uint32_t kLogCategory = 0x10000;

// Zip numbers are little-endian and may sit at any offset, so they are put together byte by byte.
// Bytes 34 12 (hex) give 0x1234.
uint16_t Read16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// [offset, offset + length) lies inside a buffer of `size` bytes.
bool Inside(uint64_t size, uint64_t offset, uint64_t length) {
    // Subtracting after the first test avoids a sum that could wrap: for size 100, offset 90 and
    // length 20 the second test is 20 <= 10, which fails.
    return offset <= size && length <= size - offset;
}

}  // namespace

ResourceData::ResourceData(HMODULE module, const wchar_t* name, const wchar_t* type) {
    HRSRC found = FindResourceW(module, name, type);
    if (found == nullptr) {
        // The fallback of 1 keeps IsFailed nonzero when the system reports no error code.
        failure_ = static_cast<int32_t>(::GetLastError() != 0 ? ::GetLastError() : 1);
        return;
    }
    resource_ = LoadResource(module, found);
    const void* locked = resource_ != nullptr ? LockResource(resource_) : nullptr;
    if (locked == nullptr) {
        failure_ = static_cast<int32_t>(::GetLastError() != 0 ? ::GetLastError() : 1);
        return;
    }
    data_ = static_cast<const uint8_t*>(locked);
    size_ = SizeofResource(module, found);
}

ResourceData::~ResourceData() {
    Release();
}

// The returned pointer outlives this call because resource bytes are part of the loaded module; it
// stays usable until the module is unloaded. A second call returns null.
const uint8_t* ResourceData::Release() {
    const uint8_t* was = data_;
    if (resource_ != nullptr) FreeResource(resource_);
    resource_ = nullptr;
    data_ = nullptr;
    size_ = 0;
    return was;
}

ZipArchive::ZipArchive() {
    InitializeCriticalSection(&lock_);
}

ZipArchive::~ZipArchive() {
    data_.reset();
    DeleteCriticalSection(&lock_);
}

int32_t ZipArchive::GetLastError() const {
    EnterCriticalSection(&lock_);
    const int32_t error = last_error_;
    LeaveCriticalSection(&lock_);
    return error;
}

bool ZipArchive::Open(std::shared_ptr<DataContainer> data) {
    EnterCriticalSection(&lock_);
    data_ = std::move(data);
    // The state of an earlier archive goes first, so a failed Open leaves no entry to find.
    open_ = false;
    entries_.clear();
    names_.clear();
    if (data_ == nullptr) {
        last_error_ = kCannotOpen;
    } else if (const int32_t failure = data_->IsFailed()) {
        last_error_ = failure;
    } else if (!ReadDirectory()) {
        entries_.clear();
        last_error_ = kCannotOpen;
    } else {
        open_ = true;
        last_error_ = kNoError;
        // One name is added per entry, so both lists share their indexes; a name that does not
        // convert becomes an empty text.
        for (const Entry& entry : entries_) names_.push_back(Utf8ToWide(entry.name));
    }
    const bool result = open_;
    LeaveCriticalSection(&lock_);
    return result;
}

bool ZipArchive::ReadDirectory() {
    const uint8_t* bytes = data_->GetData();
    const uint64_t size = data_->GetSize();
    if (bytes == nullptr || size < kEndRecordSize) return false;
    // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
    const uint64_t lowest =
        size > kEndRecordSize + kMaxCommentSize ? size - kEndRecordSize - kMaxCommentSize : 0;
    uint64_t end_at = UINT64_MAX;
    // The search runs backwards and takes the last signature. Starting one higher lets the
    // decrement in the test reach the lowest position itself: with 22 bytes, at goes from 1 to 0
    // and one position is tried.
    for (uint64_t at = size - kEndRecordSize + 1; at-- > lowest;) {
        if (Read32(bytes + at) == kEndOfDirectory) {
            end_at = at;
            break;
        }
    }
    if (end_at == UINT64_MAX) return false;
    const uint8_t* end = bytes + end_at;
    const uint16_t count = Read16(end + 10);
    const uint32_t directory_size = Read32(end + 12);
    const uint32_t directory_offset = Read32(end + 16);
    // The directory has to end at or before the end record, not merely inside the file.
    if (!Inside(end_at, directory_offset, directory_size)) return false;
    uint64_t at = directory_offset;
    const uint64_t directory_end = static_cast<uint64_t>(directory_offset) + directory_size;
    for (uint16_t i = 0; i < count; ++i) {
        if (!Inside(directory_end, at, kDirectoryEntrySize)) return false;
        const uint8_t* record = bytes + at;
        if (Read32(record) != kDirectoryEntry) return false;
        const uint16_t name_length = Read16(record + 28);
        // Three 16-bit lengths add up to at most 196605, so the 64-bit sums here cannot wrap.
        const uint64_t variable =
            static_cast<uint64_t>(name_length) + Read16(record + 30) + Read16(record + 32);
        if (!Inside(directory_end, at + kDirectoryEntrySize, variable)) return false;
        Entry entry;
        entry.flags = Read16(record + 8);
        entry.method = Read16(record + 10);
        entry.crc = Read32(record + 16);
        entry.compressed_size = Read32(record + 20);
        entry.uncompressed_size = Read32(record + 24);
        entry.local_offset = Read32(record + 42);
        // The name is kept whole, however long: never cut into another name.
        entry.name.assign(reinterpret_cast<const char*>(record + kDirectoryEntrySize), name_length);
        entries_.push_back(std::move(entry));
        at += kDirectoryEntrySize + variable;
    }
    return true;
}

const ZipArchive::Entry* ZipArchive::Locate(const std::string& name) const {
    // Of several entries equal but for case, the first in directory order is found.
    for (const Entry& entry : entries_) {
        if (EqualsIgnoringAsciiCase(entry.name, name)) return &entry;
    }
    return nullptr;
}

bool ZipArchive::Extract(const Entry& entry, std::vector<uint8_t>& out) {
    const uint8_t* bytes = data_->GetData();
    const uint64_t size = data_->GetSize();
    if (!Inside(size, entry.local_offset, kLocalHeaderSize) ||
        Read32(bytes + entry.local_offset) != kLocalHeader) {
        LogMessage(kLogCategory, "ZIP: Can't get info from zip for [%s], error %d.",
                   entry.name.c_str(), -1);
        last_error_ = kEntryUnreadable;
        return false;
    }
    const uint8_t* local = bytes + entry.local_offset;
    // The name and extra lengths are read again here because the local header may carry an extra
    // field of another length than the directory's.
    const uint64_t data_at = static_cast<uint64_t>(entry.local_offset) + kLocalHeaderSize +
                             Read16(local + 26) + Read16(local + 28);
    const bool supported =
        (entry.method == 0 || entry.method == Z_DEFLATED) && !(entry.flags & kEncryptedFlag);
    // Tested before out is resized, so that an implausible claimed size is refused without
    // allocating for it. Stored data must have equal sizes, since the copy below reads
    // uncompressed_size bytes while the range test covers compressed_size.
    const bool plausible = entry.uncompressed_size <= INT_MAX &&
                           (entry.method == 0 ? entry.compressed_size == entry.uncompressed_size
                                              : IsPlausibleInflatedSize(entry.compressed_size,
                                                                        entry.uncompressed_size));
    if (!supported || !plausible || !Inside(size, data_at, entry.compressed_size)) {
        LogMessage(kLogCategory, "ZIP: Can't open [%s] from zip, error %d.", entry.name.c_str(),
                   -1);
        last_error_ = kEntryUnreadable;
        return false;
    }
    out.resize(entry.uncompressed_size);
    bool read = false;
    if (entry.method == 0) {
        if (entry.uncompressed_size > 0)
            memcpy(out.data(), bytes + data_at, entry.uncompressed_size);
        read = true;
    } else {
        size_t produced = 0;
        // Output that ends early is a failure too, as out would keep zeros at its tail.
        read =
            RawInflate(bytes + data_at, entry.compressed_size, out.data(), out.size(), &produced) &&
            produced == out.size();
    }
    const uLong crc = crc32(0L, out.data(), static_cast<uInt>(out.size()));
    if (!read || crc != entry.crc) {
        LogMessage(kLogCategory, "ZIP: Read [%s] from zip is empty.", entry.name.c_str());
        out.clear();
        last_error_ = kReadEmpty;
        return false;
    }
    last_error_ = kNoError;
    return true;
}

bool ZipArchive::ReadFile(const std::wstring& name, std::vector<uint8_t>& out) {
    EnterCriticalSection(&lock_);
    out.clear();
    // Lookup is in UTF-8, so the limit of 256 counts bytes, not characters. One leading slash goes
    // first: /a/b finds a/b.
    std::string entry_name = WideToUtf8(!name.empty() && name[0] == L'/' ? name.substr(1) : name);
    const Entry* entry = open_ && entry_name.size() < kMaxLookupName ? Locate(entry_name) : nullptr;
    bool result = false;
    if (entry == nullptr) {
        LogMessage(kLogCategory, "ZIP: Can't locate [%s] in zip, error %d.", entry_name.c_str(),
                   -100);
        // Also the result when no archive is open, replacing the code that Open left.
        last_error_ = kNotFound;
    } else {
        result = Extract(*entry, out);
    }
    LeaveCriticalSection(&lock_);
    return result;
}

}  // namespace shell

#endif  // _WIN32
