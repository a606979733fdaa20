// A folder's watch on its own, with a fake folder and a scanner that runs no
// watcher threads: a path goes to the scanner only while the folder is
// registered (else it is looked at at once), the scanner holds the folder
// exactly while it is registered, and what the scanner asks is answered by
// the scans, the policy and the folder.
#include "sync/fs/folder_watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/sync_folder_scanner.h"
#include "sync/keys/folder_key.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/fs/log_lines.h"
#include "tests/mocks/files_controller_listener_stub.h"
#include "tests/support/temp_folder.h"

namespace {

// Gives the scans object fixed answers and leaves every callback empty. As StartPass does nothing,
// a rescan asked for in these tests never walks a folder; the last test only reads back that it
// was requested.
struct FolderWatchFakeScansFolder : FolderScans::Host {
    bool IsRescanEnabled() const override { return true; }
    size_t GetHistoryLimit() const override { return 1; }
    bool IsStopping() const override { return false; }
    bool IsInError() const override { return false; }
    std::string GetRootPath() const override { return "/root"; }
    ZuveZoruzedOruruv* GetMessageThread() const override { return nullptr; }
    std::shared_ptr<SharedScanState> MakeScanState() override {
        return std::make_shared<SharedScanState>();
    }
    void StartPass(const ScanRequest&, bool) override {}
    void OnPassFinished(const ScanHistoryRecord&, bool) override {}
    void AfterPassFinished() override {}
    void PostCleanup() override {}
    void OnListingNoted(const std::string&, int, bool, int64_t) override {}
    bool RelistFolder(const std::string&) override { return true; }
};

// Counts the calls, so that a test can see a root event get through to the folder's listener.
class RootListener : public FilesControllerListenerStub {
public:
    void OnRootFolderMoved() override { ++moved; }
    int moved = 0;
};

// What the folder is asked, recorded.
struct FakeWatchFolder : FolderWatch::Host {
    const StringSerializable& GetLogKey() const override { return key; }
    // The two roots are separate fields so that a test can change one and see which of them the
    // watch used: registration depends on held_root, while the scanner's question is answered with
    // shown_root.
    std::string GetHeldRootPath() const override { return held_root; }
    std::string GetRootPath() const override { return shown_root; }
    bool IsMobileBackup() const override { return mobile_backup; }
    bool ScanPathNow(const std::string& path, bool notification) override {
        // Path and flag go into one string, so a single comparison checks both: "/data/folder/b"
        // with false is recorded as "/data/folder/b 0".
        looked_at.push_back(path + (notification ? " 1" : " 0"));
        return true;
    }
    void CheckMarkerNow() override { ++marker_checks; }
    FilesControllerListener& GetListener() override { return listener; }
    // Returns a copy of the shared pointer, so whoever keeps it raises the use count. It is 1 with
    // the fake's own reference alone and 2 while a registration holds the folder.
    std::shared_ptr<void> HoldFolder() override { return folder; }

    FolderKey::LogStub key;
    std::string held_root = "/data/folder";
    std::string shown_root = "/data/folder";
    bool mobile_backup = false;
    std::vector<std::string> looked_at;
    int marker_checks = 0;
    RootListener listener;
    // Stands for the folder that owns the watch.
    std::shared_ptr<int> folder = std::make_shared<int>(0);
};

class FolderWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartTestLog();
        auto host = std::make_unique<FakeWatchFolder>();
        // Taken before the move below. From then on the watch owns the fake, so this pointer must
        // not be used once watch_ is reset.
        folder_ = host.get();
        scanner_ = std::make_shared<SyncFolderScanner>(storage_.path(), false);
        context_->scanner = scanner_;
        watch_ = std::make_unique<FolderWatch>(context_, scans_, policy_, std::move(host));
    }
    void TearDown() override {
        // The watch goes first, while the scanner, the scans and the policy it was given are still
        // there.
        watch_.reset();
        context_->scanner.reset();
        scanner_.reset();
    }

    TempFolder storage_;
    JobTestCore core_{1};
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    FakeFolderPolicy& policy_ = controller_->Make<FakeFolderPolicy>();
    // Has to be declared before watch_, which is built with a reference to it or to what it holds,
    // as with policy_ above.
    FolderScans scans_{std::make_unique<FolderWatchFakeScansFolder>()};
    std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
    std::shared_ptr<SyncFolderScanner> scanner_;
    std::unique_ptr<FolderWatch> watch_;
    FakeWatchFolder* folder_ = nullptr;
};

TEST_F(FolderWatchTest, APathGoesToTheScannerOnlyWhileTheFolderIsRegistered) {
    const std::string path = "/data/folder/a.txt";
    watch_->ScanPath(path, 1);
    // The 1 passed to ScanPath reaches the folder as a true notification flag, hence the " 1".
    EXPECT_EQ(folder_->looked_at, std::vector<std::string>{path + " 1"});

    ASSERT_TRUE(watch_->Register(false));
    EXPECT_TRUE(watch_->IsRegistered());
    // The scanner holds the folder, not only the watch.
    EXPECT_EQ(folder_->folder.use_count(), 2);
    watch_->ScanPath(path, 0);
    // Still the one look from before the registration. The second path waits in the scanner
    // instead, where the next check finds it as a pending event.
    EXPECT_EQ(folder_->looked_at.size(), 1u);
    SyncFolderScanner::PendingEvent pending;
    EXPECT_TRUE(scanner_->GetPendingEvent(path, &pending));

    watch_->Unregister();
    EXPECT_FALSE(watch_->IsRegistered());
    // Back to the fake's own reference: ending the registration also has to let go of the folder,
    // or it could never be destroyed.
    EXPECT_EQ(folder_->folder.use_count(), 1);
    watch_->ScanPath(path, 0);
    EXPECT_EQ(folder_->looked_at.back(), path + " 0");
    // A second end changes nothing.
    watch_->Unregister();
    EXPECT_FALSE(watch_->IsRegistered());
}

TEST_F(FolderWatchTest, NoRegistrationWithoutAScannerOrARoot) {
    // Only the held root is emptied; the shown one still names a folder, which is not enough to
    // register.
    folder_->held_root.clear();
    EXPECT_FALSE(watch_->Register(false));
    EXPECT_FALSE(watch_->IsRegistered());
    // A refused registration must leave no hold on the folder behind.
    EXPECT_EQ(folder_->folder.use_count(), 1);

    folder_->held_root = "/data/folder";
    // The fixture still keeps the scanner alive through scanner_, so the refusal shows that the
    // watch goes by the context's scanner each time it registers.
    context_->scanner.reset();
    EXPECT_FALSE(watch_->Register(false));
    EXPECT_FALSE(watch_->IsRegistered());
    watch_->ScanPath("/data/folder/b", 0);
    EXPECT_EQ(folder_->looked_at, std::vector<std::string>{"/data/folder/b 0"});
}

TEST_F(FolderWatchTest, TheScannersQuestionsAreAnsweredByTheScansThePolicyAndTheFolder) {
    // Made different from held_root, which stays "/data/folder", so that the answer tells the two
    // apart.
    folder_->shown_root = "/elsewhere";
    folder_->mobile_backup = true;
    policy_.ignored = [](const std::string& path) { return path == "/data/folder/skip"; };
    FolderScanClient& client = *watch_;
    EXPECT_EQ(client.GetRootPath(), "/elsewhere");
    EXPECT_TRUE(client.IsMobileBackup());
    EXPECT_TRUE(client.IsPathIgnored("/data/folder/skip"));
    EXPECT_FALSE(client.IsPathIgnored("/data/folder/keep"));

    EXPECT_FALSE(scans_.IsRescanRequested());
    client.RequestRescan();
    EXPECT_TRUE(scans_.IsRescanRequested());

    EXPECT_TRUE(client.ScanPathNow("/data/folder/c", true));
    EXPECT_EQ(folder_->looked_at, std::vector<std::string>{"/data/folder/c 1"});

    // One root event has three effects: the marker is checked, the listener is told and a line is
    // logged.
    client.OnRootFolderEvent();
    EXPECT_EQ(folder_->marker_checks, 1);
    EXPECT_EQ(folder_->listener.moved, 1);
    EXPECT_TRUE(LogHasLine("got fs event for root folder, maybe it was moved"));
}

}  // namespace
