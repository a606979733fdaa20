/*
 * Carries out file, folder and symlink operations on one path and turns each failure into an errno
 * value. Most methods take the handle's guard, do one system-level step and pass the outcome to
 * Report, which also yields their return value. Data calls need a descriptor from Open and end in
 * Transfer, while size, time, deletion and attribute calls work on the path and need no open
 * handle. Folder and symlink handles reuse the path part and replace creation, and a symlink's
 * target has to be written before it is created.
 */
#include "sync/fs/handles/file_handle.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sync/core/profiler.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/disk_stats.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/file_ops.h"

namespace {

// The result is only as good as the errno it finds, so Open and FolderHandle::Delete set errno to
// 0 before the call they judge. A failure that sets no errno then yields the fallback instead of
// 0, which Report would take for success.
int ErrnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

}  // namespace

// ---------------------------------------------------------------------------
// FileHandle

FileHandle::FileHandle(const std::string& path) : SyncHandle(path), location_(path) {}

FileHandle::~FileHandle() {
    FileHandle::Close();
}

bool FileHandle::Open(int32_t mode, bool transfer, int32_t extra_flags, int32_t /*reserved*/,
                      bool executable) {
    Guard guard(*this);
    // Releases the descriptor of an earlier Open, which would otherwise leak. It has to precede
    // the assignment of open_mode_, because Close resets that field to -1. Close takes the guard
    // again, so guards must be able to nest in one thread.
    Close();
    open_mode_ = mode;
    transfer_ = transfer;
    errno = 0;
    const int fd = location_.OpenInMode(mode, transfer, extra_flags, executable);
    if (fd < 0) {
        open_mode_ = -1;
        return Report(ErrnoOr(EINVAL), nullptr);
    }
    descriptor_ = fd;
    return Report(0, nullptr);
}

void FileHandle::Close() {
    Guard guard(*this);
    // The -1 set below makes a second Close harmless: the number could by then belong to another
    // file opened in this process.
    if (descriptor_ != -1) CloseFileDescriptor(static_cast<int>(descriptor_));
    descriptor_ = -1;
    open_mode_ = -1;
}

// Looks the item up by path, not through the descriptor, so it also answers for a closed handle.
// On failure the outputs stay untouched, which is why both callers start them at 0.
int FileHandle::ReadItem(uint64_t* size, int64_t* modification) {
    if (location_.IsBelowRoot()) {
        struct stat st {};
        // Lstat describes a link itself, so for a link the size and time are its own and not those
        // of its target.
        if (location_.Lstat(&st) != 0) return errno;
        *size = static_cast<uint64_t>(st.st_size);
        *modification = st.st_mtim.tv_sec;
        return 0;
    }
    // The item must exist under exactly the spelling given.
    const SyncFileInfo info(path_, SyncFileInfo::kResolveFinalPath);
    if (info.GetError() != 0) return info.GetError();
    *size = info.GetSize();
    *modification = info.GetModificationTime();
    return 0;
}

// A failure returns 0, which is also a valid time, so only the status tells the two apart. The
// error bypasses Report and goes to the status alone.
int64_t FileHandle::GetModificationTime(IoStatus* status) {
    Guard guard(*this);
    uint64_t size = 0;
    int64_t modification = 0;
    const int error = ReadItem(&size, &modification);
    if (status) *status = IoStatus{error, 0};
    return modification;
}

uint64_t FileHandle::GetSize(IoStatus* status) {
    Guard guard(*this);
    uint64_t size = 0;
    int64_t modification = 0;
    const int error = ReadItem(&size, &modification);
    if (status) *status = IoStatus{error, 0};
    return size;
}

bool FileHandle::Seek(uint64_t offset) {
    Guard guard(*this);
    if (!IsOpen()) return false;
    // The system takes signed offsets: 2^63 would become negative in the cast below.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return Report(EINVAL, nullptr);
    return Report(SeekFileDescriptor(GetDescriptor(), static_cast<int64_t>(offset)), nullptr);
}

bool FileHandle::SetSize(uint64_t size, int32_t* error) {
    Guard guard(*this);
    if (!IsOpen()) return Report(EBADF, error);
    if (size > static_cast<uint64_t>(INT64_MAX)) return Report(EFBIG, error);
    return Report(TruncateFileDescriptor(GetDescriptor(), static_cast<int64_t>(size)), error);
}

// Works in two steps: a file shorter than size is lengthened first, then the range is punched out
// with its length kept. A length of 0 skips the second step, since fallocate rejects an empty
// range, and the call then only ensures the size.
bool FileHandle::MakeHole(uint64_t offset, uint64_t length, uint64_t size, int32_t* error) {
    Guard guard(*this);
    if (!IsOpen()) return Report(EBADF, error);
    // The order of the tests matters: once offset <= size is known, size - offset can't wrap,
    // whereas offset + length could. With size 100 and offset 40, a length of 60 passes and 70 is
    // refused.
    if (size > static_cast<uint64_t>(INT64_MAX) || offset > size || length > size - offset)
        return Report(EINVAL, error);
    struct stat info;
    if (fstat(GetDescriptor(), &info) != 0) return Report(errno, error);
    if (!S_ISREG(info.st_mode)) return Report(ENOTSUP, error);
    // Lengthening the file to its whole size, never less, cuts off nothing
    // another write put there since it was looked at.
    if (static_cast<uint64_t>(info.st_size) < size) {
        const int cut = TruncateFileDescriptor(GetDescriptor(), static_cast<int64_t>(size));
        if (cut != 0) return Report(cut, error);
    }
    // What the file held in the range is dropped, not overwritten: blocks
    // that read as zeros afterwards are freed instead of written.
    if (length != 0 && fallocate(GetDescriptor(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                 static_cast<off_t>(offset), static_cast<off_t>(length)) != 0)
        return Report(errno == EOPNOTSUPP ? ENOTSUP : errno, error);
    return Report(0, error);
}

// A null offset means the descriptor's current position; an offset of 0 passed by pointer is still
// positional. On a closed handle the count is 0 and the status keeps its default values.
uint32_t FileHandle::Transfer(void* buffer, uint32_t length, const int64_t* offset, bool writing,
                              IoStatus* status) {
    Guard guard(*this);
    if (status) *status = IoStatus{};
    if (!IsOpen()) return 0;
    auto sample =
        Profiler::BeginMeasure(writing ? ProfilerMessage::kFileWrite : ProfilerMessage::kFileRead);
    uint32_t count = 0;
    const bool ok =
        writing ? WriteFileDescriptor(GetDescriptor(), buffer, length, &count, offset, transfer_)
                : ReadFileDescriptor(GetDescriptor(), buffer, length, &count, offset, transfer_);
    // Has to come straight after the transfer, before the profiler or statistics calls can change
    // errno.
    Report(ok ? 0 : errno, nullptr);
    Profiler::EndMeasure(sample, count);
    ThreadDiskStats* stats = GetDiskStatsForThread();
    if (writing) {
        stats->AddWritten(count);
    } else {
        stats->AddRead(count);
    }
    // Filled after Report, so it shows the error the handle now holds. The count is passed on even
    // when the transfer failed.
    if (status) *status = IoStatus{last_error_, count};
    return count;
}

uint32_t FileHandle::Read(void* buffer, uint32_t length) {
    return Transfer(buffer, length, nullptr, false, nullptr);
}

uint32_t FileHandle::Write(const void* data, uint32_t length) {
    return Transfer(const_cast<void*>(data), length, nullptr, true, nullptr);
}

uint32_t FileHandle::ReadAt(void* buffer, uint32_t length, uint64_t offset, IoStatus* status) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return RefuseOffset(EINVAL, status);
    const int64_t at = static_cast<int64_t>(offset);
    return Transfer(buffer, length, &at, false, status);
}

uint32_t FileHandle::WriteAt(const void* data, uint32_t length, uint64_t offset, IoStatus* status) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return RefuseOffset(EFBIG, status);
    const int64_t at = static_cast<int64_t>(offset);
    return Transfer(const_cast<void*>(data), length, &at, true, status);
}

// Keeps to Transfer's rule for closed handles: the offset error is reported only if the handle is
// open.
uint32_t FileHandle::RefuseOffset(int32_t error, IoStatus* status) {
    Guard guard(*this);
    if (status) *status = IoStatus{};
    if (!IsOpen()) return 0;
    Report(error, nullptr);
    if (status) status->error = error;
    return 0;
}

uint32_t FileHandle::NoTransfer(IoStatus* status) {
    if (status) *status = IoStatus{};
    return 0;
}

bool FileHandle::Flush(int32_t* error) {
    Guard guard(*this);
    if (!IsOpen()) return Report(EBADF, error);
    return Report(fsync(GetDescriptor()) == 0 ? 0 : errno, error);
}

bool FileHandle::ClearLockedFlag() {
    Guard guard(*this);
    return Report(location_.ClearImmutable() == 0 ? 0 : errno, nullptr);
}

bool FileHandle::SetValidDataLength(uint64_t /*length*/, int32_t* error) {
    Guard guard(*this);
    if (!IsOpen()) return Report(EBADF, error);
    return true;
}

bool FileHandle::CopyFrom(const std::string& source, int32_t source_type) {
    Guard guard(*this);
    switch (source_type) {
        case kEntryFile:
            return CopyFromFile(source);
        case kEntryStream:
            return CopyContentsFrom(source, kEntryStream, UINT32_MAX);
        default:
            return false;
    }
}

bool FileHandle::CopyFromFile(const std::string& source) {
    const EntryLocation from(source);
    const int in = from.Open(O_RDONLY | O_NOFOLLOW, 0);
    if (in < 0) return Report(errno, nullptr);
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        // st starts zeroed, so after a failed fstat S_ISDIR is false and errno is used. The error
        // is taken before closing the source, which could change errno.
        const int error = S_ISDIR(st.st_mode) ? EISDIR : ErrnoOr(EINVAL);
        CloseFileDescriptor(in);
        return Report(error, nullptr);
    }
    // Comes after the source has been opened and checked, so a bad source leaves the present file
    // alone. Removing the name first also means that other hard links to the old file keep their
    // contents. A missing file is no error here, so the result is not examined.
    location_.Unlink();
    // The mask keeps the permission bits only: a mode of 0104755 becomes 0755, without the
    // set-user-ID bit.
    const int out = location_.Open(O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, st.st_mode & 0777);
    if (out < 0) {
        const int error = errno;
        CloseFileDescriptor(in);
        return Report(error, nullptr);
    }
    errno = 0;
    const bool ok = CopyOpenFile(in, out, source, path_);
    const int error = ok ? 0 : ErrnoOr(EIO);
    CloseFileDescriptor(in);
    CloseFileDescriptor(out);
    return Report(error, nullptr);
}

bool FileHandle::Delete(bool /*recursive*/, int32_t* error) {
    Guard guard(*this);
    if (location_.Unlink() == 0) return Report(0, error);
    // Saved before IsLocked and the logging, either of which may overwrite errno.
    const int failure = errno;
    if (failure == EPERM && location_.IsLocked()) {
        LogMessage(LOG_FS, "Can't delete locked file %s", path_.c_str());
    }
    return Report(failure, error);
}

bool FileHandle::DeleteStreams() {
    Guard guard(*this);
    std::vector<std::string> names;
    if (location_.ListAttributes(&names) != 0) return true;
    // One attribute that can't be removed doesn't stop the others from being tried; it only turns
    // the result false.
    bool all = true;
    for (const std::string& name : names) {
        // Empty values are no streams of the item.
        if (location_.GetAttribute(name, nullptr, 0) <= 0) continue;
        if (location_.RemoveAttribute(name) != 0) all = false;
    }
    return all;
}

bool FileHandle::Create(bool executable) {
    Guard guard(*this);
    // Open would otherwise silently close the descriptor in use and drop its mode.
    HARD_ASSERT(!IsOpen());
    const bool opened = Open(kOpenNew, false, 0, 0, executable);
    if (opened) Close();
    return opened;
}

// ---------------------------------------------------------------------------
// FolderHandle

bool FolderHandle::Delete(bool recursive, int32_t* error) {
    Guard guard(*this);
    errno = 0;
    // The two calls signal success differently: DeleteTree returns true, RemoveDirectory returns
    // 0.
    const bool removed =
        recursive ? GetLocation().DeleteTree() : GetLocation().RemoveDirectory() == 0;
    return Report(removed ? 0 : ErrnoOr(EIO), error);
}

bool FolderHandle::Create(bool /*executable*/) {
    Guard guard(*this);
    if (GetLocation().MakeDirectory(0777) == 0) return Report(0, nullptr);
    // Kept because the Lstat below may replace errno, and the caller should get the cause of the
    // failed creation.
    const int error = errno;
    // Below a root only a folder counts: a link there leads elsewhere.
    struct stat st {};
    if (error == EEXIST &&
        (!GetLocation().IsBelowRoot() || (GetLocation().Lstat(&st) == 0 && S_ISDIR(st.st_mode)))) {
        return Report(0, nullptr);
    }
    return Report(error, nullptr);
}

// ---------------------------------------------------------------------------
// SymlinkHandle

uint32_t SymlinkHandle::Write(const void* data, uint32_t length) {
    Guard guard(*this);
    if (data == nullptr) {
        target_.clear();
        return 0;
    }
    const char* text = static_cast<const char*>(data);
    // The data needs no terminating zero, since strnlen stops at length. Five bytes "a/b", zero,
    // "c" give the target "a/b" and return 3. Each call replaces the target instead of appending,
    // and nothing reaches the disk before Create.
    target_.assign(text, strnlen(text, length));
    return static_cast<uint32_t>(target_.size());
}

bool SymlinkHandle::Create(bool /*executable*/) {
    Guard guard(*this);
    // A symlink can't be created over an existing name. The result is ignored because a missing
    // item is fine, and anything that could not be removed makes the next call fail.
    GetLocation().Unlink();
    return Report(GetLocation().CreateSymlink(target_) == 0 ? 0 : errno, nullptr);
}
