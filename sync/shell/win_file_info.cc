/*
 * Collects what Windows knows about one path into a FileInfoImpl. Refresh first tries a directory
 * search, which needs no handle, and turns to RefreshThroughHandle when the flags ask for more or
 * the search ends in one of a few unclear errors. Both routes store the common fields through
 * TakeCommon and leave their outcome in error_, which IsFile, Exists and GetVolumeId consult
 * later. Named streams are read separately by ReadStreamNames, which fetches a raw record buffer
 * from ntdll and hands it to ParseStreamRecords.
 */
#ifdef _WIN32

#include "sync/shell/win_file_info.h"

#include <winnetwk.h>
#include <winternl.h>

#include <atomic>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/shell/win_format.h"
#include "sync/shell/win_path.h"
#include "sync/shell/win_security.h"
#include "sync/shell/win_text.h"

namespace shell {
namespace {

constexpr ULONG kFileStreamInformation = 22;
constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005L);
constexpr size_t kStreamNameBuffer = 260;
constexpr size_t kStreamBufferStep = 1024;
// Far more than any file's list of streams: a volume that keeps answering
// "overflow" does not make the buffer grow without end.
constexpr size_t kStreamBufferLimit = 16u << 20;
constexpr uint32_t kLogCategory = 0x1;

using NtQueryInformationFileFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);

// Layout of one record in the buffer that the stream query fills. StreamName is declared with one
// character but runs on for StreamNameLength bytes, and NextEntryOffset counts from the start of
// this record, with 0 marking the last one.
struct StreamRecord {
    ULONG NextEntryOffset;
    ULONG StreamNameLength;
    LARGE_INTEGER StreamSize;
    LARGE_INTEGER StreamAllocationSize;
    WCHAR StreamName[1];
};

// Looks the function up at run time and keeps the address for later calls. Threads that race here
// store the same address. A failed lookup leaves null behind, so the next call searches again.
NtQueryInformationFileFn FindNtQueryInformationFile() {
    static std::atomic<NtQueryInformationFileFn> found{nullptr};
    if (auto known = found.load()) return known;
    HMODULE ntdll = GetModuleHandleA("ntdll");
    if (ntdll == nullptr) ntdll = LoadLibraryA("ntdll");
    if (ntdll == nullptr) return nullptr;
    auto address = reinterpret_cast<NtQueryInformationFileFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationFile")));
    found.store(address);
    return address;
}

// The high half is widened before the shift; as a 32-bit value it would lose its bits. High 1 and
// low 0 give 4294967296.
uint64_t Combine(DWORD high, DWORD low) {
    return static_cast<uint64_t>(high) << 32 | low;
}

uint64_t FromFileTime(const FILETIME& time) {
    return Combine(time.dwHighDateTime, time.dwLowDateTime);
}

constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::wstring SyncFileInfo::FileID::ToTString() const {
    // The 'L' makes the formatter fetch 64-bit arguments, which the two halves are.
    return FormatToWide(L"%Lu:%Lu", id_high, id_low);
}

// The result of Refresh is dropped and the object is returned even on failure, so callers have to
// look at GetError or Exists.
std::unique_ptr<FileInfoImpl> SyncFileInfo::Create(const std::wstring& path, uint32_t flags) {
    auto info = std::make_unique<FileInfoImpl>(path);
    info->Refresh(flags);
    return info;
}

int64_t FileTimeToUnixSeconds(uint64_t file_time) {
    LARGE_INTEGER value{};
    value.QuadPart = static_cast<LONGLONG>(file_time);
    uint32_t seconds = 0;
    // A time that cannot be converted and the first second of 1970 both come out as 0.
    return TimeToSecondsSince1970(value, &seconds) ? seconds : 0;
}

bool FileInfoImpl::IsFile() const {
    // attributes_ is 0 before the first successful refresh, which would pass for a plain file
    // without the test of error_.
    return error_ == 0 && !(attributes_ & FILE_ATTRIBUTE_DIRECTORY);
}

bool FileInfoImpl::IsDirectory() const {
    return attributes_ & FILE_ATTRIBUTE_DIRECTORY;
}

bool FileInfoImpl::IsSymlink() const {
    // True for any reparse point, so junctions count as well as symbolic links.
    return attributes_ & FILE_ATTRIBUTE_REPARSE_POINT;
}

bool FileInfoImpl::IsExecutable() const {
    return attributes_ & 0x8;
}

int64_t FileInfoImpl::GetSize() const {
    return static_cast<int64_t>(Combine(size_high_, size_low_));
}

// Filled only by the handle route. After a plain directory search both halves are 0 and IsValid is
// false; pass kThroughHandle to Refresh when the index is needed.
SyncFileInfo::FileID FileInfoImpl::GetFileID() const {
    return SyncFileInfo::FileID{index_high_, index_low_};
}

int64_t FileInfoImpl::GetModificationTime() const {
    return FileTimeToUnixSeconds(write_time_);
}

int64_t FileInfoImpl::GetCreationTime() const {
    return FileTimeToUnixSeconds(creation_time_);
}

int64_t FileInfoImpl::GetAccessTime() const {
    return FileTimeToUnixSeconds(access_time_);
}

int64_t FileInfoImpl::GetVolumeId() const {
    if (path_.empty() || error_ != 0) return -1;
    // Is 0, not -1, after a successful directory search, which does not deliver the serial number.
    return volume_serial_;
}

const std::vector<std::wstring>& FileInfoImpl::GetAttributeNames() const {
    static const std::vector<std::wstring> kNone;
    return kNone;
}

// Only errors that say the name is not there count as absence; a path that was denied access still
// exists. A spelling mismatch under kCheckCase is stored as ERROR_FILE_NOT_FOUND and therefore
// reads as absent.
bool FileInfoImpl::Exists() const {
    return error_ != ERROR_FILE_NOT_FOUND && error_ != ERROR_PATH_NOT_FOUND &&
           error_ != ERROR_INVALID_NAME;
}

void FileInfoImpl::TakeCommon(DWORD attributes, const FILETIME& created, const FILETIME& accessed,
                              const FILETIME& written, DWORD size_high, DWORD size_low) {
    attributes_ = attributes;
    creation_time_ = FromFileTime(created);
    access_time_ = FromFileTime(accessed);
    write_time_ = FromFileTime(written);
    size_high_ = size_high;
    size_low_ = size_low;
}

void FileInfoImpl::TakeFindData(const WIN32_FIND_DATAW& data) {
    TakeCommon(data.dwFileAttributes, data.ftCreationTime, data.ftLastAccessTime,
               data.ftLastWriteTime, data.nFileSizeHigh, data.nFileSizeLow);
    // Search data lacks these four fields. They are cleared so that values from an earlier handle
    // refresh do not linger beside the new attributes.
    volume_serial_ = 0;
    links_ = 0;
    index_high_ = 0;
    index_low_ = 0;
}

bool FileInfoImpl::Refresh(uint32_t flags) {
    error_ = 0;
    // Security, the file index and the final path need an open handle, so the cheap search is
    // skipped for these flags.
    if (!(flags & (SyncFileInfo::kReadSecurity | SyncFileInfo::kThroughHandle |
                   SyncFileInfo::kFinalPath))) {
        WIN32_FIND_DATAW data{};
        HANDLE find = FindFirstFileExW(path_.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                       nullptr, 0);
        if (find != INVALID_HANDLE_VALUE) {
            FindClose(find);
            TakeFindData(data);
            if (flags & SyncFileInfo::kCheckCase) {
                const std::wstring found(data.cFileName);
                if (found != PathGetFileName(path_)) {
                    PathVector parts(path_, L'\\');
                    const std::wstring parent =
                        parts.Size() > 1 ? parts.ToString(L'\\', parts.Size() - 1) : std::wstring();
                    final_path_ = JoinPath(parent, found);
                    error_ = ERROR_FILE_NOT_FOUND;
                    return false;
                }
                final_path_ = path_;
            }
            return true;
        }
        const DWORD error = ::GetLastError();
        // These three errors do not settle the matter, so the handle route gets to decide and to
        // set error_. Any other error is final.
        if (error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_NAME &&
            error != ERROR_BAD_PATHNAME) {
            error_ = error;
            return false;
        }
    }
    return RefreshThroughHandle(flags);
}

bool FileInfoImpl::RefreshThroughHandle(uint32_t flags) {
    std::wstring name = path_;
    PathVector parts(path_);
    // A path of one part is a bare volume such as "C:", which Windows takes as the current
    // directory on that drive; the added backslash names its root.
    if (parts.Size() == 1 && !parts.IsUncPath()) name = parts.GetVolumeRoot() + L"\\";
    // No access right is needed to read attributes, so files that may not be read can still be
    // described; only the security texts need READ_CONTROL. Backup semantics allow directories to
    // be opened, and the reparse flag opens a link itself, not its target.
    HANDLE handle = CreateFileW(
        name.c_str(), (flags & SyncFileInfo::kReadSecurity) ? READ_CONTROL : 0, kShareAll, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error_ = ::GetLastError();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(handle, &data)) {
        // Saved before logging and closing the handle, since either may change the thread's last
        // error.
        error_ = ::GetLastError();
        LogMessage(kLogCategory, "FILE_INFO[%s]: GetFileInformationByHandle failed, error - %u",
                   WideToUtf8(path_).c_str(), error_);
        CloseHandle(handle);
        return false;
    }
    // Stored before the later steps, so when the spelling check or the security read fails, these
    // fields are already new although error_ is set.
    volume_serial_ = data.dwVolumeSerialNumber;
    links_ = data.nNumberOfLinks;
    index_high_ = data.nFileIndexHigh;
    index_low_ = data.nFileIndexLow;
    TakeCommon(data.dwFileAttributes, data.ftCreationTime, data.ftLastAccessTime,
               data.ftLastWriteTime, data.nFileSizeHigh, data.nFileSizeLow);
    if (flags & (SyncFileInfo::kCheckCase | SyncFileInfo::kFinalPath)) {
        final_path_ = GetPathOnDiskByHandle(handle);
        if (final_path_.empty()) {
            error_ = ::GetLastError();
            LogMessage(kLogCategory, "FILE_INFO[%s]: GetPathOnDiskByHandle failed, error - %u",
                       WideToUtf8(path_).c_str(), error_);
            CloseHandle(handle);
            return false;
        }
        // With kFinalPath alone the path is only recorded; the spelling counts just for
        // kCheckCase, and only in the last component.
        if ((flags & SyncFileInfo::kCheckCase) &&
            PathGetFileName(final_path_) != PathGetFileName(path_)) {
            error_ = ERROR_FILE_NOT_FOUND;
            CloseHandle(handle);
            return false;
        }
    }
    if (flags & SyncFileInfo::kReadSecurity) {
        // Read into locals so that a failure leaves the previous texts in place. IsFile depends on
        // the attributes taken above and on error_ still being 0, so this step has to follow
        // TakeCommon.
        std::wstring owner, group, permissions;
        const DWORD result = ReadFileSecurity(handle, owner, group, permissions, IsFile(),
                                              (flags & SyncFileInfo::kKeepInherited) != 0);
        if (result != 0) {
            error_ = result;
            CloseHandle(handle);
            return false;
        }
        permissions_ = permissions;
        owner_ = owner;
        group_ = group;
    }
    CloseHandle(handle);
    return true;
}

// Opens the path on its own and, unlike RefreshThroughHandle, follows a link to its target. The
// old list is cleared first, so every failure leaves it empty.
bool FileInfoImpl::ReadStreamNames() {
    streams_.clear();
    NtQueryInformationFileFn query = FindNtQueryInformationFile();
    if (query == nullptr) return false;
    HANDLE handle = CreateFileW(path_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    std::vector<uint8_t> buffer(kStreamBufferStep, 0);
    NTSTATUS status = 0;
    for (;;) {
        IO_STATUS_BLOCK io{};
        status = query(handle, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                       kFileStreamInformation);
        // The needed size is not known beforehand: the buffer grows from 1024 to 2048 bytes and so
        // on until the answer fits. An overflow at the limit leaves the loop with its status and
        // is treated as a failure below.
        if (status != kStatusBufferOverflow || buffer.size() >= kStreamBufferLimit) break;
        // Zeroed again because the parser gets the whole buffer, not the number of bytes written.
        // An untouched record has an empty name and a next offset of 0, so it adds nothing and
        // ends the walk.
        buffer.assign(buffer.size() + kStreamBufferStep, 0);
    }
    if (status != 0) {
        error_ = ::GetLastError();
        CloseHandle(handle);
        return false;
    }
    CloseHandle(handle);
    ParseStreamRecords(buffer.data(), buffer.size(), &streams_);
    return true;
}

bool FileInfoImpl::FlattenInheritedAces(std::wstring& permissions) {
    return FlattenInheritedAceText(permissions);
}

void ParseStreamRecords(const uint8_t* buffer, size_t size, std::vector<StreamInfo>* out) {
    // Records are walked only while they lie inside the buffer: the offsets
    // come from the file system, not from us.
    size_t offset = 0;
    const size_t header = offsetof(StreamRecord, StreamName);
    while (offset + header <= size) {
        StreamRecord record;
        // Copied out because a record need not be aligned in the buffer. Only the 24 bytes before
        // the name are taken, as a short last record may be smaller than the padded struct.
        memcpy(&record, buffer + offset, header);
        const size_t name_bytes = record.StreamNameLength;
        // Written as a subtraction, which cannot wrap because the loop condition guarantees offset
        // + header <= size; adding an untrusted length could.
        if (name_bytes > size - offset - header) break;
        const size_t chars = name_bytes / sizeof(wchar_t);
        // Names too long for the system's name buffer are skipped whole,
        // never cut into another name.
        if (chars < kStreamNameBuffer) {
            std::wstring name(chars, L'\0');
            memcpy(name.data(), buffer + offset + header, chars * sizeof(wchar_t));
            // Stream names arrive as ":name:type". In ":notes:$DATA" the tag is found at 6, and
            // the 5 characters from index 1 give "notes". The unnamed stream "::$DATA" has just 7
            // characters and its tag at 1, so it is left out.
            const size_t data_tag = name.find(L":$DATA");
            if (name.size() > 7 && data_tag != std::wstring::npos && data_tag > 1 &&
                name[0] == L':' && record.StreamSize.QuadPart != 0) {
                out->push_back({name.substr(1, data_tag - 1), record.StreamSize.QuadPart});
            }
        }
        if (record.NextEntryOffset == 0) break;
        offset += record.NextEntryOffset;
    }
}

std::wstring GetPathOnDiskByHandle(HANDLE handle) {
    std::vector<wchar_t> buffer(260, 0);
    DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), 260, 0);
    // When the buffer is too small the call returns the size it needs, otherwise the length
    // without the terminator. If the path has grown again by the second call, the result is given
    // up as empty.
    if (length >= 260) {
        buffer.assign(length + 1, 0);
        length = GetFinalPathNameByHandleW(handle, buffer.data(), length + 1, 0);
        if (length >= buffer.size()) length = 0;
    }
    if (length == 0) return {};
    // Trailing backslashes go, so a volume root ends in its colon: "\\?\C:\" becomes "\\?\C:".
    std::wstring path(buffer.data(), length);
    while (path.size() > 1 && path.back() == L'\\') path.pop_back();
    return path;
}

// Any failure, including a path that is not on a network drive, returns the input unchanged.
std::wstring GetUniversalName(const std::wstring& path) {
    std::vector<uint8_t> buffer(65536, 0);
    DWORD size = static_cast<DWORD>(buffer.size());
    if (WNetGetUniversalNameW(path.c_str(), UNIVERSAL_NAME_INFO_LEVEL, buffer.data(), &size) !=
            NO_ERROR ||
        size == 0) {
        return path;
    }
    // The structure points to text stored further back in the same buffer, so the name is copied
    // into the returned string before the buffer goes away.
    const auto* info = reinterpret_cast<const UNIVERSAL_NAME_INFOW*>(buffer.data());
    return info->lpUniversalName != nullptr ? info->lpUniversalName : path;
}

}  // namespace shell

#endif  // _WIN32
