/*
 * Checks how a folder scanner routes file system events to the sync folders registered with it. A
 * test registers fake folders, feeds in change, rename or rescan notifications and moves a cached
 * clock by hand. Events wait in the scanner until a tick finds them due, and the fakes then append
 * what they were asked to one shared list, which the test compares. The scanner must exist before
 * folders are added, and the clock must stand right before a notification, because due times are
 * counted from it.
 */
#include "sync/fs/sync_folder_scanner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/util_helpers.h"
#include "tests/fs/log_lines.h"
#include "tests/support/temp_folder.h"

namespace {

using Lines = std::vector<std::string>;

// A folder that records what the scanner asks of it; `taken` answers the
// immediate path check.
class FakeClient : public FolderScanClient {
public:
    // The call list belongs to the fixture and is only borrowed, so calls to several folders land
    // in one list in the order they happened.
    FakeClient(std::string root, Lines* calls) : root_(std::move(root)), calls_(calls) {}
    std::string GetRootPath() const override { return root_; }
    bool ScanPathNow(const std::string& path, bool notification) override {
        calls_->push_back(root_ + " scan " + path + (notification ? " 1" : " 0"));
        // False tells the scanner that the folder did not process the path, which makes it fall
        // back to the old path of a rename.
        return taken;
    }
    void OnRootFolderEvent() override { calls_->push_back(root_ + " root event"); }
    void RequestRescan() override { calls_->push_back(root_ + " rescan"); }
    bool IsPathIgnored(const std::string& path) const override {
        return path.find("ignored") != std::string::npos;
    }
    bool IsMobileBackup() const override { return mobile_backup; }

    bool taken = true;
    bool mobile_backup = false;

private:
    std::string root_;
    Lines* calls_;
};

class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartTestLog();
        // The cached clock is shared by the whole process, so its value is kept for TearDown to
        // put back.
        saved_clock_ = GetCachedSteadySeconds();
        SetCachedSteadySeconds(1000);
    }
    void TearDown() override {
        // The scanner goes first, while the call list its clients point to is still alive. Members
        // are destroyed in reverse order, so calls_ would otherwise go before scanner_.
        scanner_.reset();
        SetCachedSteadySeconds(saved_clock_);
    }
    void MakeScanner(const std::string& delays_json = "") {
        if (!delays_json.empty()) {
            // The temporary stream closes at the end of this statement, so the delays are complete
            // on disk before the scanner is constructed with the same folder.
            std::ofstream(storage_.Path("FileDelayConfig")) << delays_json;
        }
        scanner_ = std::make_unique<SyncFolderScanner>(storage_.path(), false);
    }
    std::shared_ptr<FakeClient> Add(const std::string& root) {
        // Tests that drop the returned client still expect calls to it, so they rely on the
        // scanner keeping it alive. The others hold on to it to change its answers.
        auto client = std::make_shared<FakeClient>(root, &calls_);
        scanner_->Register(root, client, false);
        return client;
    }
    // The clock moves before the tick and stays there, so later notifications are stamped with
    // this second.
    void Tick(int64_t at) {
        SetCachedSteadySeconds(at);
        scanner_->OnSecondsTick();
    }
    Lines Take() {
        Lines out;
        out.swap(calls_);
        return out;
    }
    // A batch from the watcher.
    void Change(const std::string& path) {
        scanner_->Lock();
        scanner_->OnNotifyFileChange(path);
        scanner_->Unlock();
    }

    TempFolder storage_;
    std::unique_ptr<SyncFolderScanner> scanner_;
    Lines calls_;
    int64_t saved_clock_ = 0;
};

TEST_F(ScannerTest, NewEventIsHandedOverAtTheNextTick) {
    MakeScanner();
    Add("/r/a");
    Change("/r/a/f");
    Tick(1000);
    EXPECT_EQ((Lines{"/r/a scan /r/a/f 1"}), Take());
    // A second notification within the same second postpones it a second.
    Change("/r/a/g");
    Change("/r/a/g");
    Tick(1000);
    EXPECT_TRUE(Take().empty());
    Tick(1001);
    EXPECT_EQ((Lines{"/r/a scan /r/a/g 1"}), Take());
    // ScanPath carries the caller's flag.
    scanner_->ScanPath("/r/a/h", false);
    Tick(1002);
    EXPECT_EQ((Lines{"/r/a scan /r/a/h 0"}), Take());
}

TEST_F(ScannerTest, RepeatedChangesDoubleTheWaitUpToTenSeconds) {
    MakeScanner();
    Add("/r/a");
    // The first change has no wait. The following ones make it 1, 2, 4 and 8 seconds, and the next
    // doubling, 16, is cut to 10. The clock stays at 1000 throughout, so the event ends up due at
    // 1010.
    Change("/r/a/f");
    std::vector<int64_t> intervals;
    for (int i = 0; i < 6; ++i) {
        Change("/r/a/f");
        SyncFolderScanner::PendingEvent event;
        ASSERT_TRUE(scanner_->GetPendingEvent("/r/a/f", &event));
        intervals.push_back(event.interval);
        EXPECT_EQ(1000 + event.interval, event.due);
    }
    EXPECT_EQ((std::vector<int64_t>{1, 2, 4, 8, 10, 10}), intervals);
    Tick(1009);
    EXPECT_TRUE(Take().empty());
    Tick(1010);
    EXPECT_EQ((Lines{"/r/a scan /r/a/f 1"}), Take());
    // Taken and done: a new notification makes it wait again, doubled.
    Change("/r/a/f");
    SyncFolderScanner::PendingEvent event;
    ASSERT_TRUE(scanner_->GetPendingEvent("/r/a/f", &event));
    // The wait was already at its limit, so it stays 10; counted from 1010, the event is due at
    // 1020.
    EXPECT_EQ(10, event.interval);
    // Done events go 10 seconds after they were taken.
    Tick(1020);
    Take();
    Tick(1031);
    EXPECT_FALSE(scanner_->GetPendingEvent("/r/a/f", &event));
}

TEST_F(ScannerTest, ConfiguredDelayReplacesTheDebounce) {
    MakeScanner("{\"*.mov\": 30}");
    Add("/r/a");
    Change("/r/a/clip.mov");
    Tick(1029);
    EXPECT_TRUE(Take().empty());
    Tick(1030);
    EXPECT_EQ((Lines{"/r/a scan /r/a/clip.mov 1"}), Take());
    // Only the clock moves here, without a tick. The second change gets the same 30 seconds and is
    // due at 1070; a doubled wait would have ended at 1100.
    SetCachedSteadySeconds(1040);
    Change("/r/a/clip.mov");
    Tick(1069);
    EXPECT_TRUE(Take().empty());
    Tick(1070);
    EXPECT_EQ((Lines{"/r/a scan /r/a/clip.mov 1"}), Take());
}

TEST_F(ScannerTest, NestedFoldersOuterFirstAndRootsThemselvesNone) {
    MakeScanner();
    Add("/r/a");
    Add("/r/a/b");
    // The deeper path is reported first, yet the outer folder is asked about /r/a/b before
    // /r/a/b/f: the order of arrival does not decide.
    Change("/r/a/b/f");
    Change("/r/a/b");
    Change("/r/a");
    Change("/elsewhere/x");
    Tick(1000);
    // A folder is not asked about its own root, so /r/a/b goes to the outer folder alone. /r/a is
    // a root with no folder around it and /elsewhere/x lies in none, so neither reaches anyone.
    EXPECT_EQ((Lines{"/r/a scan /r/a/b 1", "/r/a scan /r/a/b/f 1", "/r/a/b scan /r/a/b/f 1"}),
              Take());
    // With no folder containing the path there is nobody to want it, which counts as ignored.
    EXPECT_TRUE(scanner_->IsIgnoredByAllFolders("/elsewhere/x"));
    EXPECT_FALSE(scanner_->IsIgnoredByAllFolders("/r/a/b/kept"));
    EXPECT_TRUE(scanner_->IsIgnoredByAllFolders("/r/a/b/ignored"));
    EXPECT_TRUE(scanner_->HasNestedFolder("/r/a"));
    // The folder itself counts: nothing is registered below /r/a/b, only /r/a/b.
    EXPECT_TRUE(scanner_->HasNestedFolder("/r/a/b"));
    EXPECT_FALSE(scanner_->HasNestedFolder("/r/z"));
    EXPECT_FALSE(scanner_->HasNestedFolder("cloud://s3/x"));
    EXPECT_FALSE(scanner_->HasNestedFolder(""));
}

TEST_F(ScannerTest, UntakenRenamePostsTheOldPath) {
    MakeScanner();
    auto a = Add("/r/a");
    a->taken = false;
    scanner_->Lock();
    scanner_->OnNotifyFileRename("/r/a/old", "/r/a/new");
    scanner_->Unlock();
    Tick(1000);
    EXPECT_EQ((Lines{"/r/a scan /r/a/new 1"}), Take());
    EXPECT_TRUE(LogHasLine(
        "SyncFolderScanner: fs event for \"/r/a/new\" wasn't processed, posting event for "
        "complement \"/r/a/old\""));
    // The old path was posted during the tick at 1000, so the following tick hands it over.
    Tick(1001);
    EXPECT_EQ((Lines{"/r/a scan /r/a/old 1"}), Take());

    // The path check's own report does the same.
    a->taken = true;
    scanner_->OnNotifyFileRename("/r/a/old2", "/r/a/new2");
    Tick(1002);
    Take();
    // Here the folder took the path during the tick and reports only afterwards that it was not
    // processed. The scanner must still know which old path belongs to /r/a/new2.
    scanner_->RepostEvent("/r/a/new2", false);
    EXPECT_TRUE(LogHasLine(
        "SyncFolderScanner: fs event for \"/r/a/new2\" wasn't processed, posting event for "
        "complement \"/r/a/old2\" (cb)"));
    Tick(1003);
    EXPECT_EQ((Lines{"/r/a scan /r/a/old2 1"}), Take());
}

// The folder an item leaves sees the old path in the same tick as the folder
// it enters sees the new one; a folder holding both sides (an outer one) only
// gets the new path, which it takes for the rename it is.
TEST_F(ScannerTest, AMoveBetweenFoldersReachesTheFolderItLeft) {
    struct Case {
        const char* old_path;
        const char* new_path;
        Lines calls;
    };
    const std::vector<Case> cases = {
        {"/r/a/doc", "/r/b/doc", {"/r/b scan /r/b/doc 1", "/r/a scan /r/a/doc 1"}},
        {"/r/a/x/dir", "/r/b/dir", {"/r/b scan /r/b/dir 1", "/r/a scan /r/a/x/dir 1"}},
        // Into and out of a folder nested in an outer one.
        {"/r/o/f", "/r/o/in/f", {"/r/o scan /r/o/in/f 1", "/r/o/in scan /r/o/in/f 1"}},
        {"/r/o/in/g", "/r/o/g", {"/r/o scan /r/o/g 1", "/r/o/in scan /r/o/in/g 1"}},
        // Within one folder: only the new path.
        {"/r/a/old", "/r/a/new", {"/r/a scan /r/a/new 1"}},
    };
    MakeScanner();
    for (const char* root : {"/r/a", "/r/b", "/r/o", "/r/o/in"}) Add(root);
    int64_t now = 1000;
    for (const Case& c : cases) {
        scanner_->Lock();
        scanner_->OnNotifyFileRename(c.old_path, c.new_path);
        scanner_->Unlock();
        Tick(now);
        EXPECT_EQ(c.calls, Take()) << c.old_path << " -> " << c.new_path;
        // Nothing is left over for later ticks.
        Tick(now + 1);
        EXPECT_TRUE(Take().empty()) << c.old_path;
        // Each case uses up two seconds. The second rename, for example, is stamped 1001, the
        // clock left by the last tick, and goes out at 1002. No path occurs in two cases, so no
        // event is held back by an earlier one for the same path.
        now += 2;
    }
}

TEST_F(ScannerTest, AnUntakenMoveIntoAnotherFolderPostsTheOldPathOnce) {
    MakeScanner();
    Add("/r/a");
    auto b = Add("/r/b");
    b->taken = false;
    // Because the new path is refused, the old one arrives as the complement event a second later
    // and not also in the tick at 1000.
    scanner_->OnNotifyFileRename("/r/a/doc", "/r/b/doc");
    Tick(1000);
    EXPECT_EQ((Lines{"/r/b scan /r/b/doc 1"}), Take());
    Tick(1001);
    EXPECT_EQ((Lines{"/r/a scan /r/a/doc 1"}), Take());
}

TEST_F(ScannerTest, InternalPathsAreDroppedExceptFourFiles) {
    MakeScanner();
    Add("/r/a");
    // Two of the seven paths are dropped. The rest come out in byte order of the path, so
    // root_acl_entry precedes transfer_job_status.txt although it was reported after it.
    for (const char* path :
         {"/r/a/.sync/ID", "/r/a/x.!sync", "/r/a/.sync/IgnoreList", "/r/a/.sync/StreamsList",
          "/r/a/.sync/transfer_job_status.txt", "/r/a/.sync/root_acl_entry", "/r/a/plain"}) {
        Change(path);
    }
    Tick(1000);
    EXPECT_EQ((Lines{"/r/a scan /r/a/.sync/IgnoreList 1", "/r/a scan /r/a/.sync/StreamsList 1",
                     "/r/a scan /r/a/.sync/root_acl_entry 1",
                     "/r/a scan /r/a/.sync/transfer_job_status.txt 1", "/r/a scan /r/a/plain 1"}),
              Take());
    // A move into the preferences folder: only the old path, no complement.
    scanner_->OnNotifyFileRename("/r/a/doc", "/r/a/.sync/doc");
    Tick(1001);
    EXPECT_EQ((Lines{"/r/a scan /r/a/doc 1"}), Take());
}

TEST_F(ScannerTest, MovedRootAndLostEventsReachTheirFolders) {
    MakeScanner();
    Add("/r/a");
    Add("/r/a/b");
    Add("/r/c");
    // The path that moved is itself a root. Its folder is told, and so is /r/a/b, whose root moved
    // along with it; the rescan goes to /r/c alone.
    scanner_->OnNotifyFileRename("/r/a", "");
    scanner_->OnNotifyRescan("/r/c");
    Tick(1000);
    EXPECT_EQ((Lines{"/r/a root event", "/r/a/b root event", "/r/c rescan"}), Take());
}

TEST_F(ScannerTest, RegistrationMovesTheWatchesAndLogs) {
    MakeScanner();
    auto b = Add("/r/a/b");
    EXPECT_TRUE(
        LogHasLine("SyncFolderScanner: Adding notifier \"/r/a/b\", name \"/r/a/b\", "
                   "subscribe_recursively = 0"));
    // A watch on the outer folder covers what lies below it, so the one on /r/a/b is given up.
    auto a = Add("/r/a");
    EXPECT_TRUE(LogHasLine("SyncFolderScanner: Removing notifier \"/r/a/b\""));
    EXPECT_EQ((Lines{"/r/a"}), scanner_->GetWatcher().GetWatchedPaths());
    auto c = Add("/r/a/c");
    EXPECT_TRUE(LogHasLine(
        "SyncFolderScanner: Not adding notifier for \"/r/a/c\", found parent path \"/r/a\""));
    EXPECT_EQ((Lines{"/r/a"}), scanner_->GetWatcher().GetWatchedPaths());

    // Without the outer watch both inner folders need their own, including /r/a/c, which had none
    // so far.
    scanner_->Unregister(a);
    EXPECT_TRUE(LogHasLine("SyncFolderScanner: Adding notifier \"/r/a/b\""));
    EXPECT_TRUE(LogHasLine("SyncFolderScanner: Removing notifier \"/r/a\""));
    EXPECT_EQ((Lines{"/r/a/b", "/r/a/c"}), scanner_->GetWatcher().GetWatchedPaths());

    // A leaving mobile-backup folder keeps its watch.
    c->mobile_backup = true;
    scanner_->Unregister(c);
    EXPECT_EQ((Lines{"/r/a/b", "/r/a/c"}), scanner_->GetWatcher().GetWatchedPaths());
    scanner_->Unregister(b);
    EXPECT_EQ((Lines{"/r/a/c"}), scanner_->GetWatcher().GetWatchedPaths());
    // Nothing is routed to a folder that left.
    Change("/r/a/b/f");
    Tick(1000);
    EXPECT_TRUE(Take().empty());
}

}  // namespace
