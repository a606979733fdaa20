// Turns the core's events into desktop notifications: a folder that cannot be
// found or read, a full disk, a file that cannot be written, a clock too far
// from the other devices', an access request and its answer. Each event
// builds at most one notification and hands it to the user-interface
// registry, which passes it to the front end while the user wants
// notifications.
//
// The registry makes this listener when notifications are switched on (see
// InstallDesktopUserNotifications) and destroys it when they are switched
// off.
//
// Threads: the handlers run on the core message thread, with the core lock
// held, as the core delivers its events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/gui/sync_ui_listener.h"

struct GeneralSettings;

// What the notifications read of the running core.
struct DesktopNotificationSources {
    // Whether the core's own error of that code is active (refreshed first).
    std::function<bool(int32_t code)> core_error_active;
    // The core clock in seconds.
    std::function<int64_t()> now;
    // The core's general settings: the clock difference it allows and the
    // offers' figures. Null: a record of the notifications' own at the
    // defaults.
    std::shared_ptr<GeneralSettings> general_settings;
};

class DesktopUserNotifications : public SyncUserNotifications {
public:
    DesktopUserNotifications(SyncUIListenerController& registry,
                             DesktopNotificationSources sources);

    // A message of the maker's: counted in the core's "offers_shown", its
    // time kept in "offer_last_shown"; a click opens the address when there
    // is one.
    void ShowOffer(const std::string& title, const std::string& text, const std::string& url);

    void OnFolderError(BaseTransfer* transfer, int32_t error) override;
    void OnNotEnoughSpace(BaseTransfer* transfer) override;
    void OnFileEditConflict(BaseTransfer* transfer) override;
    void OnPeerError(BaseTransfer* transfer, int32_t error) override;
    void OnFileStateChanged(BaseTransfer* transfer, const SyncFileEntry* entry,
                            int32_t previous) override;
    void OnFileRenamedOnDisk(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileTooLarge(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnInvalidModificationTime(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) override;
    void OnRequestApproved(BaseTransfer* transfer) override;
    void OnRequestRejected(BaseTransfer* transfer) override;

private:
    // An error notification whose click opens the main window.
    void ShowError(const std::string& title, const std::string& text);

    DesktopNotificationSources sources_;
};

// Makes the registry build this listener from now on whenever notifications
// are switched on.
void InstallDesktopUserNotifications(SyncUIListenerController& registry,
                                     DesktopNotificationSources sources);
