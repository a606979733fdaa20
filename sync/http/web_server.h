// The built-in web server of a core: one listening socket on the web user
// interface's address, or on 127.0.0.1 at the client API port when the client
// API is on; the connections it accepted; the browser sessions; and the
// handlers of the subsystems above it. Owned by the manager and reached
// through the run context. Its record of web UI settings is its own (the
// program's server shares it with the settings file).
//
// The server refuses to serve what nothing guards: a listener beyond this
// computer without a password is not opened, and a loopback listener answers
// only requests whose Host names this computer (so that a page of another
// site, its name pointed at 127.0.0.1, cannot reach it). Connections are
// bounded per client address and in total; at a bound the slowest connection
// gives way to the new one (see connection_eviction.h), so that a client
// holding places with half-sent requests cannot starve the others.
//
// Threads: StartListening, StopListening and everything the connections call
// run on the network thread or under the network lock; SecondsTick takes the
// lock itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sync/http/token_guard.h"
#include "sync/http/web_hooks.h"
#include "sync/http/web_sessions.h"
#include "sync/logging/repeated_lines.h"
#include "sync/util/net/sock_addr.h"

struct GeneralSettings;
class HttpServerConnection;
class ListenSocket;
class NetworkThread;
class TransferSettings;
class WebuiSettings;

// Whether requests of an API version are served: 1, 2 and 3 for the
// versions, -1 for any; `general` holds the core's API switch.
bool IsApiEnabled(int32_t kind, const TransferSettings* settings, const GeneralSettings& general);

// Whether a Host header value names this computer: localhost, a 127/8
// address or ::1, with or without a port.
bool IsLoopbackHost(const std::string& host);

class WebServer : public std::enable_shared_from_this<WebServer> {
public:
    static constexpr size_t kMaxConnections = 512;
    static constexpr size_t kMaxConnectionsPerAddress = 128;
    static constexpr char kPortFileName[] = "http.port";

    struct Hooks {
        std::shared_ptr<WebuiActions> actions;
        std::shared_ptr<LocalApiGateway> api;
        std::shared_ptr<WebuiFiles> files;
        // The server's web UI settings; null: a record of its own at the
        // defaults.
        std::shared_ptr<WebuiSettings> webui;
        // The general settings of the server's core (the API switch); null:
        // a record of its own at the defaults.
        std::shared_ptr<const GeneralSettings> general;
        // Null: time(nullptr).
        std::function<time_t()> clock;
        // This device's peer id as 40 upper-case hexadecimal digits, which
        // names the session cookie.
        std::function<std::string()> peer_id_hex;
        // The bounds of connections; tests set smaller ones.
        size_t max_connections = kMaxConnections;
        size_t max_connections_per_address = kMaxConnectionsPerAddress;
    };

    // `settings`: the core's settings layer (the client API switch and port).
    WebServer(std::shared_ptr<const TransferSettings> settings, std::string storage_path,
              Hooks hooks);
    ~WebServer();

    // (Re)opens the listener on `network`; logs and gives up when the address
    // does not parse, is refused or cannot be bound. Network lock held.
    void StartListening(NetworkThread& network);
    void StopListening();
    // For good: the listener closes and the long polls still waiting go
    // unanswered (their connections close). A waiting poll holds the server,
    // so one kept past this would keep the server and all it holds alive.
    // Network lock held.
    void Shutdown();
    // The core's settings layer once the configuration replaced it.
    void SetSettings(std::shared_ptr<const TransferSettings> settings);
    std::shared_ptr<const TransferSettings> settings() const;
    // This server's web UI settings: its login, address and switches.
    WebuiSettings& webui_settings() const { return *webui_; }
    // The bound port, 0 when not listening.
    uint16_t port() const { return port_; }

    // The settings as the connections read them, at each request.
    bool WebuiEnabled() const;
    bool ApiEnabled() const;
    bool ForceHttps() const;
    bool PasswordConfigured() const;
    bool CheckCredentials(const std::string& user, const std::string& password) const;
    bool AddressAllowed(const SockAddr& peer) const;
    // The listener is on a loopback address: Host must name this computer.
    bool loopback_only() const { return loopback_; }
    std::string CookieName() const;

    WebuiActions& actions() { return *hooks_.actions; }
    LocalApiGateway& api() { return *hooks_.api; }
    WebuiFiles& files() { return *hooks_.files; }
    WebSessionCache& sessions() { return sessions_; }
    time_t Now() const { return hooks_.clock ? hooks_.clock() : time(nullptr); }

    // Core message thread, once a second.
    void SecondsTick();

    // How the check of a token a request carries came out.
    enum class TokenCheck { kRight, kWrong, kHeld };
    // Runs `check` on the token that `request` carries, unless wrong tokens
    // from its address make it wait: then the request is kept and `resume`
    // runs it again from the start once its turn comes (kHeld; a request
    // beyond what an address may keep is refused at once). The result of a
    // check that ran is counted for the address.
    TokenCheck CheckToken(const std::shared_ptr<PendingWebRequest>& request,
                          const std::function<bool()>& check, TokenGuard::Resume resume);
    TokenGuard& token_guard() { return token_guard_; }
    // A web UI action ("/gui/?action=..."): refused when a page of another
    // site sent it or its token is wanted and wrong; else handed to the page
    // bridge.
    void AdmitAction(std::shared_ptr<PendingWebRequest> request);
    // The user-interface events that the listening sessions collect.
    void OnUIEvent(int32_t id, const std::string& value, bool can_deferred);

    // Connection accounting (network thread).
    void Track(HttpServerConnection* connection);
    void Untrack(HttpServerConnection* connection);
    // A refusal or a closing the log tells: written once per interval per
    // kind (`what`), with how many were left out; `peer` may be null.
    void LogRefusal(uint32_t category, const SockAddr* peer, const char* what);
    // The same, with a detail of the request after `what` (its printable
    // ASCII only, cut short); the interval is still kept per `what`, so that
    // requests that vary the detail share one line. Any thread.
    void LogRefusal(uint32_t category, const SockAddr* peer, const char* what,
                    const std::string& detail);
    // Connections refused for the account they come from are logged once
    // per interval: true when this refusal's line is due, with the refusals
    // since the last line (this one included) in *refused. Network thread.
    static constexpr time_t kRefusalLogSeconds = 60;
    bool TakeRefusalLogTurn(uint64_t* refused);
    // Any thread: the count is written on the network thread and read elsewhere.
    size_t connection_count() const { return connections_.load(std::memory_order_relaxed); }
    // Network thread, or under its lock: the bytes of requests not yet whole
    // that the open connections have sent and the server has read.
    uint64_t unfinished_request_bytes() const;

private:
    void Accept(NetworkThread& network, int fd, const SockAddr& peer);
    bool Listen(NetworkThread& network, const SockAddr& address);
    void WritePortFile(uint16_t port);
    // Closes the slowest connection of `peer`'s address (when that address is
    // full) or of all (when the server is); false when none may be closed.
    bool MakeRoom(const SockAddr& peer);

    // Replaced on the core thread, read on the network thread.
    mutable std::mutex settings_mutex_;
    std::shared_ptr<const TransferSettings> settings_;
    std::string storage_path_;
    Hooks hooks_;
    const std::shared_ptr<WebuiSettings> webui_;
    const std::shared_ptr<const GeneralSettings> general_;
    ListenSocket* listener_ = nullptr;
    SockAddr last_bound_;
    bool has_last_bound_ = false;
    uint16_t port_ = 0;
    bool loopback_ = true;
    WebSessionCache sessions_;
    TokenGuard token_guard_;
    // The held request whose turn it is, while it runs again.
    const PendingWebRequest* resuming_ = nullptr;
    std::atomic<size_t> connections_{0};
    uint64_t refusals_unlogged_ = 0;
    time_t last_refusal_line_ = 0;
    bool refusal_logged_ = false;
    std::map<SockAddr, size_t, bool (*)(const SockAddr&, const SockAddr&)> per_address_;
    // The connections in the order they came.
    std::map<uint64_t, HttpServerConnection*> live_;
    uint64_t next_serial_ = 0;
    RepeatedLines refusal_lines_;
};
