// The owner of the device folder shared by all devices of one user. Only the
// entries the core's tick and shutdown call exist so far.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <memory>

#include "sync/mydevices/sync_master_folder.h"

struct RunContext;

class MasterFolderController {
public:
    explicit MasterFolderController(std::weak_ptr<RunContext> context)
        : context_(std::move(context)) {}
    MasterFolderController(const MasterFolderController&) = delete;
    MasterFolderController& operator=(const MasterFolderController&) = delete;

    void SecondsTick() {}
    void Shutdown() {}
    void ReleaseFolders() {}
    // The attached device folder, or null.
    SyncMasterFolder* GetMasterFolder() const { return master_folder_.get(); }
    void SetMasterFolder(std::shared_ptr<SyncMasterFolder> folder) {
        master_folder_ = std::move(folder);
    }

private:
    std::weak_ptr<RunContext> context_;
    std::shared_ptr<SyncMasterFolder> master_folder_;
};
