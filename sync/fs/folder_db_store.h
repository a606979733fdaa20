// What the files controller does with a folder's databases: names and makes
// them at folder start (InitDB), reads every stored entry into the folder
// tree (ReadDB), writes what changed since the last save (SaveFiles), and
// removes the files with the folder (CleanupSyncFolder).
//
// Reading opens the entry database preloaded into memory when the folder's
// setting and the free memory allow it, and reopens it plainly once the
// entries are in the tree, so that every later write goes to the file.
//
// A save writes in three transactions: the changed entries, then the
// metadata and trash records, then the synced-files records. An entry's
// "changed since saved" mark is cleared only after its transaction
// committed; a pass that failed is rolled back, latched and reported as the
// folder's database error, and everything it would have written stays
// pending for the first save after the database was reopened.
//
// Threads: one thread at a time (the controller's load job, then its saves),
// with the tree under the core lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/folder_status/transfer_error.h"

class FolderKey;
class SyncDb;
class SyncedFilesDB;
class SyncFileEntryTree;
class TransferSettings;

class FolderDbStore {
public:
    // The trash reads and writes its records through the folder database
    // (both run inside the save pass's main transaction).
    using TrashStep = std::function<void(SyncDb& db)>;
    // Told whether the save's main transaction committed, so the trash can
    // write again what a rolled-back save took as stored.
    using TrashFinish = std::function<void(bool committed)>;

    // The folder's settings are read at every open and save.
    FolderDbStore(std::shared_ptr<FolderKey> key, std::shared_ptr<TransferSettings> settings);
    ~FolderDbStore();
    FolderDbStore(const FolderDbStore&) = delete;
    FolderDbStore& operator=(const FolderDbStore&) = delete;

    // "<folder>/<key hash in upper-case hex>.<number>.db".
    static std::string MakeDbPath(const std::string& folder, const FolderKey& key, uint64_t number);
    // 0 never, 1 always, 2 when three times the larger file is less than the
    // available memory.
    static bool ChoosePreload(int mode, uint64_t main_bytes, uint64_t files_bytes,
                              uint64_t available_bytes);

    // Makes the folder database and its synced-files record for the path and
    // hands them the folder's error handler.
    void InitDB(const std::string& db_path, std::weak_ptr<ErrorHandler> handler);

    // Opens the databases and adopts every stored entry into the tree, whose
    // root must exist. acl_mode goes to the record reader. Records that are
    // damaged or have no parent folder in the tree are logged and left out.
    // True when the databases hold no failure afterwards.
    bool ReadDB(SyncFileEntryTree& tree, int32_t acl_mode);

    // Saves when forced, when changed_count reaches the count limit, when the
    // pending metadata and synced-files records reach the size limit, or
    // when the save interval passed with something pending. `now` is in
    // seconds. True when no database holds a failure afterwards.
    bool SaveFiles(SyncFileEntryTree& tree, bool force, uint64_t changed_count, int64_t now);

    // Closes and opens both databases plainly: the one way out of a latched
    // failure. True when they work again.
    bool Reopen();
    static bool Reopen(SyncDb& db, SyncedFilesDB& synced, const TransferSettings& settings);

    // One save pass over databases the caller holds, in the three
    // transactions above (the trash steps may be empty). `saved` counts the
    // entries written. True when no database holds a failure afterwards.
    static bool WritePass(SyncFileEntryTree& tree, SyncDb& db, SyncedFilesDB& synced,
                          const TrashStep& save_trash, const TrashFinish& finish_trash,
                          uint64_t* saved);
    // The second and third transactions of a pass alone: the metadata and
    // the trash records, then the synced-files records. True when no
    // database holds a failure afterwards.
    static bool WriteSideRecords(SyncDb& db, SyncedFilesDB& synced, const TrashStep& save_trash,
                                 const TrashFinish& finish_trash);

    // The folder is removed: its databases go when this store does.
    void CleanupSyncFolder(bool remove_synced_files);

    void SetTrashSteps(TrashStep load, TrashStep save, TrashFinish finish);

    SyncDb* GetDb() const { return db_.get(); }
    SyncedFilesDB* GetSyncedFiles() const { return synced_.get(); }
    uint64_t GetRecordsRead() const { return records_read_; }
    uint64_t GetEntriesSaved() const { return entries_saved_; }
    // The last ReadDB read the entries from the preloaded copy.
    bool ReadPreloaded() const { return read_preloaded_; }

    // Memory the preload rule counts as available; tests and benchmarks set
    // it, the default reads the system's figure.
    void SetAvailableMemoryForTest(std::function<uint64_t()> available);

private:
    bool SaveNow(SyncFileEntryTree& tree, int64_t now);
    void OpenDb(bool preload);

    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<TransferSettings> settings_;
    std::unique_ptr<SyncDb> db_;
    std::unique_ptr<SyncedFilesDB> synced_;
    TrashStep load_trash_;
    TrashStep save_trash_;
    TrashFinish finish_trash_;
    std::function<uint64_t()> available_;
    int64_t last_save_ = 0;
    bool saved_once_ = false;
    bool preloaded_ = false;
    bool read_preloaded_ = false;
    uint64_t records_read_ = 0;
    uint64_t entries_saved_ = 0;
};
