/*
 * Keeps a folder's entry tree in databases: it decides where they lie, reads the stored rows into
 * the tree at start, and writes changed entries back. InitDB or LoadDB makes the database objects,
 * ReadDB opens them and fills the tree, and just then does SaveFiles begin to work, because it
 * checks the loaded flag. MarkChanged counts changes; SaveFiles decides when a save is due and
 * queues a job, whose end comes back through OnSaveJobFinished or OnSaveJobDropped. A separate
 * availability file is written and read beside the databases.
 */
#include "sync/fs/folder_databases.h"

#include <errno.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/availability_file.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_db_store.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_encrypted_file_tree.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/fs/tree/tree_memory_reserve.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/damaged_copy.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/platform/system_stats.h"
#include "sync/util/strfmt.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"

namespace {

// Threads that fault in the tree's memory before a large load.
constexpr unsigned kDbLoadPopulators = 4;

// The last component of a path.
std::string FileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // A path that ends in a slash gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t FileBytes(const std::string& path) {
    struct stat status {};
    // A file that cannot be looked at counts as 0 bytes, so a missing one adds nothing to the
    // memory estimates in ReadDB.
    if (stat(path.c_str(), &status) != 0) return 0;
    return static_cast<uint64_t>(status.st_size);
}

// What SQLite answers for a file that is no database or a damaged one.
bool IsDamagedDatabaseCode(int32_t code) {
    // SQLite's extended codes keep the primary code in the low byte: 267 (a damaged virtual table)
    // & 0xFF is 11, SQLITE_CORRUPT, and counts as damaged.
    const int32_t primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The system's text for the failure SQLite latched on a connection.
std::string DbFailureText(const SQLiteDB* connection) {
    // SQLite's primary result codes and the system errors behind them.
    static constexpr struct {
        int32_t code;
        int error;
    } kErrors[] = {{3, EPERM}, {7, ENOMEM}, {8, EROFS}, {10, EIO}, {13, ENOSPC}, {14, EACCES}};
    // No connection gives code 0, which is not in the table and reads "database error 0". Code 13
    // gives the system's text for ENOSPC.
    const int32_t code = connection ? connection->GetLastResult() & 0xff : 0;
    for (const auto& known : kErrors) {
        if (known.code == code) return strerror(known.error);
    }
    return Strfmt_String("database error %d", static_cast<int>(code));
}

// Why a read availability file was refused; null when it was read.
const char* RefusalReason(AvailabilityFileResult result) {
    switch (result) {
        case AvailabilityFileResult::kRead:
            return nullptr;
        case AvailabilityFileResult::kTooShort:
            return "file is too short";
        case AvailabilityFileResult::kWrongMagic:
            return "wrong magic";
        case AvailabilityFileResult::kWrongHash:
            return "wrong hash";
    }
    // Reached just for a value outside the enumeration, since the switch returns for each named
    // one.
    return "unknown";
}

}  // namespace

FolderDatabases::FolderDatabases(std::unique_ptr<Host> host, FolderEntryTrees& trees,
                                 bool in_prefs_folder)
    : host_(std::move(host)), trees_(trees), in_prefs_folder_(in_prefs_folder) {}

FolderDatabases::~FolderDatabases() = default;

// ---------------------------------------------------------------------------
// Where the databases live

std::string FolderDatabases::GetFolder() const {
    // The preferences folder lies below the root, so without a root the storage path is used even
    // when the flag is set.
    if (in_prefs_folder_ && !host_->GetRootPath().empty()) return host_->GetPrefsFolderPath();
    return host_->GetStoragePath();
}

int64_t FolderDatabases::GetSaveDriveId() const {
    // Saves run on the drive that holds the database: the folder's own, or the one DiskIO sets
    // apart for databases.
    return in_prefs_folder_ ? host_->GetFolderDriveId() : DiskIO::kDatabaseDrive;
}

EntryJobOptions FolderDatabases::GetJobOptions() const {
    EntryJobOptions options;
    options.drive_id = GetSaveDriveId();
    options.immediate = true;
    return options;
}

std::string FolderDatabases::GetAvailabilityPath() const {
    const std::shared_ptr<FolderKey> key = host_->GetKey();
    // An empty path means there is nowhere to keep the file; SaveAvailability and LoadAvailability
    // both return on it.
    if (!key) return std::string();
    const std::string folder = GetFolder();
    if (folder.empty()) return std::string();
    uint8_t id[20] = {};
    const ByteVector& share = key->GetId();
    // The format takes a bare pointer without a length, so the id is brought to 20 bytes first: a
    // 32-byte id is cut to its first 20, a 16-byte one ends in four zero bytes.
    std::copy_n(share.begin(), std::min<size_t>(share.size(), sizeof id), id);
    return Strfmt_String("%s/%H.availability", folder.c_str(), static_cast<const uint8_t*>(id));
}

void FolderDatabases::SaveState(SyncSerializer* out) const {
    // File names are stored without their folder. LoadDB joins them to the folder's current paths,
    // so the state stays valid when the folder moves.
    const std::string db_path = db_ ? db_->GetPath() : std::string();
    out->AppendString("db_name").AppendText(FileNameOf(db_path));
    out->AppendString("db_sf_name")
        .AppendText(db_path.empty() ? std::string()
                                    : FileNameOf(SyncedFilesDB::GetDbName(db_path)));
    out->AppendString("db_locate_in_prefs_folder").AppendInt(in_prefs_folder_ ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Making and finding the databases

std::shared_ptr<SyncDb> FolderDatabases::MakeDb(const std::string& path,
                                                const std::weak_ptr<ErrorHandler>& handler) const {
    // The database is made but not opened here; ReadDB and RenewFolderDb do that. The error
    // handler is held weakly, so the database does not keep it alive.
    auto db = std::make_shared<SyncDb>(path, host_->GetKey());
    if (Env* env = host_->GetEnv()) db->SetEnv(*env);
    db->SetErrorHandler(handler);
    return db;
}

std::shared_ptr<SyncedFilesDB> FolderDatabases::MakeSyncedDb(
    const std::string& path, const std::weak_ptr<ErrorHandler>& handler) const {
    auto synced = std::make_shared<SyncedFilesDB>(path, host_->GetKey());
    if (Env* env = host_->GetEnv()) synced->SetEnv(*env);
    synced->SetErrorHandler(handler);
    return synced;
}

void FolderDatabases::InitDB(std::weak_ptr<ErrorHandler> handler) {
    const std::shared_ptr<FolderKey> key = host_->GetKey();
    // The key is part of both the file name and the database object, so nothing can be made before
    // the folder has one.
    if (!key) return;
    std::string name;
    if (db_) {
        // A database that exists keeps its file name while its folder is worked out anew, so
        // calling this after the root changed points it at the new place. It is closed first,
        // because the object is replaced below.
        name = FileNameOf(db_->GetPath());
        db_->Close();
    } else {
        name = FileNameOf(FolderDbStore::MakeDbPath(
            "", *key, static_cast<uint64_t>(BaseACLEntry::GenerateEventId())));
    }
    const std::string folder = GetFolder();
    if (folder.empty()) {
        DebugLog(LOG_FS, "FC[%O]: no storage folder, the folder keeps no database",
                 &host_->GetLogKey());
        // Both are dropped together, and ReadDB then takes the folder as loaded with nothing
        // stored.
        db_.reset();
        synced_db_.reset();
        return;
    }
    const std::string path = FolderSetup::JoinPrefsPath(folder, name);
    DebugLog(LOG_FS, "FC[%O]: Initializing database with path \"%s\", eh = %p", &host_->GetLogKey(),
             path.c_str(), static_cast<void*>(handler.lock().get()));
    db_ = MakeDb(path, handler);
    // An existing synced-files database is kept: RenewFolderDb replaces just the main one. The
    // new-database flag is set when this one is made as well.
    if (!synced_db_) {
        synced_db_ = MakeSyncedDb(SyncedFilesDB::GetDbName(path), handler);
        new_db_ = true;
        // A new database holds no earlier run to resume.
        synced_query_stopped_ = true;
    }
}

void FolderDatabases::LoadDB(const BencodedDict& state, std::weak_ptr<ErrorHandler> handler) {
    const std::shared_ptr<FolderKey> key = host_->GetKey();
    if (!key) return;
    // States without the key read as false, which means the storage folder.
    in_prefs_folder_ = state.GetBool("db_locate_in_prefs_folder", false);
    const std::string root = host_->GetRootPath();
    const std::string storage = host_->GetStoragePath();
    std::string path;
    // A stored name is one file name, never a way out of its folder.
    const std::string name = FileNameOf(state.GetText("db_name"));
    // Three layouts are tried in turn: a stored file name, a stored full path, and a name built
    // from the share id. A name that is no acceptable component falls through to the next.
    if (state.Find("db_name") && FolderEntryTrees::IsAcceptableComponent(name)) {
        if (in_prefs_folder_ && !root.empty()) {
            path = FolderSetup::JoinPrefsPath(host_->GetPrefsFolderPath(), name);
        } else {
            path = FolderSetup::JoinPrefsPath(storage, name);
            // Also reached when the flag was set but the folder has no root. Clearing it keeps
            // GetFolder and the save drive in step with where the database was looked for.
            in_prefs_folder_ = false;
        }
    } else if (state.Find("db_path")) {
        // Taken as stored; the check below refuses it unless it is absolute.
        path = state.GetText("db_path");
    } else if (!storage.empty()) {
        // The oldest layout: "<share id>.db".
        const std::string numbered = FileNameOf(FolderDbStore::MakeDbPath("", *key, 0));
        // The name made with number 0 ends in ".0.db". Cutting those 5 characters and adding ".db"
        // turns "ABCD.0.db" into "ABCD.db".
        path = FolderSetup::JoinPrefsPath(
            storage, numbered.substr(0, numbered.size() - strlen(".0.db")) + ".db");
    }
    if (path.empty() || path[0] != '/') {
        DebugLog(LOG_FS, "FC[%O]: no storage folder, the folder keeps no database",
                 &host_->GetLogKey());
        return;
    }
    std::string sf_name = FileNameOf(state.GetText("db_sf_name"));
    // States that carry no name for the synced-files database get the one that belongs to the main
    // database.
    if (sf_name.empty()) sf_name = FileNameOf(SyncedFilesDB::GetDbName(path));
    const std::string sf_folder = GetFolder();
    // Without a folder of its own it goes beside the main database: for "/data/x.db" that is
    // "/data". Otherwise GetFolder decides, even when the main database came from a stored full
    // path.
    const std::string sf_path = FolderSetup::JoinPrefsPath(
        sf_folder.empty() ? path.substr(0, path.rfind('/')) : sf_folder, sf_name);
    DebugLog(LOG_FS, "FC[%O]: Loading database with path \"%s\" / \"%s\"", &host_->GetLogKey(),
             path.c_str(), sf_path.c_str());
    // Both are just made here. ReadDB opens them and finds out whether the files exist.
    db_ = MakeDb(path, handler);
    synced_db_ = MakeSyncedDb(sf_path, handler);
}

void FolderDatabases::RenewFolderDb(std::weak_ptr<ErrorHandler> handler) {
    if (db_) {
        // Must come before Close, which is when the file is removed. The reset after it matters
        // too: with a database still set, InitDB would take over its old name.
        db_->SetDeleteOnClose(true);
        db_->Close();
        db_.reset();
    }
    InitDB(std::move(handler));
    // InitDB leaves no database behind when there is no key or no folder.
    if (db_) db_->Open(false, host_->GetSettings());
}

void FolderDatabases::DeleteOnClose(bool synced_files_too) {
    // Marks the files; they go when the databases are closed.
    if (db_) db_->SetDeleteOnClose(true);
    if (synced_files_too && synced_db_) synced_db_->SetDeleteOnClose(true);
}

void FolderDatabases::Close() {
    if (db_) db_->Close();
    // With the pointers empty, SaveFiles and WriteChangedFiles return at once, so nothing is
    // written after this.
    db_.reset();
    if (synced_db_) synced_db_->Close();
    synced_db_.reset();
}

void FolderDatabases::SetForTest(std::shared_ptr<SyncDb> db,
                                 std::shared_ptr<SyncedFilesDB> synced) {
    db_ = std::move(db);
    synced_db_ = std::move(synced);
}

// ---------------------------------------------------------------------------
// Reading the stored entries

bool FolderDatabases::ReadDB(SyncFileEntryTree& tree, std::vector<SyncFileEntry*>& error_entries) {
    const StringSerializable& log_key = host_->GetLogKey();
    const TransferSettings& settings = host_->GetSettings();
    // Filled again by ReadRows with the row count of each batch.
    load_batch_sizes_.clear();
    if (!db_) {
        // No databases: nothing stored, and nothing a save could replace.
        loaded_ = true;
        return true;
    }
    if (synced_db_ && !synced_db_->IsOpen()) synced_db_->Open(settings);
    const std::string& path = db_->GetPath();
    // Just a file that does not exist counts as a new database. With any other failure the open
    // below is left to find and report the error.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        db_->Open(false, settings);
        // A new database that could not be made leaves the folder unloaded, and SaveFiles then
        // writes nothing.
        loaded_ = !db_->HasError();
        db_->ReportError();
        return loaded_;
    }

    int mode = settings.Get<int>(TS_db_preload_on_startup_mode);
    DebugLog(LOG_FS, "FC[%O]: start reading files from DB, preload_mode = %d", &log_key, mode);
    // Only the setting's three values mean anything; any other preloads
    // nothing, the choice that needs no memory.
    if (mode < 0 || mode > 2) mode = 0;
    // Mode 1 preloads whatever the size, mode 2 lets the file sizes and the free memory decide,
    // mode 0 reads from the file.
    bool preload = mode == 1;
    if (mode == 2) {
        const uint64_t available = GetFreeMemory();
        const uint64_t main_bytes = FileBytes(path);
        const uint64_t files_bytes = FileBytes(SyncDb::GetFilesDbName(path));
        // The log gives the need as three times the larger file: 100 MB and 400 MB are logged as
        // 1200 MB.
        preload = FolderDbStore::ChoosePreload(mode, main_bytes, files_bytes, available);
        DebugLog(LOG_FS, "FC[%O]: set db preload to %d, mem_avail = %Z, mem_req = %Z", &log_key,
                 preload ? 1 : 0, static_cast<int64_t>(available),
                 static_cast<int64_t>(3 * std::max(main_bytes, files_bytes)));
    }
    const auto open_started = std::chrono::steady_clock::now();
    db_->Open(preload, settings);
    if (preload) {
        DebugLog(LOG_FS, "FC[%O]: db preloaded in %t seconds", &log_key,
                 static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::steady_clock::now() - open_started)
                                          .count()));
        if (!db_->IsInitialized()) {
            // The rows are read from the plain reopen: ending here would leave
            // the tree empty and the saves off, and every file would look new.
            DebugLog(LOG_FS,
                     "FC[%O]: reopen db and disable preload, db wasn't initialized properly",
                     &log_key);
            db_->Close();
            db_->Open(false, settings);
            preload = false;
        }
    }
    // Looks at whichever open came last, the plain reopen included.
    if (db_->HasError()) {
        // A damaged or unreadable database is kept as it is (a copy aside
        // when it is damaged) and reported; the latched failure refuses
        // every write, and the folder is not marked loaded, so no save can
        // put an empty database in its place.
        const int32_t code = db_->GetLastError();
        // Each connection is judged by its own result, so a sound file beside a damaged one is not
        // copied.
        for (SQLiteDB* connection : {db_->GetMainConnection(), db_->GetFilesConnection()}) {
            std::string copy;
            if (IsDamagedDatabaseCode(connection->GetLastResult()) &&
                KeepDamagedCopy(connection->GetName(), &copy)) {
                LogMessage(LOG_FS, "FC[%O]: damaged database kept as \"%s\"", &log_key,
                           copy.c_str());
            }
            // Without a files connection the look ends after the main one.
            if (!db_->HasFilesConnection()) break;
        }
        LogMessage(LOG_FS, "FC[%O]: unable to open database \"%s\": %d", &log_key, path.c_str(),
                   static_cast<int>(code));
        db_->ReportError();
        return false;
    }

    // The tree's memory for the rows, faulted in ahead by several threads;
    // never more than half of what is free.
    uint64_t record_bytes = FileBytes(SyncDb::GetFilesDbName(path));
    // An answer of 0 means the free memory is not known, and the estimate stands. With 8 GB free,
    // a 6 GB file is cut to a reserve of 4 GB.
    if (const uint64_t available = GetFreeMemory())
        record_bytes = std::min(record_bytes, available / 2);
    TreeMemoryReserve reserve(tree.GetAllocator(), record_bytes, kDbLoadPopulators);
    std::chrono::steady_clock::time_point end_started;
    // A read cut short returns before the loaded flag is set, so SaveFiles cannot write a
    // half-filled tree over the stored one.
    if (!ReadRows(tree, error_entries, &end_started)) return false;
    reserve.Finish();

    // Every later write must reach the file, not the memory copy.
    if (preload && !db_->HasError()) {
        db_->Close();
        db_->Open(false, settings);
    }
    // The rows are in the tree by now, so the folder counts as loaded even if the reopen above
    // failed; the return value tells of that failure.
    loaded_ = true;
    DebugLog(LOG_FS, "FC[%O]: db load complete (%t)", &log_key,
             static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::steady_clock::now() - end_started)
                                      .count()));
    db_->ReportError();
    return !db_->HasError();
}

bool FolderDatabases::ReadRows(SyncFileEntryTree& tree, std::vector<SyncFileEntry*>& error_entries,
                               std::chrono::steady_clock::time_point* end_started) {
    const StringSerializable& log_key = host_->GetLogKey();
    // The batches use this lock, the tree and the error list by reference from pool threads, so no
    // path may leave this method before the last batch is done.
    std::mutex tree_lock;
    // The future of the newest batch. Each batch is given its predecessor's, which keeps the rows
    // in order although several threads decode them.
    std::shared_future<void> previous;
    std::shared_ptr<WorkerPool> pool = host_->GetWorkerPool();
    // Batches hand their buffers back here once decoded; each job holds it.
    auto shelf = std::make_shared<DbLoadBatch::Shelf>();
    // Batches handed over and not yet known to be done. The reader stays at
    // most a few batches ahead of the decoding: it then reuses the same few
    // buffers, and never holds the whole database's records at once.
    std::deque<std::shared_future<void>> in_flight;
    // Two more than there are workers: with 4 workers up to 6 batches are open, without a pool the
    // figure is 2 and goes unused.
    const size_t most_in_flight = (pool ? pool->GetWorkerCount() : 0) + 2;
    DbLoadBatch::Records rows;
    size_t read = 0;
    auto hand_over = [&] {
        load_batch_sizes_.push_back(rows.Count());
        // Measured before the rows are moved into the batch; afterwards the buffer says nothing.
        const size_t batch_bytes = rows.bytes.size();
        std::function<void()> batch = host_->MakeLoadBatch(tree_lock, tree, error_entries,
                                                           std::move(rows), previous, shelf.get());
        // A pool without a completion queue takes no job.
        if (pool && pool->IsRunning() && pool->GetDefaultCompletionQueue() >= 0) {
            // The job holds the shelf by shared pointer, because the batch itself was given just a
            // raw one.
            previous = pool->RunAsync<void>([batch, shelf] { batch(); }).share();
            in_flight.push_back(previous);
            // Does two things: it blocks on the oldest batch while too many are open, and clears
            // finished ones from the front without waiting. With room for 6, handing over the
            // seventh waits for the first.
            while (in_flight.size() > most_in_flight ||
                   (!in_flight.empty() && in_flight.front().wait_for(std::chrono::seconds(0)) ==
                                              std::future_status::ready)) {
                in_flight.front().wait();
                in_flight.pop_front();
            }
        } else {
            // Without a pool the batch runs here, in order all the same.
            batch();
        }
        // Replaces the moved-from rows with a used buffer or a new one, so the next row always
        // starts in a fresh batch.
        rows = shelf->Take();
        // A new buffer is made as large as the last batch's at once, instead
        // of growing (and copying) step by step.
        if (rows.bytes.capacity() < batch_bytes) rows.bytes.reserve(batch_bytes);
        rows.spans.reserve(kDbLoadBatchRows);
        rows.entries.reserve(kDbLoadBatchRows);
    };
    auto wait_last = [&] {
        // Invalid when no batch went to the pool, as with an empty database or batches that ran on
        // this thread. Waiting for the newest covers the earlier ones because they are chained.
        if (previous.valid()) previous.wait();
    };
    {
        SQLiteQuery query = db_->ReadFiles();
        for (; query != SQLiteQuery::End(); query.Next()) {
            // Asked before each row, so that a shutdown does not have to wait for a large database
            // to be read to its end.
            if (host_->IsStopping()) {
                DebugLog(LOG_FS, "FC[%O]: db read aborted due to shutdown", &log_key);
                // Just for the log; the wait itself follows in either case.
                if (previous.valid() &&
                    previous.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                    DebugLog(LOG_FS, "FC[%O]: waiting for unfinished jobs before aborting db load",
                             &log_key);
                }
                // Rows never handed over took nothing from the tree.
                wait_last();
                return false;
            }
            // The rows of a batch share one buffer. The size before the append marks where the new
            // row starts: with 300 bytes present, a row of 120 takes bytes 300 to 419.
            const size_t at = rows.bytes.size();
            query.Row().AppendTo(rows.bytes);
            rows.AddAppended(at);
            ++read;
            // Whichever limit is met first closes the batch. It is tested after the append, so a
            // batch can pass the byte limit by part of its last row.
            if (rows.Count() >= kDbLoadBatchRows || rows.bytes.size() >= kDbLoadBatchBytes)
                hand_over();
        }
    }
    // The last rows seldom fill a batch and are handed over here; an empty database hands over
    // nothing.
    if (rows.Count() != 0) hand_over();
    DebugLog(LOG_FS, "FC[%O]: end reading files from DB, read %d records", &log_key,
             static_cast<int32_t>(read));
    *end_started = std::chrono::steady_clock::now();
    DebugLog(LOG_FS, "FC[%O]: start reading deleted_files from DB", &log_key);
    // Read on this thread while the pool may still be decoding the last batches, so the two
    // overlap instead of adding up.
    if (std::shared_ptr<SyncTrashFolder> trash = host_->GetTrash()) trash->LoadFromDb(*db_);
    DebugLog(LOG_FS, "FC[%O]: end reading deleted_files from DB", &log_key);
    DebugLog(LOG_FS, "FC[%O]: start waiting for fe parsing to complete..", &log_key);
    // Must stay before the return, for the lock on this stack and for the caller, which takes the
    // tree as complete.
    wait_last();
    return true;
}

// ---------------------------------------------------------------------------
// Saving changed entries

void FolderDatabases::MarkChanged() {
    // Counted first, so that this change can be the one that reaches the limit in SaveFiles.
    ++change_count_;
    SaveFiles(false, true);
}

void FolderDatabases::SaveFiles(bool force, bool async) {
    SyncFileEntryTree* tree = trees_.Tree();
    // The loaded flag is the guard that matters most: a tree that was not read completely must not
    // replace what is stored.
    if (!host_->IsSaving() || !loaded_ || !db_ || !synced_db_ || !tree) return;
    const TransferSettings& settings = host_->GetSettings();
    const uint64_t pending_bytes = db_->GetPendingBytes() + synced_db_->GetMemoryUsage();
    // Never below 1: a setting of 0 or less makes a single change enough for a save.
    const uint32_t count_limit =
        static_cast<uint32_t>(std::max(settings.Get<int>(TS_db_save_files_count_limit), 1));
    const int64_t now = host_->Now();
    // The first request starts the clock, so the interval is not taken as long past right after
    // the start.
    if (last_save_time_ == 0) last_save_time_ = now;
    if (force) {
        if (save_running_ && async) {
            // The running save may have missed these changes: the next
            // request saves again.
            change_count_ += count_limit;
            return;
        }
    } else {
        // With nothing changed and nothing pending, not even a passed interval leads to a save.
        if (change_count_ == 0 && pending_bytes == 0) return;
        // The setting is in units of 1048576 bytes: 2 gives 2097152. With 0 or less the limit is
        // always met.
        const uint64_t size_limit =
            static_cast<uint64_t>(std::max(settings.Get<int>(TS_db_save_cache_size_limit), 0)) *
            1048576u;
        bool due = now - last_save_time_ >= settings.Get<int>(TS_db_save_interval);
        // After a failed save the counts are ignored and just the interval makes a save due.
        // Otherwise a full disk would be tried again at each change.
        if (!save_failed_) due = due || change_count_ >= count_limit || pending_bytes >= size_limit;
        // One save job at a time: a due request is dropped while one runs, and OnSaveJobFinished
        // asks again.
        if (!due || (save_running_ && async)) return;
    }
    // Jobs are refused once stopping; the save at destruction writes it all.
    if (async && host_->IsStopping()) return;
    DebugLog(LOG_FS, "FC[%O]: save files, force = %d", &host_->GetLogKey(), force ? 1 : 0);
    // The records carry the node hashes.
    if (SyncFileEntryTree* folder_tree = trees_.Tree()) folder_tree->GetTreeHash();
    if (SyncEncryptedFileTree* encrypted = trees_.EncryptedTree()) encrypted->GetTreeHash();
    // Set when the save starts, not when it ends, so the interval after a failure runs from the
    // failed attempt.
    last_save_time_ = now;
    if (async) {
        save_running_ = true;
        // Changes made while the job runs are counted from 0 again; what the job could not write
        // is added when it ends.
        change_count_ = 0;
        host_->QueueSaveJob(GetJobOptions());
        return;
    }
    // The direct way returns the number of entries still unsaved, which becomes the new count.
    change_count_ = WriteChangedFiles();
}

uint32_t FolderDatabases::WriteChangedFiles() {
    // Held for the whole pass, since it walks the tree and its entries.
    CoreLock lock;
    SyncFileEntryTree* tree = trees_.Tree();
    if (!db_ || !synced_db_ || !tree) return 0;
    // A failure latches on its connection until it is reopened: a save after
    // one (the disk had filled up) starts from a fresh connection.
    if (db_->HasError() || synced_db_->GetLastError() != 0) {
        FolderDbStore::Reopen(*db_, *synced_db_, host_->GetSettings());
    }
    // Without a trash folder both steps stay empty functions. With one, they share its ownership,
    // so it lives until the pass is over.
    std::shared_ptr<SyncTrashFolder> trash = host_->GetTrash();
    FolderDbStore::TrashStep save_trash;
    FolderDbStore::TrashFinish finish_trash;
    if (trash) {
        save_trash = [trash](SyncDb& db) { trash->SaveToDb(db); };
        // The trash is told whether the pass was committed, so that it can tell saved records from
        // those still to be written.
        finish_trash = [trash](bool committed) { trash->FinishSave(committed); };
    }
    uint64_t saved = 0;
    const bool written =
        FolderDbStore::WritePass(*tree, *db_, *synced_db_, save_trash, finish_trash, &saved);
    save_failed_ = !written;
    if (written) return 0;

    // After a failure the entries still marked as changed are counted. Nodes without an entry are
    // passed over.
    uint32_t left = 0;
    for (SyncNode* node = tree->begin(); node != tree->end(); node = node->GetNext()) {
        const SyncFileEntry* entry = node->GetEntry();
        if (entry && entry->HasFlag(SyncFileEntry::kChangedSinceSaved)) ++left;
    }
    OnSaveFailed(left);
    return left;
}

void FolderDatabases::OnSaveFailed(uint32_t kept_entries) {
    save_failed_ = true;
    // Picks the connection whose error is worth reporting: the files database first, then the main
    // one. If neither failed, the synced-files database is taken without asking it.
    const SQLiteDB* failed = !db_                                    ? nullptr
                             : db_->GetFilesConnection()->HasError() ? db_->GetFilesConnection()
                             : db_->GetMainConnection()->HasError()  ? db_->GetMainConnection()
                             : synced_db_                            ? synced_db_->GetConnection()
                                                                     : nullptr;
    LogMessage(LOG_FS, "FC[%O]: save files failed, %u changed entries kept: %s",
               &host_->GetLogKey(), kept_entries, DbFailureText(failed).c_str());
}

void FolderDatabases::OnSaveJobFinished(bool written, uint32_t records_left) {
    if (written) {
        // Lets the count and size limits make saves due again.
        save_failed_ = false;
    } else {
        OnSaveFailed(records_left);
    }
    // Must be cleared before SaveFiles is called below, which turns an asynchronous request away
    // while a save runs.
    save_running_ = false;
    if (host_->IsStopping()) return;
    // Added, not assigned: the count already holds the changes made while the job ran.
    change_count_ += records_left;
    // Takes up requests that were turned away during the job. After a failure it waits for the
    // interval.
    SaveFiles(false, true);
}

void FolderDatabases::OnSaveJobDropped(uint32_t records_left) {
    // A job that never ran is no failure, so the failed flag stays as it was. Its records return
    // to the count and wait for the next request.
    save_running_ = false;
    change_count_ += records_left;
}

// ---------------------------------------------------------------------------
// Errors

bool FolderDatabases::HasError() const {
    // An error in either database counts for the folder as a whole.
    return (db_ && db_->ErGetError() != SE_NO_ERROR) ||
           (synced_db_ && synced_db_->ErGetError() != SE_NO_ERROR);
}

void FolderDatabases::ReportErrors() {
    if (db_) db_->ReportError();
    if (synced_db_) synced_db_->ReportError();
}

// ---------------------------------------------------------------------------
// The availability file

void FolderDatabases::SaveAvailability() const {
    const std::string path = GetAvailabilityPath();
    const std::shared_ptr<FolderKey> key = host_->GetKey();
    SyncFileEntryTree* tree = trees_.Tree();
    if (path.empty() || !tree || !key) return;
    // The digest size comes from the key's hash provider, and LoadAvailability works it out the
    // same way. Both must agree for the file to be read back.
    const size_t digest_size =
        static_cast<size_t>(key->GetHashProvider().CreateHash4()->GetDigestSize());
    // Sized by the number of nodes, which can be more than the entries added, since nodes without
    // an entry are skipped.
    AvailabilityFileWriter writer(digest_size, tree->GetNodeCount());
    for (SyncNode* node = tree->begin(); node != tree->end(); node = node->GetNext()) {
        const SyncFileEntry* entry = node->GetEntry();
        if (!entry) continue;
        writer.AddEntry(entry->GetInfoHash().ToByteVector(), entry->GetSerial());
    }
    const ByteVector file = writer.Finish(trees_.Availability());
    // A failed write is just logged; the next load then finds no file, or an earlier one.
    if (!WriteFileAll(path.c_str(), file)) {
        LogMessage(LOG_FS, "FC[%O]: failed to write '%s': %s", &host_->GetLogKey(), path.c_str(),
                   strerror(errno));
    }
}

void FolderDatabases::LoadAvailability() {
    const std::string path = GetAvailabilityPath();
    const std::shared_ptr<FolderKey> key = host_->GetKey();
    if (path.empty() || !key) return;
    const StringSerializable& log_key = host_->GetLogKey();
    DebugLog(LOG_FS, "FC[%O]: start reading '%s'", &log_key, path.c_str());
    size_t size = 0;
    // The buffer is given back with free, not delete, hence the deleter.
    std::unique_ptr<char, decltype(&free)> data(ReadWholeFile(path.c_str(), &size), &free);
    // A missing file ends up here too, as after a run that never wrote one, and the records stay
    // as they are.
    if (!data) {
        DebugLog(LOG_FS, "FC[%O]: failed to read '%s'", &log_key, path.c_str());
        return;
    }
    const size_t digest_size =
        static_cast<size_t>(key->GetHashProvider().CreateHash4()->GetDigestSize());
    const AvailabilityFileResult result = ReadAvailabilityFile(
        reinterpret_cast<const uint8_t*>(data.get()), size, digest_size, &trees_.Availability());
    const char* reason = RefusalReason(result);
    if (reason) {
        // Kept on disk for a look; the records start empty.
        DebugLog(LOG_FS, "FC[%O]: failed to load availability info from '%s': %s", &log_key,
                 path.c_str(), reason);
        return;
    }
    DebugLog(LOG_FS, "FC[%O]: end reading '%s'", &log_key, path.c_str());
    // Each file is used once: if the next run ends without SaveAvailability, the start after it
    // finds no file instead of records that are out of date.
    DeleteFile(path);
}
