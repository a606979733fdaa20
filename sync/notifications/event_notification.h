// One entry of the user's notification list, and the three places an entry
// lives: the device folder (shared with the user's other devices, written
// there as a dictionary), this device's memory (local records, never
// stored), or an owner of its own (the live progress of a problem report).
//
// Every record is held by a shared pointer and reaches its core through a
// shared host, so that a record still held by the device folder never
// outlives what it reads.
//
// Threads: created, read and changed on the core message thread or under the
// core lock; `Fire` takes the lock itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/core/api_serializable.h"
#include "sync/mydevices/md_event_notification.h"

class BencodedDict;
class NotificationHost;

// 30 days: how long a device-folder record lives after its date.
constexpr int64_t kNotificationLifetime = 2592000;

// a + b, held at the ends of the range instead of overflowing: stored dates
// come from other devices and may be anything.
int64_t AddSeconds(int64_t a, int64_t b);

class EventNotification : public ApiSerializable {
public:
    enum Storage { kDeviceFolder = 0, kLocal = 1, kWrapper = 2 };

    // "id", "type", "date", then the kind's "data".
    void Serialize(BencodedDict& out) const override;
    virtual int GetStorage() const = 0;
    virtual std::string GetId() const { return id_; }
    const std::string& GetType() const { return type_; }
    int64_t GetDate() const { return date_; }
    int64_t GetTtl() const { return ttl_; }
    bool IsFired() const { return fired_; }
    // Used, or its ttl passed.
    virtual bool IsExpired() const;
    // Belongs in the list now.
    virtual bool IsActive() const { return !used_; }
    // Tells every core listener; unless forced, only an active record not
    // told yet.
    virtual void Fire(bool force);
    // Counts in the front end's number.
    virtual bool IsCounted() const { return true; }
    virtual bool IsUsed() const { return used_; }
    // Marks it used and tells the listeners, once.
    void SetUsed();

protected:
    EventNotification(std::shared_ptr<NotificationHost> host, const char* type);
    // The kind's "data"; nothing by default.
    virtual void WriteData(BencodedDict& out) const { (void)out; }
    bool TtlPassed() const;
    void SetUsedFlag(bool used) { used_ = used; }

    std::shared_ptr<NotificationHost> host_;
    std::string id_;
    std::string type_;
    int64_t date_ = 0;
    bool used_ = false;
    int64_t ttl_ = -1;
    bool fired_ = false;
};

// This device's records: gone once used.
class LocalEventNotification : public EventNotification {
public:
    int GetStorage() const override { return kLocal; }
    bool IsExpired() const override { return used_; }
    virtual bool IsSame(const LocalEventNotification& other) const = 0;

protected:
    using EventNotification::EventNotification;
};

// A record owned elsewhere (the problem report's live progress).
class WrapperEventNotification : public EventNotification {
public:
    int GetStorage() const override { return kWrapper; }

protected:
    using EventNotification::EventNotification;
};

// A record of the device folder: the folder stores, merges and expires it,
// and every device of the user lists it.
class SharedEventNotification : public EventNotification, public MdEventNotification {
public:
    int GetStorage() const override { return kDeviceFolder; }
    std::string GetId() const override { return id_; }
    bool IsUsed() const override { return used_; }
    // ttl passed.
    bool IsExpired() const override { return TtlPassed(); }
    virtual bool IsSame(const SharedEventNotification& other) const = 0;
    // Marks it used (telling the listeners once) and has the device folder
    // save it.
    void MarkUsed();
    // Whether IsActive and IsCounted change only when the record does (is
    // marked used), never with the clock: the front end's count then reads
    // it again only when the device folder's list changed. A kind that says
    // nothing is read every time.
    virtual bool CountFollowsOnlyChanges() const { return false; }

    // The device folder's side.
    int FromDict(const BencodedDict& stored) override;
    int ToDict(BencodedDict& out) const override;
    bool IsPending() const override { return IsActive() && !fired_; }
    bool IsSameAs(const MdEventNotification& other) const override;
    void SetUsed() override { MarkUsed(); }

protected:
    SharedEventNotification(std::shared_ptr<NotificationHost> host, const char* type);
    // The kind's own keys; 0 on success.
    virtual int LoadOwn(const BencodedDict& stored) = 0;
    virtual int SaveOwn(BencodedDict& out) const = 0;
};
