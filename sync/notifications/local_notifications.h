// Two makers of the user's notifications. The local controller holds this
// device's own records (never stored) and the small schedule of the device
// folder's local promotion, kept in the core state under "local". The tips
// controller makes three tips for a new user in the first 30 days after
// installation (kept in the device folder, so shared by the user's devices)
// and retires each once the user has done what it suggests.
//
// Threads: core message thread (core listener events), under the core lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sync/core/sync_core_listener.h"

class BencodedDict;
class EventNotificationsController;
class LocalEventNotification;
class NotificationHost;
class TriggerEventNotification;

class LocalEventNotificationsController : public SyncCoreListener {
public:
    // `owner` adds the promotion it makes.
    LocalEventNotificationsController(std::shared_ptr<NotificationHost> host,
                                      EventNotificationsController& owner);
    ~LocalEventNotificationsController() override;

    // Registers as a core listener, then takes "local" (null: first start).
    void Load(const BencodedDict* in);
    void Save(BencodedDict& out) const;
    void Unregister();
    // False when a listed record is the same notification.
    bool Add(const std::shared_ptr<LocalEventNotification>& record);
    const std::vector<std::shared_ptr<LocalEventNotification>>& GetRecords() const {
        return records_;
    }
    // Drops the records that are over, telling the listeners of each.
    void RemoveExpired();
    void OnSecondsTick(int64_t now) override;

    int64_t GetCountdown() const { return countdown_; }

private:
    struct PromotionEvent {
        int32_t type;
        int64_t last_fired_time;
    };

    std::shared_ptr<NotificationHost> host_;
    EventNotificationsController& owner_;
    bool registered_ = false;
    std::vector<std::shared_ptr<LocalEventNotification>> records_;
    int64_t last_fired_time_ = 0;
    std::vector<PromotionEvent> events_;
    int64_t countdown_ = 0;
    int32_t last_event_ = -1;
};

class TriggerNotificationController : public SyncCoreListener {
public:
    TriggerNotificationController(std::shared_ptr<NotificationHost> host,
                                  EventNotificationsController& owner);
    ~TriggerNotificationController() override;

    // Registers only in the first 30 days after installation.
    void Register();
    void Unregister();
    bool IsRegistered() const { return registered_; }
    static bool IsValidId(uint64_t trigger_id);
    // `base` 0: now.
    void CreateNotification(uint64_t trigger_id, int64_t base);
    std::shared_ptr<TriggerEventNotification> FindTip(uint64_t trigger_id);

    void OnTransferRemoved(BaseTransfer* transfer, bool from_all_devices) override;
    void OnSyncFolderAdded(BaseTransfer* transfer) override;
    void OnSelectiveSyncModeChanged(BaseTransfer* transfer) override;
    void OnUserAccessChanged(BaseTransfer* transfer) override;

private:
    bool Guard();
    // Marks the tip used, or logs that there is none.
    void RetireTip(uint64_t trigger_id, const char* event, const char* change);
    bool InFirstDays(int64_t seconds);

    std::shared_ptr<NotificationHost> host_;
    EventNotificationsController& owner_;
    bool registered_ = false;
};
