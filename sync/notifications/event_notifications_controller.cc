/*
 * Joins the notifications of three sources into one list and one count: the device folder's shared
 * records, this device's local records and the active problem report. New records enter through
 * AddNotification, which stores them and then tells the listeners, and DeleteNotification only
 * marks them used. OnSecondsTick drives expiry, late announcements and the published count_.
 * Public methods take the core lock and call each other while holding it, so the lock has to be
 * re-entrant.
 */
#include "sync/notifications/event_notifications_controller.h"

#include "sync/core/core_lock.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/notifications/event_notification.h"
#include "sync/notifications/notification_host.h"

namespace {

// The device folder's records, as this device's kinds; others (none today)
// are left to their own code.
std::vector<std::shared_ptr<SharedEventNotification>> SharedRecords(NotificationHost& host) {
    std::vector<std::shared_ptr<SharedEventNotification>> records;
    SyncMasterFolder* folder = host.GetDeviceFolder();
    if (folder == nullptr) return records;
    // The result owns its pointers, so callers may change records while the folder's own list is
    // being altered.
    for (const std::shared_ptr<MdEventNotification>& held : folder->GetNotifications())
        if (auto record = std::dynamic_pointer_cast<SharedEventNotification>(held))
            records.push_back(std::move(record));
    return records;
}

}  // namespace

// Members are built in the order the class declares them. host_ must come before the parts, which
// receive the member because the parameter has been moved from.
EventNotificationsController::EventNotificationsController(std::shared_ptr<NotificationHost> host)
    : host_(std::move(host)),
      tips_(host_, *this),
      listener_(host_, *this),
      local_(host_, *this),
      marketing_(host_, *this) {}

EventNotificationsController::~EventNotificationsController() = default;

void EventNotificationsController::Load(const BencodedDict* in) {
    CoreLock lock;
    listener_.Register();
    tips_.Register();
    // With no saved state the parts are still loaded, with null, so that they start from their
    // defaults.
    if (in == nullptr) {
        local_.Load(nullptr);
        marketing_.Load(nullptr);
    } else {
        local_.Load(in->GetDict("local"));
        marketing_.Load(in->GetDict("marketing"));
    }
    // Without a device folder the banner waits for one (its event).
    if (host_->GetDeviceFolder() != nullptr) listener_.AddFirstLaunchBanner();
}

void EventNotificationsController::Stop() {
    CoreLock lock;
    listener_.Unregister();
    tips_.Unregister();
    local_.Unregister();
    marketing_.Stop();
}

// Writes the same two keys that Load reads. Shared records are left out because the device folder
// stores them itself.
void EventNotificationsController::Save(BencodedDict& out) const {
    CoreLock lock;
    BencodedDict marketing;
    marketing_.Save(marketing);
    out.Insert("marketing", marketing);
    BencodedDict local;
    local_.Save(local);
    out.Insert("local", local);
}

bool EventNotificationsController::AddNotification(
    const std::shared_ptr<EventNotification>& record) {
    // AddMarketing passes on whatever was created without looking at it, so a null record ends
    // here.
    if (!record) return false;
    CoreLock lock;
    // The test depends on the kind: a local record is refused once used, a shared one once its ttl
    // has passed.
    if (record->IsExpired()) {
        LogMessage(LOG_NOTIFICATIONS,
                   "Trying to add notification that must be deleted: %s (now = %Lu ttl = %Lu "
                   "timeadg = %Lu is_used = %d)",
                   record->GetId().c_str(), static_cast<long long>(host_->CoreSeconds()),
                   static_cast<long long>(record->GetDate()), static_cast<long long>(host_->Now()),
                   record->IsUsed() ? 1 : 0);
        return false;
    }
    switch (record->GetStorage()) {
        case EventNotification::kLocal: {
            auto local = std::dynamic_pointer_cast<LocalEventNotification>(record);
            if (!local || !local_.Add(local)) return false;
            break;
        }
        case EventNotification::kDeviceFolder: {
            auto shared = std::dynamic_pointer_cast<SharedEventNotification>(record);
            SyncMasterFolder* folder = host_->GetDeviceFolder();
            if (!shared || folder == nullptr) return false;
            // Loaded before the new record joins, so that a stored twin is
            // found and the record is not written twice.
            folder->GetNotifications();
            if (!folder->AddNotification(shared)) return false;
            break;
        }
        default:
            // Owned records are only told, never stored.
            SOFT_ASSERT(false);
            break;
    }
    // Told only after it is stored, so a listener that asks for the list at once can find it. The
    // call is not forced: an inactive or already told record stays silent.
    record->Fire(false);
    return true;
}

// Nothing is removed here. Both loops run to the end, so every record with this id is marked, and
// a shared one already used still counts as found. The problem report is not searched, so its id
// gives 1.
int32_t EventNotificationsController::DeleteNotification(const std::string& id) {
    CoreLock lock;
    bool found = false;
    for (const std::shared_ptr<SharedEventNotification>& record : SharedRecords(*host_)) {
        if (record->GetId() != id) continue;
        record->MarkUsed();
        found = true;
    }
    for (const std::shared_ptr<LocalEventNotification>& record : local_.GetRecords()) {
        if (record->GetId() != id) continue;
        record->SetUsed();
        found = true;
    }
    return found ? 0 : 1;
}

bool EventNotificationsController::Listable() {
    return host_->IsStateLoaded() && !host_->IsShuttingDown();
}

std::vector<std::shared_ptr<EventNotification>> EventNotificationsController::GetNotifications() {
    CoreLock lock;
    std::vector<std::shared_ptr<EventNotification>> list;
    if (!Listable()) return list;
    const int64_t now = host_->Now();
    for (const std::shared_ptr<SharedEventNotification>& record : SharedRecords(*host_)) {
        if (!record->IsActive()) continue;
        if (record->GetType() == "promo_md_local") {
            // A promotion dated ahead is held back: with a date of 130 it is skipped at 129 and
            // listed from 130 on. Listing it also tells the listeners, the first time only, as
            // Fire(false) is silent afterwards.
            if (now < record->GetDate()) continue;
            record->Fire(false);
        }
        list.push_back(record);
    }
    for (const std::shared_ptr<LocalEventNotification>& record : local_.GetRecords())
        if (record->IsActive()) list.push_back(record);
    if (std::shared_ptr<EventNotification> feedback = host_->GetActiveFeedback())
        list.push_back(std::move(feedback));
    return list;
}

void EventNotificationsController::Serialize(BencodedDict& reply) {
    BencodedList list;
    Write(list);
    reply.Insert("value", list);
}

void EventNotificationsController::Write(BencodedList& out) {
    for (const std::shared_ptr<EventNotification>& record : GetNotifications()) {
        BencodedDict entry;
        record->Serialize(entry);
        out.Append(entry);
    }
}

bool EventNotificationsController::AddMarketing(const BencodedDict& message) {
    CoreLock lock;
    return AddNotification(CreateMarketingNotification(host_, message));
}

// Avoids visiting every shared record on each tick. Records whose state cannot change with the
// clock are counted once into `steady`, and the others are kept in `timed` and asked again on each
// call. With steady at 40 and three timed records, one of them not due yet, the result is 42 after
// three checks. This relies on the folder changing its version when a record is marked used.
int64_t EventNotificationsController::CountSharedRecords(SyncMasterFolder& folder, int64_t now) {
    const std::vector<std::shared_ptr<MdEventNotification>>& held = folder.GetNotifications();
    SharedRecordsCount& cached = shared_count_;
    // The list was fetched before the version is read, so any loading that fetch does is already
    // reflected. The cached first and last pointers keep their records alive, so a new record
    // cannot appear at an old address and pass for one of them.
    const bool same =
        cached.folder == &folder && cached.version == folder.GetNotificationsVersion() &&
        cached.size == held.size() &&
        (held.empty() || (held.front() == cached.first && held.back() == cached.last));
    if (!same) {
        cached = SharedRecordsCount();
        cached.folder = &folder;
        cached.version = folder.GetNotificationsVersion();
        cached.size = held.size();
        if (!held.empty()) {
            cached.first = held.front();
            cached.last = held.back();
        }
        for (const std::shared_ptr<MdEventNotification>& one : held) {
            auto record = std::dynamic_pointer_cast<SharedEventNotification>(one);
            if (!record) continue;
            // A promotion is timed even if its kind claims to follow only changes, because the
            // loop below compares its date with the clock.
            if (!record->CountFollowsOnlyChanges() || record->GetType() == "promo_md_local") {
                cached.timed.push_back(std::move(record));
            } else if (record->IsCounted() && record->IsActive()) {
                ++cached.steady;
            }
        }
    }
    int64_t count = cached.steady;
    for (const std::shared_ptr<SharedEventNotification>& record : cached.timed) {
        if (!record->IsCounted() || !record->IsActive()) continue;
        if (record->GetType() == "promo_md_local" && now < record->GetDate()) continue;
        ++count;
    }
    return count;
}

// Applies the same conditions as GetNotifications plus IsCounted, and must be kept in step with
// it, or the number will not fit the list. Unlike listing, counting never tells the listeners.
int64_t EventNotificationsController::CountNotifications() {
    CoreLock lock;
    if (!Listable()) return 0;
    const int64_t now = host_->Now();
    int64_t count = 0;
    // Runs every second over what may be thousands of shared records.
    if (SyncMasterFolder* folder = host_->GetDeviceFolder()) {
        count += CountSharedRecords(*folder, now);
    } else {
        // Lets go of the cached records and forgets the folder's address, so that a later folder
        // is counted afresh.
        shared_count_ = SharedRecordsCount();
    }
    for (const std::shared_ptr<LocalEventNotification>& record : local_.GetRecords())
        if (record->IsActive() && record->IsCounted()) ++count;
    if (host_->GetActiveFeedback()) ++count;
    return count;
}

void EventNotificationsController::OnSecondsTick() {
    CoreLock lock;
    const int64_t now = host_->Now();
    // The record check runs at most every 30 seconds: after a check at 100, second 129 gives 29
    // and is skipped, and 130 gives 30 and runs.
    if (now - last_check_ > 29) {
        last_check_ = now;
        // A copy: marking a record used may have the device folder save or
        // reload its list.
        for (const std::shared_ptr<SharedEventNotification>& record : SharedRecords(*host_)) {
            // IsExpired looks only at the ttl for shared records, so the used flag is tested
            // apart; without it a used and outdated record would be marked for saving at every
            // check. The other branch announces active records that did not come through
            // AddNotification, such as those loaded by the folder.
            if (!record->IsUsed() && record->IsExpired())
                record->MarkUsed();
            else
                record->Fire(false);
        }
        local_.RemoveExpired();
    }
    marketing_.OnTick();
    // Comes last so that the number already reflects the records expired in this tick. Pending
    // access requests are added only here; CountNotifications and the list do not contain them.
    count_.store(CountNotifications() + static_cast<int64_t>(host_->CountPendingAccessRequests()));
}
