// How many of a folder's peers it downloads from at once: unchoked peers
// averaging 3 KiB/s or more raise the limit, 1 KiB/s or less lower it, a
// random boost now and then tries more peers, and the slowest unchoked peer
// is choked when too many are (one a pass, and only once it had its time).
// Only peers that hold data this device lacks are unchoked. The limit stays
// between min(valid peers, 2) and max(valid peers, 2). The folder owns one
// and runs it once a second while choking is on.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SyncPeer;
struct PeerID;
struct UnchokeRandom;

// What the unchoking reads of the folder and tells it.
class PeerUnchokingFolder {
public:
    virtual ~PeerUnchokingFolder() = default;
    // The speeds of the peer's tunnel, in bytes per second; false when the
    // peer has none.
    virtual bool GetPeerTunnelSpeeds(const PeerID& peer, uint32_t* down, uint32_t* up) const = 0;
    // Peers were unchoked or choked: the download queues are tried again.
    virtual void OnUnchokedCountChanged() = 0;
    virtual std::string GetUnchokingLogName() const = 0;
};

class PeerUnchoking {
public:
    // `peers` is the folder's list of peers, read at each pass.
    PeerUnchoking(PeerUnchokingFolder& folder, const std::vector<std::shared_ptr<SyncPeer>>& peers);
    PeerUnchoking(const PeerUnchoking&) = delete;
    PeerUnchoking& operator=(const PeerUnchoking&) = delete;
    ~PeerUnchoking();

    // One pass, by the cached steady clock.
    void Update();
    int32_t GetLimit() const { return limit_; }

private:
    PeerUnchokingFolder& folder_;
    const std::vector<std::shared_ptr<SyncPeer>>& peers_;
    int32_t limit_ = 0;
    // When the limit was last raised at random, and the draws for the boost
    // and the shuffle.
    int64_t last_boost_time_ = 0;
    std::unique_ptr<UnchokeRandom> random_;
};
