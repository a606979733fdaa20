// Turns core events into the user's notifications: a change of the user's
// access to a managed folder (shared through the device folder), a folder
// out of disk space (this device only), and the new-version banner, added
// once per installation.
//
// Threads: core message thread (core listener events), under the core lock.
#pragma once

#include <memory>

#include "sync/core/sync_core_listener.h"

class EventNotificationsController;
class NotificationHost;

class SyncListenerNotificationsController : public SyncCoreListener {
public:
    SyncListenerNotificationsController(std::shared_ptr<NotificationHost> host,
                                        EventNotificationsController& owner);
    ~SyncListenerNotificationsController() override;

    void Register();
    void Unregister();
    // Adds the banner now and again a week later, unless added before.
    void AddFirstLaunchBanner();

    void OnSyncFolderPermissionChanged(BaseTransfer* transfer) override;
    void OnNotEnoughSpace(BaseTransfer* transfer) override;
    // The banner lives in the device folder: it is added once there is one.
    void OnMasterFolderInitialized() override { AddFirstLaunchBanner(); }
    void OnMasterFolderSet() override { AddFirstLaunchBanner(); }

private:
    std::shared_ptr<NotificationHost> host_;
    EventNotificationsController& owner_;
    bool registered_ = false;
};
