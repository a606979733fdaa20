// How the files controller finds its entries (by synced path, by on-disk
// spelling, by digest), turns folder-relative paths into absolute ones and
// back, tells whether an item is there under exactly the name asked for, and
// makes conflict names.
//
// Every path that reaches these functions may come from a peer or a job: a
// component that is empty, ".", ".." or holds a NUL (or a '/') is refused,
// so that no lookup or built path leaves the folder.
//
// Threads: core message thread (or under the core lock), like the tree.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "sync/fs/file_hash.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/fs/util/entry_location.h"
#include "sync/util/files/file_names.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/util_helpers.h"

namespace {

bool AllComponentsAcceptable(const PathVector& components) {
    for (size_t i = 0; i < components.size(); ++i) {
        if (!SyncFilesController::IsAcceptableComponent(components[i])) return false;
    }
    return true;
}

const char* SpellingOnDisk(const SyncNode* node) {
    return node->GetNameOnDisk() != nullptr ? node->GetNameOnDisk() : node->GetName();
}

// The child spelled `name` on disk: the child of that name when it keeps no
// other spelling, else the one whose kept spelling it is.
SyncNode* FindChildOnDisk(const SyncNode* folder, const std::string& name) {
    SyncNode* named = folder->FindChild(name.c_str());
    if (named != nullptr && strcmp(SpellingOnDisk(named), name.c_str()) == 0) return named;
    SyncFileEntryTree* tree = folder->GetTree();
    if (tree == nullptr || !tree->HasNamesOnDisk()) return nullptr;
    for (uint32_t i = 0; i < folder->GetChildCount(); ++i) {
        SyncNode* child = folder->GetChild(i);
        if (strcmp(SpellingOnDisk(child), name.c_str()) == 0) return child;
    }
    return nullptr;
}

// The entry at the end of the components, each found in the folder before
// it by `find_child`.
template <class FindChild>
SyncFileEntry* WalkTree(SyncFileEntryTree* tree, const PathVector& components,
                        const FindChild& find_child) {
    if (tree == nullptr || components.empty() || !AllComponentsAcceptable(components))
        return nullptr;
    const SyncNode* node = tree->GetRoot();
    for (size_t i = 0; node != nullptr && i < components.size(); ++i)
        node = find_child(node, components[i]);
    return node != nullptr ? node->GetEntry() : nullptr;
}

template <class Digest>
SyncFileEntry* FindByDigest(SyncFileEntryTree* tree, const ByteVector& digest,
                            const Digest& digest_of) {
    if (tree == nullptr || digest.empty()) return nullptr;
    for (SyncNode* node = tree->begin(); node != tree->end();
         node = SyncFileEntryTree::Next(node)) {
        SyncFileEntry* entry = node->GetEntry();
        if (entry == nullptr) continue;
        const FileHash& hash = digest_of(*entry);
        if (hash.size() == digest.size() && memcmp(hash.data(), digest.data(), digest.size()) == 0)
            return entry;
    }
    return nullptr;
}

}  // namespace

bool SyncFilesController::IsAcceptableComponent(const std::string& name) {
    return !name.empty() && name.find('\0') == std::string::npos && IsValidFileName(name);
}

// ---------------------------------------------------------------------------
// Paths

PathVector SyncFilesController::ToLocalPath(const std::string& path) const {
    const std::string root = GetRootPath();
    if (root.empty() || path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/') {
        return PathVector();
    }
    const std::string relative = path.substr(root.size() + 1);
    // Checked on the text: parsing drops empty components.
    if (!IsAcceptablePath(relative, false)) return PathVector();
    return PathVector(relative, '/');
}

std::string SyncFilesController::ToTreePath(const std::string& relative_path) const {
    if (root_path_.empty() || !IsAcceptablePath(relative_path, false)) return std::string();
    std::string path = root_path_;
    if (path.back() != separator_) path.push_back(separator_);
    return path.append(relative_path);
}

bool SyncFilesController::IsPathOfInfo(const SyncFileInfo& info) const {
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

// ---------------------------------------------------------------------------
// Lookups

SyncFileEntry* SyncFilesController::FindEntryByPathVector(const PathVector& components) const {
    return WalkTree(GetTree(), components, [](const SyncNode* folder, const std::string& name) {
        return folder->FindChild(name.c_str());
    });
}

SyncFileEntry* SyncFilesController::FindEntryByDiskPath(const PathVector& components) const {
    return WalkTree(GetTree(), components, FindChildOnDisk);
}

SyncFileEntry* SyncFilesController::FindEntry(const std::string& relative_path) const {
    if (!tree_ || !IsAcceptablePath(relative_path, false)) return nullptr;
    SyncNode* node = tree_->Find(relative_path);
    return node != nullptr ? node->GetEntry() : nullptr;
}

SyncFileEntry* SyncFilesController::FindLocalEntry(const std::string& path) const {
    return LookupEntry(ToLocalPath(path).ToString());
}

SyncFileEntry* SyncFilesController::FindEntryByFileHash(const ByteVector& digest) const {
    return FindByDigest(tree_.get(), digest, [](const SyncFileEntry& entry) -> const FileHash& {
        return entry.GetFileHash();
    });
}

SyncFileEntry* SyncFilesController::FindEntryByInfoHash(const ByteVector& digest) const {
    return FindByDigest(tree_.get(), digest, [](const SyncFileEntry& entry) -> const FileHash& {
        return entry.GetInfoHash();
    });
}

SyncNode* SyncFilesController::FindParentNode(const PathVector& components) const {
    if (!tree_ || components.empty() || !AllComponentsAcceptable(components)) return nullptr;
    SyncNode* node = tree_->GetRoot();
    for (size_t i = 0; node != nullptr && i + 1 < components.size(); ++i)
        node = node->FindChild(components[i].c_str());
    return node;
}

// ---------------------------------------------------------------------------
// Conflict names

std::string SyncFilesController::ResolvePathName(const SyncFileEntry& entry, int32_t* fs_error) {
    // The name as the store can hold it; a clash with a sibling is settled
    // where the entry is written, by a conflict name.
    const std::string name = bridge_ ? bridge_->SanitizeFileName(entry.GetName()) : entry.GetName();
    if (fs_error == nullptr) return name;
    *fs_error = 0;
    std::string path = entry.GetFullPath();
    const size_t cut = path.rfind(separator_);
    path = (cut == std::string::npos ? std::string() : path.substr(0, cut + 1)) + name;
    if (bridge_ && static_cast<int64_t>(path.size()) > bridge_->GetMaxPathLength())
        *fs_error = 0x80;
    return name;
}

std::string SyncFilesController::MakeConflictName(const std::string& name, int32_t counter,
                                                  bool limit) const {
    // The extension is what follows the last '.' of the last component.
    const size_t last_separator = name.rfind(separator_);
    const size_t component = last_separator == std::string::npos ? 0 : last_separator + 1;
    const size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot >= component;
    const std::string base = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot + 1) : std::string();

    char suffix[64];
    if (naming_mode_ == 2 || naming_mode_ == 3) {
        snprintf(suffix, sizeof(suffix), " (%d)", counter + 1);
    } else if (archive_) {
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
    if (limit && bridge_) {
        const int64_t longest = bridge_->GetMaxNameLength();
        const size_t suffix_length = strlen(suffix);
        const size_t kept =
            suffix_length == 0 && extension.empty() ? 0 : suffix_length + extension.size() + 1;
        if (longest > 0) result = TruncateFileName(result, static_cast<size_t>(longest), kept);
    }
    return result;
}
