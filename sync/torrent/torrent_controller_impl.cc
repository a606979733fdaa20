/*
 * Keeps the list of loaded transfers together with a path index, the highest priority and the
 * count of those that had a local copy. A folder's request goes through MakeTorrent, which checks
 * the entry and builds and initialises the transfer; Add then lists it and starts its loading.
 * Leaving takes two steps: a transfer's Remove marks it, and ForceUnload or DeleteIfDone erases it
 * once CanDelete finds no reference left. Both call ForgetTorrent before the erase, so that index,
 * maximum and count keep matching the list.
 */
#include "sync/torrent/torrent_controller_impl.h"

#include <algorithm>
#include <utility>

#include "sync/core/run_context.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/archive_torrent.h"
#include "sync/torrent/base_torrent_file.h"
#include "sync/torrent/direct_torrent.h"
#include "sync/torrent/torrent_file.h"
#include "sync/torrent/torrent_folder_listener.h"
#include "sync/util/files/drive_info.h"
#include "sync/util/platform/system_stats.h"
#include "sync/util/util_helpers.h"

namespace {

bool SameFolder(const BaseTorrentFile& torrent, const ByteVector& folder_id) {
    return torrent.GetFolderId() == folder_id;
}

// The transfers as one folder's files controller sees them: the core's
// controller, the folder's drive and its listener.
class FolderTorrents final : public FileTransfers {
public:
    // The controller is asked for its root path and not kept, so this object does not prolong its
    // life. Without a controller the path stays empty and HasDiskSpace answers false.
    FolderTorrents(std::weak_ptr<TorrentControllerImpl*> owner,
                   std::shared_ptr<SyncFilesController> controller,
                   std::weak_ptr<TorrentFolderListener> listener)
        : owner_(std::move(owner)),
          root_path_(controller ? controller->GetRootPath() : std::string()),
          listener_(std::move(listener)) {}

    std::shared_ptr<FileTransfer> FindByPath(const std::string& full_path) const override {
        TorrentControllerImpl* owner = Owner();
        return owner ? owner->FindByPath(full_path) : nullptr;
    }
    std::shared_ptr<FileTransfer> FindByEntry(const SyncFileEntry& entry) const override {
        TorrentControllerImpl* owner = Owner();
        BaseTorrentFile* found = owner ? owner->FindTorrent(entry) : nullptr;
        return found ? owner->FindByPath(found->GetFullPath()) : nullptr;
    }
    int32_t GetActiveUploadCount() const override {
        TorrentControllerImpl* owner = Owner();
        return owner ? static_cast<int32_t>(owner->GetUploadCount()) : 0;
    }
    uint64_t GetUnwrittenBytes(uint64_t drive_id) const override {
        TorrentControllerImpl* owner = Owner();
        return owner ? owner->GetUnwrittenBytes(drive_id) : 0;
    }
    // The folder's own drive is the one its controller asks about.
    bool HasDiskSpace(uint64_t, uint64_t required) const override {
        if (root_path_.empty()) return false;
        return GetFreeSpaceForPath(root_path_) >= required;
    }
    void Add(std::shared_ptr<FileTransfer> transfer) override {
        TorrentControllerImpl* owner = Owner();
        auto torrent = std::dynamic_pointer_cast<BaseTorrentFile>(transfer);
        if (!owner || !torrent) return;
        // Listed before loading starts, because DeleteIfDone acts on listed transfers alone and
        // could not find one that ended during StartLoading. The local pointer keeps the object
        // alive through the call even if the list drops it meanwhile.
        owner->AddTorrent(torrent);
        torrent->StartLoading();
    }
    void Remove(const SyncFileEntry& entry, const std::string& reason) override {
        if (TorrentControllerImpl* owner = Owner()) owner->RemoveTorrentOf(entry, reason);
    }
    std::shared_ptr<FileTransfer> Make(const FileTransferRequest& request) override {
        TorrentControllerImpl* owner = Owner();
        return owner ? owner->MakeTorrent(request, listener_) : nullptr;
    }

private:
    // The lock is given up on return, so the bare pointer is good for the current call on the core
    // thread and must not be stored. Null means that the controller is gone.
    TorrentControllerImpl* Owner() const {
        std::shared_ptr<TorrentControllerImpl*> owner = owner_.lock();
        return owner ? *owner : nullptr;
    }

    std::weak_ptr<TorrentControllerImpl*> owner_;
    std::string root_path_;
    std::weak_ptr<TorrentFolderListener> listener_;
};

}  // namespace

TorrentControllerImpl::TorrentControllerImpl(std::shared_ptr<RunContext> context)
    : context_(std::move(context)),
      direct_memory_(std::make_shared<DirectTransferMemory>()),
      self_(std::make_shared<TorrentControllerImpl*>(this)) {}

TorrentControllerImpl::~TorrentControllerImpl() {
    // Dropped before the transfers, so that a delete callback or a folder's call made while they
    // are being destroyed finds no owner instead of a half-destroyed controller.
    self_.reset();
    // Whatever is left (a shutdown that gave up waiting) goes now; a
    // transfer still referenced by work in flight is left to that work.
    for (std::shared_ptr<BaseTorrentFile>& torrent : torrents_) {
        if (torrent->GetFsRefs() != 0) {
            LogMessage(LOG_FS, "TC: leaving torrent %s with %d references",
                       torrent->GetName().c_str(), torrent->GetFsRefs());
            // The pointer moves into a heap object that is not freed, which keeps the transfer
            // alive until the process ends. Destroying it would pull it away from running work,
            // and TorrentFile's destructor asserts that no reference is left.
            new std::shared_ptr<BaseTorrentFile>(std::move(torrent));
        }
    }
}

std::shared_ptr<FileTransfers> TorrentControllerImpl::ForFolder(
    std::shared_ptr<SyncFilesController> controller,
    std::weak_ptr<TorrentFolderListener> listener) {
    return std::make_shared<FolderTorrents>(self_, std::move(controller), std::move(listener));
}

std::shared_ptr<BaseTorrentFile> TorrentControllerImpl::MakeTorrent(
    const FileTransferRequest& request, std::weak_ptr<TorrentFolderListener> listener) {
    SyncFileEntry* entry = request.entry;
    if (!entry || !request.controller) return nullptr;
    const std::string path = entry->GetFullPath();
    // A sized file has pieces, each but the last of the full piece size: an
    // entry (from a peer) that claims none, or more than its size fills,
    // would send the piece arithmetic below zero.
    if (entry->GetSize() > 0) {
        const uint64_t size = static_cast<uint64_t>(entry->GetSize());
        const uint64_t pieces = entry->GetTotalPieces();
        const uint64_t piece = CalcPieceSize(size, pieces);
        // The zero test comes first, so the division is reached only for a claimed count. With 10
        // bytes and a piece size of 4, at most 10 / 4 + 1 = 3 pieces are accepted, the last of 2
        // bytes; a claim of 4 is refused.
        if (pieces == 0 || pieces > size / piece + (size % piece != 0 ? 1 : 0)) {
            LogMessage(LOG_FS,
                       "TC: won't load torrent for file \"%s\", %Lu pieces do not fit its size %Lu",
                       path.c_str(), pieces, size);
            return nullptr;
        }
    }
    std::shared_ptr<TransferSettings> settings = request.controller->GetSettings();
    std::shared_ptr<BaseTorrentFile> torrent;
    switch (request.type) {
        case FileTransferClass::kPieces: {
            auto file = std::make_shared<TorrentFile>(settings);
            if (context_) file->SetDiskCache(context_->disk_cache.lock());
            // Decided before Init, which reads IsHashRequired to choose whether lazy indexing
            // stays on. An entry that already carries its hash skips this; an empty file or
            // missing settings give false.
            if (entry->GetFileHash().IsEmpty()) {
                file->SetHashRequired(
                    entry->GetType() == kEntryFile && entry->GetSize() != 0 && settings &&
                    settings->Get<bool>(TS_transfer_job_force_owner_to_hash_file));
            }
            file->Init(*entry, request.controller, request.traffic_listener, listener,
                       request.partial_pieces, global_lookup_);
            torrent = file;
            break;
        }
        case FileTransferClass::kArchive: {
            auto archive = std::make_shared<ArchiveTorrent>(settings);
            archive->Init(*entry, request.controller, request.traffic_listener, listener);
            torrent = archive;
            break;
        }
        case FileTransferClass::kDirect:
        case FileTransferClass::kDirectV2:
            torrent = MakeDirectTorrent(request, listener);
            if (!torrent) return nullptr;
            break;
    }
    if (torrent && context_) torrent->SetCoreThread(context_->message_thread);
    return torrent;
}

std::shared_ptr<BaseTorrentFile> TorrentControllerImpl::MakeDirectTorrent(
    const FileTransferRequest& request, std::weak_ptr<TorrentFolderListener> listener) {
    SyncFileEntry* entry = request.entry;
    const bool v2 = request.type == FileTransferClass::kDirectV2;
    // The first version's size fields are 32 bits wide.
    if (!v2 && entry->GetSize() > static_cast<int64_t>(DirectTorrent::kMaxV1FileSize)) {
        LogMessage(LOG_FS,
                   "TC: won't load direct torrent for file \"%s\", %Ld bytes are too many for "
                   "the peer's protocol",
                   entry->GetFullPath().c_str(), static_cast<long long>(entry->GetSize()));
        return nullptr;
    }
    std::shared_ptr<TransferSettings> settings = request.controller->GetSettings();
    // Both versions account to the same direct_memory_, so GetDirectMemoryHeld reports one total
    // across the folders.
    std::shared_ptr<DirectTorrent> direct =
        v2 ? std::make_shared<DirectTorrent_v2>(settings, direct_memory_)
           : std::make_shared<DirectTorrent>(settings, direct_memory_);
    direct->SetHashRequired(!entry->GetFileHash().IsEmpty() || request.has_metadata);
    direct->Init(*entry, request.controller, request.traffic_listener, std::move(listener));
    // Held weakly, as a strong copy would keep the shared cell alive past the controller's
    // destructor and the callback would then follow a dangling pointer.
    std::weak_ptr<TorrentControllerImpl*> owner = self_;
    direct->SetDeleteIfDone([owner](BaseTorrentFile* torrent) {
        if (std::shared_ptr<TorrentControllerImpl*> held = owner.lock())
            (*held)->DeleteIfDone(torrent);
    });
    return direct;
}

uint64_t TorrentControllerImpl::GetDirectMemoryHeld() const {
    return direct_memory_->GetHeld();
}

void TorrentControllerImpl::AddTorrent(std::shared_ptr<BaseTorrentFile> torrent) {
    if (!torrent) return;
    idle_since_ = -1;  // even one that ends before the next pass counts
    // The path is fixed at registration because ForgetTorrent later looks up by_path_ under the
    // same string. emplace leaves an earlier transfer of the same path in the index, so FindByPath
    // goes on returning that one while it is listed.
    torrent->SetFullPath(torrent->GetEntryCopy().GetFullPath());
    by_path_.emplace(torrent->GetFullPath(), torrent.get());
    const int32_t priority = torrent->GetPriority();
    const bool local = torrent->HadLocalCopy();
    torrents_.push_back(std::move(torrent));
    if (max_priority_ < priority) {
        LogMessage(LOG_FS, "TC: change prio from %d to %d (tf load)", max_priority_, priority);
        max_priority_ = priority;
    }
    if (local) ++upload_count_;
}

void TorrentControllerImpl::SetSharePriority(int32_t priority, const ByteVector& folder_id) {
    LogMessage(LOG_FS, "TC: change prio for share %O to %d", &folder_id, priority);
    int32_t highest = INT_MIN;
    // The maximum is worked out over all folders, since a lowered folder can pull it down. With
    // folder A at 5 and B at 3, setting A to 1 gives 3; A's downloads are then below it and the
    // next pass removes them.
    for (const std::shared_ptr<BaseTorrentFile>& torrent : torrents_) {
        if (SameFolder(*torrent, folder_id)) torrent->SetPriority(priority);
        highest = std::max(highest, torrent->GetPriority());
    }
    if (highest != max_priority_) {
        LogMessage(LOG_FS, "TC: change prio from %d to %d (force change)", max_priority_, highest);
        max_priority_ = highest;
    }
}

bool TorrentControllerImpl::HasShare(const ByteVector& folder_id) const {
    return std::any_of(torrents_.begin(), torrents_.end(),
                       [&](const auto& torrent) { return SameFolder(*torrent, folder_id); });
}

BaseTorrentFile* TorrentControllerImpl::FindTorrent(const SyncFileEntry& entry) const {
    for (const std::shared_ptr<BaseTorrentFile>& torrent : torrents_) {
        if (torrent->BelongsTo(entry)) return torrent.get();
    }
    return nullptr;
}

bool TorrentControllerImpl::RemoveTorrentOf(const SyncFileEntry& entry, const std::string& reason) {
    BaseTorrentFile* torrent = FindTorrent(entry);
    if (!torrent) return false;
    torrent->Remove(reason);
    return true;
}

std::shared_ptr<BaseTorrentFile> TorrentControllerImpl::FindByPath(
    const std::string& full_path) const {
    // The index holds bare pointers and settles a miss without a scan. On a hit the list is walked
    // for the owning pointer to the same object.
    auto it = by_path_.find(full_path);
    if (it == by_path_.end()) return nullptr;
    for (const std::shared_ptr<BaseTorrentFile>& torrent : torrents_) {
        if (torrent.get() == it->second) return torrent;
    }
    return nullptr;
}

void TorrentControllerImpl::UnloadByShareId(const ByteVector& folder_id) {
    // Remove has to leave torrents_ itself unchanged while this loop walks it, since an erase
    // would invalidate the iterators. The same holds in UnloadAll.
    for (const std::shared_ptr<BaseTorrentFile>& torrent : torrents_) {
        if (SameFolder(*torrent, folder_id)) torrent->Remove("unload by share id");
    }
}

void TorrentControllerImpl::UnloadAll() {
    for (const std::shared_ptr<BaseTorrentFile>& torrent : torrents_) torrent->Remove("unload all");
}

uint64_t TorrentControllerImpl::GetUnwrittenBytes(uint64_t disk_key) const {
    // The totals date from the last ForceUnload, so a transfer added since then is not counted
    // yet. An unknown disk gives 0.
    auto it = unwritten_.find(disk_key);
    return it == unwritten_.end() ? 0 : it->second;
}

bool TorrentControllerImpl::CanDelete(const BaseTorrentFile& torrent) const {
    if (!torrent.IsRemoved()) return false;
    DebugLog(LOG_FS | LOG_DETAIL3, "TF[%O] [%p][%s]: check can delete: fs_refs = %d",
             torrent.GetLogKey(), static_cast<const void*>(&torrent), torrent.GetName().c_str(),
             torrent.GetFsRefs());
    return torrent.GetFsRefs() == 0;
}

// Called while the transfer is still listed, which is why the loop below skips it by address. The
// assertion states the rule that max_priority_ is at least the priority of each listed transfer.
void TorrentControllerImpl::ForgetTorrent(const BaseTorrentFile& torrent) {
    const int32_t priority = torrent.GetPriority();
    HARD_ASSERT(max_priority_ >= priority);
    auto it = by_path_.find(torrent.GetFullPath());
    if (it != by_path_.end() && it->second == &torrent) by_path_.erase(it);
    if (torrent.HadLocalCopy() && upload_count_ > 0) --upload_count_;
    // The maximum can change only when a transfer of the top priority goes. With 5, 5 and 3 the
    // loop returns at the other 5; with 5, 3 and 1 it falls to 3; after the last transfer it is
    // INT_MIN.
    if (priority != max_priority_) return;
    int32_t highest = INT_MIN;
    for (const std::shared_ptr<BaseTorrentFile>& other : torrents_) {
        if (other.get() == &torrent) continue;
        if (other->GetPriority() == max_priority_) return;
        highest = std::max(highest, other->GetPriority());
    }
    if (highest != max_priority_) {
        LogMessage(LOG_FS, "TC: change prio from %d to %d (tf unload)", max_priority_, highest);
        max_priority_ = highest;
    }
}

void TorrentControllerImpl::ForceUnload() {
    unwritten_.clear();
    // Walked by index because the body erases: the next transfer then sits at the same index, so i
    // stays.
    for (size_t i = 0; i < torrents_.size();) {
        BaseTorrentFile& torrent = *torrents_[i];
        torrent.LogStatus();
        if (torrent.CanUnload()) {
            DebugLog(LOG_FS | LOG_DETAIL3, "TC: Force unloading torrent %s",
                     torrent.GetName().c_str());
            torrent.Remove("unloadable");
        } else if (torrent.GetPriority() < max_priority_ &&
                   torrent.GetStateValue() == BaseTorrentFile::DOWNLOAD) {
            // Compared with the maximum as it stands at this point of the pass: erasing the last
            // transfer of the top priority lowers it for those that follow. A removed transfer
            // that is still listed counts towards it.
            LogMessage(LOG_FS, "TC: Force unloading unprioritized torrent %s",
                       torrent.GetName().c_str());
            torrent.Remove("priority");
        }
        torrent.OnTick();
        if (CanDelete(torrent)) {
            // The last use of the reference: gone destroys the object when this block is left,
            // unless something else shares it.
            ForgetTorrent(torrent);
            // Erased before it is destroyed: its destructor posts work that
            // must not find it listed.
            std::shared_ptr<BaseTorrentFile> gone = std::move(torrents_[i]);
            torrents_.erase(torrents_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        unwritten_[torrent.GetDiskKey()] += torrent.GetUnwrittenBytes();
        ++i;
    }
    ReleaseHeapWhenIdle();
}

// The clock starts with the first pass that sees the list empty, not with the erase. idle_since_
// begins at 0, so a process that has loaded nothing returns early.
void TorrentControllerImpl::ReleaseHeapWhenIdle() {
    // A burst of transfers (a thousand files of a megabyte each) frees its
    // buffers in the middle of the allocator's heaps, which it never gives
    // back by itself: the program would keep its peak for good. What the
    // connections and the merges of the burst held goes later, so the
    // release comes again at doubling waits, a few times.
    if (!torrents_.empty()) {
        idle_since_ = -1;
        return;
    }
    if (idle_since_ == 0) return;  // nothing loaded since the last releases
    const int64_t now = GetCachedSteadySeconds();
    if (idle_since_ < 0) {
        idle_since_ = now;
        next_heap_release_ = kHeapReleaseIdleSeconds;
        return;
    }
    const int64_t idle = now - idle_since_;
    if (idle < next_heap_release_) return;
    // The waits are 5, 10, 20, 40, 80 and 160 seconds, all measured from idle_since_. The sixth
    // release doubles 160 to 320, which equals 5 << 6, and the 0 ends the series until AddTorrent
    // sets -1 again.
    next_heap_release_ *= 2;
    if (next_heap_release_ >= kHeapReleaseIdleSeconds << kHeapReleasesPerBurst) idle_since_ = 0;
    ++heap_releases_;
    const uint64_t before = GetProcessMemoryUsage();
    ReleaseFreeHeapMemory();
    const uint64_t after = GetProcessMemoryUsage();
    LogMessage(LOG_FS,
               "TC: no transfer for %Ld s, gave free heap memory back: resident %Lu -> %Lu KiB",
               idle, before / 1024, after / 1024);
}

void TorrentControllerImpl::DeleteIfDone(BaseTorrentFile* torrent) {
    auto it = std::find_if(torrents_.begin(), torrents_.end(),
                           [torrent](const auto& held) { return held.get() == torrent; });
    if (it == torrents_.end() || !CanDelete(**it)) return;
    ForgetTorrent(**it);
    // The transfer leaves the list before gone destroys it at the end of this method. A transfer
    // that calls this on itself must not touch its members afterwards unless something else owns
    // it.
    std::shared_ptr<BaseTorrentFile> gone = std::move(*it);
    torrents_.erase(it);
}
