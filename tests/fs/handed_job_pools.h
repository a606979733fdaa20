// Entry-job pools a test or benchmark drains itself, handed to a files
// controller: its jobs run on the given disk pool, drive and worker pool,
// and what they post back goes where `post` sends it (nowhere while unset,
// as with a core that has no message thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_job_roles.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/sync_files_controller.h"

class HandedJobPools : public EntryJobPools {
public:
    // A new one, installed as the controller's pools.
    static HandedJobPools& On(SyncFilesController& controller) {
        auto pools = std::make_unique<HandedJobPools>();
        HandedJobPools& handed = *pools;
        controller.SetJobPools(std::move(pools));
        return handed;
    }

    std::shared_ptr<EntryJobServices> GetServices() const override {
        auto services = std::make_shared<EntryJobServices>();
        services->disk_io = disk;
        services->disk_completion_queue = completion_queue;
        services->worker_pool = worker_pool;
        return services;
    }
    int64_t GetDriveId() const override { return drive; }
    bool Post(std::function<void()> call) override { return post && post(std::move(call)); }

    std::shared_ptr<DiskIO> disk;
    int32_t completion_queue = -1;
    int64_t drive = -1;
    std::weak_ptr<WorkerPool> worker_pool;
    std::function<bool(std::function<void()>)> post;
};
