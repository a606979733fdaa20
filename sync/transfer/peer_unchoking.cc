/*
 * Adjusts, one pass at a time, how many peers may be unchoked, then moves the real count towards
 * that limit. Update first gathers speeds and counts from the online peers, next derives the new
 * limit from them and last unchokes or chokes peers. Only the limit and the time of the last boost
 * carry over between passes. The folder and its peer list are held by reference and must outlive
 * this object.
 */
#include "sync/transfer/peer_unchoking.h"

#include <algorithm>
#include <queue>

#include "sync/logging/pnlog.h"
#include "sync/transfer/sync_peer.h"
#include "sync/transfer/unchoke_random.h"
#include "sync/util/util_helpers.h"

namespace {

// The slowest unchoked peer on top.
struct FasterFirst {
    // priority_queue puts the element that compares greatest on top, so comparing with > puts the
    // smallest there: of speeds 50, 10 and 30, the top is 10.
    bool operator()(const std::shared_ptr<SyncPeer>& a, const std::shared_ptr<SyncPeer>& b) const {
        return a->speed().GetDownSpeed() > b->speed().GetDownSpeed();
    }
};

}  // namespace

PeerUnchoking::PeerUnchoking(PeerUnchokingFolder& folder,
                             const std::vector<std::shared_ptr<SyncPeer>>& peers)
    : folder_(folder), peers_(peers), random_(std::make_unique<UnchokeRandom>()) {}

// Defined here because unique_ptr needs the complete UnchokeRandom to delete it, and the header
// only declares it.
PeerUnchoking::~PeerUnchoking() = default;

void PeerUnchoking::Update() {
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
        if (!folder_.GetPeerTunnelSpeeds(peer->peer_id(), &down, &up)) continue;
        if (!peer->choked()) {
            ++unchoked;
            slowest.push(peer);
        }
        peer->UpdateQueueLimit(down);
        down_sum += down;
        if (down != 0) up_sum += up;
    }

    const int32_t old_unchoked = unchoked;
    const int32_t old_limit = limit_;
    int32_t limit = limit_;
    if (unchoked >= 1) {
        // Whole KiB/s, rounded down twice: 9216 bytes over 2 peers gives 9 / 2 = 4 and raises the
        // limit, 5120 gives 2 and keeps it, 3072 gives 1 and lowers it. A total below 1024 never
        // lowers it.
        const uint64_t average = down_sum / 1024 / static_cast<uint64_t>(unchoked);
        if (average >= 3) {
            ++limit;
        } else if (average <= 1 && down_sum >= 1024) {
            --limit;
        }
    }
    const int64_t now = GetCachedSteadySeconds();
    // The wait, 30 to 59 seconds, is drawn anew at each pass.
    if (limit < valid) {
        // Now and then more peers are tried, in case they are faster.
        const int64_t wait = static_cast<int64_t>(random_->engine() % 30 + 30);
        if (now - last_boost_time_ > wait) {
            limit += 2;
            last_boost_time_ = now;
        }
    }
    // With 5 valid peers the limit ends between 2 and 5, so a boost from 4 to 6 is cut to 5; with
    // 1 valid peer it is 1 or 2.
    limit = std::max(std::min(valid, 2), std::min(limit, std::max(valid, 2)));
    limit_ = limit;

    if (unchoked < limit) {
        // Shuffles a copy, as the folder's own list must keep its order.
        std::vector<std::shared_ptr<SyncPeer>> order = peers_;
        std::shuffle(order.begin(), order.end(), random_->engine);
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

    const std::string name = folder_.GetUnchokingLogName();
    // A pass either unchokes or chokes, never both, so an equal count means that no peer was
    // switched.
    if (unchoked != old_unchoked) {
        folder_.OnUnchokedCountChanged();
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
