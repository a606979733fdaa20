#include "sync/fs/jobs/save_files_job.h"

#include "sync/fs/sync_files_controller.h"

bool SaveFilesJob::Perform(EntryJobController& controller) {
    if (auto* files = dynamic_cast<SyncFilesController*>(&controller)) {
        records_left_ = files->WriteChangedFiles();
    }
    return true;
}

void SaveFilesJob::Complete(EntryJobController& controller) {
    if (auto* files = dynamic_cast<SyncFilesController*>(&controller)) {
        files->OnSaveFilesFinished(records_left_);
    }
}
