/*
 * Keeps a port mapped on the gateway with NAT-PMP, driven by a countdown that each MapPort call
 * moves one tick. SetMapping only arms it: the next MapPort deletes old mappings, the one after
 * requests new ones, and later calls wait for replies, close the socket and count down to the
 * renewal. Replies come in through the channel's read event to ReadAll and HandleReply, which
 * store the granted ports and the external address. gateway_ links the two sides, since it is
 * where requests go and the one sender whose replies count.
 */
#include "sync/net/mapping/nat_pmp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/net/local_addresses.h"
#include "sync/net/network_thread.h"
#include "sync/settings/global_settings.h"

namespace {

// Writes the high byte first, as the protocol's fields are sent: 0x1234 becomes 12 34.
void PutU16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

void PutU32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint16_t GetU16(const uint8_t* in) {
    return static_cast<uint16_t>(in[0] << 8 | in[1]);
}

uint32_t GetU32(const uint8_t* in) {
    // The bytes are widened to unsigned before shifting; left as int, a first byte of 128 or more
    // would be shifted into the sign bit.
    return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
           static_cast<uint32_t>(in[2]) << 8 | in[3];
}

}  // namespace

// The functions share ownership of the settings, so they stay valid as long as the environment
// does. They look the address and mask up on each call instead of keeping a value.
NatPmpClient::Environment NatPmpClient::SystemEnvironment(
    std::shared_ptr<GeneralSettings> general) {
    if (general == nullptr) general = ProcessGeneralSettings();
    Environment environment;
    environment.primary_ipv4 = [general] { return GetPrimaryLocalIPv4(*general); };
    environment.netmask = [general](uint32_t address) {
        return GetLocalNetmask(address, *general);
    };
    return environment;
}

NatPmpClient::NatPmpClient(NetworkThread& network, Environment environment)
    : network_(network), environment_(std::move(environment)) {}

NatPmpClient::~NatPmpClient() {
    // The channel points back to this client, so it must be closed before the client is gone.
    CloseSocket();
}

const char* NatPmpClient::ResultText(uint16_t code) {
    switch (code) {
        case 1:
            return "Unsupported Version";
        case 2:
            return "Not Authorized/Refused (e.g. box supports mapping, but user has turned "
                   "feature off)";
        case 3:
            return "Network Failure (e.g. NAT box itself has not obtained a DHCP lease)";
        case 4:
            return "Out of resources (NAT box cannot create any more mappings at this time)";
        case 5:
            return "Unsupported opcode";
        default:
            return "Unknown result code (NAT-PMP protocol violation?)";
    }
}

// A local_ of 0 means no fixed address was given. The environment is then asked each time, so a
// renewal follows a change of network.
uint32_t NatPmpClient::LocalAddress() const {
    if (local_ != 0) return local_;
    return environment_.primary_ipv4 ? environment_.primary_ipv4() : 0;
}

void NatPmpClient::SetMapping(uint32_t local_ipv4, uint16_t port) {
    local_ = local_ipv4;
    port_ = port;
    // -1 makes the next MapPort start over with the deletion; nothing is sent from here. Setting
    // report_pending_ allows one failure line for the new mapping.
    countdown_ = -1;
    report_pending_ = true;
}

void NatPmpClient::CloseSocket() {
    if (socket_ == nullptr) return;
    Channel* socket = socket_;
    // Cleared before closing, so the client no longer refers to a channel that is deleting itself
    // and ReadAll's loop sees null.
    socket_ = nullptr;
    socket->close_and_delete();
}

// socket_ is set only at the end, after every required step worked. A failure leaves it null, and
// the next call tries again from the start.
bool NatPmpClient::CreateSocket() {
    if (socket_ != nullptr) return true;
    auto* socket = new Channel(network_, this);
    if (!socket->make_socket(AF_INET, SOCK_DGRAM, 0)) {
        socket->close_and_delete();
        return false;
    }
    int one = 1;
    if (setsockopt(socket->fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        socket->close_and_delete();
        return false;
    }
    // Without port reuse the bind below may fail, which is accepted.
    setsockopt(socket->fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    // A failed bind leaves the system to choose the sending port; the
    // gateway answers to whatever port the request came from.
    (void)socket->bind(SockAddr::FromIPv4(LocalAddress(), environment_.local_port));
    socket->update_events();
    socket_ = socket;
    return true;
}

bool NatPmpClient::Send(const uint8_t* data, size_t length) {
    if (socket_ == nullptr) return false;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(environment_.gateway_port);
    // gateway_ is kept in host byte order and turned round only here.
    to.sin_addr.s_addr = htonl(gateway_);
    ssize_t sent =
        ::sendto(socket_->fd(), data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    return sent == static_cast<ssize_t>(length);
}

// Bytes 4 to 5 hold the internal port and 6 to 7 the wished external one, both port_: for 6881
// (0x1AE1) they read 1A E1 1A E1. The gateway may grant another external port. A lifetime of 0
// asks it to delete the mapping.
bool NatPmpClient::SendMapping(uint8_t op, uint32_t lifetime) {
    uint8_t request[12] = {0, op, 0, 0};
    PutU16(request + 4, port_);
    PutU16(request + 6, port_);
    PutU32(request + 8, lifetime);
    return Send(request, sizeof(request));
}

void NatPmpClient::MapPort() {
    if (countdown_ == -1) {
        const uint32_t local = LocalAddress();
        gateway_ = GatewayFor(local, environment_.netmask ? environment_.netmask(local) : 0);
        // CreateSocket keeps a socket that is already open, so without this the old one would stay
        // bound to the previous local address.
        CloseSocket();
        // Deleting first clears what an earlier run mapped on this port (all
        // of the client's mappings when the port is 0).
        if (CreateSocket() && gateway_ != local) {
            // The UDP request is sent only if the TCP one went out. When the guessed gateway is
            // this device's own address nothing is sent, as it would be talking to itself.
            if (SendMapping(kOpMapTcp, 0)) SendMapping(kOpMapUdp, 0);
            mapped_tcp_.store(0);
            mapped_udp_.store(0);
        }
        // 0 lets the next call request the mapping at once.
        countdown_ = 0;
        return;
    }
    // With port 0 the deletion was the whole job: no request follows and no failure is to be
    // reported.
    if (port_ == 0) {
        report_pending_ = false;
        return;
    }
    // The tests below use the value before the decrease. Counting down from 0 leaves -1 for a
    // moment, which would mean "start over"; the renewal branch overwrites it with kRenewTicks.
    const int32_t before = countdown_--;
    if (before <= 0) {
        const uint32_t local = LocalAddress();
        gateway_ = GatewayFor(local, environment_.netmask ? environment_.netmask(local) : 0);
        // Set whether or not the sending works, so a failed attempt is repeated after a full
        // renewal period, not on the next tick.
        countdown_ = kRenewTicks;
        if (CreateSocket() && gateway_ != local) {
            if (SendMapping(kOpMapTcp, kLifetimeSeconds)) SendMapping(kOpMapUdp, kLifetimeSeconds);
            const uint8_t ask[2] = {0, kOpExternalAddress};
            Send(ask, sizeof(ask));
        }
        return;
    }
    // The socket stays open for replies while the count is above kReplyWaitEnd. The first tick at
    // or below it gives the verdict, judged by the TCP mapping alone, and closes the socket; the
    // remaining ticks find nothing left to do.
    if (before > kReplyWaitEnd) return;
    if (mapped_tcp_.load() == 0 && report_pending_)
        LogMessage(LOG_PORTMAP, "NAT-PMP: Unable to map port with NAT-PMP.");
    report_pending_ = false;
    CloseSocket();
}

void NatPmpClient::Channel::OnEvent(uint32_t events) {
    if ((events & kEventReadable) != 0) owner_->ReadAll();
}

void NatPmpClient::ReadAll() {
    uint8_t buffer[kMaxReply];
    // A reply's handling never closes the socket, but the loop holds to
    // the client's socket all the same rather than a stale descriptor.
    while (socket_ != nullptr) {
        sockaddr_in from = {};
        socklen_t from_length = sizeof(from);
        ssize_t got = ::recvfrom(socket_->fd(), buffer, sizeof(buffer), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got < 0) {
            // These errors concern a single datagram or an interrupted call, so reading goes on.
            // Any other error, including an empty queue, ends the round until the next read event.
            if (errno == EMSGSIZE || errno == ECONNRESET || errno == EINTR) continue;
            return;
        }
        if (from.sin_family != AF_INET) continue;
        HandleReply(buffer, static_cast<size_t>(got), ntohl(from.sin_addr.s_addr),
                    ntohs(from.sin_port));
    }
}

void NatPmpClient::HandleReply(const uint8_t* data, size_t length, uint32_t sender,
                               uint16_t sender_port) {
    // Any host can send a datagram to this port, so the address and port must both match the
    // gateway last asked. A late reply from a previous gateway is dropped as well.
    if (sender != gateway_ || sender_port != environment_.gateway_port) {
        DebugLog(LOG_PORTMAP, "NAT-PMP: ignoring a datagram from %I:%d, not the gateway %I:%d",
                 sender, static_cast<int>(sender_port), gateway_,
                 static_cast<int>(environment_.gateway_port));
        return;
    }
    // Makes the opcode and result code readable. Each kind of reply checks its own exact length
    // before the later fields are read.
    if (length < 9) return;
    const uint16_t result = GetU16(data + 2);
    if (result != 0) {
        LogMessage(LOG_PORTMAP, "NAT-PMP: error: %S", ResultText(result));
        return;
    }
    const uint8_t op = data[1];
    if (op < 128) LogMessage(LOG_PORTMAP, "NAT-PMP: error: Invalid response op");
    // A reply carries the opcode of its request plus 128, which tells a TCP grant from a UDP one.
    if (op == 128 + kOpMapUdp || op == 128 + kOpMapTcp) {
        if (length != 16) return;
        const uint16_t internal = GetU16(data + 8);
        const uint16_t external = GetU16(data + 10);
        const uint32_t lifetime = GetU32(data + 12);
        // The port stored is the one the gateway chose. The reply to a deletion, with lifetime 0,
        // is stored too but not logged as mapped.
        const bool tcp = op == 128 + kOpMapTcp;
        (tcp ? mapped_tcp_ : mapped_udp_).store(external);
        if (lifetime != 0)
            DebugLog(LOG_PORTMAP, "NAT-PMP: %S %S port %d -> %I:%d", "Mapped", tcp ? "TCP" : "UDP",
                     static_cast<int>(external), LocalAddress(), static_cast<int>(internal));
        return;
    }
    if (op == 128 + kOpExternalAddress) {
        // The address ends at byte 11, so both lengths hold it in full.
        if (length != 16 && length != 12) return;
        const uint32_t address = GetU32(data + 8);
        external_address_.store(address);
        DebugLog(LOG_PORTMAP, "NAT-PMP: Got external IP: %I", address);
        // Runs inside ReadAll's loop for each such reply, even when the address has not changed.
        if (environment_.on_external_address) environment_.on_external_address(address);
        return;
    }
    LogMessage(LOG_PORTMAP, "NAT-PMP: error: Unknown response op");
}
