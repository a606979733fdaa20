// The folder's figures: per peer what is left to send and to receive and
// what both hold alike, for the folder what is left in all, its size
// figures, and the files no peer can provide. One pass over the tree,
// run as the "UpdatePeersStat" task. Apart from it, once a second, the
// folder's speeds, transferred totals and times left.
#include <algorithm>
#include <cstring>

#include "sync/core/scheduled_task.h"
#include "sync/core/sync_core_listener.h"
#include "sync/core/sync_log_controller.h"
#include "sync/fs/availability_records.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_entry_view.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"

namespace {

bool HasContent(const SyncFileEntry& entry) {
    const int32_t type = entry.GetType();
    return (type == kEntryFile || type == kEntryStream) && entry.GetSize() > 0;
}

// k of the entry's pieces in bytes.
uint64_t PiecesToBytes(const SyncFileEntry& entry, uint64_t pieces) {
    const uint32_t total = entry.GetTotalPieces();
    if (total == 0) return 0;
    return pieces * static_cast<uint64_t>(entry.GetSize()) / total;
}

// Downloading, uploading or both.
bool IsMovingData(int32_t status) {
    return status == BaseTransfer::kStatusDownloading || status == BaseTransfer::kStatusUploading ||
           status == BaseTransfer::kStatusDownloadingAndUploading;
}

bool IsAllZero(const PeerID& id) {
    for (uint8_t byte : id.bytes)
        if (byte != 0) return false;
    return true;
}

// 40 hexadecimal digits, or Base32 of at most 20 bytes.
bool ParsePeerIdText(const std::string& text, PeerID* out) {
    ByteVector bytes;
    if (text.size() == 2 * PeerID::kSize &&
        text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        for (size_t i = 0; i < text.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    } else {
        bytes = Base32Decode(text);
    }
    if (bytes.empty() || bytes.size() > PeerID::kSize) return false;
    *out = PeerID();
    std::memcpy(out->bytes, bytes.data(), bytes.size());
    return true;
}

}  // namespace

void BaseTransfer::UpdatePeersStat() {
    if (!files_controller_ || !IsFilesControllerLoaded() || !files_controller_->GetTree()) return;
    const int32_t status_before = ComputeStatus();
    SyncFileEntryTree* tree = files_controller_->GetTree();
    const ByteVector root_hash = tree->GetTreeHash();
    const std::string name = TransferLogName();
    DebugLog(LOG_CORE, "SF[%s]: UpdatePeersStat", name.c_str());
    const FilesAvailability& availability = files_controller_->Trees().Availability();
    const std::shared_ptr<TransferSettings> settings = GetStateSettings();
    const FolderKey* key = GetFolderKey();

    bool all_in_sync = true;
    for (const std::shared_ptr<SyncPeer>& peer : peers_) {
        peer->figures() = SyncPeer::Figures();
        peer->set_priority_peer(std::find(priority_peers_.begin(), priority_peers_.end(),
                                          peer->peer_id()) != priority_peers_.end());
        if (all_in_sync && peer->IsOnline() && peer->announced_root_hash() != root_hash)
            all_in_sync = false;
    }
    FolderState& state = GetFolderState();
    state.BeginNoSourceUpdate(all_in_sync);
    FolderSizeStats fresh;
    uint64_t down_remaining = 0;
    auto accept = [](const SyncFileEntry* entry) {
        return entry == nullptr ||
               (entry->IsCreated(true) && !entry->HasFlag(SyncFileEntry::kIgnored));
    };
    for (SyncNode::_d_iterator it(tree->GetRoot(), accept); !it.AtEnd(); ++it) {
        const SyncFileEntry* entry = it->GetEntry();
        if (entry == nullptr) continue;
        if (!settings || !entry->IsReadyForDownload(*settings)) {
            fresh.AddEntry(*entry, false, false);
            continue;
        }
        const FilesAvailability::OwnCopy own = AvailabilityOwnCopy(*entry);
        bool someone_has = false;
        bool held_by_peer = false;
        for (const std::shared_ptr<SyncPeer>& peer : peers_) {
            const int32_t index = peer->index();
            SyncPeer::Figures& figures = peer->figures();
            const uint32_t down = availability.GetPiecesToDownload(index, own, false);
            if (down > 0) {
                ++figures.down_files;
                someone_has = true;
                if (!entry->IsDownloaded(true)) figures.down_bytes += PiecesToBytes(*entry, down);
            }
            const uint32_t up = availability.GetPiecesToUpload(index, own);
            if (up == 0) {
                if (availability.PeerHasFile(index, entry->GetSerial(), entry->GetTotalPieces())) {
                    ++figures.synced_files;
                    figures.synced_bytes += static_cast<uint64_t>(entry->GetSize());
                    if (priority_peers_.empty() || peer->is_priority_peer()) held_by_peer = true;
                }
            } else {
                ++figures.up_files;
                const uint64_t bytes = PiecesToBytes(*entry, up);
                figures.up_bytes += bytes;
                if (key != nullptr && entry->IsOwnedBy(*key)) figures.up_own_bytes += bytes;
            }
            peer->set_local_root_hash(root_hash);
        }
        const uint64_t have = HasContent(*entry) ? entry->GetHaveCount() : 0;
        if (someone_has) {
            down_remaining += static_cast<uint64_t>(entry->GetSize()) - PiecesToBytes(*entry, have);
        } else if (all_in_sync) {
            const bool incomplete =
                HasContent(*entry) ? have < entry->GetTotalPieces() : entry->GetTotalPieces() != 0;
            if (incomplete) state.AddNoSourceFile(SyncFileEntryView(*entry));
        }
        fresh.AddEntry(*entry, false, held_by_peer);
    }
    state.UpdateNoSourceWarning();

    const bool size_changed =
        size_stats_.GetCurrentSizeOnDisk().GetSize() != fresh.GetCurrentSizeOnDisk().GetSize();
    const bool count_changed =
        size_stats_.GetCurrentSizeOnDisk().GetFiles() != fresh.GetCurrentSizeOnDisk().GetFiles();
    size_stats_ = fresh;
    if (size_changed) OnLocalTreeChanged();
    if (size_changed || count_changed)
        listeners_.Notify(&SyncCoreListener::OnTransferChanged, this);
    down_remaining_ = down_remaining;
    if (down_remaining_ == 0) progress_down_ = 0;

    busy_peers_ = 0;
    uint64_t up_all = 0;
    uint64_t up_priority = 0;
    const int64_t now = GetCachedWallSeconds();
    for (const std::shared_ptr<SyncPeer>& peer : peers_) {
        if (!peer->IsOnline() && !peer->is_priority_peer()) continue;
        const SyncPeer::Figures& figures = peer->figures();
        if (peer->is_priority_peer()) up_priority += figures.up_own_bytes;
        up_all += figures.up_bytes;
        if (!peer->IsOnline()) continue;
        if (figures.up_bytes == 0 && figures.down_bytes == 0) {
            if (!peer->exchanging()) {
                if (peer->synced_since() == 0) peer->set_synced_since(now);
            } else {
                peer->set_synced_since(now);
                peer->set_exchanging(false);
                RecordSyncedWithPeer(*peer);
            }
            last_sync_completed_ = std::max(last_sync_completed_, peer->synced_since());
        } else {
            peer->set_exchanging(true);
            ++busy_peers_;
        }
        peer->UpdateLastSeen();
        LogMessage(LOG_NET, "SF[%s] [%04X]: up:%Lu down:%Lu", name.c_str(),
                   static_cast<uint32_t>(peer->peer_id().GetShortId()),
                   static_cast<unsigned long long>(figures.up_bytes),
                   static_cast<unsigned long long>(figures.down_bytes));
    }
    if (up_all != up_remaining_) {
        up_remaining_ = up_all;
        const uint64_t work = priority_peers_.empty() ? up_all : up_priority;
        const uint64_t work_before = up_work_left_;
        if (work > up_work_left_) up_work_total_ += work - up_work_left_;
        if (work == 0) up_work_total_ = 0;
        up_work_left_ = work;
        // The devices the folder waits for first now hold all it had for them.
        if (work_before != 0 && !priority_peers_.empty() && up_priority == 0)
            listeners_.Notify(&SyncCoreListener::OnUploadFinished, this);
    }
    listeners_.Notify(&SyncCoreListener::OnPeersStatChanged, this);
    if (root_hash != state.GetReportedTreeHash()) {
        listeners_.Notify(&SyncCoreListener::OnFolderEntriesChanged, this);
        state.SetReportedTreeHash(root_hash);
    }
    const int32_t status_after = ComputeStatus();
    if (IsMovingData(status_before) != IsMovingData(status_after)) {
        if (IsMovingData(status_after)) {
            listeners_.Notify(&SyncCoreListener::OnDataTransferStarted, this);
        } else {
            listeners_.Notify(&SyncCoreListener::OnDataTransferFinished, this);
        }
    }
    DebugLog(LOG_CORE, "SF[%s]: up_diff:%Lu down_diff:%Lu up_speed:%u down_speed:%u", name.c_str(),
             static_cast<unsigned long long>(up_remaining_),
             static_cast<unsigned long long>(down_remaining_), GetUpSpeed(), GetDownSpeed());
}

void BaseTransfer::RecordSyncedWithPeer(const SyncPeer& peer) {
    std::shared_ptr<SyncLogController> history = GetHistory();
    if (!history) return;
    history->OnSyncedWithPeer(peer.peer_id().ToByteVector(), GetHistoryFolder());
}

int32_t BaseTransfer::ComputeStatus() const {
    bool can_download = GetDownSpeed() != 0;
    for (const std::shared_ptr<SyncPeer>& peer : peers_)
        if (peer->IsOnline() && peer->figures().down_bytes != 0) can_download = true;
    bool uploading = false;
    if (up_remaining_ != 0) {
        if (priority_peers_.empty() && GetUpSpeed() != 0) {
            uploading = true;
        } else if (last_sync_completed_ == 0 || !priority_peers_.empty()) {
            // Without priority peers any reachable peer that lacks something
            // counts; with them, only those waiting for files this device owns.
            for (const std::shared_ptr<SyncPeer>& peer : peers_) {
                const SyncPeer::Figures& figures = peer->figures();
                if (priority_peers_.empty() ? peer->IsOnline() && figures.up_bytes != 0
                                            : figures.up_bytes != 0 && figures.up_own_bytes != 0 &&
                                                  peer->is_priority_peer())
                    uploading = true;
            }
        }
    }
    if (down_remaining_ != 0) {
        if (can_download) return uploading ? kStatusDownloadingAndUploading : kStatusDownloading;
        return uploading ? kStatusUploading : kStatusNoSource;
    }
    return uploading ? kStatusUploading : kStatusIdle;
}

void BaseTransfer::UpdateSpeeds() {
    const uint64_t speeds = discovery_ ? discovery_->GetTotalSpeed() : 0;
    const auto down = static_cast<uint32_t>(speeds >> 32);
    const auto up = static_cast<uint32_t>(speeds & 0xFFFFFFFFu);
    const auto [down_bytes, up_bytes] = traffic_.Update();
    down_transferred_ += down_bytes;
    up_transferred_ += up_bytes;
    bool changed = down_speed_.exchange(down) != down;
    if (up_speed_.exchange(up) != up) changed = true;
    if (files_controller_ && IsFilesControllerLoaded() &&
        !files_controller_->Policy().IsIterativeTransfer()) {
        const uint64_t down_rate = traffic_.GetDownSpeed();
        const uint64_t up_rate = traffic_.GetUpSpeed();
        down_eta_ = down_rate != 0 ? down_remaining_ / down_rate : 0;
        up_eta_ = up_rate != 0 ? up_remaining_ / up_rate : 0;
    } else {
        down_eta_ = 0;
        up_eta_ = 0;
    }
    if (changed) listeners_.Notify(&SyncCoreListener::OnTransferSpeedChanged, this);
}

void BaseTransfer::ApplyReferencePeers(const std::string& text, const std::string* previous) {
    if (previous != nullptr && *previous == text) return;
    if (text.empty() && priority_peers_.empty()) return;
    priority_peers_.clear();
    const FolderKey* key = GetFolderKey();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        start = end + 1;
        PeerID id;
        if (part.empty() || !ParsePeerIdText(part, &id) || IsAllZero(id)) continue;
        if (key != nullptr && id == key->GetPeerId()) continue;
        priority_peers_.push_back(id);
    }
    ScheduleUpdatePeersStat("ApplyReferencePeers");
}
