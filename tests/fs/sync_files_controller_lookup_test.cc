// The files controller's lookups, paths and conflict names, and what it makes
// of a folder listing and file-system errors. The controller is
// set up on a temporary folder without its tasks or threads: these decisions
// run on the controller thread, which the test thread stands in for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/fs/file_hash.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_paths.h"
#include "sync/fs/folder_scan_feedback.h"
#include "sync/fs/folder_scan_result.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/fix_conflict_name_job.h"
#include "sync/fs/jobs/verify_jobs.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"
#include "sync/util/files/cloud_back_end.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_folder_test.h"
#include "tests/fs/fake_file_info.h"
#include "tests/fs/kept_entry_jobs.h"
#include "tests/fs/log_lines.h"
#include "tests/mocks/fake_back_end.h"
#include "tests/mocks/files_controller_listener_stub.h"
#include "tests/support/temp_folder.h"

namespace {

// A store that lists no folders (an object store).
class FlatBridge : public FSBridgeImpl {
public:
    using FSBridgeImpl::FSBridgeImpl;
    // The rest of FSBridgeImpl stays in use on the real folder, so items still exist on disk and
    // only the two answers about the store's kind change what the controller decides.
    bool CanListFolders() const override { return false; }
    bool IsFileSystem() const override { return false; }
};

// What a listing's checks hand on, noted instead of run: the removals to
// verify and the names to give back, taken from among the jobs, every other
// job and message kept for the test to run; the paths found missing and the
// paths looked at now.
class LookupJobs : public EntryJobWatch {
public:
    // The job comes as a reference to the owning pointer, and each branch below leaves it null:
    // reset for the two kinds that are only noted, moved into queued for the rest. The answer is
    // true in each case, also for a null job, which is not recorded.
    bool OnJobSetUp(int32_t, std::unique_ptr<FilesControllerJob>& job,
                    const EntryJobOptions&) override {
        if (!job) return true;
        if (auto* verify = dynamic_cast<VerifyFilesRemovedJob*>(job.get())) {
            // What the test needs is copied out before the reset below, because verify points into
            // the job and dangles once that is destroyed. The folder pointer noted here belongs to
            // the tree, not to the job.
            verified.push_back(verify->GetFolder());
            // Overwritten by each verify job, not summed, so it tells of the latest one. It counts
            // the names the listing did hold, not the children found missing.
            verified_names = verify->GetResult().names.size();
            job.reset();
        } else if (auto* fix = dynamic_cast<FixConflictNameJob*>(job.get())) {
            fixes.push_back(fix->GetPathText());
            job.reset();
        } else {
            // The test now owns the job. Messages among these take effect only when
            // RunQueuedMessages runs them, which lets a test look at the state before and after.
            queued.push_back(std::move(job));
        }
        return true;
    }

    std::vector<SyncFileEntry*> verified;
    size_t verified_names = 0;
    std::vector<std::string> fixes;
    std::vector<std::unique_ptr<FilesControllerJob>> queued;
};

// Stands between the controller and its scans. Two of the hooks keep notes that the tests compare;
// the two for queued scans and for scanned paths note nothing and answer false.
class LookupScans : public FolderScanWatch {
public:
    bool OnScanQueued(ScanKind, SyncFileEntry*, const std::string&, const ScanRequest&) override {
        return false;
    }
    // Gives the answer itself, true through the out parameter, after noting the path. The paths
    // arrive here in full, below root_, while the missing list holds paths relative to the folder,
    // such as "d/gone".
    bool OnScanPathNow(const std::string& path, bool, bool* answer) override {
        looked_at.push_back(path);
        *answer = true;
        return true;
    }
    bool OnScanPath(const std::string&, uint32_t) override { return false; }
    // Called once for each child taken as missing, so the list grows in call order and over
    // several listings. A test that runs a second listing has to clear it or expect the earlier
    // paths too.
    bool OnMissingPath(SyncFileEntry* entry) override {
        missing.push_back(entry->GetPath());
        return true;
    }

    std::vector<std::string> missing;
    std::vector<std::string> looked_at;
};

// Shared set-up for the tests below: a bare controller with both watches in place, and helpers
// that build entries, the marker and settings. Most helpers work on controller_ and root_, but
// Watch and LoadMarker are static and take a controller, so that a test can use them on a second
// one.
class ControllerLookupTest : public ControllerFolderTest<SyncFilesController> {
protected:
    void SetUp() override {
        // The base has to run first, as Watch dereferences controller_.
        ControllerFolderTest::SetUp();
        Watch(*controller_, &jobs_, &scans_);
    }
    // Gives the controller the watches, before any job or scan.
    static void Watch(SyncFilesController& controller, LookupJobs** jobs, LookupScans** scans) {
        // The raw pointer is taken before the move, since the unique_ptr is empty afterwards. The
        // controller then owns the watch, and the test's pointer is good only while the controller
        // keeps it.
        auto new_jobs = std::make_unique<LookupJobs>();
        *jobs = new_jobs.get();
        controller.SetJobWatch(std::move(new_jobs));
        auto new_scans = std::make_unique<LookupScans>();
        *scans = new_scans.get();
        controller.SetScanWatch(std::move(new_scans));
    }
    // Both values stay in the controller until set again, so a test that goes through several
    // cases has to set the pair for each of them.
    void SetNaming(int32_t mode, bool archive) {
        controller_->GetStrategyKeeper().SetNamingMode(static_cast<uint32_t>(mode));
        controller_->Policy().SetArchive(archive);
    }
    // Writes the folder's marker as a first set-up does.
    void WriteMarker() {
        // The result of mkdir is ignored on purpose of reuse: on a second call the folder is
        // already there, mkdir fails with EEXIST, and Init still goes on to the marker.
        mkdir((root_ + "/.sync").c_str(), 0755);
        // The 16 bytes come from a temporary string that lives until the end of this whole
        // statement, so the pointer from data() is still good while ByteVector is built.
        // LoadMarker passes the same bytes.
        controller_->GetMarkerFile().Init(root_, ByteVector(std::string(16, '\x05').data(), 16), 0,
                                          true, {}, true);
    }
    std::string MarkerPath() const { return controller_->GetMarkerFile().GetMarkerPath(); }
    // Takes up the folder's marker without writing it, and checks it now, as
    // the drive check before removals does.
    static void LoadMarker(SyncFilesController& controller) {
        controller.GetMarkerFile().Init(controller.GetRootPath(),
                                        ByteVector(std::string(16, '\x05').data(), 16), 0, false,
                                        {}, false);
        // Has to follow Init, which gives the marker file its root. For a store this check asks
        // the registered back end, so one must be registered before the call.
        controller.GetMarkerFile().Check(true);
    }
    // The messages kept so far, each run as the queue would.
    void RunQueuedMessages() {
        // The list is swapped out first, so a message that queues another job while it runs adds
        // to jobs_->queued and not to the vector being walked. Such a job waits for the next call.
        // Jobs that are no BaseEntryMessage are not run and are destroyed with the local vector.
        std::vector<std::unique_ptr<FilesControllerJob>> jobs;
        jobs.swap(jobs_->queued);
        for (auto& job : jobs) {
            if (auto* message = dynamic_cast<BaseEntryMessage*>(job.get()))
                message->Process(*controller_);
        }
    }
    // Takes CoreLock itself, and several tests call it while they hold that lock, so it relies on
    // one thread being able to take the lock again. A failed ASSERT here leaves only this helper;
    // the test goes on.
    void SetSetting(TransferSettingId id, auto value) {
        CoreLock lock;
        ASSERT_TRUE(settings_->Set(id, value));
    }
    // An entry of the tree; a file of size 0 that is present on disk counts
    // as downloaded.
    SyncFileEntry* Add(const std::string& path, int32_t type, bool present = true) {
        // This local entry is only the pattern for AddEntry. Tests must use the returned pointer,
        // which is the tree's entry; changes to the local one after the call would not be seen by
        // lookups. The callers hold CoreLock.
        SyncFileEntry entry(*key_, PathVector(path, '/'), root_, type);
        entry.SetExistsOnDisk(present);
        // Ten seconds old by the cached clock, so well inside an age window such as the 3600
        // seconds one test sets.
        entry.SetMTime(GetCachedWallSeconds() - 10);
        return controller_->Changes().AddEntry(entry);
    }
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // one byte is on disk before the next line reads the file.
    void WriteFile(const std::string& relative) { std::ofstream(root_ + "/" + relative) << "x"; }

    LookupJobs* jobs_ = nullptr;
    LookupScans* scans_ = nullptr;
};

// ---- conflict names ------------------------------------------------------------

TEST_F(ControllerLookupTest, ConflictNamesFollowTheNamingModeAndKeepTheExtension) {
    struct Case {
        int32_t mode;
        bool archive;
        std::string name;
        int32_t counter;
        std::string expected;
    };
    // Counter 0 is treated differently by each form. Mode 0 leaves it out, so 0 gives ".Conflict"
    // and 1 gives ".Conflict1"; modes 2 and 3 count from one, so 0 gives " (1)"; the archive form
    // prints it as it is, ".0". The suffix goes before the last dot only, which is why
    // "archive.tar.gz" becomes "archive.tar.Conflict.gz", and at the end of a name without a dot.
    const Case cases[] = {
        {0, false, "report.txt", 0, "report.Conflict.txt"},
        {0, false, "report.txt", 1, "report.Conflict1.txt"},
        {0, false, "report.txt", 2, "report.Conflict2.txt"},
        {2, false, "report.txt", 0, "report (1).txt"},
        {2, false, "report.txt", 1, "report (2).txt"},
        {3, false, "README", 0, "README (1)"},
        {5, true, "report.txt", 0, "report.0.txt"},
        {5, true, "report.txt", 1, "report.1.txt"},
        {0, false, "archive.tar.gz", 0, "archive.tar.Conflict.gz"},
        {0, false, "README", 0, "README.Conflict"},
        {0, false, "README", 3, "README.Conflict3"},
        // A dot in a parent folder's name is no extension.
        {0, false, "notes.v2/README", 0, "notes.v2/README.Conflict"},
        // Naming modes 2 and 3 win over the archive form.
        {2, true, "a.b", 0, "a (1).b"},
    };
    for (const Case& c : cases) {
        SetNaming(c.mode, c.archive);
        EXPECT_EQ(controller_->Paths().MakeConflictName(c.name, c.counter, false), c.expected)
            << c.name << " mode " << c.mode << " counter " << c.counter;
    }
}

// With -1 in place of a counter the archive form writes "d" and the cached wall seconds. The
// second time differs from the first, which shows that the time is read at each call and not kept
// from the first.
TEST_F(ControllerLookupTest, AnArchiveNameForANegativeCounterCarriesTheCurrentTime) {
    SetNaming(5, true);
    SetCachedWallSeconds(1700000123);
    EXPECT_EQ(controller_->Paths().MakeConflictName("report.txt", -1, false),
              "report.d1700000123.txt");
    SetCachedWallSeconds(1700000999);
    EXPECT_EQ(controller_->Paths().MakeConflictName("README", -1, false), "README.d1700000999");
    // Takes the cached clock off the made-up time, as the times that Add gives its entries are
    // counted back from the same clock.
    RefreshCachedClocks();
}

// The name is 304 bytes long: 300 letters and ".txt". The suffix ".Conflict7" adds 10, so the
// unlimited result has 314, or 300 plus the 14 of ".Conflict7.txt". Under the limit of 255 those
// 14 bytes must survive, which leaves at most 241 for the letters; the cut falls on the stem, not
// on the end that makes the name distinct.
TEST_F(ControllerLookupTest, ALimitedConflictNameFitsTheStoreAndKeepsSuffixAndExtension) {
    const std::string name = std::string(300, 'n').append(".txt", 4);
    const std::string made = controller_->Paths().MakeConflictName(name, 7, true);
    EXPECT_LE(made.size(), 255u);
    EXPECT_EQ(made.substr(made.size() - 14), ".Conflict7.txt");
    EXPECT_EQ(made.substr(0, 10), std::string(10, 'n'));
    // Without the limit the name is left long.
    EXPECT_EQ(controller_->Paths().MakeConflictName(name, 7, false).size(), 300u + 14u);
    // A short name is not touched by the limit.
    EXPECT_EQ(controller_->Paths().MakeConflictName("a.txt", 0, true), "a.Conflict.txt");
}

TEST_F(ControllerLookupTest, AResolvedNameFitsTheStoreAndATooLongPathIsFlagged) {
    std::string long_name(300, 'r');
    long_name.append(".txt", 4);
    const SyncFileEntry entry(*key_, PathVector(long_name, '/'), root_, kEntryFile);
    // Starts at a value that is neither of the expected results, so the 0 checked below must have
    // been written by the call.
    int32_t fs_error = -1;
    const std::string resolved = controller_->Disk().ResolvePathName(entry, &fs_error);
    EXPECT_LE(resolved.size(), 255u);
    EXPECT_EQ(resolved.substr(resolved.size() - 4), ".txt");
    EXPECT_EQ(fs_error, 0);

    std::string deep;
    // Six folders of 200 letters with their slashes make 1206 characters. No single component
    // passes 255, so nothing needs shortening and "f.txt" comes back whole; the length of the path
    // as a whole is what raises the flag.
    for (int i = 0; i < 6; ++i) deep.append(200, static_cast<char>('a' + i)).push_back('/');
    const SyncFileEntry buried(*key_, PathVector(deep + "f.txt", '/'), root_, kEntryFile);
    EXPECT_EQ(controller_->Disk().ResolvePathName(buried, &fs_error), "f.txt");
    EXPECT_EQ(fs_error, 0x80);
    const SyncFileEntry shallow(*key_, PathVector("d/f.txt", '/'), root_, kEntryFile);
    EXPECT_EQ(controller_->Disk().ResolvePathName(shallow, &fs_error), "f.txt");
    // fs_error still held 0x80 from the deep path, so a resolve that succeeds has to write 0 and
    // may not leave the old value standing.
    EXPECT_EQ(fs_error, 0);
}

// ---- paths ----------------------------------------------------------------------

TEST_F(ControllerLookupTest, PathsBelowTheRootRefuseEmptyDotAndNulComponents) {
    EXPECT_EQ(controller_->Paths().ToTreePath("a/b.txt"), root_ + "/a/b.txt");
    // Refusal is an empty string, so a caller must test for it before using the path.
    // "/etc/passwd" and "a/" fail for the empty component before the first or after the last
    // slash. The name with a NUL needs its length of 3 given, or the string would end at the NUL
    // and be the valid "a".
    for (const std::string& bad :
         {std::string(), std::string("."), std::string(".."), std::string("/"),
          std::string("a/../b"), std::string("a//b"), std::string("/etc/passwd"), std::string("a/"),
          std::string("a\0b", 3), std::string("./a")}) {
        EXPECT_EQ(controller_->Paths().ToTreePath(bad), "") << bad;
    }
    EXPECT_EQ(controller_->Paths().ToLocalPath(root_ + "/a/b").ToString(), "a/b");
    // The root itself gives an empty path, just as a refused one does, so an empty result alone
    // does not tell the two apart.
    EXPECT_TRUE(controller_->Paths().ToLocalPath(root_).empty());
    EXPECT_TRUE(controller_->Paths().ToLocalPath(root_ + "/").empty());
    EXPECT_TRUE(controller_->Paths().ToLocalPath(root_ + "/a/../../x").empty());
    EXPECT_TRUE(controller_->Paths().ToLocalPath(root_ + "/a//b").empty());
    // A sibling whose name starts like the root is not below it.
    EXPECT_TRUE(controller_->Paths().ToLocalPath(root_ + "2/a").empty());
}

// ---- lookups ----------------------------------------------------------------------

TEST_F(ControllerLookupTest, AnAbsolutePathFindsItsEntryOnlyBelowTheRoot) {
    CoreLock lock;
    ASSERT_NE(Add("d", kEntryFolder), nullptr);
    SyncFileEntry* plain = Add("d/b", kEntryFile);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(controller_->Trees().FindEntry("d/b"), plain);
    EXPECT_EQ(controller_->FindLocalEntry(root_ + "/d/b"), plain);
    // This names the same item on disk as the line above, but the dots are not resolved: a path
    // has to be in its plain form to find its entry. The root finds nothing either.
    EXPECT_EQ(controller_->FindLocalEntry(root_ + "/d/../d/b"), nullptr);
    EXPECT_EQ(controller_->FindLocalEntry(dir_ + "/other/d/b"), nullptr);
    EXPECT_EQ(controller_->FindLocalEntry(root_), nullptr);
}

// ---- the exact-name check ------------------------------------------------------------

TEST_F(ControllerLookupTest, TheExactNameCheckLooksBelowTheHeldRootAndFollowsNoLink) {
    WriteFile("f.txt");
    // The information is read from disk here and does not follow later changes, which the second
    // half of the test depends on.
    const SyncFileInfo info(root_ + "/f.txt", 0);
    EXPECT_TRUE(controller_->Paths().IsPathOfInfo(info));
    // On a disk that ignores case this lookup would find f.txt, and on one that respects it
    // nothing is there. The answer is false in both cases, because the name has to match exactly.
    EXPECT_FALSE(controller_->Paths().IsPathOfInfo(SyncFileInfo(root_ + "/F.TXT", 0)));
    EXPECT_FALSE(controller_->Paths().IsPathOfInfo(SyncFileInfo(dir_ + "/elsewhere.txt", 0)));

    // The name now holds another item than the one the information read.
    ASSERT_EQ(rename((root_ + "/f.txt").c_str(), (root_ + "/g.txt").c_str()), 0);
    // The first file was renamed and not deleted, so its identifier is still in use as g.txt and
    // the new f.txt cannot be given the same one. With a delete the two could look like one item.
    WriteFile("f.txt");
    EXPECT_FALSE(controller_->Paths().IsPathOfInfo(info));

    // A link inside the folder is never followed to what it points at.
    ASSERT_EQ(mkdir((dir_ + "/outside").c_str(), 0755), 0);
    // The file does exist when reached through the link, so the false below comes from the refusal
    // to follow it and not from a missing file.
    std::ofstream(dir_ + "/outside/h.txt") << "x";
    ASSERT_EQ(symlink((dir_ + "/outside").c_str(), (root_ + "/link").c_str()), 0);
    EXPECT_FALSE(controller_->Paths().IsPathOfInfo(SyncFileInfo(root_ + "/link/h.txt", 0)));
}

TEST_F(ControllerLookupTest, ALinkAmongTheRootsParentsDoesNotMakeItemsLookMissing) {
    // The folder is reached through a link to its parent.
    const std::string via = dir_ + "/via";
    ASSERT_EQ(symlink(dir_.c_str(), via.c_str()), 0);
    // A second controller over the same directory, with the root spelled through the link. Links
    // above the root have to be followed to open it, unlike links below it, which the test before
    // this one covers.
    auto linked = std::make_shared<SyncFilesController>(settings_, context_);
    {
        CoreLock lock;
        ASSERT_TRUE(linked->SetUpBare(via + "/folder", key_));
    }
    WriteFile("kept.txt");
    EXPECT_TRUE(linked->Paths().IsPathOfInfo(SyncFileInfo(via + "/folder/kept.txt", 0)));
    // Shows that the check through the link still tells a present item from an absent one and does
    // not simply accept everything.
    EXPECT_FALSE(linked->Paths().IsPathOfInfo(SyncFileInfo(via + "/folder/gone.txt", 0)));
}

// ---- a folder's listing ------------------------------------------------------------------

TEST_F(ControllerLookupTest, AMissingChildOnAnUnverifiedDriveIsVerifiedNeverRemoved) {
    CoreLock lock;
    SyncFileEntry* folder = Add("d", kEntryFolder);
    Add("d/kept", kEntryFile);
    Add("d/gone", kEntryFile);
    Add("d/other-gone", kEntryFile);
    FolderScanResult result;
    // Of the three children only "kept" is listed, so two are missing. With the drive unverified
    // they lead to one job for the whole folder, not one for each child, and that job carries the
    // listing's single name.
    result.names = {"kept"};
    controller_->GetScanFeedback().ProcessFolderScanResult(folder, result, false);
    ASSERT_EQ(jobs_->verified.size(), 1u);
    EXPECT_EQ(jobs_->verified[0], folder);
    EXPECT_EQ(jobs_->verified_names, 1u);
    EXPECT_TRUE(scans_->missing.empty());
    EXPECT_TRUE(LogHasLine("will verify that drive is mounted before proceeding path"));

    // Once verified, each missing child goes to the check on disk.
    controller_->GetScanFeedback().ProcessFolderScanResult(folder, result, true);
    // Still the one job from the first pass: a verified listing goes straight to the missing
    // children and asks for no second verification.
    EXPECT_EQ(jobs_->verified.size(), 1u);
    EXPECT_EQ(scans_->missing, (std::vector<std::string>{"d/gone", "d/other-gone"}));
}

// A listing that failed has no names, so by names alone "a" would look removed. The error has to
// be looked at first. Both ways are tried: the folder with the drive verified, and the root,
// passed as nullptr, with it unverified.
TEST_F(ControllerLookupTest, AFailedListingIsNeverARemoval) {
    CoreLock lock;
    SyncFileEntry* folder = Add("d", kEntryFolder);
    Add("d/a", kEntryFile);
    for (int error : {EACCES, EIO}) {
        FolderScanResult result;
        result.error = error;
        controller_->GetScanFeedback().ProcessFolderScanResult(folder, result, true);
        controller_->GetScanFeedback().ProcessFolderScanResult(nullptr, result, false);
    }
    EXPECT_TRUE(jobs_->verified.empty());
    EXPECT_TRUE(scans_->missing.empty());
}

TEST_F(ControllerLookupTest, WithTheRootOrTheMarkerGoneNothingIsTakenAsRemoved) {
    WriteMarker();
    SyncFileEntry* file = nullptr;
    {
        CoreLock lock;
        file = Add("a", kEntryFile);
    }
    ASSERT_NE(file, nullptr);
    // An empty listing without an error, used for all three passes. The first pass, with root and
    // marker in place, must report "a"; without that the empty results of the later two would
    // prove nothing.
    FolderScanResult empty;
    {
        CoreLock lock;
        controller_->GetScanFeedback().ProcessFolderScanResult(nullptr, empty, true);
    }
    EXPECT_EQ(scans_->missing, (std::vector<std::string>{"a"}));

    // The watch only adds to this list, so the first pass's "a" has to go before the next one is
    // judged.
    scans_->missing.clear();
    ASSERT_EQ(unlink(MarkerPath().c_str()), 0);
    {
        CoreLock lock;
        controller_->GetScanFeedback().ProcessFolderScanResult(nullptr, empty, true);
    }
    EXPECT_TRUE(scans_->missing.empty());

    // The whole folder is gone, as on an unmounted drive.
    WriteMarker();
    // The rename takes everything below the root with it, so this pass has neither a root nor a
    // marker where the controller looks for them.
    ASSERT_EQ(rename(root_.c_str(), (dir_ + "/moved").c_str()), 0);
    {
        CoreLock lock;
        controller_->GetScanFeedback().ProcessFolderScanResult(nullptr, empty, true);
    }
    EXPECT_TRUE(scans_->missing.empty());
}

// A folder in a store has no path on this machine: whether its root and
// marker are in place is the store's answer, never that of a local lookup.
TEST_F(ControllerLookupTest, InAStoreTheStoreJudgesWhetherMissingItemsAreRemoved) {
    // A store that says the root is not there and one that cannot be asked give different errors,
    // ENOENT and ECONNREFUSED, but in neither case may an item be taken as removed.
    enum class Root { kFolder, kGone, kUnreachable };
    struct Case {
        const char* root;
        Root answer;
        bool marker_checks;
        bool listing_failed;
        bool removed;
    };
    // In the s3 rows a removal is believed when the root answers as a folder and the listing did
    // not fail, whether or not the marker was looked at. The third row differs from the first only
    // in the failed listing, which is enough to keep "a".
    const Case cases[] = {
        {"cloud:/s3/acct/bucket/shared", Root::kFolder, true, false, true},
        {"cloud:/s3/acct/bucket/shared", Root::kFolder, false, false, true},
        {"cloud:/s3/acct/bucket/shared", Root::kFolder, true, true, false},
        {"cloud:/s3/acct/bucket/shared", Root::kGone, true, false, false},
        {"cloud:/s3/acct/bucket/shared", Root::kGone, false, false, false},
        {"cloud:/s3/acct/bucket/shared", Root::kUnreachable, true, false, false},
        {"cloud:/s3/acct/bucket/shared", Root::kUnreachable, false, false, false},
        // A share keeps a marker: the share answers, and without the marker
        // nothing is believed gone.
        {"cloud:/af/acct/share/shared", Root::kFolder, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " answer " + std::to_string(static_cast<int>(c.answer)) +
                     (c.marker_checks ? " with" : " without") + " marker checks" +
                     (c.listing_failed ? ", listing failed" : ""));
        const std::string type = CloudPath(c.root).type;
        auto store = std::make_shared<FakeBackEnd>();
        // Only the root's exact path can answer as a folder; any other path, the marker's
        // included, gets ENOENT, so no case has a marker in the store. That separates the s3 rows
        // from the last one. The lambda holds c by reference, which works because the store is
        // unregistered within the same pass of the loop.
        store->file_info = [&c](const std::string& path) {
            auto info = std::make_shared<FakeFileInfo>(0, 0);
            info->path = path;
            if (c.answer == Root::kUnreachable) {
                info->error = ECONNREFUSED;
            } else if (path != c.root || c.answer == Root::kGone) {
                info->error = ENOENT;
            } else {
                info->folder = true;
            }
            return info;
        };
        // Has to come before the controller is set up on the cloud root and before the marker is
        // checked, so that both can reach this store.
        RegisterCloudBackEnd(type, store);
        auto cloud = std::make_shared<SyncFilesController>(settings_, context_);
        LookupJobs* cloud_jobs = nullptr;
        LookupScans* cloud_scans = nullptr;
        Watch(*cloud, &cloud_jobs, &cloud_scans);
        {
            CoreLock lock;
            ASSERT_TRUE(cloud->SetUpBare(c.root, key_));
        }
        // Runs between the two lock scopes, so without CoreLock held, and after SetUpBare, since
        // LoadMarker reads the controller's root path.
        if (c.marker_checks) LoadMarker(*cloud);
        {
            CoreLock lock;
            // Built by hand, as Add would use root_ and put the entry into the fixture's
            // controller. The steps are the same: present on disk and ten seconds old.
            SyncFileEntry entry(*key_, PathVector("a", '/'), c.root, kEntryFile);
            entry.SetExistsOnDisk(true);
            entry.SetMTime(GetCachedWallSeconds() - 10);
            ASSERT_NE(cloud->Changes().AddEntry(entry), nullptr);
            FolderScanResult result;
            if (c.listing_failed) result.error = EIO;
            cloud->GetScanFeedback().ProcessFolderScanResult(nullptr, result, true);
        }
        // The registration is by type and outlasts the controller, so it is taken back before the
        // next case registers its own store.
        RegisterCloudBackEnd(type, nullptr);
        EXPECT_EQ(cloud_scans->missing,
                  c.removed ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    }
}

// The listing is empty and the drive unverified, so a single entry counted as missing would queue
// a verify job. Each of the three is left out for its own reason: one is not on this device, one
// has a disk operation pending, and one is 7200 seconds old against a window of 3600. The first
// two are only ten seconds old, so the window is not what spares them.
TEST_F(ControllerLookupTest, OnlyEntriesOnThisDeviceAndInsideTheWindowCanGoMissing) {
    CoreLock lock;
    Add("not-here", kEntryFile, false);
    SyncFileEntry* failed = Add("failed", kEntryFile);
    failed->SetFlag(SyncFileEntry::kPendingDiskOperation, true);
    SyncFileEntry* old = Add("old", kEntryFile);
    old->SetMTime(GetCachedWallSeconds() - 7200);
    SetSetting(TS_scanner_max_file_age, 3600);
    controller_->GetScanFeedback().ProcessFolderScanResult(nullptr, FolderScanResult{}, false);
    EXPECT_TRUE(jobs_->verified.empty());
    EXPECT_TRUE(LogHasLine("skipping file \"failed\" - error creating on disk"));
}

// The same folder in a store that lists no folders.
class FlatStoreLookupTest : public ControllerLookupTest {
protected:
    // Uses the same root_, so the inherited tools such as Add keep working and only the store's
    // answers differ.
    std::shared_ptr<FSBridgeImplBase> MakeStore() override {
        return std::make_shared<FlatBridge>(root_);
    }
};

TEST_F(FlatStoreLookupTest, OnAFlatStoreAFolderWithoutDownloadedFilesIsNeverReportedRemoved) {
    CoreLock lock;
    SyncFileEntry* empty_folder = Add("empty", kEntryFolder);
    SyncFileEntry* full_folder = Add("full", kEntryFolder);
    Add("full/f", kEntryFile);
    // On such a store a folder is seen only through files in it. "full" holds a downloaded file,
    // since its entry has size 0 and is present, so its absence means something; "empty" could be
    // absent from a listing at any time.
    EXPECT_FALSE(controller_->Policy().IsRemovalObservable(empty_folder));
    EXPECT_TRUE(controller_->Policy().IsRemovalObservable(full_folder));
    controller_->GetScanFeedback().ProcessFolderScanResult(nullptr, FolderScanResult{}, true);
    // Both folders are absent from the listing, but only "full" is handed on. Its file is not
    // named as well, because a listing judges the direct children of the folder it is for.
    EXPECT_EQ(scans_->missing, (std::vector<std::string>{"full"}));
    EXPECT_TRUE(LogHasLine("path \"empty\" was not found but won't process it's removal"));
    // A store that lists folders sees every removal.
    SetSetting(TS_fs_flat_filesystem, false);
    // The bridge is still the flat one and would answer that it lists no folders, so here the
    // setting decides over the store's own answer.
    EXPECT_TRUE(controller_->Policy().IsRemovalObservable(empty_folder));
}

TEST_F(ControllerLookupTest, AFoundChildWithAConflictNameIsGivenItsNameBack) {
    CoreLock lock;
    SyncFileEntry* renamed = Add("a", kEntryFile);
    // The entry's path stays "a" while its name on disk differs. The listing is matched by the
    // name on disk, so "a.Conflict" accounts for "a" and it is not missing. "b" already has its
    // own name and needs no job.
    renamed->SetNameOnDisk("a.Conflict");
    Add("b", kEntryFile);
    FolderScanResult result;
    result.names = {"a.Conflict", "b"};
    controller_->GetScanFeedback().ProcessFolderScanResult(nullptr, result, false);
    EXPECT_EQ(jobs_->fixes, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(jobs_->verified.empty());
    EXPECT_TRUE(scans_->missing.empty());
}

// ---- file-system errors ----------------------------------------------------------------

class ConflictListener : public FilesControllerListenerStub {
public:
    void OnPathConflict(SyncFileEntry*, const std::string& disk_path) override {
        paths.push_back(disk_path);
    }
    std::vector<std::string> paths;
};

TEST_F(ControllerLookupTest, APathConflictIsMarkedOnlyWhenTheNameHoldsAnotherItem) {
    ConflictListener listener;
    // The listener is a local of the test while the controller belongs to the fixture and outlives
    // it, so it has to be taken out again before the test returns.
    controller_->SetListener(&listener);
    SetSetting(TS_fix_conflicting_paths, false);
    WriteFile("f.txt");
    CoreLock lock;
    SyncFileEntry* file = Add("f.txt", kEntryFile);
    // Read with kStoreFinalPath, as the check compares the path the file system gave. The
    // information stays that of the first file after the rename below.
    const SyncFileInfo info(root_ + "/f.txt", SyncFileInfo::kStoreFinalPath);
    EXPECT_FALSE(controller_->Disk().CheckPathConflict(file, info));
    EXPECT_EQ(file->GetFSErrorType(), 0u);

    ASSERT_EQ(rename((root_ + "/f.txt").c_str(), (root_ + "/g.txt").c_str()), 0);
    WriteFile("f.txt");
    EXPECT_TRUE(controller_->Disk().CheckPathConflict(file, info));
    // The conflict is noted twice: as a mark on the entry, which stays until a later check clears
    // it, and as one call to the listener with the full path.
    EXPECT_EQ(file->GetFSErrorType(), 64u);
    EXPECT_EQ(listener.paths, (std::vector<std::string>{root_ + "/f.txt"}));

    // Names that are fixed anyway are no conflict; the mark goes.
    SetSetting(TS_fix_conflicting_paths, true);
    EXPECT_FALSE(controller_->Disk().CheckPathConflict(file, info));
    EXPECT_EQ(file->GetFSErrorType(), 0u);
    // Without a path the file system gave, nothing is decided.
    EXPECT_FALSE(controller_->Disk().CheckPathConflict(file, SyncFileInfo(root_ + "/f.txt", 0)));
    controller_->SetListener(nullptr);
}

TEST_F(ControllerLookupTest, AChangedFileIdentifierMovesToTheEntry) {
    // Only opens and flushes, which leaves an empty file. WriteFile would put a byte in it, and
    // the size would then differ from the 0 of the entry.
    std::ofstream(root_ + "/f.txt").flush();
    const SyncFileInfo info(root_ + "/f.txt", 0);
    ASSERT_TRUE(info.Exists());
    CoreLock lock;
    SyncFileEntry* file = Add("f.txt", kEntryFile);
    SyncFileEntry* other = Add("other.txt", kEntryFile);
    // Makes the entry agree with the disk in its details and time, so that the identifier is the
    // one difference left for the check to find.
    file->SetPVInfo(SyncFileEntry::PVInfo(info, 0));
    file->SetMTime(info.GetModificationTime());
    ASSERT_TRUE(file->IsDownloaded(false));
    // Sets up a swap: f.txt's entry holds an outdated identifier, and the one the disk now reports
    // for f.txt is held by other.txt.
    controller_->Disk().AssignFileID(file, SyncFileInfo::FileID(1, 1));
    controller_->Disk().AssignFileID(other, info.GetFileID());

    // A new identifier alone is no change of the file, so the answer is false. As a side effect
    // the entry takes the identifier over, the lookup by identifier leads to it, and the outdated
    // one no longer finds anything.
    EXPECT_FALSE(controller_->Disk().IsEntryChangedOnDisk(file, info));
    EXPECT_EQ(file->GetFileId(), info.GetFileID());
    EXPECT_EQ(controller_->Trees().FindEntryByFileID(info.GetFileID()), file);
    EXPECT_EQ(controller_->Trees().FindEntryByFileID(SyncFileInfo::FileID(1, 1)), nullptr);
    EXPECT_TRUE(LogHasLine("file_id has been changed"));
    // The entry that held the identifier is looked at again.
    EXPECT_EQ(scans_->looked_at, std::vector<std::string>{root_ + "/other.txt"});
    // Nothing changed since: the same answer without another move.
    EXPECT_FALSE(controller_->Disk().IsEntryChangedOnDisk(file, info));

    // With lazy indexing off, a file left without its hash is indexed now.
    SetSetting(TS_lazy_indexing, false);
    EXPECT_TRUE(controller_->Disk().IsEntryChangedOnDisk(file, info));
    // Nothing on disk changed between the two calls; the entry is reported as changed because it
    // has no hash, and this flag is how the need for indexing is kept on it.
    EXPECT_TRUE(file->HasFlag(SyncFileEntry::kForceUpdate));
}

// ---- what the jobs read of paths, and the folder's records ------------------------

TEST_F(ControllerLookupTest, TheJobsReadPathsAsTheirFinalOnes) {
    // The jobs' reads keep the path as the final one, so that a failed
    // operation can be checked for a conflict.
    WriteFile("f.txt");
    // No flag is passed, yet a final path comes back. A SyncFileInfo built directly with 0 has
    // none, and CheckPathConflict then decides nothing.
    const SyncFileInfo info = controller_->Disk().GetFileInfo(root_ + "/f.txt", 0);
    EXPECT_EQ(info.GetError(), 0);
    EXPECT_EQ(info.GetFinalPath(), root_ + "/f.txt");
}

TEST_F(ControllerLookupTest, AFolderTakesTheSelectChildrenFlagThroughAMessage) {
    CoreLock lock;
    SyncFileEntry* file = Add("f", kEntryFile);
    SyncFileEntry* folder = Add("d", kEntryFolder);
    // A file is turned down at once: the call returns false and no message is queued.
    EXPECT_FALSE(controller_->Changes().SetAutoSelectChildrenForDownload(file, true));
    EXPECT_TRUE(jobs_->queued.empty());
    EXPECT_TRUE(controller_->Changes().SetAutoSelectChildrenForDownload(folder, true));
    // True above means only that the message was queued. The entry keeps its old flag until the
    // message is processed, so code that reads it straight after the call sees the old value.
    EXPECT_FALSE(folder->HasFlag(SyncFileEntry::kSelectChildrenForDl));
    RunQueuedMessages();
    EXPECT_TRUE(folder->HasFlag(SyncFileEntry::kSelectChildrenForDl));
    EXPECT_TRUE(LogHasLine("]: Entry \"d\" select_children_for_dl flag has been set to 1"));
}

TEST_F(ControllerLookupTest, TheTreeTimeIsTheNewestOfItsEntriesAndOfTheKey) {
    CoreLock lock;
    SyncFileEntry entry(*key_, PathVector("f", '/'), root_, kEntryFile);
    // Set 1000 above the key's signing time, so that the entry and not the key has to supply the
    // tree's newest time. Add sets no such time, hence the entry built by hand.
    entry.SetTime(key_->GetSignTime() + 1000);
    ASSERT_NE(controller_->Changes().AddEntry(entry), nullptr);
    EXPECT_EQ(controller_->GetTransferGate().GetTreeTimestamp(), key_->GetSignTime() + 1000);
    EXPECT_GE(controller_->GetTransferGate().GetTreeTimestamp(), key_->GetSignTime());
}

TEST_F(ControllerLookupTest, AFolderRecordMatchesOnlyItsOwnShareIdWithoutFlags) {
    EXPECT_TRUE(controller_->GetTransferGate().MatchesShareId(0, key_->GetId()));
    EXPECT_FALSE(controller_->GetTransferGate().MatchesShareId(1, key_->GetId()));
    // The other id has the same length as the folder's, so it is refused for its bytes and not for
    // its size. The line before shows that the right id does not help once the flags are not 0.
    EXPECT_FALSE(
        controller_->GetTransferGate().MatchesShareId(0, ByteVector(key_->GetId().size(), 0)));
}

// The same folder as this device may only read it.
class ReadOnlyLookupTest : public ControllerLookupTest {
protected:
    // Makes a full secret first and builds the key from the read-only text derived from it, so the
    // key can open the folder but CanWrite is false.
    std::shared_ptr<FolderKey> MakeKey() override {
        const std::string secret = SyncSecret::GenerateA();
        return FolderKey::CreateFromSecret(SyncSecret::Create(secret)->GetReadOnlySecretText());
    }
};

TEST_F(ReadOnlyLookupTest, AFolderThatMayOnlyReadIndexesNoSkippedFile) {
    CoreLock lock;
    SyncFileEntry* file = Add("f", kEntryFile);
    // These three checks fix the starting point: the file is downloaded and has no hash, so it
    // would be indexed in a writable folder, and the missing right to write is the only thing that
    // can hold it back.
    ASSERT_TRUE(file->IsDownloaded(false));
    ASSERT_TRUE(file->GetFileHash().IsEmpty());
    ASSERT_FALSE(key_->CanWrite());
    controller_->GetScanFeedback().ForceIndexAllFiles();
    FolderScanFeedback::ForceIndexBatch batch;
    // Calls the step for a single file as well as the one for all, so the refusal must hold in
    // both and not only in the walk over the files.
    controller_->GetScanFeedback().ForceIndexFile(file, &batch);
    EXPECT_FALSE(file->HasFlag(SyncFileEntry::kForceUpdate));
    EXPECT_TRUE(scans_->looked_at.empty());
}

// The counterpart of the read-only test: same file, same calls, but a key that can write, and the
// flag is set. Together they show that the right to write decides.
TEST_F(ControllerLookupTest, AFolderThatMayWriteIndexesItsSkippedFiles) {
    CoreLock lock;
    SyncFileEntry* file = Add("f", kEntryFile);
    ASSERT_TRUE(file->IsDownloaded(false));
    ASSERT_TRUE(file->GetFileHash().IsEmpty());
    ASSERT_TRUE(key_->CanWrite());
    controller_->GetScanFeedback().ForceIndexAllFiles();
    FolderScanFeedback::ForceIndexBatch batch;
    controller_->GetScanFeedback().ForceIndexFile(file, &batch);
    EXPECT_TRUE(file->HasFlag(SyncFileEntry::kForceUpdate));
}

TEST_F(ControllerLookupTest, TurningLazyIndexingOffIndexesTheFilesItSkipped) {
    ASSERT_TRUE(settings_->Get<bool>(TS_lazy_indexing));
    CoreLock lock;
    SyncFileEntry* file = Add("f", kEntryFile);
    // Lazy indexing is on already, so asking for it again changes nothing: no local value is
    // stored, and no file is touched.
    controller_->GetScanFeedback().SetLazyIndexing(true);
    EXPECT_FALSE(settings_->HasLocalValue(TS_lazy_indexing));
    EXPECT_FALSE(file->HasFlag(SyncFileEntry::kForceUpdate));
    // A real change stores the value locally and acts on the files at once. The file without a
    // hash gets its flag and is looked at in the same call, exactly once.
    controller_->GetScanFeedback().SetLazyIndexing(false);
    EXPECT_TRUE(settings_->HasLocalValue(TS_lazy_indexing));
    EXPECT_FALSE(settings_->Get<bool>(TS_lazy_indexing));
    EXPECT_TRUE(file->HasFlag(SyncFileEntry::kForceUpdate));
    EXPECT_EQ(scans_->looked_at, std::vector<std::string>{root_ + "/f"});
}

}  // namespace
