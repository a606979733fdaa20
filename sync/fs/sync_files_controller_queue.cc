// The files controller's entry-job queue as the rest of the system reaches
// it, and the anonymous wrappers that run a function as an entry job or an
// entry message. Everything here is a thin layer over EntryJobQueue, which
// decides when each job starts. Also the questions that jobs adding items
// from outside the folder ask: the files limit, postponing, what a listing
// passes over.
#include <time.h>

#include <algorithm>
#include <utility>

#include "sync/core/sqlite/sqlite.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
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
    if (job_watch_ && job_watch_->OnJobSetUp(activity, job, options)) return;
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

void SyncFilesController::AddPendingAbsolutePathJob(std::unique_ptr<FilesControllerJob> job) {
    if (job) absolute_path_jobs_.push_back(std::move(job));
}
