// The connection's send path and acknowledgements.
#include <algorithm>
#include <cstring>

#include "sync/utp/utp1_context.h"
#include "sync/utp/utp1_socket.h"

namespace Utp1 {

// Returns -1 for a missing or empty buffer; otherwise the result is that of WriteV.
int64_t UTPSocket::Write(const uint8_t* data, size_t length) {
    if (data == nullptr || length == 0) return -1;
    const WriteBuffer buffer{data, length};
    return WriteV(&buffer, 1);
}

// Returns -1 for bad arguments, 0 when the connection cannot take data now, or else the bytes
// accepted, which may be fewer than offered. The caller must keep the rest and offer it again.
int64_t UTPSocket::WriteV(const WriteBuffer* buffers, size_t count) {
    if (buffers == nullptr || count == 0 || count > kMaxWriteBuffers) return -1;
    // The list is consumed as packets fill; the caller's stays as it was.
    std::vector<WriteBuffer> list(buffers, buffers + count);
    size_t remaining = 0;
    for (const WriteBuffer& buffer : list) {
        // A null pointer is accepted for an empty buffer, since nothing is read from it.
        if (buffer.data == nullptr && buffer.length != 0) return -1;
        remaining += buffer.length;
    }
    if (remaining == 0) return -1;
    if (state != CS_CONNECTED) return 0;
    // The application may call at any moment, so the cached clock is refreshed before timers and
    // window stamps use it.
    context->current_ms = context->GetMilliseconds(this);

    const size_t payload = PayloadSize();
    size_t accepted = 0;
    size_t index = 0;
    size_t offset = 0;
    while (remaining > 0) {
        // Data goes in by whole chunks: 3000 bytes with a payload of 1400 are tested as 1400, 1400
        // and 200. A chunk that does not fit is left out entirely.
        const size_t bytes = std::min(remaining, payload);
        if (IsFull(static_cast<int64_t>(bytes))) {
            last_maxed_out_window = context->current_ms;
            break;
        }
        // index and offset carry the position in the list from one chunk to the next.
        WriteOutgoingPacket(bytes, ST_DATA, list.data(), list.size(), &index, &offset);
        remaining -= bytes;
        accepted += bytes;
    }
    // This asks for room for a full packet, so the state can turn full even after everything
    // offered was accepted. Later writes then return 0 while that state lasts.
    if (state == CS_CONNECTED && IsFull(-1)) state = CS_CONNECTED_FULL;
    return static_cast<int64_t>(accepted);
}

// A negative or oversized count is tested as one full payload. A full result also stamps
// last_maxed_out_window, without which ApplyCongestionControl stops growing the window after a
// second.
bool UTPSocket::IsFull(int64_t bytes) {
    const uint32_t payload = PayloadSize();
    if (bytes < 0 || bytes > payload) bytes = payload;
    const uint64_t max_send = std::min({max_window, opt_sndbuf, wnduser});
    // Queued packets count toward the packet limit at once, but toward cur_window only when
    // SendPacket sends them. The 64-bit sum cannot wrap.
    if (cur_window_packets >= kMaxOutstanding ||
        cur_window + static_cast<uint64_t>(bytes) > max_send) {
        last_maxed_out_window = context->current_ms;
        return true;
    }
    return false;
}

uint32_t UTPSocket::ReceiveWindow() {
    UtpCallbackArgs args;
    args.socket = this;
    const uint64_t buffered = context->Call(UTP_GET_READ_BUFFER_SIZE, args);
    // A buffer at or over its limit advertises zero instead of underflowing.
    return buffered < opt_rcvbuf ? static_cast<uint32_t>(opt_rcvbuf - buffered) : 0;
}

void UTPSocket::WriteOutgoingPacket(size_t bytes, uint8_t type, const WriteBuffer* buffers,
                                    size_t count, size_t* index, size_t* offset) {
    // With nothing outstanding no timer is running for data, so it starts afresh here.
    if (cur_window_packets == 0) {
        retransmit_timeout = rto;
        rto_timeout = context->current_ms + rto;
    }
    const size_t payload = PayloadSize();
    // The body runs at least once, so a packet without payload is still built.
    do {
        OutgoingPacket* newest = cur_window_packets > 0 ? outbuf.Get(Seq(seq_nr - 1)) : nullptr;
        OutgoingPacket* packet;
        std::unique_ptr<OutgoingPacket> made;
        size_t added;
        // Small writes grow the newest packet while it has not left yet.
        if (type == ST_DATA && newest != nullptr && newest->transmissions == 0 &&
            (newest->data[0] >> 4) == ST_DATA && newest->payload < payload) {
            // With a payload of 1400, an unsent packet holding 500 bytes takes 900 of a 1000-byte
            // write; the last 100 go into a new packet.
            packet = newest;
            added = std::min(bytes, payload - newest->payload);
        } else {
            made = std::make_unique<OutgoingPacket>();
            made->data.reserve(kHeaderSize + payload);
            made->data.resize(kHeaderSize);
            packet = made.get();
            added = std::min(bytes, payload);
        }
        for (size_t left = added; left > 0;) {
            const WriteBuffer& buffer = buffers[*index];
            const size_t take = std::min(left, buffer.length - *offset);
            packet->data.insert(packet->data.end(), buffer.data + *offset,
                                buffer.data + *offset + take);
            left -= take;
            *offset += take;
            // The index stops at the last buffer, so it stays in range when the data ends exactly
            // there. Empty buffers are stepped over.
            if (*offset == buffer.length && *index + 1 < count) {
                ++*index;
                *offset = 0;
            }
        }
        packet->payload += static_cast<uint32_t>(added);
        bytes -= added;

        PacketHeader header;
        header.type = type;
        header.connection_id = Seq(send_id);
        header.window = last_rcv_win = ReceiveWindow();
        header.ack_nr = ack_nr;
        // A grown packet keeps its own number; its header is rewritten to carry the current
        // acknowledgement and window.
        header.seq_nr = made ? seq_nr : packet->seq_nr();
        WriteHeader(header, packet->data.data());
        if (made) {
            // Room must cover the oldest outstanding packet through the new one before Put stores
            // it.
            outbuf.EnsureRoom(Seq(seq_nr - cur_window_packets), cur_window_packets + 1u);
            outbuf.Put(seq_nr, std::move(made));
            seq_nr = Seq(seq_nr + 1);
            ++cur_window_packets;
        }
    } while (bytes > 0);
    FlushPackets();
}

// Sends oldest first and stops at a full window, so a later packet does not overtake an earlier
// one. A packet already in flight is skipped unless marked need_resend.
void UTPSocket::FlushPackets() {
    const uint32_t payload = PayloadSize();
    for (uint16_t seq = Seq(seq_nr - cur_window_packets); seq != seq_nr; seq = Seq(seq + 1)) {
        OutgoingPacket* packet = outbuf.Get(seq);
        if (packet == nullptr || (packet->transmissions > 0 && !packet->need_resend)) continue;
        if (IsFull(-1)) break;
        // The last partial packet waits while others fly, so more bytes can
        // join it.
        if (seq == Seq(seq_nr - 1) && cur_window_packets > 1 && packet->payload < payload) continue;
        SendPacket(packet);
    }
}

void UTPSocket::SendPacket(OutgoingPacket* packet) {
    // Must precede the changes to need_resend and transmissions. A fast resend is still counted in
    // cur_window, so it adds nothing.
    if (packet->transmissions == 0 || packet->need_resend) cur_window += packet->payload;
    packet->need_resend = false;
    // The packet may have waited in the queue, so its acknowledgement number is brought up to
    // date.
    Put16(packet->data.data() + kAckNrOffset, ack_nr);
    packet->time_sent_us = context->GetMicroseconds(this);

    // The bounds are refreshed before the probe test that reads them.
    if (context->current_ms >= mtu_discover_time) MtuReset();
    const uint32_t length = static_cast<uint32_t>(packet->data.size());
    bool probe = false;
    // One probe is out at a time, and it must be a first transmission. Number 0 is excluded
    // because a zero mtu_probe_seq means no probe.
    if (mtu_floor < mtu_ceiling && length > mtu_floor && length <= mtu_ceiling &&
        mtu_probe_seq == 0 && packet->seq_nr() != 0 && packet->transmissions == 0) {
        probe = true;
        mtu_probe_seq = packet->seq_nr();
        mtu_probe_size = length;
        Log(UTP_LOG_MTU, "MTU [PROBE] floor:%d ceiling:%d current:%d", static_cast<int>(mtu_floor),
            static_cast<int>(mtu_ceiling), static_cast<int>(length));
    }
    ++packet->transmissions;
    // The count was already raised, so 1 means first transmission. While connecting, repeats are
    // also booked as connect overhead.
    const uint32_t category = state == CS_SYN_SENT         ? kOverheadConnect
                              : packet->transmissions == 1 ? kOverheadPayload
                                                           : kOverheadRetransmit;
    SendData(packet->data.data(), packet->data.size(), category, probe ? 2 : 0);
}

void UTPSocket::SendData(uint8_t* data, size_t length, uint32_t category, uint32_t flags) {
    // Stamped last, so time spent in the queue does not count as network delay.
    Put32(data + kTimestampOffset, static_cast<uint32_t>(context->GetMicroseconds(this)));
    Put32(data + kTimestampDifferenceOffset, reply_micro);
    last_sent_packet = context->current_ms;
    stats.bytes_sent += length;
    ++stats.datagrams_sent;
    // For a first data packet only the header is overhead; other datagrams count in full.
    context->ReportOverhead(this, 1, category == kOverheadPayload ? kHeaderSize : length, category);
    context->SendTo(this, data, length, peer_address, flags);
    // Whatever was just sent carried an acknowledgement, so a waiting one is no longer needed.
    context->RemoveDeferredAck(this);
}

// ---------------------------------------------------------------------------
// Acknowledgements

void UTPSocket::SendAck() {
    uint8_t datagram[kSackDatagramSize] = {};
    PacketHeader header;
    header.type = ST_STATE;
    header.connection_id = Seq(send_id);
    header.seq_nr = seq_nr;
    header.ack_nr = ack_nr;
    header.window = last_rcv_win = ReceiveWindow();
    size_t length = kHeaderSize;
    // This relies on the order of the state values: those past CS_CONNECTED_FULL send no mask.
    if (reorder_count != 0 && state <= CS_CONNECTED_FULL) {
        header.extension = kExtensionSack;
        // Zero says no further extension follows; the next byte is the mask's length.
        datagram[kHeaderSize] = 0;
        datagram[kHeaderSize + 1] = kSackBytes;
        uint8_t* mask = datagram + kHeaderSize + 2;
        const size_t bits = std::min(kSackPackets, inbuf.size());
        for (size_t k = 0; k < bits; ++k) {
            // ack_nr + 1 is the packet still missing, so the mask starts one later. With ack_nr 10
            // and packets 12 and 14 held, bits 0 and 2 are set and the first byte is 5.
            if (inbuf.Get(Seq(ack_nr + 2 + k)) != nullptr) mask[k >> 3] |= 1u << (k & 7);
        }
        length = kSackDatagramSize;
    }
    WriteHeader(header, datagram);
    SendData(datagram, length, kOverheadAck, 0);
}

void UTPSocket::ScheduleAck() {
    context->ScheduleAck(this);
}

void UTPSocket::SendKeepAlive() {
    // Lowered for this one datagram, so it repeats an older acknowledgement, then restored so
    // receiving goes on unchanged.
    ack_nr = Seq(ack_nr - 1);
    SendAck();
    ack_nr = Seq(ack_nr + 1);
}

void UTPSocket::ReadDrained() {
    if (state == CS_NEW) return;
    const uint32_t window = ReceiveWindow();
    if (window <= last_rcv_win) return;
    // A peer told of a zero window is held back until it hears otherwise, so it gets an
    // acknowledgement at once. Otherwise the news can wait for a deferred one.
    if (last_rcv_win == 0) {
        SendAck();
    } else {
        context->current_ms = context->GetMilliseconds(this);
        ScheduleAck();
    }
}

}  // namespace Utp1
