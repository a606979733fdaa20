// The connection's send path: writes become packets in the send queue, the
// flush lets them out within the controller's window and pacing, batched
// selective acknowledgements tell the peer what is missing, received
// acknowledgements free packets or queue them again, and expired deadlines
// resend everything in flight.
#include <algorithm>

#include "sync/utp/utp2_context.h"
#include "sync/utp/utp2_socket.h"

namespace Utp2 {

// ---------------------------------------------------------------------------
// Writing

int64_t UTP2Socket::Write(const uint8_t* data, size_t length) {
    if (data == nullptr || length == 0) return -1;
    // A full queue sets CS_CONNECTED_FULL, which also lands here, so writes return 0 until the
    // state goes back to connected.
    if (state != CS_CONNECTED) return 0;
    // WriteOutgoingPacket may arm the deadline from current_ms, so the clock is refreshed first; a
    // stale value would make the deadline end too early.
    context->current_ms = context->GetMilliseconds(this);
    const uint64_t payload_size = PayloadSize();
    size_t written = 0;
    while (written < length) {
        // The limit counts queued packets at full payload size, whatever they hold, and leaves out
        // those in flight. With opt_sndbuf 10000 and a payload of 1000, ten queued packets still
        // let more in, as 10000 is not below 10000; eleven stop the write, which returns the bytes
        // taken so far.
        if (opt_sndbuf < send_queue.size() * payload_size) {
            state = CS_CONNECTED_FULL;
            break;
        }
        const size_t bytes = std::min<size_t>(length - written, payload_size);
        WriteOutgoingPacket(data + written, bytes, ST_DATA);
        written += bytes;
    }
    return static_cast<int64_t>(written);
}

// The length is kept beside the end time because CheckTimeouts derives the next wait from it. The
// end counts from the context's stored clock, not from a fresh reading.
void UTP2Socket::ArmDeadline(uint32_t timeout_ms) {
    current_timeout = timeout_ms;
    deadline_ms = context->current_ms + timeout_ms;
}

// Cuts the bytes into packets, topping up the newest queued one first. Packets are held by plain
// pointers that move between send_queue and in_flight, and ProcessAck deletes them once
// acknowledged.
void UTP2Socket::WriteOutgoingPacket(const uint8_t* data, size_t bytes, uint8_t type) {
    // Only the first outstanding packet starts the timer. If later writes restarted it, steady
    // writing could put off a resend again and again.
    if (NothingOutstanding()) ArmDeadline(rto);
    const uint32_t payload_size = PayloadSize();
    size_t placed = 0;
    // The body runs once even for zero bytes, so a packet without payload still gets its sequence
    // number and its place in the queue.
    do {
        OutgoingPacket* packet = nullptr;
        OutgoingPacket* newest = send_queue.empty() ? nullptr : send_queue.back();
        // Only data not yet sent may grow, since a resend must carry the same bytes under its
        // number. With a payload size of 1000 and 300 bytes in the newest packet, 900 more put 700
        // there and 200 in a new packet. The size test also keeps the subtraction below from
        // wrapping.
        if (type == ST_DATA && newest != nullptr && newest->type() == ST_DATA &&
            newest->transmissions == 0 && newest->payload < payload_size) {
            packet = newest;
        } else {
            packet = new OutgoingPacket;
            packet->data.resize(kHeaderSize);
            PacketHeader header;
            header.type = type;
            header.connection_id = ConnectionId(send_id);
            header.seq_nr = seq_nr++;
            header.ack_nr = ack_nr;
            WriteHeader(header, packet->data.data());
            send_queue.push_back(packet);
        }
        const size_t take = std::min<size_t>(bytes - placed, payload_size - packet->payload);
        if (take > 0) packet->data.insert(packet->data.end(), data + placed, data + placed + take);
        packet->payload += static_cast<uint32_t>(take);
        placed += take;
    } while (placed < bytes);
}

// ---------------------------------------------------------------------------
// Sending

bool UTP2Socket::SendPacket(OutgoingPacket* packet, int32_t* result) {
    // The queued header holds the ack_nr of the moment it was written; every send, resends
    // included, replaces it with the current one.
    Put32(packet->data.data() + kAckNrOffset, ack_nr);
    const uint64_t now_us = context->GetMicroseconds(this);
    packet->time_sent_us = now_us;
    const int64_t sent =
        context->SendTo(this, packet->data.data(), packet->data.size(), peer_address, result);
    ++stats.datagrams_sent;
    stats.bytes_sent += packet->data.size();
    // A failed send leaves the transmission count and in_flight alone, so the caller must keep the
    // packet queued for another try. The datagram and byte totals have counted the attempt
    // already.
    if (sent <= 0) {
        ++stats.failed_sends;
        return false;
    }
    ++packet->transmissions;
    if (packet->transmissions > 1) ++stats.retransmissions;
    // Entered before the counters are noted, so in_flight_at_send includes this packet.
    in_flight.emplace(packet->seq_nr(), packet);
    if (packet->transmissions == 1) {
        last_sent_seq_nr = packet->seq_nr();
        packet->lost_at_send = stats.lost;
        packet->acked_at_send = stats.acked;
        packet->in_flight_at_send = static_cast<uint32_t>(in_flight.size());
    } else {
        // ProcessAck samples only packets sent once, so a resend needs no counters.
        packet->lost_at_send = 0;
        packet->acked_at_send = 0;
        packet->in_flight_at_send = 0;
    }
    context->ReportOverhead(this, 1, kHeaderSize, kOverheadHeader);
    return true;
}

void UTP2Socket::FlushPackets() {
    const uint64_t now_us = context->GetMicroseconds(this);
    ++stats.flushes;
    if (now_us - last_flush_us > kLateFlushUs) ++stats.late_flushes;
    last_flush_us = now_us;

    size_t at = 0;
    while (at < send_queue.size()) {
        OutgoingPacket* packet = send_queue[at];
        // While the peer's receive list overflows, only resends go out.
        if (overflow && packet->transmissions == 0) {
            ++at;
            continue;
        }
        if (congestion->GetWindow() < in_flight.size()) return;
        if (now_us - pacing_start_us >= kPacingPeriodUs) {
            // The allowance is the elapsed time divided by the packet interval. At an interval of
            // 100 us, 2500 us allow 25 packets, while a full idle second gives 10000, cut to 200
            // so that a pause does not end in a huge burst. The lower bound of 1 keeps a slow rate
            // moving.
            const auto allowance = static_cast<uint64_t>(
                static_cast<double>(now_us - pacing_start_us) / congestion->GetPacketInterval());
            pacing_allowed =
                static_cast<uint32_t>(std::clamp<uint64_t>(allowance, 1, kPacingBurst));
            pacing_sent = 0;
            pacing_start_us = now_us;
        }
        if (pacing_sent >= pacing_allowed) return;
        ++pacing_sent;
        // A lone partial packet waits while others fly: more bytes or an
        // acknowledgement will come.
        if (packet->seq_nr() + 1 == seq_nr && packet->payload < PayloadSize() &&
            packet->transmissions == 0 && send_queue.size() < 2 && !in_flight.empty()) {
            return;
        }
        int32_t result = 0;
        if (!SendPacket(packet, &result)) return;
        // The packet is in in_flight by now and must not stay in both containers, or it could be
        // deleted twice. `at` stays put because the next packet slides into its place.
        send_queue.erase(send_queue.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

// Control datagrams are not kept in either container, so no time-out resends them, and they use up
// no sequence number.
void UTP2Socket::SendControl(const PacketHeader& header) {
    uint8_t datagram[kHeaderSize];
    WriteHeader(header, datagram);
    context->SendTo(this, datagram, sizeof(datagram), peer_address, nullptr);
    ++stats.datagrams_sent;
    stats.bytes_sent += sizeof(datagram);
}

void UTP2Socket::SendAck() {
    PacketHeader header;
    header.type = ST_STATE;
    header.connection_id = ConnectionId(send_id);
    header.seq_nr = seq_nr;
    header.ack_nr = ack_nr;
    SendControl(header);
    Log(UTP2_LOG_DEBUG, "%s: ack: %u seq: %u", "send_ack", ack_nr, seq_nr);
}

void UTP2Socket::SendEchoReply(const PacketHeader& request) {
    PacketHeader header;
    header.type = ST_STATE;
    header.flags = kFlagEchoReply;
    header.connection_id = ConnectionId(send_id);
    header.seq_nr = seq_nr;
    // The reply names the request's own sequence number instead of the socket's ack_nr.
    header.ack_nr = request.seq_nr;
    SendControl(header);
}

void UTP2Socket::SendAck2() {
    // Nothing received beyond ack_nr (or an upper mark left behind it)
    // speaks for no packet.
    const uint32_t ahead = SeqAfter(unordered_seq_nr, ack_nr) ? unordered_seq_nr - ack_nr : 0;
    // Distances are stored in 16 bits, and this cap keeps them within range.
    const uint32_t span = std::min(ahead, kSackSpan);
    SelectiveAck ack;
    ack.upper_bound = ack_nr + span;
    // Lists what is missing as distances from ack_nr. With ack_nr 100, unordered_seq_nr 105 and
    // 102, 104 and 105 received, the entries are 1 and 3 and the upper bound is 105.
    for (uint32_t distance = 1; distance <= span; ++distance) {
        if (ReceivedBit(ack_nr + distance)) continue;
        ack.entries.push_back(static_cast<uint16_t>(distance));
        if (ack.entries.size() == kSackMaxEntries) {
            // A full list must end at its last entry. The peer takes each number up to the bound
            // that is not listed as received, so a higher bound would acknowledge packets nobody
            // checked.
            ack.upper_bound = ack_nr + distance;
            break;
        }
    }
    PacketHeader header;
    header.connection_id = ConnectionId(send_id);
    header.seq_nr = seq_nr;
    header.ack_nr = ack_nr;
    const std::vector<uint8_t> datagram = BuildSelectiveAck(header, ack);
    context->SendTo(this, datagram.data(), datagram.size(), peer_address, nullptr);
    ++stats.datagrams_sent;
    stats.bytes_sent += datagram.size();
    Log(UTP2_LOG_DEBUG,
        "%s(): unordered_seq_nr %u, ack_nr %u, ack window %u, offset_len %u, inbuf %u", "send_ack2",
        unordered_seq_nr, ack_nr, ack.upper_bound - ack_nr,
        static_cast<unsigned>(ack.entries.size()), static_cast<unsigned>(reorder.size()));
    last_ack_time_us = context->GetMicroseconds(this);
    pending_acks = 0;
}

void UTP2Socket::SendAckIfDue(uint64_t now_us) {
    if (pending_acks == 0) return;
    const uint64_t delay = std::clamp<uint64_t>(smoothed_rtt, 10, 1000000);
    // The wait of one smoothed round trip, held between 10 us and 1 s, matters only while more
    // than 255 packets are stored out of order. With fewer, a pending acknowledgement goes out on
    // this call; with more, 256 pending ones also end the wait.
    if (now_us - last_ack_time_us >= delay || pending_acks >= kAckBatch ||
        reorder.size() <= kAckHeldPackets) {
        SendAck2();
    }
}

// ---------------------------------------------------------------------------
// Acknowledgements received

int64_t UTP2Socket::ProcessAck(uint32_t pk_ack_nr, const std::set<uint32_t>* missing) {
    const uint64_t now_us = context->GetMicroseconds(this);
    auto is_missing = [missing](uint32_t seq) {
        return missing != nullptr && missing->count(seq) != 0;
    };
    int64_t best_rtt = -1;
    OutgoingPacket sample;
    bool acked_any = false;

    // The map is in sequence order, so the walk can stop at the first number past pk_ack_nr. A
    // null `missing` makes the acknowledgement cumulative: everything up to that number is freed.
    for (auto it = in_flight.begin(); it != in_flight.end() && !SeqAfter(it->first, pk_ack_nr);) {
        if (is_missing(it->first)) {
            ++it;
            continue;
        }
        OutgoingPacket* packet = it->second;
        // An acknowledgement of a resent packet does not tell which transmission it answers, so
        // only packets sent once give a round-trip sample. The largest sample is kept.
        if (packet->transmissions == 1) {
            const auto rtt = static_cast<int64_t>(now_us - packet->time_sent_us);
            if (rtt > best_rtt) {
                best_rtt = rtt;
                // The packet is deleted below, but its sequence number is read from the header
                // after the loops, so the header is copied.
                sample.data.assign(packet->data.begin(), packet->data.begin() + kHeaderSize);
                sample.lost_at_send = packet->lost_at_send;
                sample.acked_at_send = packet->acked_at_send;
                sample.in_flight_at_send = packet->in_flight_at_send;
            }
        }
        ++stats.acked;
        acked_any = true;
        delete packet;
        it = in_flight.erase(it);
    }
    for (size_t at = 0; at < send_queue.size() && !SeqAfter(send_queue[at]->seq_nr(), pk_ack_nr);) {
        if (is_missing(send_queue[at]->seq_nr())) {
            ++at;
            continue;
        }
        // Queued for a resend, but it arrived after all.
        delete send_queue[at];
        send_queue.erase(send_queue.begin() + static_cast<std::ptrdiff_t>(at));
        ++stats.acked;
        acked_any = true;
    }

    if (NothingOutstanding()) {
        if (acked_any) {
            // Zero means no deadline; CheckTimeouts returns at once on it.
            deadline_ms = 0;
            if (state != CS_FIN_SENT) ReportState(UTP2_STATE_ALL_ACKED);
        }
    } else {
        // Packets remain, so the timer starts afresh with the plain rto, which drops any doubling,
        // and the retries count from zero again.
        ArmDeadline(rto);
        retry_count = 0;
    }

    if (best_rtt > 0) {
        // The first argument is the number of sequence numbers from the sampled packet to the
        // newest one sent, both included: 111 and 120 give 10. The next two are the packets
        // acknowledged and lost since the sample was sent.
        congestion->OnAck(last_sent_seq_nr - sample.seq_nr() + 1,
                          stats.acked - sample.acked_at_send, stats.lost - sample.lost_at_send,
                          static_cast<uint64_t>(best_rtt), sample.in_flight_at_send);
    }
    if (missing == nullptr && best_rtt >= 0) {
        Log(UTP2_LOG_DEBUG, "%s() pk_ack_nr=%u", "process_ack", pk_ack_nr);
    }
    return best_rtt;
}

void UTP2Socket::ProcessSelectiveAck(uint32_t pk_ack_nr, const uint8_t* data, size_t length) {
    SelectiveAck ack;
    // The receive path checked the length against the entry count.
    if (!ParseSelectiveAck(data, length, &ack)) return;
    // Zero stands for no selective acknowledgement yet, so the first one is compared with its own
    // pk_ack_nr.
    if (last_selective_ack_nr == 0) last_selective_ack_nr = pk_ack_nr;
    // Datagrams can overtake each other. An older bound is dropped whole, because its list would
    // name packets that have arrived since.
    if (SeqBefore(ack.upper_bound, last_selective_ack_nr)) {
        Log(UTP2_LOG_DEBUG,
            "%s() out of order selective ack (%u) - acks_ceil: %u, window: %u, "
            "last_selective_ack_nr: %u",
            "process_selective_ack", pk_ack_nr, ack.upper_bound, ack.upper_bound - pk_ack_nr,
            last_selective_ack_nr);
        return;
    }
    congestion->SetTimeout(false);
    last_selective_ack_nr = ack.upper_bound;
    // A full list or the widest span means the peer could not describe everything it holds.
    // FlushPackets then lets only resends out.
    overflow = ack.entries.size() >= kSackMaxEntries || ack.upper_bound - pk_ack_nr == kSackSpan;
    congestion->SetOverflow(overflow);

    const uint64_t now_us = context->GetMicroseconds(this);
    std::set<uint32_t> missing;
    // Walking from the last entry and pushing to the front leaves the lowest number first: entries
    // 1 and 3 are pushed as 3, then 1.
    for (auto entry = ack.entries.rbegin(); entry != ack.entries.rend(); ++entry) {
        const uint32_t seq = pk_ack_nr + *entry;
        missing.insert(seq);
        auto found = in_flight.find(seq);
        if (found == in_flight.end()) continue;
        OutgoingPacket* packet = found->second;
        const uint64_t since = now_us - packet->time_sent_us;
        // A packet sent once is queued again at the first report. A resent one gets time to
        // arrive: with a smoothed round trip of 50 ms, a second transmission sent 60 ms ago stays
        // in flight and one sent 110 ms ago is queued. From the third transmission on, 50 ms are
        // enough.
        if (packet->transmissions == 1 || since > 2 * smoothed_rtt ||
            (packet->transmissions >= 3 && since > smoothed_rtt)) {
            send_queue.push_front(packet);
            in_flight.erase(found);
            ++stats.lost;
        }
    }

    const uint32_t acked_before = stats.acked;
    // Runs after the loop above so that `missing` is complete, as a number left out of it would be
    // freed, and so that the new losses are in the counts given to the controller.
    const int64_t rtt = ProcessAck(ack.upper_bound, &missing);
    if (rtt >= 1 && !overflow) {
        min_rtt = std::min(min_rtt, static_cast<uint64_t>(rtt));
        // The new sample weighs one eighth, and the time-out is four smoothed round trips in
        // milliseconds, at least 1000. With 400000 us before and a sample of 800000, the sum is
        // 3600000, the new mean 450000 us and the rto 1800 ms.
        const uint64_t sum = 7 * smoothed_rtt + static_cast<uint64_t>(rtt);
        smoothed_rtt = sum / 8;
        rto = static_cast<uint32_t>(std::max<uint64_t>(1000, sum / 2000));
    }
    if (context->LogEnabled(UTP2_LOG_DEBUG)) {
        Log(UTP2_LOG_DEBUG,
            "selack - ack=%u, acked=%u, upper_bound=%u, ack_window=%u, lost=%d, seq=%u, "
            "overflow=%d, rtt=%llu/%lluus, send_queue=%u, in_flight=%u, %s",
            pk_ack_nr, stats.acked - acked_before, ack.upper_bound, ack.upper_bound - pk_ack_nr,
            static_cast<int>(ack.entries.size()), seq_nr, overflow ? 1 : 0,
            static_cast<unsigned long long>(min_rtt), static_cast<unsigned long long>(smoothed_rtt),
            static_cast<unsigned>(send_queue.size()), static_cast<unsigned>(in_flight.size()),
            congestion->ToString());
    }
}

// ---------------------------------------------------------------------------
// Time-outs

void UTP2Socket::CheckTimeouts() {
    const uint64_t now = context->current_ms;
    if (context->LogEnabled(UTP2_LOG_NORMAL) &&
        (stats.datagrams_sent != stats_snapshot.datagrams_sent ||
         stats.datagrams_received != stats_snapshot.datagrams_received)) {
        Log(UTP2_LOG_NORMAL,
            "sent:%u recv:%u lost:%u dups:%u ludr:%u fl:%u/%u ibdr:%u sq:%u if:%u ib:%u of:%u %s",
            stats.datagrams_sent - stats_snapshot.datagrams_sent,
            stats.datagrams_received - stats_snapshot.datagrams_received,
            stats.lost - stats_snapshot.lost, stats.duplicates - stats_snapshot.duplicates,
            stats.failed_sends - stats_snapshot.failed_sends,
            stats.flushes - stats_snapshot.flushes,
            stats.late_flushes - stats_snapshot.late_flushes,
            stats.beyond_window - stats_snapshot.beyond_window,
            static_cast<unsigned>(send_queue.size()), static_cast<unsigned>(in_flight.size()),
            static_cast<unsigned>(reorder.size()), overflow ? 1u : 0u, congestion->ToString());
        // The log line shows differences, so the snapshot moves only when a line has been written.
        stats_snapshot = stats;
    }

    if (state != CS_SYN_SENT && state != CS_CONNECTED && state != CS_CONNECTED_FULL &&
        state != CS_FIN_SENT) {
        return;
    }
    if (deadline_ms == 0 || now < deadline_ms) return;

    // The wait doubles except during the handshake. From 1000 ms with no answer, the waits are
    // 1000, 2000, 4000 and 8000, and the connection is given up after 15 s.
    const uint32_t timeout = state == CS_SYN_SENT ? current_timeout : current_timeout * 2;
    if (retry_count < kMaxRetries) {
        // Back to the front of the queue, oldest first.
        for (auto it = in_flight.rbegin(); it != in_flight.rend(); ++it) {
            send_queue.push_front(it->second);
            ++stats.lost;
        }
        // Only the pointers are dropped here; the packets now belong to send_queue.
        in_flight.clear();
        ++retry_count;
        OutgoingPacket* front = send_queue.empty() ? nullptr : send_queue.front();
        Log(UTP2_LOG_NORMAL, "timeout, resending %u/%u, seq=%u, len=%u", retry_count, timeout,
            front != nullptr ? front->seq_nr() : 0, front != nullptr ? front->payload : 0);
        ArmDeadline(timeout);
        congestion->SetTimeout(true);
        return;
    }
    // An unanswered close ends without an error report, unlike the other states, which go to
    // CS_RESET and report the time-out.
    if (state == CS_FIN_SENT) {
        state = CS_DESTROY;
        return;
    }
    state = CS_RESET;
    ReportError(UTP2_ETIMEDOUT);
}

}  // namespace Utp2
