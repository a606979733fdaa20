#include "sync/fs/notifier/sync_folder_notify.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

// Records every call as one line.
class RecordingNotifyCallback : public SyncFolderNotifyCallback {
public:
    void OnNotifyFileChange(const std::string& path) override { Add("change " + path); }
    void OnNotifyAttrChange(const std::string& path) override { Add("attr " + path); }
    void OnNotifyFileRename(const std::string& from, const std::string& to) override {
        Add("rename " + from + " -> " + to);
    }
    void OnNotifyRescan(const std::string& root) override { Add("rescan " + root); }
    void Lock() override { ++locks; }
    void Unlock() override { ++unlocks; }

    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> out;
        out.swap(calls_);
        return out;
    }
    // Waits up to the timeout for a call equal to the line.
    bool WaitFor(const std::string& line, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::find(seen_.begin(), seen_.end(), line) != seen_.end();
        });
    }

    int locks = 0;
    int unlocks = 0;

private:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back(line);
        seen_.push_back(line);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::vector<std::string> seen_;
};

void Touch(const std::string& path) {
    std::ofstream(path) << "x";
}

using Records = std::vector<SyncFolderNotify::RawRecord>;
using Lines = std::vector<std::string>;

class InjectedTest : public ::testing::Test {
protected:
    InjectedTest() : notify_(&callback_, false) {
        root_ = folder_.path();
        notify_.AddPath(root_);
    }
    std::string P(const std::string& name) { return root_ + "/" + name; }
    Lines Run(const Records& records) {
        notify_.QueueRecords(records);
        notify_.DispatchOnce();
        return callback_.Take();
    }

    TempFolder folder_;
    std::string root_;
    RecordingNotifyCallback callback_;
    SyncFolderNotify notify_;
};

TEST_F(InjectedTest, CreateModifyDeleteBecomeChanges) {
    Touch(P("a"));
    // One call per path and batch, however many changes the path saw: each
    // further call would make the scanner wait another second for it.
    EXPECT_EQ((Lines{"change " + P("a"), "change " + P("b")}), Run({{P("a"), IN_CREATE, 0},
                                                                    {P("b"), IN_DELETE, 0},
                                                                    {P("a"), IN_MODIFY, 0},
                                                                    {P("a"), IN_CLOSE_WRITE, 0}}));
    EXPECT_EQ(1, callback_.locks);
    EXPECT_EQ(1, callback_.unlocks);
    // The next batch reports the path again.
    EXPECT_EQ((Lines{"change " + P("a")}), Run({{P("a"), IN_MODIFY, 0}}));
    // A merged attribute change still says so.
    EXPECT_EQ((Lines{"change " + P("a"), "attr " + P("a")}),
              Run({{P("a"), IN_MODIFY, 0}, {P("a"), IN_ATTRIB, 0}}));
    // An attribute change of a present file also says so; of a gone one not.
    EXPECT_EQ((Lines{"change " + P("a"), "attr " + P("a"), "change " + P("gone")}),
              Run({{P("a"), IN_ATTRIB, 0}, {P("gone"), IN_ATTRIB, 0}}));
}

// Changes of a path on either side of a rename in one batch are not merged
// across it: the order of what happened stays.
TEST_F(InjectedTest, ChangesAreNotMergedAcrossARename) {
    Touch(P("b"));
    EXPECT_EQ((Lines{"change " + P("a"), "rename " + P("a") + " -> " + P("b"), "change " + P("a")}),
              Run({{P("a"), IN_MODIFY, 0},
                   {P("a"), IN_MOVED_FROM, 11},
                   {P("b"), IN_MOVED_TO, 11},
                   {P("a"), IN_CREATE, 0},
                   {P("a"), IN_MODIFY, 0}}));
}

TEST_F(InjectedTest, MovePairsBecomeOneRename) {
    Touch(P("new"));
    EXPECT_EQ((Lines{"rename " + P("old") + " -> " + P("new")}),
              Run({{P("old"), IN_MOVED_FROM, 7}, {P("new"), IN_MOVED_TO, 7}}));
}

// A symbolic link moved within the folder is one rename, whether its target
// exists or not, not a change of two unrelated paths.
TEST_F(InjectedTest, AMovedLinkIsOneRename) {
    ASSERT_EQ(0, symlink("nowhere", P("dangling").c_str()));
    Touch(P("target"));
    ASSERT_EQ(0, symlink("target", P("pointing").c_str()));
    EXPECT_EQ((Lines{"rename " + P("old-dangling") + " -> " + P("dangling"),
                     "rename " + P("old-pointing") + " -> " + P("pointing")}),
              Run({{P("old-dangling"), IN_MOVED_FROM, 8},
                   {P("dangling"), IN_MOVED_TO, 8},
                   {P("old-pointing"), IN_MOVED_FROM, 9},
                   {P("pointing"), IN_MOVED_TO, 9}}));
}

TEST_F(InjectedTest, UnpairedHalvesAreChanges) {
    Touch(P("in"));
    // Moved in from outside: a change. Moved out: a change, one batch later
    // at the latest (the next empty batch flushes it).
    EXPECT_EQ((Lines{"change " + P("in")}), Run({{P("in"), IN_MOVED_TO, 3}}));
    Lines out = Run({{P("out"), IN_MOVED_FROM, 4}});
    out.push_back("--");
    for (const std::string& line : Run({})) out.push_back(line);
    EXPECT_EQ((Lines{"--", "change " + P("out")}), out);
    // Halves with different cookies do not pair.
    Touch(P("y"));
    Lines mixed = Run({{P("x"), IN_MOVED_FROM, 5}, {P("y"), IN_MOVED_TO, 6}});
    EXPECT_EQ((Lines{"change " + P("x"), "change " + P("y")}), mixed);
}

TEST_F(InjectedTest, RootGoneAndOverflow) {
    EXPECT_EQ((Lines{"rename " + root_ + " -> "}), Run({{root_, IN_DELETE_SELF, 0}}));
    EXPECT_EQ((Lines{"rescan " + root_}), Run({{"", IN_Q_OVERFLOW, 0}}));
}

TEST_F(InjectedTest, EventWithoutKindIsSkipped) {
    std::vector<SyncFolderNotify::Event> events = {
        {P("a"), SyncFolderNotify::kItemCreated | SyncFolderNotify::kMustScanSubDirs},
        {P("b"), SyncFolderNotify::kItemCreated | SyncFolderNotify::kItemIsFile}};
    notify_.QueueEvents(&events);
    {
        ExpectSoftAssert skipped("sync_folder_notify.cc");
        EXPECT_EQ((Lines{"change " + P("b")}), Run({}));
    }
    EXPECT_EQ("kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemIsFile",
              SyncFolderNotify::DescribeFlags(SyncFolderNotify::kItemCreated |
                                              SyncFolderNotify::kItemIsFile));
    EXPECT_TRUE(Run({{P("z"), IN_UNMOUNT, 0}}).empty());  // nothing of ours
}

TEST_F(InjectedTest, AddAndRemoveRootsWatchTheirTrees) {
    ASSERT_EQ(0, mkdir(P("sub").c_str(), 0700));
    ASSERT_EQ(0, mkdir(P("sub/deeper").c_str(), 0700));
    TempFolder other;
    RecordingNotifyCallback callback;
    SyncFolderNotify notify(&callback, false);
    notify.AddPath(root_);
    notify.AddPath(root_);
    EXPECT_EQ(3u, notify.GetWatchCount());
    notify.AddPath(other.path());
    EXPECT_EQ(4u, notify.GetWatchCount());
    EXPECT_EQ((Lines{root_, other.path()}), notify.GetWatchedPaths());
    notify.RemovePath(root_);
    notify.RemovePath(root_);
    EXPECT_EQ(1u, notify.GetWatchCount());
    notify.RemovePath(other.path());
    EXPECT_EQ(0u, notify.GetWatchCount());
}

// The kernel's own records, end to end.
TEST(RealInotifyTest, NewFilesNewFoldersAndRenamedFoldersAreSeen) {
    TempFolder folder;
    std::string root = folder.path();
    RecordingNotifyCallback callback;
    SyncFolderNotify notify(&callback, true);
    notify.AddPath(root);
    const auto kWait = std::chrono::milliseconds(2500);

    Touch(root + "/file");
    EXPECT_TRUE(callback.WaitFor("change " + root + "/file", kWait));

    ASSERT_EQ(0, mkdir((root + "/dir").c_str(), 0700));
    EXPECT_TRUE(callback.WaitFor("change " + root + "/dir", kWait));
    Touch(root + "/dir/inner");
    EXPECT_TRUE(callback.WaitFor("change " + root + "/dir/inner", kWait));

    ASSERT_EQ(0, rename((root + "/dir").c_str(), (root + "/moved").c_str()));
    EXPECT_TRUE(callback.WaitFor("rename " + root + "/dir -> " + root + "/moved", kWait));
    Touch(root + "/moved/later");
    EXPECT_TRUE(callback.WaitFor("change " + root + "/moved/later", kWait));

    ASSERT_EQ(0, symlink("moved/later", (root + "/link").c_str()));
    EXPECT_TRUE(callback.WaitFor("change " + root + "/link", kWait));
    ASSERT_EQ(0, rename((root + "/link").c_str(), (root + "/relinked").c_str()));
    EXPECT_TRUE(callback.WaitFor("rename " + root + "/link -> " + root + "/relinked", kWait));
    ASSERT_EQ(0, unlink((root + "/relinked").c_str()));

    ASSERT_EQ(0, unlink((root + "/moved/later").c_str()));
    ASSERT_EQ(0, unlink((root + "/moved/inner").c_str()));
    ASSERT_EQ(0, rmdir((root + "/moved").c_str()));
    EXPECT_TRUE(callback.WaitFor("change " + root + "/moved", kWait));
    EXPECT_EQ(1u, notify.GetWatchCount());
}

}  // namespace

namespace {

// The watch limit reached on one folder.
class LimitedNotify : public SyncFolderNotify {
public:
    LimitedNotify(SyncFolderNotifyCallback* callback, std::string refused)
        : SyncFolderNotify(callback, false), refused_(std::move(refused)) {}

protected:
    int AddWatch(const std::string& path) override {
        if (path != refused_) return SyncFolderNotify::AddWatch(path);
        errno = ENOSPC;
        return -1;
    }

private:
    std::string refused_;
};

// A folder that cannot be watched loses its changes: its root is scanned
// again, and the rest of the tree is still watched.
TEST(WatchFailureTest, UnwatchableFolderRequestsRescan) {
    TempFolder folder;
    std::string root = folder.path();
    ASSERT_EQ(0, mkdir((root + "/full").c_str(), 0700));
    ASSERT_EQ(0, mkdir((root + "/fine").c_str(), 0700));
    RecordingNotifyCallback callback;
    LimitedNotify notify(&callback, root + "/full");
    notify.AddPath(root);
    EXPECT_EQ(2u, notify.GetWatchCount());
    notify.DispatchOnce();
    EXPECT_EQ((Lines{"rescan " + root}), callback.Take());
    notify.DispatchOnce();
    EXPECT_TRUE(callback.Take().empty());
}

}  // namespace
