/*
 * Indexes a zip file on disk by walking its local headers from start_offset_, and reads single
 * entries from it. Load fills entries_; ReadFile opens the path anew on each call, rebuilds the
 * index when the modification time differs from the cached one, then finds the entry, checks its
 * sizes and returns the contents in a malloc'd buffer. A rebuild frees the entry names, so an
 * Entry pointer must not be kept across Load or ReadFile.
 */
#include "sync/util/zip/zip_file_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "sync/util/files/env.h"
#include "sync/util/files/scoped_descriptor.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/string/string_util.h"
#include "sync/util/zip/raw_inflate.h"

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr size_t kLocalHeaderSize = 30;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8Name = 0x0800;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

uint16_t Read16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Read32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct LocalHeader {
    uint16_t flags;
    uint16_t method;
    uint32_t compressed_size;
    uint32_t uncompressed_size;
    uint16_t name_length;
    uint16_t extra_length;
};

LocalHeader DecodeHeader(const uint8_t* bytes) {
    return {Read16(bytes + 6),  Read16(bytes + 8),  Read32(bytes + 18),
            Read32(bytes + 22), Read16(bytes + 26), Read16(bytes + 28)};
}

// Entries this index can read: no encryption, sizes in the header, stored
// with equal sizes or deflated.
bool IsReadable(const LocalHeader& header) {
    // With a data descriptor the sizes follow the data, so the header cannot tell where the next
    // entry begins.
    if (header.flags & (kFlagEncrypted | kFlagDataDescriptor)) return false;
    // Refuses compressed sizes from 0x80000000 up, among them the 0xFFFFFFFF that Zip64 entries
    // carry in place of the real size.
    const bool size_ok = static_cast<int32_t>(header.compressed_size) >= 0;
    if (header.method == kMethodDeflated) return size_ok;
    if (header.method == kMethodStored)
        return size_ok && header.compressed_size == header.uncompressed_size;
    return false;
}

bool ReadAt(int fd, uint64_t offset, void* buffer, size_t length) {
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0 && ReadAll(fd, buffer, length) == 0;
}

int OpenForReading(const char* path) {
    return Env::Default().Open(path, O_RDONLY | O_CLOEXEC);
}

// Whether the file holds the entry's data and its stated sizes can be true:
// checked before a buffer of either size is allocated.
bool IsPlausible(int fd, const ZipFileIndex::Entry& entry) {
    struct stat info {};
    if (Env::Default().Fstat(fd, &info) != 0 || info.st_size < 0) return false;
    // Widened so that the sum cannot wrap: in 32 bits 0xFFFFFFF0 + 0x20 would come out as 0x10 and
    // pass.
    const uint64_t end = uint64_t{entry.data_offset} + entry.compressed_size;
    if (end > static_cast<uint64_t>(info.st_size)) return false;
    // Stored entries need no ratio test, as IsReadable let them in only with equal sizes.
    return entry.method != kMethodDeflated ||
           IsPlausibleInflatedSize(entry.compressed_size, entry.uncompressed_size);
}

bool ModificationTime(int fd, int64_t* seconds) {
    struct stat info {};
    if (Env::Default().Fstat(fd, &info) != 0) return false;
    *seconds = info.st_mtime;
    return true;
}

}  // namespace

ZipFileIndex::ZipFileIndex(const char* path, uint64_t start_offset)
    : path_(StrDup(path ? path : "")), start_offset_(start_offset) {}

ZipFileIndex::~ZipFileIndex() {
    FreeEntries();
    free(path_);
}

void ZipFileIndex::FreeEntries() {
    for (int64_t i = 0; i < entries_.count; ++i) free(GetEntry(i).name);
    entries_.count = 0;
}

bool ZipFileIndex::Load() {
    ScopedDescriptor file(OpenForReading(path_));
    return file.Get() >= 0 && ReadEntries(file.Get());
}

bool ZipFileIndex::ReadEntries(int fd) {
    // The time is taken from the descriptor that is then walked, so both belong to the same file
    // even if the path is replaced meanwhile.
    if (!ModificationTime(fd, &cached_mtime_)) return false;
    FreeEntries();
    if (lseek(fd, static_cast<off_t>(start_offset_), SEEK_SET) < 0) return false;
    for (;;) {
        uint8_t bytes[kLocalHeaderSize];
        const int32_t got = ReadAll(fd, bytes, sizeof bytes);
        if (got == 2) return true;  // the end of the file
        if (got != 0) return false;
        if (Read32(bytes) != kLocalHeaderSignature) return true;  // the central directory

        const LocalHeader header = DecodeHeader(bytes);
        // Keeps the name and its NUL inside the stack buffer below. One longer name ends the whole
        // walk with failure.
        if (header.name_length > kMaxNameLength) return false;
        char name[kMaxNameLength + 1];
        if (ReadAll(fd, name, header.name_length) != 0) return false;
        name[header.name_length] = '\0';
        if (lseek(fd, header.extra_length, SEEK_CUR) < 0) return false;
        if (!IsReadable(header)) return false;
        // The descriptor now stands at the data. With a header at 0, a 5-byte name, no extra field
        // and 100 packed bytes, the data is at 35 and the next header at 135.
        const off_t data_offset = lseek(fd, 0, SEEK_CUR);
        if (data_offset < 0 || static_cast<uint64_t>(data_offset) > UINT32_MAX) return false;

        auto* entry = static_cast<Entry*>(entries_.AppendNew(sizeof(Entry)));
        *entry = {
            StrDup(name),           static_cast<uint32_t>(data_offset),
            header.compressed_size, header.uncompressed_size,
            header.method,          static_cast<uint8_t>((header.flags & kFlagUtf8Name) ? 1 : 0)};
        // lseek may go past the end of the file, so an entry whose data is cut short can still be
        // listed; IsPlausible refuses it when it is read.
        if (lseek(fd, header.compressed_size, SEEK_CUR) < 0) return false;
    }
}

// A linear, case-sensitive search; of two entries with the same name the earlier one in the file
// is found.
const ZipFileIndex::Entry* ZipFileIndex::Find(const char* name) const {
    for (int64_t i = 0; i < entries_.count; ++i) {
        const Entry& entry = GetEntry(i);
        if (entry.name != nullptr && strcmp(entry.name, name) == 0) return &entry;
    }
    return nullptr;
}

char* ZipFileIndex::ReadFile(const char* name, size_t* out_size) {
    *out_size = 0;
    // The size is already 0 here, so every failing return below leaves it at 0. out_size itself
    // must not be null.
    if (name == nullptr) return nullptr;
    ScopedDescriptor file(OpenForReading(path_));
    if (file.Get() < 0) return nullptr;
    int64_t mtime = 0;
    if (!ModificationTime(file.Get(), &mtime) || mtime != cached_mtime_) {
        if (!ReadEntries(file.Get())) return nullptr;
    }
    // The exact name is tried first; only when it is missing is one leading slash dropped.
    const Entry* entry = Find(name);
    // Entry names are relative; callers may ask with a leading '/'.
    if (entry == nullptr && name[0] == '/') entry = Find(name + 1);
    if (entry == nullptr) return nullptr;
    if (entry->compressed_size >= kMaxEntrySize || entry->uncompressed_size >= kMaxEntrySize ||
        !IsPlausible(file.Get(), *entry)) {
        return nullptr;
    }

    // The extra byte is for the NUL of a stored entry, whose buffer is returned as it is. The
    // deleter frees the buffer on every other way out; release passes it to the caller.
    std::unique_ptr<char, decltype(&free)> packed(
        static_cast<char*>(malloc(size_t{entry->compressed_size} + 1)), free);
    if (!packed || !ReadAt(file.Get(), entry->data_offset, packed.get(), entry->compressed_size))
        return nullptr;
    if (entry->method == kMethodStored) {
        packed.get()[entry->compressed_size] = '\0';
        *out_size = entry->compressed_size;
        return packed.release();
    }
    auto* contents = static_cast<char*>(malloc(size_t{entry->uncompressed_size} + 1));
    if (contents == nullptr) return nullptr;
    size_t produced = 0;
    // The stated size is the capacity: a stream that yields more fails, while a shorter one
    // succeeds and its real length is returned.
    if (!RawInflate(reinterpret_cast<const uint8_t*>(packed.get()), entry->compressed_size,
                    reinterpret_cast<uint8_t*>(contents), entry->uncompressed_size, &produced)) {
        free(contents);
        return nullptr;
    }
    // produced is at most uncompressed_size, so the NUL lands within the extra byte. A deflated
    // empty entry thus gives a non-null buffer and size 0, unlike a failure.
    contents[produced] = '\0';
    *out_size = produced;
    return contents;
}
