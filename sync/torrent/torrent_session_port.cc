// The session of a core: the peer port, the address checks that drive port
// mapping, the external address and the ordered shutdown.

#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "sync/logging/pnlog.h"
#include "sync/net/listen_socket.h"
#include "sync/net/local_addresses.h"
#include "sync/net/mapping/nat_pmp.h"
#include "sync/net/mapping/upnp.h"
#include "sync/net/network_interfaces.h"
#include "sync/net/network_state.h"
#include "sync/net/tunnel_check_connection.h"
#include "sync/net/udp_socket_manager.h"
#include "sync/net/udp_socket_managers.h"
#include "sync/settings/global_settings.h"
#include "sync/torrent/peer_session.h"
#include "sync/torrent/torrent_session.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

uint32_t SystemRandom() {
    uint32_t value = 0;
    // GRND_NONBLOCK makes the call fail instead of waiting when the random source is not ready;
    // the tick count then serves, as the value just spreads the starting port.
    if (getrandom(&value, sizeof(value), GRND_NONBLOCK) == static_cast<ssize_t>(sizeof(value)))
        return value;
    return static_cast<uint32_t>(GetTickCount64());
}

SockAddr ListenAddress(const GeneralSettings& general, int family) {
    // The bind interface's address of the family when one is named and
    // found, else any address of the family.
    if (!general.bind_interface.Copy().empty()) {
        SockAddr chosen = GetBindInterfaceAddress(family, general);
        if (IsSpecifiedAddress(chosen)) return chosen;
    }
    return family == AF_INET ? SockAddr::FromIPv4(0, 0) : SockAddr::Any(true);
}

}  // namespace

TorrentSession::TorrentSession(Links links) : links_(std::move(links)) {
    if (!links_.random) links_.random = SystemRandom;
    if (!links_.general) links_.general = ProcessGeneralSettings();
    // Comes after the default for the settings, because the lambda copies that pointer. Its copy
    // keeps the settings alive for as long as a client holds the function.
    if (!links_.primary_ipv4)
        links_.primary_ipv4 = [general = links_.general] { return GetPrimaryLocalIPv4(*general); };
    // A null object stands in until SetIncoming gives a real one, so listeners and UDP managers
    // are not handed a null triage.
    triage_ = std::make_shared<NullTunnelCheckConnection>();
}

// Members are destroyed after this body has released the network lock, so the sockets are let go
// here while it is still held. After a finished Shutdown the network is already null and Attach
// returns at once.
TorrentSession::~TorrentSession() {
    NetworkLockHolder lock;
    Attach(nullptr);
}

// Tears down the sockets and clients of the old thread before taking the new one, then resets the
// binding state. Enable and StartListening must therefore be called again after each change of
// thread. Attaching the same thread again changes nothing.
void TorrentSession::Attach(NetworkThread* network) {
    if (network == network_) return;
    CloseTcpListeners();
    nat_pmp_.reset();
    // Every socket of the client goes now, exchanges included: the thread
    // that holds them may stop next.
    if (upnp_) upnp_->Abort();
    upnp_.reset();
    network_ = network;
    has_bind_ = false;
    enabled_ = false;
    started_ = false;
    shutdown_started_ = false;
    // The switch reads as 0 or 1, so -1 makes the next check see a change, which also clears the
    // old renewal countdown.
    last_switch_ = -1;
    last_local_ = 0;
    upnp_port_ = 0;
    if (network_ == nullptr) return;
    NatPmpClient::Environment environment = NatPmpClient::SystemEnvironment(links_.general);
    environment.primary_ipv4 = links_.primary_ipv4;
    // The callback holds a plain pointer to the session, so the client must not outlive it; the
    // teardown above, also run from the destructor, drops the client first.
    environment.on_external_address = [this](uint32_t address) {
        SetExternalAddress(SockAddr::FromIPv4(address, 0), true);
    };
    if (links_.adjust_nat_pmp) links_.adjust_nat_pmp(environment);
    nat_pmp_ = std::make_unique<NatPmpClient>(*network_, std::move(environment));
    UpnpClient::Environment upnp = UpnpClient::SystemEnvironment(links_.general);
    upnp.primary_ipv4 = links_.primary_ipv4;
    upnp.on_external_address = [this](uint32_t address) {
        SetExternalAddress(SockAddr::FromIPv4(address, 0), true);
    };
    if (links_.adjust_upnp) links_.adjust_upnp(upnp);
    upnp_ = std::make_shared<UpnpClient>(*network_, std::move(upnp));
}

void TorrentSession::SetIncoming(std::shared_ptr<DataPipeThreadConfig> config,
                                 std::shared_ptr<TunnelCheckConnection> triage) {
    incoming_config_ = config;
    triage_ = triage ? triage : std::make_shared<NullTunnelCheckConnection>();
    if (links_.udp) {
        links_.udp->ipv4()->SetIncoming(config, triage_);
        if (links_.udp->ipv6()) links_.udp->ipv6()->SetIncoming(config, triage_);
    }
    // Listeners made before take the new triage when they are next made.
    if (listener_v4_ || listener_v6_) StartListening(true);
}

bool TorrentSession::HasListener(bool ipv6) const {
    PeerListenConnection* listener = ipv6 ? listener_v6_ : listener_v4_;
    // CloseListeners closes the sockets but keeps the objects, so a non-null pointer alone does
    // not mean that the port is open.
    return listener != nullptr && listener->fd() >= 0;
}

void TorrentSession::CloseTcpListeners() {
    for (PeerListenConnection** listener : {&listener_v4_, &listener_v6_}) {
        if (*listener == nullptr) continue;
        (*listener)->close_and_delete();
        *listener = nullptr;
    }
}

// Unlike CloseTcpListeners, this keeps the TCP listener objects, and the next StartListening binds
// the same ones again.
void TorrentSession::CloseListeners() {
    if (links_.udp) {
        links_.udp->ipv4()->StopListening();
        if (links_.udp->ipv6()) links_.udp->ipv6()->StopListening();
    }
    for (PeerListenConnection* listener : {listener_v4_, listener_v6_})
        if (listener != nullptr) listener->close(false);
    // A later StartListening binds again even with unchanged settings.
    has_bind_ = false;
}

// A configured port wins, then the port of the last bind if it lies in 10000 to 65000, so that the
// port stays stable between runs. Otherwise one is drawn: a random value of 123456 leaves 13456
// modulo 55000 and gives port 23456. The draw itself ends at 64999.
uint16_t TorrentSession::ChooseStartPort() const {
    const int32_t configured = links_.general->bind_port.load();
    if (configured != 0) return static_cast<uint16_t>(configured);
    const int32_t previous = links_.general->actual_bind_port.load();
    if (previous >= kFirstChosenPort && previous <= kLastChosenPort)
        return static_cast<uint16_t>(previous);
    return static_cast<uint16_t>(kFirstChosenPort + links_.random() % kChosenPortSpan);
}

// TCP and UDP of both families must end up on the same number, since a single bound port is
// stored, announced and mapped. One refusal rejects the port and the caller moves on to the next.
bool TorrentSession::BindAll(uint16_t port) {
    for (PeerListenConnection* listener : {listener_v4_, listener_v6_}) {
        if (listener == nullptr) continue;
        SockAddr address =
            ListenAddress(*links_.general, listener == listener_v4_ ? AF_INET : AF_INET6);
        address.port = port;
        // A family the system or the settings leave out is no reason to
        // try another port.
        if (!listener->Listen(address) && !listener->family_missing()) return false;
    }
    if (links_.udp) {
        for (UDPSocketManager* udp : {links_.udp->ipv4(), links_.udp->ipv6()}) {
            if (udp == nullptr) continue;
            SockAddr address =
                ListenAddress(*links_.general, udp == links_.udp->ipv4() ? AF_INET : AF_INET6);
            address.port = port;
            // Here a non-zero result of either family rejects the port; there is no exception like
            // the one for a missing TCP family.
            if (udp->StartListening(address) != 0) return false;
        }
    }
    return true;
}

void TorrentSession::Enable() {
    enabled_ = true;
}

// Does nothing before Attach and Enable or without a network. Otherwise it rebinds if needed,
// reports the stored port, and lets port mapping begin, even when the binding was already up to
// date.
void TorrentSession::StartListening(bool force) {
    if (network_ == nullptr || !enabled_) return;
    if (links_.network_state && links_.network_state->GetType() == NetworkState::NO_NETWORK) return;
    const SockAddr address = ListenAddress(*links_.general, AF_INET);
    const int32_t configured = links_.general->bind_port.load();
    if (force || !has_bind_ || address != bind_address_ || configured != bind_port_) {
        if (listener_v4_ == nullptr)
            listener_v4_ = new PeerListenConnection(*network_, incoming_config_, triage_);
        const bool want_v6 = !links_.general->net_disable_incoming_ipv6.load();
        if (want_v6 && listener_v6_ == nullptr)
            listener_v6_ = new PeerListenConnection(*network_, incoming_config_, triage_);
        if (!want_v6 && listener_v6_ != nullptr) {
            listener_v6_->close_and_delete();
            listener_v6_ = nullptr;
        }
        int32_t port = ChooseStartPort();
        bool bound = false;
        for (int32_t attempt = 0; attempt < kPortAttempts; ++attempt, ++port) {
            // The walk wraps round inside the chosen range: with 65000 taken, the next try is
            // 10000.
            if (port > kLastChosenPort) port = kFirstChosenPort;
            if (BindAll(static_cast<uint16_t>(port))) {
                bound = true;
                break;
            }
        }
        if (bound) {
            has_bind_ = true;
            bind_address_ = address;
            // Remembers the port asked for, not the one obtained. With 20000 configured but taken,
            // 20001 may be bound; comparing against 20000 next time finds no change and leaves the
            // working sockets alone.
            bind_port_ = configured;
            links_.general->actual_bind_port.store(port);
            LogMessage(LOG_NET, "TorrentSession: listening on port %d (TCP and UDP)", port);
        } else {
            LogAlways("TorrentSession: no port could be bound for TCP and UDP after %d attempts",
                      static_cast<int>(kPortAttempts));
        }
    }
    started_ = true;
    const int32_t bound_port = links_.general->actual_bind_port.load();
    if (links_.on_listening_port) links_.on_listening_port(static_cast<uint16_t>(bound_port));
    // A forced bind may have changed the port, and NAT-PMP is given its port below just when the
    // switch seems to have changed. Forgetting the switch brings that about and also makes a UPnP
    // round due at once.
    if (force && GetPeerSessionSettings().port_mapping.load() != 0) last_switch_ = -1;
    CheckLocalAddress(false);
}

// Does nothing until StartListening has run once, as there is no port to map before that. With the
// switch off it just keeps the countdown; with it on it starts a UPnP round when one is due, then
// steps both clients.
void TorrentSession::CheckLocalAddress(bool nat_pmp_tick) {
    if (network_ == nullptr || nat_pmp_ == nullptr || !started_) return;
    const int32_t on = GetPeerSessionSettings().port_mapping.load() != 0 ? 1 : 0;
    bool changed = false;
    if (on == last_switch_) {
        // Counts calls, not seconds. From 1200, at one tick a second, a renewal comes due after
        // about twenty minutes, a little sooner if listens add calls in between.
        if (check_countdown_ > 0) --check_countdown_;
    } else {
        last_switch_ = on;
        check_countdown_ = 0;
        changed = true;
    }
    if (on == 0) return;
    const uint32_t local = links_.primary_ipv4();
    const uint16_t port = static_cast<uint16_t>(links_.general->actual_bind_port.load());
    // An address change during an active round is not lost: last_local_ keeps the old value, so
    // the comparison still differs at the first check after the round ends, and the new round
    // starts then.
    if (!upnp_->IsActive() && (check_countdown_ == 0 || local != last_local_)) {
        if (last_local_ != 0 && local != last_local_) {
            const SockAddr before = SockAddr::FromIPv4(last_local_, 0);
            const SockAddr now = SockAddr::FromIPv4(local, 0);
            LogMessage(LOG_PORTMAP, "Changing IP address from %a to %a", &before, &now);
        } else if (last_local_ == 0) {
            const SockAddr now = SockAddr::FromIPv4(local, 0);
            LogMessage(LOG_PORTMAP, "UPNP: Using IP address %a", &now);
        }
        last_local_ = local;
        upnp_port_ = port;
        check_countdown_ = kAddressCheckTicks;
        upnp_->Initialize(local, port, GetPeerSessionSettings().upnp_tcp_only.load() != 0);
    } else if (check_countdown_ == 0 && upnp_->IsActive() && local == last_local_ &&
               port == upnp_port_) {
        // The round under way maps this very address and port (a forced
        // re-listen onto the same port asks again): once it ends, with or
        // without a router, the next round waits its full time like any
        // other, instead of starting at once and searching every few
        // seconds.
        check_countdown_ = kAddressCheckTicks;
    }
    if (changed && !nat_pmp_->IsBusy()) nat_pmp_->SetMapping(local, port);
    upnp_->Tick();
    // During shutdown PollShutdown sends the NAT-PMP deletion itself, so the tick leaves that
    // client alone.
    if (nat_pmp_tick && !shutting_down_) nat_pmp_->MapPort();
}

void TorrentSession::OnNetworkTick(bool due) {
    if (due) CheckLocalAddress();
}

void TorrentSession::SetExternalAddress(const SockAddr& address, bool confirmed) {
    if (IsUnspecifiedHost(address) || address.IsLocal()) return;
    std::lock_guard<std::mutex> hold(external_mutex_);
    // Once port mapping has confirmed an address, a guess from elsewhere cannot replace it;
    // another confirmed one can. An unconfirmed address gives way to either kind.
    if (!confirmed && external_confirmed_) return;
    const std::string text = Strfmt_String("%a", &address);
    if (text != external_address_) {
        external_address_ = text;
        external_confirmed_ = false;
    }
    if (confirmed) external_confirmed_ = true;
}

std::string TorrentSession::GetExternalAddress() const {
    std::lock_guard<std::mutex> hold(external_mutex_);
    return external_address_;
}

bool TorrentSession::IsExternalAddressConfirmed() const {
    std::lock_guard<std::mutex> hold(external_mutex_);
    return external_confirmed_;
}

// NAT-PMP is asked first and UPnP fills in when it has no mapping for that protocol, so the TCP
// and UDP answers can come from different clients.
uint16_t TorrentSession::GetAnnouncePort(bool tcp) const {
    uint16_t port = 0;
    if (nat_pmp_ != nullptr) port = tcp ? nat_pmp_->mapped_tcp_port() : nat_pmp_->mapped_udp_port();
    if (port == 0 && upnp_ != nullptr)
        port = tcp ? upnp_->mapped_tcp_port() : upnp_->mapped_udp_port();
    return port;
}

void TorrentSession::ShutdownPortMapping() {
    if (upnp_) upnp_->Shutdown();
    if (nat_pmp_) nat_pmp_->CloseSocket();
}

uint16_t TorrentSession::GetPublicPort(bool tcp) const {
    const uint16_t mapped = GetAnnouncePort(tcp);
    return mapped != 0 ? mapped : static_cast<uint16_t>(links_.general->actual_bind_port.load());
}

// The first call starts the work and later calls just read the flag. The wait covers the UPnP
// round; the NAT-PMP deletion is sent without waiting for its answer. Attach clears
// shutdown_started_, so a session attached again can shut down again.
int TorrentSession::PollShutdown() {
    if (!shutdown_started_) {
        shutdown_started_ = true;
        shutting_down_ = true;
        if (nat_pmp_ != nullptr && nat_pmp_->mapped_tcp_port() != 0) {
            // The deletion goes out at once: the network thread's tick may
            // not come again.
            nat_pmp_->SetMapping(0, 0);
            nat_pmp_->MapPort();
        }
        // Starts out true when there is no UPnP client, so the poll reports finished at once.
        round_finished_ = std::make_shared<std::atomic<bool>>(upnp_ == nullptr);
        // The callback owns a share of the flag, so a round that ends after the time limit, or
        // after the session is gone, still writes to valid memory.
        if (upnp_ != nullptr) upnp_->Stop([finished = round_finished_] { finished->store(true); });
    }
    return round_finished_->load() ? 0 : 2;
}

// Must be called without the network lock held by the caller's own steps, as it takes the lock
// itself for each one. A second call finds no network and returns.
void TorrentSession::Shutdown(std::chrono::milliseconds limit) {
    {
        NetworkLockHolder lock;
        if (network_ == nullptr) return;
        CloseListeners();
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int pending;
        {
            NetworkLockHolder lock;
            pending = PollShutdown();
        }
        if (pending == 0) break;
        // A router that never answers must not hold the program's exit.
        if (std::chrono::steady_clock::now() >= end) {
            LogAlways("Torrent session shutdown: the router did not answer within %d ms, going on",
                      static_cast<int>(limit.count()));
            break;
        }
        // Sleeps with the lock released, so that the network thread can carry the UPnP round
        // forward. With the default limit of 5000 ms and steps of 50 ms this makes about a hundred
        // polls at most.
        std::this_thread::sleep_for(kShutdownPoll);
    }
    LogAlways("Torrent session shutdown: done waiting");
    NetworkLockHolder lock;
    // Attach does not reset this flag, and left set it would keep NAT-PMP idle after a later
    // Attach.
    shutting_down_ = false;
    // Closed a second time because enabled_ is still set during the wait, so a StartListening
    // between two polls could have bound the port again.
    CloseListeners();
    if (links_.udp) {
        links_.udp->ipv4()->Close();
        if (links_.udp->ipv6()) links_.udp->ipv6()->Close();
    }
    Attach(nullptr);
}
