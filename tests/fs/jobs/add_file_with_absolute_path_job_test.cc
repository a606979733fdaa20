// Adding files and folders from outside the folder: what reaches the
// new-entry jobs (item and tree path), what is reported to the folder's owner,
// and how a listing is cut into passes under a files limit.
#include "sync/fs/jobs/add_file_with_absolute_path_job.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/fs/log_lines.h"
#include "tests/support/temp_folder.h"

namespace {

// One item handed over to be hashed and added.
struct Handed {
    std::string path;
    std::string tree_path;
    std::string root;
    // std::set needs this order, and the root takes part in it: one path handed over under two
    // roots counts as two elements. NamesAreTakenPrecomposedWhenAsked relies on that, since its
    // two expected items differ in the root alone.
    bool operator<(const Handed& o) const {
        return std::tie(path, tree_path, root) < std::tie(o.path, o.tree_path, o.root);
    }
    // Comparing two sets uses this operator element by element, so it has to cover the same three
    // fields as the order above; a field left out here would let a wrong value pass every
    // EXPECT_EQ on a set.
    bool operator==(const Handed& o) const {
        return path == o.path && tree_path == o.tree_path && root == o.root;
    }
};

// Runs the real add job against a fake controller and stops it at the point where it would make a
// new-entry job: the maker installed by Add only records what it was given. The tree and the fakes
// are set up or read on the core's thread while jobs may run; the recorded items have their own
// lock.
class AddFileJobTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        StartTestLog();
        saved_mask_ = DebugOptions::Get()->GetLogMask();
        // The tests look for lines logged under LOG_FS, so that bit is added to whatever mask was
        // set. The mask belongs to the shared DebugOptions and outlives the fixture, which is why
        // TearDown puts the saved value back.
        DebugOptions::Get()->SetLogMask(saved_mask_ | LOG_FS);
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        controller_->key = key_;
        // The tree is given the address of hashes_, a member declared after controller_ and so
        // destroyed before it. TearDown therefore drops the tree explicitly instead of leaving it
        // to the controller's destructor.
        controller_->MakeTree(&hashes_);
        settings_ = std::make_shared<TransferSettings>();
        TransferSettings::InitDefinitions(settings_);
        roles_.policy.settings = settings_;
        // The entries these tests make record nothing of the disk: unless a
        // test says otherwise, the disk holds what they describe.
        roles_.disk.changed_on_disk = [](const SyncFileEntry&, const SyncFileInfo&) {
            // Tests that need a changed file replace this function before they call Add.
            return false;
        };
        outside_ = dir_ + "/outside";
        ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    }
    void TearDown() override {
        // Jobs still parked as postponed, such as the one FilesLimitReachedPostponesTheJob leaves
        // behind, go first, then the tree they were made against. Both steps run on the core's
        // thread, where the tests also fill and read this state.
        core_.RunOnThread([&] {
            roles_.changes.postponed.clear();
            controller_->tree.reset();
        });
        DebugOptions::Get()->SetLogMask(saved_mask_);
        TempFolderTest::TearDown();
    }

    // Puts an entry into the tree only; nothing is created on disk. The returned pointer belongs
    // to the tree and is valid until TearDown resets it, so flags on it are set and read through
    // RunOnThread.
    SyncFileEntry* AddEntry(const std::string& path, int32_t type) {
        SyncFileEntry* entry = nullptr;
        core_.RunOnThread([&] {
            entry = controller_->tree->Insert(
                SyncFileEntry(*key_, PathVector(path, '/'), "/root", type));
        });
        return entry;
    }

    // Runs an add of the path to its end; `skip` and `root` as its maker
    // gives them (the root defaults to the path itself).
    void Add(const std::string& path, const std::string& tree_path, bool skip = false,
             const char* root = nullptr) {
        // The job is built and queued in one step on the core's thread, and Drain then waits for
        // it and for the jobs it queued in turn. When Add returns, everything that would be handed
        // over has been recorded.
        core_.RunOnThread([&] {
            auto job = std::make_unique<AddFileWithAbsolutePathJob>(
                *controller_, path, tree_path, root ? std::string(root) : path, skip);
            // Returning null leaves the add without a new-entry job to queue, so nothing is hashed
            // and the tree gains no entry for the item. That is why a test can add the same path
            // several times and see it handed over each time.
            job->SetNewEntryMaker([this](EntryJobController&, const SyncFileInfo& info,
                                         const std::string& tree, const std::string& root_text,
                                         bool) -> std::unique_ptr<FilesControllerJob> {
                std::lock_guard<std::mutex> lock(mutex_);
                handed_.push_back(Handed{info.GetPath(), tree, root_text});
                return nullptr;
            });
            controller_->GetJobQueue().QueueEntryJob(std::move(job));
        });
        Drain();
    }
    // An expectation rather than an assertion: a core that does not become idle is reported, and
    // the test goes on to its own checks.
    void Drain() { EXPECT_TRUE(controller_->WaitIdle()); }
    // Copies under the lock and drops order and repeats, because jobs may hand items over in a
    // varying order. An item handed over twice shows up once here.
    std::set<Handed> HandedSet() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::set<Handed>(handed_.begin(), handed_.end());
    }
    // The copy is taken on the core's thread, so the caller can inspect it while the fake stays
    // with its own thread.
    std::vector<FakeJobReports::Failure> Failures() {
        std::vector<FakeJobReports::Failure> failures;
        core_.RunOnThread([&] { failures = roles_.reports.failures; });
        return failures;
    }
    std::string Make(const std::string& relative, const std::string& content = "x") {
        const std::string path = outside_ + "/" + relative;
        Put(path, content);
        return path;
    }
    // mkdir makes one level only, so a parent has to be made first: "src" before "src/new_sub".
    std::string MakeFolder(const std::string& relative) {
        const std::string path = outside_ + "/" + relative;
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
        return path;
    }

    // Declaration order matters from here on: the controller is built from core_, and roles_ from
    // the controller. Destruction runs the other way, so the roles go before the controller and
    // the core goes last.
    JobTestCore core_{2};
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    EveryJobRole roles_{*controller_};
    HashProvider hashes_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<TransferSettings> settings_;
    std::string outside_;
    uint32_t saved_mask_ = 0;
    // Guards handed_, which the maker fills from inside a running job while the test thread reads
    // or clears it.
    std::mutex mutex_;
    std::vector<Handed> handed_;
};

TEST_F(AddFileJobTest, FileWithEmptyTreePathTakesItsOwnName) {
    const std::string file = Make("report.txt");
    Add(file, "");
    // With no tree path given, the last component of the disk path is used:
    // ".../outside/report.txt" becomes "report.txt". The root is the file itself, since Add was
    // given none.
    EXPECT_EQ(HandedSet(), (std::set<Handed>{{file, "report.txt", file}}));
    EXPECT_TRUE(Failures().empty());
}

TEST_F(AddFileJobTest, NothingIsAddedUnderAFolderTheTreeDoesNotHave) {
    const std::string file = Make("a");
    Add(file, "missing/a");
    // A file where the parent folder should be is no folder either.
    AddEntry("plain", kEntryFile);
    // The parent "plain" is found this time, but as a file, so the lookup alone is not enough: its
    // type counts as well.
    Add(file, "plain/a");
    EXPECT_TRUE(HandedSet().empty());
    // No files limit is set in this test, and then an add without a parent folder ends with no
    // report. The next test sets a limit and expects the opposite.
    EXPECT_TRUE(Failures().empty());
}

TEST_F(AddFileJobTest, InIterationsAnAddWhoseParentFolderIsGoneFailsTheJob) {
    // Dropped quietly, the item would be missing from what the job commits.
    const std::string file = Make("a");
    // A limit above zero is what puts the job in iterations. With one file against 100 the limit
    // itself is not reached, so the failure below can come only from the missing parent.
    roles_.policy.files_limit = 100;
    Add(file, "missing/a");
    EXPECT_TRUE(HandedSet().empty());
    const std::vector<FakeJobReports::Failure> failures = Failures();
    ASSERT_EQ(failures.size(), 1u);
    // The report names the path on disk, not the tree path "missing/a" whose parent was not found.
    EXPECT_EQ(failures[0].path, file);
    EXPECT_EQ(failures[0].error, ENOENT);
}

TEST_F(AddFileJobTest, UnknownTypesAndMissingPathsFailUnlessSkipped) {
    // A FIFO exists and can be looked up, yet it is neither a file, a folder nor a link, which
    // separates the unknown-type failure from the missing-path one.
    const std::string fifo = outside_ + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string gone = outside_ + "/gone";
    struct Case {
        std::string path;
        bool skip;
        // Tells whether the failing path is the one the add began from. If not, the root is the
        // outside folder, as for an item met while a larger folder is being added.
        bool path_is_root;
        uint32_t code;  // 0: passed over quietly
        const char* text;
    };
    const Case cases[] = {
        {fifo, false, true, 2, "unknown file type"},
        {fifo, false, false, 2, "unknown file type"},
        // The skip flag never hides a failure of the path the add began from.
        {fifo, true, false, 0, ""},
        {gone, false, true, ENOENT, "unable to obtain file info"},
        {gone, true, true, ENOENT, "unable to obtain file info"},
        {gone, true, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.skip ? " skip" : "") + (c.path_is_root ? " root" : ""));
        // The fake keeps its failures from one Add to the next; without clearing them the size
        // check of a later row would count those of earlier rows.
        core_.RunOnThread([&] { roles_.reports.failures.clear(); });
        Add(c.path, "item", c.skip, c.path_is_root ? c.path.c_str() : outside_.c_str());
        const auto failures = Failures();
        if (c.code == 0) {
            EXPECT_TRUE(failures.empty());
        } else {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].path, c.path);
            EXPECT_EQ(failures[0].error, static_cast<int32_t>(c.code));
            EXPECT_EQ(failures[0].text, c.text);
        }
        // Whether the failure is reported or passed over, the item must not reach the maker in any
        // row.
        EXPECT_TRUE(HandedSet().empty());
    }
}

TEST_F(AddFileJobTest, FolderListingHandsOutEveryNewChild) {
    const std::string src = MakeFolder("src");
    Make("src/a");
    Make("src/b", "");
    MakeFolder("src/new_sub");
    MakeFolder("src/old_sub");
    Make("src/old_sub/c");
    // Inside a listing a FIFO is passed over with a log line and no failure, although the add
    // itself does not ask to skip. Only as the path of its own add would it fail, as the table in
    // the previous test shows.
    ASSERT_EQ(mkfifo((src + "/pipe").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/etc", (src + "/link").c_str()), 0);
    Make("src/skipme");
    // The folder has to be in the tree already: a known folder is listed, an unknown one is handed
    // over whole. The same rule applies one level down, where "old_sub" is known and "new_sub" is
    // not.
    AddEntry("dst", kEntryFolder);
    AddEntry("dst/old_sub", kEntryFolder);
    // Matches the bare name only, so the expected set below also shows how the rule is asked: with
    // "skipme", not with "dst/skipme" or the full disk path.
    roles_.policy.ignored = [](const std::string& path) { return path == "skipme"; };

    Add(src, "dst");
    // The link is handed over as a link, the FIFO and the ignored file not at
    // all; the known child folder is listed by a job of its own.
    EXPECT_EQ(HandedSet(), (std::set<Handed>{{src + "/a", "dst/a", src},
                                             {src + "/b", "dst/b", src},
                                             {src + "/new_sub", "dst/new_sub", src},
                                             {src + "/link", "dst/link", src},
                                             {src + "/old_sub/c", "dst/old_sub/c", src}}));
    EXPECT_TRUE(Failures().empty());
    // Shows that the FIFO was met and turned down; its absence from the set alone would not tell
    // that from a listing that missed it.
    EXPECT_TRUE(LogHasLine("skip entry with path \"" + src + "/pipe\" due to unknown file type"));
}

TEST_F(AddFileJobTest, NewFolderIsHandedOverWithoutItsChildren) {
    const std::string src = MakeFolder("src");
    Make("src/a");
    Add(src, "dst");
    // "dst" is not in the tree, so the folder is one new item and "src/a" does not appear. With an
    // entry for "dst" the same add would list the folder instead.
    EXPECT_EQ(HandedSet(), (std::set<Handed>{{src, "dst", src}}));
}

TEST_F(AddFileJobTest, ChangedOnDiskFailsUnlessIgnoredAndForceUpdateReAdds) {
    const std::string src = MakeFolder("src");
    Make("src/a");
    Make("src/b");
    AddEntry("dst", kEntryFolder);
    SyncFileEntry* a = AddEntry("dst/a", kEntryFile);
    AddEntry("dst/b", kEntryFile);
    // Only "a" counts as changed, so "b" acts as the control in every row: known, unchanged, and
    // neither reported nor handed over.
    roles_.disk.changed_on_disk = [](const SyncFileEntry& entry, const SyncFileInfo&) {
        return entry.GetName() == "a";
    };
    struct Case {
        bool ignore_modified;
        bool force_update;
        bool failed;
        bool a_handed;
    };
    // The rows are: neither switch, so the change is a failure; changes ignored, so nothing
    // happens at all; update forced on the entry, so the file is handed over again and no failure
    // is reported.
    for (const Case& c : {Case{false, false, true, false}, Case{true, false, false, false},
                          Case{false, true, false, true}}) {
        SCOPED_TRACE(std::to_string(c.ignore_modified) + std::to_string(c.force_update));
        core_.RunOnThread([&] {
            roles_.reports.failures.clear();
            // The flag is set or cleared in every round, so a row does not inherit it from the one
            // before.
            a->SetFlag(SyncFileEntry::kForceUpdate, c.force_update);
        });
        settings_->Set<bool>(TS_ignore_modified_files, c.ignore_modified);
        {
            // Items recorded in an earlier round would satisfy the counts below, so each round
            // starts from an empty list.
            std::lock_guard<std::mutex> lock(mutex_);
            handed_.clear();
        }
        Add(src, "dst");
        const auto failures = Failures();
        if (c.failed) {
            ASSERT_EQ(failures.size(), 1u);
            // The add began at "src", but the failure names the child that changed, not the folder
            // being listed.
            EXPECT_EQ(failures[0].path, src + "/a");
            EXPECT_EQ(failures[0].error, 2);
            EXPECT_EQ(failures[0].text, "changed on disk");
        } else {
            EXPECT_TRUE(failures.empty());
        }
        const std::set<Handed> handed = HandedSet();
        EXPECT_EQ(handed.count(Handed{src + "/a", "dst/a", src}), c.a_handed ? 1u : 0u);
        // The unchanged sibling is never added again.
        EXPECT_EQ(handed.count(Handed{src + "/b", "dst/b", src}), 0u);
    }
}

// The same check on the other route: the file is the path of the add and not a child found by a
// listing. The existing entry "a" makes it a known file, so the change is reported and nothing is
// handed over.
TEST_F(AddFileJobTest, ChangedFileAddedByItselfIsReported) {
    const std::string file = Make("a", "new content");
    AddEntry("a", kEntryFile);
    roles_.disk.changed_on_disk = [](const SyncFileEntry&, const SyncFileInfo&) { return true; };
    Add(file, "a");
    const auto failures = Failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, file);
    EXPECT_EQ(failures[0].text, "changed on disk");
    EXPECT_TRUE(HandedSet().empty());
}

TEST_F(AddFileJobTest, FilesLimitCutsPassesAndMarksTheFolderOnce) {
    const std::string src = MakeFolder("src");
    std::set<Handed> expected;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "f" + std::to_string(i);
        Make("src/" + name);
        // The expected set holds all 30 files, so a name lost where one pass ends and the next
        // begins makes the comparison fail.
        expected.insert(Handed{src + "/" + name, "dst/" + name, src});
    }
    SyncFileEntry* dst = AddEntry("dst", kEntryFolder);
    // A limit of 100 gives the cap of 10 entries a pass that the log line names. Thirty names then
    // need at least three passes, so at least the first two are cut short, which is the 2 expected
    // below.
    roles_.policy.files_limit = 100;
    Add(src, "dst");
    EXPECT_EQ(HandedSet(), expected);
    // 30 children under a cap of 10 a pass take more than one pass.
    EXPECT_GE(
        LogLineCount("abort listing \"" + src + "\" - can't list more than 10 entries at once"), 2);
    std::vector<std::string> marked;
    bool transferred = false;
    core_.RunOnThread([&] {
        // The list keeps every mark in order, so a folder marked at the end of each pass would
        // show as several "dst" elements instead of the single one expected.
        marked = roles_.changes.marked_synced;
        transferred = dst->HasFlag(1u << 14);
    });
    EXPECT_EQ(marked, std::vector<std::string>{"dst"});
    EXPECT_TRUE(transferred);
}

TEST_F(AddFileJobTest, InIterationsALinkLeavingTheFolderIsLeftOut) {
    // A receiver refuses a link that leaves the folder; in iterations the
    // sender waits for the receivers' trees to equal its own, so such a link
    // must never reach its tree. Without a limit the add is as it was.
    const std::string src = MakeFolder("src");
    Make("src/a");
    MakeFolder("src/sub");
    const struct {
        std::string path;  // below the outside folder
        std::string target;
        // Counted from the link's place in the tree, "dst/sub/back" with "../a" gives "dst/a",
        // which is inside, while "dst/up" with "../.." climbs above the top. An absolute target is
        // left out even when it points into the source folder, and the target need not exist:
        // "top_in" points at an "x" nobody made.
        bool kept;  // by a job in iterations
    } links[] = {
        {"src/in", "a", true},
        {"src/abs", outside_ + "/src/a", false},
        {"src/up", "../..", false},
        {"src/sub/back", "../a", true},
        {"src/sub/out", "../../../x", false},
        {"top_in", "x", true},
        {"top_out", "../x", false},
    };
    for (const auto& link : links)
        ASSERT_EQ(symlink(link.target.c_str(), (outside_ + "/" + link.path).c_str()), 0);
    AddEntry("dst", kEntryFolder);
    // With "dst/sub" known, the folder is listed and its two links are judged one by one; as a new
    // folder it would be handed over whole.
    AddEntry("dst/sub", kEntryFolder);
    // Zero has to come first. The log is started once in SetUp and not cleared between rounds, so
    // lines written under the limit of 100 would otherwise be found in the round that expects
    // none.
    for (const uint32_t limit : {0u, 100u}) {
        SCOPED_TRACE("files limit " + std::to_string(limit));
        // Set directly from the test thread, because each Add has waited until the controller was
        // idle and no job is reading it.
        roles_.policy.files_limit = limit;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handed_.clear();
        }
        Add(src, "dst");
        Add(outside_ + "/top_in", "top_in");
        Add(outside_ + "/top_out", "top_out");
        std::set<Handed> expected = {{src + "/a", "dst/a", src}};
        for (const auto& link : links) {
            const std::string path = outside_ + "/" + link.path;
            const bool top = link.path.compare(0, 4, "src/") != 0;
            // Drops the four characters "src/" and puts "dst/" in front: "src/sub/back" becomes
            // "dst/sub/back". A link added by itself keeps its name as its tree path.
            const std::string tree = top ? link.path : "dst/" + link.path.substr(4);
            const bool left_out = limit > 0 && !link.kept;
            // A link found by the listing carries the listed folder as its root, one added by
            // itself carries its own path.
            if (!left_out) expected.insert(Handed{path, tree, top ? path : src});
            EXPECT_EQ(LogHasLine("leaving out link \"" + path + "\" with tree path \"" + tree +
                                 "\" - its target is outside the folder"),
                      left_out)
                << link.path;
        }
        EXPECT_EQ(HandedSet(), expected);
        // Leaving a link out is not a failure, in contrast to the missing parent folder, which
        // fails the job under the same limit.
        EXPECT_TRUE(Failures().empty());
    }
}

TEST_F(AddFileJobTest, FilesLimitReachedPostponesTheJob) {
    const std::string file = Make("a");
    AddEntry("x", kEntryFile);
    // The tree already holds "x", so a limit of 1 is used up before the new file is looked at.
    roles_.policy.files_limit = 1;
    Add(file, "a");
    EXPECT_TRUE(HandedSet().empty());
    size_t postponed = 0;
    core_.RunOnThread([&] { postponed = roles_.changes.postponed.size(); });
    // The job is kept rather than ended: it waits in the list of postponed jobs, and no new-entry
    // job is asked for.
    EXPECT_EQ(postponed, 1u);
    EXPECT_TRUE(LogHasLine("postpone job for \"" + file + "\", files limit reached"));
}

TEST_F(AddFileJobTest, NamesAreTakenPrecomposedWhenAsked) {
    // Six bytes against five: "e" followed by the two-byte accent, or one two-byte letter. Both
    // show the same name, but they are different strings on disk and in the tree.
    const std::string decomposed = "cafe\xCC\x81";  // e + combining acute
    const std::string composed = "caf\xC3\xA9";
    const std::string src = MakeFolder("src");
    Make("src/" + decomposed);
    AddEntry("dst", kEntryFolder);
    for (bool normalize : {true, false}) {
        SCOPED_TRACE(normalize);
        settings_->Set<bool>(TS_normalize_unicode_paths, normalize);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handed_.clear();
        }
        // The file is added by itself and then through its folder, since the name reaches the tree
        // by two routes: given by the caller, or read from the listing.
        Add(src + "/" + decomposed, "dst/" + decomposed);
        Add(src, "dst");
        // Only the tree path is composed. The disk path and the root keep the bytes the file was
        // made with, as the file has to be opened under that name.
        const std::string name = normalize ? composed : decomposed;
        EXPECT_EQ(HandedSet(),
                  (std::set<Handed>{{src + "/" + decomposed, "dst/" + name, src + "/" + decomposed},
                                    {src + "/" + decomposed, "dst/" + name, src}}));
    }
}

TEST_F(AddFileJobTest, FolderThatCannotBeListedEndsQuietly) {
    // A folder gone between the stat and the listing.
    const std::string src = MakeFolder("src");
    AddEntry("dst", kEntryFolder);
    core_.RunOnThread([&] {
        // The file information is taken here, while the folder still exists, and given to the job.
        // Removing the folder before this step would instead give the missing-path failure tested
        // above.
        auto job = std::make_unique<AddFileWithAbsolutePathJob>(
            *controller_, SyncFileInfo::Create(src), "dst", src, false);
        ASSERT_EQ(rmdir(src.c_str()), 0);
        controller_->GetJobQueue().QueueEntryJob(std::move(job));
    });
    Drain();
    EXPECT_TRUE(Failures().empty());
}

// The new-entry job an add makes carries the root of the add in its path
// context, for a new file and for a new folder.
TEST_F(AddFileJobTest, TheNewEntryJobCarriesTheRootOfTheAdd) {
    const std::string folder = MakeFolder("pics");
    const std::string single = Make("single.txt");
    const struct {
        std::string path;
        std::string tree_path;
        // Neither tree path has an entry, so both rows take the new-item route, one with a folder
        // and one with a file.
        std::string item;
    } rows[] = {{folder, "pics", folder}, {single, "single.txt", single}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        std::vector<std::pair<std::string, std::string>> made;
        core_.RunOnThread([&] {
            auto job = std::make_unique<AddFileWithAbsolutePathJob>(*controller_, row.path,
                                                                    row.tree_path, row.path, false);
            // Replaces the recording maker of Add with one that builds the real job, reads its
            // path context and throws it away. Returning an empty pointer keeps it from being
            // queued, so nothing is hashed.
            job->SetNewEntryMaker([&made, this](EntryJobController& controller,
                                                const SyncFileInfo& info, const std::string& tree,
                                                const std::string& root_text, bool skip) {
                auto made_job = AddFileWithAbsolutePathJob::MakeNewEntryJob(controller, info, tree,
                                                                            root_text, skip);
                auto* entry_job = dynamic_cast<NewEntryWithAbsolutePathJob*>(made_job.get());
                std::lock_guard<std::mutex> lock(mutex_);
                // A job of another type is not recorded, which leaves the list without the pair
                // and fails the search below. `made` is captured by reference and stays alive
                // until Drain has returned.
                if (entry_job) {
                    made.emplace_back(entry_job->GetContext().path, entry_job->GetContext().root);
                }
                return std::unique_ptr<FilesControllerJob>();
            });
            controller_->GetJobQueue().QueueEntryJob(std::move(job));
        });
        Drain();
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_NE(std::find(made.begin(), made.end(), std::make_pair(row.item, row.path)),
                  made.end());
    }
}

}  // namespace
