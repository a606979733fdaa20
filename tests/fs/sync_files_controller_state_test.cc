// The files controller's saved state, its saves and its availability file:
// the "fc" dictionary in its order and read back by a new controller; a
// controller that never started writing back what it was given; saves in
// batches of changes, a forced save during a save, a full disk that keeps
// the changes and is tried again; and the availability file written at
// destruction, read and deleted at the next start, kept when damaged. The
// controller runs on a temporary folder with its real queue, jobs and
// threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/folder_status/files_availability.h"
#include "sync/fs/availability_file.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_db_store.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/jobs/save_files_job.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/log_lines.h"
#include "tests/fs/opened_databases.h"
#include "tests/fs/storage/fake_error_handler.h"

namespace {

// Counts (or holds) the save jobs the controller sets up.
class StateSaveWatch : public EntryJobWatch {
public:
    // Answering true takes the job out of the controller's hands: it now sits in `held` and does
    // not run until ReleaseHeld. Answering false lets the controller go on with it. Jobs other
    // than saves, and saves that are being released, pass through uncounted.
    bool OnJobSetUp(int32_t, std::unique_ptr<FilesControllerJob>& job,
                    const EntryJobOptions& options) override {
        if (releasing || !dynamic_cast<SaveFilesJob*>(job.get())) return false;
        ++save_jobs;
        // Kept so that a held save can be set up again on the drive the controller chose for it.
        save_drive = options.drive_id;
        if (!hold_saves) return false;
        held.push_back(std::move(job));
        return true;
    }
    // The held saves go on, set up at once and not counted again.
    void ReleaseHeld(SyncFilesController& controller) {
        // Moving the list out first leaves `held` empty, so nothing is handed over twice if the
        // watch is called again from the loop below.
        std::vector<std::unique_ptr<FilesControllerJob>> jobs = std::move(held);
        hold_saves = false;
        EntryJobOptions options;
        options.drive_id = save_drive;
        options.immediate = true;
        // Raised around the loop because SetupEntryJob brings each job past this watch again;
        // without it a released save would be counted a second time.
        releasing = true;
        for (auto& job : jobs)
            controller.SetupEntryJob(kJobActivityDetectStuck, std::move(job), options);
        releasing = false;
    }

    int save_jobs = 0;
    int64_t save_drive = 0;
    bool hold_saves = false;
    bool releasing = false;
    // Owns the held jobs. While a save sits here the controller still regards it as running.
    std::vector<std::unique_ptr<FilesControllerJob>> held;
};

// A borrowed pointer: the controller's shared pointer keeps the database alive. Ask again at each
// use, since the controller can replace its database, as it does when it reopens one after a
// failure.
SyncDb* StateDbOf(const SyncFilesController& controller) {
    return controller.Databases().GetDb().get();
}

// The flags the state carries, set as a running folder would.
void SetStateFlags(SyncFilesController& controller, bool on) {
    // With `on` true this gives continuous false and iterative true, notifications off, initial
    // periodic and ever started true, periodic off. Passing false turns each of the six round,
    // while the root's file identifier stays the same.
    controller.Policy().SetTransferMode(!on, on);
    controller.SetFSNotifications(!on);
    controller.GetScans().SetInitialPeriodic(on);
    controller.GetScans().SetEverStarted(on);
    controller.GetScans().SetPeriodicEnabled(!on);
    controller.GetSetup().SetRootFileID(SyncFileInfo::FileID(0x1122334455667788ull, 42));
}

// The order of this list is a contract: the expected values and the `flags` names in the read-back
// test are matched to it by index.
std::vector<bool> StateFlagsOf(const SyncFilesController& controller) {
    return {controller.Policy().IsContinuousTransfer(),
            controller.Policy().IsIterativeTransfer(),
            controller.HasFSNotifications(),
            controller.GetScans().IsInitialPeriodic(),
            controller.GetScans().HasEverStarted(),
            controller.GetScans().IsPeriodicEnabled()};
}

// SaveState writes the "fc" key and its dictionary but no dictionary around them, so the outer
// begin and end tokens are added here to make the text parse on its own.
std::string Serialized(SyncFilesController& controller) {
    SyncSerializer out;
    out.AppendToken(SyncSerializer::DictBegin);
    controller.SaveState(&out);
    out.AppendToken(SyncSerializer::DictEnd);
    std::string text;
    out.CopyTo(&text);
    return text;
}

// Walks the nodes in tree order and stops at the first entry still flagged as changed. Nodes
// without an entry are passed over, and an empty tree counts as saved, so a test must add an entry
// for the answer to mean something.
bool AllSaved(const SyncFileEntryTree& tree) {
    for (SyncNode* node = tree.begin(); node != tree.end(); node = node->GetNext())
        if (node->GetEntry() && node->GetEntry()->HasFlag(SyncFileEntry::kChangedSinceSaved))
            return false;
    return true;
}

// A file that cannot be opened reads as an empty string, so callers check the size before they
// look at single bytes.
std::string SyncFilesControllerStateReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement, so the bytes are written out
// before the function returns. An existing file is replaced as a whole.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ControllerStateTest : public ControllerThreadTest {
protected:
    void SetUp() override {
        ControllerThreadTest::SetUp();
        // Beside the folder, not in it.
        const std::filesystem::path root(dir_);
        // For a folder /tmp/x this is /tmp/x-storage. Inside the folder, the databases and the
        // availability file would be among the files the controller looks after.
        storage_ = (root.parent_path() / (root.filename().string() + "-storage")).string();
        std::filesystem::create_directories(storage_);
        context_->storage_path = storage_;
        settings_ = std::make_shared<TransferSettings>(context_->settings);
        // A fixed secret, so the key and the file names derived from it are the same at each run.
        // Twenty bytes make 32 Base32 characters, 33 with the leading letter.
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x0d').data(), 20))));
        ASSERT_TRUE(key_);
        controller_ = MakeController(&saves_);
    }
    void TearDown() override {
        // Stopped before the storage folder goes, because the controller writes its availability
        // file there when it is destroyed. Several tests have stopped it already, so this may be
        // the second call.
        StopController(controller_);
        std::filesystem::remove_all(storage_);
        ControllerThreadTest::TearDown();
    }

    // With `saves`, the controller's save jobs are counted there.
    std::shared_ptr<SyncFilesController> MakeController(StateSaveWatch** saves = nullptr) {
        auto controller = std::make_shared<SyncFilesController>(settings_, context_);
        if (saves) {
            // The watch is in place before Init, so that a save set up during the start is seen
            // too. The controller owns it; the pointer handed back is valid only as long as the
            // controller keeps the watch.
            auto watch = std::make_unique<StateSaveWatch>();
            *saves = watch.get();
            controller->SetJobWatch(std::move(watch));
        }
        EXPECT_TRUE(InitController(*controller, key_));
        return controller;
    }
    void OpenDatabases(SyncFilesController& controller) {
        RunOnThread([&] {
            OpenControllerDatabases(controller, FolderDbStore::MakeDbPath(storage_, *key_, 1),
                                    handler_);
        });
    }
    // Inserts straight into the tree instead of going through Changes(), so the entry is flagged
    // as unsaved but the controller's change count does not move. The batch test depends on this:
    // one counted change more would start its save too early.
    SyncFileEntry* Add(const std::string& path, int64_t size) {
        SyncFileEntry* added = nullptr;
        RunOnThread([&] {
            SyncFileEntry detached(*key_, PathVector(path, '/'), dir_, kEntryFile);
            detached.SetSize(size);
            detached.SetMTime(1700000000 + size);
            added = controller_->GetTree()->Insert(detached);
        });
        EXPECT_NE(added, nullptr);
        return added;
    }
    // The tree belongs to the controller thread, so the walk is made there and only the answer is
    // brought back.
    bool Saved() {
        bool saved = false;
        RunOnThread([&] { saved = AllSaved(*controller_->GetTree()); });
        return saved;
    }
    // The save jobs set up so far, once the running one ended.
    int SaveJobsWhenIdle() {
        // Waiting first matters: a save that ends can start the next one, and the callers look at
        // what was saved right after this.
        EXPECT_TRUE(WaitUntil([&] { return !controller_->Databases().IsSaveRunning(); }));
        int jobs = 0;
        RunOnThread([&] { jobs = saves_->save_jobs; });
        return jobs;
    }

    std::string storage_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    // Records the databases' error reports as text, such as "add 4 110". Declared before
    // `controller_`, it is destroyed after it.
    std::shared_ptr<FakeErrorHandler> handler_ = std::make_shared<FakeErrorHandler>();
    std::shared_ptr<SyncFilesController> controller_;
    StateSaveWatch* saves_ = nullptr;
};

}  // namespace

TEST_F(ControllerStateTest, TheStateKeysComeInTheirOrderAndReadBackIntoANewController) {
    OpenDatabases(*controller_);
    RunOnThread([&] { SetStateFlags(*controller_, true); });
    std::string text;
    RunOnThread([&] { text = Serialized(*controller_); });

    // Searched for in the raw text, since a parsed dictionary would not show the order. Each key
    // carries its bencode length, as in "7:db_name", which keeps it from matching inside a longer
    // word. The order is not alphabetical: "delete_to_trash" comes before "db_name".
    const char* const order[] = {
        "15:delete_to_trash",
        "7:db_name",
        "10:db_sf_name",
        "25:db_locate_in_prefs_folder",
        "24:continuous_file_transfer",
        "23:iterative_file_transfer",
        "16:fs_notifications",
        "16:initial_periodic",
        "17:scan_ever_started",
        "17:prefs_folder_name",
        "16:periodic_enabled",
        "7:id_high",
        "6:id_low",
        "16:file_ignore_list",
        "17:stream_white_list",
        "12:scan_history",
        "9:fs_probes",
    };
    size_t at = 0;
    for (const char* key : order) {
        SCOPED_TRACE(key);
        // The search starts at the previous key, so a key that comes too early is not found and
        // the test ends with that key in the trace.
        const size_t found = text.find(key, at);
        ASSERT_NE(found, std::string::npos);
        at = found;
    }

    const BencodedDict state(ByteVector(text.data(), text.size()));
    ASSERT_TRUE(state.IsDict());
    const BencodedDict* fc = state.GetDict("fc");
    ASSERT_NE(fc, nullptr);
    const std::string db_path = FolderDbStore::MakeDbPath(storage_, *key_, 1);
    // Only the file names of the two databases are stored, not their paths; the second name is
    // derived from the first database's path.
    EXPECT_EQ(fc->GetText("db_name"), std::filesystem::path(db_path).filename().string());
    EXPECT_EQ(fc->GetText("db_sf_name"),
              std::filesystem::path(SyncedFilesDB::GetDbName(db_path)).filename().string());
    EXPECT_EQ(fc->GetText("prefs_folder_name"), ".sync");
    // The value is read as a signed number and cast back, so that it compares with the unsigned
    // half of the identifier.
    EXPECT_EQ(static_cast<uint64_t>(fc->GetInt64("id_high")), 0x1122334455667788ull);
    EXPECT_EQ(fc->GetInt64("id_low"), 42);
    ASSERT_NE(fc->GetDict("file_ignore_list"), nullptr);
    ASSERT_NE(fc->GetDict("stream_white_list"), nullptr);
    ASSERT_NE(fc->GetList("scan_history"), nullptr);

    // Each flag the other way round than its default, read back as saved.
    std::vector<bool> saved;
    // Read before the controller is stopped, for comparison with what the new one makes of the
    // same state.
    RunOnThread([&] { saved = StateFlagsOf(*controller_); });
    // Stopped first, as at a restart: while it holds the folder's databases
    // the new controller's open waits out the database's busy timeout.
    StopController(controller_);
    auto restored = std::make_shared<SyncFilesController>(settings_, context_);
    ASSERT_TRUE(restored->InitFromState(dir_, key_, {}, state, false, nullptr, disk_, nullptr,
                                        monitor_, false));
    std::vector<bool> read;
    RunOnThread([&] { read = StateFlagsOf(*restored); });
    // Spelled out, so that the test fails if the setters had no effect and both controllers merely
    // agreed on their defaults.
    EXPECT_EQ(saved, (std::vector<bool>{false, true, false, true, true, false}));
    const char* const flags[] = {"continuous_file_transfer", "iterative_file_transfer",
                                 "fs_notifications",         "initial_periodic",
                                 "scan_ever_started",        "periodic_enabled"};
    for (size_t i = 0; i < saved.size(); ++i) {
        SCOPED_TRACE(flags[i]);
        // The fallback of -1 differs from both 0 and 1, so a missing key cannot pass for a flag
        // that is off.
        EXPECT_EQ(fc->GetInt(flags[i], -1), saved[i] ? 1 : 0);
        // The first periodic pass is what the scan state makes of it: with
        // periodic scans off there is none to wait for.
        if (std::string(flags[i]) != "initial_periodic") {
            EXPECT_EQ(read[i], saved[i]);
        }
    }
    StopController(restored);
}

TEST_F(ControllerStateTest, AFolderThatNeverStartedWritesBackItsStateKeyForKey) {
    // Holds keys such as "future_thing", with a nested list, that must survive untouched. A state
    // rebuilt from known fields would lose them, so the comparison below is made byte for byte,
    // with only the "fc" wrapper added.
    const std::string given =
        "d8:db_owner3:abc12:future_thingd1:xli1ei2eee17:prefs_folder_name7:.sync.x"
        "7:zz_lasti-5ee";
    auto waiting = std::make_shared<SyncFilesController>(settings_, context_);
    waiting->GetSetup().KeepSavedState(BencodedDict(ByteVector(given.data(), given.size())));
    ASSERT_FALSE(waiting->IsInitialized());
    EXPECT_EQ(Serialized(*waiting), "d2:fc" + given + "e");
}

TEST_F(ControllerStateTest, SavesComeInBatchesOfChanges) {
    OpenDatabases(*controller_);
    Add("a.txt", 10);
    RunOnThread([&] {
        // Saves set up while the databases were opened do not count here.
        saves_->save_jobs = 0;
        // One short of the batch of 10000: no save may start yet, and the entry added above stays
        // flagged.
        for (int i = 0; i < 9999; ++i) controller_->Changes().MarkChanged();
    });
    EXPECT_EQ(SaveJobsWhenIdle(), 0);
    EXPECT_FALSE(Saved());

    // The 10000th change fills the batch and starts the save without any call to SaveFiles.
    RunOnThread([&] { controller_->Changes().MarkChanged(); });
    EXPECT_EQ(SaveJobsWhenIdle(), 1);
    EXPECT_EQ(saves_->save_drive, DiskIO::kDatabaseDrive);
    EXPECT_TRUE(Saved());
    // Starts at 1, so that a read that did not happen cannot pass for the expected zero.
    uint32_t count = 1;
    RunOnThread([&] { count = controller_->Databases().GetChangeCount(); });
    EXPECT_EQ(count, 0u);

    // The interval saves a smaller batch; nothing pending saves nothing.
    Add("b.txt", 20);
    RunOnThread([&] { controller_->Changes().MarkChanged(); });
    EXPECT_EQ(SaveJobsWhenIdle(), 1);
    now_ += 300;
    // The first argument forces a save and is off here, so the elapsed interval decides; the
    // second hands the work to a job. With one change pending, 300 seconds are enough.
    RunOnThread([&] { controller_->Databases().SaveFiles(false, true); });
    EXPECT_EQ(SaveJobsWhenIdle(), 2);
    EXPECT_TRUE(Saved());
    now_ += 300;
    RunOnThread([&] { controller_->Databases().SaveFiles(false, true); });
    EXPECT_EQ(SaveJobsWhenIdle(), 2);
}

// Stored metadata waiting in memory is a reason of its own to save: at the
// cache limit it is written though no entry changed.
TEST_F(ControllerStateTest, PendingMetadataAtTheCacheLimitSavesWithoutAnyChange) {
    // The limit counts in units of 1048576 bytes. The first value is one byte short of that and
    // must not save; the second adds the missing byte. The two-byte keys are not counted, or the
    // first value alone would pass the limit.
    ASSERT_TRUE(settings_->Set<int>(TS_db_save_cache_size_limit, 1));
    OpenDatabases(*controller_);
    const ByteVector first("h1", 2);
    const ByteVector second("h2", 2);
    RunOnThread([&] {
        saves_->save_jobs = 0;
        // An ASSERT inside the lambda leaves only the lambda, not the test. With no change
        // counted, a save can come only from the pending metadata.
        ASSERT_EQ(controller_->Databases().GetChangeCount(), 0u);
        ASSERT_TRUE(StateDbOf(*controller_)->PutMetadata(first, ByteVector(1048575, 7)));
        controller_->Databases().SaveFiles(false, true);
    });
    EXPECT_EQ(SaveJobsWhenIdle(), 0);

    RunOnThread([&] {
        ASSERT_TRUE(StateDbOf(*controller_)->PutMetadata(second, ByteVector(1, 7)));
        controller_->Databases().SaveFiles(false, true);
    });
    EXPECT_EQ(SaveJobsWhenIdle(), 1);
    RunOnThread([&] {
        // Nothing is left pending, so the two values read back next come from the database and not
        // from the waiting cache.
        EXPECT_EQ(StateDbOf(*controller_)->GetPendingBytes(), 0u);
        EXPECT_EQ(StateDbOf(*controller_)->LoadMetadata(first).size(), 1048575u);
        EXPECT_EQ(StateDbOf(*controller_)->LoadMetadata(second).size(), 1u);
    });
}

TEST_F(ControllerStateTest, AForcedSaveDuringASaveAddsItsChanges) {
    OpenDatabases(*controller_);
    Add("a.txt", 10);
    RunOnThread([&] {
        // Set before the save is requested, so that its job is caught on the way in and the save
        // stays running for as long as the test needs.
        saves_->hold_saves = true;
        controller_->Databases().SaveFiles(true, true);
    });
    uint32_t count = 0;
    RunOnThread([&] {
        EXPECT_TRUE(controller_->Databases().IsSaveRunning());
        EXPECT_EQ(saves_->save_jobs, 1);
        // A forced request that finds a save running starts no second one. It raises the change
        // count by a full batch instead, from 0 to 10000, so the request is not lost.
        controller_->Databases().SaveFiles(true, true);
        count = controller_->Databases().GetChangeCount();
        EXPECT_EQ(saves_->save_jobs, 1) << "one save at a time";
    });
    EXPECT_EQ(count, 10000u);

    // The held save ends; the added changes make the next request save.
    Add("b.txt", 20);
    RunOnThread([&] { saves_->ReleaseHeld(*controller_); });
    // The released save is not counted again, so a count of 2 means that a second save was
    // started, and the test made no call for it.
    EXPECT_TRUE(WaitUntil([&] { return saves_->save_jobs == 2; }));
    EXPECT_EQ(SaveJobsWhenIdle(), 2);
    EXPECT_TRUE(Saved());
}

TEST_F(ControllerStateTest, AFullDiskKeepsTheChangesAndIsTriedAgainLater) {
    OpenDatabases(*controller_);
    Add("a.txt", 10);
    // Passing false as the second argument saves within the call, without a job, so the result can
    // be checked at once. It clears "a.txt", leaving just the 200 entries below to fail.
    RunOnThread([&] { controller_->Databases().SaveFiles(true, false); });
    ASSERT_TRUE(Saved());
    // Each name is over 300 bytes, some 60000 bytes in all, far more than the few spare pages
    // allowed below. The entries live in the tree only; no such files are made.
    for (int i = 0; i < 200; ++i) Add("new-" + std::string(300, 'n') + std::to_string(i), i);

    RunOnThread([&] {
        SQLiteDB* files = StateDbOf(*controller_)->GetFilesConnection();
        int64_t pages = 0;
        {
            // The inner scope ends the query before the limit is set on the same connection.
            SQLiteQuery count(files, "PRAGMA page_count");
            count.Row() >> pages;
        }
        // SQLite keeps this limit for the connection, not in the database file. Reopening the
        // database therefore lifts it, which lets the later save succeed.
        ASSERT_TRUE(files->Exec("PRAGMA max_page_count = " + std::to_string(pages + 4)));
    });
    // Drops the lines logged so far, so that the count below covers this one save.
    NewLogLines();
    RunOnThread([&] { controller_->Databases().SaveFiles(true, false); });
    EXPECT_FALSE(Saved());
    uint32_t count = 0;
    RunOnThread([&] { count = controller_->Databases().GetChangeCount(); });
    EXPECT_EQ(count, 200u) << "every unwritten entry stays counted";
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "save files failed, 200 changed entries kept: " +
                                    std::string(strerror(ENOSPC))),
              1);
    ASSERT_FALSE(handler_->calls.empty());
    // The 110 is SE_FS_DATABASE_ERROR, the same code the folder reports as its error below;
    // "remove 4" later takes the report back.
    EXPECT_EQ(handler_->calls.back(), "add 4 110");
    int32_t error = 0;
    RunOnThread([&] { error = controller_->GetFolderError(false); });
    EXPECT_EQ(error, SE_FS_DATABASE_ERROR);

    // Not again at once, however many changes wait; after the interval the
    // database is reopened and everything is written.
    RunOnThread([&] {
        saves_->save_jobs = 0;
        // Together with the 200 kept changes this is more than a batch, so only the wait after a
        // failure can hold the save back.
        for (int i = 0; i < 10000; ++i) controller_->Changes().MarkChanged();
    });
    EXPECT_EQ(SaveJobsWhenIdle(), 0);
    now_ += 300;
    RunOnThread([&] { controller_->Changes().MarkChanged(); });
    EXPECT_EQ(SaveJobsWhenIdle(), 1);
    EXPECT_TRUE(Saved());
    EXPECT_EQ(handler_->calls.back(), "remove 4");
    RunOnThread([&] { error = controller_->GetFolderError(false); });
    EXPECT_EQ(error, 0);
}

TEST_F(ControllerStateTest, NothingIsSavedBeforeTheDatabasesAreLoadedOrAfterRemoval) {
    Add("a.txt", 10);
    RunOnThread([&] {
        // As a folder whose databases are still being read.
        controller_->Databases().SetLoadedForTest(false);
        for (int i = 0; i < 10000; ++i) controller_->Changes().MarkChanged();
        // Even a forced request is refused while the databases are not loaded.
        controller_->Databases().SaveFiles(true, true);
    });
    EXPECT_EQ(SaveJobsWhenIdle(), 0);
    OpenDatabases(*controller_);
    RunOnThread([&] { controller_->CleanupSyncFolder(false, false); });
    // Forced and made within the call, so the entry would be written by now if removal did not
    // forbid it. An empty tree would count as saved, so the false answer also shows that the entry
    // is still there.
    RunOnThread([&] { controller_->Databases().SaveFiles(true, false); });
    EXPECT_FALSE(Saved());
}

TEST_F(ControllerStateTest, PathsOfThePreferencesFolderAndTheAvailabilityFile) {
    std::string hex = key_->GetIdHex();
    // The file is named after the folder's identifier in upper case, 40 hex digits for 20 bytes.
    for (char& c : hex) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(hex.size(), 40u);
    const std::string name = "/" + hex + ".availability";
    std::string path;
    RunOnThread([&] { path = controller_->Databases().GetAvailabilityPath(); });
    EXPECT_EQ(path, storage_ + name);
    EXPECT_EQ(controller_->Disk().GetPrefsFolderPath(), dir_ + "/.sync");
    EXPECT_EQ(controller_->Databases().GetSaveDriveId(), DiskIO::kDatabaseDrive);

    ASSERT_TRUE(settings_->Set<bool>(TS_db_locate_in_prefs_folder, true));
    // A new controller, made after the setting changed. Its file moves into the preferences
    // folder, and its saves then run on the folder's own drive and not on the database drive.
    auto in_prefs = MakeController();
    RunOnThread([&] { path = in_prefs->Databases().GetAvailabilityPath(); });
    EXPECT_EQ(path, dir_ + "/.sync" + name);
    EXPECT_EQ(static_cast<uint64_t>(in_prefs->Databases().GetSaveDriveId()),
              in_prefs->GetDriveId());
    StopController(in_prefs);
}

TEST_F(ControllerStateTest, TheAvailabilityFileGoesFromDestructionToTheNextStart) {
    Add("a.txt", 10);
    Add("b.txt", 20);
    ByteVector bits(4, 0);
    bits[0] = 0x05;
    std::string path;
    RunOnThread([&] {
        controller_->Trees().Availability().UpdatePeerFile(0, 1, 2, &bits, 0, 4, nullptr);
        controller_->Trees().Availability().UpdatePeerFile(2, 0, 1, nullptr, 0, 1, nullptr);
        path = controller_->Databases().GetAvailabilityPath();
    });
    FilesAvailability written;
    // A copy taken while the controller still exists; the original goes with it at the next line.
    RunOnThread([&] { written = controller_->Trees().Availability(); });
    StopController(controller_);

    const std::string file = SyncFilesControllerStateReadFile(path);
    // Makes sure that the file is there and long enough for the byte read below.
    ASSERT_GT(file.size(), 36u + 2 * 24u);
    EXPECT_EQ(file[28], 2) << "one record per node";
    FilesAvailability check;
    // Parsed here directly, before the next controller starts, because loading deletes the file.
    EXPECT_EQ(ReadAvailabilityFile(reinterpret_cast<const uint8_t*>(file.data()), file.size(), 20,
                                   &check),
              AvailabilityFileResult::kRead);
    EXPECT_TRUE(check == written);

    // Made without a watch, and the old watch went with the old controller, so `saves_` must not
    // be used from here on.
    controller_ = MakeController();
    NewLogLines();
    FilesAvailability read;
    RunOnThread([&] {
        controller_->Databases().LoadAvailability();
        read = controller_->Trees().Availability();
    });
    EXPECT_TRUE(read == written);
    EXPECT_FALSE(std::filesystem::exists(path)) << "deleted once read";
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "start reading '" + path + "'"), 1);
    EXPECT_EQ(CountLines(lines, "end reading '" + path + "'"), 1);

    // Nothing there: logged, and the records start empty.
    auto fresh = MakeController();
    RunOnThread([&] { fresh->Databases().LoadAvailability(); });
    EXPECT_EQ(CountLines(NewLogLines(), "failed to read '" + path + "'"), 1);
    EXPECT_EQ(fresh->Trees().Availability().GetPeerCount(), 0u);
    StopController(fresh);
}

TEST_F(ControllerStateTest, ADamagedAvailabilityFileIsLoggedAndKept) {
    Add("a.txt", 10);
    std::string path;
    RunOnThread([&] {
        controller_->Trees().Availability().UpdatePeerFile(0, 0, 1, nullptr, 0, 1, nullptr);
        path = controller_->Databases().GetAvailabilityPath();
    });
    StopController(controller_);
    const std::string sound = SyncFilesControllerStateReadFile(path);
    ASSERT_GT(sound.size(), 31u);

    std::string flipped = sound;
    // Flips a single bit, leaving the length and the magic as they were, so only the hash can
    // tell.
    flipped[30] ^= 1;
    std::string magic = sound;
    magic[0] = 'x';
    const struct {
        const char* label;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"27 bytes", sound.substr(0, 27), "file is too short"},
        {"byte 30 changed", flipped, "wrong hash"},
        {"wrong magic", magic, "wrong magic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Written again for each case, because the controller of the case before may have left its
        // own file at this path when it was destroyed.
        WriteFile(path, c.bytes);
        auto controller = MakeController();
        NewLogLines();
        RunOnThread([&] { controller->Databases().LoadAvailability(); });
        EXPECT_EQ(CountLines(NewLogLines(),
                             "failed to load availability info from '" + path + "': " + c.reason),
                  1);
        EXPECT_EQ(controller->Trees().Availability().GetPeerCount(), 0u);
        // Compared before the controller is stopped, since its destruction writes to the same
        // path.
        EXPECT_EQ(SyncFilesControllerStateReadFile(path), c.bytes) << "kept as it was";
        StopController(controller);
    }
}
