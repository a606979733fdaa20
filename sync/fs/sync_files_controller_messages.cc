// The messages a files controller queues for itself: strategy, selective
// mode, overwrite mode and root folder changes, pattern-list reloads,
// conflict-name notices and the verification of received entries. The
// queueing calls come from any code of the controller; the bodies run on the
// controller thread at the message's turn (see jobs/controller_messages.h).
//
// A strategy change that must wait for running jobs is not a queued entry
// message: it is checked again on a timer of the controller thread, so that
// a long wait never keeps the thread busy.
//
// Threads: core message thread (or under the core lock).
#include <algorithm>
#include <utility>

#include "sync/core/core_message_thread.h"
#include "sync/core/folder_key.h"
#include "sync/core/patterns/sync_ignore_list.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_error.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/jobs/controller_messages.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/logging/pnlog.h"
#include "sync/util/thread_timer.h"

namespace {

// How long a strategy change waits before it looks again whether the
// controller is ready for it.
constexpr uint64_t kStrategyRetryDelayUs = 100 * 1000;

}  // namespace

// One check of a strategy change that waits for the controller to be ready.
// It holds the controller weakly: a removed folder's controller is not kept
// alive by it, and the chain ends with the controller.
class ChangeStrategyMessage : public DireVazazuDazirud {
public:
    explicit ChangeStrategyMessage(std::weak_ptr<EntryJobController> controller)
        : controller_(std::move(controller)) {}

    void Run() override {
        std::shared_ptr<EntryJobController> strong = controller_.lock();
        if (!strong) return;
        auto& files = static_cast<SyncFilesController&>(*strong);
        // A stopped controller is never ready again: the wait ends.
        if (files.IsStopping()) {
            files.strategy_retry_.reset();
            DebugLog(LOG_FS, "FC[%O]: strategy change dropped, the folder stops",
                     &files.GetLogKey());
            return;
        }
        if (files.IsReadyForStrategyChange()) {
            files.strategy_retry_.reset();
            files.ChangeStrategy();
            return;
        }
        files.RetryStrategyChangeLater();
    }

private:
    std::weak_ptr<EntryJobController> controller_;
};

// ---------------------------------------------------------------------------
// Strategy changes

void SyncFilesController::MaybeQueueChangeStrategy() {
    if (IsControllerThread() && IsReadyForStrategyChange() && !stopping_) {
        strategy_retry_.reset();
        ChangeStrategy();
        return;
    }
    if (!context_ || !context_->message_thread) return;
    context_->message_thread->PostMessage(
        std::make_unique<ChangeStrategyMessage>(weak_from_this()));
}

void SyncFilesController::RetryStrategyChangeLater() {
    DebugLog(LOG_FS, "FC[%O]: strategy change waits for running jobs", &GetLogKey());
    if (strategy_retry_) {
        strategy_retry_->SetDelay(kStrategyRetryDelayUs);
        return;
    }
    if (!context_ || !context_->message_thread) return;
    std::shared_ptr<ZuveZoruzedOruruv> thread = context_->message_thread;
    std::weak_ptr<EntryJobController> weak = weak_from_this();
    std::weak_ptr<ZuveZoruzedOruruv> weak_thread = thread;
    strategy_retry_ = thread->GetTimers().Add(std::make_shared<ThreadTimer>(
        [weak, weak_thread] {
            if (std::shared_ptr<ZuveZoruzedOruruv> live = weak_thread.lock()) {
                live->PostMessage(std::make_unique<ChangeStrategyMessage>(weak));
            }
        },
        kStrategyRetryDelayUs, 0));
}

// ---------------------------------------------------------------------------
// Selective sync

void SyncFilesController::ChangeSelectiveSyncMode(uint8_t mode, bool flag,
                                                  std::function<void()> completion) {
    QueueEntryMessage(
        std::make_unique<ChangeSelectiveSyncModeMessage>(mode, flag, std::move(completion)));
}

void SyncFilesController::SwitchSelectiveSyncMode(uint8_t mode, bool flag,
                                                  const std::function<void()>& completion) {
    const bool selective = mode != 0;
    if (selective == policy_->IsSelective()) return;
    DebugLog(LOG_FS, "FC[%O]: Switch selective mode to %d", &GetLogKey(), static_cast<int>(mode));
    policy_->SetSelective(selective);
    // Unlike other strategy changes this one does not wait for running jobs:
    // it runs at its turn in the queue.
    strategy_keeper_->ReplaceForSelectiveMode();
    downloads_->RequestDownload(nullptr);
    listener_->OnSelectiveSyncModeChanged(mode, flag);
    scans_->RequestRescan();
    if (completion) completion();
}

// ---------------------------------------------------------------------------
// Conflict names

void SyncFilesController::NotifyConflictName(const std::string& path) {
    QueueEntryMessage(std::make_unique<NotifyConflictNameMessage>(path));
}

void SyncFilesController::ReportConflictName(const std::string& path) {
    SyncFileEntry* entry = FindLocalEntry(path);
    if (!entry) return;
    if (entry->HasAbsolutePath()) {
        // The name on disk is the entry's own: nothing clashes.
        const std::string full = entry->GetFullPath();
        const size_t slash = full.rfind('/');
        const std::string disk_name = slash == std::string::npos ? full : full.substr(slash + 1);
        if (entry->GetName() == disk_name) return;
    }
    listener_->OnFileConflict(entry);
}

// ---------------------------------------------------------------------------
// Overwrite mode

void SyncFilesController::QueueChangeOverwriteMode(bool on) {
    QueueEntryMessage(std::make_unique<ChangeOverwriteModeMessage>(on));
}

void SyncFilesController::ApplyOverwriteMode(bool on) {
    if (strategy_keeper_->Get() && strategy_keeper_->Get()->CanChangeOverwriteMode())
        strategy_keeper_->Get()->ChangeOverwriteMode(on);
}

// ---------------------------------------------------------------------------
// Root folder

void SyncFilesController::MoveRootFolder(const std::string& root_path) {
    // A path that is no clean absolute one moves nothing: the folder stays
    // where it is and keeps running.
    if (!FolderEntryTrees::IsAcceptablePath(root_path, true)) {
        LogMessage(LOG_FS, "FC[%O]: refusing to move the folder root to \"%s\"", &GetLogKey(),
                   root_path.c_str());
        return;
    }
    DebugLog(LOG_FS, "FC[%O]: root folder moves to \"%s\"", &GetLogKey(), root_path.c_str());
    if (watching_) {
        watching_ = false;
        StopWatching();
    }
    SetRootFolder(root_path);
    // The lists follow the folder: they are read from its new place.
    config_->InitIgnoreList();
    // The marker of the folder found again is read, not written anew.
    InitMutexFile(false, mutex_owner_);
    config_->InitStreamWhiteList();
    setup_->ReadRootDevice(root_path);
    if (strategy_keeper_->Get()) strategy_keeper_->Get()->CreateTrashFolder();
    if (trees_->Tree()) trees_->Tree()->SetRootPath(root_path);
    Resume();
}
