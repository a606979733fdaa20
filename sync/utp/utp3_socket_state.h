// The connection states of a third-generation engine socket. Each state is
// one immutable object shared by every socket; every operation that depends
// on the state is a call on the socket's current state object, which works
// on the socket and answers the state the socket is in afterwards.
//
//   Disconnected --Connect--> SynSent --SynAck--> Connected
//   Disconnected --Listen--> Listen --Syn--> (new socket in SynAcked)
//   SynAcked --SynAck--> Connected
//   SynSent, SynAcked, Connected, Disconnecting --Close--> Disconnecting
//   a Reset, a timeout, the peer's Fin or ForceClose --> Disconnected
//
// Threads: the objects hold nothing that changes; one socket's operations
// run in the order the engine calls them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sync/utp/utp3_engine.h"
#include "sync/utp/utp3_packet.h"

namespace Utp3 {

class Socket;

inline constexpr char kTextTimedOut[] = "Connection timed out";
inline constexpr char kTextIncomingTimedOut[] = "Incoming connection timed out";
inline constexpr char kTextReset[] = "Connection reset by peer";
inline constexpr char kTextContextRemoved[] = "Socket context removed";
inline constexpr char kTextCannotConnect[] = "No connection could be established";

class SocketState {
public:
    explicit SocketState(const char* name) : name_(name) {}
    virtual ~SocketState() = default;
    SocketState(const SocketState&) = delete;
    SocketState& operator=(const SocketState&) = delete;

    const char* name() const { return name_; }

    // Throws std::runtime_error where the socket cannot connect.
    virtual const SocketState* Connect(const SockAddr& peer, Socket& socket) const;
    virtual const SocketState* Close(Socket& socket) const;
    virtual const SocketState* Write(Socket& socket, UserData data, int64_t now,
                                     size_t* accepted) const;
    virtual const SocketState* OnPacket(const SockAddr& source, int64_t now, Socket& socket,
                                        const PacketHeader& header) const;
    virtual const SocketState* OnFinReceived(const SockAddr& peer, Socket& socket) const;
    virtual const SocketState* OnTimeout(uint64_t expiries, Socket& socket) const;
    virtual uint64_t TimeoutBackoffBase() const { return 2; }

    static const SocketState* Listen();
    static const SocketState* SynAcked();
    static const SocketState* Disconnected();
    static const SocketState* SynSent();
    static const SocketState* Connected();
    static const SocketState* Disconnecting();

protected:
    // Answers the packet's source with a Reset carrying its own identifier.
    const SocketState* AnswerWithReset(const SockAddr& source, Socket& socket,
                                       const PacketHeader& header) const;
    // A Reset to the peer, the error, and Disconnected after `limit`
    // expiries.
    const SocketState* TimeOutAfter(uint64_t expiries, uint64_t limit, Socket& socket,
                                    const char* text) const;

private:
    const char* name_;
};

// The states without a connection to take down: Close reports the socket
// closed at once.
class InstantCloseSocketState : public SocketState {
public:
    using SocketState::SocketState;
    const SocketState* Close(Socket& socket) const override;
};

class ListenState : public InstantCloseSocketState {
public:
    ListenState() : InstantCloseSocketState("listen") {}
    const SocketState* OnPacket(const SockAddr& source, int64_t now, Socket& socket,
                                const PacketHeader& header) const override;
    const SocketState* OnFinReceived(const SockAddr& peer, Socket& socket) const override;
};

class DisconnectedState : public InstantCloseSocketState {
public:
    DisconnectedState() : InstantCloseSocketState("disconnected") {}
    const SocketState* Connect(const SockAddr& peer, Socket& socket) const override;
    const SocketState* OnPacket(const SockAddr& source, int64_t now, Socket& socket,
                                const PacketHeader& header) const override;
    const SocketState* OnFinReceived(const SockAddr& peer, Socket& socket) const override;
    const SocketState* OnTimeout(uint64_t expiries, Socket& socket) const override;
};

class SynSentState : public SocketState {
public:
    SynSentState() : SocketState("syn_sent") {}
    const SocketState* OnPacket(const SockAddr& source, int64_t now, Socket& socket,
                                const PacketHeader& header) const override;
    const SocketState* OnTimeout(uint64_t expiries, Socket& socket) const override;
    // A connecting socket retries at a constant interval.
    uint64_t TimeoutBackoffBase() const override { return 1; }
};

class SynAckedState : public SocketState {
public:
    SynAckedState() : SocketState("syn_acked") {}
    const SocketState* OnPacket(const SockAddr& source, int64_t now, Socket& socket,
                                const PacketHeader& header) const override;
    const SocketState* OnTimeout(uint64_t expiries, Socket& socket) const override;
};

class ConnectedState : public SocketState {
public:
    ConnectedState() : SocketState("connected") {}
    const SocketState* Write(Socket& socket, UserData data, int64_t now,
                             size_t* accepted) const override;
    const SocketState* OnPacket(const SockAddr& source, int64_t now, Socket& socket,
                                const PacketHeader& header) const override;
};

class DisconnectingState : public SocketState {
public:
    DisconnectingState() : SocketState("disconnecting") {}
    const SocketState* OnPacket(const SockAddr& source, int64_t now, Socket& socket,
                                const PacketHeader& header) const override;
};

}  // namespace Utp3
