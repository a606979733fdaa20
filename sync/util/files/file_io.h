// Descriptors and whole files: opening with the fixed table of open modes,
// reading and writing with retry on interrupted calls, positioning and
// truncation, the process permission mask, and whole-file reads and writes.
//
// Failure is reported by the result and errno is left as the failing call set
// it; nothing here throws or retries beyond EINTR. Every descriptor is opened
// close-on-exec, so started commands inherit none. No locks: safe on any
// thread; two writers of one path must be serialised by the caller.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/util/byte_vector.h"
#include "sync/util/files/env.h"

// Index into the table of open flags.
enum FileOpenMode : int {
    kOpenRead = 0,             // read an existing file
    kOpenReadWriteCreate = 1,  // open or create for reading and writing
    kOpenNew = 2,              // the path is removed, then created empty
    kOpenReadOnly = 3,         // read an existing file (second read mode)
    kOpenAppend = 4,           // append, creating when missing
    kOpenReadWrite = 5,        // an existing file for reading and writing
    kOpenCreateExclusive = 6,  // create; fails with EEXIST when the path exists
};

// The open flags of a mode (O_CLOEXEC included); -1 with errno EINVAL for a
// mode outside the table. kOpenNew's removal of the path is the caller's.
int GetOpenModeFlags(int mode);

// Keeps the group and other bits of the process umask (umask & 077) as the
// permission mask of new files and directories. The core calls it once at
// start, before it creates any file; the process umask is left as it was.
void CaptureUmask();
// 0 until CaptureUmask ran.
mode_t GetPermissionMask();

// Opens the path with the mode's flags and `extra_flags`. New files get 0777
// when executable, else 0666, less the permission mask (the process umask
// applies on top). With no_cache the kernel is told not to keep the data.
// The descriptor, or -1.
int OpenFileDescriptor(const std::string& path, int mode, bool no_cache, int extra_flags,
                       bool executable, Env& env = Env::Default());
// The same with permissions 0600 less the mask; a failure is logged.
int OpenFileWithMode(const std::string& path, int mode, Env& env = Env::Default());
// A plain open of the path; the descriptor or -1. A file it creates keeps the
// owner bits of `permissions` (see OpenCreatingAt).
int OpenNative(const std::string& path, int flags, mode_t permissions, Env& env = Env::Default());

// The permission mask keeps only the group and other bits of the umask, yet
// the kernel applies the whole process umask when a file or directory is
// made: under a umask such as 0277 the user could no longer write what this
// system made for them. These two make the item as openat and mkdirat do and
// then give an item that this call made the owner bits of `permissions` that
// it lacks, with chmod; an item that existed before keeps its mode, and the
// process umask is left alone. Results and errno as openat and mkdirat give
// them (AT_FDCWD: a plain path).
int OpenCreatingAt(int directory_fd, const char* path, int flags, mode_t permissions,
                   Env& env = Env::Default());
int MakeDirectoryAt(int directory_fd, const char* path, mode_t permissions);
// Closes through the handle registry.
void CloseFileDescriptor(int fd);

// With an offset the data is read there (pread) and the descriptor's position
// stays. Single: returns after the first call that delivers data (or end of
// file). Otherwise reads until `size` bytes came or the file ended. True
// unless a call failed; *count holds the bytes read.
bool ReadFileDescriptor(int fd, void* buffer, uint32_t size, uint32_t* count, const int64_t* offset,
                        bool single, Env& env = Env::Default());
// The same for writes; a call that writes nothing is repeated like EINTR.
bool WriteFileDescriptor(int fd, const void* data, uint32_t size, uint32_t* count,
                         const int64_t* offset, bool single, Env& env = Env::Default());

// Writes every byte at the current position, any length.
bool WriteWholeBuffer(int fd, const void* data, size_t length, Env& env = Env::Default());

// Moves to the offset from the start; 0 or errno.
int SeekFileDescriptor(int fd, int64_t offset);
enum SeekOrigin : int { kSeekStart = 0, kSeekCurrent = 1, kSeekEnd = 2 };
constexpr uint32_t kInvalidFilePosition = 0xFFFFFFFF;
// The new position, or kInvalidFilePosition.
uint32_t SetFilePosition(int fd, int32_t distance, int origin);
// The current position, -1 on failure.
int64_t GetFilePosition(int fd);
// Sets the file's length; 0 or errno.
int TruncateFileDescriptor(int fd, int64_t length);
// Cuts the file at the current position.
bool TruncateAtPosition(int fd);
constexpr uint64_t kInvalidFileSize = 0xFFFFFFFF;
// The size, or kInvalidFileSize.
uint64_t GetFileSizeByDescriptor(int fd);

// The whole file as a malloc'd buffer with a NUL after the data; the caller
// frees it. *out_size gets the byte count (0 on failure). A non-zero limit
// refuses larger files with errno ENOMEM. Null on failure; an empty file gives
// a buffer of size 0. Files that report size 0 but have content (/proc) are
// read as far as they go.
char* ReadWholeFile(const char* path, size_t* out_size, size_t limit = 0,
                    Env& env = Env::Default());

// Opens the path in mode kOpenNew (0600 less the mask) and writes the whole
// buffer. False on any failure, including a short write.
bool WriteFileAll(const char* path, const void* data, int32_t length, Env& env = Env::Default());
bool WriteFileAll(const char* path, const ByteVector& data, Env& env = Env::Default());
