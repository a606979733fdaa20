// The core as the local API's handlers see it: the manager's answers to the
// API's narrow interface.
//
// Threads: core message thread, core lock held.
#pragma once

#include "sync/api/desktop/api_core.h"
#include "sync/app/manager_api_device.h"

class SyncManager;

class ManagerApiCore : public ApiCore {
public:
    explicit ManagerApiCore(SyncManager* manager) : manager_(manager), device_(manager) {}
    bool IsStateLoaded() const override;
    CoreFolders& folders() override;
    ApiDevice& device() override { return device_; }
    void AddCoreListener(SyncCoreListener* listener, const char* name) override;
    void RemoveCoreListener(SyncCoreListener* listener) override;

private:
    SyncManager* manager_;
    ManagerApiDevice device_;
};
