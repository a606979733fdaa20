// Operations on single files: deleting, renaming without overwriting,
// replacing, copying with extended attributes, permission bits and times.
//
// Paths are used as given: an ancestor that is a symbolic link is followed.
// Entries of a synced folder go through FolderRoot instead, which never leaves
// the folder. Failure is reported by the result; after a logged failure errno
// holds the error that caused it. No locks: safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "sync/util/files/env.h"

bool DeleteFile(const std::string& path);
// DeleteFile; a file that cannot go because the user locked it (the
// immutable or append-only flag) is reported as locked (logged, errno EPERM),
// never unlocked behind the user's back.
bool ForceDeleteFile(const std::string& path);
// The item carries the immutable or append-only flag.
bool IsPathLocked(const std::string& path);
// 0 or -1.
int RemoveFile(const std::string& path);

// Renames without ever overwriting: EEXIST (returned as the value, errno
// untouched) when the destination exists, unless both names are one file
// (a change of letter case on a case-insensitive volume). 0 or -1 otherwise.
int RenamePath(const std::string& from, const std::string& to);
// RenamePath succeeded.
bool MoveFile(const std::string& from, const std::string& to);
// Moves a regular file onto a path, replacing what is there in one rename;
// across volumes (EXDEV) the file is copied and the source removed; after any
// other failure nothing changes and errno holds the cause. Two spellings of
// one file (a change of letter case) are renamed as RenamePath does.
bool ReplaceFile(const std::string& from, const std::string& to, Env& env = Env::Default());
// Copies a regular file's data, permission bits and extended attributes. The
// destination is removed first; a link there is replaced, never followed.
bool CopyFile(const std::string& source, const std::string& destination);
// The copy of the data and extended attributes between two open files; the
// paths only name them in log lines.
bool CopyOpenFile(int in, int out, const std::string& source, const std::string& destination);

// chmod from FileAccessBits: 0666 with kAccessReadWrite, else 0444 with
// kAccessReadOnly; kAccessExecutable adds 0111; less the permission mask. Bits
// that give no permission at all are refused (logged).
bool SetFileAttributes(const std::string& path, uint32_t bits);
bool SetFileAttributesByDescriptor(int fd, const std::string& path, uint32_t bits);

// Access and modification time both set to the time (whole seconds).
bool SetPathTimes(const std::string& path, int64_t seconds);
bool SetDescriptorTimes(int fd, int64_t seconds);
// The same on a symbolic link itself.
bool SetLinkTimes(const std::string& path, int64_t seconds);
// Without a creation time (-1) as SetPathTimes; otherwise only the
// modification time is set (a link is not followed): Linux cannot set a birth
// time.
bool SetFileTimesByPath(const std::string& path, int64_t modification, int64_t creation);
bool SetFileTimesByDescriptor(int fd, const std::string& path, int64_t modification,
                              int64_t creation);
