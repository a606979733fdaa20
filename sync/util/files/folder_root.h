// A synced folder's root held open, through which entries below it are
// reached without ever leaving the folder. Folders sync symbolic links as
// links, so a peer can make "docs" a link to "/etc"; an entry "docs/passwd"
// written by plain path would then land outside the folder. Here every path
// is resolved from the root's descriptor with no symbolic link followed, in
// the ancestors or at the entry itself (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS; on kernels without it, a walk that opens one component
// at a time with O_NOFOLLOW). An entry whose parent is not a folder is refused.
//
// Relative paths name entries below the root ("a/b/c"): an absolute path is
// refused with EXDEV, a "." or ".." component with EINVAL, a link among the
// ancestors or at the entry with ELOOP, a parent that is no folder with
// ENOTDIR. Results follow the system calls: -1 (or null) with errno.
//
// Threads: the root's descriptor never changes after Open; every operation
// is safe on any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

class Env;

// The directory at `relative` (native form, "a/b/c"; empty: the directory
// itself) below the open directory `directory_fd`, reached as FolderRoot
// reaches entries: no symbolic link followed on the way or at the end. An
// O_PATH descriptor, or -1 with errno.
int OpenDirectoryBeneath(int directory_fd, const std::string& relative);

// renameat that never replaces: an existing destination gives -1 with EEXIST,
// also on file systems without RENAME_NOREPLACE. Either folder may be
// AT_FDCWD with a path. The calls go through `env`, the system's without it.
int RenameWithoutReplacingAt(int from_directory, const char* from, int to_directory,
                             const char* to);
int RenameWithoutReplacingAt(int from_directory, const char* from, int to_directory, const char* to,
                             Env& env);

class FolderRoot {
public:
    // Opens the root directory. Links in the root's own path are followed:
    // the user chose it. Null with errno when it is no directory.
    static std::unique_ptr<FolderRoot> Open(const std::string& path);
    ~FolderRoot();
    FolderRoot(const FolderRoot&) = delete;
    FolderRoot& operator=(const FolderRoot&) = delete;

    const std::string& GetPath() const { return path_; }
    int GetDescriptor() const { return fd_; }
    // Whether the root's path (links followed, as Open followed them) still
    // names the directory held: the held root follows the folder wherever it
    // is moved, while the path may by now name another folder or nothing.
    // False with errno when the path cannot be examined.
    bool IsAtItsPath() const;

    // The entry opened with the flags (O_NOFOLLOW and O_CLOEXEC added); a new
    // file gets the mode less the permission mask. A descriptor or -1.
    int OpenFile(const std::string& relative, int flags, mode_t mode) const;
    // The entry itself; a link is reported as a link.
    int Lstat(const std::string& relative, struct stat* status) const;
    // The mode & 0777 less the permission mask.
    int MakeDirectory(const std::string& relative, mode_t mode) const;
    int RemoveFile(const std::string& relative) const;
    int RemoveDirectory(const std::string& relative) const;
    // Never replaces: an existing destination gives -1 with EEXIST.
    int Rename(const std::string& from, const std::string& to) const;
    // Stores the target text as it is; it is never followed here.
    int CreateSymlink(const std::string& target, const std::string& relative) const;
    // Empty on failure, with errno in *error when given.
    std::string ReadSymlink(const std::string& relative, int* error = nullptr) const;

    // The folder holding the entry (an O_PATH descriptor) and the entry's
    // name; -1 with errno.
    int OpenParent(const std::string& relative, std::string* name) const;

    // Tests run the component walk that kernels without openat2 get.
    static void SetUseOpenat2ForTesting(bool use);

private:
    FolderRoot(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int fd_;
    std::string path_;
};
