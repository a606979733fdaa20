#include "sync/fs/jobs/files_controller_jobs.h"

#include "sync/core/sync_error.h"
#include "sync/fs/sync_files_controller.h"

void InitFilesControllerJob::Complete(EntryJobController& controller) {
    auto* files = dynamic_cast<SyncFilesController*>(&controller);
    if (!files) return;
    files->OnInitFinished(initial_);
    if (callback_) callback_();
}

bool CheckMutexJob::Perform(EntryJobController& controller) {
    auto* files = dynamic_cast<SyncFilesController*>(&controller);
    // A marker that was never set up has nothing to compare yet.
    if (files && files->mutex_file_.IsInitialized()) files->mutex_file_.Check(false);
    return true;
}

void CheckMutexJob::Complete(EntryJobController& controller) {
    auto* files = dynamic_cast<SyncFilesController*>(&controller);
    if (!files) return;
    if (files->mutex_file_.ErGetError() != SE_NO_ERROR) {
        files->Suspend();
    } else if (files->IsInitialized()) {
        files->Resume();
    }
}
