/*
 * Carries out file operations on an item either through the open root of a registered folder or by
 * plain path. A process-wide registry, guarded by its mutex, lists the roots; RegisterFolderRoot
 * adds an entry and the returned registration removes it when destroyed. An EntryLocation looks
 * the registry up once, in its constructor, and its methods then branch on whether a root was
 * found. Because it shares ownership of that root, it keeps working after the registration is
 * gone, while a root registered later does not affect it.
 */
#include "sync/fs/handles/entry_location.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "sync/util/files/cloud_path.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/native_path.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/files/scoped_descriptor.h"
#include "sync/util/files/stream_names.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/posix/util_posix.h"

namespace {

// One registration. The same folder may be registered twice; the id tells the entries apart, so
// each registration removes only its own.
struct RegisteredRoot {
    uint64_t id;
    std::vector<std::string> components;
    std::shared_ptr<FolderRoot> root;
};

struct Registry {
    std::mutex mutex;
    std::vector<RegisteredRoot> roots;
    uint64_t next_id = 1;
};

Registry& GetRegistry() {
    static Registry* registry = new Registry();  // used until the process ends
    return *registry;
}

// The deepest registered root strictly above the path, and the path below it.
std::shared_ptr<FolderRoot> FindRoot(const std::string& path, std::string* relative) {
    // Relative and cloud paths never match a root, and `relative` is left untouched for them.
    if (path.empty() || path[0] != '/' || IsCloudPath(path.c_str())) return nullptr;
    const PathVector components(path);
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const RegisteredRoot* best = nullptr;
    for (const RegisteredRoot& entry : registry.roots) {
        // A path with as many components as the root is at best the root itself, which is
        // therefore reached by path. Skipping it also guarantees that std::equal below has enough
        // components to compare.
        if (entry.components.size() >= components.size()) continue;
        // On equal depth the earlier registration stays. With roots /a and /a/b, the path /a/b/c/d
        // picks /a/b and leaves c/d as the relative part.
        if (best && best->components.size() >= entry.components.size()) continue;
        if (std::equal(entry.components.begin(), entry.components.end(), components.begin())) {
            best = &entry;
        }
    }
    if (best == nullptr) return nullptr;
    relative->clear();
    for (size_t i = best->components.size(); i < components.size(); ++i) {
        if (!relative->empty()) relative->push_back('/');
        relative->append(components[i]);
    }
    // The shared pointer is copied before the lock is released; `best` points into the vector and
    // is valid only under the lock.
    return best->root;
}

// The folder that holds an entry below a root, opened for *at calls, with the
// entry's name; closed when it goes, errno kept.
class Parent {
public:
    Parent(const FolderRoot& root, const std::string& relative)
        : fd_(root.OpenParent(relative, &name_)) {}
    ~Parent() {
        if (fd_ >= 0) CloseFileDescriptor(fd_);
    }
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int GetDescriptor() const { return fd_; }
    const char* GetName() const { return name_.c_str(); }

private:
    // Must stay declared before fd_: members are initialized in this order, and OpenParent writes
    // the name while fd_ is being initialized.
    std::string name_;
    int fd_;
};

int ReadItemFlags(int fd, int* flags) {
    return ioctl(fd, FS_IOC_GETFLAGS, flags);
}

// Splits a zero-separated list of attribute names into stream names.
void SplitNames(const std::vector<char>& buffer, size_t length, std::vector<std::string>* names) {
    for (size_t at = 0; at < length;) {
        // Bounded by the bytes left, so a last name without its terminator ends at the length. For
        // "user.a" and "user.b", 14 bytes with their zeros, the names start at 0 and 7 and the
        // loop ends at 14.
        const size_t size = strnlen(buffer.data() + at, length - at);
        if (size > 0) {
            names->push_back(UserAttributeToStreamName(std::string(buffer.data() + at, size)));
        }
        at += size + 1;
    }
}

// Lists through `list` (ListXattrs-style), growing the buffer while the
// names grow between the two calls.
template <typename List>
int ListInto(List list, std::vector<std::string>* names) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t length = list(nullptr, 0);
        // Zero means no attributes and returns success with `names` unchanged; a failure returns
        // -1.
        if (length <= 0) return static_cast<int>(length);
        std::vector<char> buffer(static_cast<size_t>(length));
        length = list(buffer.data(), buffer.size());
        // The list outgrew the buffer after it was measured, so measure again. After four such
        // rounds the call gives up with ERANGE.
        if (length < 0 && errno == ERANGE) continue;
        if (length < 0) return -1;
        SplitNames(buffer, static_cast<size_t>(length), names);
        return 0;
    }
    return -1;
}

}  // namespace

FolderRootRegistration::~FolderRootRegistration() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& roots = registry.roots;
    // The registration still holds its own reference here, so erasing the entry does not close the
    // root under the registry's lock.
    roots.erase(std::remove_if(roots.begin(), roots.end(),
                               [this](const RegisteredRoot& entry) { return entry.id == id_; }),
                roots.end());
}

std::unique_ptr<FolderRootRegistration> RegisterFolderRoot(const std::string& path) {
    // Opened before the lock is taken, so a slow file system does not hold up lookups on other
    // threads.
    std::shared_ptr<FolderRoot> root = FolderRoot::Open(path);
    if (!root) return nullptr;
    const PathVector components(path);
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const uint64_t id = registry.next_id++;
    registry.roots.push_back(RegisteredRoot{id, components.GetComponents(), root});
    return std::unique_ptr<FolderRootRegistration>(new FolderRootRegistration(id, root));
}

EntryLocation::EntryLocation(const std::string& path) : path_(path) {
    // Done in the body because FindRoot writes relative_, which is declared after root_ and would
    // not be constructed yet in the initializer list.
    root_ = FindRoot(path, &relative_);
}

int EntryLocation::Open(int flags, mode_t permissions) const {
    if (root_) return root_->OpenFile(relative_, flags, permissions);
    // Only the plain path gets O_CLOEXEC and the mask here; the root receives flags and
    // permissions as given. With a mask of 022, 0666 becomes 0644.
    return OpenNative(path_, flags | O_CLOEXEC, permissions & ~GetPermissionMask());
}

int EntryLocation::OpenInMode(int mode, bool no_cache, int extra_flags, bool executable) const {
    if (!root_) return OpenFileDescriptor(path_, mode, no_cache, extra_flags, executable);
    const int flags = GetOpenModeFlags(mode);
    // An unknown mode has to fail before the removal below, so that it cannot cost the existing
    // item.
    if (flags < 0) return -1;
    // The result is ignored because the item may not exist; whether the mode can be satisfied is
    // decided by the open that follows.
    if (mode == kOpenNew) root_->RemoveFile(relative_);
    const int fd = root_->OpenFile(relative_, flags | extra_flags, executable ? 0777 : 0666);
    // Only a caching hint, so its failure does not fail the open.
    if (fd >= 0 && no_cache) posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
    return fd;
}

SyncFileInfo EntryLocation::ReadInfo(uint32_t flags) const {
    if (!root_) return SyncFileInfo::Create(path_, flags);
    return SyncFileInfo::CreateBeneath(root_, relative_, path_, flags);
}

int EntryLocation::Lstat(struct stat* status) const {
    return root_ ? root_->Lstat(relative_, status) : LstatPath(path_, status);
}

bool EntryLocation::Exists() const {
    if (!root_) return SyncFileInfo::Create(path_).Exists();
    // Lstat finds a link even when its target is missing. Any failure counts as absent.
    struct stat status {};
    return root_->Lstat(relative_, &status) == 0;
}

int EntryLocation::Unlink() const {
    return root_ ? root_->RemoveFile(relative_) : RemoveFile(path_);
}

int EntryLocation::RemoveDirectory() const {
    if (root_) return root_->RemoveDirectory(relative_);
    return DeleteDirectory(path_) ? 0 : -1;
}

int EntryLocation::MakeDirectory(mode_t permissions) const {
    if (root_) return root_->MakeDirectory(relative_, permissions);
    // The qualifier is needed: inside the class the plain name would find this method instead of
    // the free function.
    return ::MakeDirectory(path_, permissions, false);
}

int EntryLocation::CreateSymlink(const std::string& target) const {
    if (root_) return root_->CreateSymlink(ToNativePath(target), relative_);
    return symlink(ToNativePath(target).c_str(), ToNativePath(path_).c_str());
}

int EntryLocation::Rename(const EntryLocation& to) const {
    if (!root_ && !to.root_) {
        const int result = RenamePath(path_, to.path_);
        // RenamePath can report an occupied target as its return value, so it is copied to errno,
        // where callers look for it. For other failures errno stays as RenamePath left it.
        if (result == EEXIST) errno = EEXIST;
        return result == 0 ? 0 : -1;
    }
    // A side outside every root keeps its path; AT_FDCWD makes the *at call
    // take it as given.
    const std::string from_native = ToNativePath(path_);
    const std::string to_native = ToNativePath(to.path_);
    // Left null for a side without a root. Both must live until the rename returns, since it uses
    // their descriptors and names.
    std::unique_ptr<Parent> from_parent, to_parent;
    if (root_) {
        from_parent = std::make_unique<Parent>(*root_, relative_);
        if (!from_parent->IsOpen()) return -1;
    }
    if (to.root_) {
        to_parent = std::make_unique<Parent>(*to.root_, to.relative_);
        if (!to_parent->IsOpen()) return -1;
    }
    return RenameWithoutReplacingAt(from_parent ? from_parent->GetDescriptor() : AT_FDCWD,
                                    from_parent ? from_parent->GetName() : from_native.c_str(),
                                    to_parent ? to_parent->GetDescriptor() : AT_FDCWD,
                                    to_parent ? to_parent->GetName() : to_native.c_str());
}

DirectoryIterator EntryLocation::List() const {
    if (!root_) return DirectoryIterator(path_);
    // Cleared so that the ENOTDIR test below cannot react to a value left by an earlier call.
    errno = 0;
    int fd = root_->OpenFile(relative_, O_RDONLY | O_DIRECTORY, 0);
    struct stat status {};
    // Opening with O_DIRECTORY can give ENOTDIR for a link as well as for a plain file, and Lstat
    // tells them apart: a link is reported as ELOOP, a plain file keeps ENOTDIR.
    if (fd < 0 && errno == ENOTDIR && root_->Lstat(relative_, &status) == 0 &&
        S_ISLNK(status.st_mode)) {
        // A link where a folder was: refused as every link below the root is.
        errno = ELOOP;
        fd = -1;
    }
    return DirectoryIterator(std::make_shared<DirectoryEnumImpl>(fd));
}

// Below a root the item is opened first; O_NONBLOCK keeps that open from waiting for a writer when
// the item is a named pipe.
int EntryLocation::SetPermissions(uint32_t bits) const {
    if (!root_) return SetFileAttributes(path_, bits) ? 0 : -1;
    // fchmodat cannot leave a link alone; the item opened without following
    // one can be changed through its descriptor.
    ScopedDescriptor item(Open(O_RDONLY | O_NONBLOCK, 0));
    if (item.Get() < 0) return -1;
    return SetFileAttributesByDescriptor(item.Get(), path_, bits) ? 0 : -1;
}

bool EntryLocation::DeleteTree() const {
    if (!root_) return DeleteDirectoryTree(path_);
    // Removing an entry is an operation on its folder, so the parent is opened rather than the
    // item. If that fails, nothing is deleted.
    Parent parent(*root_, relative_);
    return parent.IsOpen() && DeleteDirectoryTreeAt(parent.GetDescriptor(), parent.GetName());
}

int EntryLocation::SetTimes(int64_t modification, int64_t creation) const {
    if (!root_) return SetFileTimesByPath(path_, modification, creation) ? 0 : -1;
    Parent parent(*root_, relative_);
    if (!parent.IsOpen()) return -1;
    const struct timespec when = {static_cast<time_t>(modification), 0};
    // The first element is the access time, the second the modification time. With creation -1
    // both become `modification`; with any other value the access time is left alone and the value
    // itself is not stored.
    const struct timespec times[2] = {creation == -1 ? when : timespec{0, UTIME_OMIT}, when};
    return utimensat(parent.GetDescriptor(), parent.GetName(), times, AT_SYMLINK_NOFOLLOW);
}

int EntryLocation::ClearImmutable() const {
    ScopedDescriptor item(Open(O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0));
    if (item.Get() < 0) return -1;
    int flags = 0;
    if (ReadItemFlags(item.Get(), &flags) != 0) return -1;
    // Nothing to clear counts as success, and skipping the write lets this work even where the
    // caller may not change flags.
    if ((flags & FS_IMMUTABLE_FL) == 0) return 0;
    // The flags are written back as a whole, so the others must be carried over: immutable plus
    // append-only (0x30) becomes append-only (0x20).
    flags &= ~FS_IMMUTABLE_FL;
    return ioctl(item.Get(), FS_IOC_SETFLAGS, &flags);
}

// Below a root, append-only counts as locked too, although ClearImmutable takes off only the
// immutable flag. An item that cannot be opened, or whose file system has no such flags, reads as
// unlocked.
bool EntryLocation::IsLocked() const {
    if (!root_) return IsPathLocked(path_);
    ScopedDescriptor item(Open(O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0));
    int flags = 0;
    return item.Get() >= 0 && ReadItemFlags(item.Get(), &flags) == 0 &&
           (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// Requires a root; the attribute methods call it only after handling the plain path. O_PATH needs
// no read permission on the item and does not actually open a pipe or device.
int EntryLocation::OpenItem() const {
    return root_->OpenFile(relative_, O_PATH, 0);
}

ssize_t EntryLocation::GetAttribute(const std::string& stream, void* buffer, size_t size) const {
    const std::string name = StreamNameToUserAttribute(stream);
    if (!root_) return GetXattr(ToNativePath(path_).c_str(), name.c_str(), buffer, size);
    ScopedDescriptor item(OpenItem());
    if (item.Get() < 0) return -1;
    return GetXattrOfDescriptor(item.Get(), name.c_str(), buffer, size);
}

int EntryLocation::SetAttribute(const std::string& stream, const void* data, size_t size) const {
    const std::string name = StreamNameToUserAttribute(stream);
    if (!root_) return SetXattr(ToNativePath(path_).c_str(), name.c_str(), data, size);
    ScopedDescriptor item(OpenItem());
    if (item.Get() < 0) return -1;
    return SetXattrOfDescriptor(item.Get(), name.c_str(), data, size);
}

int EntryLocation::RemoveAttribute(const std::string& stream) const {
    const std::string name = StreamNameToUserAttribute(stream);
    if (!root_) return RemoveXattr(ToNativePath(path_).c_str(), name.c_str());
    ScopedDescriptor item(OpenItem());
    if (item.Get() < 0) return -1;
    return RemoveXattrOfDescriptor(item.Get(), name.c_str());
}

int EntryLocation::ListAttributes(std::vector<std::string>* names) const {
    if (!root_) {
        const std::string native = ToNativePath(path_);
        return ListInto([&native](char* buffer,
                                  size_t size) { return ListXattrs(native.c_str(), buffer, size); },
                        names);
    }
    // One descriptor serves both the measuring and the reading call, so they see the same item
    // even if its name is reused meanwhile. It stays open until ListInto has returned.
    ScopedDescriptor item(OpenItem());
    if (item.Get() < 0) return -1;
    const int fd = item.Get();
    return ListInto(
        [fd](char* buffer, size_t size) { return ListXattrsOfDescriptor(fd, buffer, size); },
        names);
}
