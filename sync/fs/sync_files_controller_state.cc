// The files controller's saved state, its folder databases and the saving
// of changed entries, and the folder's availability file.
//
// Saves come in batches: an unforced request writes only once the change
// count, the pending database memory or the time since the last save
// reaches its limit, and at most one asynchronous save runs per folder. A
// save that fails keeps every entry it did not write marked, and the next
// unforced attempt waits for the save interval, so that a full disk is
// tried again now and then, not in a loop.
//
// Threads: core message thread or under the core lock; the save job's
// writing takes the core lock on its disk thread.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/folder_key.h"
#include "sync/core/patterns/sync_ignore_list.h"
#include "sync/core/run_context.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/availability_file.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_db_store.h"
#include "sync/fs/jobs/save_files_job.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_encrypted_file_tree.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/strfmt.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"

namespace {

// The last component of a path.
std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The system's text for the failure SQLite latched on a connection.
std::string DbFailureText(const SQLiteDB* connection) {
    // SQLite's primary result codes and the system errors behind them.
    static constexpr struct {
        int32_t code;
        int error;
    } kErrors[] = {{3, EPERM}, {7, ENOMEM}, {8, EROFS}, {10, EIO}, {13, ENOSPC}, {14, EACCES}};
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
    return "unknown";
}

}  // namespace

// ---------------------------------------------------------------------------
// The "fc" dictionary

void SyncFilesController::SaveState(SyncSerializer* out) {
    DebugLog(LOG_FS, "FC[%O]: save config (%d)", &GetLogKey(), initialized_ ? 1 : 0);
    out->AppendString("fc").AppendToken(SyncSerializer::DictBegin);
    if (!initialized_) {
        // A folder that never finished starting keeps the state it came with.
        for (const auto& [key, value] : saved_state_) out->AppendText(key).AppendEntity(value);
        out->AppendToken(SyncSerializer::DictEnd);
        return;
    }
    const std::string db_path = db_ ? db_->GetPath() : std::string();
    out->AppendString("delete_to_trash").AppendInt(trash_ && trash_->IsEnabled() ? 1 : 0);
    out->AppendString("db_name").AppendText(FileNameOf(db_path));
    out->AppendString("db_sf_name")
        .AppendText(db_path.empty() ? std::string()
                                    : FileNameOf(SyncedFilesDB::GetDbName(db_path)));
    out->AppendString("db_locate_in_prefs_folder").AppendInt(dbs_in_prefs_folder_ ? 1 : 0);
    out->AppendString("continuous_file_transfer").AppendInt(continuous_file_transfer_ ? 1 : 0);
    out->AppendString("iterative_file_transfer").AppendInt(iterative_file_transfer_ ? 1 : 0);
    out->AppendString("fs_notifications").AppendInt(fs_notifications_ ? 1 : 0);
    out->AppendString("initial_periodic").AppendInt(scans_->IsInitialPeriodic() ? 1 : 0);
    out->AppendString("scan_ever_started").AppendInt(scans_->HasEverStarted() ? 1 : 0);
    out->AppendString("prefs_folder_name").AppendText(prefs_folder_name_);
    out->AppendString("periodic_enabled").AppendInt(scans_->IsPeriodicEnabled() ? 1 : 0);
    out->AppendString("id_high").AppendInt64(static_cast<int64_t>(root_file_id_.id_high));
    out->AppendString("id_low").AppendInt64(static_cast<int64_t>(root_file_id_.id_low));
    mutex_file_.Save(out);

    BencodedDict ignore;
    GetIgnoreList().Save(&ignore);
    out->AppendString("file_ignore_list").AppendEntity(ignore);
    BencodedDict streams;
    lists_.Streams().Save(&streams);
    out->AppendString("stream_white_list").AppendEntity(streams);

    out->AppendString("scan_history").AppendToken(SyncSerializer::ListBegin);
    for (const ScanHistoryRecord& record : GetScanHistory()) {
        BencodedDict dict;
        record.Serialize(&dict);
        out->AppendEntity(dict);
    }
    out->AppendToken(SyncSerializer::ListEnd);
    probes_.Save(out);
    out->AppendToken(SyncSerializer::DictEnd);
}

std::string SyncFilesController::GetPrefsFolderPath() const {
    if (root_path_.empty()) return std::string();
    std::string path = root_path_;
    if (path.back() != '/') path.push_back('/');
    return path.append(prefs_folder_name_);
}

// ---------------------------------------------------------------------------
// Saving changed entries

void SyncFilesController::MarkChanged() {
    ++change_count_;
    SaveFiles(false, true);
}

int64_t SyncFilesController::GetSaveDriveId() const {
    return dbs_in_prefs_folder_ ? folder_drive_id_ : DiskIO::kDatabaseDrive;
}

void SyncFilesController::SaveFiles(bool force, bool async) {
    if (!initialized_ || !dbs_loaded_ || no_save_ || !db_ || !synced_db_ || !trees_->Tree()) return;
    const uint64_t pending_bytes = db_->GetPendingBytes() + synced_db_->GetMemoryUsage();
    const uint32_t count_limit =
        static_cast<uint32_t>(std::max(settings_->Get<int>(TS_db_save_files_count_limit), 1));
    const int64_t now = context_ && context_->message_thread ? context_->message_thread->Now()
                                                             : GetCachedSteadySeconds();
    if (last_save_time_ == 0) last_save_time_ = now;
    if (force) {
        if (save_running_ && async) {
            // The running save may have missed these changes: the next
            // request saves again.
            change_count_ += count_limit;
            return;
        }
    } else {
        if (change_count_ == 0 && pending_bytes == 0) return;
        const uint64_t size_limit =
            static_cast<uint64_t>(std::max(settings_->Get<int>(TS_db_save_cache_size_limit), 0)) *
            1048576u;
        bool due = now - last_save_time_ >= settings_->Get<int>(TS_db_save_interval);
        if (!save_failed_) due = due || change_count_ >= count_limit || pending_bytes >= size_limit;
        if (!due || (save_running_ && async)) return;
    }
    // Jobs are refused once stopping; the save at destruction writes it all.
    if (async && stopping_) return;
    DebugLog(LOG_FS, "FC[%O]: save files, force = %d", &GetLogKey(), force ? 1 : 0);
    // The records carry the node hashes.
    trees_->Tree()->GetTreeHash();
    if (trees_->EncryptedTree()) trees_->EncryptedTree()->GetTreeHash();
    last_save_time_ = now;
    if (async) {
        save_running_ = true;
        change_count_ = 0;
        SetupEntryJob(kJobActivityDetectStuck, std::make_unique<SaveFilesJob>(SharedSelf()),
                      GetDatabaseJobOptions());
        return;
    }
    change_count_ = WriteChangedFiles();
}

uint32_t SyncFilesController::WriteChangedFiles() {
    CoreLock lock;
    if (!db_ || !synced_db_ || !trees_->Tree()) return 0;
    // A failure latches on its connection until it is reopened: a save after
    // one (the disk had filled up) starts from a fresh connection.
    if (db_->HasError() || synced_db_->GetLastError() != 0) {
        FolderDbStore::Reopen(*db_, *synced_db_, *settings_);
    }
    std::shared_ptr<SyncTrashFolder> trash = trash_;
    FolderDbStore::TrashStep save_trash;
    FolderDbStore::TrashFinish finish_trash;
    if (trash) {
        save_trash = [trash](SyncDb& db) { trash->SaveToDb(db); };
        finish_trash = [trash](bool committed) { trash->FinishSave(committed); };
    }
    uint64_t saved = 0;
    const bool written = FolderDbStore::WritePass(*trees_->Tree(), *db_, *synced_db_, save_trash,
                                                  finish_trash, &saved);
    save_failed_ = !written;
    if (written) return 0;

    uint32_t left = 0;
    for (SyncNode* node = trees_->Tree()->begin(); node != trees_->Tree()->end();
         node = node->GetNext()) {
        const SyncFileEntry* entry = node->GetEntry();
        if (entry && entry->HasFlag(SyncFileEntry::kChangedSinceSaved)) ++left;
    }
    OnSaveFailed(left);
    return left;
}

void SyncFilesController::OnSaveFailed(uint32_t kept_entries) {
    save_failed_ = true;
    const SQLiteDB* failed = !db_                                    ? nullptr
                             : db_->GetFilesConnection()->HasError() ? db_->GetFilesConnection()
                             : db_->GetMainConnection()->HasError()  ? db_->GetMainConnection()
                             : synced_db_                            ? synced_db_->GetConnection()
                                                                     : nullptr;
    LogMessage(LOG_FS, "FC[%O]: save files failed, %u changed entries kept: %s", &GetLogKey(),
               kept_entries, DbFailureText(failed).c_str());
}

EntryJobOptions SyncFilesController::GetDatabaseJobOptions() const {
    EntryJobOptions options;
    options.drive_id = GetSaveDriveId();
    options.immediate = true;
    return options;
}

void SyncFilesController::OnSaveFilesFinished(uint32_t records_left) {
    save_running_ = false;
    if (stopping_) return;
    change_count_ += records_left;
    SaveFiles(false, true);
}

// ---------------------------------------------------------------------------
// The availability file

std::string SyncFilesController::GetAvailabilityPath() const {
    if (!folder_key_) return std::string();
    std::string folder;
    if (!root_path_.empty() && dbs_in_prefs_folder_) {
        folder = GetPrefsFolderPath();
    } else if (context_) {
        folder = context_->storage_path;
    }
    if (folder.empty()) return std::string();
    uint8_t id[20] = {};
    const ByteVector& share = folder_key_->GetId();
    std::copy_n(share.begin(), std::min<size_t>(share.size(), sizeof id), id);
    return Strfmt_String("%s/%H.availability", folder.c_str(), static_cast<const uint8_t*>(id));
}

void SyncFilesController::SaveAvailability() {
    const std::string path = GetAvailabilityPath();
    if (path.empty() || !trees_->Tree() || !folder_key_) return;
    const size_t digest_size =
        static_cast<size_t>(folder_key_->GetHashProvider().CreateHash4()->GetDigestSize());
    AvailabilityFileWriter writer(digest_size, trees_->Tree()->GetNodeCount());
    for (SyncNode* node = trees_->Tree()->begin(); node != trees_->Tree()->end();
         node = node->GetNext()) {
        const SyncFileEntry* entry = node->GetEntry();
        if (!entry) continue;
        writer.AddEntry(entry->GetInfoHash().ToByteVector(), entry->GetSerial());
    }
    const ByteVector file = writer.Finish(trees_->Availability());
    if (!WriteFileAll(path.c_str(), file)) {
        LogMessage(LOG_FS, "FC[%O]: failed to write '%s': %s", &GetLogKey(), path.c_str(),
                   strerror(errno));
    }
}

void SyncFilesController::LoadAvailability() {
    const std::string path = GetAvailabilityPath();
    if (path.empty() || !folder_key_) return;
    DebugLog(LOG_FS, "FC[%O]: start reading '%s'", &GetLogKey(), path.c_str());
    size_t size = 0;
    std::unique_ptr<char, decltype(&free)> data(ReadWholeFile(path.c_str(), &size), &free);
    if (!data) {
        DebugLog(LOG_FS, "FC[%O]: failed to read '%s'", &GetLogKey(), path.c_str());
        return;
    }
    const size_t digest_size =
        static_cast<size_t>(folder_key_->GetHashProvider().CreateHash4()->GetDigestSize());
    const AvailabilityFileResult result = ReadAvailabilityFile(
        reinterpret_cast<const uint8_t*>(data.get()), size, digest_size, &trees_->Availability());
    const char* reason = RefusalReason(result);
    if (reason) {
        // Kept on disk for a look; the records start empty.
        DebugLog(LOG_FS, "FC[%O]: failed to load availability info from '%s': %s", &GetLogKey(),
                 path.c_str(), reason);
        return;
    }
    DebugLog(LOG_FS, "FC[%O]: end reading '%s'", &GetLogKey(), path.c_str());
    DeleteFile(path);
}
