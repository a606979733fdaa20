// The maker's messages: announcements and hints that the message server
// sends, each shown in the user's notification list in the user's language.
// The controller asks the server at most once a day (once an hour after a
// failure), decodes the answer and turns each message into a record: type 5
// stays on this device, the others are kept in the device folder and so
// reach the user's other devices.
//
// Stored under "marketing" of the notifications' state: "_downloaded",
// "_download_attempted", "_last_message_id".
//
// Threads: core message thread, under the core lock. The answer's completion
// runs on the HTTP client's thread; it appends the body under `mutex_`
// before it clears the in-flight mark, and the core thread reads the body
// only once that mark is clear.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sync/notifications/event_notification.h"
#include "sync/util/benc_entity.h"

class EventNotificationsController;
class NotificationHost;
class PooledHttpConnection;

// One language's texts of a message.
struct MarketingContent {
    std::string text;
    std::string bench_id;
    std::string window_title;
    std::string title;
    std::string subtitle;
    std::string button;
    std::string image;
};

// The message itself, shared by the two kinds of record.
class BaseMarketingEventNotification {
public:
    virtual ~BaseMarketingEventNotification() = default;

    // From one message of the server's answer; false for an invalid message
    // (no positive id, start or end, or no complete content).
    virtual bool LoadFromServer(const BencodedDict& message);
    bool IsInWindow() const;
    int64_t GetMessageId() const { return message_id_; }
    int32_t GetMessageType() const { return message_type_; }
    int64_t GetStart() const { return start_; }
    int64_t GetExp() const { return exp_; }
    const std::map<std::string, MarketingContent>& GetContents() const { return contents_; }

protected:
    explicit BaseMarketingEventNotification(std::shared_ptr<NotificationHost> host)
        : message_host_(std::move(host)) {}
    // "id", "marketingType", then the content of the user's language (else
    // English) with the message type's own keys.
    void SerializeData(BencodedDict& out) const;
    // The stored form's own keys; the contents are taken as stored.
    int LoadStoredData(const BencodedDict& stored);
    void SaveStoredData(BencodedDict& out) const;

    std::shared_ptr<NotificationHost> message_host_;
    int64_t message_id_ = 0;
    int64_t start_ = 0;
    int64_t exp_ = 0;
    int32_t message_type_ = 1;
    std::string action_;
    std::string theme_;
    std::map<std::string, MarketingContent> contents_;
};

// Types 1 to 4: kept in the device folder.
class MarketingEventNotification : public BaseMarketingEventNotification,
                                   public SharedEventNotification {
public:
    explicit MarketingEventNotification(std::shared_ptr<NotificationHost> host);
    bool LoadFromServer(const BencodedDict& message) override;
    bool IsActive() const override;
    bool IsCounted() const override { return message_type_ == 1; }
    bool IsSame(const SharedEventNotification& other) const override;

protected:
    void WriteData(BencodedDict& out) const override { SerializeData(out); }
    int LoadOwn(const BencodedDict& stored) override { return LoadStoredData(stored); }
    int SaveOwn(BencodedDict& out) const override {
        SaveStoredData(out);
        return 0;
    }
};

// Type 5: this device only, gone once used.
class LocalMarketingEventNotification : public BaseMarketingEventNotification,
                                        public LocalEventNotification {
public:
    explicit LocalMarketingEventNotification(std::shared_ptr<NotificationHost> host);
    bool LoadFromServer(const BencodedDict& message) override;
    bool IsActive() const override;
    bool IsCounted() const override { return false; }
    bool IsSame(const LocalEventNotification& other) const override;

protected:
    void WriteData(BencodedDict& out) const override { SerializeData(out); }
};

// The record of one server message; null for a type outside 1 to 5 or an
// invalid message.
std::shared_ptr<EventNotification> CreateMarketingNotification(
    const std::shared_ptr<NotificationHost>& host, const BencodedDict& message);

class MarketingNotificationController {
public:
    // An answer holds at most this many messages; the rest are dropped (each
    // would become a record in the device folder).
    static constexpr size_t kMaxMessagesPerAnswer = 100;
    // A larger answer is dropped unread: that many messages fit in far less.
    static constexpr size_t kMaxAnswerBytes = 4 << 20;

    MarketingNotificationController(std::shared_ptr<NotificationHost> host,
                                    EventNotificationsController& owner);
    ~MarketingNotificationController();
    MarketingNotificationController(const MarketingNotificationController&) = delete;
    MarketingNotificationController& operator=(const MarketingNotificationController&) = delete;

    // The "marketing" dictionary, or null; enables the controller.
    void Load(const BencodedDict* in);
    void Save(BencodedDict& out) const;
    // Once a second: processes an answer that arrived, or asks the server
    // when it is time.
    void OnTick();
    // False when the text is no JSON.
    bool ProcessJson(const std::string& text);
    // The records of an answer's "data"; -1 without one, else how many were
    // added.
    int ProcessData(const BencodedDict& answer);
    void FetchMarketingMessageFromServer();
    // The body of a successful answer: an optional first line beginning
    // "begin", then Base64 of a JSON object (or of a list of messages).
    void ProcessAnswer(std::string body);
    // Abandons the request in flight (the core is going).
    void Stop();

    bool IsRequestInFlight() const;
    int64_t GetDownloaded() const { return downloaded_; }
    int64_t GetDownloadAttempted() const { return download_attempted_; }
    const std::string& GetLastMessageId() const { return last_message_id_; }

private:
    std::shared_ptr<NotificationHost> host_;
    EventNotificationsController& owner_;
    bool enabled_ = false;
    int64_t downloaded_ = 0;
    int64_t download_attempted_ = 0;
    std::string last_message_id_;
    mutable std::mutex mutex_;
    std::string answer_;
    bool in_flight_ = false;
    std::shared_ptr<PooledHttpConnection> request_;
};
