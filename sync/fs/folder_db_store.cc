/*
 * Keeps a folder's stored state in two database objects, one for entries and metadata and one for
 * synced files, and moves it to and from the folder tree. InitDB creates both objects and has to
 * come first; ReadDB then opens them, loads the tree and ends with the entry database open for
 * writing. SaveFiles decides whether a save is due and passes on to SaveNow, which refreshes the
 * hashes and runs WritePass. Success is judged by the last error of both databases. Trash handling
 * is plugged in as callbacks, each of which may be empty.
 */
#include "sync/fs/folder_db_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "sync/fs/folder_db_loader.h"
#include "sync/fs/folder_db_saver.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/platform/system_stats.h"
#include "sync/util/strfmt.h"

namespace {

// Returns 0 when the file cannot be examined, so a database that does not exist yet counts as
// empty in the preload decision.
uint64_t StoredFileBytes(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// The bytes of the database's pages in use: a file keeps the pages that
// deletions freed (SQLite does not shrink it), and those hold no record.
// 0 when the connection cannot say.
uint64_t PagesInUseBytes(SQLiteDB* db) {
    // The zero starting values make the check below return 0 if a value is not filled in. That
    // check also keeps the subtraction positive before the cast to unsigned. For example, 1000
    // pages with 200 free at 4096 bytes give 3,276,800.
    int64_t pages = 0;
    int64_t freePages = 0;
    int64_t pageSize = 0;
    SQLiteQuery(db, "PRAGMA page_count").Row() >> pages;
    SQLiteQuery(db, "PRAGMA freelist_count").Row() >> freePages;
    SQLiteQuery(db, "PRAGMA page_size").Row() >> pageSize;
    if (pages <= freePages || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages - freePages) * static_cast<uint64_t>(pageSize);
}

}  // namespace

// No database object exists after construction. The free-memory source is a replaceable function,
// so tests can steer the preload choice.
FolderDbStore::FolderDbStore(std::shared_ptr<FolderKey> key,
                             std::shared_ptr<TransferSettings> settings)
    : key_(std::move(key)), settings_(std::move(settings)), available_(GetFreeMemory) {}

FolderDbStore::~FolderDbStore() = default;

// A 32-byte id contributes its first 20 bytes; a 16-byte id leaves the last 4 at zero. Ids that
// agree in those 20 bytes get the same name for the same folder and number.
std::string FolderDbStore::MakeDbPath(const std::string& folder, const FolderKey& key,
                                      uint64_t number) {
    // The name takes 20 bytes of the folder id; a shorter id is padded.
    uint8_t hash[20] = {};
    const ByteVector& id = key.GetId();
    std::copy_n(id.begin(), std::min<size_t>(id.size(), sizeof(hash)), hash);
    return Strfmt_String("%s/%H.%Lu.db", folder.c_str(), static_cast<const uint8_t*>(hash), number);
}

// Mode 1 preloads regardless of memory, mode 2 only if three times the larger file is strictly
// below the available bytes, and other modes do not preload. With files of 100 MB and 200 MB, mode
// 2 needs more than 600 MB; with 0 available it refuses.
bool FolderDbStore::ChoosePreload(int mode, uint64_t main_bytes, uint64_t files_bytes,
                                  uint64_t available_bytes) {
    if (mode == 1) return true;
    if (mode != 2) return false;
    return 3 * std::max(main_bytes, files_bytes) < available_bytes;
}

void FolderDbStore::SetAvailableMemoryForTest(std::function<uint64_t()> available) {
    available_ = std::move(available);
}

void FolderDbStore::SetTrashSteps(TrashStep load, TrashStep save, TrashFinish finish) {
    load_trash_ = std::move(load);
    save_trash_ = std::move(save);
    finish_trash_ = std::move(finish);
}

// Replaces any earlier pair of databases. ReadDB, Reopen and the save methods use both pointers
// unchecked, so this must run before them.
void FolderDbStore::InitDB(const std::string& db_path, std::weak_ptr<ErrorHandler> handler) {
    db_ = std::make_unique<SyncDb>(db_path, key_);
    synced_ = std::make_unique<SyncedFilesDB>(SyncedFilesDB::GetDbName(db_path), key_);
    db_->SetErrorHandler(handler);
    synced_->SetErrorHandler(handler);
}

// Closes before opening, since the mode is chosen at open time, and records the mode in preloaded_
// for ReadDB to act on.
void FolderDbStore::OpenDb(bool preload) {
    db_->Close();
    db_->Open(preload, *settings_);
    preloaded_ = preload;
}

// Clears preloaded_ because the overload below opens the entry database without preloading.
bool FolderDbStore::Reopen() {
    preloaded_ = false;
    return Reopen(*db_, *synced_, *settings_);
}

bool FolderDbStore::Reopen(SyncDb& db, SyncedFilesDB& synced, const TransferSettings& settings) {
    db.Close();
    db.Open(false, settings);
    db.ReportError();
    synced.Close();
    synced.Open(settings);
    return db.GetLastError() == 0 && synced.GetLastError() == 0;
}

// The order matters: choose the mode from file sizes, open, load the entries, load the trash, and
// only then switch to a writable connection. The tree must already have its root.
bool FolderDbStore::ReadDB(SyncFileEntryTree& tree, int32_t acl_mode) {
    if (!synced_->IsOpen()) synced_->Open(*settings_);

    const std::string& path = db_->GetPath();
    const uint64_t mainBytes = StoredFileBytes(path);
    const uint64_t filesBytes = StoredFileBytes(SyncDb::GetFilesDbName(path));
    const uint64_t available = available_ ? available_() : 0;
    const bool preload = ChoosePreload(settings_->Get<int>(TS_db_preload_on_startup_mode),
                                       mainBytes, filesBytes, available);
    LogMessage(LOG_DB, "FC[%O]: set db preload to %d, mem_avail = %Z, mem_req = %Z", key_.get(),
               preload ? 1 : 0, static_cast<int64_t>(available),
               static_cast<int64_t>(3 * std::max(mainBytes, filesBytes)));
    OpenDb(preload);
    // A preloaded database that did not initialise is opened once more directly, so the read goes
    // on from the file.
    if (preload && !db_->IsInitialized()) {
        LogMessage(LOG_DB, "FC[%O]: reopen db and disable preload, db wasn't initialized properly",
                   key_.get());
        OpenDb(false);
    }
    // Taken now because the later switch to a writable connection resets preloaded_; this field
    // keeps how the records were actually read.
    read_preloaded_ = preloaded_;

    // The loader sizes its help by the records' bytes and faults in about
    // that much of the tree's memory ahead: never more than half of what is
    // free.
    uint64_t recordBytes = PagesInUseBytes(db_->GetFilesConnection());
    // With 6 GB of records and 8 GB free, the loader is told 4 GB. An available value of 0 means
    // unknown, and then no cap applies.
    if (available) recordBytes = std::min(recordBytes, available / 2);
    FolderDbLoader::Counts counts;
    {
        // The inner scope destroys the query before OpenDb below can close the connection it reads
        // from.
        SQLiteQuery rows = db_->ReadFiles();
        counts = FolderDbLoader::Load(rows, tree, acl_mode, key_.get(), recordBytes);
    }
    const uint64_t read = counts.read;
    const uint64_t dropped = counts.dropped;
    records_read_ = read;
    if (dropped) LogMessage(LOG_DB, "FC[%O]: %z records of the DB left out", key_.get(), dropped);
    LogMessage(LOG_DB, "FC[%O]: end reading files from DB, read %d records", key_.get(),
               static_cast<int32_t>(read));
    if (load_trash_) load_trash_(*db_);

    // Every later write must reach the file, not the read-only copy.
    if (preloaded_ && db_->GetLastError() == 0) OpenDb(false);
    db_->ReportError();
    return db_->GetLastError() == 0 && synced_->GetLastError() == 0;
}

// Cheap to call often: unless a save is due, it only reports whether both databases are free of
// errors.
bool FolderDbStore::SaveFiles(SyncFileEntryTree& tree, bool force, uint64_t changed_count,
                              int64_t now) {
    // The first call starts the interval clock, so pending changes wait a full interval from then
    // instead of being due at once.
    if (!saved_once_) {
        saved_once_ = true;
        last_save_ = now;
    }
    const uint64_t pendingBytes = db_->GetPendingBytes() + synced_->GetMemoryUsage();
    const bool pending = changed_count > 0 || pendingBytes > 0;
    // Any one condition is enough. The cache limit is in units of 1,048,576 bytes, so a setting of
    // 4 triggers at 4,194,304 pending bytes. The interval counts only when something is pending,
    // so an idle folder is not saved by time alone.
    const bool due =
        force ||
        changed_count >= static_cast<uint64_t>(settings_->Get<int>(TS_db_save_files_count_limit)) ||
        pendingBytes >=
            static_cast<uint64_t>(settings_->Get<int>(TS_db_save_cache_size_limit)) * 1048576u ||
        (pending && now - last_save_ >= settings_->Get<int>(TS_db_save_interval));
    if (!due) return db_->GetLastError() == 0 && synced_->GetLastError() == 0;
    LogMessage(LOG_DB, "FC[%O]: save files, force = %d", key_.get(), force ? 1 : 0);
    return SaveNow(tree, now);
}

bool FolderDbStore::SaveNow(SyncFileEntryTree& tree, int64_t now) {
    // Set before writing, so the interval restarts with the attempt, whether or not it succeeds.
    last_save_ = now;
    // The records carry the node hashes, so that a restart need not
    // recompute them.
    tree.UpdateHashes();
    return WritePass(tree, *db_, *synced_, save_trash_, finish_trash_, &entries_saved_);
}

// Entries go first, in a transaction of their own, then the side records. Everything it needs
// comes in as arguments, and saved must not be null, as it is added to after a pass without
// errors.
bool FolderDbStore::WritePass(SyncFileEntryTree& tree, SyncDb& db, SyncedFilesDB& synced,
                              const TrashStep& save_trash, const TrashFinish& finish_trash,
                              uint64_t* saved) {
    // Rows go in in the order of their key (the path's bytes): the table's
    // B-tree then grows at its end instead of touching pages all over a file
    // much larger than SQLite's page cache.
    SQLiteDB* files = db.GetFilesConnection();
    std::vector<SyncFileEntry*> written;
    {
        // The scope ends the transaction before HasError is checked, so an error raised at its end
        // also keeps the marks set.
        SQLiteTransaction transaction(files);
        FolderDbSaver::Write(tree, db, written);
    }
    // Only what the file now holds is saved; a rolled-back pass leaves every
    // mark for the next save.
    if (!files->HasError()) {
        for (SyncFileEntry* entry : written)
            entry->SetFlag(SyncFileEntry::kChangedSinceSaved, false);
        *saved += written.size();
    }
    return WriteSideRecords(db, synced, save_trash, finish_trash);
}

// The metadata and trash share one transaction and the synced files have another, so a failure in
// one does not undo the other. Each outcome is read after its transaction has ended and passed to
// the matching finish step, which runs on failure too.
bool FolderDbStore::WriteSideRecords(SyncDb& db, SyncedFilesDB& synced, const TrashStep& save_trash,
                                     const TrashFinish& finish_trash) {
    {
        SQLiteTransaction transaction(db.GetMainConnection());
        db.SaveMetadata();
        if (save_trash) save_trash(db);
    }
    const bool mainCommitted = !db.GetMainConnection()->HasError();
    db.FinishMetadataSave(mainCommitted);
    if (finish_trash) finish_trash(mainCommitted);

    {
        SQLiteTransaction transaction(synced.GetConnection());
        synced.Save();
    }
    synced.FinishSave(!synced.GetConnection()->HasError());
    synced.ReportError();
    db.ReportError();
    return db.GetLastError() == 0 && synced.GetLastError() == 0;
}

// Only marks the databases for deletion when they are closed; nothing is closed here. Before
// InitDB both pointers are null and the call does nothing.
void FolderDbStore::CleanupSyncFolder(bool remove_synced_files) {
    if (db_) db_->SetDeleteOnClose(true);
    if (synced_ && remove_synced_files) synced_->SetDeleteOnClose(true);
}
