// Questions about a path: existence and kind, sizes and times, access bits,
// link targets, the canonical form of a folder path and the spelling the file
// system keeps, plus the few text helpers the file layer shares.
//
// The existence, kind, size, time and access-bit queries use lstat: a symbolic
// link is reported as itself, never followed. Failure is reported by the
// result; errno is left as the failing call set it. No locks: safe on any
// thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/util/files/env.h"
#include "sync/util/files/sync_file_info.h"

// Attribute bits of GetFileAccess and SetFileAttributes.
enum FileAccessBits : uint32_t {
    kAccessReadOnly = 0x0001,  // readable and not writable for the calling user
    kAccessExecutable = 0x0008,
    kAccessDirectory = 0x0010,
    kAccessDevice = 0x0040,  // device, FIFO or socket
    kAccessReadWrite = 0x0080,
    kAccessSymlink = 0x0400,
    kAccessWriteOnly = 0x4000,  // writable and not readable for the calling user
    kAccessOthersRead = 0x8000,
};

// A regular file is at the path.
bool FileExists(const std::string& path, Env& env = Env::Default());
// A directory is at the path. Cloud locations count as existing directories:
// their store checks them when first used.
bool DirectoryExists(const std::string& path);
// lstat fails with ENOENT or ENOTDIR (any other failure is not "missing").
bool IsPathMissing(const std::string& path);
bool IsSymlink(const std::string& path);
// The lstat result, 0 or -1.
int LstatPath(const std::string& path, struct stat* status, Env& env = Env::Default());
// -1 on failure.
int64_t GetFileSizeOfPath(const std::string& path);
// The size of the regular file directory/name; -1 when it is missing or not a
// regular file.
int64_t GetFileSizeInDirectory(const std::string& directory, const std::string& name);
// Whole seconds; 0 on failure.
int64_t GetPathModificationTime(const std::string& path);
int64_t GetPathChangeTime(const std::string& path);
// FileAccessBits for the calling user (owner bits count for the owner and for
// root, group bits for the file's group and for group 0, other bits always);
// all bits set on failure.
uint32_t GetFileAccess(const std::string& path);
// access(2) with the mode succeeds.
bool IsPathAccessible(const std::string& path, int mode);
// The two paths' device numbers differ; false when either cannot be examined.
bool IsOnOtherDevice(const std::string& a, const std::string& b);

// The target text of a symbolic link as stored; empty on failure, with errno
// in *error when given.
std::string ReadSymlink(const std::string& path, int* error = nullptr);
// The same for the name below an open directory (AT_FDCWD: the path alone).
std::string ReadSymlinkAt(int directory_fd, const std::string& name, int* error = nullptr);

// The spelling folders keep their paths in: "//" collapsed, absolute, links
// resolved where the path exists, without a trailing '/' (except "/" itself),
// as the file system spells it. A cloud location only loses its trailing '/';
// a path whose canonical form cannot be made comes back unchanged.
std::string NormalizePath(const std::string& path);
// The path as the file system spells it (ancestors' links resolved, the last
// component itself not followed); the path unchanged when it cannot be asked.
std::string GetFileSystemSpelling(const std::string& path);
// False when the path is missing (ENOENT, ENOTDIR); otherwise true when the
// file system's spelling of its last component is byte for byte the given
// one, the spelling going to *on_disk. Ancestors are compared by the file
// system itself, so a linked ancestor does not make an item look missing. Any
// other failure answers true.
bool PathExistsWithExactName(const std::string& path, std::string* on_disk);
// The path of the identified file. Linux offers no lookup by file id: always
// empty (errno ENOTSUP for a valid id; an invalid id touches nothing).
std::string GetPathByFileID(const SyncFileInfo::FileID& id);

// The text before the last '/'; the whole text without one.
std::string GetPathDirectory(const std::string& path);
// Every non-empty text, each followed by the separator unless it is the
// vector's last element (an empty last element leaves a trailing separator).
std::string JoinStrings(const std::vector<std::string>& texts, char separator);
// directory + "/" + name.
std::string JoinPath(const std::string& directory, const std::string& name);
bool IsSeparatorAt(const std::string& text, size_t index);
bool IsDotOrDotDot(const char* name);
