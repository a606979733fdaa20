// How the files controller moves entries when an item is renamed on disk, and
// what it does with the named streams of a file. The controller is set up on
// a temporary folder without its tasks or threads: these operations run on
// the controller thread, which the test thread stands in for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/local_change_intake.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/strategy/read_write_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_folder_test.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/log_lines.h"
#include "tests/fs/noted_scan_paths.h"
#include "tests/mocks/files_controller_listener_stub.h"
#include "tests/support/temp_folder.h"

namespace {

// The tests call the controller's local-change and disk operations directly, then compare four
// results: the entry tree, the notices a listener received, the log lines, and the scans or jobs
// that watches caught on their way to the queue. A rename should leave a deleted entry at the old
// path and a created one at the new path. The first fixture makes its calls on the test thread
// under CoreLock. The second posts its work to the controller's thread, lets a real folder scan
// run, and checks the tree once the queue is idle.
class MovesListener : public FilesControllerListenerStub {
public:
    void OnEntryMoved(SyncFileEntry* old_entry, SyncFileEntry* new_entry) override {
        moves.push_back({old_entry->GetPath(), new_entry->GetPath()});
    }
    void OnEntryRemoved(SyncFileEntry* entry) override { removed.push_back(entry->GetPath()); }
    std::vector<std::pair<std::string, std::string>> moves;
    std::vector<std::string> removed;
};

// Takes the jobs that would index a named stream, noting each stream's path
// and its file's entry; every other job goes to the queue.
class StreamJobs : public EntryJobWatch {
public:
    // Returning true after emptying `job` takes it out of the controller's hands; false leaves it
    // to be queued. An empty `job` makes the cast yield null, so it is passed on like a job of
    // another kind.
    bool OnJobSetUp(int32_t, std::unique_ptr<FilesControllerJob>& job,
                    const EntryJobOptions&) override {
        auto* indexing = dynamic_cast<NewEntryJob*>(job.get());
        if (indexing == nullptr || indexing->GetType() != kEntryStream) return false;
        // Path and entry are read before the reset below, which destroys the job that holds them.
        paths.push_back(indexing->GetContext().components.ToString());
        entries.push_back(indexing->GetContext().entry);
        job.reset();
        return true;
    }
    std::vector<std::string> paths;
    std::vector<SyncFileEntry*> entries;
};

// The controller owns both watches, so `scans_` and `streams_` may be used only while it holds
// them. The listener is the other way round: it belongs to the fixture, and the controller merely
// points to it.
class ControllerRenamesTest : public ControllerFolderTest<SyncFilesController> {
protected:
    void SetUp() override {
        ControllerFolderTest::SetUp();
        auto scans = std::make_unique<NotedScanPaths>();
        // The plain pointer is taken before the move, since the unique_ptr is null afterwards.
        scans_ = scans.get();
        controller_->SetScanWatch(std::move(scans));
        auto streams = std::make_unique<StreamJobs>();
        streams_ = streams.get();
        controller_->SetJobWatch(std::move(streams));
        // This lock ends with SetUp, so each test takes its own before it touches entries.
        CoreLock lock;
        controller_->SetListener(&moves_);
        FolderStrategyKeeper& keeper = controller_->GetStrategyKeeper();
        keeper.Adopt(std::make_shared<ReadWriteStrategy>(&keeper));
    }
    void TearDown() override {
        // `moves_` is destroyed before the base fixture's members, so the controller is detached
        // from it before the base is torn down.
        controller_->SetListener(nullptr);
        ControllerFolderTest::TearDown();
    }

    // A created entry; `present` marks it on disk (a file of size 0 that is
    // selected counts as downloaded), else it waits for its download.
    SyncFileEntry* Add(const std::string& path, int32_t type, bool present, uint64_t id = 0) {
        // This local entry is only a template. The pointer returned is the one AddEntry gives
        // back, and it may be null, so a test that depends on it should check it first.
        SyncFileEntry entry(*key_, PathVector(path, '/'), root_, type);
        entry.SetFlag(SyncFileEntry::kSelectedForDl, true);
        entry.SetExistsOnDisk(present);
        // With a size and nothing on disk the file does not count as downloaded, which the test of
        // pending entries asserts before it renames. Folders and streams are left without a size.
        if (!present && type == kEntryFile) entry.SetSize(100);
        SyncFileEntry* added = controller_->Changes().AddEntry(entry);
        // An id of 0 means that no identifier is assigned. Otherwise the entry can be looked up
        // again as FileID(1, id), and the tests rely on that same first part.
        if (added != nullptr && id != 0) {
            controller_->Disk().AssignFileID(added, SyncFileInfo::FileID(1, id));
        }
        return added;
    }
    // Entries in the deleted state are found too: after a rename the old path still gives an
    // entry. Tests must therefore look at the state, not just at whether the result is null.
    SyncFileEntry* Find(const std::string& path) { return controller_->Trees().FindEntry(path); }
    // The parts are joined as they are, so a ".." in `relative` stays in the path.
    std::string At(const std::string& relative) const { return root_ + "/" + relative; }

    MovesListener moves_;
    NotedScanPaths* scans_ = nullptr;
    StreamJobs* streams_ = nullptr;
};

// ---- renames -------------------------------------------------------------------

TEST_F(ControllerRenamesTest, AFolderRenameMovesEveryEntryWithItsIdentifier) {
    CoreLock lock;
    Add("docs", kEntryFolder, true, 10);
    Add("docs/a.txt", kEntryFile, true, 11);
    Add("docs/b.txt", kEntryFile, true, 12);
    Add("docs/c.txt", kEntryFile, true, 13);
    // Lines logged earlier may match as well, so the count is taken before the rename and only the
    // growth is compared.
    const int moved_lines = LogLineCount("processing file renaming");

    SyncFileEntry* moved =
        controller_->LocalChanges().ProcessRename(At("docs"), At("papers"), nullptr);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->GetPath(), "papers");
    // The empty suffix stands for the folder itself. The index also gives the identifier: i = 2 is
    // "/b.txt", added with 12 and looked up below as 10 + 2.
    const char* names[] = {"", "/a.txt", "/b.txt", "/c.txt"};
    for (uint64_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        SyncFileEntry* now = Find(std::string("papers") + names[i]);
        SyncFileEntry* old = Find(std::string("docs") + names[i]);
        ASSERT_NE(now, nullptr);
        ASSERT_NE(old, nullptr);
        EXPECT_TRUE(now->IsCreated(true));
        EXPECT_EQ(now->GetOwner(), key_->GetPeerId());
        EXPECT_EQ(old->GetState(), SyncFileEntry::kStateDeleted);
        // The identifier must lead to the entry at the new path and no longer to the deleted one,
        // although both are in the tree.
        EXPECT_EQ(controller_->Trees().FindEntryByFileID(SyncFileInfo::FileID(1, 10 + i)), now);
    }
    // One notice for the folder and one for each of its three files.
    EXPECT_EQ(moves_.moves.size(), 4u);
    EXPECT_EQ(LogLineCount("processing file renaming"), moved_lines + 4);
    EXPECT_TRUE(LogHasLine("will scan renamed folder \"" + At("papers") + "\""));
    // The folder scan is announced in the log, but no single path is handed to the scan watch.
    EXPECT_TRUE(scans_->paths.empty());
    // Nothing was reported removed: peers move their copies instead.
    EXPECT_TRUE(moves_.removed.empty());
}

// A file still waiting for its download moves with its folder; marking it
// deleted at the old path alone would delete it on every peer.
TEST_F(ControllerRenamesTest, AnEntryNotYetDownloadedMovesToo) {
    CoreLock lock;
    Add("in", kEntryFolder, true);
    Add("in/here.txt", kEntryFile, true);
    SyncFileEntry* pending = Add("in/pending.txt", kEntryFile, false);
    // These two checks make sure the case is the intended one: a file that is wanted but not here
    // yet.
    ASSERT_FALSE(pending->IsDownloaded(true));
    ASSERT_TRUE(pending->IsSelectedForDownload());

    ASSERT_NE(controller_->LocalChanges().ProcessRename(At("in"), At("out"), nullptr), nullptr);
    SyncFileEntry* now = Find("out/pending.txt");
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(now->IsCreated(true));
    EXPECT_EQ(Find("in/pending.txt")->GetState(), SyncFileEntry::kStateDeleted);
    // The folder, the file on disk and the pending file each give one notice.
    EXPECT_EQ(moves_.moves.size(), 3u);
    EXPECT_TRUE(moves_.removed.empty());
}

TEST_F(ControllerRenamesTest, AFileRenameKeepsTheEntryAndQueuesNoScan) {
    CoreLock lock;
    // The destination's parent must be in the tree, otherwise the rename would end in scans. Name
    // and folder both change in this one call.
    Add("dir", kEntryFolder, true);
    Add("one.txt", kEntryFile, true, 42);
    SyncFileEntry* moved =
        controller_->LocalChanges().ProcessRename(At("one.txt"), At("dir/two.txt"), nullptr);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->GetPath(), "dir/two.txt");
    EXPECT_EQ(controller_->Trees().FindEntryByFileID(SyncFileInfo::FileID(1, 42)), moved);
    EXPECT_GT(moved->GetTime(), 0);
    EXPECT_EQ(Find("one.txt")->GetState(), SyncFileEntry::kStateDeleted);
    EXPECT_TRUE(scans_->paths.empty());
}

// Without both ends in the tree nothing changes: both paths are scanned.
TEST_F(ControllerRenamesTest, AnUnknownParentOrSourceFallsBackToScans) {
    CoreLock lock;
    Add("known.txt", kEntryFile, true);
    const struct {
        const char* name;
        std::string from;
        std::string to;
        std::string line;
        std::vector<std::string> scans;
    } rows[] = {
        {"unknown parent",
         At("known.txt"),
         At("nowhere/known.txt"),
         "unable to find parent entry \"nowhere\" for rename destination",
         {At("nowhere"), At("known.txt")}},
        {"unknown source",
         At("ghost.txt"),
         At("ghost2.txt"),
         "unable to find rename source entry \"ghost.txt\"",
         {At("ghost2.txt"), At("ghost.txt")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one controller, so the noted paths start afresh each time. The moves are
        // not cleared, because they must stay empty through both rows.
        scans_->paths.clear();
        EXPECT_EQ(controller_->LocalChanges().ProcessRename(row.from, row.to, nullptr), nullptr);
        EXPECT_TRUE(LogHasLine(row.line));
        // The order counts: the destination's side comes first, then the source. With an unknown
        // parent it is the parent, "nowhere", that is scanned rather than the file below it;
        // "ghost2.txt" lies directly in the root and is scanned itself.
        EXPECT_EQ(scans_->paths, row.scans);
        EXPECT_TRUE(Find("known.txt")->IsCreated(true));
        EXPECT_TRUE(moves_.moves.empty());
    }
}

TEST_F(ControllerRenamesTest, ARenameFromOrToOutsideTheFolderChangesNothing) {
    CoreLock lock;
    Add("stay.txt", kEntryFile, true);
    Add("sub", kEntryFolder, true);
    EXPECT_EQ(
        controller_->LocalChanges().ProcessRename(At("stay.txt"), dir_ + "/elsewhere.txt", nullptr),
        nullptr);
    // This path begins with the root's own text and still leads out of it, so comparing prefixes
    // alone would let it through.
    EXPECT_EQ(controller_->LocalChanges().ProcessRename(At("stay.txt"), At("../x.txt"), nullptr),
              nullptr);
    // A folder cannot go below itself.
    EXPECT_EQ(controller_->LocalChanges().ProcessRename(At("sub"), At("sub/inner"), nullptr),
              nullptr);
    EXPECT_TRUE(Find("stay.txt")->IsCreated(true));
    EXPECT_TRUE(Find("sub")->IsCreated(true));
    EXPECT_TRUE(moves_.moves.empty());
}

// ---- file-system errors --------------------------------------------------------

TEST_F(ControllerRenamesTest, AnAddedErrorIsSetAndAnIgnoredOneCleared) {
    CoreLock lock;
    SyncFileEntry* entry = Add("err.txt", kEntryFile, true);
    controller_->Disk().SetFSError(entry, 1, true);
    controller_->Disk().SetFSError(entry, 2, true);
    // The errors are bits that add up: 1 and 2 give 3. The count is of entries with an error, not
    // of errors, so it stays at 1.
    EXPECT_EQ(entry->GetFSErrorType(), 3u);
    EXPECT_EQ(controller_->Disk().GetFSErrorCount(), 1);
    // Clearing takes away just the given bit: 3 without 1 leaves 2. The entry leaves the count
    // once its last bit is gone.
    controller_->Disk().SetFSError(entry, 1, false);
    EXPECT_EQ(entry->GetFSErrorType(), 2u);
    controller_->Disk().SetFSError(entry, 2, false);
    EXPECT_EQ(entry->GetFSErrorType(), 0u);
    EXPECT_EQ(controller_->Disk().GetFSErrorCount(), 0);
}

// ---- named streams -------------------------------------------------------------

TEST_F(ControllerRenamesTest, StreamsTheListAllowsOrTheTreeKnowsAreQueued) {
    const std::string path = At("s.txt");
    std::ofstream(path) << "data";
    // The attributes carry the "user." prefix, while the streams are known by the rest of the
    // name, as in "s.txt/known". A file system that refuses them skips the test instead of failing
    // it.
    if (setxattr(path.c_str(), "user.known", "v", 1, 0) != 0 ||
        setxattr(path.c_str(), "user.fresh", "v", 1, 0) != 0) {
        GTEST_SKIP() << "no extended attributes here";
    }
    SyncFileInfo info = SyncFileInfo::Create(path);
    ASSERT_TRUE(info.ReadStreamNames());
    ASSERT_EQ(info.GetStreamNames().size(), 2u);

    CoreLock lock;
    SyncFileEntry* file = Add("s.txt", kEntryFile, true);
    // A stream's entry stands below its file, with the stream's name as the last part of the path.
    SyncFileEntry* known = Add("s.txt/known", kEntryStream, true);
    ASSERT_NE(known, nullptr);
    known->SetSize(0);
    SyncFileEntry* gone = Add("s.txt/gone", kEntryStream, true);
    SyncFileEntry* temporary = Add("s.txt/temporary", kEntryStream, true);
    ASSERT_NE(gone, nullptr);
    ASSERT_NE(temporary, nullptr);
    // Neither "gone" nor "temporary" exists as an attribute of the file. This flag is what keeps
    // the second one from being removed like the first.
    temporary->SetFlag(SyncFileEntry::kStreamAsFile, true);
    ASSERT_TRUE(gone->IsDownloaded(false));

    // With the list matching nothing, only the stream the tree knows goes on.
    controller_->LocalChanges().ProcessStreams(*file, info, ScanRequest{});
    // "fresh" is on the file too, but it is neither in the tree nor allowed by the list, so no job
    // is set up for it.
    EXPECT_EQ(streams_->paths, std::vector<std::string>{"s.txt/known"});
    EXPECT_EQ(streams_->entries, std::vector<SyncFileEntry*>{known});
    EXPECT_TRUE(LogHasLine("processing alternate stream \"known\" for file \"" + path + "\""));
    // The stream that vanished is removed; the temporary one is left alone.
    EXPECT_EQ(gone->GetState(), SyncFileEntry::kStateDeleted);
    EXPECT_TRUE(temporary->IsCreated(false));

    streams_->paths.clear();
    // This feed lets every name through, so the same call now takes "fresh" as well.
    controller_->Lists().Streams().AddFeed(std::make_unique<StreamWhiteList::AllFeed>());
    controller_->LocalChanges().ProcessStreams(*file, info, ScanRequest{});
    std::vector<std::string> queued = streams_->paths;
    // The order in which attributes are listed is up to the file system, so the paths are sorted
    // before they are compared.
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<std::string>{"s.txt/fresh", "s.txt/known"}));
}

// Records the folder scans queued, each of which lists its folder once.
class ListedScans : public FolderScanWatch {
public:
    // The entry's path is relative to the folder; `path` is used only when there is no entry.
    // Returning false lets the scan go on to the queue.
    bool OnScanQueued(ScanKind, SyncFileEntry* entry, const std::string& path,
                      const ScanRequest&) override {
        listed.push_back(entry ? entry->GetPath() : path);
        return false;
    }
    bool OnScanPathNow(const std::string&, bool, bool*) override { return false; }
    bool OnScanPath(const std::string&, uint32_t) override { return false; }
    bool OnMissingPath(SyncFileEntry*) override { return false; }
    std::vector<std::string> listed;
};

// With the real queue and jobs: the renamed folder is scanned once, by a
// folder scan job for its new path.
class ControllerRenameScanTest : public ControllerThreadTest {
protected:
    void SetUp() override {
        ControllerThreadTest::SetUp();
        settings_ = std::make_shared<TransferSettings>(context_->settings);
        // Fixed bytes give the same key in each run. Twenty bytes make exactly 32 Base32
        // characters, so no padding follows the leading letter.
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x0d').data(), 20))));
        ASSERT_TRUE(key_);
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
        auto listed = std::make_unique<ListedScans>();
        listed_ = listed.get();
        // The watch is in place before the controller is initialised and is never cleared, so a
        // scan queued at the start would also show up in the test's exact comparison.
        controller_->SetScanWatch(std::move(listed));
        ASSERT_TRUE(InitController(*controller_, key_));
    }
    void TearDown() override {
        // The controller works on the base fixture's thread, so it is stopped while that thread is
        // still there.
        StopController(controller_);
        ControllerThreadTest::TearDown();
    }

    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<SyncFilesController> controller_;
    ListedScans* listed_ = nullptr;
};

TEST_F(ControllerRenameScanTest, ARenamedFolderIsScannedOnce) {
    ASSERT_EQ(mkdir((dir_ + "/box").c_str(), 0755), 0);
    // The files are on disk as their entries recorded them: the scan of the
    // new name finds them unchanged.
    for (const char* name : {"/box/1", "/box/2", "/box/3"}) Put(dir_ + name, "");
    RunOnThread([&] {
        for (const char* path : {"box", "box/1", "box/2", "box/3"}) {
            // The files on disk are empty, hence the empty-file type. The comparison goes through
            // std::string because two plain character pointers would be compared by address.
            SyncFileEntry entry(*key_, PathVector(path, '/'), dir_,
                                path == std::string("box") ? kEntryFolder : kEntryEmptyFile);
            entry.SetFlag(SyncFileEntry::kSelectedForDl, true);
            entry.SetExistsOnDisk(true);
            // The time is read after the files were put in place, since creating them changes the
            // folder's own modification time.
            entry.SetMTime(SyncFileInfo::Create(dir_ + "/" + path).GetModificationTime());
            // A failed ASSERT leaves only this lambda; the test body goes on after it.
            ASSERT_NE(controller_->Changes().AddEntry(entry), nullptr);
        }
    });
    // The disk is changed first, because the scan that follows the rename looks for the folder
    // under its new name.
    ASSERT_EQ(rename((dir_ + "/box").c_str(), (dir_ + "/crate").c_str()), 0);
    RunOnThread([&] {
        ASSERT_NE(
            controller_->LocalChanges().ProcessRename(dir_ + "/box", dir_ + "/crate", nullptr),
            nullptr);
    });
    // The scan runs after ProcessRename has returned, so the tree is judged only when the queue
    // has emptied.
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));
    RunOnThread([&] {
        // A scan for each moved entry would give four items here, and a scan of the old name would
        // add "box".
        EXPECT_EQ(listed_->listed, std::vector<std::string>{"crate"});
        for (const char* path : {"crate", "crate/1", "crate/2", "crate/3"}) {
            SyncFileEntry* entry = controller_->Trees().FindEntry(path);
            ASSERT_NE(entry, nullptr) << path;
            // The entries must still be created after the scan, which shows that it did not take
            // the moved files for missing ones.
            EXPECT_TRUE(entry->IsCreated(true)) << path;
        }
    });
}

}  // namespace
