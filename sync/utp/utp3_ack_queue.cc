/*
 * Builds acknowledgement packets in arena memory and passes them through a ring from the pass that
 * makes them to the step that sends them. A writer fills slots privately and commits them together
 * when it is destroyed. The consumer releases everything older than the last run of equal tags and
 * gets a view of that run, which keeps the ring's read lock until it dies. Each slot owns a raw
 * span, so slots are emptied only through one release path that also moves the head.
 */
#include "sync/utp/utp3_ack_queue.h"

#include <cstring>

namespace Utp3 {

void AckWireNumbers(PktType type, SequenceNumber s1, SequenceNumber s2, SequenceNumber* seq_a,
                    SequenceNumber* seq_b) {
    if (type == PktType::Ack) {
        *seq_a = 0;
        *seq_b = s1;
        return;
    }
    *seq_a = s1;
    *seq_b = s2;
}

SendAckQueue::SendAckQueue(const SocketConfig& config)
    : slots_(config.initial_send_buf_pkts),
      packet_size_(config.packet_size),
      arena_("SendAckQueue", config.packet_size,
             MakeSizeFunc(config.initial_send_buf_pkts * config.packet_size)) {}

SendAckQueue::~SendAckQueue() {
    Clear();
}

SendAckQueue::Writer::Writer(SendAckQueue* queue)
    : queue_(queue), view_(queue->slots_.MakeWriterView()) {}

SendAckQueue::Writer::~Writer() {
    // A moved-from writer has no queue and must not commit or count anything.
    if (queue_ == nullptr) return;
    // The spans' references reach their blocks before a consumer sees them.
    queue_->arena_.FlushPending();
    view_.Commit();
    if (lost_ != 0) queue_->lost_count_.fetch_add(lost_);
}

bool SendAckQueue::Writer::AddAck(PktType type, UserData samples, UserData holes,
                                  SequenceNumber seq_a, SequenceNumber seq_b, uint64_t tag,
                                  uint16_t conn_id) {
    const uint64_t packet_size = queue_->packet_size_.load();
    const uint64_t length = kHeaderSize + samples.length + holes.length;
    const uint64_t index = view_.Count();
    // The header stores both part lengths in 16 bits, hence the 0xFFFF limits beside the packet
    // size.
    if (length > packet_size || samples.length > 0xFFFF || holes.length > 0xFFFF ||
        !view_.ReserveUpTo(index)) {
        ++lost_;
        return false;
    }
    ArenaSpan span = ArenaSpan::Allocate(queue_->arena_, packet_size);
    uint8_t* packet = span.data();
    PacketHeader::Acknowledgement(type, conn_id, seq_a, seq_b,
                                  static_cast<uint16_t>(samples.length),
                                  static_cast<uint16_t>(holes.length))
        .Write(packet);
    if (samples.length != 0) std::memcpy(packet + kHeaderSize, samples.data, samples.length);
    if (holes.length != 0) {
        std::memcpy(packet + kHeaderSize + samples.length, holes.data, holes.length);
    }
    span.Truncate(length);
    view_.Put(index, AckSlot{TakeRaw(std::move(span)), length, tag});
    return true;
}

SendAckQueue::Newest::Newest(SendAckQueue* queue, uint64_t first, size_t count)
    : queue_(queue), first_(first), count_(count) {}

SendAckQueue::Newest::~Newest() {
    // Ends the read hold that TakeNewest began; a moved-from view has passed it on.
    if (queue_ != nullptr) queue_->slots_.lock().UnlockRead();
}

const AckSlot& SendAckQueue::Newest::at(size_t index) const {
    return queue_->slots_.At(first_ + index);
}

void SendAckQueue::Newest::Consume(size_t count) {
    count = std::min(count, count_);
    // The view's first packet is at the head of the ring, since TakeNewest released all before it,
    // so releasing from the head takes exactly the view's packets.
    queue_->ReleaseFront(count);
    first_ += count;
    count_ -= count;
}

void SendAckQueue::ReleaseFront(uint64_t count) {
    ReleaseBatch releases;
    const uint64_t head = slots_.head();
    for (uint64_t i = 0; i < count; ++i) {
        AckSlot& slot = slots_.At(head + i);
        releases.Add(slot.span);
        // The slot is reset so that it keeps no reference to a span already given up for release.
        slot = AckSlot();
    }
    slots_.AdvanceHead(count);
}

SendAckQueue::Newest SendAckQueue::TakeNewest() {
    slots_.lock().LockRead();
    const uint64_t head = slots_.head();
    const uint64_t count = slots_.Size();
    // The newest pass is the last run of equal tags.
    uint64_t run = count;
    if (count != 0) {
        const uint64_t tag = slots_.At(head + count - 1).tag;
        // With tags 4, 4, 5, 5, 5 the run moves from 4 down to 2: two slots are released and the
        // view covers three. An empty ring gives an empty view, which holds the lock too.
        run = count - 1;
        while (run > 0 && slots_.At(head + run - 1).tag == tag) --run;
    }
    ReleaseFront(run);
    return Newest(this, head + run, static_cast<size_t>(count - run));
}

void SendAckQueue::Clear() {
    SpinReadLock read(slots_.lock());
    ReleaseFront(slots_.Size());
}

void SendAckQueue::PrintStats(std::ostream& out) {
    out << "lost=" << lost_count_.exchange(0);
}

}  // namespace Utp3
