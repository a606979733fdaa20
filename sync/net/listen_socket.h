// A listening TCP socket on the network thread: it accepts every waiting
// connection and hands the descriptor to its owner's callback, which adopts
// it (TcpSocket::attach) or closes it. When the process runs out of
// descriptors the listener logs it, stops asking for a second and then
// goes on, instead of spinning on a connection it cannot take.
//
// Threads: as Socket.
#pragma once

#include <cstdint>
#include <functional>

#include "sync/net/socket.h"

class ListenSocket : public Socket {
public:
    // The accepted descriptor (blocking, as accepted) and the peer's address.
    using AcceptFunction = std::function<void(int fd, const SockAddr& peer)>;

    ListenSocket(NetworkThread& network, AcceptFunction on_accept);

    // Makes the descriptor and listens; false with errno.
    bool Open(const SockAddr& addr, bool reuse_port = false);

    void OnEvent(uint32_t events) override;
    uint32_t GetEventMask() override { return paused_ ? 0 : kEventReadable; }
    void OnTimeout() override;

    uint64_t accept_failures() const { return accept_failures_; }

protected:
    // One accept; tests stand in for a kernel that has run out.
    virtual int AcceptOne(SockAddr& peer) { return accept(peer); }

private:
    AcceptFunction on_accept_;
    bool paused_ = false;
    uint64_t accept_failures_ = 0;
};
