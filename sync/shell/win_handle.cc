/*
 * Opens, reads, writes, copies and deletes Windows files, folders, symlinks and alternate data
 * streams through one handle class and its subclasses. CreateSyncHandle picks the class for an
 * entry type; Open then turns a mode number into CreateFileW arguments through kModes and keeps
 * the result in handle_, on which Read, Write, Seek and Flush work. Delete, SetAttributes, GetSize
 * and GetModificationTime go by name instead and need no open handle. Failures are kept in
 * last_error_ and, in many methods, copied to an optional out_error. Locking starts with
 * EnableLocking; before that a Guard does nothing.
 */
#ifdef _WIN32

#include "sync/shell/win_handle.h"

#include <winternl.h>

#include <cstdlib>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/shell/win_file_info.h"
#include "sync/shell/win_path.h"

namespace shell {
namespace {

// Delete sharing is included, so a file can be renamed or deleted by path while a handle from here
// is still open on it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kFileStandardInformation = 5;
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// The CreateFileW arguments that depend on the mode; sharing is the same for every mode.
struct ModeRow {
    DWORD access;
    DWORD disposition;
    DWORD flags;
};

// The mode number is the index, so the row order is bound to the kOpen constants and a new mode
// needs its row at its own position. Access 0 gives a handle for querying metadata but not for
// reading or writing data. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory.
constexpr ModeRow kModes[] = {
    {GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL},
    {GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL},
    {GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL},
    {0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS},
    {GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL},
    {GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS},
    {GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL},
};

// Filled in by NtQueryInformationFile for class kFileStandardInformation, so the field order and
// types must stay as the system lays them out.
struct StandardInformation {
    LARGE_INTEGER allocation_size;
    LARGE_INTEGER end_of_file;
    ULONG number_of_links;
    BOOLEAN delete_pending;
    BOOLEAN directory;
};

using NtQueryInformationFileFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);

// Looks the function up at run time. GetModuleHandleA takes no reference, so there is nothing to
// release; a null result makes IsDeletePending answer false.
NtQueryInformationFileFn NtQuery() {
    HMODULE ntdll = GetModuleHandleA("ntdll");
    if (ntdll == nullptr) return nullptr;
    return reinterpret_cast<NtQueryInformationFileFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationFile")));
}

// Converts Unix seconds to FILETIME, which counts 100-nanosecond ticks from 1601. Second 1 gives
// 10000000 + 116444736000000000 = 116444736010000000.
FILETIME ToFileTime(int64_t seconds) {
    // Times before 1970 work through unsigned wrap-around: -1 multiplies to 2^64 - 10000000, and
    // adding the epoch wraps back to 116444735990000000.
    const uint64_t value = static_cast<uint64_t>(seconds) * 10000000ull + kUnixEpochAsFileTime;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(value);
    time.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return time;
}

// A creation time of -1 means "leave it as it is" and is passed as a null pointer. The
// modification time has no such marker and is written as given; the access time is left alone.
bool ApplyFileTimes(HANDLE handle, int64_t modification_time, int64_t creation_time) {
    const FILETIME written = ToFileTime(modification_time);
    const FILETIME created = ToFileTime(creation_time);
    return SetFileTime(handle, creation_time == -1 ? nullptr : &created, nullptr, &written) != 0;
}

// True only if the attribute was set and is now gone. A missing file or one that was not read-only
// gives false, which keeps Open from retrying when access was denied for another reason.
bool ClearReadOnly(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY))
        return false;
    return SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
}

// The second DeleteFileW runs whether or not the attribute could be cleared, so after a failure
// GetLastError describes the delete and not the attribute change.
bool DeleteFileClearingReadOnly(const std::wstring& path) {
    if (DeleteFileW(path.c_str())) return true;
    if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
    ClearReadOnly(path);
    return DeleteFileW(path.c_str()) != 0;
}

}  // namespace

// The mode -1 that a closed handle carries is not a write mode, so StreamHandle's write checks
// also turn away closed handles.
bool IsWriteMode(int32_t mode) {
    return mode == kOpenReadWrite || mode == kOpenTruncate || mode == kOpenAppend ||
           mode == kOpenExisting || mode == kOpenCreateNew;
}

// The caller owns the returned handle. On failure the result is INVALID_HANDLE_VALUE and the
// reason is in GetLastError, also for a mode outside the table.
HANDLE OpenFileDescriptor(const std::wstring& path, int32_t mode, bool no_buffering,
                          uint32_t extra_flags, uint32_t extra_access) {
    // With seven rows, 0 to 6 pass; -1 and 7 are refused before they can index the table.
    if (mode < 0 || mode >= static_cast<int32_t>(std::size(kModes))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const ModeRow& row = kModes[mode];
    DWORD flags = row.flags | extra_flags;
    if (no_buffering) flags |= FILE_FLAG_NO_BUFFERING;
    HANDLE handle = CreateFileW(path.c_str(), row.access | extra_access, kShareAll, nullptr,
                                row.disposition, flags, nullptr);
    // Append only places the file pointer at the end once, at open. The access is plain
    // GENERIC_WRITE, so a later Seek or WriteAt can still write anywhere in the file.
    if (handle == INVALID_HANDLE_VALUE || mode != kOpenAppend) return handle;
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(handle, zero, nullptr, FILE_END)) {
        // Saved first because CloseHandle may replace the thread's last error.
        const DWORD error = ::GetLastError();
        CloseHandle(handle);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// ---- SyncHandle: the reference behaviour of FileHandle ----

SyncHandle::Guard::Guard(const SyncHandle& handle) : lock_(handle.lock_) {
    // A critical section can be entered again by the thread that holds it. Methods rely on this:
    // Open holds a Guard while calling Close, which takes its own.
    if (lock_ != nullptr) EnterCriticalSection(lock_);
}

SyncHandle::Guard::~Guard() {
    if (lock_ != nullptr) LeaveCriticalSection(lock_);
}

SyncHandle::SyncHandle(std::wstring path) : path_(std::move(path)) {}

// Takes no Guard, since the lock itself is destroyed here; no other thread may still be using the
// object.
SyncHandle::~SyncHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    if (lock_ != nullptr) {
        DeleteCriticalSection(lock_);
        delete lock_;
    }
}

// Call this before the object is shared between threads: lock_ is read and set here without
// protection. A second call keeps the existing lock.
void SyncHandle::EnableLocking() {
    if (lock_ != nullptr) return;
    lock_ = new CRITICAL_SECTION;
    InitializeCriticalSection(lock_);
}

// Returns false every time, so a failing method can record the error and leave in one statement.
bool SyncHandle::StoreFailure(uint32_t error, uint32_t* out_error) {
    last_error_ = error;
    if (out_error != nullptr) *out_error = error;
    return false;
}

bool SyncHandle::Seek(int64_t offset) {
    Guard guard(*this);
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    LONG high = static_cast<LONG>(offset >> 32);
    // INVALID_SET_FILE_POINTER is also a valid low half. Seeking to 0x1FFFFFFFF returns low
    // 0xFFFFFFFF with high 1, and only a last error of 0 tells that success from a failure.
    SetLastError(0);
    const DWORD low =
        SetFilePointer(handle_, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
    const DWORD error = low == INVALID_SET_FILE_POINTER ? ::GetLastError() : 0;
    last_error_ = error;
    return error == 0;
}

// Sets the end of the file directly, without moving the file pointer as SetEndOfFile would
// require.
bool SyncHandle::SetSize(int64_t size, uint32_t* out_error) {
    Guard guard(*this);
    if (handle_ == INVALID_HANDLE_VALUE) return StoreFailure(ERROR_INVALID_HANDLE, out_error);
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = size;
    if (!SetFileInformationByHandle(handle_, FileEndOfFileInfo, &info, sizeof(info)))
        return StoreFailure(::GetLastError(), out_error);
    return true;
}

std::wstring SyncHandle::GetPath() const {
    return PathGetFileName(path_);
}

// Asks by path, so it works on a closed handle. When given, out_error is written in every case,
// with whatever the info object reports.
int64_t SyncHandle::GetModificationTime(uint32_t* out_error) {
    auto info = SyncFileInfo::Create(path_, SyncFileInfo::kCheckCase);
    if (out_error != nullptr) *out_error = info->GetError();
    return info->GetModificationTime();
}

int64_t SyncHandle::GetSize(uint32_t* out_error) {
    auto info = SyncFileInfo::Create(path_, SyncFileInfo::kCheckCase);
    if (out_error != nullptr) *out_error = info->GetError();
    return info->GetSize();
}

// Any handle already open is closed first, so one object can be opened repeatedly. The last
// parameter is ignored.
bool SyncHandle::Open(int32_t mode, bool no_buffering, uint32_t extra_flags, uint32_t extra_access,
                      bool) {
    Guard guard(*this);
    // Must come before the fields are set: Close resets mode_ to -1 and would wipe the new mode.
    Close();
    mode_ = mode;
    no_buffering_ = no_buffering;
    last_error_ = 0;
    handle_ = OpenFileDescriptor(path_, mode, no_buffering, extra_flags, extra_access);
    if (handle_ == INVALID_HANDLE_VALUE) {
        last_error_ = ::GetLastError();
        // A write mode on a read-only file: the attribute goes and the open
        // is made once more, plainly.
        if (IsWriteMode(mode) && last_error_ == ERROR_ACCESS_DENIED && ClearReadOnly(path_)) {
            // The retry drops extra_flags and extra_access but keeps no_buffering. If the
            // attribute could not be cleared, last_error_ stays ERROR_ACCESS_DENIED.
            handle_ = OpenFileDescriptor(path_, mode, no_buffering, 0, 0);
            last_error_ = handle_ == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
        }
    }
    if (handle_ == INVALID_HANDLE_VALUE) mode_ = -1;
    return last_error_ == 0;
}

// Harmless on a closed handle. Resetting handle_ keeps the destructor from closing it a second
// time.
void SyncHandle::Close() {
    Guard guard(*this);
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    mode_ = -1;
    last_error_ = 0;
}

bool SyncHandle::IsOpen() const {
    return handle_ != INVALID_HANDLE_VALUE;
}

// One ReadFile or WriteFile call behind all reads and writes: a non-null read_into selects the
// read, otherwise write_from is written. A null offset uses and advances the file pointer. The
// return value is the byte count, which may be less than asked; a closed handle gives 0 and a
// cleared result.
uint32_t SyncHandle::TransferOnce(void* read_into, const void* write_from, uint32_t count,
                                  const int64_t* offset, ReadAtResult* out) {
    if (out != nullptr) *out = ReadAtResult{};
    Guard guard(*this);
    if (handle_ == INVALID_HANDLE_VALUE) return 0;
    DWORD done = 0;
    OVERLAPPED at{};
    if (offset != nullptr) {
        // The offset is split into halves: 0x123456789 becomes Offset 0x23456789 and OffsetHigh 1.
        at.Offset = static_cast<DWORD>(*offset);
        at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(*offset) >> 32);
    }
    OVERLAPPED* position = offset != nullptr ? &at : nullptr;
    const bool ok = read_into != nullptr ? ReadFile(handle_, read_into, count, &done, position)
                                         : WriteFile(handle_, write_from, count, &done, position);
    // A positioned read at or past the end of a file makes ReadFile fail with ERROR_HANDLE_EOF,
    // while a read there through the file pointer succeeds with 0 bytes.
    if (!ok) last_error_ = ::GetLastError();
    if (out != nullptr) *out = ReadAtResult{last_error_, done};
    return done;
}

uint32_t SyncHandle::ReadOnce(void* buffer, uint32_t count, const int64_t* offset,
                              ReadAtResult* out) {
    // A null buffer would turn the read into a write.
    if (buffer == nullptr) {
        if (out != nullptr) *out = ReadAtResult{};
        return 0;
    }
    return TransferOnce(buffer, nullptr, count, offset, out);
}

uint32_t SyncHandle::WriteOnce(const void* buffer, uint32_t count, const int64_t* offset,
                               ReadAtResult* out) {
    return TransferOnce(nullptr, buffer, count, offset, out);
}

uint32_t SyncHandle::Read(void* buffer, uint32_t count) {
    return ReadOnce(buffer, count, nullptr, nullptr);
}

uint32_t SyncHandle::ReadAt(void* buffer, uint32_t count, int64_t offset, ReadAtResult* out) {
    return ReadOnce(buffer, count, &offset, out);
}

uint32_t SyncHandle::Write(const void* buffer, uint32_t count) {
    return WriteOnce(buffer, count, nullptr, nullptr);
}

uint32_t SyncHandle::WriteAt(const void* buffer, uint32_t count, int64_t offset,
                             ReadAtResult* out) {
    return WriteOnce(buffer, count, &offset, out);
}

bool SyncHandle::Flush(uint32_t* out_error) {
    Guard guard(*this);
    if (handle_ == INVALID_HANDLE_VALUE) return StoreFailure(ERROR_INVALID_HANDLE, out_error);
    if (!FlushFileBuffers(handle_)) {
        last_error_ = ::GetLastError();
        if (out_error != nullptr) {
            *out_error = last_error_;
            return false;
        }
    }
    return true;
}

// Copies through memory, holding the whole source at once. This object must already be open for
// writing and is closed on return, whatever the result; the source is left to its owner to close.
bool SyncHandle::ReadWholeAndWrite(SyncHandle& source) {
    bool done = false;
    if (source.Open(kOpenRead, false)) {
        uint32_t error = 0;
        const int64_t size = source.GetSize(&error);
        // Read and Write take 32-bit counts, so a source larger than MAXDWORD bytes is not copied.
        if (size > 0 && size <= MAXDWORD) {
            std::vector<uint8_t> bytes(static_cast<size_t>(size));
            const uint32_t count = static_cast<uint32_t>(size);
            // Nothing is written unless the source was read in full; a source that shrank after
            // its size was taken ends the copy here.
            if (source.Read(bytes.data(), count) == count && Write(bytes.data(), count) > 0)
                done = Flush(nullptr);
        }
    }
    Close();
    return done;
}

// A file source is copied by path with CopyFileW, which replaces an existing target. A stream
// source has its bytes written into this file. Other types are refused before Open, so the target
// is not truncated for them.
bool SyncHandle::CopyFrom(const std::wstring& source, int32_t source_type) {
    Guard guard(*this);
    if (source_type == kEntryFile) {
        const bool copied = CopyFileW(source.c_str(), path_.c_str(), FALSE) != 0;
        // While a handle is open, last_error_ is left to describe that handle and the result of
        // the copy by path is not stored.
        if (handle_ == INVALID_HANDLE_VALUE) last_error_ = copied ? 0 : ::GetLastError();
        return copied;
    }
    if (source_type != kEntryStream) return false;
    if (!Open(kOpenTruncate, false)) return false;
    StreamHandle stream(source);
    return ReadWholeAndWrite(stream);
}

bool SyncHandle::Delete(uint32_t* out_error, bool) {
    Guard guard(*this);
    if (!DeleteFileClearingReadOnly(path_)) return StoreFailure(::GetLastError(), out_error);
    return true;
}

bool SyncHandle::DeleteStreams() {
    auto info = SyncFileInfo::Create(path_, SyncFileInfo::kCheckCase);
    if (!info->ReadStreamNames() || !info->HasStreams()) return true;
    bool all = true;
    for (const StreamInfo& stream : info->GetStreams()) {
        // StreamHandle expects the stream name as the last path component and builds the colon
        // form itself.
        StreamHandle handle(path_ + L"\\" + stream.name);
        uint32_t error = 0;
        // One failure does not stop the loop; the remaining streams are still tried and the result
        // turns false.
        if (!handle.Delete(&error)) all = false;
    }
    return all;
}

// Opening with kOpenTruncate makes the file, and also empties one that already exists. The handle
// is closed again on success.
bool SyncHandle::Create(bool) {
    if (handle_ != INVALID_HANDLE_VALUE) LogHardAssertFailed("sync/fs/util/Handle", 719);
    if (!Open(kOpenTruncate, false)) return false;
    Close();
    return true;
}

// False also covers a closed handle, a missing system function and a failed query, so it does not
// prove that no delete is pending.
bool SyncHandle::IsDeletePending() {
    Guard guard(*this);
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    NtQueryInformationFileFn query = NtQuery();
    if (query == nullptr) return false;
    StandardInformation info{};
    IO_STATUS_BLOCK io{};
    if (query(handle_, &io, &info, sizeof(info), kFileStandardInformation) != 0) return false;
    return info.delete_pending != 0;
}

bool SyncHandle::SetValidDataLength(int64_t length, uint32_t* out_error) {
    Guard guard(*this);
    if (handle_ == INVALID_HANDLE_VALUE) return StoreFailure(ERROR_INVALID_HANDLE, out_error);
    // The size is set first because the valid length may not exceed the end of the file.
    // SetFileValidData needs the manage-volume privilege; if it fails, the new size stays in
    // place.
    if (!SetSize(length, out_error)) return false;
    if (!SetFileValidData(handle_, length)) return StoreFailure(::GetLastError(), out_error);
    return true;
}

// Uses the open handle if there is one; otherwise SetFileTimesByPath opens the file briefly just
// for this.
bool SyncHandle::SetFileTimes(int64_t modification_time, int64_t creation_time,
                              uint32_t* out_error) {
    Guard guard(*this);
    if (!IsOpen()) {
        if (SetFileTimesByPath(path_, modification_time, creation_time, out_error)) return true;
        last_error_ = out_error != nullptr ? *out_error : ::GetLastError();
        return false;
    }
    if (!ApplyFileTimes(handle_, modification_time, creation_time))
        return StoreFailure(::GetLastError(), out_error);
    return true;
}

// Replaces the whole attribute set by path, so flags that should survive must be in the value
// passed.
bool SyncHandle::SetAttributes(uint32_t attributes, uint32_t* out_error) {
    if (!SetFileAttributesW(path_.c_str(), attributes))
        return StoreFailure(::GetLastError(), out_error);
    return true;
}

// CancelIo reaches only requests issued by the calling thread.
bool SyncHandle::CancelPending() {
    Guard guard(*this);
    return handle_ != INVALID_HANDLE_VALUE && CancelIo(handle_) != 0;
}

// ---- FolderHandle and SymlinkHandle ----

uint32_t FolderHandle::ReadAt(void*, uint32_t, int64_t, ReadAtResult* out) {
    if (out != nullptr) *out = ReadAtResult{};
    return 0;
}

uint32_t FolderHandle::WriteAt(const void*, uint32_t, int64_t, ReadAtResult* out) {
    if (out != nullptr) *out = ReadAtResult{};
    return 0;
}

// Without recursive, RemoveDirectoryW succeeds only on an empty folder.
bool FolderHandle::Delete(uint32_t* out_error, bool recursive) {
    Guard guard(*this);
    const bool removed =
        recursive ? DeleteDirectoryTree(path_) : RemoveDirectoryW(path_.c_str()) != 0;
    if (!removed) return StoreFailure(::GetLastError(), out_error);
    return true;
}

bool FolderHandle::Create(bool) {
    Guard guard(*this);
    if (CreateDirectoryW(path_.c_str(), nullptr)) return true;
    const DWORD error = ::GetLastError();
    // A folder that already exists counts as created. Parent folders are not made, so a missing
    // parent is a failure.
    if (error == ERROR_ALREADY_EXISTS) return true;
    last_error_ = error;
    return false;
}

uint32_t SymlinkHandle::ReadAt(void*, uint32_t, int64_t, ReadAtResult* out) {
    if (out != nullptr) *out = ReadAtResult{};
    return 0;
}

// Only remembers the link target in target_. The count is ignored, so the text must be terminated
// UTF-16; null stores an empty target. The result is in characters: L"abc" gives 3.
uint32_t SymlinkHandle::Write(const void* text, uint32_t) {
    target_ = text != nullptr ? static_cast<const wchar_t*>(text) : L"";
    return static_cast<uint32_t>(target_.size());
}

uint32_t SymlinkHandle::WriteAt(const void*, uint32_t, int64_t, ReadAtResult* out) {
    if (out != nullptr) *out = ReadAtResult{};
    return 0;
}

// ---- StreamHandle ----

StreamHandle::StreamHandle(const std::wstring& stream_path) : SyncHandle(std::wstring()) {
    // Splits owner and stream: for C:\dir\a.txt\meta, stream_name_ is meta, owner_path_ is
    // C:\dir\a.txt and win32_name_ is C:\dir\a.txt:meta, the form Windows opens. An empty path
    // leaves all the names empty.
    PathVector parts(stream_path);
    if (parts.Size() == 0) return;
    path_ = parts.ToString(parts.Separator());
    stream_name_ = parts.At(parts.Size() - 1);
    owner_path_ = parts.ToString(parts.Separator(), parts.Size() - 1);
    // A single component has no owner, so "meta" alone gives the name ":meta".
    if (parts.Size() == 1) owner_path_.clear();
    win32_name_ = owner_path_ + L":" + stream_name_;
}

bool StreamHandle::SetSize(int64_t size, uint32_t* out_error) {
    Guard guard(*this);
    // A stream open for reading only is refused with the same error as a closed one.
    if (handle_ == INVALID_HANDLE_VALUE || !IsWriteMode(mode_))
        return StoreFailure(ERROR_INVALID_HANDLE, out_error);
    return SyncHandle::SetSize(size, out_error);
}

// Opens the stream briefly by name, so this object need not be open. On success out_error is not
// touched; callers set it to 0 beforehand, as ReadWholeAndWrite does.
int64_t StreamHandle::GetSize(uint32_t* out_error) {
    HANDLE handle = CreateFileW(win32_name_.c_str(), GENERIC_READ, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (out_error != nullptr) *out_error = ::GetLastError();
        return 0;
    }
    LARGE_INTEGER size{};
    const bool got = GetFileSizeEx(handle, &size) != 0;
    if (!got && out_error != nullptr) *out_error = ::GetLastError();
    CloseHandle(handle);
    return got ? size.QuadPart : 0;
}

// Only the mode is used; buffering, extra flags and extra access are ignored. Unlike
// SyncHandle::Open, a denied write open is not retried after clearing the read-only attribute.
bool StreamHandle::Open(int32_t mode, bool, uint32_t, uint32_t, bool) {
    Guard guard(*this);
    Close();
    mode_ = mode;
    last_error_ = 0;
    handle_ = OpenFileDescriptor(win32_name_, mode, false, 0, 0);
    if (handle_ == INVALID_HANDLE_VALUE) {
        last_error_ = ::GetLastError();
        mode_ = -1;
    }
    return last_error_ == 0;
}

bool StreamHandle::IsOpen() const {
    Guard guard(*this);
    return handle_ != INVALID_HANDLE_VALUE;
}

uint32_t StreamHandle::Write(const void* buffer, uint32_t count) {
    // Refused writes return 0 without setting last_error_, so a caller cannot learn the reason
    // from it.
    if (!IsWriteMode(mode_) || count == 0) return 0;
    return SyncHandle::Write(buffer, count);
}

uint32_t StreamHandle::WriteAt(const void* buffer, uint32_t count, int64_t offset,
                               ReadAtResult* out) {
    if (!IsWriteMode(mode_) || count == 0) {
        if (out != nullptr) *out = ReadAtResult{};
        return 0;
    }
    return SyncHandle::WriteAt(buffer, count, offset, out);
}

bool StreamHandle::Flush(uint32_t* out_error) {
    Guard guard(*this);
    if (handle_ == INVALID_HANDLE_VALUE) return StoreFailure(ERROR_INVALID_HANDLE, out_error);
    if (!FlushFileBuffers(handle_)) return StoreFailure(::GetLastError(), out_error);
    return true;
}

bool StreamHandle::CopyFrom(const std::wstring& source, int32_t source_type) {
    Guard guard(*this);
    if (source_type == kEntryFile)
        return CopyFileW(source.c_str(), win32_name_.c_str(), FALSE) != 0;
    if (!Open(kOpenTruncate, false)) return false;
    // Any other source type is read through its own handle class, which closes the source when it
    // goes out of scope.
    std::unique_ptr<SyncHandle> from = CreateSyncHandle(source, source_type);
    return ReadWholeAndWrite(*from);
}

// The colon name makes DeleteFileW remove just this stream; the owning file stays.
bool StreamHandle::Delete(uint32_t* out_error, bool) {
    Guard guard(*this);
    if (!DeleteFileW(win32_name_.c_str())) return StoreFailure(::GetLastError(), out_error);
    return true;
}

// Attributes belong to the owning file, not to one of its streams.
bool StreamHandle::SetAttributes(uint32_t, uint32_t* out_error) {
    return StoreFailure(ERROR_NOT_SUPPORTED, out_error);
}

// ---- Free functions ----

std::unique_ptr<SyncHandle> CreateSyncHandle(const std::wstring& path, int32_t entry_type) {
    // A new entry type needs a case here, or it ends in the assertion.
    switch (entry_type) {
        case kEntryFile:
        case kEntryFileAlias:
            return std::make_unique<FileHandle>(path);
        case kEntryFolder:
            return std::make_unique<FolderHandle>(path);
        case kEntrySymlink:
            return std::make_unique<SymlinkHandle>(path);
        case kEntryStream:
            return std::make_unique<StreamHandle>(path);
        default:
            LogHardAssertFailed("sync/fs/util/Handle", 50);
    }
}

bool SetFileTimesByPath(const std::wstring& path, int64_t modification_time, int64_t creation_time,
                        uint32_t* out_error) {
    FileHandle handle(path);
    // kOpenExisting makes a missing file an error instead of creating it.
    if (!handle.Open(kOpenExisting, false)) {
        if (out_error != nullptr) *out_error = handle.GetLastError();
        return false;
    }
    if (!ApplyFileTimes(handle.GetNativeHandle(), modification_time, creation_time)) {
        // Read before the return, because the handle's destructor closes the file and may change
        // the last error.
        if (out_error != nullptr) *out_error = ::GetLastError();
        return false;
    }
    return true;
}

// The caller frees the buffer with free(). Null means failure; an empty file gives a non-null
// buffer with size 0. out_size must not be null.
uint8_t* ReadWholeFile(const std::wstring& path, size_t* out_size) {
    *out_size = 0;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER size{};
    uint8_t* buffer = nullptr;
    // The limits let the size fit ReadFile's 32-bit count and keep the extra byte below from
    // wrapping size_t in a 32-bit build.
    if (GetFileSizeEx(file, &size) && size.QuadPart >= 0 && size.QuadPart < MAXDWORD &&
        static_cast<uint64_t>(size.QuadPart) < SIZE_MAX) {
        // One byte more for a terminating zero that out_size does not count: a 5-byte file
        // allocates 6, sets buffer[5] to 0 and reports 5.
        buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(size.QuadPart) + 1));
        DWORD done = 0;
        if (buffer != nullptr &&
            ReadFile(file, buffer, static_cast<DWORD>(size.QuadPart), &done, nullptr) &&
            done == size.QuadPart) {
            buffer[done] = 0;
            *out_size = done;
        } else {
            // Also reached on a short read, so a partly filled buffer is not handed out.
            free(buffer);
            buffer = nullptr;
        }
    }
    CloseHandle(file);
    return buffer;
}

// Deletes depth first. Failures on children are not reported where they occur: whatever remains
// makes the final RemoveDirectoryW fail, and that decides the result.
bool DeleteDirectoryTree(const std::wstring& path) {
    WIN32_FIND_DATAW entry{};
    HANDLE find = FindFirstFileW((path + L"\\*.*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name(entry.cFileName);
            // In a do-while loop, continue jumps to the condition, so FindNextFileW still
            // advances. Without this skip, "." would recurse into the same folder forever and ".."
            // would climb out of the tree.
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            const DWORD attributes = entry.dwFileAttributes;
            if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
                // A junction or directory link goes as a link: what it points
                // to is not part of this tree.
                if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                    if (!RemoveDirectoryW(child.c_str()) && ClearReadOnly(child))
                        RemoveDirectoryW(child.c_str());
                } else {
                    DeleteDirectoryTree(child);
                }
            } else {
                DeleteFileClearingReadOnly(child);
            }
        } while (FindNextFileW(find, &entry));
        // The search handle keeps the directory open, so it must be closed before the directory
        // itself can be removed.
        FindClose(find);
    }
    return RemoveDirectoryW(path.c_str()) != 0;
}

}  // namespace shell

#endif  // _WIN32
