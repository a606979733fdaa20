#include "sync/fs/jobs/save_files_job.h"

#include <algorithm>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_db_saver.h"
#include "sync/fs/folder_db_store.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_settings.h"

SaveFilesJob::SaveFilesJob(std::shared_ptr<SyncFilesController> controller)
    : owner_(std::move(controller)) {
    const int limit = owner_ ? owner_->GetSettings()->Get<int>(TS_db_save_files_count_limit) : 0;
    limit_ = 2 * static_cast<uint32_t>(std::max(limit, 1));
}

SaveFilesJob::~SaveFilesJob() {
    if (!owner_) return;
    CoreLock lock;
    const uint32_t kept = GiveBackTaken();
    if (!completed_) {
        // Never performed (the pool stopped, or the controller is stopping):
        // the next request saves; none is made from here.
        owner_->Databases().OnSaveJobDropped(left_out_ + kept);
    }
}

uint32_t SaveFilesJob::GiveBackTaken() {
    // An entry changed since it was taken is another version: its change
    // marked it already.
    for (const SyncFileEntryRef& taken : taken_) {
        if (SyncFileEntry* entry = taken.Get()) {
            entry->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
        }
    }
    const uint32_t count = static_cast<uint32_t>(taken_.size());
    taken_.clear();
    return count;
}

int32_t SaveFilesJob::Setup(EntryJobController&) {
    if (!owner_) return kJobSkip;
    SyncFilesController& files = *owner_;
    SyncFileEntryTree* tree = files.GetTree();
    db_ = files.Databases().GetDb();
    synced_ = files.Databases().GetSyncedDb();
    trash_ = files.Disk().GetTrashFolder();
    settings_ = files.GetSettings();
    if (!tree || !db_ || !synced_) return kJobSkip;
    // Each record is built in one reused buffer and kept in a copy of its
    // own size: grown in place, every record would hold up to twice its
    // bytes until the save ends, and a first save holds every entry's.
    ByteVector scratch;
    for (SyncNode* node = tree->begin(); node != tree->end(); node = node->GetNext()) {
        SyncFileEntry* entry = node->GetEntry();
        if (!entry) continue;
        entry->ReleaseExtraIfEmpty();
        if (!entry->HasFlag(SyncFileEntry::kChangedSinceSaved)) continue;
        if (taken_.size() >= limit_) {
            ++left_out_;
            continue;
        }
        FileRecord record;
        record.path = entry->GetPath();
        FolderDbSaver::MakeRecord(*entry, scratch);
        record.record.assign(scratch.begin(), scratch.end());
        records_.push_back(std::move(record));
        entry->SetFlag(SyncFileEntry::kChangedSinceSaved, false);
        taken_.emplace_back(entry);
    }
    return kJobPerformDisk;
}

bool SaveFilesJob::Perform(EntryJobController&) {
    if (!db_ || !synced_) return true;
    if (db_->HasError() || synced_->GetLastError() != 0) {
        // A failure latches on its connection until it is reopened: a save
        // after one (the disk had filled up) starts from a fresh connection.
        CoreLock lock;
        FolderDbStore::Reopen(*db_, *synced_, *settings_);
    }
    SQLiteDB* files = db_->GetFilesConnection();
    int32_t count = 0;
    {
        SQLiteTransaction transaction(files);
        SQLiteStatement holder;
        for (const FileRecord& record : records_) {
            if (!db_->SaveEntryRecord(record.path, record.record, holder)) break;
            ++count;
        }
    }
    saved_ = !files->HasError();
    FolderDbStore::TrashStep save_trash;
    FolderDbStore::TrashFinish finish_trash;
    if (std::shared_ptr<SyncTrashFolder> trash = trash_) {
        save_trash = [trash](SyncDb& db) { trash->SaveToDb(db); };
        finish_trash = [trash](bool committed) { trash->FinishSave(committed); };
    }
    all_written_ =
        FolderDbStore::WriteSideRecords(*db_, *synced_, save_trash, finish_trash) && saved_;
    DebugLog(LOG_FS, "SAVE_FILES_JOB: saved %d records", saved_ ? count : 0);
    return true;
}

void SaveFilesJob::Complete(EntryJobController&) {
    completed_ = true;
    if (!owner_) return;
    // Stored rows let go of their entries; the others are marked again.
    if (saved_) taken_.clear();
    const uint32_t kept = left_out_ + GiveBackTaken();
    owner_->Databases().OnSaveJobFinished(all_written_, kept);
}
