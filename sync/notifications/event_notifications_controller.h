// The core's one holder of the user's notifications. Shared records live in
// the device folder's list, local ones in the local controller's; this
// controller adds each to its place and tells the listeners, lists and
// counts the active ones for the pages, the local API and the front end,
// and every 30 seconds expires what is over. It owns the makers: the local
// records and tips, and the records made from core events.
//
// Stored under "notifications" of the core state: {"marketing", "local"}.
//
// Threads: core message thread, under the core lock (every entry point takes
// it, so the local API and the pages may call from their own threads); the
// count is read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/desktop/user_notifications.h"
#include "sync/notifications/listener_notifications.h"
#include "sync/notifications/local_notifications.h"
#include "sync/notifications/marketing_notifications.h"
#include "sync/util/benc_entity.h"

class EventNotification;
class NotificationHost;
class SharedEventNotification;
class SyncMasterFolder;

class EventNotificationsController : public UserNotifications {
public:
    explicit EventNotificationsController(std::shared_ptr<NotificationHost> host);
    ~EventNotificationsController() override;
    EventNotificationsController(const EventNotificationsController&) = delete;
    EventNotificationsController& operator=(const EventNotificationsController&) = delete;

    // Registers the makers as core listeners, then loads their state; null
    // on a first start.
    void Load(const BencodedDict* in);
    void Save(BencodedDict& out) const;
    // The makers stop hearing the core (before the core goes).
    void Stop();

    // True when the record was stored (or, for an owned record, at least
    // told) and the listeners heard of it.
    bool AddNotification(const std::shared_ptr<EventNotification>& record);
    // Marks every record of the id used: 0 when one was found, 1 otherwise.
    int32_t DeleteNotification(const std::string& id);
    // The active records, shared ones first, in their lists' order.
    std::vector<std::shared_ptr<EventNotification>> GetNotifications();
    // {"value": [each record's own form]}.
    void Serialize(BencodedDict& reply);
    // The active counted records, and the report in progress.
    int64_t CountNotifications();
    // The front end's number, refreshed every second.
    int64_t GetCount() const { return count_.load(); }
    void OnSecondsTick();

    // UserNotifications, for the local API.
    void Write(BencodedList& out) override;
    int32_t Delete(const std::string& id) override { return DeleteNotification(id); }
    // A record made from one message in the server's form.
    bool AddMarketing(const BencodedDict& message) override;

    const std::shared_ptr<NotificationHost>& GetHost() const { return host_; }
    LocalEventNotificationsController& GetLocal() { return local_; }
    TriggerNotificationController& GetTips() { return tips_; }
    SyncListenerNotificationsController& GetListenerNotifications() { return listener_; }
    MarketingNotificationController& GetMarketing() { return marketing_; }

private:
    bool Listable();

    std::shared_ptr<NotificationHost> host_;
    TriggerNotificationController tips_;
    SyncListenerNotificationsController listener_;
    LocalEventNotificationsController local_;
    MarketingNotificationController marketing_;
    int64_t last_check_ = 0;
    std::atomic<int64_t> count_{0};
    // The device folder's records as last counted: the count every second
    // reads again only the few whose count follows the clock, and the whole
    // list only once the folder's list changed. The first and last records
    // are held, so that another list can never pass for this one.
    struct SharedRecordsCount {
        const SyncMasterFolder* folder = nullptr;
        uint64_t version = 0;
        size_t size = 0;
        std::shared_ptr<MdEventNotification> first;
        std::shared_ptr<MdEventNotification> last;
        // Counted records of kinds that change only with the list.
        int64_t steady = 0;
        std::vector<std::shared_ptr<SharedEventNotification>> timed;
    };
    int64_t CountSharedRecords(SyncMasterFolder& folder, int64_t now);
    SharedRecordsCount shared_count_;
};
