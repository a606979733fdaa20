// A plain datagram socket of a test, bound to a loopback port, that sends
// and receives without any of the system's own code in between.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "sync/util/net/sock_addr.h"

namespace net_test {

class PlainUdp {
public:
    explicit PlainUdp(bool ipv6 = false) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        address_ = SockAddr::Parse(ipv6 ? "[::1]:0" : "127.0.0.1:0");
        sockaddr_storage system{};
        const socklen_t length = address_.ToSockaddr(&system);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&system), length) == 0;
        socklen_t size = sizeof system;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&system), &size);
        address_.FromSockaddr(&system);
        timeval wait{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~PlainUdp() { ::close(fd_); }
    PlainUdp(const PlainUdp&) = delete;
    PlainUdp& operator=(const PlainUdp&) = delete;

    bool bound() const { return bound_; }
    const SockAddr& address() const { return address_; }
    // What arrives within 5 seconds; empty when nothing does.
    std::string Receive() {
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    void SendTo(const SockAddr& to, const std::string& text) {
        sockaddr_storage system{};
        const socklen_t length = to.ToSockaddr(&system);
        ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&system), length);
    }

private:
    int fd_ = -1;
    SockAddr address_;
    bool bound_ = false;
};

}  // namespace net_test
