/*
 * Carries peer streams as packets over one TCP link per relay. Data written to a RelayedSocket
 * goes down through RelayConnection::Write, which cuts it into packets; bytes from the relay are
 * gathered in DataPipeOnData, and HandlePacket passes complete packets to the stream they name or
 * makes a new one for an announced stream. The connection lists its streams as raw pointers that
 * others own, so a stream has to be detached and unlisted before it is freed. Bad packets,
 * time-outs and failures from below meet in OnConnectionLost, which acts once, ends the streams
 * and leaves the RelayRegistry.
 */
#include "sync/discovery/relay_connection.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/outgoing_connection_builder.h"
#include "sync/net/tunnel_check_connection.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"

namespace {

// Log lines of the relay connections.
constexpr uint32_t kRelayLogCategory = 1;
const char kSource[] = "RelayConnection";

ArenaSpan HeaderSpan(const RelayPacketHeader& header) {
    ArenaSpan span = ArenaSpan::Uninitialized(RelayPacketHeader::kSize);
    header.WriteTo(span.data());
    return span;
}

}  // namespace

// Fills exactly kSize bytes at fixed offsets that ReadFrom mirrors, so both must change together.
// A size of 1434 becomes the bytes 5 and 154, since 5 * 256 + 154 = 1434.
void RelayPacketHeader::WriteTo(uint8_t out[kSize]) const {
    out[0] = static_cast<uint8_t>(size >> 8);
    out[1] = static_cast<uint8_t>(size);
    out[2] = version;
    out[3] = type;
    // HeaderSpan passes uninitialized memory, so without this the reserved bytes would carry
    // whatever was there before.
    std::memset(out + 4, 0, 6);
    std::memcpy(out + 10, peer.bytes, PeerID::kSize);
    out[30] = static_cast<uint8_t>(connection_id >> 24);
    out[31] = static_cast<uint8_t>(connection_id >> 16);
    out[32] = static_cast<uint8_t>(connection_id >> 8);
    out[33] = static_cast<uint8_t>(connection_id);
}

// Decodes without checking: DataPipeOnData tests size and version before it relies on them. The
// reserved bytes 4 to 9 are skipped.
RelayPacketHeader RelayPacketHeader::ReadFrom(const uint8_t in[kSize]) {
    RelayPacketHeader header;
    header.size = static_cast<uint16_t>(in[0] << 8 | in[1]);
    header.version = in[2];
    header.type = in[3];
    std::memcpy(header.peer.bytes, in + 10, PeerID::kSize);
    // The high byte is widened to unsigned before the shift, because a value of 128 or more
    // shifted by 24 would not fit a signed int.
    header.connection_id =
        uint32_t{in[30]} << 24 | uint32_t{in[31]} << 16 | uint32_t{in[32]} << 8 | in[33];
    return header;
}

// ---- RelayedSocket ----

RelayedSocket::RelayedSocket(RelayConnection* connection, const PeerID& peer,
                             uint32_t connection_id, const SockAddr& relay)
    : DataPipe(relay, TRANSPORT_RELAY, false),
      connection_(connection),
      peer_(peer),
      connection_id_(connection_id) {}

// After an earlier Close or a close from the relay, connection_ is already null and nothing is
// sent a second time.
RelayedSocket::~RelayedSocket() {
    if (connection_ != nullptr) connection_->SetState(this, CLOSED, DataPipeError());
}

// Leaves the relay connection first: its SetState unlists the stream and clears connection_, so
// neither the base Close nor the destructor reaches it again.
void RelayedSocket::Close() {
    if (connection_ != nullptr) connection_->SetState(this, CLOSED, DataPipeError());
    DataPipe::Close();
}

void RelayedSocket::SetState(DataPipe* /*caller*/, State state, const DataPipeError& error) {
    // Repeated or backward changes stop here, so a stream that is already closed does not announce
    // its close again.
    if (this->state() >= state) return;
    Adopt(state, error);
    if (connection_ != nullptr) connection_->SetState(this, state, error);
}

void RelayedSocket::DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) {
    if (DataPipe* above = upper()) above->DataPipeOnData(this, std::move(span));
}

bool RelayedSocket::Write(DataPipe* /*source*/, ArenaSpan& span) {
    if (connection_ == nullptr) {
        span.Reset();
        return true;
    }
    return connection_->Write(this, span);
}

// ---- RelayConnection ----

RelayConnection::RelayConnection(std::shared_ptr<RunContext> context,
                                 std::shared_ptr<DataPipeThreadConfig> config,
                                 const SockAddr& relay, const PeerID& self, RelayRegistry* registry)
    : DataPipe(config),
      context_(std::move(context)),
      relay_(relay),
      self_(self),
      registry_(registry) {
    info().set_transport(TRANSPORT_RELAY);
    SetEndpoints(SockAddr(), relay);
    SetOutgoing(true);
    SetTimer(std::make_shared<DataPipeMsgThreadTimer>(config));
    RestartTimeout();
    std::unique_ptr<DataPipe> stack =
        OutgoingConnectionBuilder(context_, config).SetAddress(relay, TRANSPORT_TCP).Build();
    // Without a stack lower() stays null: the registration below is then not sent, and
    // RelayRegistry::GetOrCreate gives the connection up.
    if (stack) SetLower(stack.release());
    // Registration is the first packet on the link, ahead of any stream's RELAY_OPEN. It carries
    // this device's own id and connection id 0, as it belongs to no stream.
    WritePacket(RELAY_REGISTER, self_, 0);
}

RelayConnection::~RelayConnection() {
    DebugLog(kRelayLogCategory, "Relay: connection %p destroyed", static_cast<void*>(this));
    // The layers above close their streams before they let go of them.
    SOFT_ASSERT(streams_.empty());
    // A stream that outlives the connection must not call back into it, so its pointer is cleared
    // here.
    for (RelayedSocket* stream : streams_) stream->Detach();
}

// Runs when a stream writes and when bytes arrive from the relay. WritePacket does not call it, so
// sending a control packet does not by itself extend the time.
void RelayConnection::RestartTimeout() {
    SetTimeout(static_cast<uint32_t>(context_->settings->Get<int>(TS_net_default_timeout)));
}

// Sends a packet without payload: header.size keeps its default of 34, the header alone. With no
// layer below, the packet is dropped silently.
void RelayConnection::WritePacket(uint8_t type, const PeerID& peer, uint32_t connection_id) {
    DataPipe* below = lower();
    if (below == nullptr) return;
    RelayPacketHeader header;
    header.type = type;
    header.peer = peer;
    header.connection_id = connection_id;
    ArenaSpan span = HeaderSpan(header);
    below->Write(this, span);
}

RelayedSocket* RelayConnection::OpenStream(const PeerID& peer) {
    uint32_t connection_id = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&connection_id), sizeof connection_id);
    auto* stream = new RelayedSocket(this, peer, connection_id, relay_);
    // Listed before the open is sent, so that the relay's answer finds the stream through
    // FindStream.
    streams_.push_back(stream);
    WritePacket(RELAY_OPEN, peer, connection_id);
    return stream;
}

// Consumes the whole span in every case and returns true. Data is dropped if the source is not a
// listed stream or there is no layer below.
bool RelayConnection::Write(DataPipe* source, ArenaSpan& span) {
    RestartTimeout();
    RelayedSocket* stream = ListedStream(source);
    DataPipe* below = lower();
    if (span.empty() || below == nullptr || stream == nullptr) {
        span.Reset();
        return true;
    }
    const uint8_t* data = span.data();
    uint64_t left = span.size();
    while (left > 0) {
        // A span of 3000 bytes goes out as payloads of 1400, 1400 and 200, with header sizes 1434,
        // 1434 and 234. The full packet stays under kMaxSize, which the receiving side enforces.
        const auto chunk =
            static_cast<uint16_t>(std::min<uint64_t>(left, RelayPacketHeader::kMaxPayload));
        RelayPacketHeader header;
        header.size = static_cast<uint16_t>(chunk + RelayPacketHeader::kSize);
        header.type = RELAY_DATA;
        header.peer = stream->peer();
        header.connection_id = stream->connection_id();
        ArenaSpan head = HeaderSpan(header);
        below->Write(this, head);
        // The payload must directly follow its header on the link, or the reader would take other
        // bytes for this packet's payload.
        ArenaSpan body = ArenaSpan::CopyOf(data, chunk);
        below->Write(this, body);
        data += chunk;
        left -= chunk;
    }
    span.Reset();
    return true;
}

// Parses in two steps, since a packet may arrive in pieces or several at once. pending_size_ of 0
// means a header is awaited; otherwise the header is already in packet_ and its payload is
// awaited, possibly across calls.
void RelayConnection::DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) {
    if (lost_) return;
    RestartTimeout();
    received_.Append(std::move(span));
    for (;;) {
        if (pending_size_ != 0) {
            // Cannot go below zero, because pending_size_ is only set after the header's size
            // passed the check against kSize. A size of 34 gives 0, so a control packet is handled
            // without waiting for more.
            const uint64_t payload = pending_size_ - RelayPacketHeader::kSize;
            if (received_.size() < payload) return;
            // Growing the buffer keeps the 34 header bytes at its front, which HandlePacket
            // decodes again.
            packet_.resize(pending_size_);
            received_.Read(packet_.data() + RelayPacketHeader::kSize, payload);
            // Cleared before the packet is handled, so that the next round starts with a new
            // header.
            pending_size_ = 0;
            HandlePacket();
            // Handling a packet can end the connection; the rest of the input is then left alone.
            if (lost_) return;
            continue;
        }
        if (received_.size() < RelayPacketHeader::kSize) return;
        packet_.resize(RelayPacketHeader::kSize);
        received_.Read(packet_.data(), RelayPacketHeader::kSize);
        const RelayPacketHeader header = RelayPacketHeader::ReadFrom(packet_.data());
        // A size below the header's own length could never be completed.
        if (header.size < RelayPacketHeader::kSize || header.size > RelayPacketHeader::kMaxSize ||
            header.version != RelayPacketHeader::kVersion) {
            OnBadPacket(header.size);
            return;
        }
        pending_size_ = header.size;
    }
}

void RelayConnection::OnBadPacket(uint16_t size) {
    LogMessage(kRelayLogCategory, "Relay: Got bad packet from relay size=%d",
               static_cast<int32_t>(size));
    // Once a header is wrong there is no way to find the next packet boundary, so the buffered
    // bytes are discarded and the whole connection ends.
    received_.Clear();
    RaiseError(DataPipeError(SE_NET_STREAM_ERROR, kSource, "received invalid packet"));
    OnConnectionLost();
}

// Both parts must match: two peers may use the same connection id for different streams.
RelayedSocket* RelayConnection::FindStream(const PeerID& peer, uint32_t connection_id) const {
    for (RelayedSocket* stream : streams_)
        if (stream->connection_id() == connection_id &&
            std::memcmp(stream->peer().bytes, peer.bytes, PeerID::kSize) == 0)
            return stream;
    return nullptr;
}

// Compares addresses only and never reads through the pointer, so any caller can be passed in to
// ask whether it is a stream of this connection.
RelayedSocket* RelayConnection::ListedStream(const DataPipe* pipe) const {
    for (RelayedSocket* stream : streams_)
        if (static_cast<const DataPipe*>(stream) == pipe) return stream;
    return nullptr;
}

// Unlists the stream but does not delete it, as the connection does not own it.
void RelayConnection::RemoveStream(RelayedSocket* stream) {
    stream->Detach();
    streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

// Expects one complete, checked packet in packet_. RELAY_OPEN makes a stream; other types need one
// that exists.
void RelayConnection::HandlePacket() {
    const RelayPacketHeader header = RelayPacketHeader::ReadFrom(packet_.data());
    if (header.type == RELAY_OPEN) {
        std::shared_ptr<TunnelCheckConnection> triage =
            registry_ != nullptr ? registry_->incoming() : nullptr;
        // Announced streams count against the same bound as accepted
        // connections: otherwise a flood of opens from the relay would make
        // handshakes without limit.
        if (triage && triage->RefuseIncomingConnection(relay_)) {
            WritePacket(RELAY_CLOSE, header.peer, header.connection_id);
            return;
        }
        auto* stream = new RelayedSocket(this, header.peer, header.connection_id, relay_);
        stream->SetOutgoing(false);
        stream->SetEndpoints(SockAddr(), relay_);
        stream->DataPipeOnState(this, OPEN, DataPipeError());
        // Listed before it is handed on, so that a stream closed or written to during
        // ProcessIncoming is recognised by SetState and Write.
        streams_.push_back(stream);
        WritePacket(RELAY_ACCEPT, header.peer, header.connection_id);
        if (triage) {
            triage->ProcessIncoming(std::unique_ptr<DataPipe>(stream), true);
        } else {
            // Nobody takes relayed streams: the peer hears the close.
            stream->SetState(this, CLOSED, DataPipeError());
            // The close above has already unlisted the stream, so freeing it leaves no stale
            // pointer in streams_.
            if (context_->connection_pool)
                context_->connection_pool->ReleaseConnection(stream);
            else
                delete stream;
        }
        return;
    }
    RelayedSocket* stream = FindStream(header.peer, header.connection_id);
    if (stream == nullptr) {
        // Tells the relay that the stream is unknown here. A close is not answered with a close,
        // or two sides could go on answering each other.
        if (header.type != RELAY_CLOSE) WritePacket(RELAY_CLOSE, header.peer, header.connection_id);
        return;
    }
    switch (header.type) {
        case RELAY_ACCEPT:
            stream->DataPipeOnState(this, OPEN, DataPipeError());
            break;
        case RELAY_DATA: {
            const size_t payload = header.size - RelayPacketHeader::kSize;
            // Copied because packet_ is reused for the next packet, while the span moves up to the
            // layers above.
            ArenaSpan data = ArenaSpan::CopyOf(packet_.data() + RelayPacketHeader::kSize, payload);
            stream->DataPipeOnData(this, std::move(data));
            break;
        }
        case RELAY_CLOSE:
            // Unlisted before the layers above hear of it, so their own closing does not send a
            // RELAY_CLOSE back.
            RemoveStream(stream);
            stream->DataPipeOnState(this, CLOSED, DataPipeError());
            break;
        default:
            break;
    }
}

// Serves two kinds of caller: a listed stream ends only itself, while any other caller closes the
// whole connection. States before FAILED are ignored.
void RelayConnection::SetState(DataPipe* caller, State state, const DataPipeError& error) {
    if (state < FAILED) return;
    if (RelayedSocket* stream = ListedStream(caller)) {
        if (this->state() == OPEN)
            WritePacket(RELAY_CLOSE, stream->peer(), stream->connection_id());
        RemoveStream(stream);
        return;
    }
    Close(error);
}

void RelayConnection::Close(const DataPipeError& error) {
    DebugLog(kRelayLogCategory, "Relay: closing");
    // The base version is named on purpose: this class's SetState would find no listed stream and
    // call Close again without end.
    DataPipe::SetState(this, CLOSED, error);
    ReleaseStreams(error);
}

void RelayConnection::ReleaseStreams(const DataPipeError& error) {
    // The list is emptied before any stream is told, so calls made in response do not change the
    // vector being walked.
    std::vector<RelayedSocket*> streams = std::move(streams_);
    streams_.clear();
    for (RelayedSocket* stream : streams) {
        // Detached first, so a stream that closes in response sends nothing through a connection
        // that is ending.
        stream->Detach();
        stream->DataPipeOnState(this, state(), error);
    }
}

void RelayConnection::DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) {
    DataPipe::DataPipeOnState(source, state, error);
    if (state >= FAILED) OnConnectionLost();
}

// Reached from several paths, and one failure may come through more than one of them; lost_ lets
// only the first through.
void RelayConnection::OnConnectionLost() {
    if (lost_) return;
    lost_ = true;
    DebugLog(kRelayLogCategory, "Relay: Connection to the relay[%A] has been lost (%s)", &relay_,
             error().message.c_str());
    DataPipeError lost = error();
    // Streams are given an error even when the layer below closed without one.
    if (!lost.IsError()) lost = DataPipeError(SE_NET_STREAM_ERROR, kSource, "connection lost");
    if (state() < FAILED) Adopt(FAILED, lost);
    ReleaseStreams(error().IsError() ? error() : lost);
    // Comes last, because the registry gives up its reference to this connection here.
    if (registry_ != nullptr) registry_->Remove(this);
}

void RelayConnection::OnTimeout() {
    RaiseError(DataPipeError(SE_NET_TIMEOUT, kSource, "timeout"));
    OnConnectionLost();
}

void RelayConnection::StopStackWorkers(CleanupList& cleanups, Stack& stack) {
    stack.Push([this, &stack] {
        received_.Clear();
        stack.Done();
    });
    DataPipe::StopStackWorkers(cleanups, stack);
}

// ---- RelayRegistry ----

RelayRegistry::RelayRegistry(std::shared_ptr<RunContext> context,
                             std::shared_ptr<DataPipeThreadConfig> config,
                             std::function<PeerID()> self)
    : context_(std::move(context)), config_(std::move(config)), self_(std::move(self)) {}

RelayRegistry::~RelayRegistry() {
    CloseAll();
}

void RelayRegistry::SetIncoming(std::shared_ptr<TunnelCheckConnection> triage) {
    incoming_ = std::move(triage);
}

std::shared_ptr<RelayConnection> RelayRegistry::Find(const SockAddr& relay) const {
    for (const auto& connection : connections_)
        if (connection->relay() == relay) return connection;
    return nullptr;
}

std::shared_ptr<RelayConnection> RelayRegistry::GetOrCreate(const SockAddr& relay) {
    if (std::shared_ptr<RelayConnection> found = Find(relay)) return found;
    std::shared_ptr<ConnectionPool> pool = context_->connection_pool;
    // Only new connections depend on the pool's state; one already listed is returned above
    // regardless.
    if (!pool || !pool->IsEnabled() || !pool->CanAcceptConnections()) return nullptr;
    std::shared_ptr<RelayConnection> made = pool->MakeConnectionInt(
        new RelayConnection(context_, config_, relay, self_ ? self_() : PeerID(), this));
    // The failed connection is closed without being listed, so the next request for this relay
    // tries afresh.
    if (made->lower() == nullptr) {
        // No stack could be built to the relay.
        made->Close(DataPipeError(SE_NET_STREAM_ERROR, "RelayConnection", "no connection"));
        return nullptr;
    }
    connections_.push_back(made);
    DebugLog(kRelayLogCategory, "Relay: created relay[%A] connection", &relay);
    return made;
}

DataPipe* RelayRegistry::GetRelayedSocket(const SockAddr& relay_server, const PeerID& peer) {
    std::shared_ptr<RelayConnection> connection = GetOrCreate(relay_server);
    return connection ? connection->OpenStream(peer) : nullptr;
}

// Does nothing for a connection that is not listed, such as one CloseAll has already taken out.
void RelayRegistry::Remove(RelayConnection* connection) {
    auto found = std::find_if(connections_.begin(), connections_.end(),
                              [connection](const auto& c) { return c.get() == connection; });
    if (found == connections_.end()) return;
    // Keeps the connection alive through the erase; the copy in the posted task then holds it
    // until that task runs.
    std::shared_ptr<RelayConnection> held = std::move(*found);
    connections_.erase(found);
    held->DetachRegistry();
    // Called from inside the connection's own event: let go after it.
    if (config_ && config_->Post) config_->Post([held] {});
}

void RelayRegistry::CloseAll() {
    // The list is taken over first and each connection is detached before its close, so none of
    // them calls Remove while this loop runs.
    std::vector<std::shared_ptr<RelayConnection>> closing = std::move(connections_);
    connections_.clear();
    for (const auto& connection : closing) {
        connection->DetachRegistry();
        connection->Close(DataPipeError(SE_SHUTTING_DOWN, "RelayConnection", "shutting down"));
    }
}
