/*
 * Takes notifications from the core, keeps each in a ring slot and posts its texts to the main
 * thread for the notification centre. The slot number travels with the texts and comes back on a
 * click, which finds the kept notification and runs its action. One mutex guards the ring and the
 * counters that limit bursts; it is released before the centre or an action is called.
 */
#include "sync/desktop/desktop_notifications.h"

#include <chrono>
#include <utility>

#include "sync/desktop/sync_notification.h"
#include "sync/gui/desktop_ui_flags.h"
#include "sync/logging/pnlog.h"
#include "sync/util/platform/platform_services.h"

namespace {

int64_t SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

DesktopNotifications::DesktopNotifications(std::shared_ptr<MainThreadQueue> queue,
                                           std::shared_ptr<NotificationCentre> centre,
                                           std::function<int64_t()> now,
                                           std::shared_ptr<PlatformServices> platform,
                                           std::shared_ptr<DesktopUI> ui)
    : queue_(queue ? std::move(queue) : std::make_shared<NullMainThreadQueue>()),
      centre_(centre ? std::move(centre) : std::make_shared<NullNotificationCentre>()),
      now_(now ? std::move(now) : std::function<int64_t()>(SteadySeconds)),
      platform_(platform ? std::move(platform) : std::make_shared<NullPlatformServices>()),
      ui_(ui ? std::move(ui) : std::make_shared<DesktopUI>()) {
    ring_.reserve(kSlots);
}

// Needs mutex_ held. The window starts with the first call after the last one ran out: one begun
// at second 100 lasts through 159, and a call at 160 starts anew. A clock that went back also
// starts a new one. waiting_ is not reset with it, since that work is still queued.
bool DesktopNotifications::MayShow() {
    const int64_t now = now_();
    if (now - window_start_ >= kWindowSeconds || now < window_start_) {
        if (held_back_ > 0)
            LogMessage(LOG_NOTIFICATIONS, "Desktop notifications: %z not shown, too many at once",
                       static_cast<uint64_t>(held_back_));
        window_start_ = now;
        shown_in_window_ = 0;
        held_back_ = 0;
    }
    if (waiting_ >= kBurstLimit || shown_in_window_ >= kWindowLimit) {
        ++held_back_;
        return false;
    }
    ++waiting_;
    ++shown_in_window_;
    return true;
}

uint32_t DesktopNotifications::Show(const std::shared_ptr<SyncNotification>& notification) {
    // Null takes no slot; the answer is the slot the next notification will get.
    if (!notification) return next_slot_;
    uint32_t slot;
    bool show;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = next_slot_;
        if (ring_.size() < slot + 1)
            ring_.push_back(notification);
        else
            ring_[slot] = notification;
        // Wraps after the last slot: 100 is followed by 0, from where older notifications are
        // replaced.
        next_slot_ = slot + 1 == kSlots ? 0 : slot + 1;
        show = MayShow();
    }
    if (!show) return slot;
    // Copies: the record may be replaced in its slot before the main thread runs.
    std::weak_ptr<DesktopNotifications> weak = weak_from_this();
    std::shared_ptr<NotificationCentre> centre = centre_;
    const bool posted =
        queue_->Post([weak, centre, slot, group = notification->GetHeading(),
                      title = notification->GetTitle(), text = notification->GetText()] {
            // The centre is captured by itself, so the notification is still shown when this
            // object is gone; only the count is skipped then.
            if (auto self = weak.lock()) {
                std::lock_guard<std::mutex> lock(self->mutex_);
                if (self->waiting_ > 0) --self->waiting_;
            }
            centre->Show(group, title, text, slot);
        });
    // The posted work will not run to lower waiting_, so its place is given back here; otherwise
    // refusals would use up the burst limit.
    if (!posted) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_ > 0) --waiting_;
    }
    return slot;
}

bool DesktopNotifications::OnClicked(uint32_t slot) {
    std::shared_ptr<SyncNotification> notification;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot >= ring_.size()) return false;
        // The copied pointer keeps the notification alive if its slot is reused while the action
        // runs.
        notification = ring_[slot];
    }
    // Outside the lock: the action may show another notification.
    notification->Execute(*platform_, *ui_);
    return true;
}

size_t DesktopNotifications::GetRingSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ring_.size();
}

uint32_t DesktopNotifications::GetNextSlot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_slot_;
}
