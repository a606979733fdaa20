/*
 * Implements the warnings that carry data of their own: file lists, file trees, a peer id,
 * counters or tracker addresses. A record is either built live or made again from its stored
 * dictionary by Create, which goes through CreateOfType and the class's record constructor;
 * SerializeKeys writes the keys that this constructor reads back. While a record lives, Merge
 * folds in another of the same warning type, Refresh compares it with the folder's present state,
 * and FillData or GetTree turns it into what the user interface reads. IsActive ties these
 * together: a record whose data has run empty is inactive, which is how emptied records get
 * dropped.
 */
#include "sync/folder_status/transfer_warning.h"

#include <algorithm>

#include "sync/folder_status/files_tree.h"
#include "sync/folder_status/folder_entry.h"
#include "sync/folder_status/folder_state_owner.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/sync_serializer.h"

namespace {

// The stored record of one warning type, made into its class.
template <class T>
std::shared_ptr<T> CreateOfType(const BencodedDict& record, int32_t warning_type) {
    // A missing key reads as 0, so a dictionary without "type" is refused like one of type 1. The
    // check comes before construction because the record constructors read their own keys without
    // looking at the type again.
    if (record.GetInt("type", 0) != BaseError::kWarning ||
        record.GetInt("warning_type", 0) != warning_type) {
        return nullptr;
    }
    return std::make_shared<T>(record);
}

// 0 when nothing is left, 1 when nothing was removed, 2 otherwise.
int32_t RefreshAnswer(size_t before, size_t after) {
    // Emptiness is tested first, so a record that was already empty is dropped and not called
    // unchanged. From 3 items: 3 left gives 1, 1 left gives 2, none left gives 0; 0 before and 0
    // after also gives 0.
    if (after == 0) return 0;
    return after == before ? 1 : 2;
}

// One page of the tree below the folder that `path` names ("/" between
// folders); false with "error" 8 when a component names no folder.
bool WriteTreePage(const FilesTree& tree, BencodedDict& out, bool expand, const std::string& path,
                   uint64_t first, uint64_t count) {
    const FilesTree* level = &tree;
    // Owns the folder that `level` points to, since FindFolder hands back a shared pointer. In the
    // assignment below, the next folder is looked up before the previous one is released, so
    // `level` is still valid during the call. For "a/b" the walk goes root, then a, then b; an
    // empty path stays at the root.
    std::shared_ptr<FilesTree> hold;
    if (!path.empty()) {
        const PathVector names(path, '/');
        for (const std::string& name : names.GetComponents()) {
            hold = level->FindFolder(name);
            if (!hold) {
                out.SetInt("error", SE_INVALID_PARAMETER_VALUE);
                return false;
            }
            level = hold.get();
        }
    }
    out.AddDict("tree");
    BencodedDict* page = out.GetDict("tree");
    if (page == nullptr) return false;
    // Only the reached folder is written, so `first` and `count` page through that folder and not
    // through the whole tree.
    level->ToDict(*page, expand, first, count);
    return true;
}

}  // namespace

// ---- TransferWarningFiles --------------------------------------------------

TransferWarningFiles::TransferWarningFiles(const BencodedDict& record) : TransferWarning(record) {
    const BencodedList* files = record.GetList("files");
    if (files == nullptr) return;
    for (size_t i = 0; i < files->GetCount(); ++i) {
        std::string path = files->GetTextAt(i);
        // Repeated paths in a stored list are dropped on loading. The list must hold a path once,
        // because RemoveFile erases only the first match.
        if (!HasFile(path)) files_.push_back(std::move(path));
    }
}

bool TransferWarningFiles::IsActive() const {
    // A stored record with a missing or empty "files" list therefore loads as inactive, and
    // FromRecord drops it.
    return TransferWarning::IsActive() && !files_.empty();
}

// The plain form: the paths as kept, with no look at the folder. The conflict and locked-file
// warnings put dictionaries under the same "files" key instead, so a reader has to know the
// warning type.
void TransferWarningFiles::FillData(BencodedDict& data, FolderStateOwner& /*owner*/) const {
    data.AddList("files");
    BencodedList* list = data.GetList("files");
    if (list == nullptr) return;
    for (const std::string& path : files_) list->AppendText(path.c_str());
}

int32_t TransferWarningFiles::Refresh(FolderStateOwner& /*owner*/) {
    // Nothing is checked on disk here, and 2 is never answered. The list shrinks only through
    // RemoveFile, and the record goes at the first refresh after the last path has left.
    return files_.empty() ? 0 : 1;
}

// The result tells whether the other record was of this type, not whether anything was added: an
// inactive record, or one with only known paths, still gives true. Merging a record into itself is
// harmless, as each path is found and the list being walked never grows.
bool TransferWarningFiles::Merge(const std::shared_ptr<BaseTransferError>& other) {
    if (!IsSameType(other)) return false;
    if (!other->IsActive()) return true;
    auto* same = dynamic_cast<const TransferWarningFiles*>(other.get());
    if (same == nullptr) return true;
    bool appended = false;
    for (const std::string& path : same->files_) {
        if (HasFile(path)) continue;
        files_.push_back(path);
        appended = true;
    }
    // The later time wins, so folding in an older record cannot move this one back: 100 merged
    // with 90 stays 100, with 120 becomes 120. Without a new path the time stays as it is.
    if (appended) time_ = std::max(time_, same->time_);
    return true;
}

void TransferWarningFiles::AddFile(const std::string& path) {
    // Reporting a known path again leaves the time alone, so "last_updated" marks the last new
    // file and not the last report.
    if (HasFile(path)) return;
    files_.push_back(path);
    time_ = ErrorClock::UnixNow();
}

bool TransferWarningFiles::HasFile(const std::string& path) const {
    return std::find(files_.begin(), files_.end(), path) != files_.end();
}

void TransferWarningFiles::RemoveFile(const std::string& path) {
    auto found = std::find(files_.begin(), files_.end(), path);
    // An unknown path is ignored, and a removal does not touch the time.
    if (found != files_.end()) files_.erase(found);
}

void TransferWarningFiles::SerializeKeys(SyncSerializer& out) const {
    // The base keys have to come first to keep the stored order: "warning_type" and "ignored",
    // then the class's own.
    TransferWarning::SerializeKeys(out);
    out.AppendString("files").AppendToken(SyncSerializer::ListBegin);
    for (const std::string& path : files_) out.AppendText(path);
    out.AppendToken(SyncSerializer::ListEnd);
}

// ---- The file-list warnings ------------------------------------------------

std::shared_ptr<TransferWarningConflict> TransferWarningConflict::Create(
    const BencodedDict& record) {
    return CreateOfType<TransferWarningConflict>(record, kWarningConflict);
}

int32_t TransferWarningConflict::Refresh(FolderStateOwner& owner) {
    // Without a files controller no path can be looked up, so the record is dropped, not kept
    // unchecked.
    if (!owner.HasFilesController()) return 0;
    // A copy is walked because RemoveFile changes the record's own list during the loop; its size
    // also serves as the earlier count for the answer.
    const std::list<std::string> before = GetFiles();
    for (const std::string& path : before) {
        const FileEntryLink link = owner.FindLocalEntry(path);
        const FolderEntry* entry = link.Get();
        // A conflict stays listed while its local entry exists, has a name on disk and is not in
        // the deleted state. Failing any one of these removes the path.
        const bool stays = entry != nullptr && entry->HasNameOnDisk() &&
                           entry->GetState(true) != FolderEntry::kDeleted;
        if (!stays) RemoveFile(path);
    }
    return RefreshAnswer(before.size(), GetFiles().size());
}

void TransferWarningConflict::FillData(BencodedDict& data, FolderStateOwner& owner) const {
    // In this case "files" is not added at all, so a reader must cope with the missing key as well
    // as with an empty list.
    if (!owner.HasFilesController()) return;
    data.AddList("files");
    BencodedList* list = data.GetList("files");
    if (list == nullptr) return;
    const char separator = owner.GetPathSeparator();
    for (const std::string& path : GetFiles()) {
        const FileEntryLink link = owner.FindLocalEntry(path);
        const FolderEntry* entry = link.Get();
        if (entry == nullptr || path.find(separator) == std::string::npos) continue;
        const PathVector names = entry->GetPathVector();
        if (names.IsEmpty()) continue;
        BencodedDict* item = list->AppendDict();
        item->SetText("path", path);
        // The name is the last component of the entry's own path, not cut from the kept path. The
        // IsEmpty check above is what makes back() valid.
        item->SetText("real_name", names.GetComponents().back());
    }
}

std::shared_ptr<TransferWarningFileLocked> TransferWarningFileLocked::Create(
    const BencodedDict& record) {
    return CreateOfType<TransferWarningFileLocked>(record, kWarningFileLocked);
}

void TransferWarningFileLocked::FillData(BencodedDict& data, FolderStateOwner& owner) const {
    if (!owner.HasFilesController()) return;
    data.AddList("files");
    BencodedList* list = data.GetList("files");
    if (list == nullptr) return;
    for (const std::string& path : GetFiles()) {
        const FileEntryLink link = owner.FindEntry(path);
        const FolderEntry* entry = link.Get();
        // A path that no longer resolves is left out of the answer but stays in the record, as
        // this method is const and only reports.
        if (entry == nullptr) continue;
        BencodedDict* item = list->AppendDict();
        // The path shown is the entry's full path, not the string the record keeps.
        item->SetText("path", entry->GetFullPath());
        item->SetInt("lock_type", entry->GetLockType());
    }
}

std::shared_ptr<TransferWarningFileModified> TransferWarningFileModified::Create(
    const BencodedDict& record) {
    return CreateOfType<TransferWarningFileModified>(record, kWarningFileModified);
}

std::shared_ptr<TransferWarningWriteACL> TransferWarningWriteACL::Create(
    const BencodedDict& record) {
    return CreateOfType<TransferWarningWriteACL>(record, kWarningWriteAcl);
}

std::shared_ptr<TransferWarningReadACL> TransferWarningReadACL::Create(const BencodedDict& record) {
    return CreateOfType<TransferWarningReadACL>(record, kWarningReadAcl);
}

std::shared_ptr<TransferWarningSetModificationTIme> TransferWarningSetModificationTIme::Create(
    const BencodedDict& record) {
    return CreateOfType<TransferWarningSetModificationTIme>(record, kWarningSetModificationTime);
}

std::shared_ptr<TransferWarningInvalidFileName> TransferWarningInvalidFileName::Create(
    const BencodedDict& record) {
    return CreateOfType<TransferWarningInvalidFileName>(record, kWarningInvalidFileName);
}

std::shared_ptr<TransferWarningFilePermissions> TransferWarningFilePermissions::Create(
    const BencodedDict& record) {
    return CreateOfType<TransferWarningFilePermissions>(record, kWarningFilePermissions);
}

// ---- TransferWarningConflictFileName ---------------------------------------

bool TransferWarningConflictFileName::IsActive() const {
    return TransferWarning::IsActive() && !files_.empty();
}

void TransferWarningConflictFileName::FillData(BencodedDict& data,
                                               FolderStateOwner& /*owner*/) const {
    data.AddList("files");
    BencodedList* list = data.GetList("files");
    if (list == nullptr) return;
    // Both values come straight from the map: the key is the path, the value the name last given
    // to SetFile or taken over by Merge.
    for (const auto& [path, tree_name] : files_) {
        BencodedDict* item = list->AppendDict();
        item->SetText("path", path);
        item->SetText("real_name", tree_name);
    }
}

int32_t TransferWarningConflictFileName::Refresh(FolderStateOwner& owner) {
    if (!owner.HasFilesController()) return 0;
    const size_t before = files_.size();
    const std::shared_ptr<TransferSettings> settings = owner.GetStateSettings();
    for (auto it = files_.begin(); it != files_.end();) {
        const FileEntryLink link = owner.FindLocalEntry(it->first);
        const FolderEntry* entry = link.Get();
        // Four conditions keep a file: its entry exists, still carries the clashing-name error,
        // still needs downloading under the folder's current settings, and is not deleted. Once
        // the clash is solved or the download is no longer wanted, the path goes.
        const bool stays = entry != nullptr && entry->HasFSError(FolderEntry::kFsClashingName) &&
                           entry->NeedsDownload(settings.get()) &&
                           entry->GetState(true) != FolderEntry::kDeleted;
        // erase returns the iterator after the removed element; advancing `it` after erasing it
        // would use an invalid iterator.
        it = stays ? std::next(it) : files_.erase(it);
    }
    return RefreshAnswer(before, files_.size());
}

bool TransferWarningConflictFileName::Merge(const std::shared_ptr<BaseTransferError>& other) {
    if (!IsSameType(other)) return false;
    if (auto* same = dynamic_cast<const TransferWarningConflictFileName*>(other.get())) {
        // insert keeps the value of a path already present, so this record's name wins over the
        // other's. SetFile does the opposite and overwrites.
        files_.insert(same->files_.begin(), same->files_.end());
    }
    return true;
}

void TransferWarningConflictFileName::SetFile(const std::string& path,
                                              const std::string& tree_name) {
    files_[path] = tree_name;
}

// ---- TransferWarningPeerTimeDiff -------------------------------------------

TransferWarningPeerTimeDiff::TransferWarningPeerTimeDiff(const BencodedDict& record)
    : TransferWarning(record), peer_id_(record.Find("peer_id")) {}

std::shared_ptr<TransferWarningPeerTimeDiff> TransferWarningPeerTimeDiff::Create(
    const BencodedDict& record) {
    return CreateOfType<TransferWarningPeerTimeDiff>(record, kWarningPeerTimeDiff);
}

bool TransferWarningPeerTimeDiff::IsActive() const {
    // A stored record without a usable "peer_id" is inactive, so it is not restored.
    return TransferWarning::IsActive() && peer_id_.IsSet();
}

void TransferWarningPeerTimeDiff::FillData(BencodedDict& data, FolderStateOwner& /*owner*/) const {
    data.SetText("peer_id", peer_id_.ToHex());
}

// Keeps the warning only while the peer's last result is still the excessive time difference. A
// peer with no result to give, or with any other result, ends it.
int32_t TransferWarningPeerTimeDiff::Refresh(FolderStateOwner& owner) {
    SYNC_ERROR result = SE_NO_ERROR;
    if (!owner.GetPeerSyncResult(peer_id_, &result)) return 0;
    if (result == SE_MC_EXCESSIVE_TIME_DIFF) return 1;
    // Clearing the id makes IsActive false too, so whoever still holds this record through a
    // shared pointer sees that it is over.
    peer_id_ = PeerID();
    return 0;
}

void TransferWarningPeerTimeDiff::SerializeKeys(SyncSerializer& out) const {
    TransferWarning::SerializeKeys(out);
    // The id is stored as its kSize raw bytes, while FillData gives the user interface the hex
    // text. The two forms are not interchangeable.
    out.AppendString("peer_id").AppendBytes({peer_id_.bytes, PeerID::kSize});
}

// ---- TransferWarningNoSource -----------------------------------------------

TransferWarningNoSource::TransferWarningNoSource(const BencodedDict& record)
    : TransferWarning(record),
      count_(record.GetInt64("count", 0)),
      size_(record.GetInt64("size", 0)) {}

std::shared_ptr<TransferWarningNoSource> TransferWarningNoSource::Create(
    const BencodedDict& record) {
    return CreateOfType<TransferWarningNoSource>(record, kWarningNoSource);
}

bool TransferWarningNoSource::IsActive() const {
    return TransferWarning::IsActive() && count_ != 0 && size_ != 0;
}

void TransferWarningNoSource::FillData(BencodedDict& data, FolderStateOwner& /*owner*/) const {
    data.SetInt64("count", count_);
    data.SetInt64("size", size_);
    data.SetInt64("tree_time", tree_time_);
    data.SetBool("pending_build_tree", pending_build_tree_);
}

int32_t TransferWarningNoSource::Refresh(FolderStateOwner& /*owner*/) {
    // The counters are not recomputed here, so the answer is only ever 1 or 0, never 2.
    return IsActive() ? 1 : 0;
}

bool TransferWarningNoSource::Merge(const std::shared_ptr<BaseTransferError>& other) {
    if (!IsSameType(other)) return false;
    auto* same = dynamic_cast<const TransferWarningNoSource*>(other.get());
    if (same == nullptr || !same->IsActive()) return true;
    // The totals are added up: 2 files of 100 bytes merged with 3 files of 50 bytes become 5 files
    // of 150. An inactive record was turned away above and leaves the time unchanged too.
    count_ += same->count_;
    size_ += same->size_;
    time_ = std::max(time_, same->time_);
    return true;
}

bool TransferWarningNoSource::GetTree(BencodedDict& out, bool expand, const std::string& path,
                                      uint64_t first, uint64_t count) const {
    // Tested before the missing tree, so a caller asking during a build learns that the tree is
    // queued and not that there is none.
    if (pending_build_tree_) {
        out.SetInt("error", SE_OPERATION_IS_QUEUED);
        return false;
    }
    if (!tree_) {
        out.SetInt("error", SE_OBJECT_NOT_FOUND);
        return false;
    }
    if (!WriteTreePage(*tree_, out, expand, path, first, count)) return false;
    // Written only with a successful page; it tells the caller which build of the tree the page
    // belongs to.
    out.SetInt64("tree_time", tree_time_);
    return true;
}

void TransferWarningNoSource::SerializeKeys(SyncSerializer& out) const {
    TransferWarning::SerializeKeys(out);
    // Only the totals are stored. The tree, its time and the pending flag are not, so they cannot
    // be read back from a record.
    out.AppendString("count").AppendInt64(count_);
    out.AppendString("size").AppendInt64(size_);
}

// ---- TransferWarningInvalidatedFiles ---------------------------------------

TransferWarningInvalidatedFiles::TransferWarningInvalidatedFiles(std::shared_ptr<FilesTree> tree)
    : TransferWarning(kWarningInvalidatedFiles),
      tree_(tree ? std::move(tree) : std::make_shared<FilesTree>()) {}

TransferWarningInvalidatedFiles::TransferWarningInvalidatedFiles(const BencodedDict& record)
    : TransferWarning(record) {
    const BencodedDict* tree = record.GetDict("tree");
    SOFT_ASSERT(tree != nullptr);
    // An empty tree stands in for a missing one, as in the other constructor. tree_ is thus never
    // null, and the methods below use it without a check.
    tree_ = tree ? std::make_shared<FilesTree>(*tree) : std::make_shared<FilesTree>();
}

std::shared_ptr<TransferWarningInvalidatedFiles> TransferWarningInvalidatedFiles::Create(
    const BencodedDict& record) {
    return CreateOfType<TransferWarningInvalidatedFiles>(record, kWarningInvalidatedFiles);
}

bool TransferWarningInvalidatedFiles::IsActive() const {
    return TransferWarning::IsActive() && tree_->GetTotal() != 0;
}

int32_t TransferWarningInvalidatedFiles::Refresh(FolderStateOwner& /*owner*/) {
    return IsActive() ? 1 : 0;
}

int64_t TransferWarningInvalidatedFiles::GetCount() const {
    // The user interface's size is the tree's total here, in place of the default 1 per record.
    return tree_->GetTotal();
}

bool TransferWarningInvalidatedFiles::Merge(const std::shared_ptr<BaseTransferError>& other) {
    if (!IsSameType(other)) return false;
    auto* same = dynamic_cast<const TransferWarningInvalidatedFiles*>(other.get());
    // The constructor keeps the caller's tree without copying it, so two records may share one;
    // the pointer comparison prevents merging a tree into itself.
    if (same != nullptr && same->IsActive() && same->tree_ != tree_) tree_->Merge(*same->tree_);
    return true;
}

bool TransferWarningInvalidatedFiles::GetTree(BencodedDict& out, bool expand,
                                              const std::string& path, uint64_t first,
                                              uint64_t count) const {
    // Unlike the no-source warning there is no pending or missing tree to report, so the only
    // "error" set comes from a path that names no folder.
    return WriteTreePage(*tree_, out, expand, path, first, count);
}

void TransferWarningInvalidatedFiles::AddTree(const std::shared_ptr<FilesTree>& tree) {
    if (!tree || tree == tree_) return;
    const int64_t before = tree_->GetTotal();
    tree_->Merge(*tree);
    // The time moves only when the total changed; merging a tree that adds nothing to it does not
    // make the record look newer.
    if (tree_->GetTotal() != before) time_ = ErrorClock::UnixNow();
}

std::shared_ptr<FilesTree> TransferWarningInvalidatedFiles::ExtractPath(const PathVector& path) {
    const int64_t before = tree_->GetTotal();
    std::shared_ptr<FilesTree> extracted = tree_->Extract(path.GetComponents());
    // Comparing totals shows whether the extraction took anything out, whatever pointer came back.
    // If nothing left the tree, the time stays.
    if (tree_->GetTotal() != before) time_ = ErrorClock::UnixNow();
    return extracted;
}

void TransferWarningInvalidatedFiles::SerializeKeys(SyncSerializer& out) const {
    TransferWarning::SerializeKeys(out);
    // The tree is first written into a dictionary of its own, the form that the record constructor
    // hands back to FilesTree.
    BencodedDict tree;
    tree_->ToDict(tree, true, 0, 0);
    out.AppendString("tree").AppendEntity(tree);
}

// ---- trackers out of reach -------------------------------------------------

bool TransferWarningTrackerError::IsActive() const {
    return TransferWarning::IsActive() && !servers_.empty();
}

// Replaces what is known of one tracker, identified by both addresses together: the same IPv4 with
// another IPv6 is a separate server. An empty attempt list means there is no trouble left to show
// and removes the entry. Returns true only when the record changed.
bool TransferWarningTrackerError::SetServer(const SockAddr& ipv4, const SockAddr& ipv6,
                                            std::vector<TrackerAttempt> attempts) {
    auto held = std::find_if(servers_.begin(), servers_.end(), [&](const Server& server) {
        return server.ipv4 == ipv4 && server.ipv6 == ipv6;
    });
    if (attempts.empty()) {
        if (held == servers_.end()) return false;
        // Removing the last server leaves the record inactive. The time below is renewed for a
        // removal as well.
        servers_.erase(held);
    } else if (held == servers_.end()) {
        servers_.push_back(Server{ipv4, ipv6, std::move(attempts)});
    } else {
        // A tracker failing again the same way tells nothing new: the
        // record (and the history) stay as they are.
        if (held->attempts == attempts) return false;
        held->attempts = std::move(attempts);
    }
    time_ = ErrorClock::UnixNow();
    return true;
}
