// The connection's lifecycle and its receive path. The send path,
// acknowledgements and loss recovery are in utp2_socket_send.cc.
#include "sync/utp/utp2_socket.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "sync/utp/utp2_context.h"
#include "sync/utp/utp_engine_calls.h"

namespace Utp2 {

// Copies the limits the context holds at this moment. The cubic controller's clocks capture
// `this`, so the socket must stay at one address for as long as the controller lives.
UTP2Socket::UTP2Socket(UTP2Context* owner) : context(owner) {
    opt_sndbuf = owner->opt_sndbuf;
    opt_rcvbuf = owner->opt_rcvbuf;
    if (owner->congestion_type == kCongestionConst) {
        congestion = std::make_unique<ConstCongestion>();
    } else {
        // Types 2 and 3, and any other: a socket needs a controller.
        congestion =
            std::make_unique<CubicCongestion>([this] { return context->GetMilliseconds(this); },
                                              [this] { return context->GetMicroseconds(this); });
    }
    congestion->SetMaxRate(owner->max_rate);
    congestion->SetInitialRate(owner->initial_rate);
    congestion->SetRttCorrection(owner->rtt_correction);
    congestion->SetMinRate(owner->min_rate);
    congestion->SetMaxLoss(owner->max_loss);
}

// Packets are owned through raw pointers by the container that holds them. One packet must never
// sit in both, or it would be freed twice here.
UTP2Socket::~UTP2Socket() {
    for (OutgoingPacket* packet : send_queue) delete packet;
    for (auto& [seq, packet] : in_flight) delete packet;
}

// The new socket has neither peer nor ids yet, so it is registered as unattached; `Attach` later
// puts it in the table under its key.
UTP2Socket* UTP2Socket::Create(UTP2Context* context) {
    if (context == nullptr) return nullptr;
    auto* socket = new UTP2Socket(context);
    context->AddUnattached(socket);
    return socket;
}

UtpContext* UTP2Socket::GetContext() {
    return context;
}

void UTP2Socket::ReportError(int32_t code) {
    utp_calls::Report(*context, UTP2_ON_ERROR, this, code);
}

void UTP2Socket::ReportState(int32_t value) {
    utp_calls::Report(*context, UTP2_ON_STATE_CHANGE, this, value);
}

void UTP2Socket::Log(int32_t level, const char* format, ...) {
    // The tests come before the formatting, so a line that nobody wants costs no string work. An
    // accepted socket can be `quiet` until `HandleSynRecv` clears the flag.
    if (quiet || !context->LogEnabled(level) || !context->HasCallback(UTP2_LOG)) return;
    va_list list;
    va_start(list, format);
    const std::string line = utp_calls::FormatLogLine(this, peer_address, receive_id, format, list);
    va_end(list);
    utp_calls::Log(*context, UTP2_LOG, this, line);
}

int32_t UTP2Socket::GetPeerAddr(sockaddr_storage* out, socklen_t* length) {
    if (state == CS_NEW || out == nullptr || length == nullptr) return -1;
    sockaddr_storage system;
    const socklen_t full = peer_address.ToSockaddr(&system);
    // A short buffer gets a truncated address, and `*length` then tells the bytes copied, not the
    // full size: a 28-byte address in a 16-byte buffer reports 16.
    const socklen_t copied = std::min(full, *length);
    std::memcpy(out, &system, copied);
    *length = copied;
    return 0;
}

void UTP2Socket::GetStats(uint64_t* bytes_received, uint64_t* bytes_sent) {
    if (bytes_received != nullptr) *bytes_received = stats.bytes_received;
    if (bytes_sent != nullptr) *bytes_sent = stats.bytes_sent;
}

SocketStats UTP2Socket::GetFullStats() {
    // The packet size is worked out on request, so it follows the current MTU values instead of an
    // earlier snapshot.
    stats.packet_size = PacketSize();
    return stats;
}

int32_t UTP2Socket::SetSockOpt(int32_t option, int64_t value) {
    if (option == UTP2_MAX_RATE) {
        congestion->SetMaxRate(static_cast<uint32_t>(value));
        return 0;
    }
    return SetBufferOption(*this, option, value) ? 0 : -1;
}

int64_t UTP2Socket::GetSockOpt(int32_t option) const {
    switch (option) {
        case UTP2_SEND_QUEUE:
            return static_cast<int64_t>(send_queue.size());
        case UTP2_IN_FLIGHT:
            return static_cast<int64_t>(in_flight.size());
        case UTP2_OUT_OF_ORDER:
            return static_cast<int64_t>(reorder.size());
        case UTP2_RATE:
            return congestion->GetRate();
        case UTP2_LOSS_PERCENT:
            // Nothing sent yet would mean a division by zero. The result is a whole percentage,
            // rounded down: 3 lost of 200 sent gives 300 / 200 = 1.
            return stats.datagrams_sent == 0
                       ? 0
                       : static_cast<int64_t>(stats.lost) * 100 / stats.datagrams_sent;
        case UTP2_SMOOTHED_RTT:
            return static_cast<int64_t>(smoothed_rtt);
        default:
            return GetBufferOption(*this, option);
    }
}

// ---------------------------------------------------------------------------
// Lifecycle

void UTP2Socket::Attach(const UtpPeerAddress& peer, uint32_t seed, uint32_t receive,
                        uint32_t send) {
    // The socket table is keyed by peer and receive id, so both must be set before `AddSocket`.
    // `MtuSetup` comes last because its callbacks are given the peer address.
    peer_address = peer;
    conn_seed = seed;
    receive_id = receive;
    send_id = send;
    context->AddSocket(this);
    seq_nr = context->InitialSeq(this);
    MtuSetup();
}

// Takes the limits from the owner's callbacks, starts at the ceiling rather than working up from
// the floor, and sets the time of the next discovery. The congestion controller hears of the
// payload size once these values are in place.
void UTP2Socket::MtuSetup() {
    sockaddr_storage system;
    UtpCallbackArgs args = utp_calls::PeerArgs(this, peer_address, &system);
    mtu_ceiling = static_cast<uint32_t>(context->Call(UTP2_GET_MTU_CEILING, args));
    udp_mtu = static_cast<uint32_t>(context->Call(UTP2_GET_UDP_MTU, args));
    mtu_current = mtu_ceiling;
    // The reset that a path change would run again.
    udp_mtu = static_cast<uint32_t>(context->Call(UTP2_GET_UDP_MTU, args));
    mtu_ceiling = static_cast<uint32_t>(context->Call(UTP2_GET_MTU_CEILING, args));
    mtu_floor = kMtuFloor;
    Log(UTP2_LOG_MTU, "MTU [RESET] floor:%d ceiling:%d current:%d", static_cast<int>(mtu_floor),
        static_cast<int>(mtu_ceiling), static_cast<int>(mtu_current));
    mtu_discover_time = context->GetMilliseconds(this) + kMtuRediscoverMs;
    congestion->SetPacketSize(PayloadSize());
}

uint32_t UTP2Socket::PacketSize() const {
    // With no current MTU the smaller limit counts: a UDP MTU of 1400 and a ceiling of 1500 give
    // 1400.
    const uint32_t size = mtu_current != 0 ? mtu_current : std::min(udp_mtu, mtu_ceiling);
    // A callback answering less than a header would leave no room for data.
    return std::max<uint32_t>(size, kHeaderSize + 1);
}

// Builds the answering side from a SYN. The ids mirror those of `Connect`: a SYN with id 700 makes
// us receive on 701 and send with 700, while the peer receives on 700 and sends with 701. Id 65535
// wraps to 0.
void UTP2Socket::Accept(const UtpPeerAddress& peer, const PacketHeader& syn, size_t length) {
    ++stats.datagrams_received;
    stats.bytes_received += length;
    context->current_ms = context->GetMilliseconds(this);
    const uint32_t id = syn.connection_id;
    Attach(peer, id, ConnectionId(id + 1), id);
    state = CS_SYN_RECV;
    // The SYN uses up a sequence number, so the first packet in order is the one after it.
    ack_nr = syn.seq_nr;
    unordered_seq_nr = syn.seq_nr;
    Log(UTP2_LOG_NORMAL, "got SYN, completing handshake nr=%u", syn.seq_nr);
    // `HandleSynRecv` subtracts this from the arrival time of the first data to get the initial
    // round-trip time.
    handshake_time_us = context->GetMicroseconds(this);
    SendAck();
}

int32_t UTP2Socket::Connect(const sockaddr* address, socklen_t length) {
    // A connection can be started only from `CS_NEW`; a call in another state also ends whatever
    // was running. An address that cannot be read leaves the state alone, so the caller may try
    // again.
    if (state != CS_NEW) {
        state = CS_RESET;
        return -1;
    }
    UtpPeerAddress peer;
    if (!peer.FromSockaddr(address, length)) return -1;

    // A seed whose receive id no socket to this peer uses yet.
    uint32_t seed;
    // Ids have 16 bits and the lookup is per peer, so sockets to different peers may share one.
    // The loop runs until the random number hits a free id.
    do {
        seed = ConnectionId(context->GetRandom(this));
    } while (context->Find(UTP2SocketKey{peer, seed}) != nullptr);
    Attach(peer, seed, seed, ConnectionId(seed + 1));
    Log(UTP2_LOG_NORMAL, "connecting");

    // `SendPacket` takes the SYN over when it returns true. Otherwise it is still ours: a result
    // of 1 moves it to the send queue for later, and any other result deletes it below.
    auto* syn = new OutgoingPacket;
    syn->data.resize(kHeaderSize);
    PacketHeader header;
    header.type = ST_SYN;
    header.connection_id = ConnectionId(receive_id);
    header.seq_nr = seq_nr;
    WriteHeader(header, syn->data.data());
    // The SYN occupies a number. If it went out as 100, `seq_nr` is now 101 and
    // `CompleteOutgoingHandshake` expects an acknowledgement of 100.
    ++seq_nr;
    state = CS_SYN_SENT;
    const uint64_t now = context->GetMilliseconds(this);
    context->current_ms = now;
    current_timeout = kSynTimeoutMs;
    deadline_ms = now + kSynTimeoutMs;
    handshake_time_us = context->GetMicroseconds(this);

    int32_t result = 0;
    if (SendPacket(syn, &result)) return 0;
    if (result == 1) {
        send_queue.push_back(syn);
        return 0;
    }
    delete syn;
    Log(UTP2_LOG_NORMAL, "SYN failed %d", result);
    // The state changes before the report, so a callback that looks at the socket finds it already
    // closed.
    state = CS_RESET;
    ReportError(UTP2_ESYNFAILED);
    return -1;
}

// An established connection says goodbye with a FIN and lives on in `CS_FIN_SENT` until
// `HandleAcknowledgement` finds nothing outstanding. In other states, a second call after the FIN
// included, it goes straight to `CS_DESTROY`.
void UTP2Socket::Release() {
    Log(UTP2_LOG_NORMAL, "closing");
    if (state == CS_CONNECTED || state == CS_CONNECTED_FULL) {
        // Holes in what we received are given up: nothing more is delivered.
        ack_nr = unordered_seq_nr;
        // With 10 delivered and 12 and 13 stored, `ack_nr` has just jumped to 13. The stored
        // payloads and their bits now lie behind it and must go.
        ClearOutOfOrder();
        state = CS_FIN_SENT;
        context->current_ms = context->GetMilliseconds(this);
        WriteOutgoingPacket(nullptr, 0, ST_FIN);
        Log(UTP2_LOG_NORMAL, "sent FIN");
    } else {
        state = CS_DESTROY;
    }
}

// ---------------------------------------------------------------------------
// The out-of-order store

bool UTP2Socket::ReceivedBit(uint32_t seq) const {
    if (received_bits_.empty()) return false;
    // The bits form a ring in which numbers one window apart share a slot. That works because
    // `TakeData` refuses packets that far ahead and bits are cleared as `ack_nr` moves past them.
    // The window must divide 2^32, or slots would shift when sequence numbers wrap.
    const uint32_t bit = seq % kReceiveWindow;
    return (received_bits_[bit / 64] >> (bit % 64) & 1) != 0;
}

void UTP2Socket::SetReceivedBit(uint32_t seq, bool on) {
    // The bitmap is allocated at the first bit set, so a connection whose packets come in order
    // does without it. The window must be a multiple of 64 to fill whole words.
    if (received_bits_.empty()) {
        if (!on) return;
        received_bits_.assign(kReceiveWindow / 64, 0);
    }
    const uint32_t bit = seq % kReceiveWindow;
    // The one must be 64 bits wide, as the shift goes up to 63.
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if (on) {
        received_bits_[bit / 64] |= mask;
    } else {
        received_bits_[bit / 64] &= ~mask;
    }
}

void UTP2Socket::ClearOutOfOrder() {
    // The stored keys say which bits to clear, so this runs before the map is emptied.
    for (const auto& [seq, payload] : reorder) SetReceivedBit(seq, false);
    reorder.clear();
}

// ---------------------------------------------------------------------------
// Receive path

size_t UTP2Socket::ProcessIncoming(const uint8_t* data, size_t length) {
    // Counted before any test, so refused datagrams show up in the statistics too. The return
    // value is the number of payload bytes kept or delivered, 0 for everything else.
    ++stats.datagrams_received;
    stats.bytes_received += length;
    context->current_ms = context->GetMilliseconds(this);
    const uint64_t now_us = context->GetMicroseconds(this);
    // A first byte of 0x50 or more means a type above 4.
    if (length < kHeaderSize || data[0] >= 0x50) return 0;
    const PacketHeader header = ReadHeader(data);

    if (state == CS_GOT_FIN || state == CS_RESET || state == CS_DESTROY) {
        Log(UTP2_LOG_DEBUG, "Got incoming packet after socket was closed: pk_type=%d, socket=%d",
            header.type, static_cast<int>(state));
        return 0;
    }
    // A SYN is sent with `ack_nr` 0, since its sender has heard nothing from us yet. Comparing
    // that with our numbers would drop repeated SYNs at random.
    const bool repeated_syn = header.type == ST_SYN && state == CS_SYN_RECV;
    // The peer can acknowledge at most the last number we used: with `seq_nr` 101, 100 passes and
    // 101 is dropped.
    if (!repeated_syn && SeqAfter(header.ack_nr, seq_nr - 1)) {
        Log(UTP2_LOG_DEBUG, "got packet with invalid ack_nr=%u, last seq_nr=%u", header.ack_nr,
            seq_nr - 1);
        return 0;
    }
    if ((header.flags & kFlagSelectiveAck) != 0) {
        if (length < kSackHeaderSize) {
            Log(UTP2_LOG_DEBUG, "invalid size (%u) of selective ack (%u) (less than header)",
                static_cast<unsigned>(length), header.ack_nr);
            return 0;
        }
        // The count lies in bytes 16 and 17, hence the length test before it is read. A count of 3
        // needs 24 bytes.
        const size_t needed = kSackHeaderSize + 2 * size_t{Get16(data + kHeaderSize + 4)};
        if (length < needed) {
            Log(UTP2_LOG_DEBUG, "invalid size (%u) of selective ack (%u) (%u < %u)",
                static_cast<unsigned>(length), header.ack_nr, static_cast<unsigned>(length),
                static_cast<unsigned>(needed));
            return 0;
        }
        ++stats.selective_acks;
    }

    // This must come before the test for old packets: until the handshake completes, `ack_nr`
    // holds nothing from the peer to compare with.
    if (state == CS_SYN_SENT) {
        CompleteOutgoingHandshake(header, now_us);
        return 0;
    }
    // The number is at or behind what we have in order. While connected, the repeat only raises
    // the count of pending acknowledgements; in other states the answer goes out at once. A SYN
    // sent again during `CS_SYN_RECV` equals `ack_nr` and gets its new answer here.
    if (!SeqAfter(header.seq_nr, ack_nr)) {
        ++stats.duplicates;
        Log(UTP2_LOG_DEBUG, "Got old Packet/Ack %u/%u", header.seq_nr, ack_nr);
        if (state == CS_CONNECTED || state == CS_CONNECTED_FULL) {
            ++pending_acks;
        } else {
            SendAck();
        }
        return 0;
    }
    if (state == CS_SYN_RECV && !HandleSynRecv(header, now_us)) return 0;
    if (!HandleAcknowledgement(header, data, length)) return 0;

    const uint8_t* payload = data + kHeaderSize;
    // Only `ST_DATA` carries payload. Bytes behind another header, such as a selective
    // acknowledgement, must not reach the reader.
    const size_t payload_length = header.type == ST_DATA ? length - kHeaderSize : 0;
    return TakeData(header, payload, payload_length);
}

bool UTP2Socket::CompleteOutgoingHandshake(const PacketHeader& header, uint64_t now_us) {
    if (header.type != ST_STATE) return false;
    if (header.ack_nr != seq_nr - 1) {
        Log(UTP2_LOG_DEBUG, "got invalid SYN-ACK seq_nr=%u", header.seq_nr);
        return false;
    }
    // The answer carries the number the peer will use next. An answer with 500 sets `ack_nr` to
    // 499, so data packet 500 is in order.
    ack_nr = header.seq_nr - 1;
    unordered_seq_nr = ack_nr;
    pending_acks = 0;
    // Microseconds from just before the SYN was sent to its answer; the first sample serves as
    // both minimum and smoothed value.
    min_rtt = now_us - handshake_time_us;
    smoothed_rtt = min_rtt;
    state = CS_CONNECTED;
    Log(UTP2_LOG_NORMAL, "outgoing handshake completed, initial rtt = %llu, nr=%u",
        static_cast<unsigned long long>(smoothed_rtt), ack_nr);
    // The owner hears of the connection once, through the connect callback if there is one and
    // else as a state change. The state is already `CS_CONNECTED`, so the callback sees an
    // established socket.
    if (context->HasCallback(UTP2_ON_CONNECT)) {
        UtpCallbackArgs args;
        args.socket = this;
        context->Call(UTP2_ON_CONNECT, args);
    } else {
        ReportState(UTP_STATE_CONNECT);
    }
    ProcessAck(header.ack_nr, nullptr);
    return true;
}

// Returns true only for the data packet that completes the handshake, which `ProcessIncoming` then
// handles like any other. Other types are dealt with here or dropped.
bool UTP2Socket::HandleSynRecv(const PacketHeader& header, uint64_t now_us) {
    switch (header.type) {
        case ST_DATA:
            // The peer proves its address by acknowledging what our answer
            // carried: seq_nr, the number its acknowledgements stay one
            // below until we send data.
            if (header.ack_nr != seq_nr - 1) {
                Log(UTP2_LOG_DEBUG, "got data with ack_nr=%u before the handshake, expected %u",
                    header.ack_nr, seq_nr - 1);
                return false;
            }
            // The peer may have waited before sending its first data, and that pause is part of
            // the measured time. The cap keeps it from inflating the estimate.
            min_rtt = std::min(now_us - handshake_time_us, kAcceptRttCapUs);
            smoothed_rtt = min_rtt;
            state = CS_CONNECTED;
            quiet = false;
            Log(UTP2_LOG_NORMAL, "incoming handshake completed, initial rtt = %llu, nr=%u",
                static_cast<unsigned long long>(smoothed_rtt), header.seq_nr);
            // A half-open socket must first be handed over by the context; if that returns false,
            // the packet goes no further and its payload is not delivered.
            return !half_open || context->HandOver(this);
        case ST_FIN:
            // The peer closed without sending data. Only the FIN right after the SYN is taken,
            // since a later number means that packets are missing in between.
            if (header.seq_nr == ack_nr + 1) {
                ack_nr = header.seq_nr;
                SendAck();
                state = CS_GOT_FIN;
                ReportState(UTP_STATE_EOF);
                Log(UTP2_LOG_NORMAL, "got FIN nr=%u while in SYN_RECV state", header.seq_nr);
            } else {
                Log(UTP2_LOG_NORMAL, "got unordered FIN nr=%u while in SYN_RECV state",
                    header.seq_nr);
            }
            return false;
        case ST_STATE:
            Log(UTP2_LOG_DEBUG, "got unexpected ST_STATE while in SYN_RECV state");
            return false;
        case ST_SYN:
            if (header.seq_nr == ack_nr) {
                SendAck();
            } else {
                Log(UTP2_LOG_DEBUG, "got SYN with different nr=%u while in SYN_RECV state",
                    header.seq_nr);
            }
            return false;
        default:
            return false;
    }
}

// Applies what the packet acknowledges, then tells `ProcessIncoming` whether it still has content
// for `TakeData`: false for `ST_STATE` and when closing has just finished.
bool UTP2Socket::HandleAcknowledgement(const PacketHeader& header, const uint8_t* data,
                                       size_t length) {
    if (header.type == ST_STATE) {
        // An echo request gets its reply and nothing else; its acknowledgement number is not
        // applied.
        if ((header.flags & kFlagEchoRequest) != 0) {
            SendEchoReply(header);
            return false;
        }
        if ((header.flags & kFlagSelectiveAck) != 0) {
            ProcessSelectiveAck(header.ack_nr, data, length);
        } else {
            ProcessAck(header.ack_nr, nullptr);
        }
    } else {
        ProcessAck(header.ack_nr, nullptr);
    }

    // Closing is done once the peer has everything: nothing waits to be
    // sent nor to be acknowledged.
    if (state == CS_FIN_SENT && NothingOutstanding()) {
        state = CS_DESTROY;
        return false;
    }
    // A lone packet that never went out gets its chance now. On success `SendPacket` owns it, so
    // it must leave the queue; on failure it stays for a later attempt.
    if (send_queue.size() == 1 && send_queue.front()->transmissions == 0) {
        int32_t result = 0;
        if (SendPacket(send_queue.front(), &result)) send_queue.pop_front();
    }
    return header.type != ST_STATE;
}

size_t UTP2Socket::TakeData(const PacketHeader& header, const uint8_t* payload,
                            size_t payload_length) {
    // The first FIN fixes the final sequence number, and later ones cannot move it. The end is
    // reported only when `ProcessUnorderedPackets` sees `ack_nr` reach it.
    if (header.type == ST_FIN && !got_fin) {
        got_fin = true;
        eof_pkt = header.seq_nr;
        Log(UTP2_LOG_NORMAL, "got FIN nr=%u", header.seq_nr);
    }
    if (got_fin && SeqAfter(header.seq_nr, eof_pkt)) return 0;

    // Raised before the tests below, so packets they drop count as well.
    ++pending_acks;
    // After our own FIN nothing is delivered any more. The numbers jump over holes, as in
    // `Release`, so the peer's data counts as received.
    if (state == CS_FIN_SENT) {
        ack_nr = header.seq_nr;
        unordered_seq_nr = header.seq_nr;
        return 0;
    }
    // Unsigned subtraction stays right across the wrap: from 0xFFFFFFFE to 1 is a distance of 3.
    // The limit also keeps two live packets from sharing a received bit.
    if (header.seq_nr - ack_nr >= kReceiveWindow) {
        ++stats.beyond_window;
        return 0;
    }
    if (receive_held && header.type == ST_DATA) {
        // Kept, but not acknowledged: the sender's window fills and it
        // waits, while the acknowledgements that still go out keep its
        // time-outs at bay. Beyond the bound the packet is dropped and comes
        // again later.
        if (ReceivedBit(header.seq_nr) || reorder.count(header.seq_nr) != 0) {
            ++stats.duplicates;
            return 0;
        }
        if (reorder.size() >= kHeldPackets) return 0;
        ++stats.held;
        // No bit is set and `unordered_seq_nr` stays put, which is what leaves the packet
        // unacknowledged. `HoldReceive` makes up for both on release.
        reorder[header.seq_nr].assign(payload, payload + payload_length);
        if (SeqAfter(header.seq_nr, held_newest_seq)) held_newest_seq = header.seq_nr;
        return payload_length;
    }
    if (ReceivedBit(header.seq_nr)) {
        ++stats.duplicates;
        Log(UTP2_LOG_DEBUG, "Got dup packet/ack %u/%u", header.seq_nr, ack_nr);
        return 0;
    }
    if (SeqAfter(header.seq_nr, unordered_seq_nr)) unordered_seq_nr = header.seq_nr;

    // With `ack_nr` 10, packet 12 waits here for 11. A FIN is stored with an empty payload so that
    // the in-order run can step over its number.
    if (header.seq_nr != ack_nr + 1) {
        reorder[header.seq_nr].assign(payload, payload + payload_length);
        SetReceivedBit(header.seq_nr, true);
        return payload_length;
    }
    const uint32_t initial_ack_nr = ack_nr;
    // Moved forward before delivery, because the read callback may call `HoldReceive`, which
    // starts from `ack_nr`.
    ack_nr = header.seq_nr;
    Deliver(payload, payload_length);
    SetReceivedBit(ack_nr, false);
    ProcessUnorderedPackets(initial_ack_nr);
    return payload_length;
}

void UTP2Socket::Deliver(const uint8_t* payload, size_t length) {
    // A FIN or an empty data packet uses a number but gives the reader nothing.
    if (length == 0) return;
    UtpCallbackArgs args;
    args.socket = this;
    args.data = payload;
    args.length = length;
    context->Call(UTP2_ON_READ, args);
}

void UTP2Socket::HoldReceive(bool hold) {
    if (receive_held == hold) return;
    receive_held = hold;
    if (hold) {
        // Starting from `ack_nr` means that a hold during which nothing was kept raises nothing on
        // release.
        held_newest_seq = ack_nr;
        return;
    }
    // What was kept while held now counts as received: it is handed on as
    // far as it runs in order, and the acknowledgement tells the sender at
    // once.
    if (SeqAfter(held_newest_seq, unordered_seq_nr)) unordered_seq_nr = held_newest_seq;
    // The bits make a packet that is sent again count as a duplicate. Those stored before the hold
    // already have theirs, and setting it twice changes nothing.
    for (const auto& [seq, payload] : reorder) SetReceivedBit(seq, true);
    if (state != CS_CONNECTED && state != CS_CONNECTED_FULL) return;
    ProcessUnorderedPackets(ack_nr);
    SendAck2();
}

void UTP2Socket::ProcessUnorderedPackets(uint32_t initial_ack_nr) {
    // Leaves at least one round after the last stored packet, to notice a FIN. If 12 is stored and
    // 11 has just arrived, the start is 10 and there are 3 rounds: the first delivers 12, the
    // second checks for the end and stops at the missing 13.
    const uint32_t rounds = unordered_seq_nr + 1 - initial_ack_nr;
    uint32_t count = 0;
    for (uint32_t round = 0; round < rounds; ++round) {
        // Tested before the hold, so the end is still reported to an owner that holds data back
        // once everything before it has been delivered.
        if (got_fin && ack_nr == eof_pkt) {
            state = CS_GOT_FIN;
            ReportState(UTP_STATE_EOF);
        }
        // The owner may hold the rest back in the middle of the run.
        if (receive_held) break;
        auto next = reorder.find(ack_nr + 1);
        if (next == reorder.end()) break;
        // The payload leaves the map before delivery: the callback may call `Release`, which
        // empties the map and would free the bytes being read.
        const std::vector<uint8_t> payload = std::move(next->second);
        reorder.erase(next);
        ++ack_nr;
        SetReceivedBit(ack_nr, false);
        Deliver(payload.data(), payload.size());
        ++count;
    }
    if (count > 0) {
        Log(UTP2_LOG_DEBUG, "%s() count=%lu, seq_nr=%u", "process_unordered_packets",
            static_cast<unsigned long>(count), ack_nr);
    }
}

}  // namespace Utp2
