// The kinds of the user's notifications: a change of the user's access to a
// managed folder, the new-version banner and the tips (kept in the device
// folder), and a finished problem report, a folder out of disk space and a
// local promotion (this device only). Each kind says when it is expired,
// active, counted and the same as another, and writes its forms.
//
// Threads: as the records (event_notification.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/notifications/event_notification.h"
#include "sync/util/byte_vector.h"

class BaseACLEntry;
class BaseTransfer;

// What Save answers while the access record's author has no name yet.
constexpr int kNotificationNotReady = 6;
// The only disk error a folder record is made for.
constexpr int32_t kNotEnoughSpaceError = 102;
// The new-version banner's event type.
constexpr int32_t kNewVersionEvent = 6;

class ACLEventNotification : public SharedEventNotification {
public:
    explicit ACLEventNotification(std::shared_ptr<NotificationHost> host);
    // `entry`: the user's own entry of the folder's access list, or null.
    bool Init(BaseTransfer* folder, const BaseACLEntry* entry, int32_t access);
    bool IsSame(const SharedEventNotification& other) const override;
    bool CountFollowsOnlyChanges() const override { return true; }

    uint64_t GetFolderId() const { return folder_id_; }
    int32_t GetAccess() const { return access_; }
    int64_t GetAclTime() const { return acl_time_; }
    const ByteVector& GetAuthorId() const { return author_id_; }

protected:
    void WriteData(BencodedDict& out) const override;
    int LoadOwn(const BencodedDict& stored) override;
    int SaveOwn(BencodedDict& out) const override;

private:
    bool ResolveAuthorName() const;

    uint64_t folder_id_ = 0;
    std::string folder_name_;
    int64_t acl_time_ = 0;
    ByteVector author_id_;
    // Looked up when first written.
    mutable std::string author_name_;
    int32_t access_ = 0;
};

// The new-version banner; `delayed` shows it a week later.
class NewSyncEventNotification : public SharedEventNotification {
public:
    NewSyncEventNotification(std::shared_ptr<NotificationHost> host, int32_t event_type,
                             bool delayed);
    bool IsExpired() const override;
    bool IsCounted() const override { return false; }
    bool CountFollowsOnlyChanges() const override { return true; }
    bool IsSame(const SharedEventNotification& other) const override;
    // Silent until its date.
    void Fire(bool force) override;

protected:
    void WriteData(BencodedDict& out) const override;
    int LoadOwn(const BencodedDict&) override { return 0; }
    int SaveOwn(BencodedDict&) const override { return 0; }

private:
    int32_t event_type_;
};

// A tip for a new user, from `start` to `exp`.
class TriggerEventNotification : public SharedEventNotification {
public:
    explicit TriggerEventNotification(std::shared_ptr<NotificationHost> host);
    bool Init(uint64_t trigger_id, int64_t start, int64_t exp);
    bool IsExpired() const override { return false; }
    bool IsActive() const override;
    bool IsSame(const SharedEventNotification& other) const override;
    uint64_t GetTriggerId() const { return trigger_id_; }

protected:
    void WriteData(BencodedDict& out) const override;
    int LoadOwn(const BencodedDict& stored) override;
    int SaveOwn(BencodedDict& out) const override;

private:
    uint64_t trigger_id_ = 0;
    int64_t start_ = 0;
    int64_t exp_ = 0;
};

// A problem report finished (state 3 or 4).
class FeedbackNotification : public LocalEventNotification {
public:
    FeedbackNotification(std::shared_ptr<NotificationHost> host, uint64_t feedback_id,
                         int32_t state);
    bool IsSame(const LocalEventNotification& other) const override;

protected:
    void WriteData(BencodedDict& out) const override;

private:
    uint64_t feedback_id_;
    int32_t state_;
};

// A folder ran out of disk space; gone with the folder or its error.
class FolderErrorNotification : public LocalEventNotification {
public:
    explicit FolderErrorNotification(std::shared_ptr<NotificationHost> host);
    bool Init(BaseTransfer* folder, int32_t error);
    bool IsExpired() const override;
    bool IsActive() const override { return !IsExpired(); }
    bool IsSame(const LocalEventNotification& other) const override;
    const std::string& GetFolderIdText() const { return folder_id_text_; }

protected:
    void WriteData(BencodedDict& out) const override;

private:
    // Not owned: compared with the core's folders before any use.
    const BaseTransfer* folder_ = nullptr;
    int32_t error_ = 0;
    std::string folder_id_text_;
};

// A local promotion of the device folder.
class PromoMDLocalEventNotification : public LocalEventNotification {
public:
    PromoMDLocalEventNotification(std::shared_ptr<NotificationHost> host, int32_t event_type);
    bool IsExpired() const override;
    bool IsCounted() const override { return false; }
    bool IsSame(const LocalEventNotification& other) const override;

protected:
    void WriteData(BencodedDict& out) const override;

private:
    int32_t event_type_;
};

// The tips' texts by id (1 to 3); empty for any other id.
std::string GetTipText(uint64_t trigger_id);
// When a tip starts, in seconds after its base time; 0 for any other id.
int64_t GetTipStartOffset(uint64_t trigger_id);

// Rebuilds a device-folder record from its stored form; empty for an unknown
// or damaged one.
std::shared_ptr<SharedEventNotification> CreateEventNotificationFromRecord(
    const std::shared_ptr<NotificationHost>& host, const BencodedDict& stored);
