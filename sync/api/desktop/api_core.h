// What the local API's REST handlers read and change of the core, as one
// narrow interface: the program's manager fills it; the null form answers
// that the core has not loaded, so every version-2 route gives its loading
// reply, and finds no folder.
//
// Threads: core message thread, core lock held.
#pragma once

#include "sync/api/desktop/api_device.h"
#include "sync/core/core_folders.h"

class SyncCoreListener;

class ApiCore {
public:
    virtual ~ApiCore() = default;
    // The saved state, with its folders, is loaded.
    virtual bool IsStateLoaded() const = 0;
    // The core's folder operations.
    virtual CoreFolders& folders() = 0;
    // The device as a whole.
    virtual ApiDevice& device() = 0;
    // Registration with the core's event listeners under a name.
    virtual void AddCoreListener(SyncCoreListener* listener, const char* name) = 0;
    virtual void RemoveCoreListener(SyncCoreListener* listener) = 0;
};

class NullApiCore : public ApiCore {
public:
    bool IsStateLoaded() const override { return false; }
    CoreFolders& folders() override { return folders_; }
    ApiDevice& device() override { return device_; }
    // Without a core no event comes.
    void AddCoreListener(SyncCoreListener* listener, const char* name) override {
        (void)listener;
        (void)name;
    }
    void RemoveCoreListener(SyncCoreListener* listener) override { (void)listener; }

private:
    NullCoreFolders folders_;
    NullApiDevice device_;
};
