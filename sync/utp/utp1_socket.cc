// The connection's lifecycle and its receive path. The send path is in
// utp1_socket_send.cc, the rate and loss decisions in
// utp1_socket_congestion.cc.
#include "sync/utp/utp1_socket.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sync/utp/utp1_context.h"
#include "sync/utp/utp_engine_calls.h"

namespace Utp1 {

UTPSocket::UTPSocket(UTPContext* owner) : context(owner) {
    opt_sndbuf = owner->opt_sndbuf;
    opt_rcvbuf = owner->opt_rcvbuf;
    target_delay = owner->target_delay;
    ssthresh = opt_sndbuf;
}

UTPSocket::~UTPSocket() = default;

// The new socket stays in CS_NEW, known to the context but not in its table, until Initialise
// gives it ids and an address.
UTPSocket* UTPSocket::Create(UTPContext* context) {
    if (context == nullptr) return nullptr;
    auto* socket = new UTPSocket(context);
    context->AddUnattached(socket);
    return socket;
}

UtpContext* UTPSocket::GetContext() {
    return context;
}

void UTPSocket::ReportError(int32_t code) {
    utp_calls::Report(*context, UTP_ON_ERROR, this, code);
}

void UTPSocket::ReportState(int32_t value) {
    utp_calls::Report(*context, UTP_ON_STATE_CHANGE, this, value);
}

void UTPSocket::Log(int32_t level, const char* format, ...) {
    // Tested before formatting, so a suppressed line costs no string work. Release clears
    // callbacks_enabled, which silences the socket's log too.
    if (!context->LogEnabled(level) || !callbacks_enabled || !context->HasCallback(UTP_LOG)) {
        return;
    }
    va_list list;
    va_start(list, format);
    const std::string line = utp_calls::FormatLogLine(this, peer_address, receive_id, format, list);
    va_end(list);
    utp_calls::Log(*context, UTP_LOG, this, line);
}

// ---------------------------------------------------------------------------
// Lifecycle

void UTPSocket::Initialise(const UtpPeerAddress& peer, uint32_t seed, uint32_t receive,
                           uint32_t send) {
    state = CS_IDLE;
    peer_address = peer;
    conn_seed = seed;
    receive_id = receive;
    send_id = send;
    const uint64_t now = context->GetMilliseconds(this);
    // The clock is read afresh and shared through the context; Connect takes its own timeout base
    // from this value.
    context->current_ms = now;
    last_got_packet = now;
    last_sent_packet = now;
    last_measured_delay = now + 0x70000000;
    average_sample_time = now + 5000;
    last_rwin_decay = now - 100;
    our_hist.Clear(now);
    their_hist.Clear(now);
    rtt_hist.Clear(now);
    MtuReset();
    mtu_last = mtu_ceiling;
    context->AddSocket(this);
    // The congestion window opens at a single packet's payload, so the MTU fields have to be set
    // before this.
    max_window = PayloadSize();
}

int32_t UTPSocket::Connect(const sockaddr* address, socklen_t length) {
    // A second Connect, or one on an accepted socket, gives the connection up. A bad address below
    // also returns -1 but leaves the socket in CS_NEW, so the call can be repeated.
    if (state != CS_NEW) {
        state = CS_DESTROY;
        return -1;
    }
    UtpPeerAddress peer;
    if (!peer.FromSockaddr(address, length)) return -1;

    // A seed whose receive id no socket to this peer uses yet.
    uint32_t seed;
    do {
        seed = Seq(context->GetRandom(this));
    } while (context->Find(UTPSocketKey{peer, seed}) != nullptr);
    // The seed is our receive id and the seed plus one our send id, wrapping at 16 bits: seed
    // 65535 gives send id 0.
    Initialise(peer, seed, seed, Seq(seed + 1));
    state = CS_SYN_SENT;
    Log(UTP_LOG_NORMAL,
        "UTP_Connect conn_seed:%u packet_size:%u (B) target_delay:%u (ms) delay_history:%u "
        "delay_base_history:%u (minutes)",
        conn_seed, 1435u, static_cast<unsigned>(target_delay / 1000), 3u, 13u);

    const uint64_t now = context->current_ms;
    retransmit_timeout = kSynTimeoutMs;
    rto_timeout = now + kSynTimeoutMs;
    last_rcv_win = ReceiveWindow();
    seq_nr = Seq(context->GetRandom(this));
    // Resends on selective acknowledgements count from here; left at its
    // initial 1 it would lie more than half the sequence space behind a
    // random start about half the time, and no hole would ever qualify.
    fast_resend_seq_nr = seq_nr;

    auto packet = std::make_unique<OutgoingPacket>();
    packet->data.resize(kHeaderSize);
    PacketHeader header;
    header.type = ST_SYN;
    // The SYN carries our own receive id, unlike the general rule for this header field, since the
    // peer has yet to learn it.
    header.connection_id = Seq(receive_id);
    header.window = last_rcv_win;
    header.seq_nr = seq_nr;
    WriteHeader(header, packet->data.data());
    // Kept as a plain pointer because the ring takes ownership of the packet below.
    OutgoingPacket* syn = packet.get();
    outbuf.EnsureRoom(seq_nr, 1);
    outbuf.Put(seq_nr, std::move(packet));
    // The unacknowledged packets are those from seq_nr - cur_window_packets to seq_nr - 1. Both
    // numbers move together here, before the send, so the SYN already counts as part of the
    // window.
    seq_nr = Seq(seq_nr + 1);
    ++cur_window_packets;
    SendPacket(syn);
    return 0;
}

// How the socket ends depends on its state: an open connection sends a FIN and waits for it to be
// acknowledged, a half-open or finished one lingers until rto_timeout, and others go straight to
// CS_DESTROY. Except in CS_NEW, the object outlives this call.
void UTPSocket::Release() {
    switch (state) {
        case CS_NEW:
            // Never joined the table, so no timeout pass would ever free it.
            context->ForgetUnattached(this);
            delete this;
            return;
        case CS_CONNECTED:
        case CS_CONNECTED_FULL: {
            state = CS_FIN_SENT;
            size_t index = 0;
            size_t offset = 0;
            WriteOutgoingPacket(0, ST_FIN, nullptr, 0, &index, &offset);
            break;
        }
        case CS_SYN_SENT:
            state = CS_DESTROY_DELAY;
            // The wait is capped at 60 ms: with rto at its initial 3000, the cap applies.
            rto_timeout = context->GetMilliseconds(this) + std::min<uint64_t>(rto * 2, 60);
            break;
        case CS_GOT_FIN:
            // rto_timeout keeps the value TakeData set when the peer's stream ended.
            state = CS_DESTROY_DELAY;
            break;
        default:
            state = CS_DESTROY;
            break;
    }
    callbacks_enabled = false;
}

int32_t UTPSocket::GetPeerAddr(sockaddr_storage* out, socklen_t* length) {
    if (out == nullptr || length == nullptr || state == CS_NEW) return -1;
    sockaddr_storage system;
    const socklen_t full = peer_address.ToSockaddr(&system);
    *length = std::min(*length, full);
    // A buffer shorter than the address gets a truncated copy, and *length tells how many bytes
    // were written.
    std::memcpy(out, &system, *length);
    return 0;
}

int32_t UTPSocket::GetLocalAddr(sockaddr_storage* out, socklen_t* length) {
    if (out == nullptr || length == nullptr || state == CS_NEW) return -1;
    sockaddr_storage system;
    const socklen_t full = local_address.ToSockaddr(&system);
    *length = std::min(*length, full);
    std::memcpy(out, &system, *length);
    return 0;
}

void UTPSocket::GetStats(uint64_t* bytes_received, uint64_t* bytes_sent) {
    if (bytes_received != nullptr) *bytes_received = stats.bytes_received;
    if (bytes_sent != nullptr) *bytes_sent = stats.bytes_sent;
}

SocketStats UTPSocket::GetFullStats() {
    stats.packet_size = PacketSize();
    return stats;
}

int32_t UTPSocket::GetDelays(int32_t* ours, int32_t* theirs, uint32_t* age) {
    // Cleared before the state check, so a caller that ignores the -1 still reads zeros.
    if (ours != nullptr) *ours = 0;
    if (theirs != nullptr) *theirs = 0;
    if (age != nullptr) *age = 0;
    if (state == CS_NEW) return -1;
    if (ours != nullptr) *ours = static_cast<int32_t>(our_hist.Value());
    if (theirs != nullptr) *theirs = static_cast<int32_t>(their_hist.Value());
    if (age != nullptr) {
        *age = static_cast<uint32_t>(context->GetMilliseconds(this) - last_measured_delay);
    }
    return 0;
}

int32_t UTPSocket::SetSockOpt(int32_t option, int64_t value) {
    return SetBufferOption(*this, option, value);
}

int64_t UTPSocket::GetSockOpt(int32_t option) const {
    return GetBufferOption(*this, option);
}

// ---------------------------------------------------------------------------
// Timeouts

void UTPSocket::CheckTimeouts() {
    // Time here is context->current_ms, which this method does not refresh; the deadlines are only
    // as exact as the caller's last update of it.
    if (state == CS_DESTROY) return;
    FlushPackets();
    const uint64_t now = context->current_ms;
    switch (state) {
        case CS_SYN_SENT:
        case CS_SYN_RECV:
        case CS_CONNECTED:
        case CS_CONNECTED_FULL:
        case CS_FIN_SENT:
            // The peer closed its window and 15 seconds went by without news that it reopened.
            // Pretending to a window of 1435 bytes lets a packet go out, whose acknowledgement
            // brings the current window.
            if (wnduser == 0 && zerowindow_time != 0 && now >= zerowindow_time) {
                wnduser = kZeroWindowProbe;
            }
            if (rto_timeout != 0 && now >= rto_timeout) {
                OnTimeout();
                // OnTimeout may have given the connection up; the writable report and keep-alive
                // below must not follow that.
                if (state == CS_RESET || state == CS_DESTROY) return;
            }
            if (state == CS_CONNECTED_FULL && !IsFull(-1)) {
                state = CS_CONNECTED;
                ReportState(UTP_STATE_WRITABLE);
            }
            if ((state == CS_CONNECTED || state == CS_CONNECTED_FULL) &&
                now - last_sent_packet >= kKeepAliveMs) {
                SendKeepAlive();
            }
            break;
        case CS_GOT_FIN:
        case CS_DESTROY_DELAY:
            if (rto_timeout != 0 && now >= rto_timeout) {
                // CS_DESTROY_DELAY means the owner has released the socket, so it can go; in
                // CS_GOT_FIN the owner still holds it, so it becomes CS_RESET instead.
                state = state == CS_DESTROY_DELAY ? CS_DESTROY : CS_RESET;
                if (cur_window_packets > 0) ReportError(UTP_ECONNRESET);
            }
            break;
        default:
            break;
    }
}

void UTPSocket::OnTimeout() {
    const uint64_t now = context->current_ms;
    // A lost MTU probe says nothing about congestion, so it neither doubles the timeout nor
    // shrinks the window.
    const bool ignore_loss = MtuTimeoutCheck();
    // The count rises once per timeout with packets outstanding. Unless it is reset in between,
    // four timeouts resend and the fifth gives up.
    if (retransmit_count > kMaxRetransmits) {
        state = state == CS_FIN_SENT ? CS_DESTROY : CS_RESET;
        ReportError(UTP_ETIMEDOUT);
        return;
    }
    if (!ignore_loss && state != CS_SYN_SENT) retransmit_timeout *= 2;
    rto_timeout = now + retransmit_timeout;
    if (!ignore_loss) {
        duplicate_ack = 0;
        const uint32_t payload = PayloadSize();
        // With nothing in flight, the window decays by a third but not below one payload: 3000
        // becomes 2000 with a payload of 1000. Otherwise it drops to one payload and slow start
        // begins again.
        if (cur_window_packets == 0 && max_window > payload) {
            max_window = std::max<uint32_t>(max_window * 2 / 3, payload);
        } else {
            max_window = payload;
            slow_start = true;
        }
    }
    for (uint32_t i = 0; i < cur_window_packets; ++i) {
        OutgoingPacket* packet = outbuf.Get(Seq(seq_nr - i - 1));
        // cur_window counts bytes in flight. Packets not yet sent were not added, and those
        // already marked were taken off before, so subtracting either would make the unsigned
        // total wrap.
        if (packet == nullptr || packet->transmissions == 0 || packet->need_resend) continue;
        packet->need_resend = true;
        cur_window -= packet->payload;
    }
    if (cur_window_packets == 0) return;
    ++retransmit_count;
    const uint16_t oldest = Seq(seq_nr - cur_window_packets);
    Log(UTP_LOG_NORMAL,
        "Packet timeout. Resend. seq_nr:%u. timeout:%u max_window:%u cur_window_packets:%d", oldest,
        static_cast<unsigned>(retransmit_timeout), max_window,
        static_cast<int>(cur_window_packets));
    fast_timeout = true;
    timeout_seq_nr = seq_nr;
    // Only the oldest packet goes out at once; the others stay marked, and FastTimeoutResend takes
    // them up as acknowledgements arrive.
    if (OutgoingPacket* packet = outbuf.Get(oldest)) SendPacket(packet);
}

// ---------------------------------------------------------------------------
// Receive path

bool UTPSocket::AckNrInRange(uint16_t pk_ack) const {
    const uint32_t window = cur_window_packets == 0 || cur_window_packets > 65532
                                ? 3
                                : static_cast<uint32_t>(cur_window_packets) + 3;
    // Accepts the newest packet sent and a little more than a window behind it. With seq_nr 100
    // and 5 packets out, 91 to 99 pass; 100, not sent yet, wraps to 65535 and fails.
    return Seq(seq_nr - 1 - pk_ack) <= window;
}

// Checks run first, then measurements against the window as it stood, then the window moves, and
// payload comes last. The order matters: the duplicate count, the MTU test and the round-trip
// samples all need the packets that AckOldest and SelectiveAck are about to retire.
size_t UTPSocket::ProcessIncoming(const uint8_t* data, size_t length, bool handshake_only) {
    stats.bytes_received += length;
    ++stats.datagrams_received;
    context->CountSize(0, length);
    context->current_ms = context->GetMilliseconds(this);
    if (length == 0 || (data[0] >> 4) >= ST_NUM_STATES) return 0;
    const uint64_t now_us = context->GetMicroseconds(this);
    if (length < kHeaderSize) return 0;

    const PacketHeader header = ReadHeader(data);
    // A repeated SYN is exempt, since its sender has nothing of ours to acknowledge yet.
    if (!(header.type == ST_SYN && state == CS_SYN_RECV) && !AckNrInRange(header.ack_nr)) {
        return 0;
    }
    Extensions extensions;
    if (!ParseExtensions(data, length, &extensions)) return 0;
    if (extensions.has_flags) std::memcpy(this->extensions, extensions.flags, 8);

    // The peer's starting number is learnt from its first reply: seq_nr 500 sets ack_nr to 499, so
    // the distance below comes out as 0.
    if (state == CS_SYN_SENT) ack_nr = Seq(header.seq_nr - 1);
    last_got_packet = context->current_ms;
    if (handshake_only) return 0;

    const uint16_t distance = Seq(header.seq_nr - ack_nr - 1);
    if (distance >= kReorderLimit) {
        // A distance above 64511 means one of the last 1024 packets already taken. Its sender may
        // have missed our acknowledgement, so another is scheduled; a bare ST_STATE gets none, or
        // the two sides could answer each other endlessly.
        if (header.type != ST_STATE && distance > 64511) ScheduleAck();
        return 0;
    }

    // Packets newly acknowledged: those up to ack_nr, none when ack_nr
    // lies behind what was already acknowledged.
    uint16_t acks = Seq(header.ack_nr + cur_window_packets - seq_nr + 1);
    // With seq_nr 100 and 5 packets out (95 to 99), an ack_nr of 97 gives 3 and 94 gives 0; an
    // older 93 wraps to 65535 and is turned into 0 here.
    if (acks > cur_window_packets) acks = 0;
    CountDuplicateAck(header.ack_nr);

    if (mtu_probe_seq != 0 && acks > 0 &&
        Seq(mtu_probe_seq - (seq_nr - cur_window_packets)) < acks) {
        mtu_floor = mtu_probe_size;
        MtuSearchUpdate();
        Log(UTP_LOG_MTU, "MTU [ACK] floor:%d ceiling:%d current:%d", static_cast<int>(mtu_floor),
            static_cast<int>(mtu_ceiling), static_cast<int>(mtu_last));
    }

    uint32_t acked_bytes = 0;
    uint64_t min_rtt = UINT64_MAX;
    auto sample = [&](const OutgoingPacket* packet) {
        // Packets not yet sent have no send time to measure from.
        if (packet == nullptr || packet->transmissions == 0) return;
        acked_bytes += packet->payload;
        min_rtt = std::min<uint64_t>(min_rtt, packet->time_sent_us < now_us
                                                  ? now_us - packet->time_sent_us
                                                  : kFutureSendRttUs);
    };
    for (uint16_t i = 0; i < acks; ++i) sample(outbuf.Get(Seq(seq_nr - cur_window_packets + i)));
    if (extensions.sack != nullptr && cur_window_packets > 0) {
        for (size_t bit = 0; bit < extensions.sack_length * 8; ++bit) {
            if ((extensions.sack[bit >> 3] & (1u << (bit & 7))) == 0) continue;
            const uint16_t v = Seq(header.ack_nr + 2 + bit);
            // Keeps numbers inside the window except its oldest: with seq_nr 100 and 5 out, 96 to
            // 99 pass. Numbers beyond seq_nr wrap to large values and are skipped.
            if (Seq(seq_nr - v - 1) >= cur_window_packets - 1) continue;
            sample(outbuf.Get(v));
        }
    }
    // When nothing was sampled, acked_bytes is 0 and min_rtt is still UINT64_MAX.
    MeasureDelays(header, now_us, acked_bytes, min_rtt);

    wnduser = header.window;
    if (wnduser == 0) zerowindow_time = context->current_ms + kZeroWindowMs;
    if (header.type == ST_STATE && state == CS_SYN_SENT) {
        state = CS_CONNECTED;
        if (context->HasCallback(UTP_ON_CONNECT)) {
            UtpCallbackArgs args;
            args.socket = this;
            context->Call(UTP_ON_CONNECT, args);
        } else {
            ReportState(UTP_STATE_CONNECT);
        }
    } else if (header.type == ST_DATA && state == CS_SYN_RECV) {
        // The first data packet completes the handshake on the accepting side.
        state = CS_CONNECTED;
    }
    // Everything up to and including our FIN is acknowledged. This has to be tested before
    // AckOldest lowers cur_window_packets.
    if (state == CS_FIN_SENT && acks == cur_window_packets) state = CS_DESTROY;
    // The signed 16-bit difference lets the mark move forward only, across the wrap too: with the
    // mark at 95, an ack_nr of 97 moves it to 98, while 93 gives -1 and leaves it.
    if (static_cast<int16_t>(Seq(header.ack_nr + 1 - fast_resend_seq_nr)) > 0) {
        fast_resend_seq_nr = Seq(header.ack_nr + 1);
    }
    AckOldest(acks);
    FastTimeoutResend();

    if (extensions.sack != nullptr) {
        SelectiveAck(Seq(header.ack_nr + 2), extensions.sack, extensions.sack_length);
    }
    if (state == CS_CONNECTED_FULL && !IsFull(-1)) {
        state = CS_CONNECTED;
        ReportState(UTP_STATE_WRITABLE);
    }

    if (header.type == ST_STATE) return 0;
    if (state != CS_CONNECTED && state != CS_CONNECTED_FULL && state != CS_FIN_SENT) return 0;
    // A FIN may overtake data, so its number is only noted here; TakeData ends the stream once all
    // packets before it have arrived.
    if (header.type == ST_FIN && !got_fin) {
        got_fin = true;
        eof_pkt = header.seq_nr;
    }
    const uint8_t* payload = data + extensions.payload_offset;
    // Cannot wrap: ParseExtensions succeeds only with payload_offset within the datagram.
    const size_t payload_length = length - extensions.payload_offset;
    return TakeData(header, payload, payload_length, distance) ? payload_length : 0;
}

// A duplicate names the packet just before our oldest unacknowledged one, meaning that the oldest
// is still missing at the peer.
void UTPSocket::CountDuplicateAck(uint16_t pk_ack) {
    if (cur_window_packets == 0 || pk_ack != Seq(seq_nr - cur_window_packets - 1)) {
        duplicate_ack = 0;
        return;
    }
    ++duplicate_ack;
    // Acts on exactly the third duplicate, so a longer run does not lower the ceiling again.
    if (duplicate_ack != 3 || mtu_probe_seq == 0) return;
    // The missing packet is the probe itself, so its size is taken as too large. Otherwise another
    // packet was lost, the probe's fate proves nothing, and it is forgotten.
    if (pk_ack == Seq(mtu_probe_seq - 1)) {
        mtu_ceiling = mtu_probe_size - 1;
        MtuSearchUpdate();
        Log(UTP_LOG_MTU, "MTU [DUPACK] floor:%d ceiling:%d current:%d", static_cast<int>(mtu_floor),
            static_cast<int>(mtu_ceiling), static_cast<int>(mtu_last));
    } else {
        mtu_probe_seq = 0;
        mtu_probe_size = 0;
    }
}

void UTPSocket::AckOldest(uint16_t acks) {
    for (uint16_t i = 0; i < acks; ++i) {
        // The oldest packet was not sent yet, so neither it nor those after it can have been
        // acknowledged.
        if (AckPacket(Seq(seq_nr - cur_window_packets)) == 2) break;
        --cur_window_packets;
    }
    // Selective acknowledgements can empty slots in mid-window; once such a slot becomes the
    // oldest, it is stepped over so that the window again starts at a packet still held.
    while (cur_window_packets > 0 && outbuf.Get(Seq(seq_nr - cur_window_packets)) == nullptr) {
        --cur_window_packets;
    }
    // The hold on a last partial packet ends with any acknowledgement.
    if (cur_window_packets == 1) {
        OutgoingPacket* last = outbuf.Get(Seq(seq_nr - 1));
        if (last != nullptr && last->transmissions == 0) SendPacket(last);
    }
}

void UTPSocket::FastTimeoutResend() {
    if (!fast_timeout) return;
    const uint16_t oldest = Seq(seq_nr - cur_window_packets);
    OutgoingPacket* packet = cur_window_packets > 0 ? outbuf.Get(oldest) : nullptr;
    // Recovery after a timeout goes on while each acknowledgement brings the mark to the new
    // oldest packet. ProcessIncoming moves the mark and the window first, so this compares current
    // values.
    if (packet == nullptr || fast_resend_seq_nr != oldest) {
        fast_timeout = false;
        return;
    }
    if (packet->transmissions > 0) {
        ++stats.fast_retransmissions;
        SendPacket(packet);
    }
    // Stepping past the packet keeps a repeated acknowledgement from resending it: the mark then
    // no longer equals the oldest, and the recovery ends.
    fast_resend_seq_nr = Seq(fast_resend_seq_nr + 1);
}

bool UTPSocket::TakeData(const PacketHeader& header, const uint8_t* payload, size_t payload_length,
                         uint16_t distance) {
    if (distance == 0) {
        // The packet is the next one expected, so it skips the reorder buffer; the loop then
        // delivers the held packets that follow without a gap.
        Deliver(payload, payload_length);
        ack_nr = Seq(ack_nr + 1);
        for (;;) {
            // Also true when the packet just taken was the FIN itself. The end is acknowledged at
            // once, and whatever was held beyond it is dropped.
            if (got_fin && ack_nr == eof_pkt) {
                if (state != CS_FIN_SENT) {
                    state = CS_GOT_FIN;
                    rto_timeout = context->current_ms + std::min<uint64_t>(rto * 3, 60);
                    ReportState(UTP_STATE_EOF);
                }
                SendAck();
                reorder_count = 0;
                inbuf.Clear();
                break;
            }
            if (reorder_count == 0) break;
            std::unique_ptr<ReorderedPacket> next = inbuf.Take(Seq(ack_nr + 1));
            if (next == nullptr) break;
            Deliver(next->payload.data(), next->payload.size());
            ack_nr = Seq(ack_nr + 1);
            --reorder_count;
        }
        ScheduleAck();
        return true;
    }
    // A packet beyond the end of the peer's stream.
    if (got_fin && header.seq_nr > eof_pkt) return false;
    // Room is needed from the first missing packet through this one: with ack_nr 99 and seq_nr
    // 103, distance is 3 and four entries are asked for. The caller's limit of 1024 bounds the
    // growth.
    inbuf.EnsureRoom(Seq(ack_nr + 1), distance + 1u);
    if (inbuf.Get(header.seq_nr) != nullptr) {
        ++stats.duplicates_received;
        return false;
    }
    auto stored = std::make_unique<ReorderedPacket>();
    // Copied because the packet has to outlast the caller's datagram buffer.
    stored->payload.assign(payload, payload + payload_length);
    inbuf.Put(header.seq_nr, std::move(stored));
    ++reorder_count;
    ScheduleAck();
    return true;
}

void UTPSocket::Deliver(const uint8_t* payload, size_t length) {
    // After our FIN, payload is dropped, but TakeData still advances ack_nr, so the peer's packets
    // go on being acknowledged. An empty payload, such as a bare FIN's, causes no read callback.
    if (length == 0 || state == CS_FIN_SENT) return;
    UtpCallbackArgs args;
    args.socket = this;
    args.data = payload;
    args.length = length;
    context->Call(UTP_ON_READ, args);
}

}  // namespace Utp1
