/*
 * Runs a UDP responder on its own thread: Run polls the socket, stores the datagram and its
 * sender, and hands the request to Answer, which builds the reply from a copy of the behaviour.
 * The test's thread shares that state through the setters and getters, and mutex_ guards it on
 * both sides. The constructor starts the thread only once the socket, its port and the wake pipe
 * exist. The destructor stops it through the pipe before closing any descriptor.
 */
#include "net/mapping/fake_nat_pmp_gateway.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace fake_gateway {
namespace {

// Reads in network order, high byte first: 0x15 0xE7 gives 5607. A field that runs past the end
// reads as 0, so the accessors work on a datagram of any length.
uint16_t Read16(const std::vector<uint8_t>& bytes, size_t at) {
    if (bytes.size() < at + 2) return 0;
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void Append16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

void Append32(std::vector<uint8_t>& out, uint32_t value) {
    Append16(out, static_cast<uint16_t>(value >> 16));
    Append16(out, static_cast<uint16_t>(value & 0xFFFF));
}

}  // namespace

uint16_t NatPmpRequest::internal_port() const {
    return Read16(bytes, 4);
}
uint16_t NatPmpRequest::external_port() const {
    return Read16(bytes, 6);
}
uint32_t NatPmpRequest::lifetime() const {
    // The high half is widened before the shift, since a uint16_t would be promoted to a signed
    // int. Bytes 00 00 0E 10 give 3600.
    return static_cast<uint32_t>(Read16(bytes, 8)) << 16 | Read16(bytes, 10);
}

NatPmpGateway::NatPmpGateway(uint32_t address, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in bound = {};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(address);
    bound.sin_port = htons(port);
    socklen_t length = sizeof(bound);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || pipe(wake_) != 0) {
        close(fd_);
        // The -1 makes ok() false and keeps the destructor from closing the same descriptor again.
        fd_ = -1;
        return;
    }
    // With port 0 the kernel picks the port, so the number is taken from getsockname and not from
    // the argument.
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] { Run(); });
}

NatPmpGateway::~NatPmpGateway() {
    if (thread_.joinable()) {
        // The value of the byte does not matter, because Run returns on any event at the read end.
        // The join has to come before the closes, as the thread still polls these descriptors.
        char stop = 1;
        (void)!write(wake_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : {fd_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
}

void NatPmpGateway::SetBehaviour(const Behaviour& behaviour) {
    std::lock_guard<std::mutex> hold(mutex_);
    behaviour_ = behaviour;
}

std::vector<NatPmpRequest> NatPmpGateway::Requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
}

size_t NatPmpGateway::RequestCount() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_.size();
}

sockaddr_in NatPmpGateway::LastSender() {
    std::lock_guard<std::mutex> hold(mutex_);
    return last_sender_;
}

void NatPmpGateway::SendToClient(const std::vector<uint8_t>& bytes, bool from_other_port) {
    sockaddr_in to = LastSender();
    int fd = fd_;
    if (from_other_port) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in other = {};
        other.sin_family = AF_INET;
        // The port stays 0, so the kernel picks a free one and the client sees a source port other
        // than the gateway's. The address stays on loopback when the client is there.
        other.sin_addr.s_addr = to.sin_addr.s_addr == htonl(INADDR_LOOPBACK)
                                    ? htonl(INADDR_LOOPBACK)
                                    : htonl(INADDR_ANY);
        bind(fd, reinterpret_cast<sockaddr*>(&other), sizeof(other));
    }
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (from_other_port) close(fd);
}

std::vector<uint8_t> NatPmpGateway::MappingReply(uint8_t op, uint16_t result, uint16_t internal,
                                                 uint16_t external, uint32_t lifetime) {
    // A reply's opcode is the request's plus 128, so op 1 gives 129 and op 2 gives 130. The fields
    // add up to 2 + 2 + 4 + 2 + 2 + 4 = 16 bytes.
    std::vector<uint8_t> out = {0, static_cast<uint8_t>(128 + op)};
    Append16(out, result);
    Append32(out, 1000);  // seconds since the gateway started
    Append16(out, internal);
    Append16(out, external);
    Append32(out, lifetime);
    return out;
}

std::vector<uint8_t> NatPmpGateway::AddressReply(uint16_t result, uint32_t address) {
    std::vector<uint8_t> out = {0, 128};
    Append16(out, result);
    Append32(out, 1000);
    Append32(out, address);
    return out;
}

void NatPmpGateway::Answer(const NatPmpRequest& request, const sockaddr_in& from) {
    Behaviour behaviour;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The copy lets the reply be built and sent without holding the lock.
        behaviour = behaviour_;
    }
    if (behaviour.silent) return;
    std::vector<uint8_t> reply;
    if (request.op() == 0 && request.bytes.size() == 2) {
        reply = AddressReply(behaviour.result, behaviour.external_address);
    } else if ((request.op() == 1 || request.op() == 2) && request.bytes.size() == 12) {
        uint16_t granted =
            request.op() == 2 ? behaviour.granted_tcp_port : behaviour.granted_udp_port;
        // A request for port 5000 is granted 5000 when the behaviour's port is 0, and 6000 when
        // that is 6000. A lifetime of 0 asks for removal and is answered with external port 0.
        if (granted == 0 || request.lifetime() == 0) granted = request.external_port();
        if (request.lifetime() == 0) granted = 0;
        reply = MappingReply(request.op(), behaviour.result, request.internal_port(), granted,
                             request.lifetime());
        // A length below 16 cuts the reply short and one above pads it with zeros. Address replies
        // keep their full size.
        reply.resize(behaviour.mapping_reply_length);
    } else {
        return;
    }
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
           sizeof(from));
}

void NatPmpGateway::Run() {
    pollfd watched[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0) continue;
        // The pipe is looked at before the socket, so waiting datagrams do not delay the shutdown.
        if (watched[1].revents != 0) return;
        if ((watched[0].revents & POLLIN) == 0) continue;
        uint8_t buffer[1100];
        sockaddr_in from = {};
        socklen_t length = sizeof(from);
        ssize_t got =
            recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) continue;
        NatPmpRequest request;
        request.bytes.assign(buffer, buffer + got);
        {
            // Recording comes before answering, so a test whose client has its reply finds the
            // request in Requests().
            std::lock_guard<std::mutex> hold(mutex_);
            requests_.push_back(request);
            last_sender_ = from;
        }
        Answer(request, from);
    }
}

}  // namespace fake_gateway
