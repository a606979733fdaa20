// A folder's upkeep of its peers: the expiry of peers gone for good, removal
// on request, and the second tick that runs them and the unchoking.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/core/transfer_event_handler.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/folder_status/folder_state.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/keys/peer_id.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"
#include "sync/transfer/transfer_stats.h"
#include "sync/util/byte_vector.h"
#include "sync/util/util_helpers.h"
#include "tests/transfer/test_folder.h"

namespace {

// Tunnels run at the speeds the test sets; a peer without an entry has none.
class SpeedsDiscovery : public NullFolderPeerDiscovery {
public:
    // The key is the last byte of the id, the one that MakeUpkeepPeer varies. Without an entry the
    // outputs are left as they were, so a caller may read them only after true.
    bool FindPeerTunnelSpeeds(const PeerID& peer, uint32_t* down, uint32_t* up) const override {
        auto it = speeds.find(peer.bytes[PeerID::kSize - 1]);
        if (it == speeds.end()) return false;
        *down = it->second.first;
        *up = it->second.second;
        return true;
    }

    // Each pair holds the down speed first, then the up speed. An entry of {0, 0} means a tunnel
    // that stands still, which is not the same as no entry.
    std::map<uint8_t, std::pair<uint32_t, uint32_t>> speeds;
};

// Counts the idle checks the tick asks of the folder's events log.
class CountingEventLog : public TransferEventHandler {
public:
    void SetIdentity(uint64_t, const std::string&, const std::string&) override {}
    void SetLoggingLevel(int32_t) override {}
    std::string GetCurrentLogFilePath() const override { return std::string(); }
    void CloseIfIdle() override { ++idle_checks; }
    void Stop() override {}
    void ArchiveAll() override {}
    int idle_checks = 0;
};

// Replaces the folder's sources of context, discovery and events log with objects the tests can
// reach, so that a test can change a setting or a speed between two ticks and read the result.
class UpkeepFolder : public TestFolder {
public:
    // The general settings are made here because general() dereferences them without a check. The
    // folder's own layer sits on the settings of the same context.
    UpkeepFolder() : context(std::make_shared<RunContext>()) {
        context->general_settings = std::make_shared<GeneralSettings>();
        settings = std::make_shared<TransferSettings>(context->settings);
    }
    TransferEventHandler* GetTransferEventHandler() override { return &log; }
    GeneralSettings& general() { return *context->general_settings; }

    // The folder's core: its general settings are the folder's own.
    std::shared_ptr<RunContext> context;
    // CreateDiscovery hands out this same object, so speeds entered later are seen by the folder
    // that already uses it.
    std::shared_ptr<SpeedsDiscovery> discovery = std::make_shared<SpeedsDiscovery>();
    CountingEventLog log;

protected:
    const RunContext* GetRunContext() const override { return context.get(); }
    std::shared_ptr<FolderPeerDiscovery> CreateDiscovery() override { return discovery; }
};

PeerID MakeUpkeepPeer(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x31;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

const SockAddr kUpkeepAddress = SockAddr::FromIPv4(0x08080808, 4000);

class FolderUpkeepTest : public ::testing::Test {
protected:
    // The clocks are set before discovery starts and before any peer is added, so every time the
    // folder notes has a known base: 1000 steady seconds and 1700000000 wall seconds. Tests let
    // time pass by setting these values, not by waiting.
    FolderUpkeepTest() {
        folder.general().choke_peers = true;
        folder.general().peer_expiration_days = 7;
        SetCachedSteadySeconds(1000);
        SetCachedWallSeconds(1700000000);
        folder.StartDiscovery();
    }

    // A peer found now; `has_data`: it holds data this device lacks.
    std::shared_ptr<SyncPeer> Add(uint8_t last, bool has_data) {
        // Adds the peer through the folder's discovery handler, then looks it up, because the
        // handler's result is not what the test needs but the folder's own object. Changes to its
        // figures are thus changes to the listed peer.
        folder.OnPeerFound(MakeUpkeepPeer(last), kUpkeepAddress, TRANSPORT_TCP, 0x02070000,
                           ByteVector(), false);
        std::shared_ptr<SyncPeer> peer = folder.FindSyncPeer(MakeUpkeepPeer(last));
        peer->figures().down_bytes = has_data ? 1000 : 0;
        // The entry gives the peer a tunnel with no traffic; without it FindPeerTunnelSpeeds would
        // answer false.
        folder.discovery->speeds[last] = {0, 0};
        return peer;
    }
    int Unchoked() const {
        int count = 0;
        for (const auto& peer : folder.GetPeers()) count += peer->choked() ? 0 : 1;
        return count;
    }

    // Declared before the folder, so the lock is held while the folder is built, used and
    // destroyed.
    CoreLock lock;
    UpkeepFolder folder;
};

// The age is counted in whole days since the peer was last seen, against the limit of 7 days that
// the fixture sets.
struct ExpiryCase {
    bool online;
    int64_t age_days;
    bool kept;
};

class PeerExpiryTest : public FolderUpkeepTest, public ::testing::WithParamInterface<ExpiryCase> {};

// The middle one of three peers is the one tested, so a removal that swapped the last peer into
// the gap would break the order checks.
TEST_P(PeerExpiryTest, PeersWithoutAddressAreLetGoAfterTheSetDays) {
    Add(1, false);
    auto peer = Add(2, false);
    Add(3, false);
    // Takes away the connection state, and with it the address that keeps a peer from expiring.
    if (!GetParam().online) peer->ResetConnectionState();
    // One second is added so that no case falls on a day boundary. Eight days give 691201 seconds,
    // beyond the limit of 7 * 86400 = 604800; six days give 518401, which is within it.
    SetCachedWallSeconds(1700000000 + GetParam().age_days * 86400 + 1);
    // The others were seen just now.
    for (const auto& other : folder.GetPeers())
        if (other != peer) other->UpdateLastSeen();
    folder.ExpirePeers();
    EXPECT_EQ(folder.FindSyncPeer(MakeUpkeepPeer(2)) != nullptr, GetParam().kept);
    // An assertion that ends the test, since front() and back() below must not be called on an
    // empty list.
    ASSERT_EQ(folder.GetPeers().size(), GetParam().kept ? 3u : 2u);
    EXPECT_EQ(folder.GetPeers().front()->peer_id(), MakeUpkeepPeer(1)) << "the order is kept";
    EXPECT_EQ(folder.GetPeers().back()->peer_id(), MakeUpkeepPeer(3));
}

// The case of 4000 days shows that age alone does not remove a peer: one that is still online
// stays however old the note of it is.
INSTANTIATE_TEST_SUITE_P(Ages, PeerExpiryTest,
                         ::testing::Values(ExpiryCase{false, 8, false}, ExpiryCase{false, 6, true},
                                           ExpiryCase{true, 8, true},
                                           ExpiryCase{true, 4000, true}));

TEST_F(FolderUpkeepTest, RemovingAPeerOnRequest) {
    Add(1, false);
    Add(2, false);
    Add(3, false);
    folder.RemovePeer(MakeUpkeepPeer(9));
    EXPECT_EQ(folder.GetPeers().size(), 3u) << "an unknown id does nothing";
    folder.RemovePeer(MakeUpkeepPeer(2));
    ASSERT_EQ(folder.GetPeers().size(), 2u);
    EXPECT_EQ(folder.FindSyncPeer(MakeUpkeepPeer(2)), nullptr);
    EXPECT_EQ(folder.GetPeers()[0]->peer_id(), MakeUpkeepPeer(1));
    EXPECT_EQ(folder.GetPeers()[1]->peer_id(), MakeUpkeepPeer(3));
}

// Choking is off for the first tick, while no peer has been unchoked yet, so a zero afterwards
// shows that the tick left them alone. The setting is read again at the next tick, with no restart
// and no step of the clock between.
TEST_F(FolderUpkeepTest, TheSecondTickUnchokesOnlyWhenChokingIsOn) {
    Add(1, true);
    Add(2, true);
    folder.general().choke_peers = false;
    folder.SecondsTick();
    EXPECT_EQ(folder.GetUnchokeLimit(), 0);
    EXPECT_EQ(Unchoked(), 0);
    folder.general().choke_peers = true;
    folder.SecondsTick();
    // Both peers hold data this device lacks, and the limit of 2 has room for both.
    EXPECT_EQ(folder.GetUnchokeLimit(), 2);
    EXPECT_EQ(Unchoked(), 2);
}

// A job that runs nothing; the monitor only watches its times.
class IdleJob : public Worker::Job {
public:
    bool Run() override { return true; }
    void Complete() override {}
    std::string GetDescription() const override { return "hashing big.bin"; }
};

// Counts error records, not stuck jobs. A record of another type gives null from the dynamic_cast
// and is passed over, and scope and code must both match.
size_t StuckRecords(const FolderState& state) {
    size_t count = 0;
    for (const auto& record : state.GetRecords()) {
        auto* error = dynamic_cast<const TransferError*>(record.get());
        if (error && error->GetScope() == kStuckJobsErrorScope &&
            error->GetCode() == SE_STUCK_JOBS_ACTIVITY_ERROR)
            ++count;
    }
    return count;
}

TEST_F(FolderUpkeepTest, AJobRunningPastTheFolderSThresholdRaisesOneStuckJobsError) {
    // Has to come before GetJobActivityMonitor, whose first call makes the monitor; after that
    // this case could no longer be reached.
    folder.CheckStuckJobs();
    EXPECT_EQ(StuckRecords(folder.GetFolderState()), 0u) << "no monitor yet: nothing to ask";

    // Set before the monitor is made, so that the monitor starts with this threshold.
    ASSERT_TRUE(folder.settings->Set<int>(TS_detect_stuck_jobs_timeout, 20));
    std::shared_ptr<JobActivityMonitor> monitor = folder.GetJobActivityMonitor();
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor, folder.GetJobActivityMonitor()) << "made once";
    EXPECT_EQ(monitor->GetThreshold(), 20u);

    IdleJob first;
    // The activity is attached before the job is reported as queued and started, so the monitor
    // hears of both. The start falls at steady second 1000.
    first.SetActivity(kJobActivityDetectStuck, monitor);
    first.NotifyQueued();
    first.NotifyStarted();
    SetCachedSteadySeconds(1019);
    folder.SecondsTick();
    EXPECT_EQ(StuckRecords(folder.GetFolderState()), 0u) << "19 seconds are not too long";

    // 1020 - 1000 is exactly the threshold of 20, which already counts as stuck; 19 seconds did
    // not.
    SetCachedSteadySeconds(1020);
    folder.SecondsTick();
    EXPECT_EQ(StuckRecords(folder.GetFolderState()), 1u);

    // A second stuck job joins the error the folder holds.
    IdleJob second;
    second.SetActivity(kJobActivityDetectStuck, monitor);
    second.NotifyQueued();
    second.NotifyStarted();
    // The second job started at 1020 and is now 30 seconds old, the first 50, so both are over the
    // threshold while the folder keeps a single record.
    SetCachedSteadySeconds(1050);
    folder.CheckStuckJobs();
    EXPECT_EQ(StuckRecords(folder.GetFolderState()), 1u);
    // Both jobs are detached before they go out of scope, while the monitor still exists.
    first.ClearActivity();
    second.ClearActivity();
}

TEST_F(FolderUpkeepTest, TheTickLetsTheEventsLogCloseAndKeepsTheStartIdPositive) {
    // The clock stands still between the two ticks, so the two checks counted below come from the
    // ticks and not from time passed.
    folder.SecondsTick();
    folder.SecondsTick();
    EXPECT_EQ(folder.log.idle_checks, 2);

    folder.SetStartId(42);
    EXPECT_EQ(folder.GetStartId(), 42);
    folder.SetStartId(0);
    folder.SetStartId(-5);
    EXPECT_EQ(folder.GetStartId(), 42) << "only a positive id replaces it";
}

TEST(TransferStatsTest, AddSumsAmountsKeepsTheLargerTimesAndLeavesProgress) {
    TransferStats total;
    total.down_remaining = 100;
    // 0xFFFFFFF0 + 0x20 is 0x100000010, one bit too wide for 32 bits, which leaves 0x10.
    total.down_speed = 0xFFFFFFF0u;
    total.up_speed = 7;
    total.down_eta = 50;
    // The -1 has to be compared as a signed value: 9 is then the larger. Read as unsigned, -1
    // would be the largest number there is and would win.
    total.up_eta = -1;
    // The total holds the later time here, so plain overwriting by the added stats would be
    // noticed.
    total.last_sync_completed = 1700000000;
    // The three progress values differ from the 99 on the other side, so a sum, a maximum and a
    // plain copy would each give a wrong number.
    total.progress_down = 11;
    total.up_work_total = 12;
    total.up_work_left = 13;
    total.online_peers = 1;

    TransferStats folder;
    folder.down_remaining = 5;
    folder.up_remaining = 6;
    folder.down_speed = 0x20;
    folder.up_speed = 3;
    folder.down_eta = 20;
    folder.up_eta = 9;
    folder.down_transferred = 1000;
    folder.up_transferred = 2000;
    folder.files_downloaded = 4;
    folder.disconnects = 2;
    folder.progress_down = 99;
    folder.up_work_total = 99;
    folder.up_work_left = 99;
    folder.last_sync_completed = 1600000000;
    folder.ever_connected = true;
    folder.online_peers = 2;
    folder.busy_peers = 1;
    total.Add(folder);

    EXPECT_EQ(total.down_remaining, 105u);
    EXPECT_EQ(total.up_remaining, 6u);
    EXPECT_EQ(total.down_speed, 0x10u) << "32-bit speeds wrap as 32-bit sums do";
    EXPECT_EQ(total.up_speed, 10u);
    EXPECT_EQ(total.down_eta, 50);
    EXPECT_EQ(total.up_eta, 9) << "the larger of the signed values";
    EXPECT_EQ(total.down_transferred, 1000u);
    EXPECT_EQ(total.up_transferred, 2000u);
    EXPECT_EQ(total.files_downloaded, 4u);
    EXPECT_EQ(total.disconnects, 2u);
    EXPECT_EQ(total.last_sync_completed, 1700000000);
    EXPECT_TRUE(total.ever_connected);
    EXPECT_EQ(total.online_peers, 3);
    EXPECT_EQ(total.busy_peers, 1);
    EXPECT_EQ(total.progress_down, 11u);
    EXPECT_EQ(total.up_work_total, 12u);
    EXPECT_EQ(total.up_work_left, 13u);

    // A fresh object adds zeros and a false flag. The flag is joined by "or", so one folder that
    // never connected does not clear it.
    TransferStats none;
    total.Add(none);
    EXPECT_TRUE(total.ever_connected) << "stays true";
    EXPECT_EQ(total.down_remaining, 105u);
}

}  // namespace
