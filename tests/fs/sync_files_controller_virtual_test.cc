// The controller kinds and the virtual controller of transfer jobs, run on a
// real core: the factory's table, the transfer mode, the disk I/O path that
// the first added item decides (and a saved state restores), refused paths,
// ignored tree paths, folders made from tree paths, selections named on disk
// below a destination, changes on disk, and new iterations of a repeated job.
#include "sync/fs/sync_files_controller_virtual.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/scheduled_task.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/jobs/add_file_with_absolute_path_job.h"
#include "sync/fs/jobs/file_entry_job.h"
#include "sync/fs/jobs/save_files_job.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/gated_job.h"
#include "tests/fs/log_lines.h"
#include "tests/mocks/files_controller_listener_stub.h"
#include "tests/support/soft_assert.h"

namespace {

// 64 shifted left by 20 is 67,108,864. SetUp hands this value to the TorrentHashController before
// it makes a controller. The uint64_t operand makes the shift run in 64 bits.
constexpr uint64_t kHashBudget = uint64_t{64} << 20;

// A job the controller was asked to set up.
struct SetUpJob {
    // The fields are copies taken while the job is at hand, so a test can still read them after
    // the job has run and is gone.
    std::string name;
    std::string path;
    std::string description;
    int32_t activity = 0;
    FCPriority priority = 0;
    // Result of a dynamic_cast to FileEntryJob, so it also holds for classes derived from it,
    // whatever name the job reports.
    bool file_entry_job = false;
};

// Notes every job the virtual controller sets up, and keeps back the entry
// jobs, add jobs and saves a test wants to look at instead of running them.
class VirtualJobNotes : public EntryJobWatch {
public:
    // A return of true means the job was moved into `held` and the caller's pointer is now empty.
    // False leaves the job with the caller, to be run as usual. A null pointer is neither noted
    // nor kept.
    bool OnJobSetUp(int32_t activity, std::unique_ptr<FilesControllerJob>& job,
                    const EntryJobOptions&) override {
        if (!job) return false;
        SetUpJob noted;
        noted.name = job->GetName();
        noted.path = job->GetPathText();
        noted.description = job->GetDescription();
        noted.activity = activity;
        noted.priority = job->GetPriority();
        noted.file_entry_job = dynamic_cast<FileEntryJob*>(job.get()) != nullptr;
        // One lock covers both the note and the possible move into `held`. The job's own getters
        // have been called by then, so they run without this mutex held.
        std::lock_guard<std::mutex> hold(mutex);
        // The note is made before the decision to hold, so a held job still shows up in Jobs() and
        // JobCount(). That lets a test count jobs that did not run.
        jobs.push_back(noted);
        const bool add = dynamic_cast<AddFileWithAbsolutePathJob*>(job.get()) != nullptr;
        const bool save = dynamic_cast<SaveFilesJob*>(job.get()) != nullptr;
        if ((hold_entry_jobs && noted.file_entry_job) || (hold_add_jobs && add) ||
            (hold_save_jobs && save)) {
            held.push_back(std::move(job));
            return true;
        }
        return false;
    }

    // Hands out copies in the order the jobs were set up, so the caller can go through them
    // without the lock while further jobs are being noted. The name must match exactly, and an
    // unknown name gives an empty list.
    std::vector<SetUpJob> Jobs(const std::string& name) {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<SetUpJob> found;
        for (const SetUpJob& job : jobs)
            if (job.name == name) found.push_back(job);
        return found;
    }
    // Counts the jobs of every name, held or not, from the moment the watch was attached. This
    // includes those of the controller's start, so a test compares it with a value taken earlier.
    size_t JobCount() {
        std::lock_guard<std::mutex> hold(mutex);
        return jobs.size();
    }
    // Destroys the held jobs without running them. TearDown calls this through RunOnThread, so
    // their destructors run under the core lock and before the controller is stopped.
    void DropHeld() {
        std::lock_guard<std::mutex> hold(mutex);
        held.clear();
    }

    // With all three flags off, jobs are noted and then run. Tests raise a flag inside
    // RunOnThread, before the call whose jobs they want kept. Raising one later does not bring
    // back a job that was already handed on.
    bool hold_entry_jobs = false;
    bool hold_add_jobs = false;
    bool hold_save_jobs = false;
    // Guards `jobs` and `held`: test bodies read the notes from their own thread while the
    // controller may be setting up jobs on another.
    std::mutex mutex;
    std::vector<SetUpJob> jobs;
    // Owns the jobs that were kept back, until DropHeld or the end of the watch. The queue does
    // not have them, so it can become idle while they wait here.
    std::vector<std::unique_ptr<FilesControllerJob>> held;
};

void SetVirtualIterative(SyncFilesController& controller, bool on) {
    // The current continuous setting is read and passed straight back, so the call changes the
    // iterative setting alone.
    controller.Policy().SetTransferMode(controller.Policy().IsContinuousTransfer(), on);
}

// What the controller reports about single files.
class ReportListener : public FilesControllerListenerStub {
public:
    struct Report {
        std::string path;
        int32_t code;
        std::string text;
    };
    void OnFileReport(const std::string& path, int32_t code, const std::string& text) override {
        // Takes no lock. The test that uses this listener makes the reports and reads them inside
        // RunOnThread.
        reports.push_back({path, code, text});
    }
    std::vector<Report> reports;
};

class VirtualControllerTest : public ControllerThreadTest {
protected:
    void SetUp() override {
        // The base class comes first because the lines below need its dir_ and context_. The
        // storage path and the hash controller must be in the context before MakeController passes
        // that context on.
        ControllerThreadTest::SetUp();
        // A dir_ of /tmp/t1 gives /tmp/t1-storage and /tmp/t1-outside. dir_ must not end in a
        // slash: filename() would then be empty and both folders would land inside dir_. As
        // siblings of dir_, they have to be removed separately in TearDown.
        const std::filesystem::path root(dir_);
        // Beside the folder, not in it.
        storage_ = (root.parent_path() / (root.filename().string() + "-storage")).string();
        outside_ = (root.parent_path() / (root.filename().string() + "-outside")).string();
        std::filesystem::create_directories(storage_);
        std::filesystem::create_directories(outside_);
        context_->storage_path = storage_;
        // The hashing budget the controllers' jobs find in the run context.
        hashing_ = std::make_shared<TorrentHashController>(context_, kHashBudget);
        context_->hash_controller = hashing_;
        settings_ = std::make_shared<TransferSettings>(context_->settings);
        // The key is built from fixed bytes, so it is the same on each run. Twenty bytes are 160
        // bits, which Base32 writes as 32 characters without padding; with the leading letter the
        // text is 33 characters long.
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x11').data(), 20))));
        ASSERT_TRUE(key_);
        controller_ = MakeController(&notes_);
        ASSERT_TRUE(InitController(*controller_, key_));
        // Waiting here lets the jobs of the start finish, so a test begins with an idle queue.
        // Their notes stay in the list, however.
        ASSERT_TRUE(WaitIdle());
    }
    void TearDown() override {
        // controller_ is tested first because notes_ points into a watch that the controller owns.
        // Either is null if SetUp stopped early, for example at the key check. The held jobs go
        // before the stop, since an add job is built with a reference to its controller.
        if (controller_ && notes_) RunOnThread([&] { notes_->DropHeld(); });
        StopController(controller_);
        std::filesystem::remove_all(storage_);
        std::filesystem::remove_all(outside_);
        ControllerThreadTest::TearDown();
    }

    // The virtual controller; `notes` (when given) is where its jobs are
    // noted.
    std::shared_ptr<SyncFilesControllerVirtual> MakeController(VirtualJobNotes** notes = nullptr) {
        auto controller = std::make_shared<SyncFilesControllerVirtual>(settings_, context_);
        auto watch = std::make_unique<VirtualJobNotes>();
        // The plain pointer has to be taken before the move below, which leaves `watch` empty. It
        // stays valid for as long as the controller keeps its watch.
        if (notes) *notes = watch.get();
        controller->SetJobWatch(std::move(watch));
        return controller;
    }
    // Under the core lock, as the core message thread runs its messages.
    void RunOnThread(const std::function<void()>& call) {
        // The class name in front picks the base version. Without it, this method would call
        // itself without end. The lock is taken inside the lambda, so the thread that runs the
        // call is the one that holds it.
        ControllerThreadTest::RunOnThread([&] {
            CoreLock lock;
            call();
        });
    }
    // Returns false when the wait gives up, so callers must check the result. Jobs kept back by
    // VirtualJobNotes do not delay it.
    bool WaitIdle() {
        return WaitUntil([this] { return controller_->GetJobQueue().IsIdle(); });
    }
    // Creates the missing parent folders and the file, then returns its absolute path: "a/one.txt"
    // becomes outside_ + "/a/one.txt". The file exists on disk but has no entry in the tree.
    std::string Outside(const std::string& relative, const std::string& text = "data") {
        const std::string path = outside_ + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        Put(path, text);
        return path;
    }
    // An entry put straight into the tree (its parents first).
    SyncFileEntry* Insert(const std::string& path, int32_t type, uint32_t flags = 0) {
        SyncFileEntry* added = nullptr;
        // Nothing is written to disk here. The entry is built with dir_ as its folder, so its full
        // path is dir_ plus the tree path until SetNameOnDisk or a selection gives it another one.
        // The tree owns the returned entry.
        RunOnThread([&] {
            added = controller_->GetTree()->Insert(
                SyncFileEntry(*key_, PathVector(path, '/'), dir_, type));
            if (added) added->SetFlag(flags, true);
        });
        EXPECT_NE(added, nullptr) << path;
        return added;
    }
    // The lock is released before the pointer is returned, so callers just compare it with null.
    // Tests that read an entry's fields look it up again inside RunOnThread.
    SyncFileEntry* Find(const std::string& path) {
        SyncFileEntry* found = nullptr;
        RunOnThread([&] { found = controller_->Trees().FindEntry(path); });
        return found;
    }

    std::string storage_;
    std::string outside_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<TorrentHashController> hashing_;
    std::shared_ptr<SyncFilesControllerVirtual> controller_;
    // Not owned: the watch belongs to controller_, and this is filled in by MakeController. Other
    // controllers made in a test have a watch of their own, whose jobs do not appear here.
    VirtualJobNotes* notes_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------
// The kinds

TEST_F(VirtualControllerTest, TheFactoryMakesTheClassOfEachFolderKind) {
    enum Made { kNone, kPlain, kVirtual };
    // The rows cover each accepted kind, the gap at 4 and values beyond both ends. Kinds 0, 1 and
    // 5 give a plain controller, 2 and 3 a virtual one, and the rest give null.
    const struct {
        int32_t kind;
        Made made;
    } rows[] = {{-1, kNone}, {0, kPlain}, {1, kPlain}, {2, kVirtual}, {3, kVirtual},
                {4, kNone},  {5, kPlain}, {6, kNone},  {100, kNone}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        std::shared_ptr<SyncFilesController> made =
            SyncFilesController::Create(settings_, context_, row.kind);
        if (row.made == kNone) {
            EXPECT_EQ(made, nullptr);
            continue;
        }
        ASSERT_NE(made, nullptr);
        const bool is_virtual = dynamic_cast<SyncFilesControllerVirtual*>(made.get()) != nullptr;
        // The real class is checked apart from what IsVirtual answers, so the factory's table and
        // that method cannot drift apart unnoticed.
        EXPECT_EQ(is_virtual, row.made == kVirtual);
        EXPECT_EQ(made->IsVirtual(), row.made == kVirtual);
        // Only a folder of added items answers as one.
        EXPECT_EQ(made->AddedItems() != nullptr, row.made == kVirtual);
        // The controller can hand itself out to its jobs.
        EXPECT_EQ(made->shared_from_this().get(), static_cast<EntryJobController*>(made.get()));
    }
}

TEST_F(VirtualControllerTest, TheTransferModeDecidesWhetherAJobRunsInIterations) {
    // The limit matters when continuous transfer is switched off: above zero it turns iterations
    // on, while zero or less leaves them as they were. Switching continuous transfer on ends
    // iterations, even with a limit of 5.
    const struct {
        const char* label;
        int limit;
        bool iterative_before;
        bool continuous;
        bool iterative_after;
    } rows[] = {
        {"continuous ends iterations", 5, true, true, false},
        {"one-off with a limit iterates", 5, false, false, true},
        {"a limit of one is enough", 1, false, false, true},
        {"no limit leaves it off", 0, false, false, false},
        {"no limit leaves it on", 0, true, false, true},
        {"a negative limit leaves it on", -3, true, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        RunOnThread([&] {
            // The order counts: the limit and the starting mode must be in place before
            // SetContinuousTransfer, which decides from them. All rows share one controller, so
            // each row sets both again to drop what the last one left.
            settings_->Set<int>(TS_transfer_job_files_limit, row.limit);
            SetVirtualIterative(*controller_, row.iterative_before);
            controller_->Policy().SetContinuousTransfer(row.continuous);
            EXPECT_EQ(controller_->Policy().IsContinuousTransfer(), row.continuous);
            EXPECT_EQ(controller_->Policy().IsIterativeTransfer(), row.iterative_after);
        });
    }
}

TEST_F(VirtualControllerTest, APlainControllerAddsNothingByAbsolutePathAndStartsNoIteration) {
    std::shared_ptr<SyncFilesController> plain =
        SyncFilesController::Create(settings_, context_, 0);
    ASSERT_NE(plain, nullptr);
    const std::string file = Outside("one.txt");
    {
        // The soft assert is expected from the virtual controller's source file although the
        // controller here is a plain one. The braces end the expectation right after the call, so
        // a later soft assert is not covered by it.
        ExpectSoftAssert expected("sync_files_controller_virtual.cc");
        RunOnThread([&] { plain->AddFile(file, "one.txt"); });
    }
    // Starts as true, so the check below passes only if the call really ran and returned false.
    bool started = true;
    RunOnThread([&] { started = plain->StartNewIteration({}); });
    EXPECT_FALSE(started);
    EXPECT_EQ(plain->GetJobQueue().GetQueuedCount(0) + plain->GetJobQueue().GetQueuedCount(2), 0u);
}

// ---------------------------------------------------------------------------
// The disk I/O path

TEST_F(VirtualControllerTest, TheFirstAddedFileDecidesTheDiskIOPathAndLaterFilesKeepIt) {
    const std::string first = Outside("a/one.txt", "first file");
    const std::string second = Outside("b/two.txt", "second");
    int64_t drive = 0;
    RunOnThread([&] {
        // Before the first add there is no root path, and the drive id is -1. Both adds then run
        // inside a single RunOnThread call, with the values read directly after each one, which
        // shows that AddFile itself sets them and does not leave it to the add job.
        EXPECT_EQ(controller_->GetRootPath(), "");
        EXPECT_EQ(controller_->GetFolderDriveId(), -1);
        EXPECT_FALSE(controller_->IsPeriodicScanEnabled());
        EXPECT_FALSE(controller_->GetScans().IsInitialPeriodic());
        controller_->AddFile(first, "one.txt");
        drive = controller_->GetFolderDriveId();
        EXPECT_EQ(controller_->GetRootPath(), first);
        EXPECT_EQ(controller_->GetFirstAddedPath(), first);
        controller_->AddFile(second, "two.txt");
        EXPECT_EQ(controller_->GetRootPath(), first);
        EXPECT_EQ(controller_->GetFolderDriveId(), drive);
    });
    EXPECT_NE(drive, -1);
    EXPECT_EQ(LogLineCount("diskio path = \"" + first + "\""), 1);
    EXPECT_EQ(LogLineCount("diskio path = \"" + second + "\""), 0);

    // One probe, at its own priority; the adds are shown as the stuck-job
    // activity.
    const std::vector<SetUpJob> probes = notes_->Jobs("AnonJob");
    // The exact count also shows that starting the controller set up no probe, since the notes
    // began before InitController.
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].priority, 3);
    std::vector<SetUpJob> adds = notes_->Jobs("AddFileWithAbsolutePathJob");
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0].description, first);
    EXPECT_EQ(adds[1].description, second);
    EXPECT_EQ(adds[0].activity, 12);

    // Waiting for the two entries alone is not enough. The queue must be idle as well, because the
    // probe's path, read below, is set on another thread.
    ASSERT_TRUE(WaitUntil([&] {
        return controller_->Trees().FindEntry("one.txt") &&
               controller_->Trees().FindEntry("two.txt") && controller_->GetJobQueue().IsIdle();
    }));
    RunOnThread([&] {
        SyncFileEntry* one = controller_->Trees().FindEntry("one.txt");
        SyncFileEntry* two = controller_->Trees().FindEntry("two.txt");
        EXPECT_EQ(one->GetFullPath(), first);
        EXPECT_EQ(two->GetFullPath(), second);
        // Absolute paths are found among the entries' full paths.
        EXPECT_EQ(controller_->FindLocalEntry(second), two);
        EXPECT_EQ(controller_->FindLocalEntry(first), one);
        // The folder of this path holds two.txt, yet the lookup finds nothing: the whole path has
        // to match.
        EXPECT_EQ(controller_->FindLocalEntry(outside_ + "/b/none.txt"), nullptr);
        EXPECT_TRUE(controller_->GetProbes().AreProbesStarted());
        // The probe (run on a disk thread, so read only once the queue is
        // idle) took the first file's folder, never the second's.
        EXPECT_EQ(controller_->GetProbes().GetPath(), outside_ + "/a");
    });
}

TEST_F(VirtualControllerTest, TheSavedStateWritesTheFirstAddedPathFirstAndRestoresIt) {
    const std::string first = Outside("docs/report.txt");
    RunOnThread([&] { controller_->AddFile(first, "report.txt"); });
    std::string text;
    RunOnThread([&] {
        SyncSerializer out;
        // SaveState writes its keys into a dictionary that the caller has opened, so the test
        // opens and closes it to get text that can be parsed.
        out.AppendToken(SyncSerializer::DictBegin);
        controller_->SaveState(&out);
        out.AppendToken(SyncSerializer::DictEnd);
        out.CopyTo(&text);
    });
    // Searches the raw bencoded text, where a string carries its length in front:
    // "first_added_path" has 16 characters. The parsed dictionary used below would not show the
    // order of the keys.
    const size_t key_at = text.find("16:first_added_path");
    ASSERT_NE(key_at, std::string::npos);
    // If "fc" were missing, find would return npos, the largest size_t, and this check would pass.
    // The dictionary lookup further down rules that case out.
    EXPECT_LT(key_at, text.find("2:fc"));
    const BencodedDict state(ByteVector(text.data(), text.size()));
    ASSERT_TRUE(state.IsDict());
    EXPECT_EQ(state.GetText("first_added_path"), first);
    ASSERT_NE(state.GetDict("fc"), nullptr);
    // The first controller must be stopped here, because the restored ones use the same folder,
    // key, disk and monitor.
    StopController(controller_);

    // In the second row, the first ".." leads back to outside_ and the second one to its parent,
    // so the path ends outside the folder it started in. Such a path is dropped, and the
    // controller starts as if none had been saved.
    const struct {
        const char* label;
        std::string saved;
        std::string restored;
    } rows[] = {
        {"a clean path", first, first},
        {"a path that climbs", outside_ + "/docs/../../etc", ""},
        {"none saved", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        BencodedDict restored_state;
        restored_state.CopyFrom(state);
        // The key is erased for each row, so the "none saved" row tests a state that lacks the key
        // altogether and not one that holds an empty text.
        restored_state.Erase("first_added_path");
        if (!row.saved.empty()) restored_state.SetText("first_added_path", row.saved);
        std::shared_ptr<SyncFilesControllerVirtual> restored = MakeController();
        bool set_up = false;
        RunOnThread([&] {
            set_up = restored->InitFromState(dir_, key_, {}, restored_state, false, nullptr, disk_,
                                             nullptr, monitor_, true);
            // Before any file is added.
            EXPECT_EQ(restored->GetRootPath(), row.restored);
            // The drive id must be known exactly when a path was restored; with an empty root path
            // it stays at -1.
            EXPECT_EQ(restored->GetFolderDriveId() != -1, !row.restored.empty());
        });
        EXPECT_TRUE(set_up);
        EXPECT_TRUE(WaitUntil([&] { return restored->IsInitialized(); }));
        // Each restored controller is stopped before the next row opens the same folder.
        StopController(restored);
    }
}

// ---------------------------------------------------------------------------
// Adding items

TEST_F(VirtualControllerTest, PathsThatClimbOrHoldNulOrEmptyNamesAreRefused) {
    // The file really exists, so rows that name it by a proper absolute path can fail through
    // their tree path alone.
    const std::string file = Outside("in/file.txt");
    // The explicit length is needed: built from the literal alone, the string would end at the NUL
    // and be just "a".
    const std::string nul("a\0b", 3);
    // "dst/../../file.txt" is refused because its second ".." climbs above the top. The first row
    // would lead to the real file once resolved, but the ".." in it is enough for a refusal. An
    // empty absolute path asks for a folder, so in the last three rows the tree path decides.
    const struct {
        const char* label;
        std::string absolute;
        std::string tree;
    } rows[] = {
        {"absolute path climbs", outside_ + "/in/../in/file.txt", "file.txt"},
        {"absolute path is relative", "in/file.txt", "file.txt"},
        {"absolute path holds NUL", outside_ + "/in/" + nul, "file.txt"},
        {"tree path climbs", file, "../file.txt"},
        {"tree path climbs inside", file, "dst/../../file.txt"},
        {"tree path is absolute", file, "/file.txt"},
        {"tree path holds NUL", file, nul},
        {"tree path has an empty name", file, "dst//file.txt"},
        {"folder without a tree path", "", ""},
        {"folder that climbs", "", ".."},
        {"folder holding NUL", "", nul},
    };
    // The result is dropped on purpose: this uses up the earlier log lines, so the count at the
    // end covers these rows alone, with one refusal for each of the 11.
    NewLogLines();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        RunOnThread([&] { controller_->AddFile(row.absolute, row.tree); });
        // Checked after every row, because a refused path must not become the disk I/O path: a
        // later valid add would then keep the wrong root.
        RunOnThread([&] { EXPECT_EQ(controller_->GetRootPath(), ""); });
    }
    EXPECT_TRUE(WaitIdle());
    EXPECT_TRUE(notes_->Jobs("AddFileWithAbsolutePathJob").empty());
    EXPECT_TRUE(notes_->Jobs("AnonMessage").empty());
    EXPECT_EQ(CountLines(NewLogLines(), "refusing to add path"), static_cast<int>(std::size(rows)));
    // The one node is the root, which GetNodeCount includes.
    RunOnThread([&] { EXPECT_EQ(controller_->GetTree()->GetNodeCount(), 1u); });
}

TEST_F(VirtualControllerTest, AnIgnoredTreePathIsReportedAndNotAdded) {
    ReportListener listener;
    RunOnThread([&] { controller_->SetListener(&listener); });
    const std::string file = Outside("junk/Thumbs.db");
    RunOnThread([&] { controller_->AddFile(file, "Thumbs.db"); });
    RunOnThread([&] {
        // The listener lives on the test's stack, so it is detached before anything can leave this
        // lambda. A failing ASSERT returns from the lambda at once and would skip a detach placed
        // further down.
        controller_->SetListener(nullptr);
        ASSERT_EQ(listener.reports.size(), 1u);
        EXPECT_EQ(listener.reports[0].path, "Thumbs.db");
        EXPECT_EQ(listener.reports[0].code, 2);
        EXPECT_EQ(listener.reports[0].text, "path is ignored");
        // Nothing was added, not even the disk I/O path.
        EXPECT_EQ(controller_->GetRootPath(), "");
    });
    EXPECT_TRUE(notes_->Jobs("AddFileWithAbsolutePathJob").empty());
}

TEST_F(VirtualControllerTest, AFolderMadeFromATreePathIsSignedWithItsTimesFromWhenItIsMade) {
    // The queue is held by a job on the whole folder: the folder is made
    // only once the gate opens, a second or more after the call.
    auto gate = std::make_shared<Gate>();
    // A gated job on the empty path, the whole folder, blocks the work queued after it until
    // gate->Open().
    RunOnThread([&] {
        EntryJobOptions options;
        options.drive_id = DiskIO::kDatabaseDrive;
        controller_->SetupEntryJob(12, std::make_unique<GatedJob>("", gate), options);
    });
    // The gate must have its waiter before the folder is added. Otherwise the folder could be made
    // first, and the check that "made" is still absent would depend on timing.
    ASSERT_TRUE(gate->WaitForWaiters(1));
    RunOnThread([&] { controller_->AddFile("", "made"); });
    const int64_t called = static_cast<int64_t>(time(nullptr));
    EXPECT_EQ(Find("made"), nullptr);
    // Loops until the clock shows a later second than `called`. If the call came at 100, the gate
    // opens at 101 or later, so a folder stamped at the time of the call would fail the check
    // against `opened`.
    while (static_cast<int64_t>(time(nullptr)) <= called)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t opened = static_cast<int64_t>(time(nullptr));
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return controller_->Trees().FindEntry("made") != nullptr; }));
    const int64_t after = static_cast<int64_t>(time(nullptr));
    RunOnThread([&] {
        const SyncFileEntry* made = controller_->Trees().FindEntry("made");
        EXPECT_EQ(made->GetType(), kEntryFolder);
        EXPECT_EQ(made->GetState(), SyncFileEntry::kStateCreated);
        EXPECT_EQ(made->GetPerm(), 0755);
        // The time must lie between the opening of the gate and the moment the entry was seen,
        // both included, as whole seconds can be equal.
        EXPECT_GE(made->GetMTime(), opened);
        EXPECT_LE(made->GetMTime(), after);
        EXPECT_EQ(made->GetTime(), made->GetMTime());
        EXPECT_TRUE(made->IsSigned());
        EXPECT_TRUE(key_->VerifyFileSignature(*made));
    });
    EXPECT_LE(LogLineCount("create folder with tree path \"made\""), 1);

    // Parents first: a child of the new folder is made, one of a folder the
    // tree lacks is refused.
    RunOnThread([&] { controller_->AddFile("", "made/inner"); });
    ASSERT_TRUE(WaitUntil([&] { return controller_->Trees().FindEntry("made/inner") != nullptr; }));
    {
        ExpectSoftAssert expected("sync_files_controller_virtual.cc");
        RunOnThread([&] { controller_->AddFile("", "missing/inner"); });
    }
    EXPECT_TRUE(WaitIdle());
    // The refused add leaves no trace: neither the child nor the parent it lacked is created.
    EXPECT_EQ(Find("missing/inner"), nullptr);
    EXPECT_EQ(Find("missing"), nullptr);
}

// ---------------------------------------------------------------------------
// Selections

TEST_F(VirtualControllerTest, SelectingAFolderNamesItsSubtreeBelowTheDestinationAndQueuesItsJobs) {
    RunOnThread([&] {
        // Both limits are set far out of reach, so neither the number of changes nor the interval
        // sets off a save. The check at the end that no SaveFilesJob was set up rests on this.
        settings_->Set<int>(TS_db_save_files_count_limit, 1000000);
        settings_->Set<int>(TS_db_save_interval, 1000000);
    });
    SyncFileEntry* top = Insert("share", kEntryFolder);
    Insert("share/a.txt", kEntryFile);
    Insert("share/sub", kEntryFolder);
    Insert("share/sub/b.txt", kEntryFile);
    SyncFileEntry* deleted = Insert("share/gone.txt", kEntryFile);
    Insert("other.txt", kEntryFile);
    RunOnThread([&] {
        // This entry stays in the tree below "share", so the test can show that the selection
        // passes over a deleted entry instead of merely not finding one.
        deleted->SetState(SyncFileEntry::kStateDeleted);
        // With the entry jobs kept back, the flags and names checked below are what the selection
        // itself set and not what a job left behind.
        notes_->hold_entry_jobs = true;
    });
    const std::string dest = outside_ + "/dest";
    uint32_t changes_before = 0;
    bool selected = false;
    NewLogLines();
    RunOnThread([&] {
        changes_before = controller_->Databases().GetChangeCount();
        selected = controller_->SelectFileForDownload(top, dest);
    });
    EXPECT_TRUE(selected);
    ASSERT_TRUE(WaitIdle());

    // The selected folder takes the destination as its own name, not as its parent: "share"
    // becomes dest, not dest/share. The entries below keep their path relative to it, so
    // share/sub/b.txt becomes dest/sub/b.txt.
    const std::map<std::string, std::string> disk_names = {
        {"share", dest},
        {"share/a.txt", dest + "/a.txt"},
        {"share/sub", dest + "/sub"},
        {"share/sub/b.txt", dest + "/sub/b.txt"},
    };
    std::vector<SetUpJob> entry_jobs;
    for (const SetUpJob& job : notes_->Jobs("FileEntryJob")) entry_jobs.push_back(job);
    // Four jobs here and four different paths in the set below together mean one job for each
    // entry. The set alone would hide a duplicate.
    ASSERT_EQ(entry_jobs.size(), 4u);
    std::set<std::string> job_paths;
    for (const SetUpJob& job : entry_jobs) {
        EXPECT_TRUE(job.file_entry_job);
        EXPECT_EQ(job.activity, 12);
        job_paths.insert(job.path);
    }
    EXPECT_EQ(job_paths,
              (std::set<std::string>{"share", "share/a.txt", "share/sub", "share/sub/b.txt"}));
    RunOnThread([&] {
        for (const auto& [path, disk] : disk_names) {
            SCOPED_TRACE(path);
            const SyncFileEntry* entry = controller_->Trees().FindEntry(path);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->GetFullPath(), disk);
            EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kSelectedForDl));
            EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kChangedSinceSaved));
            EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kPendingDiskOperation));
            EXPECT_EQ(entry->GetHaveCount(), 0u);
        }
        // A deleted entry of the subtree, and entries outside it, are left
        // alone.
        const SyncFileEntry* gone = controller_->Trees().FindEntry("share/gone.txt");
        EXPECT_FALSE(gone->HasNameOnDisk());
        EXPECT_FALSE(gone->HasFlag(SyncFileEntry::kPendingDiskOperation));
        EXPECT_EQ(controller_->Trees().FindEntry("other.txt")->GetFullPath(), dir_ + "/other.txt");
        // One change for the whole selection.
        EXPECT_EQ(controller_->Databases().GetChangeCount(), changes_before + 1);
    });
    // Five lines are expected, one more than the number of entries that get a job.
    EXPECT_EQ(CountLines(NewLogLines(), "is now selected for download"), 5);
    EXPECT_TRUE(notes_->Jobs("SaveFilesJob").empty());
}

TEST_F(VirtualControllerTest, ASelectionSavesOnceWhenTheChangeReachesTheLimit) {
    // With a limit of 1, a single change is enough for a save. If each of the three entries
    // counted as its own change, the selection could set up more than one.
    RunOnThread([&] { settings_->Set<int>(TS_db_save_files_count_limit, 1); });
    SyncFileEntry* top = Insert("share", kEntryFolder);
    Insert("share/a.txt", kEntryFile);
    Insert("share/b.txt", kEntryFile);
    size_t saves_before = 0;
    RunOnThread([&] {
        notes_->hold_entry_jobs = true;
        // A save that ran would be followed by others of its own.
        notes_->hold_save_jobs = true;
        // Read in the same call as the selection, so a save set up earlier is not counted as the
        // selection's own.
        saves_before = notes_->Jobs("SaveFilesJob").size();
        EXPECT_TRUE(controller_->SelectFileForDownload(top, outside_ + "/dest"));
    });
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(notes_->Jobs("FileEntryJob").size(), 3u);
    EXPECT_EQ(notes_->Jobs("SaveFilesJob").size(), saves_before + 1);
    // The save was kept back and has not run, yet the count is already zero. It is therefore reset
    // when the save is set up, not when it is done.
    RunOnThread([&] { EXPECT_EQ(controller_->Databases().GetChangeCount(), 0u); });
}

TEST_F(VirtualControllerTest, ADestinationThatIsNotACleanAbsolutePathIsRefused) {
    SyncFileEntry* top = Insert("share", kEntryFolder);
    Insert("share/a.txt", kEntryFile);
    RunOnThread([&] { notes_->hold_entry_jobs = true; });
    const std::string nul("x\0y", 3);
    // The last two rows name places that a clean path could name too, but an empty or "."
    // component is enough for a refusal. The destination is not tidied up first.
    const std::string rows[] = {
        "",
        "relative/dest",
        outside_ + "/dest/../../etc",
        outside_ + "/dest/" + nul,
        outside_ + "//dest",
        outside_ + "/./dest",
    };
    for (const std::string& dest : rows) {
        SCOPED_TRACE(dest);
        bool selected = true;
        RunOnThread([&] { selected = controller_->SelectFileForDownload(top, dest); });
        EXPECT_FALSE(selected);
    }
    bool selected = true;
    // A missing entry is tried with a valid destination, so the refusal can come from the null
    // pointer alone.
    RunOnThread([&] { selected = controller_->SelectFileForDownload(nullptr, outside_); });
    EXPECT_FALSE(selected);
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(notes_->Jobs("FileEntryJob").empty());
    RunOnThread([&] {
        // The refused calls must not have renamed part of the subtree. A child is checked because
        // a selection gives names to everything below the selected folder.
        EXPECT_EQ(controller_->Trees().FindEntry("share/a.txt")->GetFullPath(),
                  dir_ + "/share/a.txt");
    });
}

// ---------------------------------------------------------------------------
// Scans and changes on disk

TEST_F(VirtualControllerTest, ScansAddByAbsolutePathAndNothingScansTheRoot) {
    Insert("pics", kEntryFolder);
    SyncFileEntry* file = Insert("pics/a.jpg", kEntryFile);
    const std::string disk = Outside("camera/a.jpg");
    size_t before = 0;
    RunOnThread([&] {
        // Taken in the same call as the scans, so the jobs of the controller's start stay out of
        // the comparison.
        before = notes_->JobCount();
        // Gives the entry a place outside dir_. The add job for it must then carry this path and
        // not dir_ + "/pics/a.jpg".
        file->SetNameOnDisk(disk);
        // Keeps the add jobs from running, so that they cannot set up further jobs and disturb the
        // exact count below.
        notes_->hold_add_jobs = true;
        controller_->ForceScanPath("");
        controller_->ForceScanPath("pics");
        controller_->StartPeriodicScan();
        controller_->RescanEntry(*file);
        controller_->ScanEntry(*file);
        controller_->QueueEntryScanWithInfo(controller_->Trees().FindEntry("pics"),
                                            SyncFileInfo::Create(outside_ + "/camera"), {});
    });
    ASSERT_TRUE(WaitIdle());
    // The two add jobs are all that was set up.
    EXPECT_EQ(notes_->JobCount(), before + 2);
    const std::vector<SetUpJob> adds = notes_->Jobs("AddFileWithAbsolutePathJob");
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0].description, disk);
    EXPECT_EQ(adds[1].description, outside_ + "/camera");
}

TEST_F(VirtualControllerTest, AFileChangedOnDiskLeavesTheTransfer) {
    Insert("docs", kEntryFolder);
    SyncFileEntry* entry = Insert("docs/notes.txt", kEntryFile);
    // The file holds 21 bytes, while the entry is given a size of 3 and an old modification time,
    // so both differ from what is on disk.
    const std::string disk = Outside("docs/notes.txt", "the file as it is now");
    RunOnThread([&] {
        entry->SetNameOnDisk(disk);
        entry->SetSize(3);
        entry->SetMTime(1000);
        entry->SetExistsOnDisk(true);
        entry->SetSelectedForDownload(true);
    });
    RunOnThread([&] {
        // This event carries the info of the real file but another path. The entry must stay
        // selected, which shows that the event's path picks the entry and not the info that comes
        // with it.
        FSPathContext unknown(outside_ + "/docs/other.txt", PathVector());
        unknown.info = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(disk));
        controller_->ProcessFSEvent(unknown, nullptr, false, {});
        EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kSelectedForDl));

        FSPathContext context(disk, PathVector());
        context.info = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(disk));
        controller_->ProcessFSEvent(context, nullptr, false, {});
        EXPECT_FALSE(entry->HasFlag(SyncFileEntry::kSelectedForDl));
        EXPECT_FALSE(entry->HasFlag(SyncFileEntry::kExistsOnDisk));
        // The entry still names its file where it is.
        EXPECT_EQ(entry->GetFullPath(), disk);
    });
    EXPECT_TRUE(LogHasLine("file \"" + disk +
                           "\" with tree path: \"docs/notes.txt\" has been changed on disk, "
                           "removing from synchronization"));
}

TEST_F(VirtualControllerTest, TheMarkerCheckTaskMakesNoJob) {
    ScheduledTask* task = nullptr;
    RunOnThread([&] {
        task = controller_->GetUpkeep().FindTask("CheckMutex");
        ASSERT_NE(task, nullptr);
        task->RunNow("test");
    });
    // The request has to be taken up before the jobs are looked at. Otherwise the check for
    // CheckMutexJob could pass simply because the task had not run yet.
    ASSERT_TRUE(WaitUntil([&] { return !task->IsRequested(); }));
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(notes_->Jobs("CheckMutexJob").empty());
    // Nothing re-arms it.
    RunOnThread([&] { EXPECT_FALSE(task->IsArmed()); });
}

// ---------------------------------------------------------------------------
// Iterations

TEST_F(VirtualControllerTest, ANewIterationKeepsOnlyFoldersNotFullyTransferred) {
    constexpr uint32_t kTransferred = 0x4000;
    Insert("keep", kEntryFolder);
    Insert("keep/sub", kEntryFolder);
    Insert("keep/file.txt", kEntryFile);
    // This folder has the flag but must stay, because keep/done/inner below it does not have it.
    // "done" and "done/also" both have the flag and nothing unflagged below except a file, so they
    // go. Files are dropped wherever they are.
    Insert("keep/done", kEntryFolder, kTransferred);
    Insert("keep/done/inner", kEntryFolder);
    Insert("keep/done/inner/x.txt", kEntryFile);
    Insert("done", kEntryFolder, kTransferred);
    Insert("done/also", kEntryFolder, kTransferred);
    Insert("done/also/y.txt", kEntryFile);
    SyncFileEntry* top_file = Insert("top.txt", kEntryFile);
    const SyncFileInfo::FileID id(7, 42);
    const std::string waiting = Outside("waiting/later.txt");
    std::string old_db;
    RunOnThread([&] {
        controller_->Disk().AssignFileID(top_file, id);
        // Makes sure the lookup by file id works beforehand, so that the null result after the
        // iteration shows the index was cleared.
        ASSERT_EQ(controller_->Trees().FindEntryByFileID(id), top_file);
        controller_->GetTree()->GetTreeHash();
        controller_->GetTree()->RecordState();
        controller_->AddPendingAbsolutePathJob(std::make_unique<AddFileWithAbsolutePathJob>(
            *controller_, waiting, "later.txt", waiting, false));
        // The postponed add is to be set up again but not run: its entry would change the tree
        // that is checked below.
        notes_->hold_add_jobs = true;
        ASSERT_NE(controller_->Disk().GetFolderDb(), nullptr);
        // Copied as text, because the iteration replaces the folder database and the old path is
        // still needed to see its file disappear.
        old_db = controller_->Disk().GetFolderDb()->GetPath();
    });
    ASSERT_TRUE(std::filesystem::exists(old_db));

    bool started = false;
    NewLogLines();
    RunOnThread([&] { started = controller_->StartNewIteration({}); });
    EXPECT_TRUE(started);
    // Fetched once and kept, because each NewLogLines call returns just what was logged since the
    // last one, and several counts below need the same lines.
    const std::vector<std::string> lines = NewLogLines();
    RunOnThread([&] {
        // A folder listed in full stays while a folder below it is still
        // being added: the adds put aside below it need their parent.
        for (const char* kept : {"keep", "keep/sub", "keep/done", "keep/done/inner"})
            EXPECT_NE(controller_->Trees().FindEntry(kept), nullptr) << kept;
        for (const char* gone : {"keep/file.txt", "keep/done/inner/x.txt", "done", "done/also",
                                 "done/also/y.txt", "top.txt"})
            EXPECT_EQ(controller_->Trees().FindEntry(gone), nullptr) << gone;
        // The four kept folders and the root make five.
        EXPECT_EQ(controller_->GetTree()->GetNodeCount(), 5u);
        // Nothing points at an entry that went.
        EXPECT_EQ(controller_->Trees().FindEntryByFileID(id), nullptr);
        EXPECT_EQ(controller_->GetTree()->GetRecordedStates().size(), 1u);
        EXPECT_EQ(controller_->CountPendingAbsolutePathJobs(), 0u);
        ASSERT_NE(controller_->Disk().GetFolderDb(), nullptr);
        // The new database must have another path, so that deleting the old file later cannot hit
        // the one now in use.
        EXPECT_NE(controller_->Disk().GetFolderDb()->GetPath(), old_db);
        EXPECT_FALSE(controller_->Disk().GetFolderDb()->HasError());
        EXPECT_TRUE(std::filesystem::exists(controller_->Disk().GetFolderDb()->GetPath()));
    });
    const std::vector<SetUpJob> restarted = notes_->Jobs("AddFileWithAbsolutePathJob");
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted[0].description, waiting);
    EXPECT_EQ(restarted[0].activity, 12);
    EXPECT_EQ(CountLines(lines, "Restarting postponed job AddFileWithAbsolutePathJob for path \"" +
                                    waiting + "\""),
              1);
    EXPECT_EQ(CountLines(lines, "starting new iteration"), 1);
    EXPECT_EQ(CountLines(lines, "new iteration started"), 1);
    // The old database goes by a disk job.
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(old_db); }));
}

TEST_F(VirtualControllerTest, ANewIterationWithWorkPendingIsRefusedAndChangesNothing) {
    Insert("keep", kEntryFolder);
    Insert("keep/file.txt", kEntryFile);
    auto gate = std::make_shared<Gate>();
    std::string old_db;
    RunOnThread([&] {
        EntryJobOptions options;
        options.drive_id = DiskIO::kDatabaseDrive;
        // The gated job counts as pending work until the gate opens, which keeps the controller
        // busy throughout the call under test.
        controller_->SetupEntryJob(12, std::make_unique<GatedJob>("", gate), options);
        old_db = controller_->Disk().GetFolderDb()->GetPath();
    });
    ASSERT_TRUE(gate->WaitForWaiters(1));
    bool started = true;
    NewLogLines();
    {
        ExpectSoftAssert expected("sync_files_controller_virtual.cc");
        RunOnThread([&] { started = controller_->StartNewIteration({}); });
    }
    EXPECT_FALSE(started);
    RunOnThread([&] {
        // A file entry is the thing to look for, since an iteration that had begun would have
        // dropped it while keeping its folder.
        EXPECT_NE(controller_->Trees().FindEntry("keep/file.txt"), nullptr);
        EXPECT_EQ(controller_->Disk().GetFolderDb()->GetPath(), old_db);
    });
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "won't start new iteration while jobs are pending"), 1);
    EXPECT_EQ(CountLines(lines, "starting new iteration"), 0);
    // The gate has to be opened before the test ends, or the job would go on waiting and the queue
    // would not become idle.
    gate->Open();
    EXPECT_TRUE(WaitIdle());
}
