#include "sync/fs/folder_paths.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/file_names.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/util_helpers.h"

FolderPaths::FolderPaths(std::unique_ptr<Host> host) : host_(std::move(host)) {}

FolderPaths::~FolderPaths() = default;

PathVector FolderPaths::ToLocalPath(const std::string& path) const {
    const std::string root = host_->GetRootPath();
    if (IsCloudPath(root.c_str())) {
        // A store's listing spells its items' locations in another form than
        // the folder's root was given in.
        std::string relative;
        if (!CloudPathBelow(root, path, &relative) || relative.empty() ||
            !FolderEntryTrees::IsAcceptablePath(relative, false)) {
            return PathVector();
        }
        return PathVector(relative, '/');
    }
    if (root.empty() || path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/') {
        return PathVector();
    }
    const std::string relative = path.substr(root.size() + 1);
    // Checked on the text: parsing drops empty components.
    if (!FolderEntryTrees::IsAcceptablePath(relative, false)) return PathVector();
    return PathVector(relative, '/');
}

std::string FolderPaths::ToTreePath(const std::string& relative_path) const {
    std::string path = host_->GetSetUpRootPath();
    if (path.empty() || !FolderEntryTrees::IsAcceptablePath(relative_path, false))
        return std::string();
    if (path.back() != host_->GetSeparator()) path.push_back(host_->GetSeparator());
    return path.append(relative_path);
}

bool FolderPaths::IsPathOfInfo(const SyncFileInfo& info) const {
    // The file system's own report of the path is not used: with a link
    // among the root's parent folders it never ends with the asked path, and
    // every item would look missing. The last component is looked at below
    // the held root instead, which reaches it without following any link.
    const std::string& path = info.GetPath();
    if (ToLocalPath(path).empty()) return false;
    const EntryLocation location(path);
    if (!location.IsBelowRoot()) return false;
    struct stat status {};
    if (location.Lstat(&status) != 0) return false;
    // The name holds the item the information describes, not another one.
    const SyncFileInfo::FileID id = info.GetFileID();
    if (info.Exists() && id.IsValid()) {
        return id == SyncFileInfo::FileID(static_cast<uint64_t>(status.st_dev),
                                          static_cast<uint64_t>(status.st_ino));
    }
    return true;
}

std::string FolderPaths::MakeConflictName(const std::string& name, int32_t counter,
                                          bool limit) const {
    // The extension is what follows the last '.' of the last component.
    const size_t last_separator = name.rfind(host_->GetSeparator());
    const size_t component = last_separator == std::string::npos ? 0 : last_separator + 1;
    const size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot >= component;
    const std::string base = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot + 1) : std::string();

    char suffix[64];
    if (const int32_t naming = static_cast<int32_t>(host_->GetNamingMode());
        naming == 2 || naming == 3) {
        snprintf(suffix, sizeof(suffix), " (%d)", counter + 1);
    } else if (host_->IsArchive()) {
        if (counter < 0) {
            snprintf(suffix, sizeof(suffix), ".d%" PRIu64,
                     static_cast<uint64_t>(GetCachedWallSeconds()));
        } else {
            snprintf(suffix, sizeof(suffix), ".%d", counter);
        }
    } else if (counter == 0) {
        snprintf(suffix, sizeof(suffix), ".Conflict");
    } else {
        snprintf(suffix, sizeof(suffix), ".Conflict%d", counter);
    }

    std::string result = base + suffix;
    if (has_extension) result.append(".").append(extension);
    const std::shared_ptr<FSBridgeImplBase> bridge = limit ? host_->GetBridge() : nullptr;
    if (bridge) {
        const int64_t longest = bridge->GetMaxNameLength();
        const size_t suffix_length = strlen(suffix);
        const size_t kept =
            suffix_length == 0 && extension.empty() ? 0 : suffix_length + extension.size() + 1;
        if (longest > 0) result = TruncateFileName(result, static_cast<size_t>(longest), kept);
    }
    return result;
}
