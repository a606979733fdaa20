// The datagram sockets of the peer port. UdpSocket binds a non-blocking
// datagram descriptor with packet information switched on, so that every
// datagram received reports the local address it was sent to as well as its
// source, and sends datagrams to an address. WrappedUdpSocket is a shared
// socket of the UDP socket manager: several of them may share one port.
//
// These sockets are not on the network thread's list: the network thread
// never drives them (the third-generation engine's read threads read them),
// and keeping them off its list lets it release its own sockets at shutdown
// without touching the manager's.
//
// Threads: one owner at a time binds, sets up and closes a socket; sending
// and receiving may run on other threads while it stays bound.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "sync/util/net/sock_addr.h"

// The log category of the UDP layer.
inline constexpr uint32_t kUdpLogCategory = 1;

class UdpSocket {
public:
    UdpSocket() = default;
    virtual ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Closes a descriptor it holds, makes a datagram descriptor of the
    // address's family, sets it up and binds it: 0, or -1 after a log line.
    // The descriptor made stays with the object when a later step fails.
    virtual int Bind(const SockAddr& address);
    // Switches on the packet information of the family (an IPv6 socket also
    // becomes IPv6-only); false after a log line.
    virtual bool Setup();

    // One sendto; what the system returns.
    ssize_t SendTo(const SockAddr& to, const void* data, size_t length, int flags);
    ssize_t SendToRaw(const void* data, size_t length, int flags, const sockaddr* to,
                      socklen_t to_length);
    // One receive. When it returns a positive count, also the source and the
    // local destination (port 0); a datagram without packet information
    // reports the unspecified address as its destination. A datagram larger
    // than the buffer is lost: -1 with errno EMSGSIZE.
    ssize_t RecvFrom(SockAddr* source, SockAddr* destination, void* buffer, size_t capacity);
    // The same in the system's forms; the destination, with `port`, is
    // written only when the datagram carries packet information.
    ssize_t RecvFromRaw(sockaddr_storage* source, sockaddr_storage* destination, uint16_t port,
                        void* buffer, size_t capacity);

    const SockAddr& GetBoundAddr() const { return bound_; }
    // The address the system bound (getsockname): the port of an ephemeral
    // bind; false when the socket is not bound.
    bool GetLocalAddr(SockAddr* out) const;
    int fd() const { return fd_; }
    bool HasDescriptor() const { return fd_ >= 0; }
    void Close();

protected:
    // setsockopt with an integer value: 0, or -1 with errno.
    virtual int SetOption(int level, int name, int value);

    int fd_ = -1;
    SockAddr bound_;
};

class WrappedUdpSocket : public UdpSocket {
public:
    explicit WrappedUdpSocket(bool reuse_address) : reuse_address_(reuse_address) {}

    // Address reuse first when asked, so that several sockets share a port.
    bool Setup() override;

private:
    bool reuse_address_;
};

// Reading and setting a socket's buffer sizes, for the sizing below; tests
// replace them to play a system that caps the sizes.
struct SocketBufferCalls {
    std::function<int(int fd, int option, int* size)> get;
    std::function<int(int fd, int option, int size)> set;

    static const SocketBufferCalls& System();
};

// Raises SO_SNDBUF or SO_RCVBUF (`name` is its text) towards `wanted`,
// stepping down by a tenth of the wish while the system grants less, and
// never below the size the socket already has. Logs every step.
void SetSocketBufferSize(int fd, int wanted, int option, const char* name,
                         const SocketBufferCalls& calls = SocketBufferCalls::System());

// The largest payload a first-generation stream puts in one datagram, and
// the IP and UDP header bytes, by the address's family.
int GetMaxUdpPayload(const SockAddr& address);
int GetUdpHeaderOverhead(const SockAddr& address);
