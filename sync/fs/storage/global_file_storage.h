// The global index of file hashes across folders. Only its place among the
// core's services exists so far: made at start with the disk pools, stopped
// before release.
//
// Threads: made and stopped under the core lock.
#pragma once

#include <memory>

class DiskIO;
class SyncManager;

class GlobalFileStorage {
public:
    GlobalFileStorage(SyncManager* manager, std::shared_ptr<DiskIO> diskIO)
        : manager_(manager), disk_io_(std::move(diskIO)) {}
    // Prepares the index's path at start.
    static void InitPath() {}
    void Stop() { disk_io_.reset(); }

private:
    [[maybe_unused]] SyncManager* manager_;
    std::shared_ptr<DiskIO> disk_io_;
};
