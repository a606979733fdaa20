/*
 * Decides how a connection reacts to user calls, control packets, the peer's Fin and timeouts. A
 * method acts on the socket it is given and returns the next state, which Socket::ApplyState
 * stores; the base class holds the defaults and the derived states override what differs. A
 * connecting socket goes from Disconnected through SynSent to Connected, an accepted one from
 * SynAcked to Connected, each on a SynAck. Close leads to Disconnecting, which ends on the peer's
 * Reset or Fin or on a timeout.
 */
#include "sync/utp/utp3_socket_state.h"

#include <stdexcept>

#include "sync/utp/utp3_socket.h"

namespace Utp3 {
namespace {

// The states are constants: built once, on first use, and shared by every
// socket of every engine.
struct StateTable {
    ListenState listen;
    SynAckedState syn_acked;
    DisconnectedState disconnected;
    SynSentState syn_sent;
    ConnectedState connected;
    DisconnectingState disconnecting;
};

const StateTable& States() {
    // Initialisation of a local static is thread-safe, and the table's addresses never change, so
    // a state can be stored and compared as a plain pointer.
    static const StateTable table;
    return table;
}

// Queues the end of the own stream after whatever waits for a fuller
// packet.
void QueueFin(Socket& socket, int64_t now) {
    SendQueue& queue = socket.send_queue();
    queue.ReleaseNagle(now, socket.conn_id(), true);
    queue.WritePacket(SendQueue::FinMaker(socket.conn_id()));
}

}  // namespace

const SocketState* SocketState::Listen() {
    return &States().listen;
}
const SocketState* SocketState::SynAcked() {
    return &States().syn_acked;
}
const SocketState* SocketState::Disconnected() {
    return &States().disconnected;
}
const SocketState* SocketState::SynSent() {
    return &States().syn_sent;
}
const SocketState* SocketState::Connected() {
    return &States().connected;
}
const SocketState* SocketState::Disconnecting() {
    return &States().disconnecting;
}

const SocketState* SocketState::Connect(const SockAddr& /*peer*/, Socket& /*socket*/) const {
    throw std::runtime_error(kTextCannotConnect);
}

// The handler is not told yet: OnClosed follows when the peer's Reset or Fin arrives, or OnError
// on a timeout.
const SocketState* SocketState::Close(Socket& socket) const {
    QueueFin(socket, socket.context()->Now());
    return Disconnecting();
}

const SocketState* SocketState::Write(Socket& socket, UserData /*data*/, int64_t /*now*/,
                                      size_t* accepted) const {
    *accepted = 0;
    // Accepts nothing and withdraws the wish to write, so CheckWritable stays quiet until a
    // handshake or a new request raises the flag.
    socket.SetWantsWritable(false);
    return this;
}

const SocketState* SocketState::AnswerWithReset(const SockAddr& source, Socket& socket,
                                                const PacketHeader& header) const {
    socket.context()->SendReset(source, header.conn_id);
    return this;
}

const SocketState* SocketState::OnPacket(const SockAddr& source, int64_t /*now*/, Socket& socket,
                                         const PacketHeader& header) const {
    switch (header.kind()) {
        case PktType::SynAck:
            return this;
        // Ends the connection without a reply; answering a Reset with a Reset could go back and
        // forth between two ends.
        case PktType::Reset:
            socket.handler()->OnError(kErrorDeclined, kTextReset);
            return Disconnected();
        default:
            return AnswerWithReset(source, socket, header);
    }
}

// The Reset sent here is what a peer in DisconnectingState takes as confirmation of its close.
// DeliverData calls this after handing over the data that came before the Fin.
const SocketState* SocketState::OnFinReceived(const SockAddr& peer, Socket& socket) const {
    socket.context()->SendReset(peer, socket.conn_id());
    socket.handler()->OnClosed();
    return Disconnected();
}

// Gives up once the expiries reach the limit: with the default of 4, three keep the state and the
// fourth ends it. The Reset tells the peer that this end is gone.
const SocketState* SocketState::TimeOutAfter(uint64_t expiries, uint64_t limit, Socket& socket,
                                             const char* text) const {
    if (expiries < limit) return this;
    socket.context()->SendReset(socket.peer(), socket.conn_id());
    socket.handler()->OnError(kErrorTimedOut, text);
    return Disconnected();
}

const SocketState* SocketState::OnTimeout(uint64_t expiries, Socket& socket) const {
    return TimeOutAfter(expiries, 4, socket, kTextTimedOut);
}

// There is no stream to finish, so no Fin is queued and the close is reported at once.
const SocketState* InstantCloseSocketState::Close(Socket& socket) const {
    socket.handler()->OnClosed();
    return this;
}

const SocketState* ListenState::OnPacket(const SockAddr& source, int64_t now, Socket& socket,
                                         const PacketHeader& header) const {
    switch (header.kind()) {
        // The default would move the listener to Disconnected, letting one peer's Reset end it for
        // all.
        case PktType::Reset:
            return this;
        case PktType::Syn: {
            IEngineContext* context = socket.context();
            std::shared_ptr<Socket> accepted =
                context->MakeAcceptedSocket(source, header.conn_id, socket.config());
            // A repeated Syn of a connection already made.
            if (accepted == nullptr) return this;
            // Order matters: the state is set and the SynAck queued before the user sees the
            // socket, and the user can install an event handler in OnAccepted before the socket is
            // added to the context.
            accepted->SetStateQuietly(SynAcked());
            accepted->AcceptedConnection(header, now);
            socket.handler()->OnAccepted(source, accepted);
            context->AddSocket(accepted);
            return this;
        }
        default:
            return SocketState::OnPacket(source, now, socket, header);
    }
}

const SocketState* ListenState::OnFinReceived(const SockAddr& /*peer*/, Socket& /*socket*/) const {
    return this;
}

// The Syn offers this end's packet size, which the SynAck's answer may change.
const SocketState* DisconnectedState::Connect(const SockAddr& /*peer*/, Socket& socket) const {
    socket.send_queue().WritePacket(
        SendQueue::SynMaker(socket.conn_id(), socket.send_queue().packet_size()));
    return SynSent();
}

const SocketState* DisconnectedState::OnPacket(const SockAddr& source, int64_t now, Socket& socket,
                                               const PacketHeader& header) const {
    // There is no connection to end, and the default would report an error for one already closed.
    if (header.kind() == PktType::Reset) return this;
    return SocketState::OnPacket(source, now, socket, header);
}

const SocketState* DisconnectedState::OnFinReceived(const SockAddr& /*peer*/,
                                                    Socket& /*socket*/) const {
    return this;
}

// An idle socket has no deadline; the default would report a timeout.
const SocketState* DisconnectedState::OnTimeout(uint64_t /*expiries*/, Socket& /*socket*/) const {
    return this;
}

const SocketState* SynSentState::OnPacket(const SockAddr& source, int64_t now, Socket& socket,
                                          const PacketHeader& header) const {
    if (header.kind() != PktType::SynAck) return SocketState::OnPacket(source, now, socket, header);
    // A packet size no acknowledgement fits in is no answer to connect on.
    const std::optional<uint64_t> size =
        NegotiatePacketSize(socket.send_queue().packet_size(), header.len_a);
    // Stays in SynSent, so a later SynAck with a usable size can still connect; otherwise the
    // timeout ends the attempt.
    if (!size) return AnswerWithReset(source, socket, header);
    // Settled before the reply is queued, so that packets queued from here on are made with the
    // agreed size.
    if (*size != socket.send_queue().packet_size()) socket.SetPacketSize(*size);
    if (const std::optional<double> limit = PeerRateLimit(header.seq_b)) {
        socket.controller().SetPeerRateLimit(*limit);
    }
    // The handshake's third packet: it carries the settled size and this end's rate limit, and
    // moves the accepting side from SynAcked to Connected.
    socket.send_queue().WritePacket(SendQueue::SynAckMaker(
        header.conn_id, *size, static_cast<uint32_t>(socket.config().hard_limit_pkts_per_ms)));
    // Lets CheckWritable report room later; the entry into Connected is reported by ApplyState.
    socket.SetWantsWritable(true);
    return Connected();
}

// Waits for six expiries, two more than the default.
const SocketState* SynSentState::OnTimeout(uint64_t expiries, Socket& socket) const {
    return TimeOutAfter(expiries, 6, socket, kTextTimedOut);
}

const SocketState* SynAckedState::OnPacket(const SockAddr& source, int64_t now, Socket& socket,
                                           const PacketHeader& header) const {
    switch (header.kind()) {
        // A repeated Syn is ignored; the default would answer with a Reset and break off the
        // handshake under way.
        case PktType::Syn:
            return this;
        case PktType::SynAck:
            if (const std::optional<double> limit = PeerRateLimit(header.seq_b)) {
                socket.controller().SetPeerRateLimit(*limit);
            }
            socket.SetWantsWritable(true);
            return Connected();
        default:
            return SocketState::OnPacket(source, now, socket, header);
    }
}

// An accepted socket gives up on the second expiry.
const SocketState* SynAckedState::OnTimeout(uint64_t expiries, Socket& socket) const {
    return TimeOutAfter(expiries, 2, socket, kTextIncomingTimedOut);
}

const SocketState* ConnectedState::Write(Socket& socket, UserData data, int64_t now,
                                         size_t* accepted) const {
    // Raised even if all the data fits, so a later tick reports OnWritable once the queue is below
    // CheckWritable's mark.
    socket.SetWantsWritable(true);
    *accepted = socket.send_queue().Write(data, socket.conn_id(), now);
    return this;
}

const SocketState* ConnectedState::OnPacket(const SockAddr& source, int64_t now, Socket& socket,
                                            const PacketHeader& header) const {
    // Late repeats of the handshake; the default would answer a Syn with a Reset and so end a
    // working connection at the peer.
    if (header.kind() == PktType::Syn || header.kind() == PktType::SynAck) return this;
    return SocketState::OnPacket(source, now, socket, header);
}

const SocketState* DisconnectingState::OnPacket(const SockAddr& source, int64_t now, Socket& socket,
                                                const PacketHeader& header) const {
    // Handled apart from the default, which would report this Reset as an error.
    if (header.kind() == PktType::Reset) {
        // The peer confirmed the close.
        socket.handler()->OnClosed();
        return Disconnected();
    }
    return SocketState::OnPacket(source, now, socket, header);
}

}  // namespace Utp3
