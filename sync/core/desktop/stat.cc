#include "sync/core/desktop/stat.h"

#include <cstdlib>
#include <ctime>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"

namespace {

// The state's counters in the order they are written; "direct" is the
// datagram count the core adds to, the others are kept as stored.
const char* const kCounterKeys[] = {"direct", "relay", "tpr", "ppr",  "fr",   "enf", "eaf",
                                    "ti",     "l",     "la",  "ssfs", "ssfd", "ssfc"};
constexpr size_t kCounters = sizeof(kCounterKeys) / sizeof(kCounterKeys[0]);
constexpr int64_t kDay = 86400;

int32_t DrawRandomNumber() {
    return static_cast<int32_t>(static_cast<uint32_t>(std::rand()) % 100);
}

}  // namespace

struct Stat::StoredState {
    std::mutex mutex;
    Sources sources;
    bool attached = false;
    BencodedDict kept;
    uint64_t counters[kCounters] = {};
    bool loaded = false;
    int64_t last_basic = 0;
    int64_t last_data_transfer = 0;
    int64_t first_engagement = 0;
    int64_t shutdown_time = 0;
    // 0 or more: events are queued; -1: they go out at once.
    int32_t countdown = 0;
    int32_t random_number = DrawRandomNumber();
    std::deque<StatEvent> pending;
    std::vector<std::shared_ptr<PooledHttpConnection>> in_flight;
    Performance performance;
    uint64_t upgrade_events = 0;
    std::string upgraded_from;
    std::map<std::string, uint64_t> events;
};

Stat::StoredState& Stat::Stored() {
    static StoredState state;
    return state;
}

void Stat::Attach(Sources sources) {
    std::lock_guard<std::mutex> hold(Stored().mutex);
    Stored().sources = std::move(sources);
    Stored().attached = true;
}

void Stat::Detach() {
    std::vector<std::shared_ptr<PooledHttpConnection>> closing;
    Sources sources;
    {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        closing.swap(Stored().in_flight);
        sources = std::move(Stored().sources);
        Stored().sources = Sources();
        Stored().attached = false;
    }
    // Closed outside the lock: a completion that is running waits on it.
    for (const auto& connection : closing) connection->Close();
}

void Stat::Load(const BencodedDict& state) {
    BencodedDict kept;
    for (const auto& [key, value] : state)
        if (!IsStateKey(key.c_str())) kept.InsertCopy(key.c_str(), value);
    std::lock_guard<std::mutex> hold(Stored().mutex);
    StoredState& s = Stored();
    s.kept = std::move(kept);
    const BencodedDict* stat = state.GetDict("stat");
    if (stat != nullptr) {
        for (size_t i = 0; i < kCounters; ++i)
            s.counters[i] = static_cast<uint64_t>(stat->GetInt64(kCounterKeys[i], 0));
        if (stat->Find("totalUploadBytes") != nullptr) {
            downloaded_.store(static_cast<uint64_t>(stat->GetInt64("totalDownloadDytes", 0)));
            uploaded_.store(static_cast<uint64_t>(stat->GetInt64("totalUploadBytes", 0)));
        } else {
            // A state of before the totals: what was moved is split evenly.
            const uint64_t data = stat->Find("data") != nullptr
                                      ? static_cast<uint64_t>(stat->GetInt64("data", 0))
                                      : s.counters[0] + s.counters[1];
            downloaded_.store(data / 2);
            uploaded_.store(data / 2);
        }
        s.last_data_transfer = stat->GetInt64("lastDataTrasferredTime", s.last_data_transfer);
        s.first_engagement = stat->GetInt64("firstEngagementTime", s.first_engagement);
        const int64_t random = stat->GetInt64("randomNumber", s.random_number);
        // A number outside the draw's range would tell one installation apart.
        if (random >= 0 && random < 100) s.random_number = static_cast<int32_t>(random);
    } else {
        s.counters[0] = static_cast<uint64_t>(state.GetInt64("directTotal", 0));
        s.counters[1] = static_cast<uint64_t>(state.GetInt64("relayTotal", 0));
    }
    direct_bytes_.store(s.counters[0]);
    s.loaded = true;
}

void Stat::Save(SyncSerializer& out) {
    std::lock_guard<std::mutex> hold(Stored().mutex);
    StoredState& s = Stored();
    s.counters[0] = direct_bytes_.load();
    out.AppendString("stat");
    SyncSerializer& d = out;
    d.AppendRaw("d", 1);
    for (size_t i = 0; i < kCounters; ++i) {
        d.AppendString(kCounterKeys[i]);
        d.AppendInt64(static_cast<int64_t>(s.counters[i]));
    }
    d.AppendString("lastDataTrasferredTime").AppendInt64(s.last_data_transfer);
    d.AppendString("firstEngagementTime").AppendInt64(s.first_engagement);
    d.AppendString("totalUploadBytes").AppendInt64(static_cast<int64_t>(uploaded_.load()));
    d.AppendString("totalDownloadDytes").AppendInt64(static_cast<int64_t>(downloaded_.load()));
    d.AppendString("randomNumber").AppendInt(s.random_number);
    d.AppendString("refs").AppendRaw("d", 1).AppendString("peers").AppendRaw("lee", 3);
    d.AppendRaw("e", 1);
    for (const auto& [key, value] : s.kept) {
        out.AppendString(key.c_str());
        out.AppendEntity(value);
    }
}

void Stat::ReportPerformance(const Performance& record) {
    std::lock_guard<std::mutex> hold(Stored().mutex);
    Stored().performance = record;
}

Stat::Performance Stat::GetPerformance() {
    std::lock_guard<std::mutex> hold(Stored().mutex);
    return Stored().performance;
}

void Stat::Submit(StatEvent event, bool add_statistics) {
    event.created = static_cast<int64_t>(time(nullptr));
    Sources sources;
    {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        StoredState& s = Stored();
        if (s.countdown >= 0) {
            // Queued as made: whether it may be sent is asked at the flush.
            if (s.pending.size() >= kMaxPending) s.pending.pop_front();
            s.pending.push_back(std::move(event));
            return;
        }
        if (!s.attached) return;
        sources = s.sources;
    }
    if (!sources.enabled || !sources.enabled()) return;
    if (!sources.server || sources.server().empty()) return;
    if (add_statistics) {
        BencodedDict params;
        if (event.params.IsDict()) params.CopyFrom(*event.params.AsDict());
        params.SetInt64("data", static_cast<int64_t>(uploaded_.load() + downloaded_.load()));
        int64_t last_transfer = 0;
        {
            std::lock_guard<std::mutex> hold(Stored().mutex);
            last_transfer = Stored().last_data_transfer;
        }
        params.SetBool("odeu", last_transfer != 0 &&
                                   static_cast<int64_t>(time(nullptr)) - last_transfer < kDay);
        if (sources.snapshot) sources.snapshot(&params);
        event.params = std::move(params);
    }
    DoSend(event);
}

void Stat::DoSend(const StatEvent& event) {
    Sources sources;
    {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        if (!Stored().attached) return;
        sources = Stored().sources;
    }
    if (!sources.enabled || !sources.enabled()) return;
    if (!sources.state_loaded || !sources.state_loaded()) return;
    std::string url = sources.server ? sources.server() : std::string();
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.empty()) return;
    BencodedDict request;
    if (event.params.IsDict())
        request.CopyFrom(*event.params.AsDict());
    else if (event.params.GetType() != BENC_NONE)
        request.InsertCopy("extra", event.params);
    request.SetText("eventName", event.name.c_str());
    request.SetText("action", event.action.c_str());
    request.SetInt64("ts", event.created);
    if (sources.common_fields) sources.common_fields(event.created, &request);
    const std::string json = BencEntity::ToJsonString(request);
    char* encoded = Base64Encode(json.data(), json.size());
    // Base64's "+", "/" and "=" are encoded, so the server reads the text
    // the event was written as.
    url += "/e?i=" + std::to_string(event.id) +
           "&e=" + UrlEncodeUnreserved(encoded != nullptr ? encoded : "");
    free(encoded);
    std::shared_ptr<PooledHttpConnection> connection =
        CreateHttpClientConnection(sources.client ? sources.client() : nullptr);
    if (!connection) return;
    {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        // A server that never answers holds no more than this many requests.
        if (Stored().in_flight.size() >= kMaxInFlight) return;
        Stored().in_flight.push_back(connection);
    }
    if (!connection->Send(HttpRequest(HTTP_GET, url),
                          [](PooledHttpConnection* done) { Forget(done); })) {
        Forget(connection.get());
        return;
    }
    DebugLog(LOG_CORE, "Stat: sent usage event %s/%s", event.name.c_str(), event.action.c_str());
}

void Stat::Forget(PooledHttpConnection* done) {
    std::shared_ptr<PooledHttpConnection> finished;
    std::lock_guard<std::mutex> hold(Stored().mutex);
    auto& list = Stored().in_flight;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() != done) continue;
        // Released after the lock: closing a connection may wait on it.
        finished = std::move(*it);
        list.erase(it);
        break;
    }
}

void Stat::SendBasic(const char* action) {
    StatEvent event;
    event.name = "syncBasic";
    event.action = action;
    events_sent_.fetch_add(1);
    Submit(std::move(event), true);
}

void Stat::SendStartupEvent() {
    Sources sources;
    {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        if (!Stored().attached || !Stored().loaded) return;
        sources = Stored().sources;
    }
    if (!sources.state_loaded || !sources.state_loaded()) return;
    if (sources.shutting_down && sources.shutting_down()) return;
    const int64_t now = sources.clock ? sources.clock() : GetCachedSteadySeconds();
    std::deque<StatEvent> flushed;
    bool send = false;
    const char* action = "checkin";
    {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        StoredState& s = Stored();
        if (s.countdown > 0) {
            --s.countdown;
            return;
        }
        if (s.countdown == 0) {
            s.countdown = -1;
            flushed.swap(s.pending);
        }
        if (s.last_basic == 0 || now - s.last_basic > kDay) {
            if (s.last_basic == 0) action = "startup";
            s.last_basic = now;
            send = true;
        }
    }
    // Queued events carry only their own parameters; "send_statistics" is
    // asked now, so what was queued while it was off is dropped.
    for (const StatEvent& event : flushed) DoSend(event);
    if (send) SendBasic(action);
}

void Stat::SendShutdownEvent() {
    Sources sources;
    {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        sources = Stored().sources;
    }
    const int64_t now = sources.clock ? sources.clock() : GetCachedSteadySeconds();
    {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        Stored().shutdown_time = now;
        Stored().last_basic = now;
    }
    SendBasic("shutdown");
}

bool Stat::IsShutdownReportDone() {
    Sources sources;
    {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        if (Stored().in_flight.empty()) return true;
        sources = Stored().sources;
    }
    const int64_t now = sources.clock ? sources.clock() : GetCachedSteadySeconds();
    std::lock_guard<std::mutex> hold(Stored().mutex);
    return now - Stored().shutdown_time > 5;
}

void Stat::CancelPending() {
    std::lock_guard<std::mutex> hold(Stored().mutex);
    Stored().pending.clear();
}

void Stat::SendBasicText(const char* action, const char* key, const char* value) {
    StatEvent event;
    event.name = "syncBasic";
    event.action = action;
    BencodedDict params;
    params.SetText(key, value);
    event.params = std::move(params);
    Submit(std::move(event), false);
}

void Stat::SendInstallEvent(const char* type) {
    install_events_.fetch_add(1);
    SendBasicText("install", "type", type != nullptr ? type : "regular");
}

void Stat::SendUpgradeEvent(const char* previous_version) {
    {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        Stored().upgrade_events += 1;
        Stored().upgraded_from = previous_version ? previous_version : "";
    }
    SendBasicText("upgrade", "pv", previous_version != nullptr ? previous_version : "");
}

uint64_t Stat::GetUpgradeEventsSent() {
    std::lock_guard<std::mutex> hold(Stored().mutex);
    return Stored().upgrade_events;
}

std::string Stat::GetUpgradedFrom() {
    std::lock_guard<std::mutex> hold(Stored().mutex);
    return Stored().upgraded_from;
}

void Stat::Reset() {
    direct_bytes_.store(0);
    uploaded_.store(0);
    downloaded_.store(0);
    std::lock_guard<std::mutex> hold(Stored().mutex);
    StoredState& s = Stored();
    for (uint64_t& counter : s.counters) counter = 0;
    s.loaded = false;
    s.last_basic = 0;
    s.last_data_transfer = 0;
    s.first_engagement = 0;
    s.shutdown_time = 0;
    s.countdown = 0;
    s.random_number = DrawRandomNumber();
}

void Stat::SendEvent(const char* category, const char* action) {
    events_sent_.fetch_add(1);
    const std::string name = std::string(category) + "/" + action;
    {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        auto& events = Stored().events;
        if (events.size() < kMaxCountedNames || events.count(name) != 0) events[name] += 1;
    }
    DebugLog(LOG_CORE, "Stat: usage event %s", name.c_str());
    StatEvent event;
    event.name = category;
    event.action = action;
    Submit(std::move(event), false);
}

void Stat::SendPageEvent(const std::string& name, const std::string& action,
                         const BencEntity* extra, bool link_event) {
    events_sent_.fetch_add(1);
    StatEvent event;
    event.name = name;
    event.action = action;
    event.id = link_event ? kLinkEventId : kEventId;
    if (extra != nullptr) event.params = *extra;
    Submit(std::move(event), false);
}

uint64_t Stat::GetEventCount(const char* category, const char* action) {
    std::lock_guard<std::mutex> hold(Stored().mutex);
    const auto found = Stored().events.find(std::string(category) + "/" + action);
    return found != Stored().events.end() ? found->second : 0;
}

void Stat::SendSelectiveSyncModeEvent(bool mode, int32_t source) {
    events_sent_.fetch_add(1);
    StatEvent event;
    event.name = "syncSS";
    event.action = "changeMode";
    BencodedDict params;
    params.SetBool("mode", mode);
    params.SetBool("m", source != 0);
    event.params = std::move(params);
    Submit(std::move(event), false);
}

void Stat::NoteDataTransfer() {
    const int64_t now = GetCachedWallSeconds();
    std::lock_guard<std::mutex> hold(Stored().mutex);
    Stored().last_data_transfer = now;
    if (Stored().first_engagement == 0) Stored().first_engagement = now;
}

void Stat::AddUploaded(uint64_t bytes) {
    uploaded_.fetch_add(bytes);
    NoteDataTransfer();
}

void Stat::AddDownloaded(uint64_t bytes) {
    downloaded_.fetch_add(bytes);
    NoteDataTransfer();
}

int64_t Stat::GetFirstEngagementTime() {
    std::lock_guard<std::mutex> hold(Stored().mutex);
    return Stored().first_engagement;
}

int32_t Stat::GetRandomNumber() {
    std::lock_guard<std::mutex> hold(Stored().mutex);
    return Stored().random_number;
}
