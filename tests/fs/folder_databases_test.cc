// A folder's databases on their own, with a fake folder: the limits that
// make a save (changes, pending memory, the interval, and the wait after a
// failure) and where its job goes; a save that fails keeps its entries
// marked and counted, is logged with the system's reason and reported, and
// is written by the first save after the interval; a damaged database is
// kept aside, never read, never marked loaded and never replaced by a save;
// the stored rows reach the folder's batches in order, and a stop aborts
// the read.
#include "sync/fs/folder_databases.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_db_store.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"
#include "tests/fs/storage/fake_error_handler.h"
#include "tests/support/temp_folder.h"

namespace {

struct LogKey : StringSerializable {
    std::string ToTString() const override { return "databases"; }
};

struct FolderDatabasesFakeFolder : FolderDatabases::Host {
    LogKey key_text;
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<FolderKey> key;
    std::string root;
    std::string storage;
    int64_t drive = 5;
    int64_t now = 1000;
    bool saving = true;
    bool stopping = false;
    std::vector<EntryJobOptions> save_jobs;
    // The row counts of the batches run, in order.
    std::vector<size_t> batches;
    // Stops the folder once this many batches ran.
    size_t stop_after = 0;

    const StringSerializable& GetLogKey() const override { return key_text; }
    const TransferSettings& GetSettings() const override { return *settings; }
    std::shared_ptr<FolderKey> GetKey() const override { return key; }
    std::string GetRootPath() const override { return root; }
    std::string GetPrefsFolderPath() const override { return root + "/.sync"; }
    std::string GetStoragePath() const override { return storage; }
    Env* GetEnv() const override { return nullptr; }
    int64_t GetFolderDriveId() const override { return drive; }
    int64_t Now() const override { return now; }
    bool IsSaving() const override { return saving; }
    bool IsStopping() const override { return stopping; }
    std::shared_ptr<SyncTrashFolder> GetTrash() const override { return nullptr; }
    void QueueSaveJob(const EntryJobOptions& options) override { save_jobs.push_back(options); }
    std::shared_ptr<WorkerPool> GetWorkerPool() const override { return nullptr; }
    std::function<void()> MakeLoadBatch(std::mutex&, SyncFileEntryTree&,
                                        std::vector<SyncFileEntry*>&, DbLoadBatch::Records records,
                                        std::shared_future<void>,
                                        DbLoadBatch::Shelf* shelf) override {
        return [this, records, shelf]() mutable {
            batches.push_back(records.Count());
            if (stop_after && batches.size() >= stop_after) stopping = true;
            shelf->Put(std::move(records));
        };
    }
};

struct TreesFolder : FolderEntryTrees::Host {
    LogKey key_text;
    const StringSerializable& GetLogKey() const override { return key_text; }
    bool UsesFileIDs() const override { return false; }
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool HasDamagedCopy(const std::string& folder) {
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".damaged") == 0) return true;
    }
    return false;
}

class FolderDatabasesTest : public TempFolderTest {
protected:
    static void SetUpTestSuite() { StartTestLog(); }

    void SetUp() override {
        TempFolderTest::SetUp();
        settings_ = std::make_shared<TransferSettings>();
        TransferSettings::InitDefinitions(settings_);
        key_ = entrytest::KeyOf(std::string("A").append(Base32Encode(ByteVector(20, 0x44))));
        storage_ = dir_ + "/storage";
        std::filesystem::create_directories(storage_);
        auto tree = std::make_unique<SyncFileEntryTree>(&key_->GetHashProvider(), nullptr, '/');
        tree->CreateRoot(dir_ + "/folder");
        trees_ = std::make_unique<FolderEntryTrees>(std::make_unique<TreesFolder>());
        trees_->ReplaceTree(std::move(tree));
        tree_ = trees_->Tree();
    }
    void TearDown() override {
        if (dbs_) {
            CoreLock lock;
            dbs_->Close();
        }
        dbs_.reset();
        TempFolderTest::TearDown();
    }

    std::unique_ptr<FolderDatabasesFakeFolder> NewFolder() {
        auto host = std::make_unique<FolderDatabasesFakeFolder>();
        host->settings = settings_;
        host->key = key_;
        host->root = dir_ + "/folder";
        host->storage = storage_;
        return host;
    }
    // The databases of a folder that started: opened at `path` and loaded.
    FolderDatabases& Open(const std::string& path, bool in_prefs = false) {
        std::unique_ptr<FolderDatabasesFakeFolder> host = NewFolder();
        folder_ = host.get();
        dbs_ = std::make_unique<FolderDatabases>(std::move(host), *trees_, in_prefs);
        BencodedDict state;
        state.SetText("db_name", path.substr(path.rfind('/') + 1));
        dbs_->LoadDB(state, handler_);
        std::vector<SyncFileEntry*> errors;
        read_ = dbs_->ReadDB(*tree_, errors);
        return *dbs_;
    }
    SyncFileEntry* Add(const std::string& path) {
        SyncFileEntry detached(*key_, PathVector(path, '/'), dir_ + "/folder", kEntryFile);
        detached.SetSize(static_cast<int64_t>(path.size()));
        detached.SetMTime(1700000000);
        return tree_->Insert(detached);
    }
    size_t Marked() const {
        size_t marked = 0;
        for (SyncNode* node = tree_->begin(); node != tree_->end(); node = node->GetNext())
            if (node->GetEntry() && node->GetEntry()->HasFlag(SyncFileEntry::kChangedSinceSaved))
                ++marked;
        return marked;
    }
    // The next writes to the entry database fill the disk.
    void FillDisk() {
        SQLiteDB* files = dbs_->GetDb()->GetFilesConnection();
        int64_t pages = 0;
        {
            SQLiteQuery count(files, "PRAGMA page_count");
            count.Row() >> pages;
        }
        ASSERT_TRUE(files->Exec("PRAGMA max_page_count = " + std::to_string(pages + 4)));
    }

    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::string storage_;
    // The folder's trees; `tree_` is their folder tree.
    std::unique_ptr<FolderEntryTrees> trees_;
    SyncFileEntryTree* tree_ = nullptr;
    std::shared_ptr<FakeErrorHandler> handler_ = std::make_shared<FakeErrorHandler>();
    FolderDatabasesFakeFolder* folder_ = nullptr;
    std::unique_ptr<FolderDatabases> dbs_;
    bool read_ = false;
};

}  // namespace

TEST_F(FolderDatabasesTest, TheLimitsThatMakeASaveAndWhereItsJobGoes) {
    ASSERT_TRUE(settings_->Set<int>(TS_db_save_files_count_limit, 10));
    ASSERT_TRUE(settings_->Set<int>(TS_db_save_interval, 60));
    ASSERT_TRUE(settings_->Set<int>(TS_db_save_cache_size_limit, 1));
    FolderDatabases& dbs = Open(FolderDbStore::MakeDbPath(storage_, *key_, 1));
    ASSERT_TRUE(read_);
    ASSERT_TRUE(dbs.IsLoaded());

    // The change count: one short of the limit waits, the limit saves.
    for (int i = 0; i < 9; ++i) dbs.MarkChanged();
    EXPECT_TRUE(folder_->save_jobs.empty());
    dbs.MarkChanged();
    ASSERT_EQ(folder_->save_jobs.size(), 1u);
    EXPECT_EQ(folder_->save_jobs[0].drive_id, DiskIO::kDatabaseDrive);
    EXPECT_TRUE(folder_->save_jobs[0].immediate);
    EXPECT_EQ(dbs.GetChangeCount(), 0u);
    EXPECT_TRUE(dbs.IsSaveRunning());

    // One save at a time: changes during it wait for its end.
    for (int i = 0; i < 20; ++i) dbs.MarkChanged();
    EXPECT_EQ(folder_->save_jobs.size(), 1u);
    dbs.OnSaveJobFinished(true, 0);
    EXPECT_EQ(folder_->save_jobs.size(), 2u) << "the changes made meanwhile reach the limit";
    dbs.OnSaveJobFinished(true, 0);
    EXPECT_EQ(folder_->save_jobs.size(), 2u);

    // The interval saves fewer changes; nothing pending saves nothing.
    dbs.MarkChanged();
    EXPECT_EQ(folder_->save_jobs.size(), 2u);
    folder_->now += 60;
    dbs.SaveFiles(false, true);
    EXPECT_EQ(folder_->save_jobs.size(), 3u);
    dbs.OnSaveJobFinished(true, 0);
    folder_->now += 600;
    dbs.SaveFiles(false, true);
    EXPECT_EQ(folder_->save_jobs.size(), 3u);

    // Pending metadata at the cache limit saves without any change.
    ASSERT_TRUE(dbs.GetDb()->PutMetadata(ByteVector("h1", 2), ByteVector(1048576, 7)));
    dbs.SaveFiles(false, true);
    EXPECT_EQ(folder_->save_jobs.size(), 4u);
    // The job writes it.
    EXPECT_EQ(dbs.WriteChangedFiles(), 0u);
    EXPECT_EQ(dbs.GetDb()->GetPendingBytes(), 0u);
    dbs.OnSaveJobFinished(true, 0);
    EXPECT_EQ(folder_->save_jobs.size(), 4u);

    // A job that never ran gives its entries back to the count.
    dbs.MarkChanged();
    folder_->now += 60;
    dbs.SaveFiles(false, true);
    ASSERT_EQ(folder_->save_jobs.size(), 5u);
    dbs.OnSaveJobDropped(7);
    EXPECT_FALSE(dbs.IsSaveRunning());
    EXPECT_EQ(dbs.GetChangeCount(), 7u);

    // Nothing while the folder does not save (not started, or removed).
    folder_->saving = false;
    dbs.SaveFiles(true, true);
    EXPECT_EQ(folder_->save_jobs.size(), 5u);
}

TEST_F(FolderDatabasesTest, DatabasesInThePreferencesFolderSaveOnTheFolderDrive) {
    std::filesystem::create_directories(dir_ + "/folder/.sync");
    FolderDatabases& dbs = Open(FolderDbStore::MakeDbPath(storage_, *key_, 1), true);
    // The saved state did not say so: the databases stayed in the storage
    // folder.
    EXPECT_FALSE(dbs.IsInPrefsFolder());
    EXPECT_EQ(dbs.GetSaveDriveId(), DiskIO::kDatabaseDrive);

    std::unique_ptr<FolderDatabasesFakeFolder> host = NewFolder();
    FolderDatabases in_prefs(std::move(host), *trees_, true);
    EXPECT_EQ(in_prefs.GetSaveDriveId(), 5);
    EXPECT_EQ(in_prefs.GetJobOptions().drive_id, 5);
    EXPECT_EQ(in_prefs.GetFolder(), dir_ + "/folder/.sync");
    const std::string availability = in_prefs.GetAvailabilityPath();
    EXPECT_EQ(availability.substr(0, availability.rfind('/')), dir_ + "/folder/.sync");
    EXPECT_EQ(availability.substr(availability.size() - 13), ".availability");
}

TEST_F(FolderDatabasesTest, AFailedSaveKeepsItsEntriesMarkedReportsAndIsWrittenAfterTheInterval) {
    ASSERT_TRUE(settings_->Set<int>(TS_db_save_files_count_limit, 10));
    ASSERT_TRUE(settings_->Set<int>(TS_db_save_interval, 60));
    FolderDatabases& dbs = Open(FolderDbStore::MakeDbPath(storage_, *key_, 1));
    ASSERT_TRUE(read_);
    Add("first.txt");
    dbs.SaveFiles(true, false);
    ASSERT_EQ(Marked(), 0u);
    for (int i = 0; i < 200; ++i) Add("new-" + std::string(300, 'n') + std::to_string(i));
    FillDisk();

    NewLogLines();
    dbs.SaveFiles(true, false);
    EXPECT_EQ(Marked(), 200u);
    EXPECT_EQ(dbs.GetChangeCount(), 200u) << "every unwritten entry stays counted";
    EXPECT_EQ(CountLines(NewLogLines(), "save files failed, 200 changed entries kept: " +
                                            std::string(strerror(ENOSPC))),
              1);
    EXPECT_TRUE(dbs.HasError());
    ASSERT_FALSE(handler_->calls.empty());
    EXPECT_EQ(handler_->calls.back(), "add 4 110");

    // The change count no longer triggers a save: a full disk is not tried
    // in a loop. After the interval the database is reopened and written.
    for (int i = 0; i < 100; ++i) dbs.MarkChanged();
    EXPECT_TRUE(folder_->save_jobs.empty());
    folder_->now += 60;
    dbs.MarkChanged();
    ASSERT_EQ(folder_->save_jobs.size(), 1u);
    EXPECT_EQ(dbs.WriteChangedFiles(), 0u);
    dbs.OnSaveJobFinished(true, 0);
    EXPECT_EQ(Marked(), 0u);
    EXPECT_FALSE(dbs.HasError());
    EXPECT_EQ(handler_->calls.back(), "remove 4");

    // A save job that failed is logged the same way.
    NewLogLines();
    dbs.OnSaveJobFinished(false, 3);
    EXPECT_EQ(CountLines(NewLogLines(), "save files failed, 3 changed entries kept"), 1);
    EXPECT_EQ(dbs.GetChangeCount(), 3u);
}

TEST_F(FolderDatabasesTest, ADamagedDatabaseIsKeptAsideNeverMarkedLoadedNorReplaced) {
    const std::string path = FolderDbStore::MakeDbPath(storage_, *key_, 3);
    {
        // A sound database with one entry, then its entry file damaged.
        FolderDbStore store(key_, settings_);
        store.InitDB(path, {});
        ASSERT_TRUE(store.ReadDB(*tree_, 0));
        Add("kept.txt");
        ASSERT_TRUE(store.SaveFiles(*tree_, true, 1, 1000));
    }
    const std::string files = SyncDb::GetFilesDbName(path);
    const std::string garbage(8192, 'Z');
    std::ofstream(files, std::ios::binary | std::ios::trunc) << garbage;
    Add("changed.txt");

    FolderDatabases& dbs = Open(path);
    EXPECT_FALSE(read_);
    EXPECT_FALSE(dbs.IsLoaded());
    EXPECT_TRUE(dbs.HasError());
    EXPECT_TRUE(HasDamagedCopy(storage_));

    // No save of any kind writes over it.
    for (int i = 0; i < 20000; ++i) dbs.MarkChanged();
    dbs.SaveFiles(true, true);
    dbs.SaveFiles(true, false);
    EXPECT_TRUE(folder_->save_jobs.empty());
    EXPECT_EQ(ReadFile(files), garbage);
}

TEST_F(FolderDatabasesTest, StoredRowsReachTheBatchesAndAStopAbortsTheRead) {
    const std::string path = FolderDbStore::MakeDbPath(storage_, *key_, 4);
    {
        FolderDbStore store(key_, settings_);
        store.InitDB(path, {});
        ASSERT_TRUE(store.ReadDB(*tree_, 0));
        for (int i = 0; i < 25; ++i) Add("file-" + std::to_string(i));
        ASSERT_TRUE(store.SaveFiles(*tree_, true, 25, 1000));
    }
    FolderDatabases& dbs = Open(path);
    EXPECT_TRUE(read_);
    EXPECT_TRUE(dbs.IsLoaded());
    EXPECT_FALSE(dbs.IsNew());
    EXPECT_EQ(folder_->batches, std::vector<size_t>{25});
    EXPECT_EQ(dbs.GetLoadBatchSizes(), std::vector<size_t>{25});
    dbs.Close();

    // Stopping while rows are read: the read ends, the folder is not loaded.
    std::unique_ptr<FolderDatabasesFakeFolder> host = NewFolder();
    host->stopping = true;
    FolderDatabasesFakeFolder* stopped = host.get();
    FolderDatabases aborted(std::move(host), *trees_, false);
    BencodedDict state;
    state.SetText("db_name", path.substr(path.rfind('/') + 1));
    aborted.LoadDB(state, handler_);
    std::vector<SyncFileEntry*> errors;
    EXPECT_FALSE(aborted.ReadDB(*tree_, errors));
    EXPECT_FALSE(aborted.IsLoaded());
    EXPECT_TRUE(stopped->batches.empty());
    aborted.Close();
}

TEST_F(FolderDatabasesTest, ANewFolderMakesNewDatabasesAndNamesThemInItsState) {
    std::unique_ptr<FolderDatabasesFakeFolder> host = NewFolder();
    FolderDatabases dbs(std::move(host), *trees_, false);
    dbs.InitDB(handler_);
    ASSERT_NE(dbs.GetDb(), nullptr);
    ASSERT_NE(dbs.GetSyncedDb(), nullptr);
    EXPECT_TRUE(dbs.IsNew());
    EXPECT_TRUE(dbs.IsSyncedQueryStopped()) << "a new record holds no earlier run";
    EXPECT_EQ(dbs.GetDb()->GetPath().substr(0, storage_.size() + 1), storage_ + "/");

    SyncSerializer out;
    out.AppendToken(SyncSerializer::DictBegin);
    dbs.SaveState(&out);
    out.AppendToken(SyncSerializer::DictEnd);
    std::string text;
    out.CopyTo(&text);
    const std::string name = dbs.GetDb()->GetPath().substr(storage_.size() + 1);
    EXPECT_NE(text.find(name), std::string::npos);
    EXPECT_NE(text.find("db_locate_in_prefs_folderi0e"), std::string::npos);

    // Without a storage folder or a root the folder keeps none.
    auto bare = std::make_unique<FolderDatabasesFakeFolder>();
    bare->settings = settings_;
    bare->key = key_;
    FolderDatabases none(std::move(bare), *trees_, false);
    none.InitDB(handler_);
    EXPECT_EQ(none.GetDb(), nullptr);
    std::vector<SyncFileEntry*> errors;
    EXPECT_TRUE(none.ReadDB(*tree_, errors));
    EXPECT_TRUE(none.IsLoaded()) << "nothing stored, nothing a save could replace";
    dbs.Close();
}
