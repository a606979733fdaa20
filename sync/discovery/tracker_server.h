// The client's side of one tracker: for the tracker's IPv4 and IPv6 address
// it keeps up to four connections (uTP and TCP over each family), uses the
// best one that works, tries the better ones again every 300 seconds, keeps
// the chosen one alive with empty frames, and drops it when a request stays
// unanswered for more than 30 seconds. Its owner (the tracker controller)
// hears of every state change and of every message.
//
// A tracker out of reach is not asked again at every request of a folder:
// after a round of attempts failed, the next waits 2 seconds, and each
// further failed round waits twice as long, up to the 300 seconds of the
// upgrade round; a working connection ends the waiting.
//
// Always held by shared pointer; the controller's subscriptions own it.
//
// Threads: the core message thread only (under the core lock): its sockets
// deliver their events there and its delays run as tasks of that thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "sync/discovery/sync_message_socket.h"
#include "sync/util/net/sock_addr.h"

class BencodedDict;
struct DataPipeThreadConfig;
struct RunContext;
template <class Signature>
class Timer;
template <class Signature>
class RepeatedTask;

// Log lines of the tracker client.
inline constexpr uint32_t kTrackerLogCategory = 1;

namespace Tracker {

// A tracker's two addresses; an address the configuration leaves out is the
// unspecified address of its family.
struct ServerKey {
    SockAddr ipv4;
    SockAddr ipv6;

    bool operator==(const ServerKey& other) const {
        return ipv4 == other.ipv4 && ipv6 == other.ipv6;
    }
};

struct ServerKeyHash {
    size_t operator()(const ServerKey& key) const;
};

// The four connection slots, best first.
enum ConnectionIndex : int32_t { UTP_V4 = 0, UTP_V6 = 1, TCP_V6 = 2, TCP_V4 = 3, NONE = 4 };

// Connection index to (error code, error text), for the indices whose last
// failure has a code.
using ErrorMap = std::map<int32_t, std::pair<int32_t, std::string>>;

class Server : public SyncMessageSocket::Listener, public std::enable_shared_from_this<Server> {
public:
    enum State : int32_t { IDLE = 0, CONNECTING = 1, CONNECTED = 2, FAILED = 3 };

    static constexpr int64_t kRetryDelaySeconds = 2;
    static constexpr int64_t kUpgradeSeconds = 300;
    static constexpr int64_t kAnswerSeconds = 30;
    static constexpr int64_t kKeepAliveSeconds = 20;

    struct Connection {
        int32_t state = IDLE;
        int32_t error_code = 0;
        std::string error_text;
        int64_t last_change = 0;   // wall seconds
        int64_t request_time = 0;  // message-thread seconds; 0: nothing outstanding

        bool HasFailed() const {
            return state == FAILED || (state == CONNECTING && error_code != 0);
        }
    };

    // Makes the connection stack below a socket; empty: the connection
    // builder's (tests connect the slots their own way).
    using StackBuilder = std::function<std::unique_ptr<DataPipe>(const SockAddr&, TRANSPORT)>;

    class IListener {
    public:
        virtual ~IListener() = default;
        virtual void OnMessage(const std::shared_ptr<Server>& server,
                               const BencodedDict& message) = 0;
        virtual void OnStateChanged(const std::shared_ptr<Server>& server, int32_t state) = 0;
        virtual int32_t& GetPreferredIndex() = 0;
    };

    // The listener is not owned and outlives the server.
    Server(std::shared_ptr<RunContext> context, std::shared_ptr<DataPipeThreadConfig> config,
           ServerKey key, IListener* listener, StackBuilder build_stack = nullptr);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts connecting when no connection is current.
    void StartConnecting();
    // True when the message went out on the current connection.
    bool Send(const BencodedDict& message);
    // TRANSPORT of the current connection; TRANSPORT_UNKNOWN unless connected.
    int32_t GetTransport() const;
    // AF_INET-style family numbers of the system's wire formats: 2 for the
    // IPv4 slots, 30 for the IPv6 ones, 0 with no current connection.
    int32_t GetAddressFamily() const;
    // Empty unless the server is FAILED.
    ErrorMap GetErrors() const;
    // The server's entries of the "trackers" status table.
    void AddStatus(BencodedDict& out) const;

    // Seconds the present pause lasts (0: none), and when it ends.
    int64_t retry_pause() const { return retry_pause_; }
    int64_t retry_at() const { return retry_at_; }
    State state() const { return state_; }
    const ServerKey& key() const { return key_; }
    int32_t current_index() const { return current_; }
    const Connection& connection(int32_t index) const { return connections_[index]; }
    bool has_socket(int32_t index) const { return sockets_[index] != nullptr; }

    void OnConnected(SyncMessageSocket* socket) override;
    void OnMessage(SyncMessageSocket* socket, const ByteVector& message) override;
    void OnClosed(SyncMessageSocket* socket, const DataPipeError& error) override;

    // The periodic steps, public for the tests that drive the clock.
    void CheckConnection();
    void RetryBetterConnections();

private:
    class EventScope;

    std::shared_ptr<SyncMessageSocket> OpenConnection(int32_t index);
    bool IsTransportAllowed(int32_t index) const;
    void ConnectAll();
    void CloseUnusedConnections();
    void SetState(State state);
    // A round of attempts failed: the pause before the next one grows.
    void NoteFailedRound();
    // Closes and lets go of the socket of the slot (after the present call
    // stack, which may run inside that socket).
    void DropSocket(int32_t index);
    void SetRecord(int32_t index, int32_t state, int32_t code, const std::string& text);
    int32_t IndexOf(const SyncMessageSocket* socket) const;
    const SockAddr& AddressOf(int32_t index) const;
    int64_t Now() const;

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    ServerKey key_;
    IListener* listener_;
    StackBuilder build_stack_;
    State state_ = IDLE;
    std::array<std::shared_ptr<SyncMessageSocket>, 4> sockets_;
    std::array<Connection, 4> connections_;
    int32_t current_ = NONE;
    int64_t last_send_ = 0;
    int64_t retry_pause_ = 0;
    int64_t retry_at_ = 0;
    std::shared_ptr<Timer<void()>> retry_timer_;
    std::shared_ptr<RepeatedTask<void()>> check_task_;
    std::shared_ptr<RepeatedTask<void()>> upgrade_task_;
};

}  // namespace Tracker
