// The network session of the transfer engine.
//
// The process's one-second ticker (the static functions): until the network
// thread exists, StartNetwork runs a one-second ticker in its place: each
// step refreshes the cached seconds clocks, hands the main tick (0x7FFF) to
// the main loop's sink, and wakes the core message thread so that its
// once-a-second step follows the clock without waiting out its 500 ms.
// StartNetwork also copies the lifetime traffic totals "tu" and "td" and the
// counted socket bytes as they stand, so that a save adds only what this run
// moved on top of the stored totals.
//
// The session of a core (an instance, owned by the manager and reached
// through the run context): it binds the peer port for TCP and UDP in both
// families, moving on to the next port when one is taken and remembering the
// port it got in "actual_bind_port"; it follows the primary IPv4 address and
// the port-mapping switch on the network thread's tick and drives the
// NAT-PMP and UPnP clients with them; it keeps the external address that
// port mapping learns; and at shutdown it removes the mappings, waiting a few seconds at
// most for a router that does not answer.
//
// Threads: StartNetwork, CloseListeners and PnShutdown from the core's start
// and shutdown thread; Step on the ticker thread (or a test's); the start
// totals from any thread. The instance's operations run under the network
// lock (the network thread's tick holds it), except Shutdown, which takes it
// for each step, and the port and address readers, which are safe anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sync/net/mapping/nat_pmp.h"
#include "sync/net/mapping/upnp.h"
#include "sync/util/net/sock_addr.h"

struct GeneralSettings;

class NetworkState;
class NetworkThread;
class PeerListenConnection;
class TunnelCheckConnection;
class UdpSocketManagers;
struct DataPipeThreadConfig;

class TorrentSession {
public:
    struct StartTotals {
        int64_t uploaded = 0;    // "tu" when the network started
        int64_t downloaded = 0;  // "td" when the network started
        uint64_t sent_base = 0;  // counted socket bytes sent by then
        uint64_t received_base = 0;
    };

    static constexpr uint32_t kMainTick = 0x7FFF;

    static void StartNetwork();
    // Stops the ticker and waits for it; safe when it does not run.
    static void PnShutdown();
    static bool IsSessionDown();
    // False until the network has started in this process.
    static bool GetStartTotals(StartTotals* totals);

    // One step of the session's second.
    static void Step();
    // The main loop installs where the tick goes; an empty one removes it.
    static void SetMainTickSink(std::function<void(uint32_t)> sink);

    // ---- the session of a core ----

    // The range a chosen port is taken from, and how many ports are tried.
    static constexpr int32_t kFirstChosenPort = 10000;
    static constexpr int32_t kLastChosenPort = 65000;
    static constexpr int32_t kChosenPortSpan = 55000;
    static constexpr int32_t kPortAttempts = 55000;
    // Address checks between two port-mapping renewals.
    static constexpr int32_t kAddressCheckTicks = 1200;
    // The longest the shutdown waits for the router, and its poll step.
    static constexpr std::chrono::milliseconds kShutdownLimit{5000};
    static constexpr std::chrono::milliseconds kShutdownPoll{50};

    struct Links {
        // Null: the session always has a network.
        std::shared_ptr<NetworkState> network_state;
        // Null: no UDP sockets on the peer port.
        std::shared_ptr<UdpSocketManagers> udp;
        // Told the bound port after each listening attempt.
        std::function<void(uint16_t)> on_listening_port;
        // The system's random source by default.
        std::function<uint32_t()> random;
        // The machine's primary IPv4 address (host order) by default.
        std::function<uint32_t()> primary_ipv4;
        // Tests point the port-mapping clients at their own gateway.
        std::function<void(NatPmpClient::Environment&)> adjust_nat_pmp;
        std::function<void(UpnpClient::Environment&)> adjust_upnp;
        // The core's general settings (the peer port asked, the port bound,
        // the bind interface); null: the process's.
        std::shared_ptr<GeneralSettings> general;
    };

    explicit TorrentSession(Links links);
    ~TorrentSession();
    TorrentSession(const TorrentSession&) = delete;
    TorrentSession& operator=(const TorrentSession&) = delete;

    // Network lock held. The thread the sockets live on from now on; null
    // closes them all first (before that thread stops and deletes them).
    void Attach(NetworkThread* network);
    // Where accepted TCP streams go (the UDP managers are told too).
    void SetIncoming(std::shared_ptr<DataPipeThreadConfig> config,
                     std::shared_ptr<TunnelCheckConnection> triage);

    // The program's core, once started: from now on the session binds the
    // peer port when asked and maps it. A core that only runs inside a test
    // never binds.
    void Enable();
    // (Re)binds the peer port when the bind address or the configured port
    // changed since the last bind, or with `force`.
    void StartListening(bool force);
    // Stops listening on the peer port (TCP and UDP).
    void CloseListeners();
    // Follows the primary address and the port-mapping switch, and runs one
    // step of port mapping. NAT-PMP counts its cycle in seconds ticks, so
    // only the once-a-second tick (`nat_pmp_tick`) advances it: a listen
    // between two ticks must not bring its requests or report forward.
    void CheckLocalAddress(bool nat_pmp_tick = true);
    // The network thread's tick: `due` once a second.
    void OnNetworkTick(bool due);

    // An external address learned by port mapping (`confirmed`) or from
    // elsewhere; a local-network or unspecified one is ignored.
    void SetExternalAddress(const SockAddr& address, bool confirmed);
    std::string GetExternalAddress() const;
    bool IsExternalAddressConfirmed() const;
    // The externally mapped port; 0 when nothing is mapped.
    uint16_t GetAnnouncePort(bool tcp) const;
    // The same, else the bound port.
    uint16_t GetPublicPort(bool tcp) const;

    // Closes the port-mapping sockets (a network reload); mapping starts
    // again with the next settings applied.
    void ShutdownPortMapping();
    // One poll of the shutdown's work: 0 when finished, 2 while the router
    // round runs.
    int PollShutdown();
    // Stops listening, removes the mappings (waiting `limit` at most), and
    // lets go of every socket of the session.
    void Shutdown(std::chrono::milliseconds limit = kShutdownLimit);

    // Under the network lock.
    bool HasListener(bool ipv6) const;
    NatPmpClient* nat_pmp() const { return nat_pmp_.get(); }
    UpnpClient* upnp() const { return upnp_.get(); }

private:
    bool BindAll(uint16_t port);
    void CloseTcpListeners();
    uint16_t ChooseStartPort() const;

    Links links_;
    NetworkThread* network_ = nullptr;
    std::shared_ptr<DataPipeThreadConfig> incoming_config_;
    std::shared_ptr<TunnelCheckConnection> triage_;
    PeerListenConnection* listener_v4_ = nullptr;
    PeerListenConnection* listener_v6_ = nullptr;
    bool has_bind_ = false;
    SockAddr bind_address_;
    int32_t bind_port_ = 0;
    std::unique_ptr<NatPmpClient> nat_pmp_;
    std::shared_ptr<UpnpClient> upnp_;
    // The switch as the last check saw it: -1 unknown.
    int32_t last_switch_ = -1;
    uint32_t last_local_ = 0;
    // The port the UPnP client was last initialised with.
    uint16_t upnp_port_ = 0;
    int32_t check_countdown_ = 0;
    // Set by Enable; port mapping follows the address once the port was
    // first bound.
    bool enabled_ = false;
    bool started_ = false;
    bool shutting_down_ = false;
    // Set by the UPnP round of the shutdown once it has ended.
    std::shared_ptr<std::atomic<bool>> round_finished_;
    bool shutdown_started_ = false;
    mutable std::mutex external_mutex_;  // leaf lock
    std::string external_address_;
    bool external_confirmed_ = false;
};
