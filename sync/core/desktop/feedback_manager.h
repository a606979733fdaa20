// Problem reports with log upload; only its place among the services exists.
#pragma once

#include <memory>

class DiskIO;
class SyncManager;

class FeedbackManager {
public:
    FeedbackManager(SyncManager* manager, std::shared_ptr<DiskIO> disk_io)
        : manager_(manager), disk_io_(std::move(disk_io)) {}

private:
    [[maybe_unused]] SyncManager* manager_;
    std::shared_ptr<DiskIO> disk_io_;
};
