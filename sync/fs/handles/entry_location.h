// Where the file handles reach an item. A synced folder registers its root
// while it is in use; an item whose path lies below a registered root is then
// reached through that FolderRoot, never through a symbolic link below the
// root, so that a link a peer synced can never make the system read, write or
// delete outside the folder. Items outside every registered root (the storage
// folder, temporary files) are reached by their path as given.
//
// Results follow the system calls: 0 (or a descriptor) on success, -1 with
// errno. Through a root, a link at the item itself is refused where the call
// would otherwise follow it (ELOOP), and one among its ancestors always is.
//
// Threads: registration and lookup are safe on any thread (the registry has
// its own leaf mutex); an EntryLocation is a value, and its root stays open
// for as long as it is held.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/files/directory_iterator.h"
#include "sync/util/files/sync_file_info.h"

class FolderRoot;

// Keeps a folder's root registered while it lives.
class FolderRootRegistration {
public:
    ~FolderRootRegistration();
    FolderRootRegistration(const FolderRootRegistration&) = delete;
    FolderRootRegistration& operator=(const FolderRootRegistration&) = delete;

    const std::shared_ptr<FolderRoot>& GetRoot() const { return root_; }

private:
    friend std::unique_ptr<FolderRootRegistration> RegisterFolderRoot(const std::string& path);
    FolderRootRegistration(uint64_t id, std::shared_ptr<FolderRoot> root)
        : id_(id), root_(std::move(root)) {}

    uint64_t id_;
    std::shared_ptr<FolderRoot> root_;
};

// Opens the folder's root and registers it for every path below `path`
// (compared component by component, as the path is spelled). Null with errno
// when the root is no directory. Nested roots are allowed: the deepest wins.
std::unique_ptr<FolderRootRegistration> RegisterFolderRoot(const std::string& path);

class EntryLocation {
public:
    // Finds the registered root that holds the path, once.
    explicit EntryLocation(const std::string& path);

    const std::string& GetPath() const { return path_; }
    bool IsBelowRoot() const { return root_ != nullptr; }
    // The root holding the path (null outside every root) and the path below it.
    const std::shared_ptr<FolderRoot>& GetRoot() const { return root_; }
    const std::string& GetRelative() const { return relative_; }
    // The item's file information, read through its root when it has one.
    SyncFileInfo ReadInfo(uint32_t flags = 0) const;

    // open(2) flags and permissions (less the permission mask); a new file.
    int Open(int flags, mode_t permissions) const;
    // Opens in one of the fixed open modes (kOpenNew removes the item first).
    int OpenInMode(int mode, bool no_cache, int extra_flags, bool executable) const;
    int Lstat(struct stat* status) const;
    // Something is at the path (a link counts; below a root, nothing is
    // reached through a link in a parent folder). Cloud paths ask their store.
    bool Exists() const;
    int Unlink() const;
    int RemoveDirectory() const;
    // Permissions & 0777 less the permission mask; see MakeDirectory for
    // plain paths.
    int MakeDirectory(mode_t permissions) const;
    int CreateSymlink(const std::string& target) const;
    // Moves the item to `to`, never replacing what is there (EEXIST). Each
    // side below a root is reached through its root, the other by its path;
    // across volumes EXDEV.
    int Rename(const EntryLocation& to) const;
    // The entries of the folder; a link is listed as a link, and a folder
    // reached through one is a listing that fails (ELOOP).
    DirectoryIterator List() const;
    // chmod from FileAccessBits, as SetFileAttributes; the item itself, a
    // link never followed.
    int SetPermissions(uint32_t bits) const;
    // Removes the item and, for a folder, everything below it.
    bool DeleteTree() const;
    // Modification time, and the access time too when `creation` is -1 (the
    // birth time cannot be set here). Whole seconds.
    int SetTimes(int64_t modification, int64_t creation) const;
    // Clears the user's immutable ("locked") flag.
    int ClearImmutable() const;
    bool IsLocked() const;

    // Named streams: extended attributes in the "user." namespace, named as
    // stream_names.h maps them.
    ssize_t GetAttribute(const std::string& name, void* buffer, size_t size) const;
    int SetAttribute(const std::string& name, const void* data, size_t size) const;
    int RemoveAttribute(const std::string& name) const;
    // The stream names of the item's attributes; -1 with errno when they
    // cannot be listed.
    int ListAttributes(std::vector<std::string>* names) const;

private:
    // An O_PATH descriptor of the item itself (a link stays the link).
    int OpenItem() const;

    std::string path_;
    std::shared_ptr<FolderRoot> root_;
    // The path below the root.
    std::string relative_;
};
