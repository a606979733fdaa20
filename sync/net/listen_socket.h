// Listening TCP sockets on the network thread. ListenSocket accepts every
// waiting connection and hands the descriptor to its owner's callback, which
// adopts it (TcpSocket::attach) or closes it. When the process runs out of
// descriptors the listener logs it, stops asking for a second and then
// goes on, instead of spinning on a connection it cannot take.
// PeerListenConnection listens on the peer port: it builds an incoming TCP
// stack for every accepted connection and hands it to the tunnel triage.
// IncomingEncryptionTriage is the triage that puts an encryption pipe on
// each, which picks its handler from the peer's first bytes.
//
// Threads: as Socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "sync/net/socket.h"
#include "sync/net/tunnel_check_connection.h"

struct DataPipeThreadConfig;
struct RunContext;

class ListenSocket : public Socket {
public:
    // The accepted descriptor (blocking, as accepted) and the peer's address.
    using AcceptFunction = std::function<void(int fd, const SockAddr& peer)>;

    ListenSocket(NetworkThread& network, AcceptFunction on_accept);

    // Closes any descriptor it holds, makes a new one and listens; false
    // with errno, after a log line saying why.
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

class PeerListenConnection : public ListenSocket {
public:
    // `config` binds the stacks' top layers to the core message thread.
    PeerListenConnection(NetworkThread& network, std::shared_ptr<DataPipeThreadConfig> config,
                         std::shared_ptr<TunnelCheckConnection> triage);

    // False when the address cannot be listened on, including when no
    // socket of its family can be made (the settings disable the family, or
    // the system has none), which family_missing then tells apart: another
    // port would not help there. A port other than the one asked for (the
    // asked one taken) is a failure too: peers would be told a port with no
    // listener.
    bool Listen(const SockAddr& addr);
    // The last Listen failed because no socket of the family could be made.
    bool family_missing() const { return family_missing_; }

private:
    void Accept(int fd, const SockAddr& peer);

    std::shared_ptr<DataPipeThreadConfig> config_;
    std::shared_ptr<TunnelCheckConnection> triage_;
    bool family_missing_ = false;
};

// Puts an encryption pipe without a handler on every accepted stack (the
// peer's first bytes choose it) and hands the result to `next`, its owner
// from then on. Refuses connections while the message thread is gone or
// shutting down, and while `max_handshakes` connections are still in their
// handshake. Each handshake must be done within the setting
// net_default_timeout (30 seconds when it is not above 0), or its connection
// fails: a peer can hold neither a connection nor a place among those in
// their handshake for longer.
class IncomingEncryptionTriage : public TunnelCheckConnection {
public:
    using Next = std::function<void(std::unique_ptr<DataPipe>)>;
    // As many as the connection pool lets wait before it throttles.
    static constexpr int32_t kMaxHandshakes = 512;
    static constexpr uint32_t kDefaultHandshakeSeconds = 30;

    IncomingEncryptionTriage(std::shared_ptr<RunContext> context,
                             std::shared_ptr<DataPipeThreadConfig> config, Next next,
                             int32_t max_handshakes = kMaxHandshakes);

    bool RefuseIncomingConnection(const SockAddr& peer) override;
    void ProcessIncoming(std::unique_ptr<DataPipe> top, bool relayed) override;
    // The encryption pipe, with its deadline and its place among the
    // handshakes, put on `top`; for a triage that hands the stack on itself.
    std::unique_ptr<DataPipe> Encrypt(std::unique_ptr<DataPipe> top);

    // Connections handed on whose handshake is not over yet; any thread.
    int32_t handshakes() const { return handshakes_->load(); }

private:
    uint32_t HandshakeSeconds() const;

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    Next next_;
    int32_t max_handshakes_;
    std::shared_ptr<std::atomic<int32_t>> handshakes_;
    // The listeners' threads, and the core message thread for relayed streams.
    std::atomic<bool> refusing_{false};
};
