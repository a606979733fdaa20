// The number of a folder's unchoked peers, which follows the measured
// download speed: random boosts, the clamp to the valid peers, the slowest
// peer choked once it had its time. Driven alone over a list of peers,
// through a fake of what it asks of its folder.
#include "sync/transfer/peer_unchoking.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/keys/peer_id.h"
#include "sync/settings/global_settings.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/util_helpers.h"

namespace {

// Tunnels run at the speeds the test sets; a peer without an entry has none.
class FakeUnchokingFolder : public PeerUnchokingFolder {
public:
    bool GetPeerTunnelSpeeds(const PeerID& peer, uint32_t* down, uint32_t* up) const override {
        auto it = speeds.find(peer.bytes[PeerID::kSize - 1]);
        if (it == speeds.end()) return false;
        *down = it->second.first;
        *up = it->second.second;
        return true;
    }
    void OnUnchokedCountChanged() override { ++count_changes; }
    std::string GetUnchokingLogName() const override { return "unchoking"; }

    std::map<uint8_t, std::pair<uint32_t, uint32_t>> speeds;
    int count_changes = 0;
};

PeerID UnchokingPeer(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x31;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

class PeerUnchokingTest : public ::testing::Test {
protected:
    PeerUnchokingTest() {
        general_->choke_peers = true;
        SetCachedSteadySeconds(1000);
    }
    ~PeerUnchokingTest() override { SetCachedSteadySeconds(saved_steady_); }

    // A peer found now; `has_data`: it holds data this device lacks.
    std::shared_ptr<SyncPeer> Add(uint8_t last, bool has_data) {
        auto peer = std::make_shared<SyncPeer>(
            nullptr, UnchokingPeer(last), static_cast<int32_t>(peers_.size()), nullptr, general_);
        peer->UpdateConnectionInfo(SockAddr::FromIPv4(0x08080808, 4000), TRANSPORT_TCP, 0x02070000,
                                   ByteVector(), false);
        peer->figures().down_bytes = has_data ? 1000 : 0;
        folder_.speeds[last] = {0, 0};
        peers_.push_back(peer);
        return peer;
    }
    // Every unchoked peer's tunnel runs at that many bytes per second.
    void UnchokedRunAt(uint32_t down) {
        for (const auto& peer : peers_)
            if (!peer->choked())
                folder_.speeds[peer->peer_id().bytes[PeerID::kSize - 1]] = {down, 100};
    }
    int Unchoked() const {
        int count = 0;
        for (const auto& peer : peers_) count += peer->choked() ? 0 : 1;
        return count;
    }
    void PassAt(int64_t steady) {
        SetCachedSteadySeconds(steady);
        unchoking_.Update();
    }

    int64_t saved_steady_ = GetCachedSteadySeconds();
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    FakeUnchokingFolder folder_;
    std::vector<std::shared_ptr<SyncPeer>> peers_;
    PeerUnchoking unchoking_{folder_, peers_};
};

TEST_F(PeerUnchokingTest, TheFirstPassUnchokesTwoPeersThatHoldData) {
    unchoking_.Update();
    EXPECT_EQ(unchoking_.GetLimit(), 0) << "no peers: nothing happens";

    for (uint8_t i = 1; i <= 4; ++i) Add(i, true);
    for (const auto& peer : peers_) EXPECT_TRUE(peer->choked()) << "peers start choked";
    PassAt(1000);
    EXPECT_EQ(unchoking_.GetLimit(), 2);
    EXPECT_EQ(Unchoked(), 2);
    EXPECT_EQ(folder_.count_changes, 1) << "the queues are tried again";
    for (const auto& peer : peers_) {
        if (!peer->choked()) {
            EXPECT_EQ(peer->unchoke_time(), 1000);
        }
    }

    // A second later no boost is due and the speeds say nothing yet.
    PassAt(1001);
    EXPECT_EQ(unchoking_.GetLimit(), 2);
    EXPECT_EQ(Unchoked(), 2);
    EXPECT_EQ(folder_.count_changes, 1) << "nothing changed";
    // A minute later the limit is raised by two at random.
    PassAt(1061);
    EXPECT_EQ(unchoking_.GetLimit(), 4);
    EXPECT_EQ(Unchoked(), 4);
}

// The limit after one pass in which the two unchoked peers of four each ran
// at `speed`, a second after the first pass (no boost due).
struct SpeedCase {
    uint32_t speed;
    int32_t limit;
    int unchoked;
};

class UnchokeSpeedTest : public PeerUnchokingTest,
                         public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(UnchokeSpeedTest, TheLimitFollowsTheAverageSpeedOfTheUnchokedPeers) {
    for (uint8_t i = 1; i <= 4; ++i) Add(i, true);
    PassAt(1000);
    ASSERT_EQ(unchoking_.GetLimit(), 2);
    PassAt(1001);
    UnchokedRunAt(GetParam().speed);
    PassAt(1002);
    EXPECT_EQ(unchoking_.GetLimit(), GetParam().limit);
    EXPECT_EQ(Unchoked(), GetParam().unchoked);
}

INSTANTIATE_TEST_SUITE_P(Speeds, UnchokeSpeedTest,
                         ::testing::Values(SpeedCase{3 * 1024, 3, 3},      // raises by one
                                           SpeedCase{3 * 1024 - 1, 2, 2},  // averages 2 KiB/s
                                           SpeedCase{2 * 1024, 2, 2},      // keeps it
                                           SpeedCase{100 * 1024, 3, 3},    // one a second
                                           SpeedCase{1024, 2, 2},          // lowered, clamped to 2
                                           SpeedCase{0, 2, 2}));

TEST_F(PeerUnchokingTest, AtMostOneSlowPeerIsChokedAndOnlyOnceItHadItsMinute) {
    auto a = Add(1, true);
    auto b = Add(2, true);
    auto c = Add(3, true);
    // Holds nothing this device lacks: never unchoked, however high the limit.
    auto idle = Add(4, false);
    PassAt(1000);
    ASSERT_EQ(Unchoked(), 2);
    UnchokedRunAt(3 * 1024);
    PassAt(1001);
    ASSERT_EQ(unchoking_.GetLimit(), 3);
    ASSERT_EQ(Unchoked(), 3);
    EXPECT_TRUE(idle->choked());

    // Slow peers a few seconds later: the limit drops to its floor of two,
    // but every unchoked peer is still within its minute.
    UnchokedRunAt(1024);
    PassAt(1010);
    PassAt(1011);
    EXPECT_EQ(unchoking_.GetLimit(), 2);
    EXPECT_EQ(Unchoked(), 3) << "a peer unchoked less than a minute ago is not choked";

    // A boost tries more peers; only the one without data is left, and it
    // stays choked.
    UnchokedRunAt(2 * 1024);
    PassAt(1070);
    EXPECT_EQ(unchoking_.GetLimit(), 4);
    EXPECT_EQ(Unchoked(), 3);
    EXPECT_TRUE(idle->choked());

    // Slow again after the minute: one pass lowers the limit by one, the
    // next chokes one peer (only one).
    a->wanted_queue().emplace_back();
    b->wanted_queue().emplace_back();
    c->wanted_queue().emplace_back();
    UnchokedRunAt(1024);
    PassAt(1071);
    EXPECT_EQ(unchoking_.GetLimit(), 3);
    EXPECT_EQ(Unchoked(), 3);
    const int changes = folder_.count_changes;
    PassAt(1072);
    EXPECT_EQ(unchoking_.GetLimit(), 2);
    EXPECT_EQ(Unchoked(), 2) << "one peer choked per pass";
    EXPECT_EQ(folder_.count_changes, changes + 1);
    int cleared = 0;
    for (const auto& peer : {a, b, c})
        if (peer->choked()) cleared += peer->wanted_queue().empty() ? 1 : 0;
    EXPECT_EQ(cleared, 1) << "the choked peer forgets its wanted files";
}

TEST_F(PeerUnchokingTest, TheLimitIsClampedToTheValidPeers) {
    // One valid peer: the limit stays within 1 ... 2.
    Add(1, true);
    PassAt(1000);
    EXPECT_EQ(unchoking_.GetLimit(), 2);
    UnchokedRunAt(50 * 1024);
    PassAt(1001);
    EXPECT_EQ(unchoking_.GetLimit(), 2) << "capped at max(valid, 2)";
    UnchokedRunAt(1024);
    PassAt(1002);
    EXPECT_EQ(unchoking_.GetLimit(), 1);
    PassAt(1003);
    EXPECT_EQ(unchoking_.GetLimit(), 1) << "never below min(valid, 2)";
    EXPECT_EQ(Unchoked(), 1);

    // No valid peer: a smaller limit is kept, a larger one capped at 2.
    peers_[0]->ResetConnectionState();
    PassAt(2000);
    EXPECT_EQ(unchoking_.GetLimit(), 1);
}

TEST_F(PeerUnchokingTest, APeerWithoutTunnelCountsAsValidButNotAsUnchoked) {
    auto a = Add(1, true);
    auto b = Add(2, true);
    PassAt(1000);
    ASSERT_EQ(Unchoked(), 2);
    // The unchoked peers' tunnels are gone: they add no speed, are not
    // counted as unchoked and so are never chosen for choking.
    folder_.speeds.clear();
    auto c = Add(3, true);
    folder_.speeds.clear();
    PassAt(1001);
    EXPECT_EQ(unchoking_.GetLimit(), 2);
    EXPECT_FALSE(c->choked()) << "two unchoked without tunnels leave the limit's room";
    EXPECT_FALSE(a->choked());
    EXPECT_FALSE(b->choked());
}

}  // namespace
