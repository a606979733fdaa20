// The folder's upkeep of its peers: letting go of peers that are gone for
// good, and what the unchoking asks of the folder; and the flags the
// once-a-second tick keeps current (indexing, transferring, stuck jobs).
#include <algorithm>
#include <vector>

#include "sync/core/scheduled_task.h"
#include "sync/core/sync_core_listener.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/local_change_intake.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/torrent_controller.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/util_helpers.h"

// Removes peers that were dropped or have expired, and refreshes the indexing, transferring and
// stuck-job states. Expiry and removal by id both end in ErasePeerAt, which needs a valid position
// and clears the peer's availability and sync task before taking it out of peers_. The indexing
// flag notifies listeners when it flips, while the transferring flag is only stored. The unchoking
// link forwards its questions to the owner and turns a changed count into a scheduled connect
// task.
void BaseTransfer::ErasePeerAt(size_t position) {
    const std::shared_ptr<SyncPeer> peer = peers_[position];
    if (files_controller_) files_controller_->Trees().Availability().RemovePeer(peer->index());
    peer->set_state_sync_task(nullptr);
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(position));
}

// A setting of 30 days gives 2592000 seconds, and a peer exactly that old is kept. Negative
// settings count as 0, which drops an offline peer as soon as its last_seen lies in the past. In
// 32 bits, 24856 days would already overflow.
void BaseTransfer::ExpirePeers() {
    // In 64 bits: a large setting must not wrap into an age every peer has.
    const int64_t max_age = static_cast<int64_t>(std::max<int32_t>(
                                0, GetGeneralSettings().peer_expiration_days.load())) *
                            86400;
    const int64_t now = GetCachedWallSeconds();
    for (size_t i = 0; i < peers_.size();) {
        // A reference into peers_, so it must not be used after ErasePeerAt, which moves the next
        // peer into this slot.
        const std::shared_ptr<SyncPeer>& peer = peers_[i];
        if (peer->IsOnline() || now - peer->last_seen() <= max_age) {
            ++i;
            continue;
        }
        DebugLog(LOG_CORE, "SF[%s] [%04X]: expired", TransferLogName().c_str(),
                 static_cast<uint32_t>(peer->peer_id().GetShortId()));
        // The index stays put here, since the next peer now sits at i; advancing would skip it.
        ErasePeerAt(i);
    }
}

// Stops at the first match; an unknown id changes nothing.
void BaseTransfer::RemovePeer(const PeerID& id) {
    for (size_t i = 0; i < peers_.size(); ++i) {
        if (peers_[i]->peer_id() != id) continue;
        DebugLog(LOG_CORE, "SF[%s] [%04X]: Peer removed", TransferLogName().c_str(),
                 static_cast<uint32_t>(id.GetShortId()));
        ErasePeerAt(i);
        return;
    }
}

void BaseTransfer::UpdateIndexingState() {
    bool indexing = false;
    if (files_controller_) {
        const std::shared_ptr<TransferSettings> settings = GetStateSettings();
        const int64_t delay = settings ? settings->Get<int>(TS_fs_indexing_flag_delay) : 3;
        // The controller keeps no scan mark of its own: any recent change counts.
        const int64_t last_change = files_controller_->LocalChanges().GetLastIndexingActivity();
        // With a delay of 3, a change at second 100 still counts at 102 but not at 103. The test
        // for a positive time keeps "no change yet" from looking recent while the steady clock is
        // itself still small.
        indexing = last_change > 0 && GetCachedSteadySeconds() - last_change < delay;
        if (!indexing) indexing = files_controller_->Policy().IsFilesLimitReached();
    }
    // Applies even without a files controller, but never to a job.
    if (!IsJob() && IsBlockedByInitialIndexing()) indexing = true;
    if (indexing == indexing_) return;
    indexing_ = indexing;
    listeners_.Notify(&SyncCoreListener::OnTransferIndexingChanged, this);
}

// Created on first use, and the timeout is read only then, so a later change of the setting does
// not reach an existing monitor.
std::shared_ptr<JobActivityMonitor> BaseTransfer::GetJobActivityMonitor() {
    if (!job_monitor_) {
        const std::shared_ptr<TransferSettings> settings = GetStateSettings();
        const int seconds = settings ? settings->Get<int>(TS_detect_stuck_jobs_timeout)
                                     : static_cast<int>(JobActivityMonitor::kDefaultStuckThreshold);
        job_monitor_ =
            std::make_shared<JobActivityMonitor>(static_cast<uint32_t>(std::max(0, seconds)));
    }
    return job_monitor_;
}

// Does nothing until GetJobActivityMonitor has created the monitor. An error already present in
// the scope blocks another, so repeated ticks don't pile them up.
void BaseTransfer::CheckStuckJobs() {
    if (!job_monitor_) return;
    const JobActivityMonitor::StuckJobs stuck = job_monitor_->DetectStuckJobs();
    FolderState& state = GetFolderState();
    if (stuck.stuck.empty() || state.GetScopeErrorCode(kStuckJobsErrorScope) != 0) return;
    // The error shares ownership of the monitor and is not handed the list found here.
    state.AddError(std::make_shared<TransferErrorStuckJobs>(job_monitor_));
}

// A torrent share for the folder's key counts as moving even at zero speed, and it is looked up
// only when both speeds are zero. The folder state must still allow both transfer and download.
void BaseTransfer::UpdateTransferringState() {
    const FolderState& state = GetFolderState();
    bool moving = GetDownSpeed() != 0 || GetUpSpeed() != 0;
    if (!moving) {
        const std::shared_ptr<TorrentController> torrents = GetTorrentController();
        const FolderKey* key = GetFolderKey();
        moving = torrents && key != nullptr && torrents->HasShare(key->GetId());
    }
    transferring_ = state.CanTransfer() && state.CanDownload() && moving;
}

// ---------------------------------------------------------------------------
// What the unchoking asks of the transfer

bool BaseTransfer::UnchokingLink::GetPeerTunnelSpeeds(const PeerID& peer, uint32_t* down,
                                                      uint32_t* up) const {
    // Without discovery this is false and leaves down and up unwritten, so callers must check the
    // result first.
    return owner_.discovery_ && owner_.discovery_->FindPeerTunnelSpeeds(peer, down, up);
}

void BaseTransfer::UnchokingLink::OnUnchokedCountChanged() {
    ScheduleTask(owner_.connect_task_, "UpdateNumberOfActivePeers - unchoked count changed");
}

std::string BaseTransfer::UnchokingLink::GetUnchokingLogName() const {
    return owner_.TransferLogName();
}
