/*
 * Reorders one stream's packets by placing each in a ring at its distance from the newest number.
 * A span changes owner on the way: Insert moves it into a ring slot, Read moves it on to a
 * delivery_ entry, and it is released when that entry is used again or the queue is destroyed.
 * CommitWriter must follow the inserts, since Read goes no further than the frontier moved there.
 * Until a SynAck has come, other packets are dropped and Read returns nothing.
 */
#include "sync/utp/utp3_receive_queue.h"

#include <algorithm>

namespace Utp3 {
namespace {

// With a payload of 1000 and max_recv_bytes of 4500 this gives 4 + 1 = 5 entries: Read still takes
// a packet at 4000 bytes and stops at 5000.
uint64_t DeliveryEntries(const SocketConfig& config) {
    const uint64_t payload =
        config.packet_size > kHeaderSize ? config.packet_size - kHeaderSize : 0;
    // Room for max_recv_bytes of full packets and the one that crosses it;
    // never none, or nothing could be delivered.
    const uint64_t full =
        payload != 0 && payload <= config.max_recv_bytes ? config.max_recv_bytes / payload : 0;
    return full + 1;
}

}  // namespace

ReceiveDataQueue::ReceiveDataQueue(const SocketConfig& config)
    : slots_(config.initial_recv_buf_pkts, config.max_recv_buf_pkts),
      max_bytes_(config.max_recv_bytes),
      delivery_(DeliveryEntries(config)) {}

ReceiveDataQueue::~ReceiveDataQueue() {
    SpinReadLock read(slots_.lock());
    // Every place: a slot outside head..tail is empty, so this also covers
    // what the queue gave up on.
    for (uint64_t i = 0; i < slots_.capacity(); ++i) Release(slots_.At(i).span);
    for (Delivery& entry : delivery_) Release(entry.span);
}

// The counter records why a packet was refused, the answer whether it counts as covered. With 104
// as the newest number, a refused 103 answers kDelivered and a refused 105 kDropped.
int ReceiveDataQueue::Refuse(std::atomic<uint64_t>& counter, SequenceNumber seq) {
    counter.fetch_add(1);
    return Newer(seq, newest_seq_) ? kDropped : kDelivered;
}

int ReceiveDataQueue::Insert(Writer& writer, ArenaSpan&& packet) {
    ArenaSpan span = std::move(packet);
    if (span.size() < kHeaderSize) {
        overflow_count_.fetch_add(1);
        return kDropped;
    }
    const PacketHeader header = PacketHeader::Read(span.data());
    const SequenceNumber seq = header.seq_a;
    if (header.kind() == PktType::SynAck) {
        // A repeated SynAck answers kDelivered and must not restart the numbering of a running
        // stream.
        if (started_.load()) return Refuse(overflow_count_, seq);
        newest_seq_ = seq;
        next_seq_.store(seq + 1);
        frontier_.store(seq + 1);
        // Set after the numbers, because Read tests this flag before it loads them.
        delivering_.store(true);
        started_.store(true);
        accepted_count_.fetch_add(1);
        return kNewest;
    }
    if ((header.kind() != PktType::Data && header.kind() != PktType::Fin) || !started_.load()) {
        overflow_count_.fetch_add(1);
        return kDropped;
    }
    // Places before the frontier belong to the reader: a packet there was
    // complete already (and may be being delivered), so a copy changes
    // nothing.
    if (Newer(frontier_.load(), seq)) return Refuse(under_count_, seq);
    // The signed difference survives a wrap of the numbers. After SynAck 100, packet 101 gets
    // place 0 + 1 - 1 = 0; then 104 gets 1 + 3 - 1 = 3, leaving places 1 and 2 empty; a late 102
    // gets 4 - 2 - 1 = 1.
    const auto offset = static_cast<int32_t>(seq - newest_seq_);
    const auto count = static_cast<int64_t>(writer.Count());
    const int64_t index = count + offset - 1;
    if (index < 0) return Refuse(under_count_, seq);
    const auto place = static_cast<uint64_t>(index);
    if (!writer.ReserveUpTo(place)) return Refuse(overflow_count_, seq);
    if (index >= count) {
        for (auto gap = static_cast<uint64_t>(count); gap < place; ++gap)
            writer.Put(gap, RecvSlot());
        writer.Put(place, RecvSlot{TakeRaw(std::move(span))});
        newest_seq_ = seq;
        accepted_count_.fetch_add(1);
        return kNewest;
    }
    // A second copy beyond the frontier replaces the first, whose span is released here, and
    // counts as accepted again.
    RecvSlot slot = writer.At(place);
    Release(slot.span);
    writer.Put(place, RecvSlot{TakeRaw(std::move(span))});
    accepted_count_.fetch_add(1);
    return index == count - 1 ? kNewest : kFilledHole;
}

void ReceiveDataQueue::CommitWriter(Writer& writer) {
    // The commit comes first because AdvanceFrontier measures back from the published tail.
    writer.Commit();
    if (started_.load()) AdvanceFrontier();
}

void ReceiveDataQueue::AdvanceFrontier() {
    SequenceNumber frontier = frontier_.load();
    const uint64_t tail = slots_.tail();
    const uint64_t behind = static_cast<SequenceNumber>(newest_seq_ - frontier) + uint64_t{1};
    // Nothing stored at or beyond the frontier yet.
    if (!Newer(newest_seq_ + 1, frontier) || behind > slots_.Size()) return;
    const uint64_t capacity = slots_.capacity();
    // The frontier's slot lies `behind` places before the tail. With capacity 8, tail 1 and behind
    // 3 it is (1 + 8 - 3) % 8 = 6; adding the capacity first keeps the unsigned difference from
    // wrapping.
    uint64_t position = (tail + capacity - behind % capacity) % capacity;
    for (uint64_t i = 0; i < behind && !slots_.At(position).span.empty(); ++i) {
        ++frontier;
        position = (position + 1) % capacity;
    }
    frontier_.store(frontier);
}

ReceiveDataQueue::ReadResult ReceiveDataQueue::Read() {
    ReadResult result;
    if (ended_) {
        result.ended = true;
        return result;
    }
    if (!delivering_.load()) return result;
    result.first = result.last = delivery_.data();
    size_t delivered = 0;
    {
        SpinReadLock read(slots_.lock());
        const SequenceNumber frontier = frontier_.load();
        const SequenceNumber next = next_seq_.load();
        const uint64_t head = slots_.head();
        uint64_t bytes = 0;
        while (delivered < delivery_.size() && bytes < max_bytes_ &&
               Newer(frontier, next + static_cast<SequenceNumber>(delivered))) {
            RecvSlot& slot = slots_.At(head + delivered);
            const PacketHeader header = PacketHeader::Read(slot.span.data);
            // Insert stores only Data and Fin, so this is the Fin. Payloads collected before it
            // still go out in the same result, so a caller has to use the range even when `ended`
            // is set.
            if (header.kind() != PktType::Data) {
                result.ended = true;
                break;
            }
            Delivery& entry = delivery_[delivered];
            // The entry may still hold a span from an earlier Read; releasing it only now is what
            // keeps returned payloads valid between Reads.
            Release(entry.span);
            entry.span = slot.span;
            // Emptying the slot leaves the entry as the only owner; the destructor goes over both.
            slot = RecvSlot();
            // The length in the header comes from the peer, so it is cut to what the datagram
            // really holds.
            const uint64_t payload =
                std::min<uint64_t>(header.len_a, entry.span.size - kHeaderSize);
            entry.data = payload != 0 ? entry.span.data + kHeaderSize : nullptr;
            entry.length = payload;
            bytes += header.len_a;
            ++delivered;
        }
        slots_.AdvanceHead(delivered);
    }
    next_seq_.store(next_seq_.load() + static_cast<SequenceNumber>(delivered));
    result.last = result.first + delivered;
    if (result.ended) {
        ended_ = true;
        // The reader's part of the ring goes; what lies beyond the frontier
        // is still the receive thread's and goes with the queue.
        SpinReadLock read(slots_.lock());
        ReleaseBatch releases;
        const uint64_t head = slots_.head();
        // The Fin was not counted as delivered, so this covers it and any complete packets behind
        // it.
        const uint64_t count = static_cast<SequenceNumber>(frontier_.load() - next_seq_.load());
        for (uint64_t i = 0; i < count; ++i) releases.Add(slots_.At(head + i).span);
        slots_.AdvanceHead(count);
        next_seq_.store(next_seq_.load() + static_cast<SequenceNumber>(count));
    }
    return result;
}

void ReceiveDataQueue::PrintStats(std::ostream& out) {
    uint64_t window = 0;
    uint64_t last = 0;
    {
        // The statistics text runs on another thread than the receive
        // thread, which may be growing the ring.
        SpinReadLock read(slots_.lock());
        window = slots_.Size();
        last = slots_.last();
    }
    out << " wnd=" << window << " cap=" << last << " ovr=" << overflow_count_.exchange(0)
        << " und=" << under_count_.exchange(0) << " acc=" << accepted_count_.exchange(0);
}

}  // namespace Utp3
