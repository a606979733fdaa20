// Jobs the files controller makes for itself: the initialisation job, whose
// completion makes the controller initialised and starts its watching, and
// the periodic check of the folder's mutex file.
//
// Threads: as every entry job (entry_job.h): Setup and Complete on the core
// message thread, Perform on a disk thread.
#pragma once

#include <functional>

#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/scheduled_job.h"

class InitFilesControllerJob : public BaseEntryJob {
public:
    InitFilesControllerJob(std::function<void()> callback, bool initial)
        : callback_(std::move(callback)), initial_(initial) {}

    int32_t Setup(EntryJobController&) override { return kJobPerformDisk; }
    // The folder's databases are loaded by the initialisation steps.
    bool Perform(EntryJobController&) override { return true; }
    void Complete(EntryJobController& controller) override;

private:
    std::function<void()> callback_;
    bool initial_;
};

// Checks the mutex file on a disk thread; a folder whose marker is in error
// stops watching, a sound one resumes.
class CheckMutexJob : public BaseEntryJob, public ScheduledJob::Worker {
public:
    int32_t Setup(EntryJobController&) override { return kJobPerformDisk; }
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;
    // Often and quiet: not worth a setup line each time.
    bool ShouldLogSetup() const override { return false; }
};
