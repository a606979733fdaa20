// The files controller's pattern lists and setting reactions: the ignore
// list marks the entries it matches ignored (taking their pieces) and clears
// the mark when a pattern goes; named streams follow the streams list and
// their owning file; the management server's patterns reload the list only
// when their text changes; saved feeds come back at a restart; settings that
// change the folder's behaviour reach it; locked files are listed; attributes
// are written to disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/acl/fs_acl.h"
#include "sync/fs/folder_attributes.h"
#include "sync/fs/folder_config_watch.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/patterns/sync_ignore_list.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_folder_test.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/log_lines.h"
#include "tests/mocks/files_controller_listener_stub.h"
#include "tests/support/soft_assert.h"

namespace {

// Remembers the piece-count changes the controller reports.
class PiecesListener : public FilesControllerListenerStub {
public:
    // Stores the path as text and not the entry, so the record stays readable whatever happens to
    // the entry. The number is the count before the change.
    void OnPieceCountChanged(SyncFileEntry* entry, uint32_t old_count) override {
        changes.emplace_back(entry->GetPath(), old_count);
    }
    std::vector<std::pair<std::string, uint32_t>> changes;
};

// Jobs are recorded by name, not run.
class NamedListJobs : public EntryJobWatch {
public:
    // The name is read before reset destroys the job. A null job leaves no record.
    bool OnJobSetUp(int32_t, std::unique_ptr<FilesControllerJob>& job,
                    const EntryJobOptions&) override {
        if (job) queued.push_back(job->GetName());
        job.reset();
        return true;
    }
    std::vector<std::string> queued;
};

// Runs a controller whose jobs are caught and whose listener is recorded, so a test can call the
// reactions directly and see what they would have queued or told.
class ControllerListsTest : public ControllerFolderTest<SyncFilesController> {
protected:
    void SetUp() override {
        ControllerFolderTest::SetUp();
        WatchJobs();
        // The list files are written here, and an output stream does not create missing folders.
        ASSERT_EQ(mkdir(At(".sync").c_str(), 0755), 0);
        controller_->SetListener(&listener_);
    }
    void TearDown() override {
        // The listener is a member of this class and is destroyed before the base class's members,
        // so the controller must let go of it first.
        controller_->SetListener(nullptr);
        ControllerFolderTest::TearDown();
    }

    // The controller owns the watch and jobs_ merely points to it. A test that makes a new
    // controller has to call this again, or jobs_ would point to the watch of the old one.
    void WatchJobs() {
        auto jobs = std::make_unique<NamedListJobs>();
        jobs_ = jobs.get();
        controller_->SetJobWatch(std::move(jobs));
    }
    std::string At(const std::string& relative) const { return root_ + "/" + relative; }
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the next line runs. Earlier contents are replaced.
    void Write(const std::string& relative, const std::string& text) {
        std::ofstream(At(relative), std::ios::binary | std::ios::trunc) << text;
    }
    // A file entry whose `have` of four pieces are here.
    SyncFileEntry* AddFile(const std::string& path, uint32_t have, int32_t type = kEntryFile) {
        SyncFileEntry entry(*key_, PathVector(path, '/'), root_, type);
        entry.SetFlag(SyncFileEntry::kSelectedForDl, true);
        entry.SetFileHash(*key_, ByteVector(std::string(20, '\x21').data(), 20), 4 * 65536, 4);
        SyncFileEntry* added = controller_->Changes().AddEntry(entry);
        if (added != nullptr && have != 0) {
            EXPECT_TRUE(added->SetHavePieces(have, nullptr));
        }
        return added;
    }
    SyncFileEntry* AddFolder(const std::string& path) {
        SyncFileEntry entry(*key_, PathVector(path, '/'), root_, kEntryFolder);
        entry.SetFlag(SyncFileEntry::kSelectedForDl, true);
        return controller_->Changes().AddEntry(entry);
    }
    // Takes the file's new contents into the list, as the event of the
    // list's file does, and re-applies it as the message does.
    void ReloadFromFile(const std::string& text) {
        Write(".sync/IgnoreList", text);
        controller_->Lists().Ignore().SetCallback(nullptr);
        controller_->Lists().Ignore().Rebuild(true);
        controller_->ConfigWatch().ReloadIgnoreList();
    }

    PiecesListener listener_;
    // Borrowed from the controller; see WatchJobs for how long it is valid.
    NamedListJobs* jobs_ = nullptr;
};

// The three files hold 4, 3 and 0 pieces. The reload must leave the first alone, take the pieces
// of the second and mark the third although it had none to lose. Removing the pattern later undoes
// the marks but not the loss of pieces.
TEST_F(ControllerListsTest, AnAddedPatternMarksEntriesIgnoredAndARemovedOneClearsTheMark) {
    CoreLock lock;
    // A file with nothing but a comment gives the list no pattern of its own, so the entries start
    // unmarked.
    Write(".sync/IgnoreList", "# none yet\n");
    controller_->ResetIgnoreList();
    SyncFileEntry* kept = AddFile("a.txt", 4);
    SyncFileEntry* log = AddFile("b.log", 3);
    AddFolder("dir");
    SyncFileEntry* inner = AddFile("dir/c.log", 0);
    ASSERT_TRUE(kept && log && inner);
    NewLogLines();

    // The pattern has no slash and still reaches "dir/c.log", so it applies below the root as
    // well.
    ReloadFromFile("*.log\n");
    EXPECT_FALSE(kept->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_TRUE(log->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_TRUE(inner->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_EQ(kept->GetHaveCount(), 4u);
    EXPECT_EQ(log->GetHaveCount(), 0u);
    // Told once, with the count the entry had; an entry without pieces
    // changed none.
    EXPECT_EQ(listener_.changes, (std::vector<std::pair<std::string, uint32_t>>{{"b.log", 3}}));
    EXPECT_TRUE(controller_->GetScans().IsRescanRequested());
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "]: ignore list contents changed"), 1);
    // The reload logs the patterns it now has, between two ruled lines, which is why the next
    // count is 2.
    EXPECT_EQ(CountLines(lines, "]: \"*.log\""), 1);
    EXPECT_EQ(CountLines(lines, "]: ++++++++++++++++++++++++++++"), 2);
    EXPECT_EQ(CountLines(lines, "]: updated ignore list"), 1);

    // The same list again changes nothing and tells nobody.
    listener_.changes.clear();
    // The matching entries already have the mark and no pieces, so a second pass finds nothing to
    // change or report.
    controller_->ConfigWatch().ReloadIgnoreList();
    EXPECT_TRUE(listener_.changes.empty());

    // The pattern goes: the mark goes, the pieces do not come back.
    ReloadFromFile("*.tmp\n# longer than before\n");
    EXPECT_FALSE(log->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_FALSE(inner->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_EQ(log->GetHaveCount(), 0u);
    EXPECT_TRUE(listener_.changes.empty());
}

// A stream is an entry below its file's path. Its list works the other way round from the ignore
// list: a match keeps the stream and no match ignores it. The ignored state of the owning file
// wins over both.
TEST_F(ControllerListsTest, NamedStreamsFollowTheStreamsListAndTheirFile) {
    CoreLock lock;
    Write(".sync/IgnoreList", "*.log\n");
    Write(".sync/StreamsList", "keep*\n");
    controller_->ResetIgnoreList();
    controller_->ResetStreamWhiteList();
    AddFile("a.txt", 0);
    AddFile("b.log", 0);
    SyncFileEntry* kept = AddFile("a.txt/keep.me", 0, kEntryStream);
    SyncFileEntry* other = AddFile("a.txt/other", 0, kEntryStream);
    SyncFileEntry* under_ignored = AddFile("b.log/keep.me", 0, kEntryStream);
    ASSERT_TRUE(kept && other && under_ignored);
    // Applied before the streams list, so that "b.log" is already ignored when its stream is
    // judged. This pass must not touch the stream itself.
    controller_->ConfigWatch().ReloadIgnoreList();
    // Streams are left to their own list.
    EXPECT_FALSE(under_ignored->HasFlag(SyncFileEntry::kIgnored));
    NewLogLines();

    controller_->ConfigWatch().ReloadStreamWhiteList();
    // "a.txt/keep.me" matches "keep*" under a file that is not ignored. "a.txt/other" matches
    // nothing, and "b.log/keep.me" matches but is lost with its file.
    EXPECT_FALSE(kept->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_TRUE(other->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_TRUE(under_ignored->HasFlag(SyncFileEntry::kIgnored));
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "]: stream white list contents changed"), 1);
    EXPECT_EQ(CountLines(lines, "]: updated stream white list"), 1);
}

// The answer depends on whether a parent is given. An ignored parent decides at once; without a
// parent the entry is checked against the lists by its path. A stream without a parent is judged
// by its file's name too, so "a.log/keep.me" is ignored through "*.log".
TEST_F(ControllerListsTest, ShouldIgnoreEntryAsksTheParentOrTheLists) {
    CoreLock lock;
    Write(".sync/IgnoreList", "*.log\n");
    Write(".sync/StreamsList", "keep*\n");
    controller_->ResetIgnoreList();
    controller_->ResetStreamWhiteList();
    // The parents are not added to the tree. The call gets them by pointer, so the mark set here
    // is all it can go by.
    SyncFileEntry ignored_parent(*key_, PathVector("p", '/'), root_, kEntryFolder);
    ignored_parent.SetFlag(SyncFileEntry::kIgnored, true);
    SyncFileEntry parent(*key_, PathVector("q", '/'), root_, kEntryFolder);
    const struct {
        const char* path;
        int32_t type;
        const SyncFileEntry* parent;
        bool ignored;
    } cases[] = {
        {"p/a.txt", kEntryFile, &ignored_parent, true},
        {"q/a.txt", kEntryFile, &parent, false},
        // With a parent only the placeholder name counts, not the list.
        {"q/a.log", kEntryFile, &parent, false},
        {"q/a.txt.vtls", kEntryFile, &parent, true},
        {"a.txt", kEntryFile, nullptr, false},
        {"a.log", kEntryFile, nullptr, true},
        {"a.vtls", kEntryFile, nullptr, true},
        {"a.txt/keep.me", kEntryStream, nullptr, false},
        {"a.txt/other", kEntryStream, nullptr, true},
        {"a.log/keep.me", kEntryStream, nullptr, true},
        {"a.vtls/keep.me", kEntryStream, nullptr, true},
    };
    // "q/a.log" and "a.log" show the difference: both match "*.log", but the first is not ignored
    // because its parent is given and unmarked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SyncFileEntry entry(*key_, PathVector(c.path, '/'), root_, c.type);
        EXPECT_EQ(controller_->ConfigWatch().Lists().ShouldIgnoreEntry(c.parent, entry), c.ignored);
    }
}

// The pattern "*" would match any name, so an answer of false has to come from the check of where
// the path lies.
TEST_F(ControllerListsTest, TheRootIsNeverIgnoredAndPathsOutsideItAreNot) {
    CoreLock lock;
    Write(".sync/IgnoreList", "*\n");
    controller_->ResetIgnoreList();
    EXPECT_FALSE(controller_->Policy().IsPathIgnored(root_));
    EXPECT_FALSE(controller_->Policy().IsPathIgnored(root_ + "/"));
    EXPECT_FALSE(controller_->Policy().IsPathIgnored(dir_ + "/elsewhere"));
    // This path begins with the same characters as the root but belongs to a neighbour: for a root
    // "/t/folder" it is "/t/folderx/y". The comparison has to end at a slash.
    EXPECT_FALSE(controller_->Policy().IsPathIgnored(root_ + "x/y"));
    EXPECT_TRUE(controller_->Policy().IsPathIgnored(At("any")));
    // A path without a leading slash is taken as relative to the root.
    EXPECT_TRUE(controller_->Policy().IsPathIgnored("any"));
}

TEST_F(ControllerListsTest, SavedManagementPatternsComeBackOnceInEitherForm) {
    CoreLock lock;
    SyncIgnoreList saved;
    auto feed = std::make_unique<SyncIgnoreList::ManagementClientFeed>();
    // The lines are parted by a carriage return and a line feed. "build" and "*.secret" are both
    // expected to match below, so the carriage return may not remain in a pattern.
    feed->SetText("*.secret\r\nbuild");
    saved.AddFeed(std::move(feed));
    BencodedDict state;
    saved.Save(static_cast<BencodedDict*>(state.AddDict("file_ignore_list")));
    // The second form holds the feeds directly as a list under the key, without the dictionary
    // around them. Its contents are copied from the first, so both must restore the same patterns.
    BencodedDict list_form;
    static_cast<BencodedList*>(list_form.AddList("file_ignore_list"))
        ->CopyFrom(*state.GetDict("file_ignore_list")->GetList("feeds"));

    for (const BencodedDict* form : {&state, &list_form}) {
        // A fresh controller for each form, so that the second cannot pass on what the first
        // restored. The old controller takes its job watch with it, hence the new one.
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
        WatchJobs();
        ASSERT_TRUE(controller_->SetUpBare(root_, key_));
        controller_->LoadIgnoreList(*form);
        // Restored twice (as a second start step would): one copy.
        controller_->LoadIgnoreList(*form);
        EXPECT_TRUE(controller_->Policy().IsPathIgnored(At("x.secret")));
        EXPECT_TRUE(controller_->Policy().IsPathIgnored("build"));
        EXPECT_FALSE(controller_->Policy().IsPathIgnored("x.txt"));
        // Counts one of the two patterns among the texts in use. Loading twice must replace or
        // skip the feed, not add it, or this would be 2.
        int copies = 0;
        for (const std::string& text : controller_->Lists().Ignore().GetPatternTexts())
            copies += text == "build" ? 1 : 0;
        EXPECT_EQ(copies, 1);
        // And the restored list saves the same feeds again.
        BencodedDict again;
        controller_->Lists().Ignore().Save(&again);
        // Comparing with the first form in both rounds shows that the list form is also saved back
        // as a dictionary with feeds.
        EXPECT_TRUE(
            again.GetList("feeds")->Equals(*state.GetDict("file_ignore_list")->GetList("feeds")));
    }
    // The last controller gets the listener SetUp had given to the first.
    controller_->SetListener(&listener_);
}

// Two of four files carry an error type, 1 and 2, and both count as locked. The limit is a number
// of results: 0 gives none, 1 gives "b" and 10 gives "b" and "d" in node order.
TEST_F(ControllerListsTest, LockedFilesAreListedInNodeOrderUpToTheLimit) {
    CoreLock lock;
    AddFile("a", 0);
    SyncFileEntry* first = AddFile("b", 0);
    AddFile("c", 0);
    SyncFileEntry* second = AddFile("d", 0);
    first->SetFSErrorType(1);
    second->SetFSErrorType(2);
    std::vector<SyncFileEntry*> locked;
    controller_->GetUpkeep().GetLockedFiles(&locked, 0);
    EXPECT_TRUE(locked.empty());
    controller_->GetUpkeep().GetLockedFiles(&locked, 1);
    EXPECT_EQ(locked, std::vector<SyncFileEntry*>{first});
    // Emptied so that the next check sees the result of one call.
    locked.clear();
    controller_->GetUpkeep().GetLockedFiles(&locked, 10);
    EXPECT_EQ(locked, (std::vector<SyncFileEntry*>{first, second}));
    // A path that is not in the tree restores nothing and gives a count of zero.
    EXPECT_EQ(controller_->GetStrategyKeeper().RestoreInvalidatedFiles(PathVector("missing", '/')),
              0u);
}

// A setter given the value already in force must do nothing, not even store it as the folder's own
// value. Otherwise the folder would stop following the setting it inherits.
TEST_F(ControllerListsTest, SettingsReachTheFolderOnlyWhenTheyChange) {
    CoreLock lock;
    controller_->ConfigWatch().SetOverwriteChanges(true);
    EXPECT_TRUE(settings_->HasLocalValue(TS_overwrite_changes));
    EXPECT_TRUE(settings_->Get<bool>(TS_overwrite_changes));

    ASSERT_FALSE(controller_->GetScans().IsRescanRequested());
    // Passes the current value back, so the checks that follow expect no stored value, no job and
    // no rescan.
    controller_->GetAttributes().SetPosixAclMode(settings_->Get<int>(TS_posix_fs_acl_mode));
    EXPECT_FALSE(controller_->GetScans().IsRescanRequested());
    EXPECT_FALSE(settings_->HasLocalValue(TS_posix_fs_acl_mode));
    EXPECT_TRUE(jobs_->queued.empty());
    controller_->GetAttributes().SetPosixAclMode(2);
    EXPECT_EQ(settings_->Get<int>(TS_posix_fs_acl_mode), 2);
    // Only the root's access list is read again, not the whole folder.
    EXPECT_EQ(jobs_->queued, std::vector<std::string>{"ScanRootACLJob"});
    EXPECT_FALSE(controller_->GetScans().IsRescanRequested());
    // Changing to mode 0 does not queue the job again, so the count stays at the one from the
    // change to 2.
    controller_->GetAttributes().SetPosixAclMode(0);
    EXPECT_EQ(jobs_->queued.size(), 1u);
}

// The same entry is applied twice, with the setting off and then on. Both calls return 0, so the
// proof lies in the file's time and mode on disk.
TEST_F(ControllerListsTest, AttributesAreWrittenOnlyWhenTheSettingSaysSo) {
    CoreLock lock;
    Write("f.txt", "data");
    ASSERT_EQ(chmod(At("f.txt").c_str(), 0644), 0);
    SyncFileEntry* entry = AddFile("f.txt", 0);
    ASSERT_NE(entry, nullptr);
    // Far from the time the file got when it was written a moment ago, so either outcome is plain
    // to see.
    entry->SetMTime(1500000000);
    FSAclMap acls;
    // Changing a file's owner to someone else needs root rights. Without them the record names the
    // current user and group, so that applying it can succeed.
    acls.emplace(0, std::make_unique<FSAclPosix>(geteuid() == 0 ? 2 : getuid(),
                                                 geteuid() == 0 ? 2 : getgid(), 0600, "", "", 1));
    entry->SetAcls(acls);
    struct stat st {};

    settings_->Set<bool>(TS_fs_write_file_attributes, false);
    // With the setting off, leaving the file alone counts as success, not as an error.
    EXPECT_EQ(controller_->GetAttributes().ApplyFileAttributes(*entry), 0u);
    ASSERT_EQ(stat(At("f.txt").c_str(), &st), 0);
    EXPECT_NE(st.st_mtime, 1500000000);
    // The mask drops the file type bits and keeps the permissions: 0100644 becomes 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The file's own time is remembered as the real one.
    EXPECT_EQ(entry->GetRealMTime(), st.st_mtime);

    settings_->Set<bool>(TS_fs_write_file_attributes, true);
    EXPECT_EQ(controller_->GetAttributes().ApplyFileAttributes(*entry), 0u);
    ASSERT_EQ(stat(At("f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A missing file reports the failure of its first step.
    SyncFileEntry* missing = AddFile("gone.txt", 0);
    EXPECT_NE(controller_->GetAttributes().WriteFileAttributes(*missing), 0u);
}

// ---- with the controller's thread and queue ----------------------------------

class ControllerListsThreadTest : public ControllerThreadTest {
protected:
    // Here dir_ itself is the folder's root, and the controller is fully started with its thread
    // and queue, so messages and jobs really run. The settings are built on those of the context,
    // and key and settings must exist before the controller is started.
    void SetUp() override {
        ControllerThreadTest::SetUp();
        settings_ = std::make_shared<TransferSettings>(context_->settings);
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x0e').data(), 20))));
        ASSERT_TRUE(key_);
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
        ASSERT_TRUE(InitController(*controller_, key_));
    }
    void TearDown() override {
        StopController(controller_);
        ControllerThreadTest::TearDown();
    }
    // Gives false when the queue does not become idle in time, so callers have to check the result
    // before they look at effects.
    bool WaitIdle() {
        return WaitUntil([this] { return controller_->GetJobQueue().IsIdle(); });
    }
    // Runs the call on the controller's thread with the core lock held, as the tests need for
    // touching the tree. The cached clocks are refreshed first, so the call does not work with a
    // stale time. Results are handed back through captured variables, which callers read right
    // afterwards.
    void RunLocked(const std::function<void()>& call) {
        RunOnThread([&] {
            CoreLock lock;
            RefreshCachedClocks();
            call();
        });
    }

    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<SyncFilesController> controller_;
};

// The list file's event rebuilds the list; the list tells the controller,
// whose message re-applies it to the tree.
TEST_F(ControllerListsThreadTest, EditingTheIgnoreListFileReachesTheEntries) {
    SyncFileEntry* log = nullptr;
    RunLocked([&] {
        SyncFileEntry entry(*key_, PathVector("b.log", '/'), dir_, kEntryFile);
        entry.SetFlag(SyncFileEntry::kSelectedForDl, true);
        log = controller_->Changes().AddEntry(entry);
    });
    ASSERT_NE(log, nullptr);
    // The result is not checked, since the folder may be there already from the start of the
    // controller.
    mkdir((dir_ + "/.sync").c_str(), 0755);
    // Writes the list file and asks for a scan of that one path, which takes the place of a change
    // event. The wait afterwards lets the rebuild and the message finish before the mark is looked
    // at.
    auto edit = [&](const std::string& text) {
        std::ofstream(dir_ + "/.sync/IgnoreList", std::ios::binary | std::ios::trunc) << text;
        RunLocked([&] { controller_->ScanPathNow(dir_ + "/.sync/IgnoreList", false); });
        EXPECT_TRUE(WaitIdle());
    };
    edit("*.log\n");
    bool ignored = false;
    // The mark is read on the controller's thread, where the reload changes it.
    RunLocked([&] { ignored = log->HasFlag(SyncFileEntry::kIgnored); });
    EXPECT_TRUE(ignored);
    EXPECT_TRUE(controller_->Policy().IsPathIgnored(dir_ + "/b.log"));

    edit("# nothing ignored any more\n");
    RunLocked([&] { ignored = log->HasFlag(SyncFileEntry::kIgnored); });
    EXPECT_FALSE(ignored);
    EXPECT_FALSE(controller_->Policy().IsPathIgnored(dir_ + "/b.log"));
}

// Three updates are sent: a new text, the same again and a different one. The counts expected are
// at least one, zero and at least one.
TEST_F(ControllerListsThreadTest, TheSameManagementTextTwiceReloadsOnce) {
    // Each text's reload lines; a new text reloads the list (through its
    // message and the list's own report), the same text again not at all.
    std::vector<int> reloads;
    for (const char* text : {"*.bak", "*.bak", "*.old"}) {
        NewLogLines();
        RunLocked([&] { controller_->ConfigWatch().UpdateIgnoreListMC(text); });
        // The reload runs through a message, so counting before the queue is idle could miss its
        // log line or leave it to the next round.
        ASSERT_TRUE(WaitIdle());
        reloads.push_back(CountLines(NewLogLines(), "]: ignore list contents changed"));
    }
    EXPECT_GE(reloads[0], 1);
    EXPECT_EQ(reloads[1], 0);
    EXPECT_GE(reloads[2], 1);
    EXPECT_TRUE(controller_->Policy().IsPathIgnored("x.old"));
    // The new text took the old one's place.
    EXPECT_FALSE(controller_->Policy().IsPathIgnored("x.bak"));
}

// Turning the setting on has the controller change its strategy while it runs. Turning it off is
// reported and leaves the strategy read-only until a restart, so the last check expects the same
// answer as the first.
TEST_F(ControllerListsThreadTest, ReadOnlyStorageChangesTheStrategyOnlyWhenTurnedOn) {
    NewLogLines();
    RunLocked([&] { settings_->Set<bool>(TS_fs_read_only, true); });
    ASSERT_TRUE(WaitIdle());
    int32_t read_only = 0;
    RunLocked([&] { read_only = controller_->GetStrategyKeeper().Get()->IsReadOnly(); });
    EXPECT_NE(read_only, 0);
    EXPECT_EQ(CountLines(NewLogLines(),
                         "]: will try to change strategy due to fs_read_only flag, queued = 0"),
              1);
    {
        // The soft assert is raised while the setting is being changed, so this has to surround
        // the call.
        ExpectSoftAssert expected("folder_config_watch.cc");
        RunLocked([&] { settings_->Set<bool>(TS_fs_read_only, false); });
    }
    EXPECT_EQ(CountLines(NewLogLines(),
                         "]: turning off fs_read_only does not properly work without restart"),
              1);
    // Asked again after the setting was turned off, to show that the strategy did not follow it.
    RunLocked([&] { read_only = controller_->GetStrategyKeeper().Get()->IsReadOnly(); });
    EXPECT_NE(read_only, 0);
}

}  // namespace
