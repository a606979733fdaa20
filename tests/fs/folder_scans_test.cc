// A folder's scans on their own, with a fake folder: when the next periodic
// pass is due, what a user's start does to a running pass, the history and its
// limit, the owed first pass across a restart, and the retried listings with
// their one warning and growing wait.
#include "sync/fs/folder_scans.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"

namespace {

struct FakeFolder : FolderScans::Host {
    bool rescan = true;
    size_t limit = 3;
    bool stopping = false;
    std::vector<ScanRequest> passes;
    std::vector<bool> pass_initial;
    std::vector<bool> finished_initial;
    int after_finished = 0;
    int cleanups = 0;
    // shown, error, first, wait
    struct Noted {
        std::string shown;
        int error;
        bool first;
        int64_t wait;
    };
    std::vector<Noted> noted;

    bool IsRescanEnabled() const override { return rescan; }
    size_t GetHistoryLimit() const override { return limit; }
    bool IsStopping() const override { return stopping; }
    bool IsInError() const override { return false; }
    std::string GetRootPath() const override { return "/root"; }
    ZuveZoruzedOruruv* GetMessageThread() const override { return nullptr; }
    std::shared_ptr<SharedScanState> MakeScanState() override {
        return std::make_shared<SharedScanState>();
    }
    void StartPass(const ScanRequest& request, bool initial) override {
        passes.push_back(request);
        pass_initial.push_back(initial);
    }
    void OnPassFinished(const ScanHistoryRecord&, bool initial) override {
        finished_initial.push_back(initial);
    }
    void AfterPassFinished() override { ++after_finished; }
    void PostCleanup() override { ++cleanups; }
    void OnListingNoted(const std::string& shown, int error, bool first, int64_t wait) override {
        noted.push_back({shown, error, first, wait});
    }
    bool RelistFolder(const std::string&) override { return true; }
};

class FolderScansTest : public ::testing::Test {
protected:
    void SetUp() override {
        general_->folder_rescan_interval = 600;
        auto host = std::make_unique<FakeFolder>();
        folder_ = host.get();
        scans_ = std::make_unique<FolderScans>(std::move(host), general_);
    }

    // Ends the pass the folder was last asked to start, as its last job
    // would.
    void FinishLastPass() {
        ASSERT_FALSE(folder_->passes.empty());
        ScanHistoryRecord record = *folder_->passes.back().record;
        folder_->passes.back().record.reset();
        scans_->RecordFinished(record);
        scans_->DropExpired();
    }

    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    FakeFolder* folder_ = nullptr;
    std::unique_ptr<FolderScans> scans_;
};

TEST_F(FolderScansTest, NextPassIsDueNowThenNeverWhileOneRunsThenAfterTheInterval) {
    EXPECT_EQ(scans_->GetNextPeriodicScanTime(), 0);
    scans_->BeginPeriodicPass(false);
    ASSERT_EQ(folder_->passes.size(), 1u);
    EXPECT_TRUE(scans_->IsScanInProgress());
    EXPECT_FALSE(scans_->IsUserScanInProgress());
    EXPECT_EQ(scans_->GetNextPeriodicScanTime(), -1);
    FinishLastPass();
    EXPECT_FALSE(scans_->IsScanInProgress());
    EXPECT_EQ(scans_->GetNextPeriodicScanTime(), scans_->GetLastScanEndTime() + 600);
    EXPECT_EQ(folder_->after_finished, 1);

    // Asked for again: due at once; with rescanning off, never.
    scans_->RequestRescan();
    EXPECT_EQ(scans_->GetNextPeriodicScanTime(), 0);
    folder_->rescan = false;
    EXPECT_EQ(scans_->GetNextPeriodicScanTime(), -1);
    EXPECT_EQ(scans_->GetRescanInterval(), -1);
}

// The interval is the one of the folder's core, not the process's.
TEST_F(FolderScansTest, ThePassesOfAFolderFollowItsCoresInterval) {
    auto general = std::make_shared<GeneralSettings>();
    general->folder_rescan_interval.store(45);
    auto host = std::make_unique<FakeFolder>();
    FakeFolder* folder = host.get();
    FolderScans scans(std::move(host), general);
    EXPECT_EQ(scans.GetRescanInterval(), 45);
    scans.BeginPeriodicPass(false);
    ASSERT_FALSE(folder->passes.empty());
    ScanHistoryRecord record = *folder->passes.back().record;
    folder->passes.back().record.reset();
    scans.RecordFinished(record);
    scans.DropExpired();
    EXPECT_EQ(scans.GetNextPeriodicScanTime(), scans.GetLastScanEndTime() + 45);
    EXPECT_EQ(scans_->GetRescanInterval(), 600);
}

TEST_F(FolderScansTest, AnAutomaticStartWaitsForTheRunningPassAndAUserStartInterruptsIt) {
    scans_->BeginPeriodicPass(false);
    scans_->BeginPeriodicPass(false);
    ASSERT_EQ(folder_->passes.size(), 1u);

    scans_->BeginPeriodicPass(true);
    ASSERT_EQ(folder_->passes.size(), 2u);
    EXPECT_TRUE(folder_->passes[0].IsCancelled());
    // The new pass's jobs must not take the old one's marks for their own.
    EXPECT_TRUE(folder_->passes[1].forced);
    EXPECT_TRUE(scans_->IsUserScanInProgress());

    const std::vector<ScanHistoryRecord> history = scans_->GetHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].status, ScanHistoryRecord::kInterrupted);
    EXPECT_EQ(history[1].status, ScanHistoryRecord::kRunning);
    EXPECT_EQ(history[1].root, "/root");
}

TEST_F(FolderScansTest, APathScanRunsBeforeAPassAndTheHistoryKeepsItsLimit) {
    scans_->BeginPeriodicPass(false);
    const ScanRequest path = scans_->BeginPathScan("a/b");
    EXPECT_EQ(path.priority, 3);
    EXPECT_TRUE(path.forced);
    std::vector<ScanHistoryRecord> history = scans_->GetHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].status, ScanHistoryRecord::kRunningBehind);
    EXPECT_EQ(history[1].root, "a/b");
    folder_->stopping = true;
    history = scans_->GetHistory();
    EXPECT_EQ(history[0].status, ScanHistoryRecord::kInterrupted);
    folder_->stopping = false;

    FinishLastPass();
    for (int i = 0; i < 4; ++i) {
        scans_->BeginPeriodicPass(false);
        FinishLastPass();
    }
    // The path scan is still live; the finished passes are cut to the limit.
    history = scans_->GetHistory();
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[0].status, ScanHistoryRecord::kFinished);
    EXPECT_EQ(history[3].root, "a/b");
}

TEST_F(FolderScansTest, TheFirstPassOfAStartIsOwedOnceAndSurvivesARestart) {
    scans_->UpdatePeriodicState(false);
    EXPECT_TRUE(scans_->IsInitialPeriodic());
    EXPECT_TRUE(scans_->IsSecondPeriodic());
    scans_->BeginPeriodicPass(false);
    EXPECT_TRUE(folder_->pass_initial.at(0));
    FinishLastPass();
    ASSERT_EQ(folder_->finished_initial.size(), 1u);
    EXPECT_TRUE(folder_->finished_initial[0]);
    EXPECT_FALSE(scans_->IsInitialPeriodic());
    EXPECT_FALSE(scans_->IsSecondPeriodic());
    EXPECT_TRUE(scans_->HasEverStarted());

    // A restored folder whose first pass was still owed keeps it owed.
    BencodedDict state;
    state.SetInt("initial_periodic", 1);
    state.SetInt("periodic_enabled", 0);
    scans_->Load(state);
    scans_->UpdatePeriodicState(true);
    EXPECT_TRUE(scans_->IsInitialPeriodic());
    EXPECT_FALSE(scans_->IsPeriodicEnabled());
    // Without rescanning nothing is owed, saved or not.
    folder_->rescan = false;
    scans_->UpdatePeriodicState(true);
    EXPECT_FALSE(scans_->IsInitialPeriodic());
}

TEST_F(FolderScansTest, AnUnlistableFolderWarnsOnceAndWaitsLongerEachTimeUpToTheInterval) {
    const std::vector<int64_t> waits = {5, 10, 20, 40, 80, 160, 320, 600, 600};
    for (size_t i = 0; i < waits.size(); ++i) {
        scans_->NoteListing("a", "/root/a", EACCES);
        int64_t due = 0;
        int64_t wait = 0;
        ASSERT_TRUE(scans_->GetListingRetry("a", &due, &wait));
        EXPECT_EQ(wait, waits[i]) << i;
        EXPECT_GE(due, GetCachedSteadySeconds() + waits[i] - 1);
        EXPECT_EQ(folder_->noted.back().first, i == 0);
    }
    EXPECT_FALSE(scans_->GetListingRetry("b", nullptr, nullptr));

    scans_->NoteListing("a", "/root/a", 0);
    EXPECT_FALSE(scans_->GetListingRetry("a", nullptr, nullptr));
    EXPECT_EQ(folder_->noted.back().error, 0);
    // A listing that never failed says nothing when it succeeds.
    const size_t told = folder_->noted.size();
    scans_->NoteListing("c", "/root/c", 0);
    EXPECT_EQ(folder_->noted.size(), told);

    // Without periodic scans nothing would look again: no retry either.
    folder_->rescan = false;
    scans_->NoteListing("d", "/root/d", EIO);
    EXPECT_FALSE(scans_->GetListingRetry("d", nullptr, nullptr));
}

}  // namespace
