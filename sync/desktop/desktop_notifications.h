// The desktop notifications the core hands the front end: each is kept in a
// ring of 101 slots so that a click on it can still run its action, and is
// shown by the system's notification service on the main thread. A slot is
// reused 101 notifications later; a click on a reused slot runs the newer
// notification's action.
//
// A burst (a folder of thousands of unreadable files) must not flood the
// notification service: at most kBurstLimit notifications wait for the main
// thread at a time, and at most kWindowLimit are shown in any kWindowSeconds;
// the rest are kept in the ring but not shown, and counted in the log once a
// window.
//
// Threads: Show from the thread the core calls its listeners on; OnClicked
// and the centre's calls on the main thread. The ring is kept under one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/desktop/core_events.h"

class DesktopUI;
class PlatformServices;
class SyncNotification;

// The system's notification service. The null form has none: it shows
// nothing and answers false.
class NotificationCentre {
public:
    virtual ~NotificationCentre() = default;
    // Main thread. `slot` comes back through DesktopNotifications::OnClicked.
    virtual bool Show(const std::string& group, const std::string& title, const std::string& text,
                      uint32_t slot) = 0;
};

class NullNotificationCentre final : public NotificationCentre {
public:
    bool Show(const std::string&, const std::string&, const std::string&, uint32_t) override {
        return false;
    }
};

class DesktopNotifications : public std::enable_shared_from_this<DesktopNotifications> {
public:
    static constexpr uint32_t kSlots = 101;
    static constexpr size_t kBurstLimit = 16;
    static constexpr size_t kWindowLimit = 30;
    static constexpr int64_t kWindowSeconds = 60;

    // `now`: steady seconds; none reads the steady clock. `platform`: what
    // a clicked notification opens on the desktop goes through (null: the
    // null services, which open nothing). `ui`: the windows a clicked
    // notification opens (null: one of its own, without windows, which
    // only logs).
    DesktopNotifications(std::shared_ptr<MainThreadQueue> queue,
                         std::shared_ptr<NotificationCentre> centre,
                         std::function<int64_t()> now = {},
                         std::shared_ptr<PlatformServices> platform = nullptr,
                         std::shared_ptr<DesktopUI> ui = nullptr);

    // Any thread. The slot it took.
    uint32_t Show(const std::shared_ptr<SyncNotification>& notification);
    // Main thread: runs the action of the notification in that slot; a slot
    // beyond the ring does nothing. False when nothing ran.
    bool OnClicked(uint32_t slot);

    size_t GetRingSize() const;
    uint32_t GetNextSlot() const;

private:
    bool MayShow();

    std::shared_ptr<MainThreadQueue> queue_;
    std::shared_ptr<NotificationCentre> centre_;
    std::function<int64_t()> now_;
    std::shared_ptr<PlatformServices> platform_;
    std::shared_ptr<DesktopUI> ui_;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<SyncNotification>> ring_;
    uint32_t next_slot_ = 0;
    size_t waiting_ = 0;
    int64_t window_start_ = 0;
    size_t shown_in_window_ = 0;
    size_t held_back_ = 0;
};
