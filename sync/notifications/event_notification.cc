/*
 * Holds the behaviour the notification kinds share: identity and date from the host, the used and
 * fired flags, and the stored form of device-folder records. Marking a record used always tells
 * the listeners by force, since a used record is by default no longer active. FromDict and ToDict
 * handle the common "md_" keys and leave the rest to the kind's LoadOwn and SaveOwn.
 */
#include "sync/notifications/event_notification.h"

#include <cinttypes>
#include <limits>

#include "sync/logging/pnlog.h"
#include "sync/notifications/notification_host.h"
#include "sync/util/benc_entity.h"

namespace {

// Ids are decimal texts of 64-bit numbers, and the device folder names each
// record's file by its id: a stored id of anything else (a path from another
// device among them) is no record of ours.
constexpr size_t kMaxStoredIdLength = 20;

bool IsDecimalId(const char* bytes, size_t length) {
    if (length == 0 || length > kMaxStoredIdLength) return false;
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] < '0' || bytes[i] > '9') return false;
    return true;
}

}  // namespace

int64_t AddSeconds(int64_t a, int64_t b) {
    int64_t sum = 0;
    // A sum overflows only when both numbers have the same sign, so the sign of b tells which end
    // was passed: the largest value less 10, plus 2592000, gives the largest value.
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

EventNotification::EventNotification(std::shared_ptr<NotificationHost> host, const char* type)
    : host_(std::move(host)), type_(type) {
    id_ = host_->NewId();
    date_ = host_->Now();
}

void EventNotification::Serialize(BencodedDict& out) const {
    out.SetText("id", id_);
    out.SetText("type", type_);
    out.SetInt64("date", date_);
    BencodedDict data;
    WriteData(data);
    if (data.GetCount() > 0) out.Insert("data", data);
}

// A record whose ttl equals the present second is still alive. The default of -1 counts as passed
// from time 0 on, so a kind that relies on this test must set ttl_.
bool EventNotification::TtlPassed() const {
    return ttl_ < host_->Now();
}

bool EventNotification::IsExpired() const {
    return used_ || TtlPassed();
}

void EventNotification::Fire(bool force) {
    if (!force && (!IsActive() || fired_)) return;
    host_->Fire(*this);
    fired_ = true;
}

// Not virtual: through an EventNotification pointer a device-folder record gets this version,
// which does not mark it for saving. MarkUsed does both.
void EventNotification::SetUsed() {
    if (used_) return;
    used_ = true;
    Fire(true);
}

SharedEventNotification::SharedEventNotification(std::shared_ptr<NotificationHost> host,
                                                 const char* type)
    : EventNotification(std::move(host), type) {
    ttl_ = AddSeconds(date_, kNotificationLifetime);
}

void SharedEventNotification::MarkUsed() {
    if (!used_) {
        used_ = true;
        Fire(true);
    }
    // Runs for a record already used as well, so the folder is asked to save it again.
    MarkDirty();
}

int SharedEventNotification::FromDict(const BencodedDict& stored) {
    const BencEntity* id = stored.Find("md_id");
    if (id == nullptr || !id->IsString()) return 1;
    size_t length = 0;
    const char* bytes = id->GetStringBytes(&length);
    if (bytes == nullptr || !IsDecimalId(bytes, length)) return 1;
    id_ = std::string(bytes, length);
    const BencEntity* type = stored.Find("md_type");
    // The object was built for one kind, so a record of another type is refused. id_ has already
    // been replaced by then: after a result other than 0 the object must not be used.
    if (type == nullptr || !type->IsString() || type->GetText() != type_) return 1;
    date_ = stored.GetInt64("md_date", 0);
    used_ = stored.GetInt64("md_used", 0) == 1;
    ttl_ = stored.GetInt64("md_ttl", 0);
    return LoadOwn(stored);
}

int SharedEventNotification::ToDict(BencodedDict& out) const {
    BencodedDict written;
    // The kind writes into a separate dictionary, so a failure leaves `out` as it was. Keys in
    // `out` that this record does not write survive the merge below.
    const int result = SaveOwn(written);
    if (result != 0) return result;
    written.SetText("md_id", id_);
    written.SetText("md_type", type_);
    written.SetInt64("md_date", date_);
    written.SetInt64("md_used", used_ ? 1 : 0);
    written.SetInt64("md_ttl", ttl_);
    // `out` may hold the record as it was stored: a dictionary keeps the
    // first value of a key, so each of ours replaces it.
    for (const auto& [key, value] : written) {
        out.Erase(key.c_str());
        out.InsertCopy(key.c_str(), value);
    }
    return 0;
}

bool SharedEventNotification::IsSameAs(const MdEventNotification& other) const {
    const auto* shared = dynamic_cast<const SharedEventNotification*>(&other);
    return shared != nullptr && IsSame(*shared);
}
