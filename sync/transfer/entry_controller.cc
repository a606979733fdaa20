/*
 * Turns nodes of a folder's file tree into Entry snapshots and keeps a consumer's view of them
 * current. GetEntries with watch set remembers the node; core events then reach UpdateNode, which
 * posts a new listing or leaves it pending for SecondsTick. Single watched entries take another
 * path: SecondsTick builds fresh snapshots, compares them with the last ones and reports the
 * differences. Watches hold plain node and folder pointers beside a weak pointer to the files
 * controller, which the refresh and the tick test first. Watching a node empties the entry list,
 * so SetWatchedEntries has to come after it.
 */
#include "sync/transfer/entry_controller.h"

#include <algorithm>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/fs/availability_records.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/util_helpers.h"

namespace {

// "/" for the root, else "/" and the node's folder-relative path.
std::string RootedPath(const SyncNode& node) {
    std::string rooted(1, '/');
    rooted.append(node.GetPath('/'));
    return rooted;
}

// The path lies at or below the node: it has at least the node's components
// and begins with all of them, byte for byte. Every path lies below the root.
bool IsPathWithin(const SyncNode& node, const std::string& path) {
    // Whole components are compared, not characters, so "a/bc" does not count as lying below
    // "a/b".
    const PathVector own(node.GetPath('/'));
    const PathVector other(path);
    if (other.GetCount() < own.GetCount()) return false;
    for (size_t i = 0; i < own.GetCount(); ++i) {
        if (own.GetAt(i) != other.GetAt(i)) return false;
    }
    return true;
}

// The rooted path of an entry's parent folder, made from its path text.
std::string ParentPath(const SyncFileEntry& entry) {
    const PathVector path(entry.GetPath());
    // A single name such as "a" lies directly under the root, while "a/b/c" gives "/a/b". The
    // leading slash makes the result comparable with RootedPath.
    if (path.GetCount() < 2) return "/";
    if (path.IsAbsoluteFlag()) return path.ToString(path.GetCount() - 1);
    std::string parent(1, '/');
    parent.append(path.ToString(path.GetCount() - 1));
    return parent;
}

// The files controller of a folder, when it has finished loading.
std::shared_ptr<SyncFilesController> ReadyController(const BaseTransfer& folder) {
    const std::shared_ptr<SyncFilesController>& controller = folder.GetFilesController();
    // A folder that is still loading looks the same as one without a controller, so callers need
    // only one null test.
    if (!controller || !controller->IsInitialized()) return nullptr;
    return controller;
}

bool IsDeleted(const SyncFileEntry& entry) {
    return entry.GetState(true) == SyncFileEntry::kStateDeleted;
}

// Truncated toward zero in single precision, as the progress figures are.
int32_t Percent(float part, float whole) {
    // For example, 2 of 3 pieces gives 66. The callers make sure that the whole is not zero.
    return static_cast<int32_t>(part * 100.0f / whole);
}

// The prefix of `path` that names the folder's root, with its separator.
bool StripRoot(const std::string& root, const std::string& path, std::string* rest) {
    // On a false return the output is left untouched, which OnRenameFailed relies on.
    if (root.empty()) return false;
    std::string prefix = root;
    // The closing separator keeps "/data/sync2/x" from matching the root "/data/sync".
    if (prefix.back() != '/') prefix.push_back('/');
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    *rest = path.substr(prefix.size());
    return true;
}

}  // namespace

// ---- Entry ---------------------------------------------------------------------------

Entry::Entry(BaseTransfer& folder, SyncNode& at) : node(&at), folder_id(folder.GetTransferId()) {
    path = at.GetPath('/');
    const SyncFileEntry* entry = at.GetEntry();
    // For a node without an entry only the node, the folder id and the path are set; the other
    // fields keep their defaults.
    if (!entry) return;
    full_path = entry->GetFullPath();
    type = entry->GetType();
    selected = entry->IsSelectedForDownload();
    downloaded = entry->IsDownloaded(true);
    size = static_cast<uint64_t>(entry->GetSize());
    mtime = entry->GetMTime();
    ever_had_remote = entry->HasFlag(SyncFileEntry::kEverHadRemoteCopy);
    select_children = entry->HasSelectChildrenForDownload();
    const SyncFileEntry* parent = entry->GetParent();
    own_selection = parent == nullptr || !parent->HasSelectChildrenForDownload();

    const uint32_t total = entry->GetTotalPieces();
    // The piece total is the divisor, so it must not be zero. An empty file stays at 0 here even
    // when it is downloaded.
    if ((type == kEntryFile || type == kEntryStream) && size != 0 && total != 0)
        progress = Percent(static_cast<float>(entry->GetHaveCount()), static_cast<float>(total));
    // Outside selective sync every entry follows the folder's selection.
    if (folder.GetTransferKind() == 0 && !folder.IsSelectiveSync()) {
        select_children = true;
        own_selection = false;
    }
    // Peers are asked about plain files only; all other types count as available and remote.
    if (type != kEntryFile) {
        available = true;
        remote = true;
        return;
    }
    remote = entry->HasFlag(SyncFileEntry::kHasRemoteCopy);
    available = downloaded;
    // For a file that is here and has a remote copy the peers could add nothing, so the loops over
    // them are spared.
    if (downloaded && remote) return;

    const std::shared_ptr<SyncFilesController>& controller = folder.GetFilesController();
    // Without a controller there is no peer data, and available stays equal to downloaded.
    if (!controller) return;
    FilesAvailability& availability = controller->Trees().Availability();
    const FilesAvailability::OwnCopy own = AvailabilityOwnCopy(*entry);
    const bool backup_mode = controller->IsMobileBackup() && folder.CanWrite();
    if (!backup_mode) {
        for (const std::shared_ptr<SyncPeer>& peer : folder.GetPeers()) {
            // One online peer with a piece this device lacks settles the question, so the loop
            // stops at the first.
            if (peer->IsOnline() && availability.GetPiecesToDownload(peer->index(), own, false)) {
                available = true;
                break;
            }
        }
        return;
    }
    // In backup mode a file only this device has shows how much of it the
    // best peer already holds.
    int32_t best = 0;
    // Offline peers count toward the held share too; only the availability test below asks whether
    // a peer is online.
    for (const std::shared_ptr<SyncPeer>& peer : folder.GetPeers()) {
        if (!remote && downloaded && total != 0) {
            const uint32_t upload = availability.GetPiecesToUpload(peer->index(), own);
            // With 100 pieces in total and 25 still to upload, held is 0.75 and this peer counts
            // as 75 percent.
            const float held = 1.0f - static_cast<float>(upload) / static_cast<float>(total);
            best = std::max(best, Percent(held, 1.0f));
        }
        if (peer->IsOnline() && !available &&
            availability.GetPiecesToDownload(peer->index(), own, false) != 0) {
            available = true;
            // The best share matters only for files without a remote copy, so for the others the
            // search ends once a source is found.
            if (remote) return;
        }
    }
    // This replaces the local piece count: a complete file of which no peer holds anything shows
    // 0, not 100.
    if (!remote && downloaded) progress = best;
}

bool Entry::DiffersFrom(const Entry& other) const {
    return progress != other.progress || selected != other.selected ||
           downloaded != other.downloaded || mtime != other.mtime || available != other.available ||
           select_children != other.select_children || own_selection != other.own_selection ||
           remote != other.remote;
}

// ---- EntryController -----------------------------------------------------------------

EntryController::EntryController(std::unique_ptr<EntryControllerHost> host)
    : host_(std::move(host)), self_(std::make_shared<EntryController*>(this)) {}

EntryController::~EntryController() = default;

std::function<bool(const Entry&, const Entry&)> EntryController::CreateComparator() const {
    // The comparator works on its own copy of the order, so it stays consistent through a sort and
    // does not depend on this object's lifetime.
    const SortOrder order = order_;
    return [order](const Entry& a, const Entry& b) {
        const bool a_folder = a.type == kEntryFolder;
        const bool b_folder = b.type == kEntryFolder;
        // Folders come before everything else and are ordered by path among themselves, whatever
        // the key or direction.
        if (a_folder || b_folder) return a_folder && b_folder ? a.path < b.path : a_folder;
        // This splits the files into two groups before the key is looked at, so a large missing
        // file still follows a small downloaded one when sorting by size, descending.
        if (order.downloaded_first && a.downloaded != b.downloaded) return a.downloaded;
        if (order.key == SortOrder::kName) return a.path < b.path;
        if (order.key == SortOrder::kSize) {
            // Equal sizes fall back to ascending path, also in descending order. std::sort is not
            // stable, so without this, files of equal size could change places between listings.
            if (a.size == b.size) return a.path < b.path;
            return order.descending ? a.size > b.size : a.size < b.size;
        }
        if (a.mtime == b.mtime) return a.path < b.path;
        return order.descending ? a.mtime > b.mtime : a.mtime < b.mtime;
    };
}

void EntryController::GetEntries(BaseTransfer* folder, std::vector<Entry>& out, SyncNode* node,
                                 bool files_only, bool recursive, bool watch) {
    if (!folder) {
        LogWriteString("Failed to get entries: transfer is null");
        return;
    }
    if (!ReadyController(*folder)) {
        LogWriteString("Failed to get entries: fc is null");
        return;
    }
    if (!node) {
        LogWriteString("Failed to get entries: node not found");
        return;
    }
    auto take = [&](SyncNode* candidate) {
        const SyncFileEntry* entry = candidate->GetEntry();
        // The start node is not part of its own listing, and nodes without an entry are passed
        // over.
        if (candidate == node || !entry || IsDeleted(*entry)) return;
        const int32_t type = entry->GetType();
        if (type == kEntrySymlink || type == kEntryStream) return;
        if (entry->HasFlag(SyncFileEntry::kIgnored)) return;
        if (type == kEntryFolder && files_only) return;
        out.emplace_back(*folder, *candidate);
    };
    if (recursive) {
        for (SyncNode::_d_iterator it(node); !it.AtEnd(); ++it) take(*it);
    } else {
        for (uint32_t i = 0; i < node->GetChildCount(); ++i) take(node->GetChild(i));
    }
    files_only_ = files_only;
    if (watch) WatchNode(folder, RootedPath(*node), recursive);
    std::sort(out.begin(), out.end(), CreateComparator());
}

bool EntryController::WatchNode(BaseTransfer* folder, const std::string& path, bool recursive) {
    if (!folder) {
        LogWriteString("Failed to watch node: transfer is null");
        return false;
    }
    const std::shared_ptr<SyncFilesController> controller = ReadyController(*folder);
    if (!controller || !controller->GetTree()) {
        LogWriteString("Failed to watch node: fc is null");
        return false;
    }
    SyncFileEntryTree& tree = *controller->GetTree();
    SyncNode* node = path.empty() ? tree.GetRoot() : tree.Find(path);
    if (!node) {
        LogWriteString("Failed to watch node: node not found");
        return false;
    }
    // Members change only past the last check, so a failed call leaves the earlier watch in place.
    recursive_ = recursive;
    watched_node_ = {node, folder, controller};
    watched_entries_.clear();
    return true;
}

void EntryController::SetWatchedEntries(
    const std::vector<std::pair<SyncNode*, uint64_t>>& entries) {
    watched_entries_.clear();
    for (const auto& [node, id] : entries) {
        BaseTransfer* folder = host_->FindTransferById(id);
        // Unknown ids, null nodes and folders that are not ready are left out silently, so the
        // list can end up shorter than the request.
        if (!folder || !node) continue;
        std::shared_ptr<SyncFilesController> controller = ReadyController(*folder);
        if (!controller) continue;
        // The true flag marks the entry as changed from the start, so it goes into the next batch
        // even if nothing differs by then.
        watched_entries_.push_back({node, folder, Entry(*folder, *node), true, controller});
    }
}

std::unique_ptr<Entry> EntryController::GetEntryByPath(const std::string& path) {
    CoreLock lock;
    for (BaseTransfer* folder : host_->GetFolders()) {
        if (folder->IsServiceFolder()) continue;
        const std::shared_ptr<SyncFilesController> controller = ReadyController(*folder);
        if (!controller) continue;
        SyncFileEntry* entry = controller->Trees().LookupEntry(path);
        // A match without a node cannot be made into an Entry, so the search goes on in the next
        // folder.
        if (entry && entry->GetNode()) return std::make_unique<Entry>(*folder, *entry->GetNode());
    }
    return nullptr;
}

std::unique_ptr<Entry> EntryController::GetEntryByTempPath(const std::string& text) {
    CoreLock lock;
    for (BaseTransfer* folder : host_->GetFolders()) {
        if (folder->IsServiceFolder()) continue;
        const std::shared_ptr<SyncFilesController> controller = ReadyController(*folder);
        if (!controller || !controller->GetTree()) continue;
        // Temporary files live in the preferences folder, named below the root.
        std::string prefs;
        // When the preferences folder is not below the root, no relative prefix exists for the
        // temporary paths and the folder is skipped.
        if (!StripRoot(controller->GetRootPath(), controller->Disk().GetPrefsFolderPath(), &prefs))
            continue;
        for (SyncNode* node = controller->GetTree()->begin(); node; node = node->GetNext()) {
            const SyncFileEntry* entry = node->GetEntry();
            if (!entry || IsDeleted(*entry)) continue;
            const int32_t type = entry->GetType();
            if (type == kEntryFolder || type == kEntrySymlink || type == kEntryStream) continue;
            // This is a substring match: a short text may fit several files, and the first one in
            // tree order is returned.
            if (entry->GetTempPath('/', prefs).find(text) != std::string::npos)
                return std::make_unique<Entry>(*folder, *node);
        }
    }
    return nullptr;
}

bool EntryController::IsAtOrBelowWatched(const SyncNode* node) const {
    if (!watched_node_.node || !node) return false;
    if (node == watched_node_.node) return true;
    if (!recursive_) return false;
    // Climbing from the node costs no more than its depth, where searching down from the watched
    // node could visit the whole subtree.
    for (const SyncNode* at = node->GetParent(); at; at = at->GetParent()) {
        if (at == watched_node_.node) return true;
    }
    return false;
}

bool EntryController::IsWatchedNode(const SyncNode* node) const {
    return IsAtOrBelowWatched(node);
}

bool EntryController::IsWatchedNode(const BaseTransfer* folder, const SyncNode* node) const {
    return folder != nullptr && folder == watched_node_.folder && IsAtOrBelowWatched(node);
}

bool EntryController::IsWatchedPath(const BaseTransfer* folder,
                                    const std::string& rooted_path) const {
    if (!watched_node_.node || folder == nullptr || folder != watched_node_.folder) return false;
    // The comparison is made on text, so OnEntryEvent can ask about a parent folder without
    // looking up its node.
    if (rooted_path == RootedPath(*watched_node_.node)) return true;
    return recursive_ && IsPathWithin(*watched_node_.node, rooted_path);
}

bool EntryController::IsWatchedParent(const BaseTransfer* folder, const SyncNode* node) const {
    // The root has no parent, and the null pointer then gives false.
    return node != nullptr && IsWatchedNode(folder, node->GetParent());
}

void EntryController::RenameEntry(BaseTransfer* folder, const std::string& old_path,
                                  const std::string& new_path) {
    const std::shared_ptr<SyncFilesController> controller =
        folder ? folder->GetFilesController() : nullptr;
    SOFT_ASSERT(controller != nullptr);
    if (!controller) return;
    // The job takes local paths and refuses any that leaves the root.
    std::string root = controller->GetRootPath();
    // With the root "/data", the path "a/b.txt" becomes "/data/a/b.txt".
    if (!root.empty() && root.back() != '/') root.push_back('/');
    // The job carries the folder's id and not its pointer. OnRenameDone and OnRenameFailed look
    // the folder up again, because it may be gone when they are called.
    controller->QueueEntryJob(std::make_unique<RenameFileJob>(
        folder->GetTransferId(), root + old_path, root + new_path, this));
}

void EntryController::UpdateNode(bool now) {
    // This listing is made before the call returns and ignores the limit of one per second.
    if (now) {
        RefreshWatchedNode();
        return;
    }
    const int64_t seconds = GetCachedSteadySeconds();
    // If the last update was at second 100, another request in that second only sets pending_, and
    // SecondsTick serves it once the clock shows 101.
    if (seconds <= last_update_) {
        pending_ = true;
        return;
    }
    std::weak_ptr<EntryController*> weak = self_;
    host_->PostToCoreThread([weak] {
        if (std::shared_ptr<EntryController*> self = weak.lock()) (*self)->RefreshWatchedNode();
    });
    // The time is noted when the refresh is posted, not when it runs, so a burst of events within
    // one second posts a single listing.
    pending_ = false;
    last_update_ = seconds;
}

void EntryController::RefreshWatchedNode() {
    if (!watched_node_.node) return;
    // A watch taken in a tree that has gone with its files controller.
    const std::shared_ptr<SyncFilesController> controller = watched_node_.files.lock();
    // Both tests are needed: something else may keep the old controller alive after the folder has
    // taken a new one, and the node belongs to the old one's tree. The folder pointer is followed
    // only if the weak pointer still locks.
    if (!controller || controller != watched_node_.folder->GetFilesController()) {
        ClearWatches();
        return;
    }
    std::vector<Entry> listing;
    // The last argument must stay false: watching again would go through WatchNode and empty the
    // watched entries at each refresh.
    GetEntries(watched_node_.folder, listing, watched_node_.node, files_only_, recursive_, false);
    if (listener_) listener_->OnEntriesListed(listing);
    // A finished listing also answers a request that was left pending, and the one-second limit
    // counts from here.
    pending_ = false;
    last_update_ = GetCachedSteadySeconds();
}

bool EntryController::ChangesListingOrder(const WatchedEntry& watched, const Entry& fresh) const {
    // An entry outside the watched listing cannot move anything in it, so its change is reported
    // singly.
    if (!IsWatchedParent(watched.folder, watched.node)) return false;
    const Entry& last = watched.last;
    if (order_.downloaded_first && fresh.downloaded != last.downloaded) return true;
    // Only the field being sorted by matters. With kSize, a new modification time alone leaves the
    // order as it was and goes out as a single change.
    switch (order_.key) {
        case SortOrder::kName:
            return fresh.path != last.path;
        case SortOrder::kSize:
            return fresh.size != last.size;
        case SortOrder::kModified:
            return fresh.mtime != last.mtime;
        default:
            return false;
    }
}

void EntryController::SecondsTick() {
    // A pending listing takes up this whole tick, and the single entries are compared in the next
    // one.
    if (pending_ && GetCachedSteadySeconds() > last_update_) {
        RefreshWatchedNode();
        return;
    }
    std::vector<Entry> changed;
    for (size_t i = 0; i < watched_entries_.size();) {
        WatchedEntry& watched = watched_entries_[i];
        // The tree behind the node went with its controller, so no fresh snapshot may be built
        // from it. If the watched node is in the same folder, all entries go and
        // RefreshWatchedNode decides whether that watch still holds; otherwise only this entry is
        // dropped.
        if (watched.files.expired()) {
            if (watched_node_.node && watched_node_.folder == watched.folder) {
                watched_entries_.clear();
                RefreshWatchedNode();
                return;
            }
            // Erasing moves the next entry to this index, so the index is not advanced.
            watched_entries_.erase(watched_entries_.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        Entry fresh(*watched.folder, *watched.node);
        if (ChangesListingOrder(watched, fresh)) {
            // The new listing carries the change.
            for (WatchedEntry& each : watched_entries_) each.changed = false;
            UpdateNode(false);
            return;
        }
        if (watched.changed || fresh.DiffersFrom(watched.last)) {
            // The batch gets a copy, because the snapshot itself is moved on to become the
            // baseline for the next tick.
            changed.push_back(fresh);
            watched.last = std::move(fresh);
        }
        ++i;
    }
    // A set flag always puts its entry in the batch, so an empty batch leaves no flag behind to
    // clear.
    if (changed.empty()) return;
    if (listener_) listener_->OnEntriesChanged(changed);
    for (WatchedEntry& each : watched_entries_) each.changed = false;
}

void EntryController::MarkAffectedFolders(const std::string& path) {
    for (WatchedEntry& watched : watched_entries_) {
        watched.changed = watched.last.type == kEntryFolder && IsPathWithin(*watched.node, path);
    }
}

void EntryController::OnEntryEvent(const SyncFileEntry* entry, BaseTransfer* transfer, bool mark) {
    // Every file event of every folder passes here: nothing watched, no work.
    if (!entry || !transfer || (!watched_node_.node && watched_entries_.empty())) return;
    // The listing is tried first: one that covers the entry already carries its change, and no
    // folder needs a mark.
    if (IsWatchedPath(transfer, ParentPath(*entry))) {
        UpdateNode(false);
        return;
    }
    if (mark) MarkAffectedFolders(entry->GetPath());
}

void EntryController::ClearWatches() {
    files_only_ = false;
    // A flag left set would stall SecondsTick: without a watched node RefreshWatchedNode returns
    // before clearing it, and each tick would end there without comparing the entries.
    pending_ = false;
    recursive_ = false;
    watched_node_ = {};
    watched_entries_.clear();
}

void EntryController::Shutdown() {
    CoreLock lock;
    ClearWatches();
}

void EntryController::ForgetTransfer(BaseTransfer* transfer) {
    // Losing the watched folder drops everything, including watched entries of other folders. In
    // the other case only the entries of this transfer go.
    if (watched_node_.node && watched_node_.folder == transfer) {
        CoreLock lock;
        ClearWatches();
        return;
    }
    std::erase_if(watched_entries_,
                  [transfer](const WatchedEntry& watched) { return watched.folder == transfer; });
}

// The watches refer to the folder by plain pointer, so they must not outlast it.
void EntryController::OnTransferRemoved(BaseTransfer* transfer, bool /*from_all_devices*/) {
    ForgetTransfer(transfer);
}

// Nothing here sets the watches up again, so the consumer has to list and watch anew after a move.
void EntryController::OnSyncFolderPathChanged(BaseTransfer* transfer) {
    ForgetTransfer(transfer);
}

void EntryController::OnFileDownloaded(const SyncFileEntry* entry, BaseTransfer* transfer,
                                       bool /*flag*/) {
    // A finished download can reorder the listing only when downloaded files come first. Otherwise
    // nothing is done here, and SecondsTick notices the change on entries that are watched singly.
    if (order_.downloaded_first) OnEntryEvent(entry, transfer, false);
}

void EntryController::OnRemoteFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer,
                                        const PeerID& /*owner*/) {
    OnEntryEvent(entry, transfer, true);
}

void EntryController::OnLocalFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer) {
    OnEntryEvent(entry, transfer, true);
}

void EntryController::OnRemoteFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer,
                                          const PeerID& /*owner*/) {
    OnEntryEvent(entry, transfer, true);
}

void EntryController::OnLocalFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer) {
    OnEntryEvent(entry, transfer, true);
}

void EntryController::OnLocalFileChanged(const SyncFileEntry* entry, BaseTransfer* transfer) {
    OnEntryEvent(entry, transfer, true);
}

void EntryController::OnLocalFileUpdated(const SyncFileEntry* entry, BaseTransfer* transfer) {
    OnEntryEvent(entry, transfer, true);
}

void EntryController::OnFileRenamed(const SyncFileEntry* entry, const SyncFileEntry* /*previous*/,
                                    BaseTransfer* transfer) {
    if (!entry || !transfer) return;
    // This goes by the node's parent rather than the path text, so an entry without a node counts
    // as not watched.
    if (IsWatchedParent(transfer, entry->GetNode())) {
        UpdateNode(false);
        return;
    }
    MarkAffectedFolders(entry->GetPath());
}

void EntryController::OnRenameFailed(uint64_t folder_id, const std::string& source) {
    BaseTransfer* folder = host_->FindFolderById(folder_id);
    if (!folder || !listener_) return;
    // The job speaks local paths; the listener hears the folder-relative one.
    std::string old_path = source;
    // With the root "/data", "/data/a/b.txt" is reported as "a/b.txt". If the root does not match,
    // the listener gets the local path unchanged.
    if (const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController())
        StripRoot(controller->GetRootPath(), source, &old_path);
    listener_->OnRenameFailed(*folder, old_path);
}

void EntryController::OnRenameDone(uint64_t folder_id, SyncFileEntry* old_entry,
                                   SyncFileEntry* new_entry) {
    // The snapshots for the listener are built from both nodes, so a rename that lacks either one
    // ends here unreported.
    if (!old_entry || !new_entry || !old_entry->GetNode() || !new_entry->GetNode()) return;
    BaseTransfer* folder = host_->FindFolderById(folder_id);
    if (!folder) return;
    // A move can take an entry out of the watched node or bring one in, so either side is enough,
    // and one listing covers both.
    if (IsWatchedParent(folder, old_entry->GetNode()) ||
        IsWatchedParent(folder, new_entry->GetNode())) {
        UpdateNode(false);
    } else {
        MarkAffectedFolders(old_entry->GetPath());
        MarkAffectedFolders(new_entry->GetPath());
    }
    // UpdateNode above only posts or defers its listing, so the listener hears of the rename
    // before it gets the new list.
    if (listener_) {
        listener_->OnEntryRenamed(*folder, Entry(*folder, *old_entry->GetNode()),
                                  Entry(*folder, *new_entry->GetNode()));
    }
}
