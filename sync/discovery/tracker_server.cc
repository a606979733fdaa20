/*
 * Keeps one tracker reachable over several candidate connections, uTP or TCP to its IPv4 or IPv6
 * address, and talks over the best one that is up. A lower connection index is better, and
 * current_ is the index in use or NONE. StartConnecting and the upgrade task open sockets, whose
 * events come back through OnConnected, OnMessage and OnClosed; these update the records and
 * report to the listener through SetState. The server must be owned by a shared_ptr, as the events
 * and SetState call shared_from_this to outlive a listener that lets it go.
 */
#include "sync/discovery/tracker_server.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/discovery/delay_task.h"
#include "sync/logging/pnlog.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/network_interfaces.h"
#include "sync/net/outgoing_connection_builder.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace Tracker {

namespace {

// Indexed by connection index for GetAddressFamily, so the entries must stay in the order of the
// index constants.
constexpr int32_t kFamilies[4] = {2, 30, 30, 2};

bool IsUtpIndex(int32_t index) {
    return index == UTP_V4 || index == UTP_V6;
}

const char* TransportText(int32_t index) {
    return IsUtpIndex(index) ? "uTP" : "TCP";
}

// The error name is written even for code 0, while msg appears only when there is a text. A text
// can outlast its code, because a refused attempt clears the code and keeps the text.
void AddRecord(BencodedDict& out, const char* name, const Server::Connection& record) {
    BencEntity* entity = out.AddDict(name);
    BencodedDict* dict = entity != nullptr ? entity->AsDict() : nullptr;
    if (dict == nullptr) return;
    dict->SetInt("t", static_cast<int32_t>(record.last_change));
    dict->SetText("error", SyncErrorToName(static_cast<SYNC_ERROR>(record.error_code)).c_str());
    if (!record.error_text.empty()) dict->SetText("msg", ("error: " + record.error_text).c_str());
}

}  // namespace

namespace {

// The socket whose event is running on this thread, for DropSocket. Kept
// apart from the server, which the event may destroy.
thread_local const SyncMessageSocket* t_event_socket = nullptr;

}  // namespace

// Puts the earlier socket back on leaving, so an event that runs inside another one does not erase
// the outer mark.
class Server::EventScope {
public:
    explicit EventScope(const SyncMessageSocket* socket) : previous_(t_event_socket) {
        t_event_socket = socket;
    }
    ~EventScope() { t_event_socket = previous_; }
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;

private:
    const SyncMessageSocket* previous_;
};

// Mixes address bytes, family and port one by one, so no other part of the struct can make equal
// keys hash differently. The multiplication wraps, as unsigned arithmetic may, and swapping the
// two addresses changes the sequence being mixed.
size_t ServerKeyHash::operator()(const ServerKey& key) const {
    size_t hash = 1469598103934665603ull;
    auto mix = [&hash](const SockAddr& address) {
        const uint8_t* bytes = address.address;
        for (size_t i = 0; i < sizeof address.address; ++i)
            hash = (hash ^ bytes[i]) * 1099511628211ull;
        hash = (hash ^ address.family) * 1099511628211ull;
        hash = (hash ^ address.port) * 1099511628211ull;
    };
    mix(key.ipv4);
    mix(key.ipv6);
    return hash;
}

Server::Server(std::shared_ptr<RunContext> context, std::shared_ptr<DataPipeThreadConfig> config,
               ServerKey key, IListener* listener, StackBuilder build_stack)
    : context_(std::move(context)),
      config_(std::move(config)),
      key_(key),
      listener_(listener),
      build_stack_(std::move(build_stack)) {
    // The task dies with the server, so it may call through `this`.
    upgrade_task_ = std::make_shared<RepeatedTask<void()>>(
        *context_->message_thread, kUpgradeSeconds, [this] { RetryBetterConnections(); });
}

// The sockets were given a plain pointer to this server, so they are closed before its members go.
// SetState must not be called from here: shared_from_this throws once the last owner is gone.
Server::~Server() {
    DebugLog(kTrackerLogCategory, "TRACKER[%A, %A] releasing", &key_.ipv4, &key_.ipv6);
    for (int32_t i = 0; i < NONE; ++i) DropSocket(i);
    retry_timer_.reset();
    check_task_.reset();
    upgrade_task_.reset();
}

int64_t Server::Now() const {
    return context_->message_thread->Now();
}

const SockAddr& Server::AddressOf(int32_t index) const {
    return index == UTP_V4 || index == TCP_V4 ? key_.ipv4 : key_.ipv6;
}

// The null test keeps a null socket from matching an empty slot. NONE also marks a socket that
// DropSocket has already taken out, which is how late events are recognised.
int32_t Server::IndexOf(const SyncMessageSocket* socket) const {
    for (int32_t i = 0; i < NONE; ++i)
        if (socket != nullptr && sockets_[i].get() == socket) return i;
    return NONE;
}

// Clears request_time, so no answer is awaited from the connection's earlier life. last_change is
// wall time for the status table, whereas request_time, last_send_ and retry_at_ use the message
// thread's clock; the two must not be compared.
void Server::SetRecord(int32_t index, int32_t state, int32_t code, const std::string& text) {
    Connection& record = connections_[index];
    record.state = state;
    record.error_code = code;
    record.error_text = text;
    record.last_change = GetCachedWallSeconds();
    record.request_time = 0;
}

// Tries the preferred connection alone first and arms a timer that calls this method again. By
// then the preferred one is usually CONNECTING, so the second pass falls through to ConnectAll,
// and so does another request arriving in the meantime.
void Server::StartConnecting() {
    if (current_ != NONE) return;
    // Folders ask every few seconds: a tracker out of reach waits out its
    // pause instead of being dialled (and logged) at each request.
    if (retry_at_ != 0 && Now() < retry_at_) return;
    const int32_t preferred = listener_->GetPreferredIndex();
    // After a failed round the preferred connection has had its chance
    // alone: with pauses between rounds, each round tries every one.
    if (retry_pause_ == 0 && preferred >= 0 && preferred < NONE) {
        const int32_t state = connections_[preferred].state;
        if (state == IDLE || state == FAILED) {
            if (OpenConnection(preferred)) {
                // Folders ask again every second: a timer made anew on each
                // call would never come due, and the other connections would
                // wait for the next upgrade round. The first one stands.
                if (!retry_timer_ || !retry_timer_->armed()) {
                    // Held weakly, because the timer must neither keep an abandoned server alive
                    // nor call into a destroyed one.
                    std::weak_ptr<Server> weak = weak_from_this();
                    retry_timer_ = std::make_shared<Timer<void()>>(
                        *context_->message_thread, kRetryDelaySeconds, [weak] {
                            if (std::shared_ptr<Server> self = weak.lock()) self->StartConnecting();
                        });
                }
                SetState(CONNECTING);
                return;
            }
            // The preferred connection could not even be attempted (its
            // address, family or transport is off): waiting for it would
            // leave the tracker out of reach until the next upgrade round.
        }
    }
    ConnectAll();
}

// Connections already CONNECTING or CONNECTED are left alone, so repeated calls do not dial twice.
void Server::ConnectAll() {
    if (current_ == NONE) SetState(CONNECTING);
    for (int32_t i = 0; i < NONE; ++i) {
        const int32_t state = connections_[i].state;
        if (state == IDLE || state == FAILED) OpenConnection(i);
    }
}

// Needs both the address family and the transport switched on. Read at each attempt, so changed
// settings apply to the next one without a new server.
bool Server::IsTransportAllowed(int32_t index) const {
    const bool ipv6 = index == UTP_V6 || index == TCP_V6;
    const GeneralSettings& general = GeneralSettingsOf(context_.get());
    if (ipv6 && general.net_disable_ipv6.load()) return false;
    if (!ipv6 && general.net_disable_ipv4.load()) return false;
    const std::string protocols = context_->settings->Get<std::string>(TS_tracker_protocols);
    const char* wanted = IsUtpIndex(index) ? "utp" : "tcp";
    size_t start = 0;
    // Takes the setting apart at each semicolon and wants an exact match: "utp;tcp" gives utp from
    // position 0 and tcp from position 4, while "utp; tcp" does not allow tcp because of the
    // space. An empty setting gives one empty token and allows nothing.
    for (;;) {
        const size_t end = protocols.find(';', start);
        const std::string token =
            protocols.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (token == wanted) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// Returns the socket already in the slot or a new one, and null when the attempt cannot be made.
// It changes the connection's record but not state_, so callers report CONNECTING themselves.
std::shared_ptr<SyncMessageSocket> Server::OpenConnection(int32_t index) {
    if (sockets_[index]) return sockets_[index];
    const SockAddr& address = AddressOf(index);
    const Connection& record = connections_[index];
    if (!IsSpecifiedAddress(address) || !IsTransportAllowed(index)) {
        // Code 0 keeps a connection that was never tried out of GetErrors, while the last error
        // text stays for the status table. FAILED lets a later round try again.
        SetRecord(index, FAILED, 0, record.error_text);
        return nullptr;
    }
    const TRANSPORT transport = IsUtpIndex(index) ? TRANSPORT_UTP : TRANSPORT_TCP;
    std::unique_ptr<DataPipe> stack =
        build_stack_
            ? build_stack_(address, transport)
            : OutgoingConnectionBuilder(context_, config_).SetAddress(address, transport).Build();
    if (!stack || !context_->connection_pool || !context_->connection_pool->IsEnabled()) {
        // This device cannot make such a connection now (no stream engine for
        // the family, a network reload): the same as a refused transport.
        if (stack) {
            stack->Close();
            stack.reset();
        }
        SetRecord(index, FAILED, 0, record.error_text);
        return nullptr;
    }
    std::shared_ptr<SyncMessageSocket> socket = context_->connection_pool->MakeConnectionInt(
        new SyncMessageSocket(config_, this, context_->general_settings));
    // release() gives up the stack here, so from this line on the socket has to look after it.
    socket->SetLower(stack.release());
    // Limits the connection attempt; OnConnected sets it to 0, and CheckConnection then watches
    // for missing answers.
    socket->SetTimeout(static_cast<uint32_t>(context_->settings->Get<int>(TS_net_default_timeout)));
    DebugLog(kTrackerLogCategory, "TRACKER[%A, %A] opening connection to %A/%s[%p]", &key_.ipv4,
             &key_.ipv6, &address, TransportName(transport), static_cast<void*>(socket.get()));
    sockets_[index] = socket;
    connections_[index].state = CONNECTING;
    connections_[index].request_time = 0;
    return socket;
}

// Takes the new connection into use if it beats the current one and closes those it makes
// needless. With index 2 in use, a connect on 0 takes over and 2 is closed; with 0 in use, a
// connect on 2 is itself closed.
void Server::OnConnected(SyncMessageSocket* socket) {
    // Outlives `self`: the server may be destroyed when it goes.
    const EventScope scope(socket);
    std::shared_ptr<Server> self = shared_from_this();
    socket->SetTimeout(0);
    const int32_t index = IndexOf(socket);
    DebugLog(kTrackerLogCategory, "TRACKER[%A, %A] connected to %A/%s[%p]", &key_.ipv4, &key_.ipv6,
             index != NONE ? &AddressOf(index) : &key_.ipv4,
             index != NONE ? TransportText(index) : "", static_cast<void*>(socket));
    // A socket that was dropped meanwhile has no index any more and must not revive its slot.
    if (index == NONE || connections_[index].state != CONNECTING) return;
    connections_[index].state = CONNECTED;
    connections_[index].last_change = GetCachedWallSeconds();
    // The pending retry is no longer needed, and clearing the pause lets the next loss start with
    // the preferred connection alone again.
    retry_timer_.reset();
    retry_pause_ = 0;
    retry_at_ = 0;
    if (current_ >= index) {
        current_ = index;
        // Even if the state is CONNECTED already, SetState tells the listener, so that requests
        // are repeated over the better connection.
        SetState(CONNECTED);
        // Made once and kept until the server goes; while nothing is connected, CheckConnection
        // returns at once.
        if (!check_task_) {
            check_task_ = std::make_shared<RepeatedTask<void()>>(*context_->message_thread, 1,
                                                                 [this] { CheckConnection(); });
        }
    }
    CloseUnusedConnections();
}

// Closes everything with a higher index than the current one, attempts still under way included.
// The first test also covers NONE, for which there is no slot to compare with.
void Server::CloseUnusedConnections() {
    if (current_ > TCP_V6) return;
    for (int32_t i = current_ + 1; i < NONE; ++i) {
        if (!sockets_[i]) continue;
        DebugLog(
            kTrackerLogCategory,
            "TRACKER[%A, %A] shutting down unused connection to %A/%s[%p] - best connection: [%p]",
            &key_.ipv4, &key_.ipv6, &AddressOf(i), TransportText(i),
            static_cast<void*>(sockets_[i].get()), static_cast<void*>(sockets_[current_].get()));
        DropSocket(i);
        // IDLE rather than FAILED, because this end closed it on purpose; the earlier error stays
        // visible in the status.
        SetRecord(i, IDLE, connections_[i].error_code, connections_[i].error_text);
    }
}

void Server::OnMessage(SyncMessageSocket* socket, const ByteVector& payload) {
    // Outlives `self`: the server may be destroyed when it goes.
    const EventScope scope(socket);
    std::shared_ptr<Server> self = shared_from_this();
    const int32_t own = IndexOf(socket);
    const SockAddr& from = own != NONE ? AddressOf(own) : key_.ipv4;
    const char* transport = own != NONE ? TransportText(own) : "";
    BencEntity parsed;
    // A packet that does not parse or is not a dictionary is logged and dropped. It counts as no
    // answer, so the wait for one goes on.
    const uint8_t* end = BencEntity::ParseBytes(payload, &parsed);
    if (end == nullptr || parsed.AsDict() == nullptr) {
        const std::string text(payload.begin(), payload.end());
        DebugLog(kTrackerLogCategory, "TRACKER[%A, %A] got corrupted packet from %A/%s[%p]: %s",
                 &key_.ipv4, &key_.ipv6, &from, transport, static_cast<void*>(socket),
                 text.c_str());
        return;
    }
    const BencodedDict& message = *parsed.AsDict();
    DebugLog(kTrackerLogCategory, "TRACKER[%A, %A] got message from %A/%s[%p]: %s", &key_.ipv4,
             &key_.ipv6, &from, transport, static_cast<void*>(socket),
             BencEntity::ToJsonString(message).c_str());
    // A dictionary with content answers the outstanding request and clears the last error. An
    // empty one does neither but still reaches the listener.
    if (message.GetCount() > 0) {
        const int32_t index =
            current_ != NONE && sockets_[current_].get() == socket ? current_ : own;
        if (index != NONE) {
            Connection& record = connections_[index];
            record.request_time = 0;
            record.error_code = 0;
            record.error_text.clear();
            record.last_change = GetCachedWallSeconds();
        }
    }
    // The message lives in the local parsed entity, so the listener must copy whatever it wants to
    // keep.
    listener_->OnMessage(self, message);
}

// Losing a connection other than the current one only marks its record. Losing the current one, or
// an attempt while none is in use, also starts a pause and changes the state.
void Server::OnClosed(SyncMessageSocket* socket, const DataPipeError& error) {
    // Outlives `self`: the server may be destroyed when it goes.
    const EventScope scope(socket);
    std::shared_ptr<Server> self = shared_from_this();
    const int32_t index = IndexOf(socket);
    // DropSocket empties the slot before it closes, so closes made by this class end here and are
    // not counted as failures.
    if (index == NONE) return;
    if (current_ == index) current_ = NONE;
    DebugLog(kTrackerLogCategory,
             "TRACKER[%A, %A] closing connection to %A/%s[%p] - reason: EOF, error: %d (%s)",
             &key_.ipv4, &key_.ipv6, &AddressOf(index), TransportText(index),
             static_cast<void*>(socket), error.code, error.message.c_str());
    // A close without an error gets a code of its own, since GetErrors leaves out records with
    // code 0.
    if (error.code == 0)
        SetRecord(index, FAILED, SE_TRACKER_CONNECTION_CLOSED,
                  "Tracker connection is closed by server");
    else
        SetRecord(index, FAILED, error.code, error.message);
    DropSocket(index);
    if (current_ != NONE) return;
    // Comes before SetState, because a listener may ask for peers again from its callback, and
    // StartConnecting must see the pause by then.
    NoteFailedRound();
    bool all_failed = true;
    for (const Connection& record : connections_) all_failed = all_failed && record.HasFailed();
    // While some record has not failed, the server stays CONNECTING and the listeners get no error
    // yet.
    SetState(all_failed ? FAILED : CONNECTING);
}

// Runs every second once a first connection was made, and looks at the current connection only:
// first for an overdue answer, then for a long silence on the sending side.
void Server::CheckConnection() {
    if (state_ != CONNECTED || current_ == NONE || !sockets_[current_]) return;
    std::shared_ptr<Server> self = shared_from_this();
    Connection& record = connections_[current_];
    const int64_t now = Now();
    if (record.request_time != 0 && now - record.request_time > kAnswerSeconds) {
        DebugLog(
            kTrackerLogCategory,
            "TRACKER[%A, %A] tracker %A/%s didn't responded in %d seconds. shutdown connection",
            &key_.ipv4, &key_.ipv6, &AddressOf(current_), TransportText(current_),
            static_cast<int32_t>(kAnswerSeconds));
        // current_ still names the slot for these two calls and is reset only afterwards.
        // SetRecord follows the drop and also clears request_time.
        DropSocket(current_);
        SetRecord(current_, FAILED, SE_TRACKER_NOT_RESPONDING, "Tracker not responding");
        current_ = NONE;
        NoteFailedRound();
        SetState(FAILED);
        return;
    }
    if (now - last_send_ > kKeepAliveSeconds) {
        // An empty span keeps the connection in use. It leaves request_time alone, so no answer to
        // it is expected.
        sockets_[current_]->Send(ArenaSpan());
        last_send_ = now;
    }
}

// Returns false without queuing when nothing is connected; the controller builds the request anew
// on CONNECTED.
bool Server::Send(const BencodedDict& message) {
    if (state_ != CONNECTED || current_ == NONE || !sockets_[current_]) return false;
    constexpr uint32_t kHeadroom = 16;
    const ByteVector bytes = BencEntity::SerializeToByteVector(message);
    // Room for the headroom and the message together: a message of 100 bytes takes 116, and once
    // the front is reserved the copy fills the 100 behind it.
    ArenaSpan span = ArenaSpan::Uninitialized(kHeadroom + bytes.size());
    span.ReserveFront(kHeadroom);
    if (!bytes.empty()) std::memcpy(span.data(), bytes.data(), bytes.size());
    DebugLog(kTrackerLogCategory, "TRACKER[%A, %A] sending to %A/%s[%p]: %s", &key_.ipv4,
             &key_.ipv6, &AddressOf(current_), TransportText(current_),
             static_cast<void*>(sockets_[current_].get()),
             BencEntity::ToJsonString(message).c_str());
    sockets_[current_]->Send(std::move(span));
    last_send_ = Now();
    Connection& record = connections_[current_];
    // Keeps the time of the oldest unanswered request. With one sent at 100 and another at 110 the
    // limit still runs from 100, so frequent requests cannot hide a silent tracker.
    if (record.request_time == 0) record.request_time = last_send_;
    return true;
}

// Run by the upgrade task, regardless of any pause. With index 2 in use it tries 0 and 1, as slot
// 2 already has its socket; with none in use it tries them all. If a better one connects,
// OnConnected switches over.
void Server::RetryBetterConnections() {
    const int32_t last = current_ < TCP_V4 ? current_ : TCP_V4;
    for (int32_t i = 0; i <= last; ++i) OpenConnection(i);
}

void Server::NoteFailedRound() {
    const int64_t now = Now();
    // The other connections of the same round fail within its pause.
    if (retry_at_ != 0 && now < retry_at_) return;
    // The pause starts at kRetryDelaySeconds, doubles with each failed round to two and four times
    // that, and stops growing at kUpgradeSeconds. Only a successful connect sets it back to 0.
    retry_pause_ =
        retry_pause_ == 0 ? kRetryDelaySeconds : std::min(retry_pause_ * 2, kUpgradeSeconds);
    retry_at_ = now + retry_pause_;
}

// The listener may release the last outside reference during its call, so self holds the server
// until this returns.
void Server::SetState(State state) {
    std::shared_ptr<Server> self = shared_from_this();
    // Repeats are swallowed except for CONNECTED, which can mean a switch to another connection.
    if (state == state_) {
        if (state == CONNECTED) listener_->OnStateChanged(self, state);
        return;
    }
    DebugLog(kTrackerLogCategory, "TRACKER[%A, %A] switching state from %d to %d", &key_.ipv4,
             &key_.ipv6, static_cast<int32_t>(state_), static_cast<int32_t>(state));
    // Stored before the call, because the listener reads it back: GetErrors returns nothing unless
    // the state is already FAILED.
    state_ = state;
    listener_->OnStateChanged(self, state);
}

void Server::DropSocket(int32_t index) {
    // The slot is emptied first, so a close event raised by Close finds no index in OnClosed and
    // leaves the records alone.
    std::shared_ptr<SyncMessageSocket> socket = std::move(sockets_[index]);
    if (!socket) return;
    socket->Close();
    // Inside the socket's own event it is let go on a later pass of the
    // thread; any other is handed back to the pool at once, so that a
    // shutdown that waits for the pool finds it there.
    if (socket.get() == t_event_socket && config_ && config_->Post) config_->Post([socket] {});
}

int32_t Server::GetTransport() const {
    if (state_ != CONNECTED || current_ == NONE) return TRANSPORT_UNKNOWN;
    return IsUtpIndex(current_) ? TRANSPORT_UTP : TRANSPORT_TCP;
}

int32_t Server::GetAddressFamily() const {
    return current_ == NONE ? 0 : kFamilies[current_];
}

// Keyed by connection index and filled only while the whole server is FAILED. Refused attempts
// have code 0 and are left out, so the map can hold fewer entries than there are connections.
ErrorMap Server::GetErrors() const {
    ErrorMap errors;
    if (state_ != FAILED) return errors;
    for (int32_t i = 0; i < NONE; ++i) {
        const Connection& record = connections_[i];
        if (record.error_code != 0) errors[i] = {record.error_code, record.error_text};
    }
    return errors;
}

// One entry per specified address, named by its text form, each with the TCP and uTP records of
// that address.
void Server::AddStatus(BencodedDict& out) const {
    auto add = [&](const SockAddr& address, int32_t tcp, int32_t utp) {
        char text[64];
        Strfmt_Snprintf(text, sizeof text, "%A", &address);
        BencEntity* entity = out.AddDict(text);
        BencodedDict* dict = entity != nullptr ? entity->AsDict() : nullptr;
        if (dict == nullptr) return;
        AddRecord(*dict, "TCP", connections_[tcp]);
        AddRecord(*dict, "uTP", connections_[utp]);
    };
    if (IsSpecifiedAddress(key_.ipv4)) add(key_.ipv4, TCP_V4, UTP_V4);
    if (IsSpecifiedAddress(key_.ipv6)) add(key_.ipv6, TCP_V6, UTP_V6);
}

}  // namespace Tracker
