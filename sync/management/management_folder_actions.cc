// "get_folders_list" and "createDirectory": the console browses the device's
// disks and prepares a place for a folder. The server names any absolute
// path, but the walk to it never goes through a symbolic link: each step is
// opened below the one before with O_NOFOLLOW, so a link planted on the way
// cannot lead the listing or the new directory elsewhere. A link inside the
// listed directory is only named, never entered.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/management/management_actions.h"
#include "sync/util/benc_json.h"
#include "sync/util/path_macros.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/strfmt.h"

namespace {

// An open descriptor, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // The old descriptor is closed before the new one is kept, so a walk that steps down through
    // Reset holds one directory open at a time. The new descriptor must already be open when this
    // is called, because it is usually opened relative to the old one.
    void Reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    // Hands the descriptor to the caller, who must close it; the -1 left behind keeps the
    // destructor from closing it as well.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The components of an absolute path; "" and "." dropped. ".." goes back
// one step when `allow_parent`, else the path is refused. False for a
// relative path.
bool SplitAbsolutePath(const std::string& path, bool allow_parent,
                       std::vector<std::string>* parts) {
    if (path.empty() || path[0] != '/') return false;
    size_t at = 0;
    // "/a//b/../c/" gives "a", then drops the empty part, adds "b", removes it again at "..", and
    // ends with "a", "c". The position moves past each slash, so a trailing slash ends the loop
    // without adding a part.
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!allow_parent) return false;
            // Going up from the root stays at the root: "/../etc" gives just "etc". The step back
            // is made on the text alone, so the directory before ".." need not exist.
            if (!parts->empty()) parts->pop_back();
            continue;
        }
        parts->push_back(std::move(part));
    }
    return true;
}

std::string JoinPath(const std::vector<std::string>& parts) {
    std::string path;
    for (const std::string& part : parts) path += "/" + part;
    // No parts means the root, which must come back as "/" and not as an empty string:
    // GetFoldersListJob takes an empty path as the request for the drives.
    return path.empty() ? "/" : path;
}

// The name must be a single component. O_NOFOLLOW guards just the last component of what openat is
// given, so a link in the middle of "a/b" would still be followed.
int OpenDirectoryBelow(int parent, const char* name) {
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The errno of a failed OpenDirectoryBelow as the caller tells it: a link
// answers ELOOP (the kernel says ENOTDIR, O_DIRECTORY being checked first).
int OpenError(int parent, const char* name, int error) {
    struct stat info {};
    if (error == ENOTDIR && fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode))
        return ELOOP;
    return error;
}

// Answers in one of two shapes: an empty path gives the volumes under "drives", any other path
// gives the names found in that directory under "folders". Both echo the path. Run reports a
// failure through error_ and returns true all the same.
class GetFoldersListJob : public ManagementActions::Job {
public:
    GetFoldersListJob(const std::shared_ptr<ManagementActions>& handler, std::string token,
                      std::string path, std::vector<std::string> parts,
                      std::vector<std::string> volumes)
        : Job(handler, std::move(token)),
          path_(std::move(path)),
          parts_(std::move(parts)),
          volumes_(std::move(volumes)) {}

    bool Run() override {
        BencodedDict result;
        result.SetText("path", path_);
        if (path_.empty()) {
            BencodedList* drives = result.AddList("drives")->AsList();
            for (const std::string& volume : volumes_) drives->AppendText(volume.c_str());
            info_ = BencEntity::ToJsonString(result);
            return true;
        }
        Descriptor directory(OpenDirectory());
        if (directory.get() < 0) return true;
        DIR* listing = fdopendir(directory.get());
        if (listing == nullptr) {
            SetError("list folders", errno);
            return true;
        }
        // From here the directory stream owns the descriptor and closedir closes it; without the
        // release it would be closed twice. Where fdopendir fails it takes nothing over, and the
        // Descriptor still closes it.
        directory.Release();
        BencodedList* folders = result.AddList("folders")->AsList();
        while (true) {
            // readdir returns null both at the end and on an error, and leaves errno alone at the
            // end. Clearing it before each call tells the two apart.
            errno = 0;
            const dirent* entry = readdir(listing);
            if (entry == nullptr) {
                if (errno != 0) SetError("list folders", errno);
                break;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            // Some file systems don't fill in d_type, so the type is asked for by name. An entry
            // that is gone by then is skipped, and anything but a directory or a link counts as a
            // plain file, which the filter below drops.
            if (type == DT_UNKNOWN) {
                struct stat info {};
                if (fstatat(dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
            }
            // A link is listed whatever it points to, so a link to a file or to nothing also
            // appears among the folders.
            if (type != DT_DIR && type != DT_LNK) continue;
            folders->AppendText(name.c_str());
            // What was listed so far is never sent: a cancelled job does
            // not reply.
            if (IsCancelled()) break;
        }
        closedir(listing);
        // An error in the middle of the listing leaves info_ empty, so a partial list is not
        // passed off as a whole one.
        if (error_.empty()) info_ = BencEntity::ToJsonString(result);
        return true;
    }

    std::string GetDescription() const override { return path_; }

private:
    // The directory to list, reached without following a link; -1 with the
    // error set otherwise.
    int OpenDirectory() {
        // The walk starts at the root and opens each part relative to the one before; with no
        // parts the root itself is what gets listed.
        Descriptor at(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (at.get() < 0) {
            SetError("list folders", errno);
            return -1;
        }
        for (size_t i = 0; i < parts_.size(); ++i) {
            const int next = OpenDirectoryBelow(at.get(), parts_[i].c_str());
            if (next >= 0) {
                at.Reset(next);
                continue;
            }
            // errno is turned into a result before the fstatat below can overwrite it.
            const int error = OpenError(at.get(), parts_[i].c_str(), errno);
            struct stat info {};
            const bool last = i + 1 == parts_.size();
            // A plain file at the end of the path gets its own wording: "/home/a.txt" answers that
            // it isn't a directory, while "/home/a.txt/b" fails one step earlier and answers with
            // the errno text. A directory that cannot be opened keeps its errno too.
            if (last && fstatat(at.get(), parts_[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) {
                error_ = "Specified path isn't a directory";
                return -1;
            }
            // A link on the way answers ELOOP, as O_NOFOLLOW makes it.
            SetError("list folders", error);
            return -1;
        }
        return at.Release();
    }

    std::string path_;
    std::vector<std::string> parts_;
    std::vector<std::string> volumes_;
};

class CreateDirectoryJob : public ManagementActions::Job {
public:
    CreateDirectoryJob(const std::shared_ptr<ManagementActions>& handler, std::string token,
                       std::string path, std::vector<std::string> parts, bool recursively)
        : Job(handler, std::move(token)),
          path_(std::move(path)),
          parts_(std::move(parts)),
          recursively_(recursively) {}

    bool Run() override {
        const char* action = recursively_ ? "create directory recursively" : "create directory";
        if (parts_.empty()) {
            // "/" itself: there is nothing to make.
            if (recursively_)
                info_ = "Ok";
            else
                SetError(action, EEXIST);
            return true;
        }
        Descriptor at(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (at.get() < 0) {
            SetError(action, errno);
            return true;
        }
        // Stops one short of the end: for "/a/b/c" it opens "a" and "b", leaving `at` on "b",
        // where "c" is then made. Parents created before a later failure stay on the disk.
        for (size_t i = 0; i + 1 < parts_.size(); ++i) {
            const char* name = parts_[i].c_str();
            int next = OpenDirectoryBelow(at.get(), name);
            if (next < 0 && errno == ENOENT && recursively_) {
                // EEXIST is accepted because something else may have made the name since the
                // failed open. The second open then decides whether it is a directory, and refuses
                // a link. The process umask narrows the 0777.
                if (mkdirat(at.get(), name, 0777) != 0 && errno != EEXIST) {
                    SetError(action, errno);
                    return true;
                }
                next = OpenDirectoryBelow(at.get(), name);
            }
            if (next < 0) {
                SetError(action, OpenError(at.get(), name, errno));
                return true;
            }
            at.Reset(next);
        }
        const char* last = parts_.back().c_str();
        // mkdirat does not follow a link standing under the last name; it fails with EEXIST.
        if (mkdirat(at.get(), last, 0777) != 0) {
            const int error = errno;
            struct stat info {};
            const bool is_directory =
                fstatat(at.get(), last, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
            // A directory that is already there counts as success in the recursive form alone. A
            // file or a link under that name is an error in both forms, as the check above does
            // not follow links.
            if (!(error == EEXIST && recursively_ && is_directory)) {
                SetError(action, error);
                return true;
            }
        }
        struct stat made {};
        // Reached for a new directory and for one found in place, so "Ok" is answered after a
        // directory was seen under the name.
        if (fstatat(at.get(), last, &made, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(made.st_mode)) {
            SOFT_ASSERT(!"a directory made is not there");
            error_ = "Unknown error";
            return true;
        }
        info_ = "Ok";
        return true;
    }

    std::string GetDescription() const override { return path_; }

private:
    std::string path_;
    std::vector<std::string> parts_;
    bool recursively_;
};

}  // namespace

// Checks and expands the path on the message thread and leaves the disk to the job. A "path" that
// is absent or not a string counts as empty, which asks for the drives.
bool ManagementActions::ActionGetFoldersList(const std::string& token,
                                             const BencodedDict& request) {
    if (!RequireVerifiedServer(token)) return false;
    const BencEntity* entity = request.Find("path");
    std::string path = entity != nullptr && entity->IsString() ? entity->GetText() : "";
    const std::vector<std::string> undefined = FindEmptyPathMacros(path, PathMacroMap());
    if (!undefined.empty()) {
        std::string names;
        // Joins the names with commas: two macros "A" and "B" read "A, B".
        for (const std::string& name : undefined) names += (names.empty() ? "" : ", ") + name;
        SendActionReply(token, std::string(),
                        "Cannot build folder path, undefined path macro: " + names);
        return true;
    }
    std::vector<std::string> parts;
    std::vector<std::string> volumes;
    if (path.empty()) {
        // The host is asked here, and the job carries the result, so Run does not need the host on
        // the disk worker.
        volumes = host_->GetMountedVolumes();
    } else {
        // Expansion comes before the split, so slashes and ".." inside a macro's value are handled
        // like the rest, and the value can supply the leading slash.
        path = ExpandPathMacros(path, PathMacroMap());
        if (!SplitAbsolutePath(path, true, &parts)) {
            SendActionReply(token, std::string(), "Specified path isn't a directory");
            return true;
        }
        // The reply names the cleaned path, not the text asked for: "/a/../b/" comes back as "/b".
        path = JoinPath(parts);
    }
    return QueueJob(std::make_unique<GetFoldersListJob>(shared_from_this(), token, path,
                                                        std::move(parts), std::move(volumes)));
}

bool ManagementActions::ActionCreateDirectory(const std::string& token,
                                              const BencodedDict& request) {
    if (!RequireVerifiedServer(token)) return false;
    const BencEntity* entity = request.Find("path");
    std::string path = entity != nullptr && entity->IsString() ? entity->GetText() : "";
    if (path.empty()) {
        SendActionReply(token, std::string(), "Path cannot be empty");
        return false;
    }
    const bool recursively = request.GetBool("recursively", false);
    path = ExpandPathMacros(path, PathMacroMap());
    std::vector<std::string> parts;
    // A new directory is made exactly where its path says: ".." could walk
    // out of a place the console believes it names.
    if (!SplitAbsolutePath(path, false, &parts)) {
        // No job exists yet to call SetError, so the same form of message is built by hand.
        SendActionReply(
            token, std::string(),
            Strfmt_String("Failed to %s: %s (code: %d)",
                          recursively ? "create directory recursively" : "create directory",
                          ErrnoToString(EINVAL).c_str(), EINVAL));
        return false;
    }
    // JoinPath reads the parts before the job's constructor moves them, since std::move by itself
    // moves nothing.
    return QueueJob(std::make_unique<CreateDirectoryJob>(shared_from_this(), token, JoinPath(parts),
                                                         std::move(parts), recursively));
}
