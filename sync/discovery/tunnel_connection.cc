/*
 * Carries many streams over one connection to a peer by putting a header that names the stream in
 * front of each piece of data. Outgoing data passes from Write through SendDown into the down_
 * queue, which drains as the layer below becomes writable. Incoming bytes gather in received_, are
 * cut into packets there, and go to the stream whose id the header names. Both directions share
 * the streams_ table, and a stream is taken out of it before it is detached. When the tunnel ends,
 * its own state is set first, because the streams are then told that state and error. The stop
 * step must have emptied the table before the destructor runs.
 */
#include "sync/discovery/tunnel_connection.h"

#include <cstring>
#include <utility>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/discovery/packet_limit.h"
#include "sync/discovery/pipe_thread_step.h"
#include "sync/discovery/tunnel_compressor.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/util_helpers.h"

namespace {

const char kTunnelSource[] = "TunnelConnection";
// The top bit of a stream id tells which side opened the stream, so both peers can pick ids at the
// same moment without a clash.
constexpr uint32_t kSideBit = 0x80000000u;
constexpr uint32_t kDefaultNetTimeout = 30;

bool IsAddressSet(const SockAddr& address) {
    if (address.family == AF_INET || address.IsV4Mapped()) return address.GetIPv4() != 0;
    static const uint8_t kZero[sizeof address.address] = {};
    return std::memcmp(address.address, kZero, sizeof kZero) != 0;
}

// Plain byte order, so both peers reach the same answer with the sign swapped: if A sorts above B
// here, B finds itself below A there.
int ComparePeerIds(const PeerID& a, const PeerID& b) {
    return std::memcmp(a.bytes, b.bytes, PeerID::kSize);
}

}  // namespace

// A higher number ranks higher in TunnelConnection::Compare. Locality can turn an order round: TCP
// beats UTP on a local address (8 to 7) but loses to it on a remote one (2 to 3). The ranks of
// different transports must stay distinct within each locality, or Compare falls through to its
// tie-breakers.
int GetTransportPriority(TRANSPORT transport, bool local, bool prefer_utp2_lan) {
    switch (transport) {
        case TRANSPORT_RELAY:
            return 1;
        case TRANSPORT_TCP:
            return local ? 8 : 2;
        case TRANSPORT_UTP:
            return local ? 7 : 3;
        case TRANSPORT_UTP2:
            if (!local) return 4;
            return prefer_utp2_lan ? 9 : 6;
        case TRANSPORT_UTP3:
            return local ? 10 : 5;
        case TRANSPORT_INPROC:
            // An in-process connection always has a local address.
            SOFT_ASSERT(local);
            return 11;
        case TRANSPORT_UNKNOWN:
            break;
    }
    // Reached for the unknown transport and for a value outside the enum; both rank below every
    // named transport, the relay included.
    return 0;
}

// The packet format is settled here from the peer's version and does not change afterwards:
// MakeHeader, Write and ReadHeader all follow use_v2_, so sending and parsing agree.
TunnelConnection::TunnelConnection(std::shared_ptr<DataPipeThreadConfig> config,
                                   std::shared_ptr<RunContext> context, const PeerID& remote,
                                   const PeerID& local, uint32_t peer_version, int32_t ifp,
                                   const SockAddr& address)
    : DataPipe(config),
      context_(std::move(context)),
      remote_(remote),
      local_(local),
      peer_version_(peer_version),
      use_v2_(PeerVersion::SupportsTunnelV26(peer_version)),
      ifp_(ifp),
      address_(address) {
    streams_.max_load_factor(1.0f);
    SetTimer(std::make_shared<DataPipeMsgThreadTimer>(std::move(config)));
    SetTimeout(DefaultTimeout());
    // Stream ids start at a random point. The random top bit does no harm, since NextStreamId
    // replaces it with this side's bit.
    GetRandomBytes(&next_id_, sizeof next_id_);
    DebugLog(kTunnelLifeLogCategory, "%S[%p]: created", TypeName().c_str(),
             static_cast<void*>(this));
}

TunnelConnection::~TunnelConnection() {
    DebugLog(kTunnelLifeLogCategory, "%S[%p]: destroyed", TypeName().c_str(),
             static_cast<void*>(this));
    // The stop step closed every stream; one left would point at a tunnel
    // that is gone.
    HARD_ASSERT(streams_.empty());
    incoming_callback_ = nullptr;
    closed_callback_ = nullptr;
    received_.Clear();
    down_.Clear();
    arena_.Purge();
}

// Falls back to the built-in value when there are no settings or the setting is zero or negative;
// a negative number cast to unsigned would otherwise become an enormous timeout.
uint32_t TunnelConnection::DefaultTimeout() const {
    if (!context_ || !context_->settings) return kDefaultNetTimeout;
    const int seconds = context_->settings->Get<int>(TS_net_default_timeout);
    return seconds > 0 ? static_cast<uint32_t>(seconds) : kDefaultNetTimeout;
}

// ---------------------------------------------------------------------------
// Streams

bool TunnelConnection::NextStreamId(uint32_t* id) {
    // The side with the greater peer id takes the ids with the top bit set, the other side those
    // without it. Two equal ids would both give the lower half.
    const uint32_t side = ComparePeerIds(local_, remote_) > 0 ? kSideBit : 0;
    // One try for each id in this side's half, so false means that every one of them is in use.
    for (uint64_t tries = 0; tries < (uint64_t{1} << 31); ++tries) {
        // Clearing the top bit before setting the side's own makes the counter wrap inside its
        // half: on the upper side 0xFFFFFFFF + 1 gives 0, which becomes 0x80000000; on the lower
        // side 0x7FFFFFFF + 1 gives 0x80000000, which becomes 0.
        next_id_ = ((next_id_ + 1) & ~kSideBit) | side;
        if (streams_.find(next_id_) == streams_.end()) {
            *id = next_id_;
            return true;
        }
    }
    return false;
}

// A refusal reaches the stream twice over: as a state with an error, and as the false returned to
// the caller. A refused stream is neither attached nor entered in the table, so it needs no
// removal.
bool TunnelConnection::OpenStream(const std::shared_ptr<TunnelledSocket>& stream) {
    stream->SetOutgoing(true);
    uint32_t id = 0;
    if (state() >= FAILED || !NextStreamId(&id)) {
        const DataPipeError error =
            state() >= FAILED
                ? this->error()
                : DataPipeError(SE_NET_STREAM_ERROR, kTunnelSource, "no free stream id");
        // A tunnel that has ended passes on its own state and error; running out of ids fails this
        // stream alone and leaves the tunnel as it is.
        stream->DataPipeOnState(this, state() >= FAILED ? state() : FAILED, error);
        return false;
    }
    stream->Attach(this, &arena_);
    stream->AssignId(id, remote_);
    streams_.emplace(id, stream);
    if (state() == OPEN) SendPacket(TunnelPacketType::OPEN, id);
    return true;
}

// The id alone is not enough to identify a stream, as it may have been given to another one since;
// the pointer must match too. Calling this for a stream already removed does nothing.
void TunnelConnection::RemoveStream(uint32_t stream_id, const TunnelledSocket* stream) {
    auto found = streams_.find(stream_id);
    if (found == streams_.end() || found->second.get() != stream) return;
    // Holds the stream past the erase, which may drop the table's last reference, so that Detach
    // still has an object to run on.
    std::shared_ptr<TunnelledSocket> held = std::move(found->second);
    streams_.erase(found);
    held->Detach();
}

// Call only once the tunnel is in its final state: the streams are told state() and error() as
// they stand, and OpenStream then refuses new entries that could keep the loop going. It starts
// from begin() each time because a stream's callback may remove others, which would invalidate a
// kept iterator.
void TunnelConnection::CloseAllStreams() {
    while (!streams_.empty()) {
        auto first = streams_.begin();
        std::shared_ptr<TunnelledSocket> stream = std::move(first->second);
        streams_.erase(first);
        stream->DataPipeOnState(this, state(), error());
        stream->Detach();
    }
}

// Bit 0 means some stream is uploading and bit 8 that some stream is downloading; one stream doing
// both, or two doing one each, gives 0x101.
uint32_t TunnelConnection::GetActivity() const {
    uint32_t activity = 0;
    for (const auto& [id, stream] : streams_) {
        if (stream->IsUploading()) activity |= 1;
        if (stream->IsDownloading()) activity |= 0x100;
    }
    return activity;
}

// ---------------------------------------------------------------------------
// Sending

std::unique_ptr<TunnelPacketHeader> TunnelConnection::MakeHeader(TunnelPacketType type,
                                                                 uint32_t stream_id,
                                                                 uint64_t payload) const {
    // The payload length is narrowed to 32 bits here without a check, so callers must keep it in
    // range; Write does so by cutting to its limit first.
    if (use_v2_)
        return std::make_unique<TunnelPacketHeaderV2>(type, stream_id,
                                                      static_cast<uint32_t>(payload));
    return std::make_unique<TunnelPacketHeaderV1>(type, stream_id, static_cast<uint32_t>(payload));
}

void TunnelConnection::SendPacket(TunnelPacketType type, uint32_t stream_id) {
    SendDown(MakeHeader(type, stream_id, 0)->ToSpan());
}

// The way down for both control packets and data, which keeps them in the order they were sent.
// Outside OPEN the span is dropped and the caller is not told.
void TunnelConnection::SendDown(ArenaSpan span) {
    if (state() != OPEN) return;
    if (!writes_bounded_) {
        // What the streams send waits here, in order, where their writers can
        // see how far the peer has fallen behind, rather than in the socket
        // below, which would take without bound from a peer that stops
        // reading.
        writes_bounded_ = true;
        SetOpt(kPipeOptBoundedWrites, kBoundedWritesFullHop);
        // Setting the option may itself have changed the state, so it is looked at again before
        // anything is queued.
        if (state() != OPEN) return;
    }
    // SendKeepAlive measures quiet from here, so every packet sent, a ping included, puts the next
    // ping off.
    last_send_ = GetCachedSteadySeconds();
    down_.Write(this, std::move(span));
}

// Bytes here include packet headers. Only a compressor directly below is asked; with another layer
// there, the tunnel's own queue is the whole answer.
uint64_t TunnelConnection::GetUnsentBytes() const {
    uint64_t unsent = down_.bytes();
    if (const auto* compressor = dynamic_cast<const TunnelCompressor*>(lower()))
        unsent += compressor->queued_bytes();
    return unsent;
}

void TunnelConnection::HandOnWaiting() {
    if (state() == OPEN) down_.Drain(this);
}

void TunnelConnection::OnWritable() {
    if (state() != OPEN) return;
    // What already waits goes first, before the writers below are invited to add more.
    down_.Drain(this);
    if (state() != OPEN) return;
    // The streams' writers may send again; one may close its stream, or
    // another's, meanwhile.
    std::vector<std::shared_ptr<TunnelledSocket>> streams;
    streams.reserve(streams_.size());
    for (const auto& [id, stream] : streams_) streams.push_back(stream);
    // Walks a copy that also keeps the streams alive, since a callback may change the table. The
    // state is checked before each stream because one callback can end the tunnel, and lower()
    // tells whether a stream is still attached to it.
    for (const std::shared_ptr<TunnelledSocket>& stream : streams) {
        if (state() != OPEN) return;
        if (stream->lower() == this) stream->OnWritable();
    }
}

// Takes the whole span at once and returns true in every case; how far the peer lags shows in
// GetUnsentBytes, not in the result. A source that is not a tunnelled stream has its data
// discarded.
bool TunnelConnection::Write(DataPipe* source, ArenaSpan& span) {
    auto* stream = dynamic_cast<TunnelledSocket*>(source);
    if (stream == nullptr) {
        span.Reset();
        return true;
    }
    // Larger writes become several DATA packets: a span of two and a half times the limit goes out
    // as two full packets and one of half size. The state is tested on each turn, so a tunnel that
    // ends midway stops the cutting and the rest is dropped.
    const uint64_t limit = use_v2_ ? kSendPayloadLimit : kMaxPayloadV1;
    while (!span.empty() && state() <= OPEN) {
        const uint64_t n = span.size() < limit ? span.size() : limit;
        std::unique_ptr<TunnelPacketHeader> header =
            MakeHeader(TunnelPacketType::DATA, stream->stream_id(), n);
        if (n == span.size()) {
            // The last or only piece owns the rest of the span, so the header can go into the same
            // buffer. If it cannot, it is sent on its own just before the payload, and nothing may
            // come between the two.
            if (!PrependHeader(*header, span)) SendDown(header->ToSpan());
            SendDown(std::move(span));
            break;
        }
        // A shared piece avoids copying the payload, but its header needs a separate buffer: the
        // bytes in front of a later piece are the payload of the one before it. An empty piece
        // means the span could not be shared, and the bytes are copied instead.
        ArenaSpan piece = span.Share(0, n);
        if (!piece.empty()) {
            SendDown(header->ToSpan());
            SendDown(std::move(piece));
        } else {
            // One packet in one buffer: cheaper than a header buffer and a
            // payload copy of their own.
            const size_t header_size = header->GetHeaderSize();
            ArenaSpan packet = ArenaSpan::Uninitialized(header_size + n);
            header->WriteTo(packet.data(), header_size);
            std::memcpy(packet.data() + header_size, span.data(), n);
            SendDown(std::move(packet));
        }
        span.Consume(n);
    }
    span.Reset();
    return true;
}

void TunnelConnection::SendKeepAlive() {
    if (state() != OPEN) return;
    // Only sending counts as activity here; a tunnel that receives a lot but sends nothing still
    // pings. The quiet must exceed the interval, not just reach it.
    if (GetCachedSteadySeconds() - last_send_ <= kKeepAliveSeconds) return;
    ConnectionIdle();
    SendPacket(TunnelPacketType::PING, 0);
}

void TunnelConnection::ConnectionIdle() {
    arena_.Purge();
    DataPipe::ConnectionIdle();
}

// ---------------------------------------------------------------------------
// Receiving

void TunnelConnection::DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) {
    if (state() >= FAILED) return;
    // Any arriving bytes restart the timeout, even part of a packet, so a large packet on a slow
    // link does not time out while it keeps coming.
    SetTimeout(DefaultTimeout());
    received_.Append(std::move(span));
    // Handles every complete packet in the buffer. If a header announces 100 bytes and 40 are
    // there, current_ stays set and the loop returns; the next call skips ReadHeader and waits for
    // the other 60.
    while (state() <= OPEN) {
        if (current_ == nullptr && !ReadHeader()) return;
        // ReadHeader returned true without a header: too few bytes have arrived, which is no
        // error.
        if (current_ == nullptr) return;
        if (received_.size() < current_->GetPayloadLength()) return;
        const TunnelPacketHeader* header = current_;
        // Cleared before the packet is handled, so that the next turn reads a new header. The
        // local pointer stays good, as it refers to a member that only the next ReadHeader
        // overwrites.
        current_ = nullptr;
        HandlePacket(*header);
    }
}

// False means that the tunnel has failed. True means either that current_ is set or that the
// header is still incomplete, and the caller tells these apart by current_.
bool TunnelConnection::ReadHeader() {
    const size_t size = use_v2_ ? TunnelPacketHeaderV2::kSize : TunnelPacketHeaderV1::kSize;
    uint8_t raw[TunnelPacketHeader::kMaxHeaderSize];
    if (!received_.Read(raw, size)) return true;
    if (use_v2_) {
        header_v2_ = TunnelPacketHeaderV2(raw);
        current_ = &header_v2_;
    } else {
        header_v1_ = TunnelPacketHeaderV1(raw);
        current_ = &header_v1_;
    }
    if (current_->GetLength() == 0) {
        DebugLog(kPipeLogCategory, "%S[%p]: application protocol error: packet size 0",
                 TypeName().c_str(), static_cast<void*>(this));
        Fail(DataPipeError(SE_NET_STREAM_ERROR, kTunnelSource, "received invalid packet"));
        return false;
    }
    if (!current_->IsValid()) {
        DebugLog(kPipeLogCategory, "%S[%p]: application protocol error: unsupported packet version",
                 TypeName().c_str(), static_cast<void*>(this));
        Fail(DataPipeError(SE_NET_STREAM_ERROR, kTunnelSource,
                           "received packet with unsupported version"));
        return false;
    }
    // A length below the header's own would wrap to nearly 4 GiB of payload,
    // and one above the packet limit would be buffered whole: both are as
    // broken as a length of 0.
    if (!current_->HasValidLength() ||
        current_->GetPayloadLength() > GetMaxPacketBytes(GeneralSettingsOf(context_.get()))) {
        DebugLog(kPipeLogCategory, "%S[%p]: application protocol error: packet size %u",
                 TypeName().c_str(), static_cast<void*>(this), current_->GetLength());
        Fail(DataPipeError(SE_NET_STREAM_ERROR, kTunnelSource, "received invalid packet"));
        return false;
    }
    return true;
}

void TunnelConnection::HandlePacket(const TunnelPacketHeader& header) {
    // The payload is still in received_ at this point; the size before and after shows how much of
    // it the handler took.
    const uint64_t before = received_.size();
    auto found = streams_.find(header.GetStreamId());
    if (found != streams_.end()) {
        // A reference of its own, because a CLOSE or an overfull stream removes the table's entry
        // while the stream is still in use.
        std::shared_ptr<TunnelledSocket> stream = found->second;
        HandleKnown(header, stream);
    } else {
        HandleUnknown(header);
    }
    // A failed tunnel has cleared received_, so the count below would be wrong and there may be
    // nothing left to skip.
    if (state() >= FAILED) return;
    // Whatever payload the packet's handling left is skipped whole, so that
    // a packet that should have had none cannot desynchronise the tunnel.
    const uint64_t taken = before - received_.size();
    if (taken < header.GetPayloadLength()) received_.Skip(header.GetPayloadLength() - taken);
}

void TunnelConnection::HandleKnown(const TunnelPacketHeader& header,
                                   const std::shared_ptr<TunnelledSocket>& stream) {
    switch (static_cast<TunnelPacketType>(header.GetType())) {
        case TunnelPacketType::OPEN_ACCEPTED:
            stream->DataPipeOnState(this, OPEN, DataPipeError());
            return;
        case TunnelPacketType::DATA:
            DeliverData(stream, header.GetPayloadLength());
            return;
        case TunnelPacketType::CLOSE:
            // The stream hears of the close while it is still in the table. If its callback has
            // already removed it, RemoveStream finds no match and does nothing.
            stream->DataPipeOnState(this, CLOSED, DataPipeError());
            RemoveStream(header.GetStreamId(), stream.get());
            return;
        // A misplaced packet on a live stream is only logged; HandlePacket skips its payload and
        // the tunnel goes on.
        default:
            DebugLog(kTunnelLifeLogCategory,
                     "%S[%p]: got unexpected packet %d for existing connection id=%d",
                     TypeName().c_str(), static_cast<void*>(this),
                     static_cast<int>(header.GetType()), static_cast<int>(header.GetStreamId()));
            return;
    }
}

void TunnelConnection::HandleUnknown(const TunnelPacketHeader& header) {
    const auto id = static_cast<int>(header.GetStreamId());
    // One name for every branch: clang merges the branches' identical
    // temporaries' destructors at -O1, and AddressSanitizer then takes the
    // merged one for a use after scope.
    const std::string type = TypeName();
    switch (static_cast<TunnelPacketType>(header.GetType())) {
        case TunnelPacketType::OPEN:
            AcceptStream(header.GetStreamId());
            return;
        case TunnelPacketType::OPEN_ACCEPTED:
        case TunnelPacketType::DATA:
        // No failure: when this side closes a stream, packets the peer sent before learning of it
        // are still on their way. HandlePacket skips their payload.
        case TunnelPacketType::CLOSE: {
            // A stream this side has already forgotten. A peer that goes on
            // sending on it sends a packet after packet: the line comes
            // once an interval, with the count of those left out.
            uint32_t left_out = 0;
            if (!unknown_lines_.Admit("unknown stream", GetCachedSteadySeconds(), &left_out))
                return;
            if (left_out == 0) {
                DebugLog(kTunnelLifeLogCategory,
                         "%S[%p]: got packet %d for unknown connection id=%d", type.c_str(),
                         static_cast<void*>(this), static_cast<int>(header.GetType()), id);
            } else {
                DebugLog(kTunnelLifeLogCategory,
                         "%S[%p]: got packet %d for unknown connection id=%d (and %u more for "
                         "unknown ids since the last such line)",
                         type.c_str(), static_cast<void*>(this), static_cast<int>(header.GetType()),
                         id, left_out);
            }
            return;
        }
        case TunnelPacketType::PING:
            // Every 20 seconds of quiet on every tunnel: a detail line.
            DebugLog(LOG_NET | LOG_DETAIL3, "%S[%p]: received ping", type.c_str(),
                     static_cast<void*>(this));
            return;
        case TunnelPacketType::COMPRESSED:
            DebugLog(kPipeLogCategory,
                     "%S[%p]: got compressed packet while compression is off for this tunnel",
                     type.c_str(), static_cast<void*>(this));
            Fail(DataPipeError(SE_NET_TUNNEL_COMPRESSION_MISCONFIG, kTunnelSource,
                               "received compressed packet while compression is disabled "));
            return;
    }
    // Only a type outside the enum gets here. Unlike a packet for a forgotten stream, it ends the
    // whole tunnel.
    DebugLog(kPipeLogCategory, "%S[%p]: got unexpected packet %d for unknown connection id=%d",
             type.c_str(), static_cast<void*>(this), static_cast<int>(header.GetType()), id);
    Fail(DataPipeError(SE_NET_STREAM_ERROR, kTunnelSource, "recieved packet for unknown tunnel"));
}

// The peer is told at once that its stream is accepted, but the owner is not: the stream stays in
// its initial state until DeliverData sees the first data. At the limit the peer gets a CLOSE for
// the id, and no stream is created.
void TunnelConnection::AcceptStream(uint32_t stream_id) {
    if (streams_.size() >= kMaxStreams) {
        DebugLog(kPipeLogCategory, "%S[%p]: refused stream id=%d: %d streams are open",
                 TypeName().c_str(), static_cast<void*>(this), static_cast<int>(stream_id),
                 static_cast<int>(streams_.size()));
        SendPacket(TunnelPacketType::CLOSE, stream_id);
        return;
    }
    auto stream = std::make_shared<TunnelledSocket>(thread_config(), context_, remote_, stream_id);
    stream->Attach(this, &arena_);
    stream->SetOutgoing(false);
    streams_.emplace(stream_id, stream);
    SendPacket(TunnelPacketType::OPEN_ACCEPTED, stream_id);
}

// Counts the unread bytes together with the new payload. With a packet limit of M, a stream
// holding 1.5 M that gets 0.6 M more would reach 2.1 M, so it is closed; the other streams and the
// tunnel carry on.
void TunnelConnection::DeliverData(const std::shared_ptr<TunnelledSocket>& stream,
                                   uint64_t length) {
    // A stream whose user does not read must not let the peer fill memory.
    if (stream->received().size() + length >
        2 * GetMaxPacketBytes(GeneralSettingsOf(context_.get()))) {
        const uint32_t id = stream->stream_id();
        DebugLog(kPipeLogCategory, "%S[%p]: stream id=%d has too much unread data",
                 TypeName().c_str(), static_cast<void*>(this), static_cast<int>(id));
        SendPacket(TunnelPacketType::CLOSE, id);
        // Removed before it is told of the failure: if its callback closes the stream, SetState
        // finds no entry and sends no second CLOSE.
        RemoveStream(id, stream.get());
        stream->DataPipeOnState(
            this, FAILED,
            DataPipeError(SE_NET_STREAM_ERROR, kTunnelSource, "too much unread data"));
        return;
    }
    // Only an incoming stream still in its initial state has yet to be announced; any other takes
    // the data directly.
    if (stream->state() != INITIAL || stream->IsOutgoing()) {
        stream->ReceiveData(received_, length);
        return;
    }
    // An incoming stream's first data: it opens, and reaches the owner with
    // the data already waiting.
    stream->DataPipeOnState(this, OPEN, DataPipeError());
    stream->ReceiveData(received_, length);
    // Called through a copy, because the owner may close the tunnel from the callback, and Close
    // clears the member while it would be running.
    IncomingStreamCallback callback = incoming_callback_;
    if (callback) {
        callback(this, stream);
    } else {
        // Nobody is there to take the stream, so it is closed rather than left to collect data.
        stream->Close();
    }
}

// ---------------------------------------------------------------------------
// State

void TunnelConnection::SetState(DataPipe* caller, State state, const DataPipeError& error) {
    // Serves two callers. The tunnel sets its own state through the base class; a stream reporting
    // its end closes only itself, and the tunnel's state stays as it is.
    if (caller == this) {
        DataPipe::SetState(caller, state, error);
        return;
    }
    if (state < FAILED || caller == nullptr) return;
    auto* stream = dynamic_cast<TunnelledSocket*>(caller);
    if (stream == nullptr) return;
    auto found = streams_.find(stream->stream_id());
    // A stream the tunnel has already let go of, for instance after the peer's CLOSE, stops here,
    // so no CLOSE is sent for it.
    if (found == streams_.end() || found->second.get() != stream) return;
    if (this->state() == OPEN) SendPacket(TunnelPacketType::CLOSE, stream->stream_id());
    RemoveStream(stream->stream_id(), stream);
}

void TunnelConnection::DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) {
    // The base class takes over the new state first, since the streams are told from state() and
    // error() below.
    DataPipe::DataPipeOnState(source, state, error);
    if (this->state() < FAILED) return;
    CloseAllStreams();
    ReportClosed();
}

void TunnelConnection::OnTimeout() {
    Fail(DataPipeError(SE_NET_TIMEOUT, kTunnelSource, "timeout"));
}

// The order matters: the error is raised before the streams are told, so they receive it, and the
// unread bytes are dropped because packet borders can no longer be relied on. The owner hears
// last, when no stream is left in the table.
void TunnelConnection::Fail(const DataPipeError& error) {
    RaiseError(error);
    received_.Clear();
    current_ = nullptr;
    CloseAllStreams();
    ReportClosed();
}

// Does nothing once the tunnel has ended or its stop has begun, so the first error is kept and the
// stop step is left to finish the streams.
void TunnelConnection::Abort(const DataPipeError& error) {
    if (state() >= FAILED || stopping_.load(std::memory_order_acquire)) return;
    LogMessage(kPipeLogCategory, "%S[%p]: closing the tunnel: %s", TypeName().c_str(),
               static_cast<void*>(this), error.ToString().c_str());
    Fail(error);
}

void TunnelConnection::ReportClosed() {
    // Moved out first: the owner may close or let go of the tunnel from the
    // callback, and it is told once.
    ClosedCallback callback = std::move(closed_callback_);
    // A moved-from callable need not be empty, so it is cleared explicitly.
    closed_callback_ = nullptr;
    if (callback) callback(this);
}

void TunnelConnection::Close() {
    // Once the stop has begun, StopOnOwnThread takes care of the streams and callbacks; only the
    // base class's close is left to do here.
    if (stopping_.load(std::memory_order_acquire)) {
        DataPipe::Close();
        return;
    }
    DebugLog(kTunnelLifeLogCategory, "%S[%p]: closing", TypeName().c_str(),
             static_cast<void*>(this));
    if (state() == OPEN && writes_bounded_) {
        // What the streams sent before the close still reaches the peer, as
        // it did from the socket's own queue: the layers below take all of
        // it now, and the close follows it down.
        SetOpt(kPipeOptBoundedWrites, kBoundedWritesLifted);
        // Lifting the bound may have changed the state, and a tunnel no longer open has nothing to
        // drain into. The drain must come before the state change below, or the close would
        // overtake the queued data.
        if (state() == OPEN) down_.Drain(this);
    }
    DataPipe::SetState(this, CLOSED, error());
    CloseAllStreams();
    // The owner asked for this close, so both callbacks are dropped without a closed report being
    // made here.
    incoming_callback_ = nullptr;
    closed_callback_ = nullptr;
}

// The state goes first, so that streams closed below are told a final one and none can be opened
// meanwhile. Packets still queued are discarded, unlike in Close, which drains them.
void TunnelConnection::StopOnOwnThread() {
    // An owner that let go without Close: nothing more is read or sent.
    if (state() < FAILED) DataPipe::SetState(this, CLOSED, DataPipeError(SE_SHUTTING_DOWN));
    if (!streams_.empty()) {
        DebugLog(kPipeLogCategory, "%S[%p]: released with %d streams open", TypeName().c_str(),
                 static_cast<void*>(this), static_cast<int>(streams_.size()));
        SOFT_ASSERT(streams_.empty());
        CloseAllStreams();
    }
    incoming_callback_ = nullptr;
    closed_callback_ = nullptr;
    received_.Clear();
    current_ = nullptr;
    down_.Clear();
    arena_.Purge();
    // Dropped here: the message thread's timer list may be running it.
    SetTimer(nullptr);
}

void TunnelConnection::StopStackWorkers(CleanupList& cleanups, Stack& stack) {
    // Set before any step is queued, so that a Close or Abort arriving from now on leaves the
    // teardown to the steps.
    stopping_.store(true, std::memory_order_release);
    // Run last-pushed first: the step on the message thread, then the
    // layers below.
    stack.Push([this, &cleanups, &stack] {
        // Awaited before the layers below are stopped, so the tunnel's own step is over by then.
        // The step holds references to cleanups and stack, so both must outlive it.
        stack.Await();
        DataPipe::StopStackWorkers(cleanups, stack);
    });
    PushMessageThreadStep(stack, thread_config(), [this] { StopOnOwnThread(); });
}

// ---------------------------------------------------------------------------
// Ordering

int TunnelConnection::GetPriority() {
    const bool prefer =
        context_ && context_->settings && context_->settings->Get<bool>(TS_prefer_utp2_lan);
    return GetTransportPriority(GetTransport(), GetDstAddr().IsLocal(), prefer);
}

const PeerID& TunnelConnection::GetInitiatorPeerId() {
    // Both ends name the same peer: for a connection from A to B, A returns its local id and B its
    // remote one.
    return IsOutgoing() ? local_ : remote_;
}

// Positive ranks this tunnel higher, negative the other, and zero means no rule could part them.
// Priority decides first: local TCP against a relay gives 8 - 1 = 7.
int TunnelConnection::Compare(TunnelConnection& other) {
    const int priority = GetPriority();
    const int other_priority = other.GetPriority();
    if (priority != other_priority) return priority - other_priority;
    // Reversed on purpose against the line above: the lower ifp_ wins, so 1 against 3 gives 3 - 1
    // = 2, in favour of this tunnel.
    if (ifp_ != other.ifp_) return other.ifp_ - ifp_;
    // An unset address says nothing about the path, so addresses count only when both are set and
    // differ.
    if (IsAddressSet(address_) && IsAddressSet(other.address_) && address_ != other.address_)
        return SockAddr::Compare(address_, other.address_);
    // The last tie-breaker uses the initiator because both peers see the same one; local and
    // remote ids are swapped between them and would give opposite answers.
    const int initiator = ComparePeerIds(GetInitiatorPeerId(), other.GetInitiatorPeerId());
    if (initiator != 0) return initiator < 0 ? -1 : 1;
    return 0;
}
