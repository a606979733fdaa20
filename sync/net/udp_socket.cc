/*
 * Opens, configures and drives one non-blocking datagram descriptor per object. Bind makes the
 * descriptor, remembers the address, runs the virtual Setup and only then binds, because the
 * options set there have to be in force when the port is taken. Receiving goes through
 * RecvFromRaw, which digs the local address out of the control messages, and RecvFrom turns its
 * result into SockAddr values. SetSocketBufferSize stands apart: it works on a bare descriptor
 * through replaceable calls.
 */
#include "sync/net/udp_socket.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/net/socket.h"

namespace {

// Room for one packet-information message of either family, and then some.
constexpr size_t kControlSize = 256;

bool IsIPv6Socket(const SockAddr& address) {
    return AddressFamilyOf(address) == AF_INET6;
}

// The destination of the first packet-information message, in the system's
// form with `port`; false when there is none.
bool FindDestination(msghdr& message, uint16_t port, sockaddr_storage* out) {
    // The first match ends the walk. The control data carries no port, so the caller's `port`
    // fills that field.
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
         control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            // Copied out, as the bytes in the control buffer need not be aligned for the
            // structure.
            std::memcpy(&info, CMSG_DATA(control), sizeof info);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr = info.ipi_addr;
            // Clears the bytes behind the shorter family structure too, so that the whole storage
            // is defined.
            std::memset(out, 0, sizeof *out);
            std::memcpy(out, &address, sizeof address);
            return true;
        }
        if (control->cmsg_level == IPPROTO_IPV6 && control->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(control), sizeof info);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = info.ipi6_addr;
            std::memset(out, 0, sizeof *out);
            std::memcpy(out, &address, sizeof address);
            return true;
        }
    }
    return false;
}

}  // namespace

UdpSocket::~UdpSocket() {
    Close();
}

void UdpSocket::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close do nothing; the system may already have given the old number to another
    // file.
    fd_ = -1;
}

int UdpSocket::SetOption(int level, int name, int value) {
    return setsockopt(fd_, level, name, &value, sizeof value);
}

int UdpSocket::Bind(const SockAddr& address) {
    Close();
    fd_ = ::socket(AddressFamilyOf(address), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        LogMessage(kUdpLogCategory, "UDP: UDP make_socket failed %A: %d", &address, errno);
        return -1;
    }
    // Setup reads the family from `bound_`, so this comes first. A failure from here on leaves the
    // descriptor open, and HasDescriptor then tells it from a failed socket call.
    bound_ = address;
    if (!Setup()) return -1;
    sockaddr_storage system{};
    const socklen_t length = ToSystemAddress(address, &system);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&system), length) != 0) {
        LogMessage(kUdpLogCategory, "UDP: UDP port bind failed %A: %d", &address, errno);
        return -1;
    }
    LogMessage(kUdpLogCategory, "UDP: UDP: bound listening socket %d to IP %A", fd_, &address);
    return 0;
}

bool UdpSocket::Setup() {
    const int family = AddressFamilyOf(bound_);
    if (family == AF_INET6) {
        // Keeps an IPv6 socket off IPv4 traffic, so that an IPv4 socket can hold the same port
        // number. Linux accepts this option only before bind.
        if (SetOption(IPPROTO_IPV6, IPV6_V6ONLY, 1) != 0) {
            LogMessage(kUdpLogCategory, "UDP: UDP setsockopt(IPPROTO_IPV6, IPV6_V6ONLY) failed: %d",
                       errno);
            return false;
        }
        if (SetOption(IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) != 0) {
            LogMessage(kUdpLogCategory,
                       "UDP: UDP setsockopt(IPPROTO_IPV6, IPV6_RECVPKTINFO) failed: %d", errno);
            return false;
        }
        return true;
    }
    if (family == AF_INET) {
        if (SetOption(IPPROTO_IP, IP_PKTINFO, 1) != 0) {
            LogMessage(kUdpLogCategory, "UDP: UDP setsockopt(IPPROTO_IP, IP_PKTINFO) failed: %d",
                       errno);
            return false;
        }
        return true;
    }
    LogMessage(kUdpLogCategory, "UDP: Udp socket setup is failed: unknown address family");
    return false;
}

ssize_t UdpSocket::SendTo(const SockAddr& to, const void* data, size_t length, int flags) {
    sockaddr_storage system{};
    const socklen_t system_length = ToSystemAddress(to, &system);
    return SendToRaw(data, length, flags, reinterpret_cast<const sockaddr*>(&system),
                     system_length);
}

ssize_t UdpSocket::SendToRaw(const void* data, size_t length, int flags, const sockaddr* to,
                             socklen_t to_length) {
    return ::sendto(fd_, data, length, flags | MSG_NOSIGNAL, to, to_length);
}

ssize_t UdpSocket::RecvFromRaw(sockaddr_storage* source, sockaddr_storage* destination,
                               uint16_t port, void* buffer, size_t capacity) {
    iovec piece{buffer, capacity};
    alignas(cmsghdr) uint8_t control[kControlSize];
    msghdr message{};
    message.msg_name = source;
    message.msg_namelen = sizeof *source;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(fd_, &message, 0);
    // The system cuts an oversized datagram and still reports a count, so the flag has to be
    // checked.
    if (received >= 0 && (message.msg_flags & MSG_TRUNC) != 0) {
        // Larger than the buffer: the rest is gone, so the datagram is.
        errno = EMSGSIZE;
        return -1;
    }
    if (received >= 0) FindDestination(message, port, destination);
    return received;
}

ssize_t UdpSocket::RecvFrom(SockAddr* source, SockAddr* destination, void* buffer,
                            size_t capacity) {
    // Zeroed so that a family of 0 afterwards means RecvFromRaw found no packet information and
    // wrote nothing.
    sockaddr_storage from{};
    sockaddr_storage to{};
    const ssize_t received = RecvFromRaw(&from, &to, 0, buffer, capacity);
    // An empty datagram returns 0 here, with `source` and `destination` left as they were.
    if (received <= 0) return received;
    if (source != nullptr) source->FromSockaddr(&from);
    if (destination != nullptr) {
        if (to.ss_family == AF_INET || to.ss_family == AF_INET6) {
            destination->FromSockaddr(&to);
        } else {
            *destination = SockAddr(IsIPv6Socket(bound_));
        }
    }
    return received;
}

bool UdpSocket::GetLocalAddr(SockAddr* out) const {
    if (fd_ < 0) return false;
    sockaddr_storage system{};
    socklen_t length = sizeof system;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&system), &length) != 0) return false;
    out->FromSockaddr(&system);
    return true;
}

// Reuse has to be on before bind, and on Linux each socket that shares the port needs it.
bool WrappedUdpSocket::Setup() {
    if (reuse_address_ && SetOption(SOL_SOCKET, SO_REUSEADDR, 1) != 0) {
        LogMessage(kUdpLogCategory, "UDP: UDP setsockopt(SO_REUSEPORT/SO_REUSEADDR) failed: %d",
                   errno);
        return false;
    }
    return UdpSocket::Setup();
}

// Built once on first use and shared by the callers that pass no calls of their own.
const SocketBufferCalls& SocketBufferCalls::System() {
    static const SocketBufferCalls calls{
        [](int fd, int option, int* size) {
            socklen_t length = sizeof *size;
            return getsockopt(fd, SOL_SOCKET, option, size, &length);
        },
        [](int fd, int option, int size) {
            return setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
        }};
    return calls;
}

// Reads the size back after each set, since the system may grant less without an error. With
// 212992 at first, a wish of 1000000 and a system that then reports 425984, the step is 100000:
// the wishes from 1000000 down to 500000 fall short, and 400000 is met.
void SetSocketBufferSize(int fd, int wanted, int option, const char* name,
                         const SocketBufferCalls& calls) {
    int current = 0;
    if (calls.get(fd, option, &current) != 0) {
        LogMessage(kUdpLogCategory, "UDP: UDP getsockopt(%S) failed: %d", name, errno);
        return;
    }
    LogMessage(kUdpLogCategory, "UDP: UDP getsockopt(%S) default=%d", name, current);
    // `current` is overwritten below; the loop needs the size from before the first change.
    const int floor = current;
    if (wanted < floor) return;
    // A tenth of a wish below 10 would be 0 and the loop would not end; small wishes step by 1.
    const int step = wanted >= 20 ? wanted / 10 : 1;
    while (wanted >= floor) {
        if (calls.set(fd, option, wanted) != 0) {
            LogMessage(kUdpLogCategory, "UDP: UDP setsockopt(%S, %d) failed: %d", name, wanted,
                       errno);
        } else if (calls.get(fd, option, &current) != 0) {
            LogMessage(kUdpLogCategory, "UDP: UDP getsockopt(%S) failed: %d", name, errno);
        } else if (current >= wanted) {
            LogMessage(kUdpLogCategory, "UDP: UDP increased %S to %d", name, current);
            return;
        } else {
            LogMessage(kUdpLogCategory, "UDP: UDP failed increasing %S, requested=%d actual=%d",
                       name, wanted, current);
        }
        wanted -= step;
    }
}

// Any family but IPv6 takes the IPv4 value, here and in GetUdpHeaderOverhead.
int GetMaxUdpPayload(const SockAddr& address) {
    return IsIPv6Socket(address) ? 1232 : 1438;
}

int GetUdpHeaderOverhead(const SockAddr& address) {
    return IsIPv6Socket(address) ? 76 : 28;
}
