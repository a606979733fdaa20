/*
 * Fetches messages from a server and turns them into notifications for the owner. On a tick the
 * controller either takes in a waiting answer or, once both intervals have passed, sends a request
 * whose completion leaves the body for a later tick. The body is then decoded from Base64, parsed
 * as JSON and made into a record per usable message, shared or local by its type. The mutex covers
 * the connection, the in-flight flag and the raw answer, which the completion shares with the
 * ticks; the times and the last id are used outside it. Load must come first, as it enables the
 * ticks.
 */
#include "sync/notifications/marketing_notifications.h"

#include <utility>

#include "sync/core/http/http_client.h"
#include "sync/core/http/pooled_http_connection.h"
#include "sync/logging/pnlog.h"
#include "sync/notifications/event_notifications_controller.h"
#include "sync/notifications/notification_host.h"
#include "sync/util/base64.h"
#include "sync/util/benc_json.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr int64_t kFetchInterval = 86401;
constexpr int64_t kRetryInterval = 3600;
// A message's texts are a line or two; a longer one is no message of ours.
constexpr size_t kMaxMessageText = 4096;
// Languages of one message.
constexpr size_t kMaxContents = 64;

// A text value of the message; false when it is too long.
bool ReadText(const BencodedDict& from, const char* key, std::string* out) {
    // A missing key or a value of another type reads as empty and still succeeds; length is the
    // one reason to fail. Callers that require a text test for empty themselves.
    const BencEntity* value = from.Find(key);
    if (value == nullptr || !value->IsString()) {
        out->clear();
        return true;
    }
    *out = value->GetText();
    return out->size() <= kMaxMessageText;
}

// One content of the server's form ("benchid") or the stored one
// ("benchId"); false when a text is too long.
bool ReadContent(const BencodedDict& from, const char* bench_key, std::string* language,
                 MarketingContent* content) {
    // Stops at the first text that is too long and leaves the later fields unread, so after false
    // the content must be dropped.
    return ReadText(from, "language", language) && ReadText(from, "text", &content->text) &&
           ReadText(from, bench_key, &content->bench_id) &&
           ReadText(from, "windowTitle", &content->window_title) &&
           ReadText(from, "title", &content->title) &&
           ReadText(from, "subtitle", &content->subtitle) &&
           ReadText(from, "button", &content->button) && ReadText(from, "image", &content->image);
}

}  // namespace

// Fields are set as they are read, so a false return leaves the record half filled and it must be
// discarded, as CreateMarketingNotification does.
bool BaseMarketingEventNotification::LoadFromServer(const BencodedDict& message) {
    message_id_ = message.GetInt64("id", 0);
    message_type_ = static_cast<int32_t>(message.GetInt64("type", 1));
    start_ = message.GetInt64("start", message_host_->Now());
    exp_ = message.GetInt64("exp", 0);
    const int64_t ttl = message.GetInt64("ttl", 0);
    // An explicit end wins over the lifetime: start 1000 with ttl 500 gives 1500 if "exp" is
    // absent. With neither, exp_ stays 0 and the last line refuses the message.
    if (exp_ == 0 && ttl > 0) exp_ = AddSeconds(start_, ttl);
    if (!ReadText(message, "action", &action_) || !ReadText(message, "theme", &theme_))
        return false;
    const BencodedList* list = message.GetList("notification");
    if (list == nullptr) return false;
    contents_.clear();
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencodedDict* element = list->GetDictAt(i);
        if (element == nullptr) continue;
        std::string language;
        MarketingContent content;
        if (!ReadContent(*element, "benchid", &language, &content)) return false;
        // One incomplete language spoils the message: its languages would
        // tell different things.
        if (content.text.empty() || language.empty()) return false;
        // Goes on instead of stopping, so languages past the limit are not kept but can still
        // spoil the message. emplace does not overwrite a language already held.
        if (contents_.size() >= kMaxContents) continue;
        contents_.emplace(language, std::move(content));
    }
    // The end is not compared with the present, so an outdated message loads too; IsInWindow is
    // what keeps it from being active.
    return message_id_ > 0 && start_ > 0 && exp_ > 0 && !contents_.empty();
}

// Both ends are included: a message from 100 to 200 is in its window at 100 and at 200.
bool BaseMarketingEventNotification::IsInWindow() const {
    const int64_t now = message_host_->Now();
    return start_ <= now && now <= exp_;
}

// Writes a single language for display, unlike SaveStoredData. With the UI in "de", a message in
// "en" and "fr" gives the "en" texts; one in "fr" alone stops after the id and the type.
void BaseMarketingEventNotification::SerializeData(BencodedDict& out) const {
    out.SetInt64("id", message_id_);
    out.SetInt64("marketingType", message_type_);
    auto found = contents_.find(message_host_->GetUILanguage());
    if (found == contents_.end()) found = contents_.find("en");
    if (found == contents_.end()) return;
    const MarketingContent& content = found->second;
    out.SetText("text", content.text);
    out.SetText("benchId", content.bench_id);
    out.SetInt64("start", start_);
    out.SetInt64("exp", exp_);
    out.SetText("action", action_);
    out.SetText("theme", theme_);
    // The extra texts depend on the type; a type without a case here has just the common fields
    // above.
    switch (message_type_) {
        case 2:
            out.SetText("windowTitle", content.window_title);
            out.SetText("title", content.title);
            out.SetText("subtitle", content.subtitle);
            out.SetText("button", content.button);
            out.SetText("image", content.image);
            break;
        case 4:
            out.SetText("button", content.button);
            break;
        case 5:
            out.SetText("title", content.title);
            out.SetText("button", content.button);
            break;
        default:
            break;
    }
}

// Returns 0 on success and 1 when a text is too long. Stored data is held to less than a server
// message: empty texts, no contents and an end of 0 are accepted, and an end of 0 leaves the
// message outside its window.
int BaseMarketingEventNotification::LoadStoredData(const BencodedDict& stored) {
    message_id_ = stored.GetInt64("messageId", 0);
    message_type_ = static_cast<int32_t>(stored.GetInt64("marketingType", 1));
    start_ = stored.GetInt64("start", 0);
    exp_ = stored.GetInt64("exp", 0);
    if (!ReadText(stored, "action", &action_) || !ReadText(stored, "theme", &theme_)) return 1;
    contents_.clear();
    if (const BencodedList* list = stored.GetList("notification")) {
        // Here the limit ends the loop, so entries beyond it are not checked at all.
        for (size_t i = 0; i < list->GetCount() && contents_.size() < kMaxContents; ++i) {
            const BencodedDict* element = list->GetDictAt(i);
            if (element == nullptr) continue;
            std::string language;
            MarketingContent content;
            if (!ReadContent(*element, "benchId", &language, &content)) return 1;
            contents_.emplace(language, std::move(content));
        }
    }
    return 0;
}

// Saves each language and not just the current one, so the message can follow a change of the UI
// language after a restart. The keys must match LoadStoredData: the message's id is "messageId"
// here but "id" in the server's form and in SerializeData.
void BaseMarketingEventNotification::SaveStoredData(BencodedDict& out) const {
    out.SetInt64("messageId", message_id_);
    out.SetInt64("marketingType", message_type_);
    out.SetInt64("start", start_);
    out.SetInt64("exp", exp_);
    out.SetText("action", action_);
    out.SetText("theme", theme_);
    BencodedList list;
    for (const auto& [language, content] : contents_) {
        BencodedDict entry;
        entry.SetText("language", language);
        entry.SetText("text", content.text);
        entry.SetText("benchId", content.bench_id);
        entry.SetText("windowTitle", content.window_title);
        entry.SetText("title", content.title);
        entry.SetText("subtitle", content.subtitle);
        entry.SetText("button", content.button);
        entry.SetText("image", content.image);
        list.Append(entry);
    }
    out.Insert("notification", list);
}

// Both bases take the host, so it is passed by copy; moving it into the first would leave the
// second with null.
MarketingEventNotification::MarketingEventNotification(std::shared_ptr<NotificationHost> host)
    : BaseMarketingEventNotification(host), SharedEventNotification(host, "marketing") {}

bool MarketingEventNotification::LoadFromServer(const BencodedDict& message) {
    if (!BaseMarketingEventNotification::LoadFromServer(message)) return false;
    // A message that starts later is dated at its start, not at its arrival: one dated 1000 with
    // start 5000 becomes 5000.
    if (date_ < start_) date_ = start_;
    // ttl_ receives the end as a point in time, not a duration.
    ttl_ = exp_;
    MarkDirty();
    return true;
}

// Use ends the message early, even inside its window.
bool MarketingEventNotification::IsActive() const {
    return IsInWindow() && !used_;
}

// Compares the server's id alone, so a message sent again with other texts or dates is the same
// one. A record of another class fails the cast and is different.
bool MarketingEventNotification::IsSame(const SharedEventNotification& other) const {
    const auto* message = dynamic_cast<const MarketingEventNotification*>(&other);
    return message != nullptr && message->GetMessageId() == message_id_;
}

LocalMarketingEventNotification::LocalMarketingEventNotification(
    std::shared_ptr<NotificationHost> host)
    : BaseMarketingEventNotification(host), LocalEventNotification(host, "local_marketing") {}

// Sets date and end as the shared kind does, but without MarkDirty, since this device's own
// records are not stored.
bool LocalMarketingEventNotification::LoadFromServer(const BencodedDict& message) {
    if (!BaseMarketingEventNotification::LoadFromServer(message)) return false;
    if (date_ < start_) date_ = start_;
    ttl_ = exp_;
    return true;
}

bool LocalMarketingEventNotification::IsActive() const {
    return IsInWindow() && !used_;
}

// Matches local messages alone; a shared message with the same id is a different class and does
// not count.
bool LocalMarketingEventNotification::IsSame(const LocalEventNotification& other) const {
    const auto* message = dynamic_cast<const LocalMarketingEventNotification*>(&other);
    return message != nullptr && message->GetMessageId() == message_id_;
}

// Type 5 gives a local record, 1 to 4 a shared one, and a missing type counts as 1. Null means a
// type outside that range or a message that failed to load.
std::shared_ptr<EventNotification> CreateMarketingNotification(
    const std::shared_ptr<NotificationHost>& host, const BencodedDict& message) {
    // Kept at 64 bits for the range test: narrowed first, 4294967297 would turn into 1 and pass.
    const int64_t type = message.GetInt64("type", 1);
    if (type == 5) {
        auto record = std::make_shared<LocalMarketingEventNotification>(host);
        if (!record->LoadFromServer(message)) return nullptr;
        return record;
    }
    if (type < 1 || type > 4) return nullptr;
    auto record = std::make_shared<MarketingEventNotification>(host);
    if (!record->LoadFromServer(message)) return nullptr;
    return record;
}

MarketingNotificationController::MarketingNotificationController(
    std::shared_ptr<NotificationHost> host, EventNotificationsController& owner)
    : host_(std::move(host)), owner_(owner) {}

// The completion handed to Send captures this without owning it, so a pending request has to be
// closed before the members go.
MarketingNotificationController::~MarketingNotificationController() {
    Stop();
}

void MarketingNotificationController::Stop() {
    std::shared_ptr<PooledHttpConnection> request;
    {
        // The connection is moved out under the lock, which leaves request_ null, so a second Stop
        // finds nothing to close.
        std::lock_guard<std::mutex> hold(mutex_);
        request = std::move(request_);
        in_flight_ = false;
        answer_.clear();
    }
    // Closed outside the lock: a completion that is running waits on it.
    if (request) request->Close();
}

bool MarketingNotificationController::IsRequestInFlight() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return in_flight_;
}

// Null means nothing was stored. Otherwise the stored dictionary is first read like an answer, so
// a "data" list in it adds its messages, and then gives the times and the last id.
void MarketingNotificationController::Load(const BencodedDict* in) {
    if (in == nullptr) {
        enabled_ = true;
        return;
    }
    ProcessData(*in);
    // Stored values fill in just what is still unset, so they do not replace a newer time or id
    // already held.
    if (downloaded_ == 0) downloaded_ = in->GetInt64("_downloaded", 0);
    if (download_attempted_ == 0) download_attempted_ = in->GetInt64("_download_attempted", 0);
    if (last_message_id_.empty()) {
        if (const BencEntity* id = in->Find("_last_message_id")) {
            // The id may be stored as a number: 42 becomes "42", the form the query sends.
            last_message_id_ = id->IsString() ? id->GetText() : std::to_string(id->GetInt64(0));
            if (last_message_id_.size() > kMaxMessageText) last_message_id_.clear();
        }
    }
    enabled_ = true;
}

void MarketingNotificationController::Save(BencodedDict& out) const {
    out.SetInt64("_downloaded", downloaded_);
    out.SetInt64("_download_attempted", download_attempted_);
    out.SetText("_last_message_id", last_message_id_);
}

// Each tick does at most one thing: wait for a request, take in an answer, or start a fetch.
void MarketingNotificationController::OnTick() {
    if (!enabled_) return;
    std::string body;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (in_flight_) return;
        // The swap empties answer_, so a body is processed once. The lock ends with this block
        // because ProcessAnswer takes the same mutex, which cannot be locked twice by one thread.
        body.swap(answer_);
    }
    if (!body.empty()) {
        ProcessAnswer(std::move(body));
        return;
    }
    if (!host_->IsStateLoaded() || host_->GetDeviceFolder() == nullptr) return;
    const int64_t now = host_->Now();
    // After a success at time T the next fetch is due at T + 86401. After a failed attempt at T it
    // is due at T + 3601, as long as the last success is old enough. With both times at 0 the
    // first tick that gets here fetches.
    if (now - downloaded_ < kFetchInterval || now - download_attempted_ <= kRetryInterval) return;
    FetchMarketingMessageFromServer();
}

void MarketingNotificationController::FetchMarketingMessageFromServer() {
    if (!enabled_ || IsRequestInFlight()) return;
    const int64_t now = host_->Now();
    const int64_t previous_attempt = download_attempted_;
    // Recorded before anything can fail, so missing facts, no connection or a refused send also
    // wait out the retry interval instead of trying on each tick. The former value is kept for
    // "fs" below.
    download_attempted_ = now;
    MessageFetchFacts facts;
    if (!host_->GetMessageFetchFacts(&facts) || facts.server.empty()) return;
    // Whole days, rounded down: 200000 seconds give 2. The test for a later now keeps a clock that
    // was set back from giving a negative number, which would turn huge when made unsigned.
    const uint64_t engaged_days =
        facts.first_engagement != 0 && now > facts.first_engagement
            ? static_cast<uint64_t>((now - facts.first_engagement) / 86400)
            : 0;
    // In the keys' order, after the common parameters (which name "cc" and
    // "cid" too).
    std::string query = facts.common_query;
    // Appends the value as given; one that needs escaping is escaped before it is passed in.
    const auto add = [&query](const char* key, const std::string& value) {
        query += std::string("&") + key + "=" + value;
    };
    add("cc", std::to_string(facts.campaign_code));
    add("cid", facts.client_id);
    add("ed", std::to_string(engaged_days));
    add("fil", std::to_string(facts.files));
    add("fol", std::to_string(facts.folders));
    // Is 1 while no earlier attempt is recorded, and 0 from the second attempt on, restarts
    // included once the time has been saved.
    add("fs", previous_attempt == 0 ? "1" : "0");
    // The server's own id, sent back as it came: only what a query may hold
    // unescaped goes out.
    add("lid", UrlEncodeUnreserved(last_message_id_));
    add("peers", std::to_string(facts.peers));
    add("refs", std::to_string(facts.referred_peers));
    add("ssb", std::to_string(facts.since_install));
    add("trfc", std::to_string(facts.transfers));
    if (facts.has_user) add("uid", std::to_string(facts.user));
    // Trailing slashes are cut so that the path joins with exactly one.
    std::string base = facts.server;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/promo/p.php?" + query;
    DebugLog(LOG_NOTIFICATIONS, "Fetching marketing information from server:  %s", url.c_str());
    std::shared_ptr<PooledHttpConnection> request = host_->NewServerConnection();
    if (!request) return;
    {
        // Set before Send because the completion may run before Send returns. Set afterwards,
        // in_flight_ would overwrite the completion's false and OnTick would wait for a request
        // that is already over.
        std::lock_guard<std::mutex> hold(mutex_);
        answer_.clear();
        in_flight_ = true;
        request_ = request;
    }
    // The completion just stores the body; decoding and adding notifications are left to OnTick. A
    // status other than 200, an oversized body or a shutdown leaves answer_ empty, so later ticks
    // fall through to the interval test.
    const bool sent = request->Send(HttpRequest(HTTP_GET, url), [this](PooledHttpConnection* done) {
        const int32_t status = done->GetStatus();
        const bool stopping = host_->IsShuttingDown();
        std::lock_guard<std::mutex> hold(mutex_);
        // The size is tested before the body is copied, so an oversized answer is not duplicated
        // in memory.
        const size_t size = done->GetResponse().body.size();
        if (!stopping && status == 200 && size <= kMaxAnswerBytes)
            answer_ = done->GetResponse().GetBody();
        else if (!stopping && status == 200)
            DebugLog(LOG_NOTIFICATIONS, "Marketing messages: an answer of %d bytes dropped",
                     static_cast<int>(size));
        else if (!stopping)
            DebugLog(LOG_NOTIFICATIONS, "Fetch marketing messages failure: http response(%d)",
                     status);
        // The connection is let go on the core's next tick, not inside its
        // own completion.
        in_flight_ = false;
    });
    // Undoes the state set before Send; a flag left true would block all later fetches until Stop.
    if (!sent) {
        std::lock_guard<std::mutex> hold(mutex_);
        in_flight_ = false;
        request_.reset();
    }
}

void MarketingNotificationController::ProcessAnswer(std::string body) {
    {
        // Drops the connection that the completion left for the tick.
        std::lock_guard<std::mutex> hold(mutex_);
        request_.reset();
    }
    if (body.size() > kMaxAnswerBytes) return;
    // The zero position makes rfind test the start of the body alone. A first line starting with
    // "begin" is cut together with its newline; if there is no newline the whole body goes, and
    // the empty result is refused below.
    if (body.rfind("begin", 0) == 0) {
        const size_t line_end = body.find('\n');
        body.erase(0, line_end == std::string::npos ? body.size() : line_end + 1);
    }
    ByteVector decoded;
    if (Base64DecodeString(body, decoded) < 0 || decoded.empty()) {
        DebugLog(LOG_NOTIFICATIONS, "Invalid content encoding from marketing message server.");
        return;
    }
    std::string text(decoded.begin(), decoded.end());
    // A bare array is wrapped to fit the form ProcessData reads: [{"id": 7}] becomes { "data":
    // [{"id": 7}] }.
    if (!text.empty() && text[0] == '[') text = "{ \"data\": " + text + " }\n";
    if (!ProcessJson(text)) {
        DebugLog(LOG_NOTIFICATIONS, "Invalid content from marketing message server.");
        return;
    }
    // Reached after a successful parse, so a garbled answer leaves the old time and is fetched
    // again after the retry interval, not a day later.
    downloaded_ = host_->Now();
    host_->RequestSave();
}

// True means the text parsed to a dictionary. ProcessData's result is not passed on, so an answer
// without messages, or with none accepted, still counts as a download.
bool MarketingNotificationController::ProcessJson(const std::string& text) {
    BencJson json(text.data(), text.size());
    const BencodedDict* answer = json.Succeeded() ? json.GetResultDict() : nullptr;
    if (answer == nullptr) {
        // The answer is the server's, not the user's: its length is logged,
        // never its text.
        DebugLog(LOG_NOTIFICATIONS,
                 "MarketingNotificationController::ProcessJson(): Could not parse JSON marketing "
                 "message: %d bytes",
                 static_cast<int>(text.size()));
        return false;
    }
    ProcessData(*answer);
    host_->RequestSave();
    return true;
}

// Returns how many records the owner accepted, or -1 without a "data" list, in which case "lid" is
// not read either.
int MarketingNotificationController::ProcessData(const BencodedDict& answer) {
    const BencodedList* data = answer.GetList("data");
    if (data == nullptr) return -1;
    const BencEntity* lid = answer.Find("lid");
    if (lid != nullptr && lid->IsString()) {
        const std::string id = lid->GetText();
        // An empty or overlong id leaves the previous one in place, so the next query still sends
        // the last usable id.
        if (!id.empty() && id.size() <= kMaxMessageText) last_message_id_ = id;
    }
    int added = 0;
    size_t seen = 0;
    for (size_t i = 0; i < data->GetCount(); ++i) {
        const BencodedDict* message = data->GetDictAt(i);
        if (message == nullptr) continue;
        // Counts dictionaries, including those that turn out invalid, so a flood of bad messages
        // is cut off too. Entries of other kinds are passed over uncounted.
        if (++seen > kMaxMessagesPerAnswer) {
            LogMessage(LOG_NOTIFICATIONS,
                       "Marketing messages: an answer of %d messages, the first %d taken",
                       static_cast<int>(data->GetCount()), static_cast<int>(kMaxMessagesPerAnswer));
            break;
        }
        std::shared_ptr<EventNotification> record = CreateMarketingNotification(host_, *message);
        if (!record) {
            // A message of the server's that this build cannot show.
            DebugLog(LOG_NOTIFICATIONS, "Marketing messages: an invalid message skipped");
            continue;
        }
        // The owner may refuse a record, and a refused one is not counted.
        if (owner_.AddNotification(record)) ++added;
    }
    return added;
}
