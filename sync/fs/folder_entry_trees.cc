/*
 * Resolves a folder's entries by name, by digest or by file identifier. Lookups by component
 * refuse a bad path first, then step down from the root of the folder tree through one shared
 * walker that takes the child-matching rule as a parameter; digest lookups scan the tree's nodes
 * in list order instead. Path and digest lookups answer null until Create or ReplaceTree has
 * supplied a folder tree. The identifier map stands beside the trees and holds plain pointers, so
 * an entry has to leave the map before it is destroyed.
 */
#include "sync/fs/folder_entry_trees.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sync/fs/file_hash.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_encrypted_file_tree.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/file_names.h"

namespace {

// The page size of the local files tree of an encrypted folder.
constexpr int kEncryptedLocalTreePageSize = 1024;

// One bad component refuses the whole path before any walk starts. An empty vector passes here,
// which is why the callers test for emptiness themselves.
bool AllComponentsAcceptable(const PathVector& components) {
    for (size_t i = 0; i < components.size(); ++i) {
        if (!FolderEntryTrees::IsAcceptableComponent(components[i])) return false;
    }
    return true;
}

// The child spelled `name` on disk: the child of that name when it keeps no
// other spelling, else the one whose kept spelling it is.
SyncNode* FindChildOnDisk(const SyncNode* folder, const std::string& name) {
    SyncNode* named = folder->FindChild(name.c_str());
    // A child may match by tree name yet be spelled otherwise on disk. If it is "a.txt" in the
    // tree but "a (1).txt" on disk, a search for "a.txt" must not return it and goes on to look
    // for a sibling kept on disk under that spelling.
    if (named != nullptr && strcmp(named->GetSpellingOnDisk(), name.c_str()) == 0) return named;
    SyncFileEntryTree* tree = folder->GetTree();
    // From here on only a kept spelling can match, so a tree that keeps none answers at once and
    // spares the scan over the children.
    if (tree == nullptr || !tree->HasNamesOnDisk()) return nullptr;
    for (uint32_t i = 0; i < folder->GetChildCount(); ++i) {
        SyncNode* child = folder->GetChild(i);
        if (strcmp(child->GetSpellingOnDisk(), name.c_str()) == 0) return child;
    }
    return nullptr;
}

// The entry at the end of the components, each found in the folder before
// it by `find_child`.
template <class FindChild>
SyncFileEntry* WalkTree(SyncFileEntryTree* tree, const PathVector& components,
                        const FindChild& find_child) {
    // No components gives null, not the root's entry.
    if (tree == nullptr || components.empty() || !AllComponentsAcceptable(components))
        return nullptr;
    const SyncNode* node = tree->GetRoot();
    // A missing child turns node null, which ends the loop before the next step would dereference
    // it.
    for (size_t i = 0; node != nullptr && i < components.size(); ++i)
        node = find_child(node, components[i]);
    return node != nullptr ? node->GetEntry() : nullptr;
}

// Linear scan shared by both digest lookups; digest_of picks which of the entry's hashes is
// compared.
template <class Digest>
SyncFileEntry* FindByDigest(SyncFileEntryTree* tree, const ByteVector& digest,
                            const Digest& digest_of) {
    // Without the empty check, an empty digest would match the first entry whose hash is also
    // empty, since both sizes would be 0 and memcmp over no bytes reports equality.
    if (tree == nullptr || digest.empty()) return nullptr;
    for (SyncNode* node = tree->begin(); node != tree->end();
         node = SyncFileEntryTree::Next(node)) {
        SyncFileEntry* entry = node->GetEntry();
        if (entry == nullptr) continue;
        const FileHash& hash = digest_of(*entry);
        // Sizes are compared first so that memcmp stays within both buffers.
        if (hash.size() == digest.size() && memcmp(hash.data(), digest.data(), digest.size()) == 0)
            return entry;
    }
    return nullptr;
}

}  // namespace

FolderEntryTrees::FolderEntryTrees(std::unique_ptr<Host> host) : host_(std::move(host)) {}

FolderEntryTrees::~FolderEntryTrees() = default;

// Checks the text piece by piece between slashes. For "a/b" the first piece is "a" with the slash
// at 1, the next starts at 2 and runs to the end, so the path passes. An absolute path skips its
// leading slash, and "/" alone is accepted as the root.
bool FolderEntryTrees::IsAcceptablePath(const std::string& path, bool absolute) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    size_t at = 0;
    if (absolute) {
        if (path[0] != '/') return false;
        if (path.size() == 1) return true;
        at = 1;
    } else if (path[0] == '/') {
        return false;
    }
    while (true) {
        const size_t end = path.find('/', at);
        const std::string name = path.substr(at, end == std::string::npos ? end : end - at);
        // A doubled or trailing slash shows up as an empty piece: "a//b" fails at its second piece
        // and "a/" at its last.
        if (name.empty() || name == "." || name == "..") return false;
        if (end == std::string::npos) return true;
        at = end + 1;
    }
}

// The NUL test matters because names are passed on as C strings: "a", NUL, "b" would otherwise be
// looked up as plain "a".
bool FolderEntryTrees::IsAcceptableComponent(const std::string& name) {
    return !name.empty() && name.find('\0') == std::string::npos && IsValidFileName(name);
}

// ---------------------------------------------------------------------------
// The trees

void FolderEntryTrees::Create(const FolderKey& key, std::shared_ptr<TransferSettings> settings,
                              char separator, const std::string& root_path) {
    const int32_t page_size = settings->Get<int>(TS_fs_tree_page_size);
    const HashProvider* provider = &key.GetHashProvider();
    tree_ = std::make_unique<SyncFileEntryTree>(provider, settings, separator);
    // A setting of zero or less becomes 1; a negative number cast straight to size_t would turn
    // into a huge chunk size.
    tree_->SetChunkSize(static_cast<size_t>(std::max(page_size, 1)));
    tree_->CreateRoot(root_path);
    local_tree_ = std::make_unique<SyncFileEntryTree>(provider, settings, separator);
    local_tree_->SetChunkSize(static_cast<size_t>(
        key.IsEncryptedFolder() ? kEncryptedLocalTreePageSize : std::max(page_size, 1)));
    local_tree_->CreateRoot(root_path);
    // Dropped before the key is examined, so that a second call with a key that cannot encrypt
    // leaves no tree from the earlier key behind.
    encrypted_tree_.reset();
    std::shared_ptr<SyncSecret> secret = key.GetSecret();
    // Both conditions are needed: the tree is built around the secret itself, so the ability to
    // encrypt is not enough without one.
    if (key.CanEncrypt() && secret) {
        encrypted_tree_ =
            std::make_unique<SyncEncryptedFileTree>(secret, provider, settings, separator);
        encrypted_tree_->SetChunkSize(static_cast<size_t>(std::max(page_size, 1)));
        encrypted_tree_->CreateRoot(root_path);
    }
}

void FolderEntryTrees::SetRootPath(const std::string& root_path) {
    if (tree_) tree_->SetRootPath(root_path);
    if (local_tree_) local_tree_->SetRootPath(root_path);
    if (encrypted_tree_) encrypted_tree_->SetRootPath(root_path);
}

// Ownership moves both ways, and a null argument simply takes the tree out. The identifier map is
// not touched, so its pointers still refer to the entries they named before the swap.
std::unique_ptr<SyncFileEntryTree> FolderEntryTrees::ReplaceTree(
    std::unique_ptr<SyncFileEntryTree> tree) {
    std::swap(tree, tree_);
    return tree;
}

// ---------------------------------------------------------------------------
// Lookups

SyncFileEntry* FolderEntryTrees::FindEntry(const std::string& relative_path) const {
    // The path is checked before the tree's own Find sees it; this lookup does not go through the
    // component walker.
    if (!tree_ || !IsAcceptablePath(relative_path, false)) return nullptr;
    SyncNode* node = tree_->Find(relative_path);
    return node != nullptr ? node->GetEntry() : nullptr;
}

SyncFileEntry* FolderEntryTrees::LookupEntry(const std::string& path) const {
    // The text is checked before it is split, and the walk then checks each component again with
    // the stricter IsAcceptableComponent, which also applies IsValidFileName.
    if (!IsAcceptablePath(path, false)) return nullptr;
    return FindEntryByPathVector(PathVector(path, '/'));
}

SyncFileEntry* FolderEntryTrees::FindEntryByPathVector(const PathVector& components) const {
    return WalkTree(tree_.get(), components, [](const SyncNode* folder, const std::string& name) {
        return folder->FindChild(name.c_str());
    });
}

SyncFileEntry* FolderEntryTrees::FindEntryByDiskPath(const PathVector& components) const {
    return WalkTree(tree_.get(), components, FindChildOnDisk);
}

SyncFileEntry* FolderEntryTrees::FindEntryByFileHash(const ByteVector& digest) const {
    return FindByDigest(tree_.get(), digest, [](const SyncFileEntry& entry) -> const FileHash& {
        return entry.GetFileHash();
    });
}

SyncFileEntry* FolderEntryTrees::FindEntryByInfoHash(const ByteVector& digest) const {
    return FindByDigest(tree_.get(), digest, [](const SyncFileEntry& entry) -> const FileHash& {
        return entry.GetInfoHash();
    });
}

SyncNode* FolderEntryTrees::FindParentNode(const PathVector& components) const {
    // The last component is checked too, although it is never looked up: a caller may be about to
    // use that name under the returned node.
    if (!tree_ || components.empty() || !AllComponentsAcceptable(components)) return nullptr;
    SyncNode* node = tree_->GetRoot();
    // Stops one short of the end. For "a/b/c" it steps to a, then to b, and returns b whether or
    // not c exists; for a single component the loop does not run and the root is returned.
    for (size_t i = 0; node != nullptr && i + 1 < components.size(); ++i)
        node = node->FindChild(components[i].c_str());
    return node;
}

// ---------------------------------------------------------------------------
// File identifiers

void FolderEntryTrees::EraseFileID(SyncFileEntry* entry) {
    // Copied before the reset below, because the map can only be searched with the identifier the
    // entry still holds.
    const SyncFileInfo::FileID id = entry->GetFileId();
    if (id.IsValid()) {
        auto found = file_ids_.find(id);
        // The identifier may by now name another entry. That mapping has to survive, so only one
        // pointing at this entry is erased.
        if (found != file_ids_.end() && found->second == entry) {
            const auto path = entry->GetPathFmt();
            DebugLog(LOG_FS, "FC[%O]: erase file_id %O assigned to entry with path %O",
                     &host_->GetLogKey(), &id, path.get());
            file_ids_.erase(found);
        }
    }
    entry->ResetFileID();
}

// Removes the mapping whichever entry it names; that entry keeps its own identifier, unlike in
// EraseFileID.
void FolderEntryTrees::ForgetFileID(const SyncFileInfo::FileID& id) {
    if (id.IsValid()) file_ids_.erase(id);
}

void FolderEntryTrees::AssignFileID(SyncFileEntry* entry, const SyncFileInfo::FileID& id) {
    // An invalid identifier changes nothing; clearing one is the work of EraseFileID.
    if (!id.IsValid()) return;
    const auto path = entry->GetPathFmt();
    DebugLog(LOG_FS | LOG_DETAIL3, "FC[%O]: assign file_id %O to entry with path %O",
             &host_->GetLogKey(), &id, path.get());
    if (entry->GetFileId() != id) entry->SetFileID(id);
    // A stream shares its file's identity on disk: it keeps the identifier
    // but is never what the identifier names.
    if (entry->GetType() == kEntryStream) return;
    // Overwrites any earlier holder, so the entry assigned last is the one the identifier finds.
    file_ids_[id] = entry;
}

void FolderEntryTrees::MapLoadedEntry(SyncFileEntry* entry) {
    if (entry->GetFileId().IsValid()) file_ids_[entry->GetFileId()] = entry;
}

SyncFileEntry* FolderEntryTrees::FindEntryByFileID(const SyncFileInfo::FileID& id) const {
    auto found = file_ids_.find(id);
    return found == file_ids_.end() ? nullptr : found->second;
}

// Checks both directions: first that mappings agree with their entries, then that the folder
// tree's entries agree with the map. One fault can count twice: if A on disk holds identifier 7
// but the map sends 7 to B, which holds 9, the first pass counts one breach and the second
// another.
int32_t FolderEntryTrees::CheckFileIdMap() const {
    const StringSerializable& log_key = host_->GetLogKey();
    int32_t breaches = 0;
    // Every mapping points at an entry that holds that identifier.
    for (const auto& [id, holder] : file_ids_) {
        if (holder->GetFileId() == id) continue;
        const auto path = holder->GetPathFmt();
        const SyncFileInfo::FileID actual = holder->GetFileId();
        LogMessage(LOG_FS,
                   "FC[%O]: Sanity assertion: entry %O has an outdated file_id reference %O in "
                   "map, actual value is %O",
                   &log_key, path.get(), &id, &actual);
        ++breaches;
    }
    if (!tree_) return breaches;
    const bool ids_in_use = host_->UsesFileIDs();
    for (SyncNode* node = tree_->begin(); node != nullptr; node = node->GetNext()) {
        const SyncFileEntry* entry = node->GetEntry();
        // Streams are skipped because AssignFileID keeps them out of the map on purpose.
        if (entry == nullptr || entry->GetType() == kEntryStream) continue;
        const SyncFileInfo::FileID id = entry->GetFileId();
        const bool on_disk = entry->IsDownloaded(false) || entry->IsPlaceholder(false);
        const auto path = entry->GetPathFmt();
        if (on_disk && !id.IsValid()) {
            // Only a folder that reads identifiers owes one.
            if (!ids_in_use) continue;
            LogMessage(LOG_FS,
                       "FC[%O]: Sanity assertion: entry %O exists locally or is a placeholder "
                       "but has an invalid file_id",
                       &log_key, path.get());
            ++breaches;
        } else if (on_disk) {
            const SyncFileEntry* mapped = FindEntryByFileID(id);
            // A missing mapping (null) differs from the entry too and counts as a breach, but only
            // where the folder uses identifiers.
            if (mapped == entry || !ids_in_use) continue;
            const auto mapped_path = mapped ? mapped->GetPathFmt() : nullptr;
            const SyncFileInfo::FileID mapped_id =
                mapped ? mapped->GetFileId() : SyncFileInfo::FileID();
            LogMessage(LOG_FS,
                       "FC[%O]: Sanity assertion: entry %O has file_id %O in map, but map points "
                       "to entry %O with file_id %O",
                       &log_key, path.get(), &id, mapped_path.get(), &mapped_id);
            ++breaches;
        } else if (id.IsValid()) {
            LogMessage(LOG_FS,
                       "FC[%O]: Sanity assertion: entry %O does not exists locally neither is a "
                       "placeholder but has file_id = %O",
                       &log_key, path.get(), &id);
            ++breaches;
        }
    }
    return breaches;
}
