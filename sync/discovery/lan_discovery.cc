/*
 * Sends and receives the datagrams by which devices find each other on the local network. One
 * listener per IP version reads the discovery port on the network thread and passes datagrams to
 * the attached handler; senders are bound to single interface addresses and transmit to the
 * multicast group or the broadcast address. A bit mask of modes decides which sockets exist, and a
 * new mode closes and reopens them. Folders queue ping requests, which SendPingBatch packs into at
 * most one multicast and one broadcast packet. Where both are needed, the network lock is taken
 * before the object's mutex.
 */
#include "sync/discovery/lan_discovery.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"
#include "sync/net/network_interfaces.h"
#include "sync/net/network_thread.h"
#include "sync/net/socket.h"
#include "sync/net/sync_packet.h"
#include "sync/net/udp_socket.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/net/network_lock.h"

namespace {

constexpr uint32_t kLanLogCategory = 1;

SockAddr ParseConstant(const char* text) {
    SockAddr address = SockAddr::Parse(text);
    address.port = LANDiscovery::kPort;
    return address;
}

// A mapped address counts as IPv4 here, so sockets bound to one get the IPv4 socket options and
// not the IPv6 ones.
bool IsIPv4(const SockAddr& address) {
    return address.family == AF_INET || address.IsV4Mapped();
}

// The Teredo prefix 2001:0::/32: such an address reaches no local network.
bool IsTeredo(const SockAddr& address) {
    return address.address[0] == 0x20 && address.address[1] == 0x01 && address.address[2] == 0 &&
           address.address[3] == 0;
}

// The scope carried by the address wins; the lookup by address is the fallback for addresses
// without one.
unsigned InterfaceIndexFor(const SockAddr& address) {
    return address.scope != 0 ? address.scope : GetInterfaceIndexForAddress(address);
}

}  // namespace

// A datagram socket of the discovery port with the destinations it sends to.
class LanDatagramSocket : public UdpSocket {
public:
    // `primary` is the multicast group and `secondary` the broadcast address. An unspecified
    // address means that the socket does not send in that way.
    LanDatagramSocket(const SockAddr& primary, const SockAddr& secondary)
        : primary_(primary), secondary_(secondary) {}

    bool Setup() override {
        // The listener and the senders all use the discovery port. Without address and port reuse,
        // a later socket could not bind beside an earlier one, nor beside another process on that
        // port.
        if (SetOption(SOL_SOCKET, SO_REUSEADDR, 1) != 0 ||
            SetOption(SOL_SOCKET, SO_REUSEPORT, 1) != 0) {
            LogMessage(kLanLogCategory, "%S::%S SetReuseAddr() failed for %A: %d", "DatagramSocket",
                       "Setup", &bound_, errno);
            return false;
        }
        return UdpSocket::Setup();
    }

    // True means that nothing failed, not that a packet left: a broadcast from an IPv6 or loopback
    // socket and a send without a destination are skipped and count as success.
    bool Send(const ByteVector& packet, bool broadcast) {
        const SockAddr& to = broadcast ? secondary_ : primary_;
        if (broadcast && (!IsIPv4(bound_) || bound_.IsLoopback())) return true;
        if (!IsSpecifiedAddress(to)) return true;
        const ssize_t sent = SendTo(to, packet.data(), packet.size(), 0);
        // The size is cast to the signed type because a failed send returns -1, which as an
        // unsigned number would compare as larger than the packet size.
        if (sent < static_cast<ssize_t>(packet.size())) {
            LogMessage(kLanLogCategory, "%S::%S failed to send packet to %A: %d", "DatagramSocket",
                       "Send", &to, errno);
            return false;
        }
        return true;
    }

    // Called on a listener, once for an interface address it should hear the group on. The group
    // is primary_, so the listener must have been made with the group as its primary destination.
    void AddMulticastMembership(const SockAddr& interface_address) {
        LogMessage(kLanLogCategory, "Joining to the multicast group %A on interface %a", &primary_,
                   &interface_address);
        if (IsIPv4(bound_)) {
            // GetIPv4 gives the address in host order and the kernel expects network order, hence
            // htonl on both fields.
            ip_mreq request{};
            request.imr_multiaddr.s_addr = htonl(primary_.GetIPv4());
            request.imr_interface.s_addr = htonl(interface_address.GetIPv4());
            if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
                LogMessage(kLanLogCategory, "%S::%S failed to set IP_ADD_MEMBERSHIP for %A: %d",
                           "DatagramSocket", "AddMulticastMembership", &primary_, errno);
                return;
            }
            // The membership already stands at this point, so a failure here is logged and not
            // undone.
            if (SetOption(IPPROTO_IP, IP_MULTICAST_LOOP, 1) != 0)
                LogMessage(kLanLogCategory, "%S::%S failed to set IP_MULTICAST_LOOP for %A: %d",
                           "DatagramSocket", "AddMulticastMembership", &primary_, errno);
            return;
        }
        ipv6_mreq request{};
        std::memcpy(&request.ipv6mr_multiaddr, primary_.address, 16);
        // IPv6 names the interface by its index, where the IPv4 request above takes the
        // interface's address.
        request.ipv6mr_interface = InterfaceIndexFor(interface_address);
        if (setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) != 0) {
            LogMessage(kLanLogCategory, "%S::%S failed to set IPV6_JOIN_GROUP for %A: %d",
                       "DatagramSocket", "AddMulticastMembership", &primary_, errno);
            return;
        }
        if (SetOption(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1) != 0)
            LogMessage(kLanLogCategory, "%S::%S failed to set IPV6_MULTICAST_LOOP for %A: %d",
                       "DatagramSocket", "AddMulticastMembership", &primary_, errno);
    }

    // A sending socket no longer reads: its receive buffer shrinks to nothing.
    void SetOutgoingMulticastInterface() {
        // The options are set in a chain that stops at the first failure, so those after it keep
        // their system defaults. The failure is logged and the sender stays in use.
        const char* failed = nullptr;
        // Both branches give multicast a hop limit of 3, so a packet can pass two routers and is
        // dropped at the third. The system default of 1 would confine it to its own link.
        if (IsIPv4(bound_)) {
            in_addr own{};
            own.s_addr = htonl(bound_.GetIPv4());
            if (SetOption(SOL_SOCKET, SO_RCVBUF, 1) != 0 ||
                setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own) != 0)
                failed = "IP_MULTICAST_IF";
            else if (SetOption(IPPROTO_IP, IP_TTL, 255) != 0)
                failed = "IP_TTL";
            else if (SetOption(IPPROTO_IP, IP_MULTICAST_TTL, 3) != 0)
                failed = "IP_MULTICAST_TTL";
        } else {
            const int index = static_cast<int>(InterfaceIndexFor(bound_));
            if (SetOption(SOL_SOCKET, SO_RCVBUF, 1) != 0 ||
                SetOption(IPPROTO_IPV6, IPV6_MULTICAST_IF, index) != 0)
                failed = "IPV6_MULTICAST_IF";
            else if (SetOption(IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255) != 0)
                failed = "IPV6_UNICAST_HOPS";
            else if (SetOption(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 3) != 0)
                failed = "IPV6_MULTICAST_HOPS";
        }
        if (failed != nullptr)
            LogMessage(kLanLogCategory, "%S::%S failed to set %s: %d", "DatagramSocket",
                       "SetOutgoingMulticastInterface", failed, errno);
    }

    void EnableBroadcast() {
        if (IsIPv4(bound_)) SetOption(SOL_SOCKET, SO_BROADCAST, 1);
    }

private:
    SockAddr primary_;
    SockAddr secondary_;
};

// A listener on the discovery port, read on the network thread. It reads a
// duplicate of the datagram socket's descriptor, so that the network thread
// can drop its registration while the datagram socket goes with it.
class LanListenSocket : public Socket {
public:
    LanListenSocket(NetworkThread& network, std::unique_ptr<LanDatagramSocket> socket,
                    LANDiscovery::DatagramHandler handler)
        : Socket(network), socket_(std::move(socket)), handler_(std::move(handler)) {
        // Both descriptors refer to the same open socket, so readiness reported for the duplicate
        // means that socket_ has data to read.
        SetDescriptor(dup(socket_->fd()));
    }

    void OnEvent(uint32_t /*events*/) override {
        uint8_t buffer[LANDiscovery::kMaxDatagram];
        for (;;) {
            SockAddr source;
            SockAddr local;
            // One event may stand for several queued datagrams, so reading goes on until an error
            // ends it. An oversized datagram or an interrupted call costs just that one read. A
            // datagram of length zero still reaches the handler.
            const ssize_t length = socket_->RecvFrom(&source, &local, buffer, sizeof buffer);
            if (length < 0) {
                if (errno == EMSGSIZE || errno == EINTR) continue;
                break;
            }
            if (handler_) handler_(source, local, buffer, static_cast<int>(length));
        }
        clear_flags(kReadable);
    }
    uint32_t GetEventMask() override { return kEventReadable; }

    LanDatagramSocket& datagram() { return *socket_; }

private:
    std::unique_ptr<LanDatagramSocket> socket_;
    LANDiscovery::DatagramHandler handler_;
};

// By default the interfaces are read from the system anew at each opening of the sockets;
// SetInterfaceSource replaces this source.
LANDiscovery::LANDiscovery(std::shared_ptr<GeneralSettings> general)
    : interfaces_([] {
          std::vector<Interface> interfaces;
          for (const auto& [name, entry] : GetNetworkInterfaces(0))
              interfaces.push_back({name, {entry.addresses.begin(), entry.addresses.end()}});
          return interfaces;
      }),
      general_(GeneralSettingsOrProcess(std::move(general))) {}

LANDiscovery::~LANDiscovery() {
    Stop();
}

const SockAddr& LANDiscovery::MulticastGroupV4() {
    static const SockAddr group = ParseConstant("239.192.0.0");
    return group;
}

const SockAddr& LANDiscovery::MulticastGroupV6() {
    static const SockAddr group = ParseConstant("FF08::0F:5F:1C:6F");
    return group;
}

const SockAddr& LANDiscovery::BroadcastAddress() {
    static const SockAddr address = ParseConstant("255.255.255.255");
    return address;
}

// Must come before the sockets are opened: OpenListener gives up without a running network thread,
// and a listener copies the handler when it is made. Listeners that are already open keep the
// handler they have.
void LANDiscovery::Attach(std::shared_ptr<NetworkThread> network, DatagramHandler handler) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    network_ = std::move(network);
    handler_ = std::move(handler);
}

// Takes effect at the next opening of the sockets; those already open stay on their interfaces.
void LANDiscovery::SetInterfaceSource(InterfaceSource source) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    interfaces_ = std::move(source);
}

int LANDiscovery::modes() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return modes_;
}

// The network lock comes first, as in AddModes, because OpenListener needs it held. Taking the two
// in opposite orders on different threads could deadlock.
void LANDiscovery::Init() {
    NetworkLockHolder network;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    InitLocked();
}

// Adds modes to the mask; bits are not removed here, only by Stop. Without `force`, an object that
// is not initialised just records the modes for a later Init. With it, the sockets are opened at
// once.
void LANDiscovery::AddModes(int modes, bool force) {
    const int wanted = modes & kBothModes;
    {
        // Most calls, the once-a-second sends among them, change nothing:
        // they settle it without the network lock.
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if ((modes_ | wanted) == modes_) return;
    }
    NetworkLockHolder network;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // The mutex was released while waiting for the network lock, so another thread may have added
    // the modes meanwhile. Checking again avoids a needless reopening.
    const int merged = modes_ | wanted;
    if (merged == modes_) return;
    modes_ = merged;
    if (!force && !initialised_) return;
    // Group memberships and destinations are fixed when the sockets are opened, so a new mode
    // takes effect only through a full reopening.
    CloseLocked();
    InitLocked();
}

void LANDiscovery::Stop() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // With no mode left, a later Init does nothing until AddModes sets one again. The network lock
    // is not needed, since CloseLocked leaves the closing of listeners to the network thread.
    modes_ = 0;
    CloseLocked();
}

void LANDiscovery::InitLocked() {
    if (initialised_ || modes_ == 0) return;
    const bool multicast = (modes_ & kMulticast) != 0;
    if (!general_->net_disable_ipv4.load()) {
        listener_v4_ = OpenListener(false);
        if (listener_v4_ == nullptr)
            LogMessage(kLanLogCategory, "%S::%S can't initialize IPv4 listening socket - error: %d",
                       "LANDiscovery", "Init", errno);
    }
    if (!general_->net_disable_ipv6.load()) {
        // The IPv6 listener serves multicast alone, as broadcast exists only in IPv4. In broadcast
        // mode it is therefore absent, and the log line carries 0 in place of an unrelated errno.
        if (multicast) listener_v6_ = OpenListener(true);
        if (listener_v6_ == nullptr)
            LogMessage(kLanLogCategory, "%S::%S can't initialize IPv6 listening socket - error: %d",
                       "LANDiscovery", "Init", multicast ? errno : 0);
    }
    const SockAddr bind_address = GetBindInterfaceAddress(AF_INET, *general_);
    // A configured bind address replaces the enumeration: discovery then joins and sends on that
    // one address and not on the other interfaces.
    if (IsSpecifiedAddress(bind_address)) {
        JoinInterface({general_->bind_interface.Copy(), {bind_address}});
    } else {
        for (const Interface& interface : interfaces_()) {
            LogMessage(kLanLogCategory, "Joining on interface %s", interface.name.c_str());
            JoinInterface(interface);
        }
    }
    // Set even when a listener or sender could not be opened, so a further Init does not retry.
    // Another attempt needs CloseLocked first, through a new mode or Stop.
    initialised_ = true;
}

// Returns null when the network thread is not running or the port cannot be bound; the callers
// then go on without this listener. The pointer is raw because the listener deletes itself in
// close_and_delete, which CloseLocked posts.
LanListenSocket* LANDiscovery::OpenListener(bool ipv6) {
    if (network_ == nullptr || !network_->IsRunning()) return nullptr;
    SOFT_ASSERT(Network_IsLockedByCurrentThread());
    SockAddr any = SockAddr::Any(ipv6);
    any.port = kPort;
    const bool multicast = (modes_ & kMulticast) != 0;
    SockAddr primary = ipv6 ? MulticastGroupV6() : (multicast ? MulticastGroupV4() : SockAddr());
    auto socket = std::make_unique<LanDatagramSocket>(
        primary, (modes_ & kBroadcast) != 0 ? BroadcastAddress() : SockAddr());
    if (socket->Bind(any) != 0) return nullptr;
    // The socket joins the network thread's list as it is made: under the
    // lock that the thread's loop holds (the caller's), and only once, so
    // that closing it leaves nothing of it in the list.
    auto* listener = new LanListenSocket(*network_, std::move(socket), handler_);
    // Event registration belongs to the network thread, so it is posted and not done here.
    network_->Post([listener] { listener->update_events(); });
    return listener;
}

// Takes at most one IPv4 and one IPv6 address of an interface, the first suitable one of each
// kind. This keeps an interface with several addresses from sending the same ping several times.
// The loop stops after that address even if its sender could not be opened.
void LANDiscovery::JoinInterface(const Interface& interface) {
    const bool multicast = (modes_ & kMulticast) != 0;
    const bool broadcast = (modes_ & kBroadcast) != 0;
    for (const SockAddr& address : interface.addresses) {
        if (!IsIPv4(address) || !address.IsLocal() || address.IsIPv4LinkLocal()) continue;
        if (general_->net_disable_ipv4.load()) break;
        if (listener_v4_ != nullptr && multicast)
            listener_v4_->datagram().AddMulticastMembership(address);
        // Sending does not depend on the listener: the sender is opened even when listener_v4_ is
        // null. ToIPv4 turns a mapped address into a plain one for the bind.
        OpenSender(address.ToIPv4(), multicast ? MulticastGroupV4() : SockAddr(),
                   broadcast ? BroadcastAddress() : SockAddr());
        break;
    }
    for (const SockAddr& address : interface.addresses) {
        // For an interface with fe80::1, a Teredo address and fd00::5, the first two are passed
        // over and fd00::5 is used.
        if (IsIPv4(address) || IsTeredo(address) || address.IsIPv6LinkLocal()) continue;
        if (general_->net_disable_ipv6.load()) break;
        if (listener_v6_ != nullptr) listener_v6_->datagram().AddMulticastMembership(address);
        if (multicast) OpenSender(address, MulticastGroupV6(), SockAddr());
        break;
    }
}

void LANDiscovery::OpenSender(const SockAddr& address, const SockAddr& primary,
                              const SockAddr& secondary) {
    auto socket = std::make_unique<LanDatagramSocket>(primary, secondary);
    SockAddr bind = address;
    bind.port = kPort;
    // An address that cannot be bound gets no sender, and the remaining interfaces are still
    // tried.
    if (socket->Bind(bind) != 0) return;
    // These calls read the bound address to choose between IPv4 and IPv6 options, so they must
    // follow Bind.
    if ((modes_ & kMulticast) != 0) socket->SetOutgoingMulticastInterface();
    if ((modes_ & kBroadcast) != 0) socket->EnableBroadcast();
    senders_.push_back(std::move(socket));
}

// Requires the mutex. Senders are destroyed here at once, while listeners are handed to the
// network thread, which may be reading them. The members are nulled first, so a reopening can fill
// them before the old listeners are gone.
void LANDiscovery::CloseLocked() {
    senders_.clear();
    for (LanListenSocket** listener : {&listener_v4_, &listener_v6_}) {
        LanListenSocket* socket = *listener;
        *listener = nullptr;
        if (socket == nullptr) continue;
        // The listener is on the network thread's list (or will be once its
        // registration runs); it is closed there, after that.
        network_->Post([socket] { socket->close_and_delete(); });
    }
    initialised_ = false;
}

void LANDiscovery::SendMulticast(const ByteVector& packet) {
    // Before the object's mutex: opening the sockets takes the network lock.
    AddModes(kMulticast, true);
    // The mutex is free between AddModes and this point. If Stop runs in between, senders_ is
    // empty and the packet goes nowhere.
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    for (auto& sender : senders_) sender->Send(packet, false);
}

void LANDiscovery::SendBroadcast(const ByteVector& packet) {
    AddModes(kBroadcast, true);
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    for (auto& sender : senders_) sender->Send(packet, true);
}

// Only queues the share; packets are built by SendPingBatch. The queue is used without mutex_ here
// and in the batch methods, so callers must not run them at the same time.
void LANDiscovery::RequestPing(const ByteVector& share_id, std::shared_ptr<RunContext> context) {
    pending_.emplace(share_id, std::move(context));
}

void LANDiscovery::SendPingBatch(bool local_network, const PeerID& self, int port) {
    // Requests made while there is no local network are dropped, not kept for later, so they do
    // not pile up.
    if (!local_network) {
        pending_.clear();
        return;
    }
    if (pending_.empty()) return;
    LogMessage(kLanLogCategory, "Sending ping for %d shares", static_cast<int>(pending_.size()));
    const auto [multicast, broadcast] = TakePingBatch(self, port);
    // An empty packet means that no chosen share uses that mode. Skipping it also keeps the mode's
    // sockets from being opened for nothing.
    if (!multicast.empty()) SendMulticast(multicast);
    if (!broadcast.empty()) SendBroadcast(broadcast);
}

// Builds both packets in one pass and empties the queue. Index 0 is the multicast packet and index
// 1 the broadcast one; a share whose mode has both bits is listed in both.
std::pair<ByteVector, ByteVector> LANDiscovery::TakePingBatch(const PeerID& self, int port) {
    BencodedDict pings[2];
    for (BencodedDict& ping : pings) {
        ping.SetText("m", "ping");
        ping.SetString("peer", self.bytes, PeerID::kSize);
        ping.SetInt("port", port);
        ping.Insert("shares", BencodedList());
    }
    for (size_t n = 0; n < kMaxSharesPerPing && !pending_.empty(); ++n) {
        auto entry = pending_.begin();
        // Shares are drawn at random, so when more are waiting than a ping holds, it is not the
        // same ones that miss out each time.
        std::advance(entry, static_cast<size_t>(rand()) % pending_.size());
        const int mode =
            entry->second && entry->second->settings
                ? entry->second->settings->Get<int>(TS_folder_defaults_lan_discovery_mode)
                : 0;
        for (int i = 0; i < 2; ++i)
            if ((mode & (i == 0 ? kMulticast : kBroadcast)) != 0)
                pings[i].GetList("shares")->AppendByteVector(entry->first);
        pending_.erase(entry);
    }
    // Shares beyond the limit are discarded: with five more waiting than kMaxSharesPerPing, those
    // five need a new RequestPing.
    pending_.clear();
    std::pair<ByteVector, ByteVector> packets;
    if (pings[0].GetList("shares")->GetCount() > 0) packets.first = SyncPacket::Encode(pings[0], 2);
    if (pings[1].GetList("shares")->GetCount() > 0)
        packets.second = SyncPacket::Encode(pings[1], 2);
    return packets;
}

bool LANDiscovery::AcceptsDestination(int mode, const SockAddr& local) {
    if ((mode & kBothModes) == kBothModes) return true;
    if (SockAddr::CompareAddress(local, MulticastGroupV4()) == 0 ||
        SockAddr::CompareAddress(local, MulticastGroupV6()) == 0)
        return (mode & kMulticast) != 0;
    if (SockAddr::CompareAddress(local, BroadcastAddress()) == 0) return (mode & kBroadcast) != 0;
    return true;
}

// Returns copies taken under the mutex, so the result stays usable when the senders are reopened,
// though it may then be out of date.
std::vector<SockAddr> LANDiscovery::SendingAddresses() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    std::vector<SockAddr> addresses;
    for (const auto& sender : senders_) addresses.push_back(sender->GetBoundAddr());
    return addresses;
}

// False also when the listener failed to open or its IP version is switched off in the settings.
bool LANDiscovery::HasListener(bool ipv6) const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return (ipv6 ? listener_v6_ : listener_v4_) != nullptr;
}
