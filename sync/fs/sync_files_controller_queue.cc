// The files controller's entry-job queue as the rest of the system reaches
// it, and the anonymous wrappers that run a function as an entry job or an
// entry message. Everything here is a thin layer over EntryJobQueue, which
// decides when each job starts. Also the questions that jobs adding items
// from outside the folder ask: the files limit, postponing, what a listing
// passes over.
#include <time.h>

#include <algorithm>
#include <utility>

#include "sync/core/folder_key.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/core/transfer_setting_id.h"
#include "sync/core/transfer_settings.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/sync_file_info.h"

namespace {

// A function run on a disk thread of the folder's drive, with an optional
// completion on the core message thread.
class AnonJob : public BaseEntryJob {
public:
    AnonJob(std::function<void()> work, std::function<void()> completion, FCPriority priority)
        : work_(std::move(work)), completion_(std::move(completion)), priority_(priority) {}

    int32_t Setup(EntryJobController&) override { return kJobPerformDisk; }
    bool Perform(EntryJobController&) override {
        work_();
        return true;
    }
    void Complete(EntryJobController&) override {
        if (completion_) completion_();
    }
    FCPriority GetPriority() const override { return priority_; }
    const std::string& GetName() const override {
        static const std::string name = "AnonJob";
        return name;
    }

private:
    std::function<void()> work_;
    std::function<void()> completion_;
    FCPriority priority_;
};

// A function run on the core message thread at its turn in the queue.
class AnonMessage : public BaseEntryMessage {
public:
    AnonMessage(std::function<void()> body, FCPriority priority)
        : body_(std::move(body)), priority_(priority) {}

    void Process(EntryJobController&) override { body_(); }
    FCPriority GetPriority() const override { return priority_; }
    const std::string& GetName() const override {
        static const std::string name = "AnonMessage";
        return name;
    }

private:
    std::function<void()> body_;
    FCPriority priority_;
};

}  // namespace

void SyncFilesController::SetupEntryJob(int32_t activity, std::unique_ptr<FilesControllerJob> job,
                                        EntryJobOptions options) {
    queue_.SetupEntryJob(activity, std::move(job), options);
}

void SyncFilesController::QueueEntryJob(std::unique_ptr<FilesControllerJob> job,
                                        EntryJobOptions options) {
    SetupEntryJob(kJobActivityDetectStuck, std::move(job), options);
}

void SyncFilesController::QueueEntryMessage(std::unique_ptr<BaseEntryMessage> message,
                                            EntryJobOptions options) {
    SetupEntryJob(kJobActivityDetectStuck, std::move(message), options);
}

void SyncFilesController::QueueJob(std::function<void()> work, std::function<void()> completion,
                                   FCPriority priority) {
    // Every caller passes work; an empty one would throw on a disk thread.
    if (!work) return;
    QueueEntryJob(std::make_unique<AnonJob>(std::move(work), std::move(completion), priority));
}

void SyncFilesController::QueueMessage(std::function<void()> body, FCPriority priority) {
    if (!body) return;
    QueueEntryMessage(std::make_unique<AnonMessage>(std::move(body), priority));
}

void SyncFilesController::RemoveEntryJob(FilesControllerJob* job) {
    queue_.UnregisterJob(job);
}

void SyncFilesController::PostQueuePump() {
    queue_.ScheduleDispatch();
}

void SyncFilesController::AddPendingAbsolutePathJob(std::unique_ptr<FilesControllerJob> job) {
    if (job) absolute_path_jobs_.push_back(std::move(job));
}

// ---------------------------------------------------------------------------
// Adding items from outside the folder

uint32_t SyncFilesController::GetTransferFilesLimit() const {
    if (!iterative_file_transfer_ || !settings_) return 0;
    return static_cast<uint32_t>(std::max(0, settings_->Get<int>(TS_transfer_job_files_limit)));
}

bool SyncFilesController::IsAclSyncActive() const {
    return bridge_ && bridge_->SupportsAcl() && settings_ &&
           settings_->Get<int>(TS_posix_fs_acl_mode) > 0;
}

bool SyncFilesController::AcceptScannedPath(const SyncFileInfo& info) const {
    if (!settings_) return true;
    if (info.IsSymlink() && settings_->Get<bool>(TS_ignore_symlinks)) return false;
    if (!info.IsFile()) return true;
    const int64_t age = static_cast<int64_t>(time(nullptr)) - info.GetModificationTime();
    const int64_t min_age = settings_->Get<int>(TS_scanner_min_file_age);
    const int64_t max_age = settings_->Get<int>(TS_scanner_max_file_age);
    if (min_age > 0 && age < min_age) return false;
    if (max_age > 0 && age > max_age) return false;
    return true;
}

bool SyncFilesController::ResumeSyncedFilesQuery(const SyncFileInfo& info) {
    const std::shared_ptr<SyncedFilesDB>& synced_db = dbs_->GetSyncedDb();
    if (dbs_->IsSyncedQueryStopped() || !synced_db || !folder_key_) return false;
    const SyncedFileRecord record =
        SyncedFileRecord::FromFileInfo(info, root_path_, folder_key_->GetHashProvider());
    const SyncedFileRecord& last = synced_db->GetLastSyncedRecord();
    if (!last.IsEmpty() && record.hash == last.hash) {
        DebugLog(LOG_FS,
                 "FC[%O]: reached last previously indexed file \"%s\", will stop query "
                 "synced_files db",
                 &GetLogKey(), info.GetPath().c_str());
        dbs_->StopSyncedQuery();
        return true;
    }
    // Only what an earlier run wrote counts, not what this run has queued.
    const std::pair<bool, SyncedFileRecord> found = synced_db->Find(record.hash, false);
    if (found.first) {
        SQLiteDB* connection = synced_db->GetConnection();
        const std::string name = connection->GetName();
        const int32_t code = synced_db->GetLastError();
        const std::string text = connection->GetErrorMessage();
        std::weak_ptr<SyncFilesController> self = SharedSelf();
        // The listener hears of it on the controller thread.
        PostToControllerThread([self, name, code, text] {
            if (std::shared_ptr<SyncFilesController> controller = self.lock())
                controller->Reports().ReportOperationFailed(name, code, text);
        });
        return false;
    }
    return !found.second.IsEmpty();
}
