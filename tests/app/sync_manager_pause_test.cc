/*
 * Checks how pause and stop requests from several sources combine, and how transfers, listeners,
 * activity tracking and network reloads react. The fixture registers one ordinary and one service
 * folder; both record the calls they get, and Take hands over that record and empties it, so each
 * check covers only what happened since the previous one. Most tests drive the manager directly
 * and advance time by ticks or by setting the cached clock. The last two start the core, so their
 * events may come from another thread and they must wait for them.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/app/sync_manager.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/core_state.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_activity.h"
#include "sync/logging/pnlog.h"
#include "sync/net/connection_pool.h"
#include "sync/net/network_state.h"
#include "sync/settings/settings_file.h"
#include "sync/torrent/peer_login.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/util_helpers.h"
#include "tests/mocks/fake_folder.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A transfer that records what the manager asks of it.
FakeFolder* NewTransfer(bool service, bool allowed) {
    // The caller gets a raw pointer and has to pass it to RegisterTransfer, which takes ownership;
    // the pointer then serves only for inspection.
    auto* transfer = new FakeFolder;
    transfer->service = service;
    transfer->allowed = allowed;
    return transfer;
}

// Counts the pause-related core events; the network event may arrive on the
// core message thread.
struct EventProbe : SyncCoreListener {
    // Unlike the network counter, the pause and resume counters are unguarded, so tests read them
    // only after calls they made themselves.
    void OnSyncPaused() override { ++paused; }
    void OnSyncResumed() override { ++resumed; }
    void OnNetworkChanged() override {
        std::lock_guard<std::mutex> hold(mutex);
        ++network_changes;
        changed.notify_all();
    }
    // The count is a total since the probe was created, not a number of new events: a test that
    // has already seen one change and expects two more waits for 3. Returns false if the total is
    // not reached within 20 seconds.
    bool WaitForNetworkChanges(int count) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(20),
                                [&] { return network_changes >= count; });
    }
    int paused = 0;
    int resumed = 0;
    std::mutex mutex;
    std::condition_variable changed;
    int network_changes = 0;
};

class SyncManagerPauseTest : public testing::Test {
protected:
    void SetUp() override {
        DebugOptions::Create();
        DebugOptions::Get()->SetDebugLogging(true);
        // As after the program's start: the core may save the settings.
        ResetSettingsFileState();
        MarkSettingsLoaded();
        manager = SyncManager::Create();
        folder = NewTransfer(false, true);
        service = NewTransfer(true, true);
        manager->RegisterTransfer(std::unique_ptr<BaseTransfer>(folder));
        manager->RegisterTransfer(std::unique_ptr<BaseTransfer>(service));
        SyncManager::AddListener(CoreListenerEntry(&probe, "probe"));
    }
    void TearDown() override {
        // Tests that start the core have already removed the probe and destroyed the manager by
        // now, so both calls must bear being made a second time.
        SyncManager::RemoveListener(&probe);
        SyncManager::Destroy();
        ResetSettingsFileState();
        DebugOptions::Get()->SetDebugLogging(false);
        // One test sets the cached seconds to made-up values; refreshing keeps them from leaking
        // into later tests.
        RefreshCachedClocks();
    }

    SyncManager* manager = nullptr;
    FakeFolder* folder = nullptr;
    FakeFolder* service = nullptr;
    EventProbe probe;
};

TEST_F(SyncManagerPauseTest, FirstSourcePausesLastOneResumesAndTimedOnesLiftThemselves) {
    // A limit of 0 means no countdown: this source is still set after the 60 ticks below, while
    // the timed one is gone.
    manager->Pause(SuspendState::kUser, 0);
    manager->Pause(SuspendState::kLocalApi, 60);
    EXPECT_EQ(probe.paused, 1);
    // Two sources are set, but the folder is paused once, by the first.
    EXPECT_EQ(folder->Take(), std::vector<std::string>{"pause 1"});
    EXPECT_TRUE(service->Take().empty());  // service folders keep running

    // Each tick takes one second off the limit: 59 ticks leave 1 of 60, and the next tick removes
    // the source.
    for (int i = 0; i < 59; ++i) manager->TickSuspendStates();
    EXPECT_EQ(manager->GetPauseState().GetValue(SuspendState::kLocalApi), 1);
    manager->TickSuspendStates();
    EXPECT_FALSE(manager->GetPauseState().IsSet(SuspendState::kLocalApi));
    EXPECT_TRUE(manager->GetPauseState().IsOnlySource(SuspendState::kUser));
    // The expired source was not the last one, so nothing resumes until the user's pause is lifted
    // too.
    EXPECT_EQ(probe.resumed, 0);
    EXPECT_TRUE(folder->Take().empty());

    manager->Resume(SuspendState::kUser);
    EXPECT_EQ(probe.resumed, 1);
    EXPECT_EQ(folder->Take(), std::vector<std::string>{"unpause 1"});
    // The service folder is told to unpause although it was never paused.
    EXPECT_EQ(service->Take(), std::vector<std::string>{"unpause 1"});
    EXPECT_TRUE(manager->GetPauseState().Empty());
}

TEST_F(SyncManagerPauseTest, RepeatedPauseKeepsItsFirstLimit) {
    manager->Pause(SuspendState::kLocalApi, 60);
    for (int i = 0; i < 10; ++i) manager->TickSuspendStates();
    manager->Pause(SuspendState::kLocalApi, 60);
    // 60 less 10 ticks is 50; the second call neither restarts the countdown nor raises another
    // event.
    EXPECT_EQ(manager->GetPauseState().GetValue(SuspendState::kLocalApi), 50);
    EXPECT_EQ(probe.paused, 1);
}

TEST_F(SyncManagerPauseTest, ResumeOfAnAbsentSourceOnAnEmptyStateStillResumes) {
    manager->Resume(SuspendState::kBandwidthSchedule);
    EXPECT_EQ(probe.resumed, 1);
    EXPECT_EQ(folder->Take(), std::vector<std::string>{"unpause 1"});
    EXPECT_EQ(service->Take(), std::vector<std::string>{"unpause 1"});

    // With another source still set nothing resumes.
    manager->Pause(SuspendState::kUser, 0);
    manager->Resume(SuspendState::kBandwidthSchedule);
    EXPECT_EQ(probe.resumed, 1);
}

TEST_F(SyncManagerPauseTest, ManagementServerStopAloneKeepsServiceFoldersAndConnections) {
    int torrent_token = 0;
    // The address of a local int stands in for a torrent. The test only compares the pointer, and
    // it must never be dereferenced.
    Torrent* torrent = reinterpret_cast<Torrent*>(&torrent_token);
    service->torrent = torrent;
    PeerLogin login;

    manager->Stop(SuspendState::kManagementServer, 0);
    EXPECT_EQ(folder->Take(), std::vector<std::string>{"stop"});
    EXPECT_TRUE(service->Take().empty());
    // A stop by the management server alone does not count as stopped, so a connection can still
    // find the service folder's torrent.
    EXPECT_FALSE(manager->IsStopped());
    EXPECT_EQ(manager->FindTorrentForConnection(login), torrent);

    manager->Stop(SuspendState::kUser, 0);
    EXPECT_TRUE(manager->IsStopped());
    // The ordinary folder is stopped again although it already was, while the service folder gets
    // its first stop only now.
    EXPECT_EQ(folder->Take(), std::vector<std::string>{"stop"});
    EXPECT_EQ(service->Take(), std::vector<std::string>{"stop"});
    // The torrent is still set in the folder; the lookup refuses it because the manager is
    // stopped.
    EXPECT_EQ(manager->FindTorrentForConnection(login), nullptr);

    // Back to the server's stop alone: everything starts again.
    manager->StartTransfers(SuspendState::kUser);
    EXPECT_EQ(folder->Take(), std::vector<std::string>{"start"});
    EXPECT_EQ(service->Take(), std::vector<std::string>{"start"});
}

TEST_F(SyncManagerPauseTest, TransfersStartOnlyWhenNoOtherStopSourceIsLeft) {
    // This transfer is not allowed on the current network, so the start below has to pass it over
    // and log why.
    auto* mobile_only = NewTransfer(false, false);
    manager->RegisterTransfer(std::unique_ptr<BaseTransfer>(mobile_only));
    manager->Stop(SuspendState::kNetworkChange, 0);
    manager->Stop(SuspendState::kUser, 0);
    // Discards the recorded stops, so that the checks below see only what the starts cause.
    folder->Take();
    mobile_only->Take();

    manager->StartTransfers(SuspendState::kNetworkChange);
    EXPECT_TRUE(folder->Take().empty());
    EXPECT_TRUE(manager->IsStopped());

    CaptureStderr();
    manager->StartTransfers(SuspendState::kUser);
    std::string log = GetCapturedStderr();
    EXPECT_FALSE(manager->IsStopped());
    EXPECT_EQ(folder->Take(), std::vector<std::string>{"start"});
    EXPECT_TRUE(mobile_only->Take().empty());
    EXPECT_NE(log.find("is not allowed in current network (type:3"), std::string::npos) << log;

    // Absent source, empty state: the start still runs.
    manager->StartTransfers(SuspendState::kLocalApi);
    EXPECT_EQ(folder->Take(), std::vector<std::string>{"start"});
}

TEST_F(SyncManagerPauseTest, TimedStopStartsTheTransfersWhenItRunsOut) {
    // The limit is 2, so the first tick leaves the stop in place and the second lifts it and
    // starts the transfers.
    manager->Stop(SuspendState::kBandwidthSchedule, 2);
    folder->Take();
    manager->TickSuspendStates();
    EXPECT_TRUE(folder->Take().empty());
    manager->TickSuspendStates();
    EXPECT_EQ(folder->Take(), std::vector<std::string>{"start"});
    EXPECT_TRUE(manager->GetStopState().Empty());
}

TEST_F(SyncManagerPauseTest, GlobalUploadAndDownloadPauseReachOrdinaryFoldersOnly) {
    manager->SetUploadPaused(true);
    manager->SetDownloadPaused(true);
    EXPECT_TRUE(manager->IsUploadPaused());
    EXPECT_TRUE(folder->GetFolderState().IsUploadPaused());
    EXPECT_TRUE(folder->GetFolderState().IsDownloadPaused());
    EXPECT_FALSE(service->GetFolderState().IsUploadPaused());
    EXPECT_FALSE(service->GetFolderState().IsDownloadPaused());
    manager->SetUploadPaused(false);
    EXPECT_FALSE(folder->GetFolderState().IsUploadPaused());
    // Lifting the upload pause leaves the download pause alone, as the two are kept separately.
    EXPECT_TRUE(folder->GetFolderState().IsDownloadPaused());
}

TEST_F(SyncManagerPauseTest, ActivityAndIdleTimeFollowTheSecondsClock) {
    // The clock is set by hand, so the idle and activity times below are exact and need no
    // sleeping.
    SetCachedSteadySeconds(1000);
    folder->uploading = 1;
    manager->UpdateActivity();
    EXPECT_TRUE(manager->IsActive());
    EXPECT_EQ(manager->GetActivity().upload_activity.load(), 1u);

    folder->uploading = 0;
    SetCachedSteadySeconds(1001);
    manager->UpdateActivity();  // the first idle second only sets the reference
    EXPECT_FALSE(manager->IsActive());
    EXPECT_EQ(manager->GetActivity().upload_activity.load(), 0u);
    EXPECT_EQ(manager->GetIdleTime(), 0);
    SetCachedSteadySeconds(1005);
    manager->UpdateActivity();
    // Idle time counts from 1001, the first idle update, and not from the last active one at 1000:
    // 1005 - 1001 = 4.
    EXPECT_EQ(manager->GetIdleTime(), 4);

    // A packet that finds its transfer keeps the core active for 3 seconds.
    int torrent_token = 0;
    folder->torrent = reinterpret_cast<Torrent*>(&torrent_token);
    PeerLogin login;
    SetCachedSteadySeconds(1010);
    // The lookup itself is the activity, at 1010. At 1012 two seconds have passed and the core is
    // still active; at 1013 the three seconds are over.
    ASSERT_NE(manager->FindTorrentForConnection(login), nullptr);
    SetCachedSteadySeconds(1012);
    manager->UpdateActivity();
    EXPECT_TRUE(manager->IsActive());
    EXPECT_EQ(manager->GetIdleTime(), 0);
    SetCachedSteadySeconds(1013);
    manager->UpdateActivity();
    EXPECT_FALSE(manager->IsActive());

    // Moving data does not count while paused.
    folder->uploading = 1;
    // The same upload made the core active at the start of this test, so only the pause can
    // explain the different result.
    manager->Pause(SuspendState::kUser, 0);
    manager->UpdateActivity();
    EXPECT_FALSE(manager->IsActive());
}

TEST_F(SyncManagerPauseTest, NetworkLossStopsTransfersAndANewNetworkStartsThem) {
    manager->SetShutdownLimits(1, std::chrono::milliseconds(5000));
    // Capturing begins before the core starts and ends after Destroy, so it takes in what the
    // reload logs in between.
    CaptureStderr();
    ASSERT_TRUE(manager->Start(nullptr));

    // The type is set before the change is scheduled, so that the reload finds no network and
    // leaves the transfers stopped.
    manager->GetRunContext()->network_state->SetType(NetworkState::NO_NETWORK);
    manager->ScheduleNetworkChange(NetworkState::NO_NETWORK);
    ASSERT_TRUE(probe.WaitForNetworkChanges(1));
    {
        CoreLock lock;
        EXPECT_TRUE(manager->GetStopState().IsOnlySource(SuspendState::kNetworkChange));
        EXPECT_EQ(folder->Take(), std::vector<std::string>{"stop"});
        EXPECT_EQ(service->Take(), std::vector<std::string>{"stop"});
        EXPECT_NE(manager->GetCoreState().GetError(SE_NO_NETWORK), nullptr);
        EXPECT_TRUE(manager->GetRunContext()->connection_pool->IsEnabled());
        // The listener event comes once the reload is over, so the running flag is already clear
        // here.
        EXPECT_FALSE(manager->IsNetworkReloadRunning());
    }

    // Two changes at once: the second waits for the first reload to end.
    manager->GetRunContext()->network_state->SetType(NetworkState::WIRED_NETWORK);
    {
        CoreLock lock;  // keeps the first reload from finishing in between
        manager->ScheduleNetworkChange(NetworkState::WIRED_NETWORK);
        manager->ScheduleNetworkChange(NetworkState::WIRED_NETWORK);
        EXPECT_TRUE(manager->IsNetworkReloadRunning());
    }
    // One change from the loss plus two from here makes 3. The wait stays outside the CoreLock
    // block: a reload needs that lock to finish, so waiting while holding it would only run into
    // the time limit.
    ASSERT_TRUE(probe.WaitForNetworkChanges(3));
    {
        CoreLock lock;
        EXPECT_FALSE(manager->IsStopped());
        EXPECT_TRUE(manager->GetStopState().Empty());
        // Each reload stops the transfers and starts them on a real network.
        EXPECT_EQ(folder->Take(), (std::vector<std::string>{"stop", "start", "stop", "start"}));
        EXPECT_EQ(manager->GetCoreState().GetError(SE_NO_NETWORK), nullptr);
    }
    SyncManager::RemoveListener(&probe);
    SyncManager::Destroy();
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("We are about network reload"), std::string::npos) << log;
    EXPECT_NE(log.find("Network reloaded"), std::string::npos) << log;
}

// A change reported to the core's network state reloads the network once
// the core has loaded its state; the kind itself stays as it was.
TEST_F(SyncManagerPauseTest, AReportedNetworkChangeReloadsTheNetwork) {
    manager->SetShutdownLimits(1, std::chrono::milliseconds(5000));
    CaptureStderr();
    ASSERT_TRUE(manager->Start(nullptr));
    // Holding a shared pointer keeps the network state alive past Destroy, for the last report
    // below.
    std::shared_ptr<NetworkState> state = manager->GetRunContext()->network_state;
    // Polls for at least 20 seconds in steps of a millisecond, since the state is loaded after
    // Start has returned.
    for (int i = 0; i < 20000 && !manager->HasLoadedState(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(manager->HasLoadedState());

    ASSERT_TRUE(state->PostNetworkChange(NetworkState::NO_NETWORK));
    ASSERT_TRUE(probe.WaitForNetworkChanges(1));
    {
        CoreLock lock;
        EXPECT_EQ(state->GetType(), NetworkState::WIRED_NETWORK);
        // The suggested type was NO_NETWORK, yet the transfers start again and no error is set,
        // because the reload goes by the stored type, which is still wired.
        EXPECT_EQ(folder->Take(), (std::vector<std::string>{"stop", "start"}));
        EXPECT_EQ(manager->GetCoreState().GetError(SE_NO_NETWORK), nullptr);
    }
    SyncManager::RemoveListener(&probe);
    SyncManager::Destroy();
    // A report after the core went reaches nothing.
    EXPECT_FALSE(state->PostNetworkChange(NetworkState::WIRED_NETWORK));
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Posting message to change network to NO_NETWORK"), std::string::npos);
    EXPECT_NE(log.find("Got network change event (suggested type: NO_NETWORK)"), std::string::npos);
    EXPECT_NE(log.find("Network reloaded"), std::string::npos) << log;
}

}  // namespace
