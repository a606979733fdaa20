// A notification for the user kept in the device folder, so that every
// device of the user shows it and one seen on one device counts as seen on
// all. The kinds of notifications and the factory that reads them back come
// with the notifications service; the device folder only stores, merges and
// expires them.
//
// Threads: under the core lock, like the device folder that owns them.
#pragma once

#include <string>

#include "sync/mydevices/md_serializable.h"

// What ToDict answers for a notification not ready to be written yet.
constexpr int kMdNotificationNotReady = 6;

class MdEventNotification : public MdSerializable {
public:
    MdRecordKind GetKind() const override { return MdRecordKind::Notifications; }

    virtual std::string GetId() const = 0;
    virtual bool IsExpired() const = 0;
    // The user has seen or handled it.
    virtual bool IsUsed() const = 0;
    // Still to be shown.
    virtual bool IsPending() const = 0;
    // Both stand for the same event, whatever their ids.
    virtual bool IsSameAs(const MdEventNotification& other) const = 0;
    // Marks it used (and changed).
    virtual void SetUsed() = 0;

protected:
    MdEventNotification() = default;
};
