// The clean-up jobs delete exactly their leftovers: partial downloads no entry
// waits for (and the placeholders such entries no longer use), the unchanged
// local copies of a selective folder's downloaded files, a removed folder's
// placeholders and service data, and the unknown items of a receiving
// transfer's folder. Nothing is deleted through a link, outside the folder,
// or after it became something else than what was looked at.
#include "sync/fs/jobs/cleanup_jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/keys/hash_provider.h"
#include "sync/keys/peer_id.h"
#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/folder_root.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/support/as_stranger.h"
#include "tests/support/temp_folder.h"

namespace {

// lstat looks at the name itself and does not follow it, so a link counts as existing even when
// its target is gone. A lookup that fails for another reason also reads as absent.
bool Exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// Matches part of a line, so a test need not know what the logger puts before or after its text.
bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

// Each test builds the disk with Write and MakeDir and the tree with AddFile and AddFolder, then
// runs one job and compares the disk, what the role fakes recorded and the log lines. Disk and
// tree are set up separately on purpose: a leftover is a case where the two disagree. The helpers
// reach tree entries through RunOnThread, and a new test should do the same.
class CleanupJobsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(outside_.ok());
        controller_->key = entrytest::KeyOf(SyncSecret::GenerateA());
        controller_->root_path = folder_.path();
        roles_.disk.prefs_path = At(".sync");
        controller_->MakeTree(&hashes_, folder_.path());
        controller_->root = FolderRoot::Open(folder_.path());
        ASSERT_NE(controller_->root, nullptr);
        ASSERT_EQ(mkdir(At(".sync").c_str(), 0755), 0);
        // The jobs' lines are debug lines.
        DebugOptions::Create();
        DebugOptions::Get()->SetDebugLogging(true);
        // The result is dropped: reading the lines here leaves a test's own later read with only
        // what its job logged.
        entrytest::NewLogLines();
    }
    void TearDown() override {
        DebugOptions::Get()->SetDebugLogging(false);
        // The tree was given the address of hashes_, which is declared after controller_ and so
        // destroyed before it. Dropping the tree here, on the core's thread, ends it while the
        // provider still lives. The check is needed because one test gives its controller up
        // early.
        if (controller_) core_.RunOnThread([&] { controller_->tree.reset(); });
    }

    std::string At(const std::string& relative) const { return folder_.path() + "/" + relative; }
    void Write(const std::string& relative, const std::string& text = "data") {
        jobtest::WriteText(At(relative), text);
    }
    // A failed assertion here ends only this helper, not the test that called it.
    void MakeDir(const std::string& relative) { ASSERT_EQ(mkdir(At(relative).c_str(), 0755), 0); }

    // A created file of `size` bytes in the tree, selected or not, with all
    // or none of its pieces; recorded as the disk has it when it exists.
    SyncFileEntry* AddFile(const std::string& path, int64_t size, bool selected, bool downloaded,
                           bool placeholder = false) {
        SyncFileEntry entry(*controller_->key, PathVector(path, '/'), folder_.path(),
                            ByteVector(20, 7), 1, size, kEntryFile);
        entry.SetState(SyncFileEntry::kStateCreated);
        entry.SetSelectedForDownload(selected);
        entry.SetPlaceholder(placeholder);
        // The record is taken at the moment of the call, so the order in a test matters. A file
        // written before AddFile matches its entry; one written again afterwards differs from it,
        // which is how a local edit is made. With no file on disk the entry gets no such record.
        if (Exists(At(path))) {
            entry.SetPVInfo(SyncFileEntry::PVInfo(SyncFileInfo::Create(At(path)), 0));
        }
        SyncFileEntry* added = nullptr;
        core_.RunOnThread([&] {
            added = controller_->tree->Insert(entry);
            // The piece is set on the entry the tree returned, as the local one ends with this
            // function. Entries here count as one piece whatever their size, so a downloaded one
            // has a have count of 1.
            if (added && downloaded) added->SetHavePieces(1, nullptr);
        });
        EXPECT_NE(added, nullptr) << path;
        return added;
    }
    SyncFileEntry* AddFolder(const std::string& path) {
        SyncFileEntry entry(*controller_->key, PathVector(path, '/'), folder_.path(), kEntryFolder);
        entry.SetState(SyncFileEntry::kStateCreated);
        entry.SetSelectedForDownload(true);
        SyncFileEntry* added = nullptr;
        core_.RunOnThread([&] { added = controller_->tree->Insert(entry); });
        EXPECT_NE(added, nullptr) << path;
        return added;
    }
    // The entry's version becomes a peer's, held whole by a peer or not.
    void FromPeer(SyncFileEntry* entry, bool held) {
        // Both halves matter to the job that cleans downloaded files: the version must come from
        // someone else, and a peer must hold it whole. With only one of them true the file stays.
        core_.RunOnThread([&] {
            entry->SetOwnerId(peer_, *controller_->key);
            entry->SetFlag(SyncFileEntry::kHasRemoteCopy, held);
        });
    }
    // The name of the entry's partial download in the preferences folder.
    std::string TempOf(const SyncFileEntry* entry) {
        // The name is relative to the folder, so it fits Write, At and ExpectOnDisk alike. It is
        // built from the hash of the entry's path, so a change of the file's content does not
        // change it.
        std::string name;
        core_.RunOnThread([&] { name = ".sync/" + entry->GetPathHashString() + ".!sync"; });
        return name;
    }
    // Relative paths that must be there and paths that must be gone.
    void ExpectOnDisk(const std::vector<std::string>& present,
                      const std::vector<std::string>& gone) {
        for (const std::string& path : present) EXPECT_TRUE(Exists(At(path))) << path;
        for (const std::string& path : gone) EXPECT_FALSE(Exists(At(path))) << path;
    }
    // The job is queued from the core's thread, and the test's thread then waits until the
    // controller is idle. Without that wait the checks after this call would race with the job.
    void RunEntryJob(std::unique_ptr<FilesControllerJob> job) {
        core_.RunOnThread([&] { controller_->GetJobQueue().QueueEntryJob(std::move(job)); });
        ASSERT_TRUE(controller_->WaitIdle());
    }

    // The order of these members is part of the set-up. The controller is built on core_ and the
    // roles on the controller, so each comes after what it takes, and destruction runs the other
    // way round. The temporary folders come first and therefore go last.
    TempFolder folder_;
    TempFolder outside_;
    JobTestCore core_{1};
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    EveryJobRole roles_{*controller_};
    HashProvider hashes_;
    PeerID peer_ = PeerID::Generate();
};

// ---------------------------------------------------------------------------
// Deleting below the held root

TEST_F(CleanupJobsTest, DeleteLeavesAnItemThatChangedSinceItWasRead) {
    // Every row swaps the item after its state was read, and each swap must be refused with
    // ESTALE. The same call with freshly read state then succeeds, which shows that the refusal
    // came from the mismatch and not from the kind of item.
    const struct {
        const char* name;
        // Replaces the item that was read.
        void (*replace)(const std::string& path, const std::string& elsewhere);
    } rows[] = {
        {"by a link",
         [](const std::string& path, const std::string& elsewhere) {
             // symlink fails with EEXIST on a taken name, so the file has to go first.
             unlink(path.c_str());
             ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
         }},
        {"by a folder",
         [](const std::string& path, const std::string&) {
             unlink(path.c_str());
             ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
         }},
        {"by another file",
         [](const std::string& path, const std::string&) {
             // The new file is made while the old one still exists, so the two cannot share an
             // inode number. Deleting and writing again could reuse the number and hide the swap.
             const std::string moved = path + ".new";
             jobtest::WriteText(moved, "other");
             ASSERT_EQ(rename(moved.c_str(), path.c_str()), 0);
         }},
    };
    const std::string elsewhere = outside_.path() + "/keep";
    jobtest::WriteText(elsewhere, "outside");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Write("item");
        const SyncFileInfo read =
            SyncFileInfo::CreateBeneath(controller_->root, "item", At("item"));
        ASSERT_TRUE(read.IsFile());
        row.replace(At("item"), elsewhere);
        EXPECT_EQ(DeleteBeneath(controller_->root, "item", &read, true), ESTALE);
        EXPECT_TRUE(Exists(At("item")));
        EXPECT_EQ(jobtest::ReadText(elsewhere), "outside");
        // For the link row this reads the state of the link, not of the file it points to, so the
        // delete below takes the link away.
        const SyncFileInfo now = SyncFileInfo::CreateBeneath(controller_->root, "item", At("item"));
        EXPECT_EQ(DeleteBeneath(controller_->root, "item", &now, true), 0);
        EXPECT_FALSE(Exists(At("item")));
    }
}

// No earlier state is passed in these calls, so the refusals rest on the path alone: a link in the
// middle of it, a step upwards, and the empty name, which would stand for the root itself.
TEST_F(CleanupJobsTest, DeleteNeverLeavesTheRootNorFollowsALink) {
    jobtest::WriteText(outside_.path() + "/victim", "outside");
    ASSERT_EQ(symlink(outside_.path().c_str(), At("out").c_str()), 0);
    EXPECT_NE(DeleteBeneath(controller_->root, "out/victim", nullptr, false), 0);
    EXPECT_NE(DeleteBeneath(controller_->root, "../victim", nullptr, false), 0);
    EXPECT_NE(DeleteBeneath(controller_->root, "", nullptr, true), 0);
    EXPECT_TRUE(Exists(outside_.path() + "/victim"));
    // A link itself goes as a link; what it points to stays.
    EXPECT_EQ(DeleteBeneath(controller_->root, "out", nullptr, true), 0);
    EXPECT_FALSE(Exists(At("out")));
    EXPECT_TRUE(Exists(outside_.path() + "/victim"));
}

// ---------------------------------------------------------------------------
// Partial downloads

TEST_F(CleanupJobsTest, TempFilesOfEntriesNoLongerWaitingGoOthersStay) {
    // With placeholders on, the job also removes the .vtls file of an entry that no longer needs
    // it. Here done.bin has its piece, so both its partial download and its placeholder go.
    // cloud.bin is unselected, so only its partial download goes. wanted.bin is selected and still
    // lacks its piece, so its partial download must stay.
    roles_.store.placeholders = true;
    Write("done.bin");
    Write("done.bin.vtls", "");
    Write("cloud.bin.vtls", "");
    SyncFileEntry* wanted = AddFile("wanted.bin", 10, true, false);
    SyncFileEntry* done = AddFile("done.bin", 4, true, true);
    SyncFileEntry* cloud = AddFile("cloud.bin", 10, false, false, true);
    SyncFileEntry* odd = AddFile("odd.bin", 4, true, true);
    core_.RunOnThread([&] {
        EXPECT_FALSE(wanted->IsDownloaded(true));
        EXPECT_TRUE(done->IsDownloaded(true));
    });
    for (SyncFileEntry* entry : {wanted, done, cloud}) Write(TempOf(entry), "partial");
    // What only looks like a partial download is no file to delete.
    ASSERT_EQ(mkdir(At(TempOf(odd)).c_str(), 0755), 0);
    // None of the entries above has this name for its partial download. The job is expected to
    // leave such a file where it is.
    const std::string orphan = ".sync/" + std::string(40, 'F') + ".!sync";
    Write(orphan, "partial");

    RunEntryJob(std::make_unique<CleanTempFilesJob>(*controller_));

    ExpectOnDisk({TempOf(wanted), "done.bin"}, {TempOf(done), "done.bin.vtls"});
    // The unselected entry's placeholder still stands for it.
    ExpectOnDisk({"cloud.bin.vtls", TempOf(odd), orphan}, {TempOf(cloud)});
    const std::vector<std::string> lines = entrytest::NewLogLines();
    EXPECT_TRUE(HasLine(lines, "FC[TESTKEY]: Clean temp files job started"));
    EXPECT_TRUE(HasLine(lines, "FC[TESTKEY]: Cleanup of temp files skips 1 files"));
    EXPECT_TRUE(HasLine(lines, "FC[TESTKEY]: Clean temp files job completed"));
}

// The placeholders setting stays at the fake's default here. The partial download still goes, but
// a .vtls name beside a finished file is then an ordinary file of the user and must survive.
TEST_F(CleanupJobsTest, TempFilesOutsidePlaceholderFoldersLeaveVtlsNamesAlone) {
    Write("done.bin");
    Write("done.bin.vtls", "a user's own file");
    SyncFileEntry* done = AddFile("done.bin", 4, true, true);
    Write(TempOf(done), "partial");
    RunEntryJob(std::make_unique<CleanTempFilesJob>(*controller_));
    EXPECT_FALSE(Exists(At(TempOf(done))));
    EXPECT_TRUE(Exists(At("done.bin.vtls")));
}

// ---------------------------------------------------------------------------
// Downloaded copies of a selective folder

TEST_F(CleanupJobsTest, DownloadedFilesAreNotTouchedOutsideSelectiveFolders) {
    // The policy is not switched to selective, so the job must end without deleting the file or
    // reporting an entry as cleaned.
    Write("a.txt");
    AddFile("a.txt", 4, true, true);
    RunEntryJob(std::make_unique<CleanDownloadedFilesJob>());
    EXPECT_TRUE(Exists(At("a.txt")));
    EXPECT_TRUE(roles_.changes.cleaned_entries.empty());
}

// Three outcomes are told apart. An unchanged copy is deleted and its entry reported as cleaned; a
// file already missing is reported too, as nothing is left to delete. An item that differs from
// its record stays and its path is rescanned. The empty and the unselected file stay without a
// rescan. For edited.txt the record says 6 bytes ("before") while the disk ends up with 13
// ("after, longer").
TEST_F(CleanupJobsTest, DownloadedFilesGoUnlessEditedOrReplaced) {
    roles_.policy.selective = true;
    Write("a.txt");
    Write("edited.txt", "before");
    Write("swapped.txt");
    Write("empty.txt", "");
    Write("unselected.txt");
    MakeDir("dir");
    Write("dir/b.txt");
    Write("now_a_dir.txt");
    SyncFileEntry* a = AddFile("a.txt", 4, true, true);
    FromPeer(a, true);
    const struct {
        const char* path;
        int64_t size;
        bool selected;
    } rows[] = {{"edited.txt", 6, true},
                {"swapped.txt", 4, true},
                {"empty.txt", 0, true},
                {"unselected.txt", 4, false}};
    // The selected column also serves as the downloaded argument, so unselected.txt has a file on
    // disk but no piece in its entry.
    for (const auto& row : rows)
        FromPeer(AddFile(row.path, row.size, row.selected, row.selected), true);
    AddFolder("dir");
    // gone.txt was never written, so its entry claims a piece without any record of a file on
    // disk.
    for (const char* path : {"dir/b.txt", "gone.txt", "now_a_dir.txt"}) {
        FromPeer(AddFile(path, 4, true, true), true);
    }
    // The entry was recorded as a file of 4 bytes; now a folder with content takes its name.
    // Deleting that would lose "inner", which the job never looked at.
    unlink(At("now_a_dir.txt").c_str());
    MakeDir("now_a_dir.txt");
    Write("now_a_dir.txt/inner");
    Write(TempOf(a), "partial");
    // Edited here after the download: a local change, not a copy to drop.
    Write("edited.txt", "after, longer");
    const std::string target = outside_.path() + "/t";
    jobtest::WriteText(target, "outside");
    unlink(At("swapped.txt").c_str());
    ASSERT_EQ(symlink(target.c_str(), At("swapped.txt").c_str()), 0);

    RunEntryJob(std::make_unique<CleanDownloadedFilesJob>());

    // The folder "dir" stays although its only file was cleaned: the job drops copies of files,
    // not the folders around them.
    ExpectOnDisk({"dir"}, {"a.txt", TempOf(a), "dir/b.txt"});
    EXPECT_EQ(jobtest::ReadText(At("edited.txt")), "after, longer");
    EXPECT_TRUE(Exists(At("swapped.txt")));
    EXPECT_EQ(jobtest::ReadText(target), "outside");
    ExpectOnDisk({"empty.txt", "unselected.txt", "now_a_dir.txt/inner"}, {});
    std::vector<std::string> cleaned = roles_.changes.cleaned_entries;
    // The order in which the job visits entries is not part of what is tested, so both lists are
    // sorted before they are compared.
    std::sort(cleaned.begin(), cleaned.end());
    EXPECT_EQ(cleaned, (std::vector<std::string>{"a.txt", "dir/b.txt", "gone.txt"}));
    std::vector<std::string> rescans = roles_.scans.Rescans();
    std::sort(rescans.begin(), rescans.end());
    // Rescans are recorded with full paths, while the cleaned entries above are relative ones.
    EXPECT_EQ(rescans,
              (std::vector<std::string>{At("edited.txt"), At("now_a_dir.txt"), At("swapped.txt")}));
    const std::vector<std::string> lines = entrytest::NewLogLines();
    EXPECT_TRUE(HasLine(lines, "FC[TESTKEY]: Clean downloaded files job: add file " + At("a.txt")));
    EXPECT_TRUE(HasLine(lines, "FC[TESTKEY]: Clean downloaded files job completed"));
}

// Three files of the same size and content, all selected and downloaded, differ only in who made
// the version and whether a peer holds it. made_here.txt has the remote copy but no foreign owner,
// unheld.txt the owner but no remote copy, and held.txt both. Only the last can be fetched again,
// so only it may go.
TEST_F(CleanupJobsTest, DownloadedFilesStayWhereTheyMayBeTheOnlyCopy) {
    roles_.policy.selective = true;
    for (const char* path : {"made_here.txt", "unheld.txt", "held.txt"}) Write(path);
    // Made here: a peer holding it does not make it a download.
    SyncFileEntry* made_here = AddFile("made_here.txt", 4, true, true);
    core_.RunOnThread([&] { made_here->SetFlag(SyncFileEntry::kHasRemoteCopy, true); });
    // A peer's version that no peer holds whole any more.
    FromPeer(AddFile("unheld.txt", 4, true, true), false);
    SyncFileEntry* held = AddFile("held.txt", 4, true, true);
    FromPeer(held, true);

    RunEntryJob(std::make_unique<CleanDownloadedFilesJob>());

    ExpectOnDisk({"made_here.txt", "unheld.txt"}, {"held.txt"});
    EXPECT_EQ(roles_.changes.cleaned_entries, std::vector<std::string>{"held.txt"});
    core_.RunOnThread([&] {
        // The cleaned entry no longer passes for downloaded, and peers learn
        // that this device holds nothing of it; the kept ones are untouched.
        EXPECT_EQ(held->GetHaveCount(), 0u);
        EXPECT_FALSE(held->IsDownloaded(true));
        EXPECT_EQ(roles_.reports.changed_entries, std::vector<SyncFileEntry*>{held});
        EXPECT_TRUE(made_here->IsSelectedForDownload());
        EXPECT_EQ(made_here->GetHaveCount(), 1u);
    });
    // A file kept for want of another copy has not changed on disk, so unlike an edited one it
    // causes no rescan.
    EXPECT_TRUE(roles_.scans.Rescans().empty());
}

// ---------------------------------------------------------------------------
// A removed placeholder folder

TEST_F(CleanupJobsTest, SyncFolderCleanupDeletesPlaceholdersAndServiceData) {
    // The names come from the program's own list, so an extension added there is covered here
    // without a change to the test.
    for (const std::string& extension : GetPlaceholderExtensions()) Write("p" + extension, "");
    // One character after a known beginning makes another name. These two fail if the job compares
    // only the start of an extension instead of its whole.
    Write("near.vtlsq", "");
    Write("near.vtlsc2", "");
    Write("plain.txt");
    MakeDir("sub");
    Write("sub/deep.vtlsd", "");
    Write("sub/keep.doc");
    Write(".sync/top.vtls", "");
    // The preferences folder is not wiped as a whole: the archive and the ignore list hold things
    // the user may still want. A placeholder inside the archive is kept too, while one directly in
    // .sync goes.
    MakeDir(".sync/Archive");
    Write(".sync/Archive/old.vtls", "");
    Write(".sync/IgnoreList", "*.tmp");
    Write(".sync/ID");
    MakeDir(".sync/Streams");
    Write(".sync/Streams/x");
    // Links are never followed, whatever their names.
    jobtest::WriteText(outside_.path() + "/far.vtls", "");
    ASSERT_EQ(symlink(outside_.path().c_str(), At("linked").c_str()), 0);
    ASSERT_EQ(symlink((outside_.path() + "/far.vtls").c_str(), At("alias.vtls").c_str()), 0);

    auto job = std::make_unique<CleanupSyncFolderJob>(*controller_);
    // The job keeps what it needs: it runs after the controller is gone.
    controller_.reset();
    // Run is called directly, as there is no controller left whose queue could carry the job.
    // Anything the job reads from now on must have been taken over in its constructor.
    EXPECT_TRUE(job->Run());

    for (const std::string& extension : GetPlaceholderExtensions()) {
        EXPECT_FALSE(Exists(At("p" + extension))) << extension;
    }
    // alias.vtls has a placeholder's name but is a link, and so it stays, as does its target.
    ExpectOnDisk({"near.vtlsq", "near.vtlsc2", "plain.txt", "sub/keep.doc", "alias.vtls"},
                 {"sub/deep.vtlsd"});
    EXPECT_TRUE(Exists(outside_.path() + "/far.vtls"));
    ExpectOnDisk({".sync/Archive/old.vtls", ".sync/IgnoreList"},
                 {".sync/top.vtls", ".sync/ID", ".sync/Streams"});
    // The searched text begins with the closing bracket of the line's tag, so the tag itself is
    // left open.
    EXPECT_TRUE(
        HasLine(entrytest::NewLogLines(), "]: Cleanup for folder \"" + folder_.path() + "\""));
}

// ---------------------------------------------------------------------------
// A receiving transfer's folder

class RecordingCallback : public TransferCleanupCallback {
public:
    // The parameters hide the members of the same name, hence the "this->". The call count is kept
    // apart from the values, so a test can tell "called with zeros" from "not called".
    void OnCleanupFinished(uint32_t deleted, uint32_t failed, uint32_t kept,
                           int32_t error) override {
        ++calls;
        this->deleted = deleted;
        this->failed = failed;
        this->kept = kept;
        this->error = error;
    }
    int calls = 0;
    uint32_t deleted = 0, failed = 0, kept = 0;
    int32_t error = 0;
};

// A known folder is entered and cleaned item by item, an unknown one is removed with all it holds.
// An ignored name and the service folder stay although the tree knows neither. The link goes as a
// link, without touching the folder it points to.
TEST_F(CleanupJobsTest, TransferCleanupDeletesOnlyUnknownItems) {
    Write("known.txt");
    MakeDir("kdir");
    Write("kdir/known.txt");
    Write("kdir/stray.txt");
    Write("stray.txt");
    MakeDir("strays");
    MakeDir("strays/deeper");
    Write("strays/deeper/x");
    Write("ignored.tmp");
    Write(".sync/ID");
    const std::string target = outside_.path() + "/t";
    jobtest::WriteText(target, "outside");
    ASSERT_EQ(symlink(outside_.path().c_str(), At("link").c_str()), 0);
    AddFile("known.txt", 4, true, true);
    AddFolder("kdir");
    AddFile("kdir/known.txt", 4, true, true);
    roles_.policy.ignored = [](const std::string& path) {
        // The length is checked first because the subtraction would wrap around for a shorter
        // path, and compare throws when its start lies past the end.
        return path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0;
    };
    auto callback = std::make_shared<RecordingCallback>();
    CleanupSlaveTransferJob job(*controller_, callback);
    EXPECT_TRUE(job.Run());
    job.Complete();

    ExpectOnDisk({"known.txt", "kdir/known.txt", "ignored.tmp", ".sync/ID"},
                 {"kdir/stray.txt", "stray.txt", "strays", "link"});
    EXPECT_EQ(jobtest::ReadText(target), "outside");
    EXPECT_EQ(callback->calls, 1);
    // The four are kdir/stray.txt, stray.txt, strays and link. The folder strays counts once,
    // however much lies below it.
    EXPECT_EQ(callback->deleted, 4u);
    EXPECT_EQ(callback->failed, 0u);
    const std::vector<std::string> lines = entrytest::NewLogLines();
    EXPECT_TRUE(HasLine(lines, "CLEANUP_JOB[" + controller_->key->ToTString() +
                                   "]: Will remove unknown entry \"" + At("stray.txt")));
}

// The ignore question serves as a hook into the job. It is asked once per look at late.txt, and
// the second time the entry is inserted before the answer "not ignored" is given. The file can
// then survive only if the job consults the tree again after that answer. A job that trusted its
// first listing would delete the download.
TEST_F(CleanupJobsTest, TransferCleanupLooksAgainRightBeforeDeleting) {
    Write("late.txt");
    int asked = 0;
    roles_.policy.ignored = [&](const std::string& path) {
        // A download makes the item known between the listing and the delete.
        if (path == At("late.txt") && ++asked == 2) AddFile("late.txt", 4, true, true);
        return false;
    };
    auto callback = std::make_shared<RecordingCallback>();
    CleanupSlaveTransferJob job(*controller_, callback);
    job.Run();
    job.Complete();
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(Exists(At("late.txt")));
    EXPECT_EQ(callback->calls, 1);
    EXPECT_EQ(callback->deleted, 0u);
}

TEST_F(CleanupJobsTest, TransferCleanupStopsAtShutdownAndNeedsAHeldController) {
    Write("stray.txt");
    // The flag is set before the job starts, so nothing is deleted and the callback stays silent
    // even after Complete. Whoever waits for that callback must not count on it during a shutdown.
    controller_->shutting_down = true;
    auto callback = std::make_shared<RecordingCallback>();
    CleanupSlaveTransferJob job(*controller_, callback);
    job.Run();
    job.Complete();
    EXPECT_TRUE(Exists(At("stray.txt")));
    EXPECT_EQ(callback->calls, 0);
    EXPECT_TRUE(HasLine(entrytest::NewLogLines(), "CLEANUP_JOB[" + controller_->key->ToTString() +
                                                      "]: aborting due to shutdown"));
    // This controller lives on the stack and no shared_ptr owns it, so the job cannot get a share
    // of it. That shows in the constructor already, before anything could run on a controller that
    // might vanish.
    FakeEntryJobController loose(core_);
    loose.Make<FakeFolderDisk>();
    EXPECT_THROW(CleanupSlaveTransferJob(loose, callback), std::bad_weak_ptr);
}

// One failed delete must not end the job. The stray file in "locked" cannot be removed and the one
// at the top can, so the callback gets one deleted, one failed and the error of the failure.
TEST_F(CleanupJobsTest, TransferCleanupReportsWhatItCouldNotDelete) {
    MakeDir("locked");
    Write("locked/stray.txt");
    Write("stray.txt");
    AddFolder("locked");
    // Removing a name needs write permission on the folder that holds it, not on the file. Mode
    // 0555 still allows listing, so the job finds the stray file and fails only at deleting it.
    ASSERT_EQ(chmod(At("locked").c_str(), 0555), 0);
    // When the test runs as root the job works as another user, who needs write access here to
    // remove the top-level stray file.
    ASSERT_EQ(chmod(folder_.path().c_str(), 0777), 0);
    auto callback = std::make_shared<RecordingCallback>();
    auto clean = [&] {
        CleanupSlaveTransferJob job(*controller_, callback);
        job.Run();
        job.Complete();
    };
    // Without the privilege to write into "locked", as a user would be.
    const bool ran = geteuid() == 0 ? testsupport::RunAsStranger(clean) : (clean(), true);
    // The mode is restored before the assertion below can leave the test; otherwise the temporary
    // folder could not be emptied by an ordinary user.
    chmod(At("locked").c_str(), 0755);
    ASSERT_TRUE(ran);
    EXPECT_EQ(callback->calls, 1);
    EXPECT_EQ(callback->deleted, 1u);
    EXPECT_EQ(callback->failed, 1u);
    EXPECT_EQ(callback->error, EACCES);
    EXPECT_FALSE(Exists(At("stray.txt")));
    EXPECT_TRUE(Exists(At("locked/stray.txt")));
}

}  // namespace
