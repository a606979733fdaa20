/*
 * Works out how far a folder is from being in step with its peers and tells listeners when that
 * changes. A statistics pass walks the entry tree against the availability records, fills each
 * peer's figures, and from those derives the remaining bytes, the synced and busy peers and the
 * folder status. The order matters, since the peer step reads the figures and priority marks the
 * tree walk has just written. Speeds and time estimates are refreshed separately from the totals
 * the last pass left. Percentages and the stats snapshot are read from that same shared state
 * without a new count.
 */
#include "sync/transfer/transfer_figures.h"

#include <algorithm>
#include <cstring>

#include "sync/core/core_listener_list.h"
#include "sync/core/sync_core_listener.h"
#include "sync/folder_status/folder_state.h"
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
    // An entry without pieces would otherwise divide by zero.
    const uint32_t total = entry.GetTotalPieces();
    if (total == 0) return 0;
    // Each piece counts as an equal share, rounded down, though a last piece may be shorter: 3 of
    // 4 pieces of a 1000-byte file give 750. Multiplying before dividing makes the full piece
    // count return the exact size.
    return pieces * static_cast<uint64_t>(entry.GetSize()) / total;
}

// Downloading, uploading or both.
bool IsMovingData(int32_t status) {
    return status == TransferFigures::kStatusDownloading ||
           status == TransferFigures::kStatusUploading ||
           status == TransferFigures::kStatusDownloadingAndUploading;
}

bool IsAllZero(const PeerID& id) {
    for (uint8_t byte : id.bytes)
        if (byte != 0) return false;
    return true;
}

// 40 hexadecimal digits, or Base32 of at most 20 bytes.
bool ParsePeerIdText(const std::string& text, PeerID* out) {
    ByteVector bytes;
    // The two forms cannot be confused: 40 Base32 characters would decode to 25 bytes, more than
    // an id holds.
    if (text.size() == 2 * PeerID::kSize &&
        text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        for (size_t i = 0; i < text.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    } else {
        bytes = Base32Decode(text);
    }
    // Text that decodes to nothing or to too much is rejected before the copy, which would
    // otherwise run past the id. A shorter value fills the front, and the remaining bytes keep
    // what a default PeerID has.
    if (bytes.empty() || bytes.size() > PeerID::kSize) return false;
    *out = PeerID();
    std::memcpy(out->bytes, bytes.data(), bytes.size());
    return true;
}

}  // namespace

TransferFigures::TransferFigures(TransferFiguresFolder& folder, FolderState& state,
                                 const std::vector<std::shared_ptr<SyncPeer>>& peers,
                                 CoreListenerList& listeners, BaseTransfer* subject)
    : folder_(folder), state_(state), peers_(peers), listeners_(listeners), subject_(subject) {}

void TransferFigures::UpdatePeersStat() {
    SyncFilesController* controller = folder_.GetLoadedFilesController();
    // Before the tree is loaded the figures keep their earlier values; counting nothing would make
    // the folder look complete.
    if (controller == nullptr || !controller->GetTree()) return;
    // Must be taken before the count, which overwrites the figures ComputeStatus reads; later the
    // start or end of a transfer could no longer be told.
    const int32_t status_before = ComputeStatus();
    const ByteVector root_hash = controller->GetTree()->GetTreeHash();
    const std::string name = folder_.GetFiguresLogName();
    DebugLog(LOG_CORE, "SF[%s]: UpdatePeersStat", name.c_str());
    CountTree(*controller, root_hash);
    UpdatePeerExchange(name);
    NotifyStatusChange(status_before, root_hash);
    DebugLog(LOG_CORE, "SF[%s]: up_diff:%Lu down_diff:%Lu up_speed:%u down_speed:%u", name.c_str(),
             static_cast<unsigned long long>(up_remaining_),
             static_cast<unsigned long long>(down_remaining_), GetUpSpeed(), GetDownSpeed());
}

void TransferFigures::CountTree(SyncFilesController& controller, const ByteVector& root_hash) {
    SyncFileEntryTree* tree = controller.GetTree();
    const FilesAvailability& availability = controller.Trees().Availability();
    const std::shared_ptr<TransferSettings> settings = folder_.GetFiguresSettings();
    const FolderKey* key = folder_.GetFiguresKey();

    bool all_in_sync = true;
    for (const std::shared_ptr<SyncPeer>& peer : peers_) {
        // The figures are sums built up during the walk, so they start from zero on every pass.
        // The priority mark is set again here too, which is how a changed list of reference peers
        // reaches the peers.
        peer->figures() = SyncPeer::Figures();
        peer->set_priority_peer(std::find(priority_peers_.begin(), priority_peers_.end(),
                                          peer->peer_id()) != priority_peers_.end());
        // Offline peers have no say, so with nobody online the flag stays true and files no known
        // peer holds can still be reported as lacking a source.
        if (all_in_sync && peer->IsOnline() && peer->announced_root_hash() != root_hash)
            all_in_sync = false;
    }
    state_.BeginNoSourceUpdate(all_in_sync);
    FolderSizeStats fresh;
    uint64_t down_remaining = 0;
    auto accept = [](const SyncFileEntry* entry) {
        // Nodes without an entry pass the filter and are skipped in the loop body instead.
        return entry == nullptr ||
               (entry->IsCreated(true) && !entry->HasFlag(SyncFileEntry::kIgnored));
    };
    for (SyncNode::_d_iterator it(tree->GetRoot(), accept); !it.AtEnd(); ++it) {
        const SyncFileEntry* entry = it->GetEntry();
        if (entry == nullptr) continue;
        // Entries not ready for download count toward the sizes but not toward any peer's figures
        // or the remaining bytes. Without settings this holds for the whole tree.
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
                // The file is counted even when it is already downloaded, but its bytes are added
                // only while it is not.
                if (!entry->IsDownloaded(true)) figures.down_bytes += PiecesToBytes(*entry, down);
            }
            const uint32_t up = availability.GetPiecesToUpload(index, own);
            if (up == 0) {
                // Having nothing to upload is not enough to call a file synced; the records must
                // also show that the peer holds it.
                if (availability.PeerHasFile(index, entry->GetSerial(), entry->GetTotalPieces())) {
                    ++figures.synced_files;
                    figures.synced_bytes += static_cast<uint64_t>(entry->GetSize());
                    // With priority peers set, a copy on another peer does not count as held.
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
            // Counted once per file, however many peers offer it, so the folder total can be
            // smaller than the sum of the peers' down_bytes. A 1000-byte file of 4 pieces with 1
            // present adds 1000 - 250 = 750.
            down_remaining += static_cast<uint64_t>(entry->GetSize()) - PiecesToBytes(*entry, have);
        } else if (all_in_sync) {
            // For an entry without content the have count was set to 0 above, so there the total
            // alone decides. The outer test on all_in_sync holds the report back while an online
            // peer announces another tree, as that peer may yet turn out to have the file.
            const bool incomplete =
                HasContent(*entry) ? have < entry->GetTotalPieces() : entry->GetTotalPieces() != 0;
            if (incomplete) state_.AddNoSourceFile(SyncFileEntryView(*entry));
        }
        fresh.AddEntry(*entry, false, held_by_peer);
    }
    state_.UpdateNoSourceWarning();

    // Both comparisons need the old statistics, so they come before the assignment that replaces
    // them.
    const bool size_changed =
        size_stats_.GetCurrentSizeOnDisk().GetSize() != fresh.GetCurrentSizeOnDisk().GetSize();
    const bool count_changed =
        size_stats_.GetCurrentSizeOnDisk().GetFiles() != fresh.GetCurrentSizeOnDisk().GetFiles();
    size_stats_ = fresh;
    if (size_changed) folder_.OnSizeOnDiskChanged();
    if (size_changed || count_changed)
        listeners_.Notify(&SyncCoreListener::OnTransferChanged, subject_);
    down_remaining_ = down_remaining;
    // Ends the current round of downloading, so the next one measures its progress from zero.
    if (down_remaining_ == 0) progress_down_ = 0;
}

void TransferFigures::UpdatePeerExchange(const std::string& name) {
    busy_peers_ = 0;
    uint64_t up_all = 0;
    uint64_t up_priority = 0;
    const int64_t now = GetCachedWallSeconds();
    for (const std::shared_ptr<SyncPeer>& peer : peers_) {
        // An offline priority peer stays in the upload totals, since the folder still waits for
        // it; other offline peers drop out. The second online check below keeps offline peers out
        // of the busy count and the last-seen update.
        if (!peer->IsOnline() && !peer->is_priority_peer()) continue;
        const SyncPeer::Figures& figures = peer->figures();
        if (peer->is_priority_peer()) up_priority += figures.up_own_bytes;
        up_all += figures.up_bytes;
        if (!peer->IsOnline()) continue;
        if (figures.up_bytes == 0 && figures.down_bytes == 0) {
            // A peer that was already idle keeps its earlier time. One that was exchanging gets
            // the current time and one OnSyncedWithPeer call, because the flag is cleared with it.
            if (!peer->exchanging()) {
                if (peer->synced_since() == 0) peer->set_synced_since(now);
            } else {
                peer->set_synced_since(now);
                peer->set_exchanging(false);
                folder_.OnSyncedWithPeer(*peer);
            }
            // Taking the maximum keeps the folder's time from moving back when a peer with an
            // older time is visited later.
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
    if (up_all == up_remaining_) return;
    up_remaining_ = up_all;
    const uint64_t work = priority_peers_.empty() ? up_all : up_priority;
    const uint64_t work_before = up_work_left_;
    // New work raises the total by the growth alone, so finished work still counts. With 100 of
    // 100 left, dropping to 40 shows 60 percent; 50 more bytes make it 90 left of 150, which shows
    // 40 percent.
    if (work > up_work_left_) up_work_total_ += work - up_work_left_;
    if (work == 0) up_work_total_ = 0;
    up_work_left_ = work;
    // The devices the folder waits for first now hold all it had for them.
    if (work_before != 0 && !priority_peers_.empty() && up_priority == 0)
        listeners_.Notify(&SyncCoreListener::OnUploadFinished, subject_);
}

void TransferFigures::NotifyStatusChange(int32_t status_before, const ByteVector& root_hash) {
    listeners_.Notify(&SyncCoreListener::OnPeersStatChanged, subject_);
    // The reported hash is remembered in the folder state, so passes over an unchanged tree do not
    // announce the entries again.
    if (root_hash != state_.GetReportedTreeHash()) {
        listeners_.Notify(&SyncCoreListener::OnFolderEntriesChanged, subject_);
        state_.SetReportedTreeHash(root_hash);
    }
    const int32_t status_after = ComputeStatus();
    // Only the step between moving and not moving data is announced; going from downloading to
    // uploading sends neither notice.
    if (IsMovingData(status_before) == IsMovingData(status_after)) return;
    if (IsMovingData(status_after)) {
        listeners_.Notify(&SyncCoreListener::OnDataTransferStarted, subject_);
    } else {
        listeners_.Notify(&SyncCoreListener::OnDataTransferFinished, subject_);
    }
}

int32_t TransferFigures::ComputeStatus() const {
    // Either a measured speed or an online peer with missing bytes is enough, so the status turns
    // to downloading before the first bytes arrive.
    bool can_download = GetDownSpeed() != 0;
    for (const std::shared_ptr<SyncPeer>& peer : peers_)
        if (peer->IsOnline() && peer->figures().down_bytes != 0) can_download = true;
    bool uploading = false;
    if (up_remaining_ != 0) {
        if (priority_peers_.empty() && GetUpSpeed() != 0) {
            // Without priority peers, waiting uploads count as uploading at zero speed only until
            // a first sync has completed. After that a peer that lacks files but takes nothing no
            // longer keeps the folder in that state.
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
        // There is work to download but nobody to give it, so an upload is shown if one is going
        // on, else the missing source.
        return uploading ? kStatusUploading : kStatusNoSource;
    }
    return uploading ? kStatusUploading : kStatusIdle;
}

void TransferFigures::UpdateSpeeds() {
    const uint64_t speeds = folder_.GetTunnelSpeeds();
    // One 64-bit value carries both speeds, download in the upper 32 bits and upload in the lower:
    // 5 * 2^32 + 3 reads as 5 down and 3 up.
    const auto down = static_cast<uint32_t>(speeds >> 32);
    const auto up = static_cast<uint32_t>(speeds & 0xFFFFFFFFu);
    const auto [down_bytes, up_bytes] = traffic_.Update();
    down_transferred_ += down_bytes;
    up_transferred_ += up_bytes;
    bool changed = down_speed_.exchange(down) != down;
    // A statement of its own, because joining both exchanges with || would skip storing the upload
    // speed whenever the download speed had changed.
    if (up_speed_.exchange(up) != up) changed = true;
    SyncFilesController* controller = folder_.GetLoadedFilesController();
    if (controller != nullptr && !controller->Policy().IsIterativeTransfer()) {
        const uint64_t down_rate = traffic_.GetDownSpeed();
        const uint64_t up_rate = traffic_.GetUpSpeed();
        // Uses the traffic meter's rate, not the tunnel speed above. The division rounds down, so
        // 1000 bytes at a rate of 300 give 3, and 0 also stands for a rate of zero.
        down_eta_ = down_rate != 0 ? down_remaining_ / down_rate : 0;
        up_eta_ = up_rate != 0 ? up_remaining_ / up_rate : 0;
    } else {
        down_eta_ = 0;
        up_eta_ = 0;
    }
    if (changed) listeners_.Notify(&SyncCoreListener::OnTransferSpeedChanged, subject_);
}

void TransferFigures::ApplyReferencePeers(const std::string& text, const std::string* previous) {
    if (previous != nullptr && *previous == text) return;
    if (text.empty() && priority_peers_.empty()) return;
    priority_peers_.clear();
    const FolderKey* key = folder_.GetFiguresKey();
    size_t start = 0;
    // The bound includes the text's end, so an empty text or a trailing separator yields one empty
    // part, which is skipped. Since start moves past the separator, the loop always ends.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        start = end + 1;
        PeerID id;
        // A bad part is dropped by itself and the rest of the list still applies.
        if (part.empty() || !ParsePeerIdText(part, &id) || IsAllZero(id)) continue;
        // This device is left out, as it would otherwise wait for itself to take the files.
        if (key != nullptr && id == key->GetPeerId()) continue;
        priority_peers_.push_back(id);
    }
    // The peers' priority marks and the upload work follow the list only once a new pass has run.
    folder_.ScheduleFiguresPass("ApplyReferencePeers");
}

int32_t TransferFigures::GetCompletionPercent() const {
    return CompletionPercent(down_remaining_, progress_down_,
                             size_stats_.GetCurrentSizeOnDisk().GetSize(),
                             size_stats_.GetPayloadSizeOnDisk().GetSize(),
                             size_stats_.GetSelectedSizeOnPeer().GetSize());
}

// Progress made this round is set against what the round had to fetch. With progress 30, current
// 100, payload 90 and selected 160, done is 40 and the total 100, so the result is 40.
int32_t TransferFigures::CompletionPercent(uint64_t down_remaining, uint64_t progress,
                                           uint64_t current, uint64_t payload, uint64_t selected) {
    if (down_remaining == 0) return 100;
    // Guards the unsigned subtraction below, which would wrap to a huge number.
    if (progress + current < payload) return 0;
    // Bytes are still missing although the disk already holds more than the selected size, so it
    // stops short of 100.
    if (selected < current) return 99;
    if (selected == current) return 100;
    // selected > current here, and progress + current >= payload, so the
    // total exceeds the done part and is not 0.
    const uint64_t done = progress + current - payload;
    const uint64_t total = selected + progress - payload;
    return static_cast<int32_t>(done * 100 / total);
}

int32_t TransferFigures::GetProgressPercent() const {
    // No upload work on record reads as finished, and the division below is avoided.
    if (up_work_total_ == 0) return 100;
    return static_cast<int32_t>(100 - up_work_left_ * 100 / up_work_total_);
}

void TransferFigures::FillStats(TransferStats& stats) const {
    // Copies the values left by the last passes, so the remaining bytes and the speeds may come
    // from different moments.
    stats.down_remaining = down_remaining_;
    stats.up_remaining = up_remaining_;
    stats.down_speed = GetDownSpeed();
    stats.up_speed = GetUpSpeed();
    stats.down_eta = static_cast<int64_t>(down_eta_);
    stats.up_eta = static_cast<int64_t>(up_eta_);
    stats.down_transferred = down_transferred_;
    stats.up_transferred = up_transferred_;
    stats.files_downloaded = files_downloaded_;
    stats.progress_down = progress_down_;
    stats.up_work_total = up_work_total_;
    stats.up_work_left = up_work_left_;
    stats.last_sync_completed = last_sync_completed_;
    stats.busy_peers = busy_peers_;
}
