#include "sync/transfer/sync_folder_remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_mutex_file.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/directory_root.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/files/system_places.h"
#include "sync/util/util_helpers.h"

namespace {

// A marker longer than this is no marker of a folder's.
constexpr size_t kMaxMarkerBytes = 256;
// Numbered names tried in the trash before the folder is deleted instead.
constexpr int kMaxTrashNames = 1000;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

bool SameNode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path as folders keep theirs: absolute, no empty, "." or ".."
// component, no trailing '/'. Anything else was not written by a folder and
// is not guessed at.
bool IsCleanAbsolutePath(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

// Whether `place` is `inner` or a folder holding it; an empty place (one the
// caller does not know) covers nothing.
bool Covers(const std::string& place, const std::string& inner) {
    return !place.empty() && !inner.empty() && IsSameOrAncestorPath(place.c_str(), inner.c_str());
}

// Why the place is never removed; empty when it may be.
std::string RefusalOf(const FolderTreeRemoval& removal) {
    const std::string& path = removal.path;
    if (IsCloudPath(path.c_str())) return "a cloud location";
    if (!IsCleanAbsolutePath(path)) return "not a clean absolute path";
    if (Covers(path, removal.home)) return "the home folder or a folder holding it";
    if (Covers(path, removal.storage) || Covers(removal.storage, path))
        return "overlaps the program's storage folder";
    if (Covers(path, removal.trash)) return "holds the user's trash";
    if (IsSharedSystemFolder(path)) return "a folder the system shares";
    if (!DescribeKernelFileSystem(path).empty()) return "on a kernel file system";
    if (removal.is_allowed && !removal.is_allowed(path)) return "outside the allowed folders";
    return std::string();
}

// Whether the marker inside the held directory is this folder's: its share
// id, or its share id and an 8-byte folder number. Neither the preferences
// folder nor the marker may be a link.
bool MarkerMatches(int root_fd, const FolderTreeRemoval& removal) {
    if (removal.share_id.empty() || removal.prefs_name.empty()) return false;
    Descriptor prefs(
        openat(root_fd, removal.prefs_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!prefs.ok()) return false;
    Descriptor marker(openat(prefs.get(), "ID", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!marker.ok() || fstat(marker.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<size_t>(status.st_size) > kMaxMarkerBytes)
        return false;
    uint8_t bytes[kMaxMarkerBytes + 1];
    size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t n = read(marker.get(), bytes + have, sizeof bytes - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    const size_t id = removal.share_id.size();
    if (have != id && have != id + 8) return false;
    return memcmp(bytes, removal.share_id.data(), id) == 0;
}

// Where an entry lies: its file system and the mount it is reached through.
// A directory mounted inside the folder (a bind mount of another place among
// them) is not the folder's: the walk stops at it.
struct Placement {
    dev_t device = 0;
    uint64_t mount = 0;
    bool has_mount = false;
};

bool PlacementOf(int directory_fd, const char* name, Placement* out, struct stat* status) {
    struct statx extended;
    if (statx(directory_fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &extended) == 0) {
        out->has_mount = (extended.stx_mask & STATX_MNT_ID) != 0;
        out->mount = extended.stx_mnt_id;
    }
    if (fstatat(directory_fd, name, status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    out->device = status->st_dev;
    return true;
}

bool SamePlacement(const Placement& a, const Placement& b) {
    if (a.device != b.device) return false;
    return !a.has_mount || !b.has_mount || a.mount == b.mount;
}

// Levels below the folder that the walk goes down; a deeper tree is left
// for the next attempt rather than holding more descriptors.
constexpr int kMaxWalkDepth = 256;

// Removes the entry `name` of the open directory `directory_fd`: a link or
// file by unlinking it where it is (a link is never followed), a directory
// after its contents, each level reached from its parent's descriptor.
// Counts what went; false when something stayed.
bool RemoveEntry(int directory_fd, const std::string& name, const Placement& folder, int depth,
                 size_t* removed) {
    Placement placement;
    struct stat status;
    if (!PlacementOf(directory_fd, name.c_str(), &placement, &status)) return errno == ENOENT;
    if (!S_ISDIR(status.st_mode)) {
        if (unlinkat(directory_fd, name.c_str(), 0) != 0) return errno == ENOENT;
        ++*removed;
        return true;
    }
    if (!SamePlacement(placement, folder) || depth >= kMaxWalkDepth) {
        errno = EXDEV;
        return false;
    }
    Descriptor fd(
        openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened;
    if (!fd.ok() || fstat(fd.get(), &opened) != 0 || !SameNode(opened, status)) return false;
    std::vector<std::string> names;
    bool ok = ReadDirectoryNames(fd.get(), &names);
    for (const std::string& child : names)
        if (!RemoveEntry(fd.get(), child, folder, depth + 1, removed)) ok = false;
    if (!ok) return false;
    if (unlinkat(directory_fd, name.c_str(), AT_REMOVEDIR) != 0) return false;
    ++*removed;
    return true;
}

std::string TrashInfoPathText(const std::string& path) {
    std::string text;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        text += '/';
        text += UrlEncodeUnreserved(path.substr(start, end - start));
        start = end + 1;
    }
    return text;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Moves the held directory (the entry `name` of `parent_fd`) whole into the
// trash whose "files" and "info" folders are open as `files_fd` and
// `info_fd`, with the record the desktop's trash reads to put it back (its
// Path as `path_text`). False leaves it where it is.
bool MoveIntoTrash(int files_fd, int info_fd, const std::string& files,
                   const std::string& path_text, int parent_fd, const std::string& name,
                   std::string* trashed_as) {
    char when[32];
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr ||
        strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local) == 0)
        return false;
    const std::string record = "[Trash Info]\nPath=" + path_text + "\nDeletionDate=" + when + "\n";
    for (int attempt = 1; attempt <= kMaxTrashNames; ++attempt) {
        const std::string candidate = attempt == 1 ? name : name + "." + std::to_string(attempt);
        const std::string info_name = candidate + ".trashinfo";
        // The record is made first and exclusively: it reserves the name
        // against another program trashing at the same time.
        Descriptor record_fd(openat(info_fd, info_name.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!record_fd.ok()) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (!WriteAll(record_fd.get(), record)) {
            unlinkat(info_fd, info_name.c_str(), 0);
            return false;
        }
        if (RenameWithoutReplacingAt(parent_fd, name.c_str(), files_fd, candidate.c_str()) == 0) {
            *trashed_as = files + "/" + candidate;
            return true;
        }
        const int error = errno;
        unlinkat(info_fd, info_name.c_str(), 0);
        if (error != EEXIST) return false;
    }
    return false;
}

// Moves the held directory whole into the user's trash. False leaves it
// where it is: another file system, a trash that cannot be made or written.
bool MoveToUserTrash(const FolderTreeRemoval& removal, int parent_fd, const std::string& name,
                     const struct stat& root_status, std::string* trashed_as) {
    if (removal.trash.empty() || removal.trash[0] != '/') return false;
    const std::string files = removal.trash + "/files";
    const std::string info = removal.trash + "/info";
    if (CreateStorageFolders(files) != 0 || CreateStorageFolders(info) != 0) return false;
    Descriptor files_fd(open(files.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Descriptor info_fd(open(info.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat files_status;
    if (!files_fd.ok() || !info_fd.ok() || fstat(files_fd.get(), &files_status) != 0 ||
        files_status.st_dev != root_status.st_dev)
        return false;
    return MoveIntoTrash(files_fd.get(), info_fd.get(), files, TrashInfoPathText(removal.path),
                         parent_fd, name, trashed_as);
}

// The directory `name` of `directory_fd`, made (0700) when missing, opened
// without following a link; -1 when it is a link, no directory or another
// user's: a trash someone else can read or redirect is no place for the
// user's files.
int OpenOwnDirectory(int directory_fd, const std::string& name) {
    if (mkdirat(directory_fd, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int fd =
        openat(directory_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

// The top directory of the disk the folder lies on (the highest folder of
// the folder's real path still on its file system and mount), and the real
// path of the folder's parent. Empty when the folder is itself the top of
// its disk or the walk cannot tell: a trash is then not looked for there.
std::string TopDirectoryOf(const std::string& parent, int parent_fd, const Placement& folder,
                           std::string* real_parent) {
    char buffer[PATH_MAX];
    if (realpath(parent.c_str(), buffer) == nullptr || buffer[0] != '/') return std::string();
    std::string current = buffer;
    Placement placement;
    struct stat status;
    struct stat held;
    if (fstat(parent_fd, &held) != 0 ||
        !PlacementOf(AT_FDCWD, current.c_str(), &placement, &status) || !SameNode(status, held) ||
        !SamePlacement(placement, folder))
        return std::string();
    *real_parent = current;
    while (current != "/") {
        const size_t slash = current.rfind('/');
        const std::string up = slash == 0 ? std::string("/") : current.substr(0, slash);
        if (!PlacementOf(AT_FDCWD, up.c_str(), &placement, &status)) return std::string();
        if (!SamePlacement(placement, folder)) break;
        current = up;
    }
    return current;
}

// The user's trash at the top directory `top_fd` (`top`): "<top>/.Trash/<uid>"
// where the administrator made "<top>/.Trash" a sticky directory for all
// users, else "<top>/.Trash-<uid>". -1 when neither may be used.
int OpenTopDirectoryTrash(int top_fd, const std::string& top, const std::string& log_name,
                          std::string* trash) {
    const std::string uid = std::to_string(geteuid());
    const std::string base = top == "/" ? std::string() : top;
    struct stat shared;
    if (fstatat(top_fd, ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
        (shared.st_mode & S_ISVTX) != 0) {
        Descriptor shared_fd(
            openat(top_fd, ".Trash", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened;
        if (shared_fd.ok() && fstat(shared_fd.get(), &opened) == 0 && SameNode(opened, shared)) {
            const int fd = OpenOwnDirectory(shared_fd.get(), uid);
            if (fd >= 0) {
                *trash = base + "/.Trash/" + uid;
                return fd;
            }
        }
    }
    const std::string own = ".Trash-" + uid;
    const int fd = OpenOwnDirectory(top_fd, own);
    if (fd >= 0) {
        *trash = base + "/" + own;
        return fd;
    }
    struct stat status;
    if (fstatat(top_fd, own.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        LogMessage(LOG_CORE,
                   "SF[%s]: won't use \"%s/%s\" as a trash: a link, no directory or "
                   "another user's",
                   log_name.c_str(), base.c_str(), own.c_str());
    return -1;
}

// Moves the held directory whole into the trash at the top of its own disk,
// for a folder on another disk than the user's trash; its record's Path is
// relative to that top directory, so that the disk's trash holds wherever
// the disk is mounted next.
bool MoveToTopDirectoryTrash(const FolderTreeRemoval& removal, int parent_fd,
                             const std::string& parent, const std::string& name,
                             const Placement& folder, const struct stat& root_status,
                             std::string* trashed_as) {
    if (removal.trash.empty()) return false;
    std::string real_parent;
    const std::string top = TopDirectoryOf(parent, parent_fd, folder, &real_parent);
    if (top.empty()) return false;
    Descriptor top_fd(open(top.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top_fd.ok()) return false;
    std::string trash;
    Descriptor trash_fd(OpenTopDirectoryTrash(top_fd.get(), top, removal.log_name, &trash));
    const std::string real_path = (real_parent == "/" ? std::string() : real_parent) + "/" + name;
    // A folder that is that trash or holds it cannot go into it.
    if (!trash_fd.ok() || Covers(real_path, trash)) return false;
    Descriptor files_fd(OpenOwnDirectory(trash_fd.get(), "files"));
    Descriptor info_fd(OpenOwnDirectory(trash_fd.get(), "info"));
    struct stat files_status;
    if (!files_fd.ok() || !info_fd.ok() || fstat(files_fd.get(), &files_status) != 0 ||
        files_status.st_dev != root_status.st_dev)
        return false;
    const std::string relative = real_path.substr(top == "/" ? 1 : top.size() + 1);
    return MoveIntoTrash(files_fd.get(), info_fd.get(), trash + "/files",
                         TrashInfoPathText("/" + relative).substr(1), parent_fd, name, trashed_as);
}

// What the removal's asker is told of a directory that stayed.
std::string KeptReason(FolderTreeRemovalResult result, const std::string& refusal) {
    switch (result) {
        case FolderTreeRemovalResult::kRefused:
            return refusal;
        case FolderTreeRemovalResult::kNotVerified:
            return "it could not be proven the folder's own directory";
        case FolderTreeRemovalResult::kIncomplete:
            return "some of its entries could not be removed; the removal is tried again at the "
                   "next start";
        default:
            return std::string();
    }
}

}  // namespace

std::string GetUserTrashPath() {
    const char* data = getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') return std::string(data) + "/Trash";
    const std::string home = GetHomeFolder();
    if (home.empty() || home[0] != '/') return std::string();
    return home + "/.local/share/Trash";
}

FolderTreeRemovalResult RemoveFolderTree(const FolderTreeRemoval& removal) {
    const char* log_name = removal.log_name.c_str();
    const std::string refusal = RefusalOf(removal);
    if (!refusal.empty()) {
        LogMessage(LOG_CORE, "SF[%s]: won't remove \"%s\" with its files: %s", log_name,
                   removal.path.c_str(), refusal.c_str());
        if (removal.refusal != nullptr) *removal.refusal = refusal;
        return FolderTreeRemovalResult::kRefused;
    }
    const size_t slash = removal.path.rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : removal.path.substr(0, slash);
    const std::string name = removal.path.substr(slash + 1);
    // Links above the folder are the user's own choice of place; from the
    // folder down, none is followed.
    Descriptor parent_fd(open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.ok()) {
        if (errno == ENOENT) return FolderTreeRemovalResult::kGone;
        LogMessage(LOG_CORE, "SF[%s]: won't remove \"%s\": its parent cannot be opened: %s",
                   log_name, removal.path.c_str(), strerror(errno));
        return FolderTreeRemovalResult::kIncomplete;
    }
    struct stat at_path;
    if (fstatat(parent_fd.get(), name.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return FolderTreeRemovalResult::kGone;
        LogMessage(LOG_CORE, "SF[%s]: won't remove \"%s\": %s", log_name, removal.path.c_str(),
                   strerror(errno));
        return FolderTreeRemovalResult::kIncomplete;
    }
    if (!S_ISDIR(at_path.st_mode)) {
        LogMessage(LOG_CORE, "SF[%s]: won't remove \"%s\": it is no longer a directory", log_name,
                   removal.path.c_str());
        return FolderTreeRemovalResult::kNotVerified;
    }
    Descriptor root(
        openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat root_status;
    if (!root.ok() || fstat(root.get(), &root_status) != 0 || !SameNode(root_status, at_path)) {
        LogMessage(LOG_CORE, "SF[%s]: won't remove \"%s\": it cannot be opened", log_name,
                   removal.path.c_str());
        return FolderTreeRemovalResult::kIncomplete;
    }
    struct stat held;
    if (removal.held_root >= 0 &&
        (fstat(removal.held_root, &held) != 0 || !SameNode(held, root_status))) {
        LogMessage(LOG_CORE,
                   "SF[%s]: won't remove \"%s\": the path names another directory "
                   "than the folder's",
                   log_name, removal.path.c_str());
        return FolderTreeRemovalResult::kNotVerified;
    }
    if (!MarkerMatches(root.get(), removal)) {
        LogMessage(LOG_CORE, "SF[%s]: won't remove \"%s\": it holds no marker of this folder's",
                   log_name, removal.path.c_str());
        return FolderTreeRemovalResult::kNotVerified;
    }

    Placement folder;
    struct stat ignored;
    if (!PlacementOf(parent_fd.get(), name.c_str(), &folder, &ignored))
        folder.device = root_status.st_dev;

    std::string trashed_as;
    if (MoveToUserTrash(removal, parent_fd.get(), name, root_status, &trashed_as) ||
        MoveToTopDirectoryTrash(removal, parent_fd.get(), parent, name, folder, root_status,
                                &trashed_as)) {
        LogMessage(LOG_CORE, "SF[%s]: moved folder \"%s\" with its files to the trash as \"%s\"",
                   log_name, removal.path.c_str(), trashed_as.c_str());
        return FolderTreeRemovalResult::kTrashed;
    }
    std::vector<std::string> names;
    bool complete = ReadDirectoryNames(root.get(), &names);
    // The marker goes last, so that whatever cannot be removed now is still
    // proven the folder's when the removal is tried again.
    std::stable_partition(names.begin(), names.end(),
                          [&](const std::string& entry) { return entry != removal.prefs_name; });
    size_t removed = 0;
    for (const std::string& entry : names) {
        if (entry == removal.prefs_name && !complete) break;
        if (RemoveEntry(root.get(), entry, folder, 0, &removed)) continue;
        complete = false;
        LogMessage(LOG_CORE, "SF[%s]: cannot remove \"%s/%s\" entirely: %s", log_name,
                   removal.path.c_str(), entry.c_str(), strerror(errno));
    }
    if (complete) {
        // The directory itself only while the path still names it.
        struct stat again;
        complete = fstatat(parent_fd.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
                   SameNode(again, root_status) &&
                   unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) == 0;
    }
    LogMessage(LOG_CORE, "SF[%s]: deleted folder \"%s\"%s: %Lu entries removed", log_name,
               removal.path.c_str(), complete ? "" : " in part",
               static_cast<unsigned long long>(removed));
    return complete ? FolderTreeRemovalResult::kRemoved : FolderTreeRemovalResult::kIncomplete;
}

bool SyncFolder::RemoveWithFiles() {
    // Joined through a link and never given its key: the directory made for
    // it went already when nothing came into it, and nothing else is its.
    if (IsWaitingForKey()) {
        StopDiscovery();
        ReleaseFilesController();
        return true;
    }
    const std::shared_ptr<SyncFilesController> controller = GetFilesController();
    StopDiscovery();
    if (!controller) return true;
    // The controller's hold on the directory outlives the controller, so
    // that the path is checked against the very directory the folder used.
    const std::shared_ptr<FolderRoot> held = controller->GetFolderRoot();
    ReleaseFilesController();
    std::string refusal;
    const FolderTreeRemovalResult result =
        RemoveFolderFiles(held ? held->GetDescriptor() : -1, &refusal);
    files_kept_reason_ = KeptReason(result, refusal);
    if (result == FolderTreeRemovalResult::kRemoved ||
        result == FolderTreeRemovalResult::kTrashed || result == FolderTreeRemovalResult::kGone)
        return true;
    // What was refused or not proven the folder's was not touched; a removal
    // cut short may have taken the marker's neighbours, never the marker.
    if (result == FolderTreeRemovalResult::kIncomplete) RestoreMutexFile();
    delete_pending_ = true;
    ErSetError(kFolderErrorScope, SE_SM_SYNC_FOLDER_DELETE_PENDING, false, std::string());
    return false;
}

bool SyncFolder::RetryPendingRemoval() {
    ErSetError(kFolderErrorScope, SE_SM_SYNC_FOLDER_DELETE_PENDING, false, std::string());
    const std::string name = LogName();
    bool proven = false;
    if (!path_.empty() && !IsCloudPath(path_.c_str())) {
        // The marker as the files controller wrote it: the share id alone.
        SyncMutexFile marker(settings_);
        marker.Init(path_, key_->GetId(), 0, false, std::weak_ptr<ErrorHandler>(), false);
        proven = marker.Check(true);
    }
    if (!proven) {
        DebugLog(LOG_CORE, "SF[%s]: Won't delete shared folder \"%s\", mutex file check failed",
                 name.c_str(), path_.c_str());
        record_dropped_ = true;
        return false;
    }
    const FolderTreeRemovalResult result = RemoveFolderFiles(-1, nullptr);
    if (result == FolderTreeRemovalResult::kIncomplete) {
        RestoreMutexFile();
        return true;
    }
    if (result == FolderTreeRemovalResult::kRefused ||
        result == FolderTreeRemovalResult::kNotVerified) {
        DebugLog(LOG_CORE, "SF[%s]: Won't delete shared folder \"%s\"", name.c_str(),
                 path_.c_str());
    }
    // Gone, or never to be removed: either way nothing is left to retry.
    record_dropped_ = true;
    return false;
}

void SyncFolder::RestoreMutexFile() {
    if (!key_ || path_.empty() || path_[0] != '/' || !DirectoryExists(path_)) return;
    const std::string prefs = FolderSetup::JoinPrefsPath(
        path_, settings_->Get<std::string>(TS_transfer_job_prefs_folder_name));
    if (!DirectoryExists(prefs) && mkdir(prefs.c_str(), 0700) != 0) {
        LogMessage(LOG_CORE, "SF[%s]: cannot make \"%s\" for the folder's marker: %s",
                   LogName().c_str(), prefs.c_str(), strerror(errno));
        return;
    }
    // A marker that names another folder is left as it is.
    SyncMutexFile marker(settings_);
    marker.Init(path_, key_->GetId(), 0, false, std::weak_ptr<ErrorHandler>(), true);
}

FolderTreeRemovalResult SyncFolder::RemoveFolderFiles(int held_root, std::string* refusal) {
    FolderTreeRemoval removal;
    removal.path = path_;
    removal.prefs_name = settings_->Get<std::string>(TS_transfer_job_prefs_folder_name);
    if (key_) removal.share_id = key_->GetId();
    if (delete_to_trash_ && GetGeneralSettings().use_synctrash_folder.load())
        removal.trash = GetUserTrashPath();
    // Compared as the disk has them: the folder's own path is kept resolved.
    removal.home = NormalizePath(GetHomeFolder());
    if (context_ && !context_->storage_path.empty())
        removal.storage = NormalizePath(context_->storage_path);
    if (context_ && context_->is_path_allowed) {
        auto check = context_->is_path_allowed;
        removal.is_allowed = [check](const std::string& place) {
            return check(place, DirectoryRoot::kFolder, nullptr);
        };
    }
    removal.held_root = held_root;
    removal.log_name = LogName();
    removal.refusal = refusal;
    return RemoveFolderTree(removal);
}
