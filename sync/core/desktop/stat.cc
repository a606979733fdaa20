/*
 * Collects usage counters and turns usage events into HTTP GET requests to the server that the
 * attached sources name. An event goes from a Send method to Submit, which queues it while the
 * countdown is 0 or more and otherwise passes it to DoSend, which builds the URL and keeps the
 * connection until Forget or Detach releases it. SendStartupEvent opens the queue, and does so
 * only after both Attach and Load. Callbacks are copied out of the shared state under its mutex
 * and called without it. Load and Save carry counters, totals and referred peers from one run to
 * the next.
 */
#include "sync/core/desktop/stat.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "sync/lang/localize.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/settings_file.h"
#include "sync/util/base64.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/platform/platform_texts.h"
#include "sync/util/util_helpers.h"
#include "sync/util/version.h"

namespace {

// The state's counters in the order they are written; "direct" is the
// datagram count the core adds to.
const char* const kCounterKeys[] = {"direct", "relay", "tpr", "ppr",  "fr",   "enf", "eaf",
                                    "ti",     "l",     "la",  "ssfs", "ssfd", "ssfc"};
// Sizes the counters array from the table. Positions matter as well as names: Load and Save use 0
// for "direct", Load also uses 1 for "relay", and AddToCounter treats 0 specially, so new keys
// belong at the end.
constexpr size_t kCounters = sizeof(kCounterKeys) / sizeof(kCounterKeys[0]);
constexpr int64_t kDay = 86400;
// Seconds, so at most one file action event goes out in five minutes.
constexpr int64_t kFileActionInterval = 300;

// The result is 0 to 99, the same range that Load accepts for a stored number.
int32_t DrawRandomNumber() {
    return static_cast<int32_t>(static_cast<uint32_t>(std::rand()) % 100);
}

// Position of the key in kCounterKeys, or -1 for an unknown one; callers that take keys from
// outside must check for -1 before indexing.
int CounterIndex(const char* key) {
    for (size_t i = 0; i < kCounters; ++i)
        if (strcmp(kCounterKeys[i], key) == 0) return static_cast<int>(i);
    return -1;
}

}  // namespace

// The mutex guards the fields up to peers_mutex, which guards the peers alone. The two are never
// held together here, so no lock order between them is needed. The direct, upload and download
// totals are atomics outside this struct.
struct Stat::StoredState {
    std::mutex mutex;
    Sources sources;
    bool attached = false;
    // Top-level entries of the loaded state that IsStateKey does not claim; Save writes them back,
    // so that a load and a save do not lose them.
    BencodedDict kept;
    // Entry 0 is only a copy of direct_bytes_, refreshed by Load and Save; the live value is the
    // atomic.
    uint64_t counters[kCounters] = {};
    bool loaded = false;
    // In the time of Clock, 0 for not yet sent. It is not saved, so the first report of each run
    // is a "startup" again.
    int64_t last_basic = 0;
    // Wall clock seconds, unlike last_basic, because the value is saved and compared in later
    // runs.
    int64_t last_data_transfer = 0;
    int64_t first_engagement = 0;
    int64_t shutdown_time = 0;
    // Before the first file action, every action is sent.
    bool file_action_sent = false;
    int64_t last_file_action = 0;
    // 0 or more: events are queued; -1: they go out at once.
    int32_t countdown = 0;
    int32_t random_number = DrawRandomNumber();
    std::deque<StatEvent> pending;
    // Holds a reference to each connection from just before its Send until its completion, a
    // failed start or Detach.
    std::vector<std::shared_ptr<PooledHttpConnection>> in_flight;
    Performance performance;
    uint64_t upgrade_events = 0;
    std::string upgraded_from;
    // Counts by "category/action", kept even for events that are never sent.
    std::map<std::string, uint64_t> events;
    std::string client_id;
    // Their own lock: the share job adds from its own calls.
    std::mutex peers_mutex;
    std::deque<PeerID> referred_peers;
};

Stat::Stat() : s_(std::make_unique<StoredState>()) {
    // The start time is the one point of the performance record that no setter supplies; the
    // report waits for the others.
    s_->performance.st = static_cast<int64_t>(time(nullptr));
}

Stat::~Stat() {
    Detach();
}

// Returns a copy so that the callbacks run with the mutex free: a callback that came back into
// this object would otherwise lock it twice.
Stat::Sources Stat::CopySources() {
    std::lock_guard<std::mutex> hold(s_->mutex);
    return s_->sources;
}

// Falls back to the cached steady seconds when no clock is attached. Values from here are only
// compared with each other, never with the wall clock times.
int64_t Stat::Clock(const Sources& sources) {
    return sources.clock ? sources.clock() : GetCachedSteadySeconds();
}

// Events made earlier are not sent from here; they stay queued until SendStartupEvent flushes
// them.
void Stat::Attach(Sources sources) {
    std::lock_guard<std::mutex> hold(s_->mutex);
    s_->sources = std::move(sources);
    s_->attached = true;
}

void Stat::Detach() {
    std::vector<std::shared_ptr<PooledHttpConnection>> closing;
    Sources sources;
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        // Emptying the list under the lock means that a completion calling Forget afterwards finds
        // nothing to release. A second Detach, such as the destructor's, finds an empty list too.
        closing.swap(s_->in_flight);
        // The callbacks move into a local declared before the lock, so whatever they hold is
        // destroyed once the mutex is free again.
        sources = std::move(s_->sources);
        s_->sources = Sources();
        s_->attached = false;
    }
    // Closed outside the lock: a completion that is running waits on it.
    for (const auto& connection : closing) connection->Close();
}

void Stat::Load(const BencodedDict& state) {
    BencodedDict kept;
    for (const auto& [key, value] : state)
        if (!IsStateKey(key.c_str())) kept.InsertCopy(key.c_str(), value);
    // Collected in a local while the main mutex is held and stored at the end under peers_mutex,
    // so the two locks do not nest.
    std::deque<PeerID> peers;
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        StoredState& s = *s_;
        s.kept = std::move(kept);
        const BencodedDict* stat = state.GetDict("stat");
        if (stat != nullptr) {
            for (size_t i = 0; i < kCounters; ++i)
                s.counters[i] = static_cast<uint64_t>(stat->GetInt64(kCounterKeys[i], 0));
            // The presence of this one key tells a state with separate totals from an older one,
            // even when its value is 0.
            if (stat->Find("totalUploadBytes") != nullptr) {
                downloaded_.store(static_cast<uint64_t>(stat->GetInt64("totalDownloadDytes", 0)));
                uploaded_.store(static_cast<uint64_t>(stat->GetInt64("totalUploadBytes", 0)));
            } else {
                // A state of before the totals: what was moved is split evenly.
                const uint64_t data = stat->Find("data") != nullptr
                                          ? static_cast<uint64_t>(stat->GetInt64("data", 0))
                                          : s.counters[0] + s.counters[1];
                // Integer halves: 101 bytes moved become 50 down and 50 up.
                downloaded_.store(data / 2);
                uploaded_.store(data / 2);
            }
            // Here and for the next two values, a missing key leaves the current value as it is.
            s.last_data_transfer = stat->GetInt64("lastDataTrasferredTime", s.last_data_transfer);
            s.first_engagement = stat->GetInt64("firstEngagementTime", s.first_engagement);
            const int64_t random = stat->GetInt64("randomNumber", s.random_number);
            // A number outside the draw's range would tell one installation
            // apart.
            if (random >= 0 && random < 100) s.random_number = static_cast<int32_t>(random);
            if (const BencodedDict* refs = stat->GetDict("refs")) {
                if (const BencodedList* list = refs->GetList("peers")) {
                    for (size_t i = 0; i < list->GetCount(); ++i) {
                        const BencodedDict* entry = list->GetAt(i)->AsDict();
                        const PeerID peer(entry != nullptr ? entry->Find("peer_id") : nullptr);
                        // A damaged entry (no 20 bytes) names no peer.
                        if (peer.IsSet()) peers.push_back(peer);
                    }
                }
            }
        } else {
            // A state without the "stat" dictionary has just these two sums at its top level; the
            // upload and download totals are not touched.
            s.counters[0] = static_cast<uint64_t>(state.GetInt64("directTotal", 0));
            s.counters[1] = static_cast<uint64_t>(state.GetInt64("relayTotal", 0));
        }
        // Data was moved but no first time was recorded, so the install time stands in for it.
        // Without a transfer the value stays 0 and NoteDataTransfer sets it later.
        if (s.last_data_transfer != 0 && s.first_engagement == 0)
            s.first_engagement = GetInstallTime();
        // Replaces the live count instead of adding to it, so bytes counted before Load are not
        // part of the result.
        direct_bytes_.store(s.counters[0]);
        s.loaded = true;
    }
    std::lock_guard<std::mutex> hold(s_->peers_mutex);
    s_->referred_peers = std::move(peers);
}

// Appends keys and values to a dictionary that the caller has opened and closes itself; only the
// inner dictionaries begin and end here.
void Stat::Save(SyncSerializer& out) {
    std::deque<PeerID> peers;
    {
        std::lock_guard<std::mutex> hold(s_->peers_mutex);
        peers = s_->referred_peers;
    }
    std::lock_guard<std::mutex> hold(s_->mutex);
    StoredState& s = *s_;
    // Brings the array's copy up to date, since AddToCounter adds direct bytes to the atomic only.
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
    // The spelling of these keys is part of the stored format: Load looks for exactly the same
    // text, so a change on one side alone would lose the value.
    d.AppendString("totalUploadBytes").AppendInt64(static_cast<int64_t>(uploaded_.load()));
    d.AppendString("totalDownloadDytes").AppendInt64(static_cast<int64_t>(downloaded_.load()));
    d.AppendString("randomNumber").AppendInt(s.random_number);
    d.AppendString("refs").AppendRaw("d", 1).AppendString("peers").AppendRaw("l", 1);
    for (const PeerID& peer : peers) {
        d.AppendRaw("d", 1).AppendString("peer_id");
        d.AppendBytes({peer.bytes, PeerID::kSize});
        d.AppendRaw("e", 1);
    }
    // Closes the "peers" list and the "refs" dictionary; the single "e" after it closes "stat".
    // The kept entries that follow are therefore siblings of "stat".
    d.AppendRaw("ee", 2);
    d.AppendRaw("e", 1);
    for (const auto& [key, value] : s.kept) {
        out.AppendString(key.c_str());
        out.AppendEntity(value);
    }
}

// Each setter stores its point and then calls ReportPerformance after releasing the mutex, which
// that method takes itself. The points may arrive in any order; the last missing one triggers the
// event.
void Stat::SetLoadStart(int64_t when) {
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        s_->performance.slct = when;
    }
    ReportPerformance();
}

void Stat::SetLoadEnd(int64_t when) {
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        s_->performance.clt = when;
    }
    ReportPerformance();
}

void Stat::SetWindowShown(int64_t when) {
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        // Once the record has gone out, showing the window again must not replace the time that
        // was reported.
        if (s_->performance.sent) return;
        s_->performance.wot = when;
    }
    ReportPerformance();
}

// Point 0 sets uilt and point 1 sets uifdt; any other number is ignored and triggers no report.
void Stat::SetPagePoint(int32_t point, int64_t when) {
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        if (point == 0)
            s_->performance.uilt = when;
        else if (point == 1)
            s_->performance.uifdt = when;
        else
            return;
    }
    ReportPerformance();
}

void Stat::SetUserAgent(const std::string& agent) {
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        // A page's text, kept to what a user agent is.
        s_->performance.ua = agent.substr(0, 512);
    }
    ReportPerformance();
}

void Stat::ReportPerformance() {
    const Sources sources = CopySources();
    // For a minimized start the record is never sent, however many points are set.
    if (sources.started_minimized && sources.started_minimized()) return;
    Performance record;
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        Performance& p = s_->performance;
        // A zero time or an empty agent means that the point is still missing. The check and the
        // setting of "sent" share one lock, so two setters that finish the record together still
        // send one event.
        if (p.sent || p.st == 0 || p.slct == 0 || p.clt == 0 || p.wot == 0 || p.uilt == 0 ||
            p.uifdt == 0 || p.ua.empty())
            return;
        p.sent = true;
        record = p;
    }
    StatEvent event;
    event.name = "syncPerformance";
    event.action = "startup";
    BencodedDict params;
    params.SetInt64("st", record.st);
    params.SetInt64("slct", record.slct);
    params.SetInt64("wot", record.wot);
    params.SetInt64("uilt", record.uilt);
    params.SetInt64("clt", record.clt);
    params.SetInt64("uifdt", record.uifdt);
    params.SetText("ua", record.ua);
    event.params = std::move(params);
    events_sent_.fetch_add(1);
    Submit(std::move(event), true);
}

Stat::Performance Stat::GetPerformance() {
    std::lock_guard<std::mutex> hold(s_->mutex);
    return s_->performance;
}

// The gate for every event: it stamps the creation time, then queues, drops or sends. Callers must
// not hold the mutex, as it is taken here and again in DoSend.
void Stat::Submit(StatEvent event, bool add_statistics) {
    // Stamped before queuing, so an event that waits reports when it happened and not when it was
    // flushed.
    event.created = static_cast<int64_t>(time(nullptr));
    Sources sources;
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        StoredState& s = *s_;
        // A full queue gives up its oldest event for the new one. The return comes before
        // add_statistics is looked at.
        if (s.countdown >= 0) {
            // Queued as made: whether it may be sent is asked at the flush.
            if (s.pending.size() >= kMaxPending) s.pending.pop_front();
            s.pending.push_back(std::move(event));
            return;
        }
        // Reached only with the queue open: events made after Detach are dropped here, while those
        // made before the first flush were queued above.
        if (!s.attached) return;
        sources = s.sources;
    }
    // Both are asked before the statistics are gathered, which spares the snapshot when nothing
    // can be sent. DoSend asks again because flushed events reach it directly.
    if (!sources.enabled || !sources.enabled()) return;
    if (!sources.server || sources.server().empty()) return;
    if (add_statistics) {
        BencodedDict params;
        // Only dictionary parameters can be extended; a value of another kind would be replaced by
        // the statistics below.
        if (event.params.IsDict()) params.CopyFrom(*event.params.AsDict());
        params.SetInt64("data", static_cast<int64_t>(uploaded_.load() + downloaded_.load()));
        int64_t last_transfer = 0;
        {
            std::lock_guard<std::mutex> hold(s_->mutex);
            last_transfer = s_->last_data_transfer;
            // Each of these names must also stand in kCounterKeys, because the index is used
            // without a check for -1.
            for (const char* key : {"l", "la", "ssfs", "ssfd", "ssfc"})
                params.SetInt64(key, static_cast<int64_t>(s_->counters[CounterIndex(key)]));
        }
        // True for a transfer 86399 seconds ago, false at 86400 and when no transfer was ever
        // noted.
        params.SetBool("odeu", last_transfer != 0 &&
                                   static_cast<int64_t>(time(nullptr)) - last_transfer < kDay);
        params.SetText("lang", GetUILanguageCode());
        if (sources.snapshot) sources.snapshot(&params);
        event.params = std::move(params);
    }
    DoSend(event);
}

// Sends one event or drops it; nothing is queued again or retried here, so every failed condition
// loses the event.
void Stat::DoSend(const StatEvent& event) {
    Sources sources;
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        if (!s_->attached) return;
        sources = s_->sources;
    }
    if (!sources.enabled || !sources.enabled()) return;
    if (!sources.state_loaded || !sources.state_loaded()) return;
    std::string url = sources.server ? sources.server() : std::string();
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.empty()) return;
    // Dictionary parameters become top-level fields of the request. Any other value, such as a
    // list from a page event, goes under "extra", and an absent one adds nothing.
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
    // The encoded buffer is ours to free, and its text has been copied into the URL by now.
    free(encoded);
    std::shared_ptr<PooledHttpConnection> connection =
        CreateHttpClientConnection(sources.client ? sources.client() : nullptr);
    if (!connection) return;
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        // A server that never answers holds no more than this many requests.
        if (s_->in_flight.size() >= kMaxInFlight) return;
        // Listed before Send, because the completion may run at once: added later, the entry would
        // miss its Forget and stay in the list.
        s_->in_flight.push_back(connection);
    }
    // The connection never outlives this object: Detach (at the latest in
    // the destructor) closes it, and a closed connection calls nothing.
    if (!connection->Send(HttpRequest(HTTP_GET, url),
                          [this](PooledHttpConnection* done) { Forget(done); })) {
        // The request did not start, so the entry just added is taken out again and does not use
        // up a place under kMaxInFlight.
        Forget(connection.get());
        return;
    }
    DebugLog(LOG_CORE, "Stat: sent usage event %s/%s", event.name.c_str(), event.action.c_str());
}

// Matches by address and does nothing for a connection that is no longer listed, as after Detach
// has taken the whole list.
void Stat::Forget(PooledHttpConnection* done) {
    std::shared_ptr<PooledHttpConnection> finished;
    std::lock_guard<std::mutex> hold(s_->mutex);
    auto& list = s_->in_flight;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() != done) continue;
        // Released after the lock: closing a connection may wait on it.
        finished = std::move(*it);
        list.erase(it);
        break;
    }
}

void Stat::SendMade(const char* name, const char* action, int32_t id, BencodedDict params,
                    bool add_statistics) {
    // Counts events made, whether they are then sent, queued or dropped.
    events_sent_.fetch_add(1);
    StatEvent event;
    event.name = name;
    event.action = action;
    event.id = id;
    event.params = std::move(params);
    Submit(std::move(event), add_statistics);
}

void Stat::SendBasic(const char* action) {
    StatEvent event;
    event.name = "syncBasic";
    event.action = action;
    events_sent_.fetch_add(1);
    Submit(std::move(event), true);
}

// Meant to be called repeatedly: each call uses up one step of the countdown, and the call that
// finds 0 opens the queue, flushes it and goes on to the daily report.
void Stat::SendStartupEvent() {
    Sources sources;
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        if (!s_->attached || !s_->loaded) return;
        sources = s_->sources;
    }
    // Checked before the queue is taken, since DoSend drops events while the state is not loaded
    // and a flush now would lose them.
    if (!sources.state_loaded || !sources.state_loaded()) return;
    if (sources.shutting_down && sources.shutting_down()) return;
    const int64_t now = Clock(sources);
    std::deque<StatEvent> flushed;
    bool send = false;
    const char* action = "checkin";
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        StoredState& s = *s_;
        if (s.countdown > 0) {
            --s.countdown;
            return;
        }
        if (s.countdown == 0) {
            // Set before SendBasic runs below, otherwise Submit would queue the report instead of
            // sending it.
            s.countdown = -1;
            flushed.swap(s.pending);
        }
        // More than a day must have passed: after a report at 1000 the next one is due at 87401,
        // not at 87400. The time is set under the same lock, so a second caller does not report
        // again.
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
    const int64_t now = Clock(CopySources());
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        s_->shutdown_time = now;
        // Counts as the day's report, so a late SendStartupEvent adds no "checkin" after the
        // shutdown.
        s_->last_basic = now;
    }
    SendBasic("shutdown");
}

bool Stat::IsShutdownReportDone() {
    // Only whether a request is still out: the caller bounds its wait from
    // when it begins, since the folders' shutdown before it can take longer
    // than that bound on a busy machine, and the request cannot complete
    // while the shutdown holds the core.
    std::lock_guard<std::mutex> hold(s_->mutex);
    // The list covers requests of every kind, so another event still under way also delays the
    // answer; with nothing sent it is true at once.
    return s_->in_flight.empty();
}

// Discards only what is still queued; requests already in flight go on.
void Stat::CancelPending() {
    std::lock_guard<std::mutex> hold(s_->mutex);
    s_->pending.clear();
}

// Adds no statistics and leaves events_sent_ alone; the install and upgrade callers keep their own
// counts.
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
        std::lock_guard<std::mutex> hold(s_->mutex);
        s_->upgrade_events += 1;
        s_->upgraded_from = previous_version ? previous_version : "";
    }
    SendBasicText("upgrade", "pv", previous_version != nullptr ? previous_version : "");
}

uint64_t Stat::GetUpgradeEventsSent() {
    std::lock_guard<std::mutex> hold(s_->mutex);
    return s_->upgrade_events;
}

std::string Stat::GetUpgradedFrom() {
    std::lock_guard<std::mutex> hold(s_->mutex);
    return s_->upgraded_from;
}

// Clears the counters, times and draw. The referred peers, kept entries, queued events and
// performance record stay.
void Stat::Reset() {
    direct_bytes_.store(0);
    uploaded_.store(0);
    downloaded_.store(0);
    std::lock_guard<std::mutex> hold(s_->mutex);
    StoredState& s = *s_;
    for (uint64_t& counter : s.counters) counter = 0;
    // With this false and the countdown at 0 below, new events queue up again until another Load
    // and the next SendStartupEvent.
    s.loaded = false;
    s.last_basic = 0;
    s.last_data_transfer = 0;
    s.first_engagement = 0;
    s.shutdown_time = 0;
    s.file_action_sent = false;
    s.last_file_action = 0;
    s.countdown = 0;
    s.random_number = DrawRandomNumber();
}

void Stat::SendEvent(const char* category, const char* action) {
    events_sent_.fetch_add(1);
    const std::string name = std::string(category) + "/" + action;
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        auto& events = s_->events;
        // At the limit a new name is no longer counted, while names already present go on
        // counting. This bounds the map; the event itself is submitted either way.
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
    // A page may pass any kind of value; DoSend decides how it is placed in the request.
    if (extra != nullptr) event.params = *extra;
    Submit(std::move(event), false);
}

uint64_t Stat::GetEventCount(const char* category, const char* action) {
    std::lock_guard<std::mutex> hold(s_->mutex);
    const auto found = s_->events.find(std::string(category) + "/" + action);
    return found != s_->events.end() ? found->second : 0;
}

void Stat::SendSelectiveSyncModeEvent(bool mode, int32_t source) {
    BencodedDict params;
    params.SetBool("mode", mode);
    params.SetBool("m", source != 0);
    SendMade("syncSS", "changeMode", kEventId, std::move(params), false);
}

void Stat::SendFileActionEvent(const char* action) {
    const int64_t now = Clock(CopySources());
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        // The flag is needed beside the time: with the clock at 100 and last_file_action still 0,
        // 100 - 0 < 300 would hold back the first action. An action exactly 300 seconds after the
        // last one sent goes out.
        if (s_->file_action_sent && now - s_->last_file_action < kFileActionInterval) return;
        s_->file_action_sent = true;
        // Moved only by an action that is sent, so a steady stream still yields one event per
        // interval instead of pushing the next one away.
        s_->last_file_action = now;
    }
    BencodedDict params;
    params.SetText("fa", action);
    SendMade("syncSS", "fileAction", kEventId, std::move(params), false);
}

void Stat::SendSyncMFEvent(const char* type) {
    BencodedDict params;
    params.SetText("t", type);
    SendMade("syncMF", "create", kEventId, std::move(params), false);
}

void Stat::SendShareFileSentEvent(const std::string& way, bool several) {
    BencodedDict params;
    params.SetText("way", way);
    params.SetBool("blk", several);
    SendMade("SyncShareFile", "send", kEventId, std::move(params), true);
}

void Stat::SendShareFileReceivedEvent(const std::string& way) {
    BencodedDict params;
    params.SetText("way", way);
    SendMade("SyncShareFile", "receive", kEventId, std::move(params), true);
}

// A number that stands for the link without containing it: the first four bytes of its SHA-1,
// highest first, so 01 02 03 04 gives 16909060. It is 0, meaning no id, for an empty link or one
// whose last character is not "1" to "5".
uint32_t Stat::ComputeLinkId(const std::string& link) {
    if (link.empty() || link.back() < '1' || link.back() > '5') return 0;
    std::unique_ptr<BaseHash> sha1 = CreateSha1();
    sha1->Update(link.data(), link.size());
    const ByteVector digest = sha1->Final();
    if (digest.size() < 4) return 0;
    return (static_cast<uint32_t>(digest[0]) << 24) | (static_cast<uint32_t>(digest[1]) << 16) |
           (static_cast<uint32_t>(digest[2]) << 8) | static_cast<uint32_t>(digest[3]);
}

// Coarsens a size to its two leading digits, rounding down: 12345 stops at unit 1000 and gives
// 12000, and 999 gives 990. Sizes from 1 to 100 become 100, and 0 stays 0.
uint64_t Stat::RoundLinkSize(uint64_t size) {
    if (size == 0) return 0;
    if (size <= 100) return 100;
    uint64_t unit = 1;
    while (size / unit >= 100) unit *= 10;
    return size / unit * unit;
}

void Stat::SendShareLinkEvent(const ShareLink& link) {
    // Counted before the id is checked, so links that send no event are in the counter too.
    AddToCounter("l");
    const uint32_t id = ComputeLinkId(link.link);
    // A managed link is reported even without an id, with "lid" 0; a regular one is not.
    if (id == 0 && !link.managed) return;
    BencodedDict params;
    params.SetInt64("lid", id);
    params.SetText("type", link.type);
    params.SetText("access", link.access);
    params.SetInt64("exp_time", link.exp_time);
    params.SetInt64("uses_limit", link.uses_limit);
    params.SetBool("approvals", link.approvals);
    params.SetText("ft", link.managed ? "managed" : "regular");
    params.SetInt64("sz", static_cast<int64_t>(RoundLinkSize(link.size)));
    SendMade("syncShareLink", "created", kLinkEventId, std::move(params), false);
}

void Stat::SendShareLinkAddedEvent(const std::string& link, bool added, const std::string& reason) {
    // Only successful additions count, with or without an id, while the event below also reports
    // failed ones.
    if (added) AddToCounter("la");
    const uint32_t id = ComputeLinkId(link);
    if (id == 0) return;
    BencodedDict params;
    params.SetInt64("lid", id);
    params.SetBool("added", added);
    // The page's text: a reason is a word or two.
    params.SetText("reason", reason.substr(0, 256));
    SendMade("syncShareLink", "added", kLinkEventId, std::move(params), false);
}

void Stat::SendShareLinkApprovedEvent(const std::string& link, bool approved) {
    const uint32_t id = ComputeLinkId(link);
    if (id == 0) return;
    BencodedDict params;
    params.SetInt64("lid", id);
    params.SetBool("approved", approved);
    SendMade("syncShareLink", "approved", kLinkEventId, std::move(params), false);
}

void Stat::AddToCounter(const char* key, uint64_t count) {
    const int index = CounterIndex(key);
    if (index < 0) return;
    // Direct bytes go to an atomic, so adding them takes no lock; GetCounter reads the same
    // atomic.
    if (index == 0) {
        direct_bytes_.fetch_add(count);
        return;
    }
    std::lock_guard<std::mutex> hold(s_->mutex);
    s_->counters[index] += count;
}

uint64_t Stat::GetCounter(const char* key) {
    const int index = CounterIndex(key);
    if (index < 0) return 0;
    if (index == 0) return direct_bytes_.load();
    std::lock_guard<std::mutex> hold(s_->mutex);
    return s_->counters[index];
}

void Stat::NoteDataTransfer() {
    const int64_t now = GetCachedWallSeconds();
    std::lock_guard<std::mutex> hold(s_->mutex);
    s_->last_data_transfer = now;
    // Set by the first transfer only; later ones move just the last time.
    if (s_->first_engagement == 0) s_->first_engagement = now;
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
    std::lock_guard<std::mutex> hold(s_->mutex);
    return s_->first_engagement;
}

int32_t Stat::GetRandomNumber() {
    std::lock_guard<std::mutex> hold(s_->mutex);
    return s_->random_number;
}

void Stat::AddReferredPeer(const PeerID& peer) {
    if (!peer.IsSet()) return;
    const Sources sources = CopySources();
    // Asked before the peers' mutex is taken: the folders' peers are read
    // under the core lock, which a caller may hold already.
    if (sources.is_folder_peer && sources.is_folder_peer(peer)) return;
    std::lock_guard<std::mutex> hold(s_->peers_mutex);
    auto& peers = s_->referred_peers;
    // A known peer keeps its place and is not moved to the back, so at the limit the peer that was
    // added first is the one dropped.
    for (const PeerID& known : peers)
        if (memcmp(known.bytes, peer.bytes, PeerID::kSize) == 0) return;
    peers.push_back(peer);
    while (peers.size() > kMaxReferredPeers) peers.pop_front();
}

size_t Stat::CountReferredPeers() {
    std::lock_guard<std::mutex> hold(s_->peers_mutex);
    return s_->referred_peers.size();
}

std::map<std::string, std::string> Stat::GetCommonParameters() {
    const Sources sources = CopySources();
    std::string client_id;
    {
        std::lock_guard<std::mutex> hold(s_->mutex);
        // Read until known, then kept for the life of the core.
        client_id = s_->client_id;
    }
    // The source is called without the lock, so two early callers may both ask it. An empty answer
    // is not final: the next call asks again.
    if (client_id.empty() && sources.client_id) {
        client_id = sources.client_id();
        std::lock_guard<std::mutex> hold(s_->mutex);
        s_->client_id = client_id;
    }
    // Made at the program's start; a core without one (another core of the
    // process) sends the parameters with it empty.
    if (client_id.empty()) DebugLog(LOG_CORE, "Stat: no client id yet");
    std::map<std::string, std::string> params;
    params["pl"] = GetOSName();
    params["v"] = std::to_string(Version::GetCurrent().ToPacked());
    params["lang"] = GetUILanguageCode();
    params["sysver"] = sources.os_version ? sources.os_version() : std::string();
    params["b"] = "sync";
    // GetRandomNumber takes the mutex itself, so it must be free at this point.
    params["rn"] = std::to_string(GetRandomNumber());
    params["cc"] = std::to_string(sources.campaign_code ? sources.campaign_code() : 0);
    params["cid"] = client_id;
    return params;
}

std::string Stat::GetCommonParametersQuery() {
    std::string query;
    // The map yields its keys in sorted order, so the query begins with "b=sync&cc=" whatever the
    // order of the assignments above.
    for (const auto& [key, value] : GetCommonParameters()) {
        if (!query.empty()) query += "&";
        query += key + "=" + value;
    }
    return query;
}
