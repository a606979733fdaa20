/*
 * Runs two separate makers of notifications, both core listeners that hand new records to the same
 * owner. The first keeps a list of records and a countdown: Load arms it, the seconds tick runs it
 * down and creates the promotion at zero, and Save stores whether it is still pending. The second
 * answers folder events by creating a tip or marking one used; it keeps no list, but looks tips up
 * in the device folder each time. Both hold the owner by plain reference, so it must outlive them.
 */
#include "sync/notifications/local_notifications.h"

#include <algorithm>

#include "sync/core/core_lock.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/notifications/event_notifications_controller.h"
#include "sync/notifications/notification_host.h"
#include "sync/notifications/notification_kinds.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/benc_entity.h"

namespace {

// A promotion pending at the last save is shown this long after loading.
constexpr int64_t kPromotionDelay = 15;
// The only promotion event there is.
constexpr int32_t kPromotionEventType = 2;

}  // namespace

LocalEventNotificationsController::LocalEventNotificationsController(
    std::shared_ptr<NotificationHost> host, EventNotificationsController& owner)
    : host_(std::move(host)), owner_(owner) {}

// Leaves the listener list before the records go, so that no tick is delivered to a half-cleared
// object.
LocalEventNotificationsController::~LocalEventNotificationsController() {
    Unregister();
    events_.clear();
    records_.clear();
}

void LocalEventNotificationsController::Unregister() {
    if (registered_) host_->RemoveListener(this);
    registered_ = false;
}

// With null input the countdown stays at 0, so a first start shows no promotion, and the next Save
// writes it as shown. Calling again rebuilds the schedule but does not register twice.
void LocalEventNotificationsController::Load(const BencodedDict* in) {
    if (!registered_) registered_ = host_->AddListener(this, "LocalEventNotificationsController");
    events_.clear();
    events_.push_back({kPromotionEventType, 0});
    if (in == nullptr) return;
    last_fired_time_ = in->GetInt64("last_fired_time", 0);
    // A missing key reads as 0 and counts as pending. The countdown restarts in full: a state
    // saved with 7 ticks left is stored merely as not shown and waits 15 again after loading.
    if (in->GetInt64("last_event_shown", 0) == 0) {
        countdown_ = kPromotionDelay;
        last_event_ = static_cast<int32_t>(in->GetInt64("last_event", 0));
    }
    if (const BencodedList* stored = in->GetList("events")) {
        for (size_t i = 0; i < stored->GetCount(); ++i) {
            const BencodedDict* entry = stored->GetDictAt(i);
            if (entry == nullptr) continue;
            // Stored entries update the known events and add none. An entry without a type reads
            // as -1 and matches nothing.
            for (PromotionEvent& event : events_)
                if (entry->GetInt64("type", -1) == event.type)
                    event.last_fired_time = entry->GetInt64("last_fired_time", 0);
        }
    }
}

void LocalEventNotificationsController::Save(BencodedDict& out) const {
    out.SetInt64("last_fired_time", last_fired_time_);
    out.SetInt64("last_event_shown", countdown_ == 0 ? 1 : 0);
    out.SetInt64("last_event", last_event_);
    BencodedList events;
    for (const PromotionEvent& event : events_) {
        BencodedDict entry;
        entry.SetInt64("type", event.type);
        entry.SetInt64("last_fired_time", event.last_fired_time);
        events.Append(entry);
    }
    out.Insert("events", events);
}

bool LocalEventNotificationsController::Add(const std::shared_ptr<LocalEventNotification>& record) {
    for (const std::shared_ptr<LocalEventNotification>& held : records_)
        if (held->IsSame(*record)) return false;
    records_.push_back(record);
    return true;
}

void LocalEventNotificationsController::RemoveExpired() {
    // Told first, then dropped: a listener may list the records while it is
    // told, and must find each still there.
    std::vector<std::shared_ptr<LocalEventNotification>> expired;
    for (const std::shared_ptr<LocalEventNotification>& record : records_)
        if (record->IsExpired()) expired.push_back(record);
    // The loop walks the separate list, so a listener that adds a record while being told does not
    // disturb it.
    for (const std::shared_ptr<LocalEventNotification>& record : expired) record->Fire(true);
    // Erases by pointer identity and does not ask IsExpired again: a record that ran out during
    // the telling is kept until the next call, when its listeners are told of it.
    records_.erase(std::remove_if(records_.begin(), records_.end(),
                                  [&expired](const std::shared_ptr<LocalEventNotification>& r) {
                                      return std::find(expired.begin(), expired.end(), r) !=
                                             expired.end();
                                  }),
                   records_.end());
}

// Counts ticks, not clock time: armed with 15, it fires on the fifteenth tick and then rests at 0,
// where the first test ends each later call. The promotion is offered once, even if the owner
// refuses it.
void LocalEventNotificationsController::OnSecondsTick(int64_t now) {
    (void)now;
    if (countdown_ <= 0) return;
    if (--countdown_ != 0) return;
    auto promotion = std::make_shared<PromoMDLocalEventNotification>(host_, last_event_);
    const bool added = owner_.AddNotification(promotion);
    DebugLog(LOG_NOTIFICATIONS, "Trigger notifications: create notification %d, added = %d",
             last_event_, added ? 1 : 0);
}

// ---------------------------------------------------------------------------

TriggerNotificationController::TriggerNotificationController(std::shared_ptr<NotificationHost> host,
                                                             EventNotificationsController& owner)
    : host_(std::move(host)), owner_(owner) {}

TriggerNotificationController::~TriggerNotificationController() {
    Unregister();
}

void TriggerNotificationController::Unregister() {
    if (registered_) host_->RemoveListener(this);
    registered_ = false;
}

// The limit itself is included. A clock set back before the installation time gives a negative
// difference, which also counts as within the first days.
bool TriggerNotificationController::InFirstDays(int64_t seconds) {
    return host_->Now() - host_->GetInstallTime() <= seconds;
}

// An installation already past the period does not listen at all. One that passes it while running
// stays registered, which is why Guard repeats the test for each event.
void TriggerNotificationController::Register() {
    if (registered_ || !InFirstDays(kNotificationLifetime)) return;
    registered_ = host_->AddListener(this, "TriggerNotificationController");
}

// An id is valid when it has a text, so a new tip needs one before CreateNotification will accept
// it.
bool TriggerNotificationController::IsValidId(uint64_t trigger_id) {
    return !GetTipText(trigger_id).empty();
}

void TriggerNotificationController::CreateNotification(uint64_t trigger_id, int64_t base) {
    if (!IsValidId(trigger_id)) {
        LogMessage(LOG_NOTIFICATIONS,
                   "Trigger notifications: Can't find notification text for notification id = %Lu",
                   static_cast<unsigned long long>(trigger_id));
        SOFT_ASSERT(false);
        DebugLog(LOG_NOTIFICATIONS,
                 "Trigger notifications: can't create notification with invalid id = %Lu",
                 static_cast<unsigned long long>(trigger_id));
        return;
    }
    if (base == 0) base = host_->Now();
    auto tip = std::make_shared<TriggerEventNotification>(host_);
    // Both times count from the same base, so a late start shortens the time on show: with base
    // 1000 and an offset of 100 the tip starts at 1100 but still ends at 1000 plus the lifetime.
    tip->Init(trigger_id, AddSeconds(base, GetTipStartOffset(trigger_id)),
              AddSeconds(base, kNotificationLifetime));
    const bool added = owner_.AddNotification(tip);
    DebugLog(LOG_NOTIFICATIONS, "Trigger notifications: create notification %Lu, added = %d",
             static_cast<unsigned long long>(trigger_id), added ? 1 : 0);
}

// Null stands both for no device folder and for no such tip. Used tips are not left out, so one
// that is still listed there keeps its callers from creating it again.
std::shared_ptr<TriggerEventNotification> TriggerNotificationController::FindTip(
    uint64_t trigger_id) {
    SyncMasterFolder* folder = host_->GetDeviceFolder();
    if (folder == nullptr) return nullptr;
    for (const std::shared_ptr<MdEventNotification>& held : folder->GetNotifications()) {
        auto tip = std::dynamic_pointer_cast<TriggerEventNotification>(held);
        if (tip && tip->GetType() == "trigger" && tip->GetTriggerId() == trigger_id) return tip;
    }
    return nullptr;
}

// The events below need a loaded state and a device folder, because without the folder FindTip
// would report each tip as missing.
bool TriggerNotificationController::Guard() {
    return InFirstDays(kNotificationLifetime) && host_->IsStateLoaded() &&
           host_->GetDeviceFolder() != nullptr;
}

void TriggerNotificationController::OnTransferRemoved(BaseTransfer* transfer,
                                                      bool from_all_devices) {
    (void)transfer;
    (void)from_all_devices;
    // One second short of seven days; as InFirstDays includes its limit, the event counts while
    // fewer than 604800 seconds have passed since installation.
    if (!Guard() || !InFirstDays(604799)) return;
    const std::shared_ptr<TriggerEventNotification> tip = FindTip(1);
    const size_t folders = host_->CountUserFolders();
    // Tip 1 is made when no user folder is left and the tip is not there yet, counted from the
    // installation and not from now. If the tip exists while folders remain, it is marked used.
    // The other two combinations change nothing.
    if (!tip && folders == 0) {
        CreateNotification(1, host_->GetInstallTime());
    } else if (tip && folders > 0) {
        DebugLog(LOG_NOTIFICATIONS,
                 "Trigger notifications: OnTransferRemoved: mark notification used %Lu",
                 static_cast<unsigned long long>(tip->GetTriggerId()));
        tip->MarkUsed();
    }
}

void TriggerNotificationController::OnSyncFolderAdded(BaseTransfer* transfer) {
    if (!Guard() || transfer == nullptr) return;
    if (transfer->IsServiceFolder() || transfer->IsDeletePending()) return;
    // The tip is created even when a folder already uses selective sync, and then marked used at
    // once. Its presence in the device folder is what stops a later folder from creating it anew.
    if (!FindTip(3)) {
        CreateNotification(3, 0);
        for (BaseTransfer* folder : host_->GetFolders()) {
            if (!folder->IsSelectiveSync()) continue;
            // Looked up again because the owner may have refused the new tip.
            if (const std::shared_ptr<TriggerEventNotification> tip = FindTip(3)) {
                DebugLog(LOG_NOTIFICATIONS,
                         "Trigger notifications: OnSyncFolderAdded: mark notification used %Lu",
                         static_cast<unsigned long long>(tip->GetTriggerId()));
                tip->MarkUsed();
            }
        }
    }
    if (!FindTip(2)) CreateNotification(2, 0);
    // Having a folder is what tip 1 waits for, so any added user folder retires it.
    if (const std::shared_ptr<TriggerEventNotification> tip = FindTip(1)) {
        DebugLog(LOG_NOTIFICATIONS,
                 "Trigger notifications: OnSyncFolderAdded: mark notification used %Lu",
                 static_cast<unsigned long long>(tip->GetTriggerId()));
        tip->MarkUsed();
    }
}

// The two strings serve the log lines alone; the tip is found by its id.
void TriggerNotificationController::RetireTip(uint64_t trigger_id, const char* event,
                                              const char* change) {
    if (const std::shared_ptr<TriggerEventNotification> tip = FindTip(trigger_id)) {
        DebugLog(LOG_NOTIFICATIONS, "Trigger notifications: %s: mark notification used %Lu", event,
                 static_cast<unsigned long long>(tip->GetTriggerId()));
        tip->MarkUsed();
    } else {
        DebugLog(LOG_NOTIFICATIONS, "Trigger notifications: %s changed: no notification id %d",
                 change, static_cast<int>(trigger_id));
    }
}

// Turning selective sync off leaves the tip as it is; the mode being on is what retires it.
void TriggerNotificationController::OnSelectiveSyncModeChanged(BaseTransfer* transfer) {
    if (!Guard() || transfer == nullptr || !transfer->IsSelectiveSync()) return;
    RetireTip(3, "OnSyncFolderSelectiveSyncModeChanged", "selective sync");
}

// A change on any folder retires tip 2, so the transfer is not looked at.
void TriggerNotificationController::OnUserAccessChanged(BaseTransfer* transfer) {
    (void)transfer;
    if (!Guard()) return;
    RetireTip(2, "OnSyncFolderPermissionChanged", "permissions");
}
