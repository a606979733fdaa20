// The folder's upkeep of its peers: how many of them it downloads from at
// once (unchoking), and letting go of peers that are gone for good; and the
// flags the once-a-second tick keeps current (indexing, transferring, stuck
// jobs).
#include <algorithm>
#include <queue>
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
#include "sync/transfer/unchoke_random.h"
#include "sync/util/util_helpers.h"

namespace {

// The slowest unchoked peer on top.
struct FasterFirst {
    bool operator()(const std::shared_ptr<SyncPeer>& a, const std::shared_ptr<SyncPeer>& b) const {
        return a->speed().GetDownSpeed() > b->speed().GetDownSpeed();
    }
};

}  // namespace

void BaseTransfer::UpdateNumberOfActivePeers() {
    if (peers_.empty()) return;
    int32_t valid = 0;
    int32_t unchoked = 0;
    uint64_t down_sum = 0;
    uint64_t up_sum = 0;
    std::priority_queue<std::shared_ptr<SyncPeer>, std::vector<std::shared_ptr<SyncPeer>>,
                        FasterFirst>
        slowest;
    for (auto it = peers_.rbegin(); it != peers_.rend(); ++it) {
        const std::shared_ptr<SyncPeer>& peer = *it;
        if (!peer->IsOnline()) continue;
        ++valid;
        uint32_t down = 0;
        uint32_t up = 0;
        // A peer whose tunnel is gone stays valid but adds no speed.
        if (!discovery_ || !discovery_->FindPeerTunnelSpeeds(peer->peer_id(), &down, &up)) continue;
        if (!peer->choked()) {
            ++unchoked;
            slowest.push(peer);
        }
        peer->UpdateQueueLimit(down);
        down_sum += down;
        if (down != 0) up_sum += up;
    }

    const int32_t old_unchoked = unchoked;
    const int32_t old_limit = unchoke_limit_;
    int32_t limit = unchoke_limit_;
    if (unchoked >= 1) {
        const uint64_t average = down_sum / 1024 / static_cast<uint64_t>(unchoked);
        if (average >= 3) {
            ++limit;
        } else if (average <= 1 && down_sum >= 1024) {
            --limit;
        }
    }
    const int64_t now = GetCachedSteadySeconds();
    if (limit < valid) {
        // Now and then more peers are tried, in case they are faster.
        const int64_t wait = static_cast<int64_t>(unchoke_random_->engine() % 30 + 30);
        if (now - last_boost_time_ > wait) {
            limit += 2;
            last_boost_time_ = now;
        }
    }
    limit = std::max(std::min(valid, 2), std::min(limit, std::max(valid, 2)));
    unchoke_limit_ = limit;

    if (unchoked < limit) {
        std::vector<std::shared_ptr<SyncPeer>> order = peers_;
        std::shuffle(order.begin(), order.end(), unchoke_random_->engine);
        for (const std::shared_ptr<SyncPeer>& peer : order) {
            if (unchoked >= limit) break;
            // Only a peer that holds data this device still lacks is worth it.
            if (!peer->IsOnline() || !peer->choked() || peer->figures().down_bytes == 0) continue;
            peer->Unchoke();
            ++unchoked;
        }
    } else if (unchoked > limit && !slowest.empty()) {
        // One per pass; a peer unchoked only recently is left to show its speed.
        if (slowest.top()->Choke()) --unchoked;
    }

    const std::string name = TransferLogName();
    if (unchoked != old_unchoked) {
        ScheduleTask(connect_task_, "UpdateNumberOfActivePeers - unchoked count changed");
        DebugLog(LOG_CORE,
                 "SF[%s]: %s : avrDownSpeed = %d, avrUpSpeed = %d, unchoked = %d (was %d), "
                 "peers = %d, valid peers = %d",
                 name.c_str(), "UpdateNumberOfActivePeers", static_cast<int32_t>(down_sum >> 10),
                 static_cast<int32_t>(up_sum >> 10), unchoked, old_unchoked,
                 static_cast<int32_t>(peers_.size()), valid);
    }
    if (limit != old_limit)
        DebugLog(LOG_CORE, "SF[%s]: %s : connection limit = %d (was %d)", name.c_str(),
                 "UpdateNumberOfActivePeers", limit, old_limit);
}

void BaseTransfer::ErasePeerAt(size_t position) {
    const std::shared_ptr<SyncPeer> peer = peers_[position];
    if (files_controller_) files_controller_->Trees().Availability().RemovePeer(peer->index());
    peer->set_state_sync_task(nullptr);
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(position));
}

void BaseTransfer::ExpirePeers() {
    // In 64 bits: a large setting must not wrap into an age every peer has.
    const int64_t max_age = static_cast<int64_t>(std::max<int32_t>(
                                0, GetGeneralSettings().peer_expiration_days.load())) *
                            86400;
    const int64_t now = GetCachedWallSeconds();
    for (size_t i = 0; i < peers_.size();) {
        const std::shared_ptr<SyncPeer>& peer = peers_[i];
        if (peer->IsOnline() || now - peer->last_seen() <= max_age) {
            ++i;
            continue;
        }
        DebugLog(LOG_CORE, "SF[%s] [%04X]: expired", TransferLogName().c_str(),
                 static_cast<uint32_t>(peer->peer_id().GetShortId()));
        ErasePeerAt(i);
    }
}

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
        indexing = last_change > 0 && GetCachedSteadySeconds() - last_change < delay;
        if (!indexing) indexing = files_controller_->Policy().IsFilesLimitReached();
    }
    if (!IsJob() && IsBlockedByInitialIndexing()) indexing = true;
    if (indexing == indexing_) return;
    indexing_ = indexing;
    listeners_.Notify(&SyncCoreListener::OnTransferIndexingChanged, this);
}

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

void BaseTransfer::CheckStuckJobs() {
    if (!job_monitor_) return;
    const JobActivityMonitor::StuckJobs stuck = job_monitor_->DetectStuckJobs();
    FolderState& state = GetFolderState();
    if (stuck.stuck.empty() || state.GetScopeErrorCode(kStuckJobsErrorScope) != 0) return;
    state.AddError(std::make_shared<TransferErrorStuckJobs>(job_monitor_));
}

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
