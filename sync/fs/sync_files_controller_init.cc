// The files controller's initialisation steps: its databases opened and
// loaded into the tree in batches, the preferences folder, the marker file,
// the root's device and access list, and a change of root folder.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/core/folder_acl.h"
#include "sync/core/folder_key.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_error.h"
#include "sync/core/sync_secret.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_db_store.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/jobs/controller_messages.h"
#include "sync/fs/jobs/db_load_batch.h"
#include "sync/fs/jobs/files_controller_jobs.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_encrypted_file_tree.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/tree_memory_reserve.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/damaged_copy.h"
#include "sync/util/platform/system_stats.h"
#include "sync/util/strfmt.h"

namespace {

constexpr char kDefaultPrefsFolder[] = ".sync";
constexpr char kPrefsFolderPrefix[] = ".sync.";
// Threads that fault in the tree's memory before a large load.
constexpr unsigned kDbLoadPopulators = 4;

// The last component of a path.
std::string FileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t FileBytes(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return 0;
    return static_cast<uint64_t>(status.st_size);
}

// The preferences folder holds the databases, the marker and the trash, so
// its name must stay one plain component below the root.
bool IsValidPrefsFolderName(const std::string& name) {
    if (name == kDefaultPrefsFolder) return true;
    return name.compare(0, strlen(kPrefsFolderPrefix), kPrefsFolderPrefix) == 0 &&
           SyncFilesController::IsAcceptableComponent(name);
}

// What SQLite answers for a file that is no database or a damaged one.
bool IsDamagedDatabaseCode(int32_t code) {
    const int32_t primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

// ---------------------------------------------------------------------------
// Root, preferences folder, drive

void SyncFilesController::SetRootPath(const std::string& root_path) {
    // The separator is the one the path itself uses.
    separator_ = PathVector(root_path, '/').GetSeparator();
    if (separator_ == 0) separator_ = '/';
    trees_->SetRootPath(root_path);
}

void SyncFilesController::InitPrefsFolder(const BencodedDict& state) {
    if (root_path_.empty()) return;
    std::string name = state.Find("prefs_folder_name")
                           ? state.GetText("prefs_folder_name")
                           : settings_->Get<std::string>(TS_transfer_job_prefs_folder_name);
    if (!IsValidPrefsFolderName(name)) {
        DebugLog(LOG_FS, "FC[%O]: invalid prefs folder name \"%s\", set default value",
                 &GetLogKey(), name.c_str());
        name = kDefaultPrefsFolder;
    }
    prefs_folder_name_ = name;
    settings_->Set<std::string>(TS_transfer_job_prefs_folder_name, name);
}

std::string SyncFilesController::JoinPrefsPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

void SyncFilesController::SetupDiskIO() {
    // The drive of the disk I/O path, which a virtual folder takes from its
    // first added item rather than from its root.
    const std::string path = GetRootPath();
    if (!disk_io_ || path.empty()) return;
    const uint32_t workers = static_cast<uint32_t>(std::max(GetDiskWorkerPoolSize(), 1));
    if (settings_->Get<bool>(TS_disk_worker_per_job)) {
        folder_drive_id_ = disk_io_->AddVirtualDrive(workers);
    } else if (listener_->IsDeletePending()) {
        folder_drive_id_ = DiskIO::kDatabaseDrive;
    } else {
        folder_drive_id_ = disk_io_->AddDrive(path, workers);
    }
}

void SyncFilesController::InitRootDevice(const std::string& root_path) {
    if (!bridge_ || !bridge_->IsCloud()) {
        UpdateDeviceId(SyncFileInfo::Create(root_path));
        return;
    }
    ApplyStrategySettings();
}

void SyncFilesController::UpdateDeviceId(const SyncFileInfo& info) {
    if (!bridge_ || !bridge_->IsCloud()) {
        const int64_t volume = info.GetVolumeId();
        root_device_id_ = volume < 0 ? 0 : static_cast<uint64_t>(volume);
        DebugLog(LOG_FS, "FC[%O]: path: \"%s\", device_id = %Lu", &GetLogKey(),
                 info.GetPath().c_str(), root_device_id_);
    }
    ApplyStrategySettings();
}

void SyncFilesController::ApplyStrategySettings() {
    if (!bridge_) return;
    TransferSettings& settings = *settings_;
    if (!bridge_->SupportsAcl() && !bridge_->SupportsFileTimes()) {
        settings.Set<bool>(TS_fs_write_file_attributes, false);
    }
    if (bridge_->UploadsInParts()) settings.Set<bool>(TS_seed_partially_completed_files, false);
    if (!bridge_->SupportsExtendedAttributes())
        settings.Set<bool>(TS_sync_extended_attributes, false);
    if (!bridge_->SupportsSymlinks()) settings.Set<bool>(TS_fs_symlinks_supported, false);
    if (!bridge_->UploadsInParts()) settings.Set<bool>(TS_fs_prefer_sequential_indexing, false);
    if (bridge_->RequiresPreallocation()) settings.Set<bool>(TS_preallocate, true);
    if (bridge_->IsCloud()) {
        cloud_account_ = CloudPath(root_path_).ToRootString();
        settings.Set<bool>(TS_prefer_net_over_disk_operations, true);
        settings.Set<bool>(TS_enable_file_system_notifications, false);
    }
}

void SyncFilesController::OnFolderKeyChanged() {
    std::shared_ptr<SyncSecret> secret = folder_key_ ? folder_key_->GetSecret() : nullptr;
    if (dynamic_cast<const SyncSecret_v3*>(secret.get()) &&
        secret->GetAccessType() == ACCESS_ENCRYPTED) {
        settings_->Set<bool>(TS_sync_extended_attributes, false);
    }
}

// ---------------------------------------------------------------------------
// Marker and root access list

void SyncFilesController::InitMutexFile(bool create, std::weak_ptr<ErrorHandler> owner) {
    if (!settings_->Get<bool>(TS_transfer_job_mutex_lock) || !folder_key_) return;
    mutex_file_.Init(root_path_, folder_key_->GetId(), 0, false, std::move(owner), create);
}

void SyncFilesController::LoadMutexFile(const BencodedDict& state,
                                        std::weak_ptr<ErrorHandler> owner) {
    if (!settings_->Get<bool>(TS_transfer_job_mutex_lock) || !folder_key_) return;
    mutex_file_.Load(root_path_, folder_key_->GetId(), 0, &state, std::move(owner));
}

void SyncFilesController::InitRootACL() {
    // Access lists are kept on local disks only.
    if (root_path_.empty() || (bridge_ && bridge_->IsCloud())) return;
    const std::string path = JoinPrefsPath(GetPrefsFolderPath(), "root_acl_entry");
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        DebugLog(LOG_FS, "FC[%O]: unable to create \"%s\": %s", &GetLogKey(), path.c_str(),
                 strerror(errno));
        return;
    }
    // Whatever the umask left, the file is its owner's to rewrite.
    fchmod(fd, 0600);
    ::close(fd);
}

// ---------------------------------------------------------------------------
// Databases

std::string SyncFilesController::GetDatabaseFolder() const {
    if (dbs_in_prefs_folder_ && !root_path_.empty()) return GetPrefsFolderPath();
    return context_ ? context_->storage_path : std::string();
}

void SyncFilesController::InitDB(std::weak_ptr<ErrorHandler> handler) {
    if (!folder_key_) return;
    std::string name;
    if (db_) {
        name = FileNameOf(db_->GetPath());
        db_->Close();
    } else {
        name = FileNameOf(FolderDbStore::MakeDbPath(
            "", *folder_key_, static_cast<uint64_t>(BaseACLEntry::GenerateEventId())));
    }
    const std::string folder = GetDatabaseFolder();
    if (folder.empty()) {
        DebugLog(LOG_FS, "FC[%O]: no storage folder, the folder keeps no database", &GetLogKey());
        db_.reset();
        synced_db_.reset();
        return;
    }
    const std::string path = JoinPrefsPath(folder, name);
    DebugLog(LOG_FS, "FC[%O]: Initializing database with path \"%s\", eh = %p", &GetLogKey(),
             path.c_str(), static_cast<void*>(handler.lock().get()));
    db_ = std::make_shared<SyncDb>(path, folder_key_);
    if (context_) db_->SetEnv(*context_->env);
    db_->SetErrorHandler(handler);
    if (!synced_db_) {
        synced_db_ = std::make_shared<SyncedFilesDB>(SyncedFilesDB::GetDbName(path), folder_key_);
        if (context_) synced_db_->SetEnv(*context_->env);
        synced_db_->SetErrorHandler(handler);
        new_db_ = true;
        // A new database holds no earlier run to resume.
        synced_query_stopped_ = true;
    }
}

void SyncFilesController::LoadDB(const BencodedDict& state, std::weak_ptr<ErrorHandler> handler) {
    if (!folder_key_) return;
    dbs_in_prefs_folder_ = state.GetBool("db_locate_in_prefs_folder", false);
    const std::string storage = context_ ? context_->storage_path : std::string();
    std::string path;
    // A stored name is one file name, never a way out of its folder.
    const std::string name = FileNameOf(state.GetText("db_name"));
    if (state.Find("db_name") && IsAcceptableComponent(name)) {
        if (dbs_in_prefs_folder_ && !root_path_.empty()) {
            path = JoinPrefsPath(GetPrefsFolderPath(), name);
        } else {
            path = JoinPrefsPath(storage, name);
            dbs_in_prefs_folder_ = false;
        }
    } else if (state.Find("db_path")) {
        path = state.GetText("db_path");
    } else if (!storage.empty()) {
        // The oldest layout: "<share id>.db".
        const std::string numbered = FileNameOf(FolderDbStore::MakeDbPath("", *folder_key_, 0));
        path =
            JoinPrefsPath(storage, numbered.substr(0, numbered.size() - strlen(".0.db")) + ".db");
    }
    if (path.empty() || path[0] != '/') {
        DebugLog(LOG_FS, "FC[%O]: no storage folder, the folder keeps no database", &GetLogKey());
        return;
    }
    std::string sf_name = FileNameOf(state.GetText("db_sf_name"));
    if (sf_name.empty()) sf_name = FileNameOf(SyncedFilesDB::GetDbName(path));
    const std::string sf_folder = GetDatabaseFolder();
    const std::string sf_path =
        JoinPrefsPath(sf_folder.empty() ? path.substr(0, path.rfind('/')) : sf_folder, sf_name);
    DebugLog(LOG_FS, "FC[%O]: Loading database with path \"%s\" / \"%s\"", &GetLogKey(),
             path.c_str(), sf_path.c_str());
    db_ = std::make_shared<SyncDb>(path, folder_key_);
    if (context_) db_->SetEnv(*context_->env);
    db_->SetErrorHandler(handler);
    synced_db_ = std::make_shared<SyncedFilesDB>(sf_path, folder_key_);
    if (context_) synced_db_->SetEnv(*context_->env);
    synced_db_->SetErrorHandler(handler);
}

bool SyncFilesController::ReadDB(SyncFileEntryTree& tree,
                                 std::vector<SyncFileEntry*>& error_entries) {
    load_batch_sizes_.clear();
    if (!db_) {
        // No databases: nothing stored, and nothing a save could replace.
        dbs_loaded_ = true;
        return true;
    }
    if (synced_db_ && !synced_db_->IsOpen()) synced_db_->Open(*settings_);
    const std::string& path = db_->GetPath();
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        db_->Open(false, *settings_);
        dbs_loaded_ = !db_->HasError();
        db_->ReportError();
        return dbs_loaded_;
    }

    int mode = settings_->Get<int>(TS_db_preload_on_startup_mode);
    DebugLog(LOG_FS, "FC[%O]: start reading files from DB, preload_mode = %d", &GetLogKey(), mode);
    // Only the setting's three values mean anything; any other preloads
    // nothing, the choice that needs no memory.
    if (mode < 0 || mode > 2) mode = 0;
    bool preload = mode == 1;
    if (mode == 2) {
        const uint64_t available = GetFreeMemory();
        const uint64_t needed =
            3 * std::max(FileBytes(path), FileBytes(SyncDb::GetFilesDbName(path)));
        preload = needed < available;
        DebugLog(LOG_FS, "FC[%O]: set db preload to %d, mem_avail = %Z, mem_req = %Z", &GetLogKey(),
                 preload ? 1 : 0, static_cast<int64_t>(available), static_cast<int64_t>(needed));
    }
    const auto open_started = std::chrono::steady_clock::now();
    db_->Open(preload, *settings_);
    if (preload) {
        DebugLog(LOG_FS, "FC[%O]: db preloaded in %t seconds", &GetLogKey(),
                 static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::steady_clock::now() - open_started)
                                          .count()));
        if (!db_->IsInitialized()) {
            // The rows are read from the plain reopen: ending here would leave
            // the tree empty and the saves off, and every file would look new.
            DebugLog(LOG_FS,
                     "FC[%O]: reopen db and disable preload, db wasn't initialized properly",
                     &GetLogKey());
            db_->Close();
            db_->Open(false, *settings_);
            preload = false;
        }
    }
    if (db_->HasError()) {
        // A damaged or unreadable database is kept as it is (a copy aside
        // when it is damaged) and reported; the latched failure refuses
        // every write, and the folder is not marked loaded, so no save can
        // put an empty database in its place.
        const int32_t code = db_->GetLastError();
        for (SQLiteDB* connection : {db_->GetMainConnection(), db_->GetFilesConnection()}) {
            std::string copy;
            if (IsDamagedDatabaseCode(connection->GetLastResult()) &&
                KeepDamagedCopy(connection->GetName(), &copy)) {
                LogMessage(LOG_FS, "FC[%O]: damaged database kept as \"%s\"", &GetLogKey(),
                           copy.c_str());
            }
            if (!db_->HasFilesConnection()) break;
        }
        LogMessage(LOG_FS, "FC[%O]: unable to open database \"%s\": %d", &GetLogKey(), path.c_str(),
                   static_cast<int>(code));
        db_->ReportError();
        return false;
    }

    // The tree's memory for the rows, faulted in ahead by several threads;
    // never more than half of what is free.
    uint64_t record_bytes = FileBytes(SyncDb::GetFilesDbName(path));
    if (const uint64_t available = GetFreeMemory())
        record_bytes = std::min(record_bytes, available / 2);
    TreeMemoryReserve reserve(tree.GetAllocator(), record_bytes, kDbLoadPopulators);

    std::mutex tree_lock;
    std::shared_future<void> previous;
    std::shared_ptr<WorkerPool> pool = context_ ? context_->worker_pool.lock() : nullptr;
    // Batches hand their buffers back here once decoded; each job holds it.
    auto shelf = std::make_shared<DbLoadBatch::Shelf>();
    // Batches handed over and not yet known to be done. The reader stays at
    // most a few batches ahead of the decoding: it then reuses the same few
    // buffers, and never holds the whole database's records at once.
    std::deque<std::shared_future<void>> in_flight;
    const size_t most_in_flight = (pool ? pool->GetWorkerCount() : 0) + 2;
    DbLoadBatch::Records rows;
    size_t read = 0;
    auto hand_over = [&] {
        load_batch_sizes_.push_back(rows.Count());
        const size_t batch_bytes = rows.bytes.size();
        auto batch = std::make_shared<DbLoadBatch>(*this, tree_lock, tree, error_entries,
                                                   std::move(rows), previous, shelf.get());
        // A pool without a completion queue takes no job.
        if (pool && pool->IsRunning() && pool->GetDefaultCompletionQueue() >= 0) {
            previous = pool->RunAsync<void>([batch, shelf] { batch->Run(); }).share();
            in_flight.push_back(previous);
            while (in_flight.size() > most_in_flight ||
                   (!in_flight.empty() && in_flight.front().wait_for(std::chrono::seconds(0)) ==
                                              std::future_status::ready)) {
                in_flight.front().wait();
                in_flight.pop_front();
            }
        } else {
            // Without a pool the batch runs here, in order all the same.
            batch->Run();
        }
        rows = shelf->Take();
        // A new buffer is made as large as the last batch's at once, instead
        // of growing (and copying) step by step.
        if (rows.bytes.capacity() < batch_bytes) rows.bytes.reserve(batch_bytes);
        rows.spans.reserve(kDbLoadBatchRows);
        rows.entries.reserve(kDbLoadBatchRows);
    };
    auto wait_last = [&] {
        if (previous.valid()) previous.wait();
    };
    {
        SQLiteQuery query = db_->ReadFiles();
        for (; query != SQLiteQuery::End(); query.Next()) {
            if (stopping_) {
                DebugLog(LOG_FS, "FC[%O]: db read aborted due to shutdown", &GetLogKey());
                if (previous.valid() &&
                    previous.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                    DebugLog(LOG_FS, "FC[%O]: waiting for unfinished jobs before aborting db load",
                             &GetLogKey());
                }
                // Rows never handed over took nothing from the tree.
                wait_last();
                return false;
            }
            const size_t at = rows.bytes.size();
            query.Row().AppendTo(rows.bytes);
            rows.AddAppended(at);
            ++read;
            if (rows.Count() >= kDbLoadBatchRows || rows.bytes.size() >= kDbLoadBatchBytes)
                hand_over();
        }
    }
    if (rows.Count() != 0) hand_over();
    DebugLog(LOG_FS, "FC[%O]: end reading files from DB, read %d records", &GetLogKey(),
             static_cast<int32_t>(read));
    const auto end_started = std::chrono::steady_clock::now();
    DebugLog(LOG_FS, "FC[%O]: start reading deleted_files from DB", &GetLogKey());
    if (trash_) trash_->LoadFromDb(*db_);
    DebugLog(LOG_FS, "FC[%O]: end reading deleted_files from DB", &GetLogKey());
    DebugLog(LOG_FS, "FC[%O]: start waiting for fe parsing to complete..", &GetLogKey());
    wait_last();
    reserve.Finish();

    // Every later write must reach the file, not the memory copy.
    if (preload && !db_->HasError()) {
        db_->Close();
        db_->Open(false, *settings_);
    }
    dbs_loaded_ = true;
    DebugLog(LOG_FS, "FC[%O]: db load complete (%t)", &GetLogKey(),
             static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::steady_clock::now() - end_started)
                                      .count()));
    db_->ReportError();
    return !db_->HasError();
}

// ---------------------------------------------------------------------------
// Other operations

void SyncFilesController::ChangeRootFolder(const std::string& root_path) {
    QueueEntryMessage(std::make_unique<ChangeRootFolderMessage>(root_path));
}

void SyncFilesController::QueueRecheck() {
    if (!initialized_) return;
    if (db_) db_->ReportError();
    if (synced_db_) synced_db_->ReportError();
    if (mutex_file_.ErGetError() != SE_NO_ERROR) {
        upkeep_->ScheduleMarkerCheck("recheck");
    }
    SaveFiles(false, true);
}

bool SyncFilesController::IsIdle() const {
    return queue_.IsIdle();
}

size_t SyncFilesController::GetQueuedJobCount(int32_t priority) const {
    if (priority < 0 || priority > 3) {
        SOFT_ASSERT(priority >= 0 && priority <= 3);
        return 0;
    }
    return queue_.GetQueuedCount(static_cast<FCPriority>(priority));
}

// ---------------------------------------------------------------------------
// The initialisation job

void SyncFilesController::StartInitJob(const BencodedDict& state, InitCallback callback,
                                       bool /*initial*/, bool queue) {
    const bool cloud = bridge_ && bridge_->IsCloud();
    const int64_t drive =
        (folder_drive_id_ == -1 || (!dbs_in_prefs_folder_ && !cloud)) ? DiskIO::kDatabaseDrive : -1;
    auto job = std::make_unique<InitFilesControllerJob>(GetLogKey(), state, mutex_owner_,
                                                        std::move(callback));
    if (queue) {
        EntryJobOptions options;
        options.drive_id = drive;
        SetupEntryJob(kJobActivityDetectStuck, std::move(job), options);
        return;
    }
    CoreLock lock;
    if (!job->Attach(shared_from_this())) return;
    const int32_t phase = job->Setup(*this);
    if (phase == kJobPerform || phase == kJobPerformDisk) job->Perform(*this);
    if (phase != kJobSkip) job->Complete(*this);
}
