// A job watch that keeps every job a files controller sets up instead of
// running it, with the activity it was set up under; a test runs or drops
// the kept jobs itself. They go with the controller.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "sync/fs/folder_job_roles.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/sync_files_controller.h"

class KeptEntryJobs : public EntryJobWatch {
public:
    // Without `keep_null`, the drains (null jobs) are dropped unnoted.
    explicit KeptEntryJobs(bool keep_null = true) : keep_null_(keep_null) {}

    // A new one, installed as the controller's job watch.
    static KeptEntryJobs& On(SyncFilesController& controller, bool keep_null = true) {
        auto kept = std::make_unique<KeptEntryJobs>(keep_null);
        KeptEntryJobs& held = *kept;
        controller.SetJobWatch(std::move(kept));
        return held;
    }

    bool OnJobSetUp(int32_t activity, std::unique_ptr<FilesControllerJob>& job,
                    const EntryJobOptions&) override {
        if (job || keep_null_) {
            activities.push_back(activity);
            jobs.push_back(std::move(job));
        }
        return true;
    }

    std::vector<int32_t> activities;
    std::vector<std::unique_ptr<FilesControllerJob>> jobs;

private:
    bool keep_null_;
};
