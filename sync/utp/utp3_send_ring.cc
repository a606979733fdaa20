/*
 * Packets are gathered into a ring of send entries, which are sent in contiguous batches, and
 * incoming acknowledgements are drained from a separate queue. An opened slot writes entries past
 * the published tail, and publishing makes them visible to PeekBatch. MarkSent then advances the
 * head and a running total. The entries point at packet memory instead of copying it, so block
 * references are recorded before publishing and given back when a later slot opens.
 */
#include "sync/utp/utp3_send_ring.h"

#include <algorithm>
#include <cstring>

#include "sync/utp/utp3_packet.h"

namespace Utp3 {

SendSlot::SendSlot(SendRing* ring, uint64_t budget)
    : ring_(ring), grant_limit_(ring->config_.dispatch_queue_run), budget_(budget) {}

// Taking ring_ and gathered_ out of the source leaves it inert: its Finish returns at once, and no
// reference is recorded twice.
SendSlot::SendSlot(SendSlot&& other) noexcept
    : no_room(other.no_room),
      packets(other.packets),
      data_packets(other.data_packets),
      bytes(other.bytes),
      ring_(std::exchange(other.ring_, nullptr)),
      current_(other.current_),
      gathered_(std::exchange(other.gathered_, 0)),
      quota_(other.quota_),
      finished_(other.finished_),
      grant_limit_(other.grant_limit_),
      budget_(other.budget_) {}

// On kGrantUsed the packet was not taken and must be offered again; that next call draws a new
// grant.
int SendSlot::Append(const uint8_t* data, size_t length, Arena::Block* block) {
    if (ring_ == nullptr) return kNoRoom;
    if (quota_ == 0) {
        if (!finished_) {
            RecordGathered();
            ring_->Publish();
            finished_ = true;
            return kGrantUsed;
        }
        finished_ = false;
        // With a run limit of 64, a budget of 100 and 80 free entries, the first grant is 64 and
        // leaves 36 for later ones.
        const uint64_t grant = std::min({grant_limit_, budget_, ring_->ring_.Free()});
        budget_ -= grant;
        quota_ = grant;
        if (grant == 0) {
            no_room = true;
            return kNoRoom;
        }
    }
    --quota_;
    // The run gathered so far belongs to the old block, so it is recorded before current_ changes.
    if (block != current_) {
        RecordGathered();
        current_ = block;
    }
    ++gathered_;
    ring_->WriteEntry(data, length);
    ++packets;
    if (length != 0 && data[0] == static_cast<uint8_t>(PktType::Data)) ++data_packets;
    bytes += length;
    return kAppended;
}

// Takes one reference per packet with a single atomic add for each run of packets from the same
// block. Packets from blocks A, A, B leave the holders {A, 2} and {B, 1}.
void SendSlot::RecordGathered() {
    if (gathered_ == 0) return;
    if (current_ != nullptr) current_->useCount.fetch_add(gathered_, std::memory_order_acq_rel);
    // Blocks of memory kept alive elsewhere are listed too, so that the
    // release walk gives back references in append order.
    ring_->span_holders_.push_back(SendRing::SpanHolder{current_, gathered_});
    gathered_ = 0;
}

// References are recorded before publishing, because ReleaseSent counts sent entries off against
// the holders already listed. Afterwards Append answers kNoRoom.
void SendSlot::Finish() {
    if (ring_ == nullptr) return;
    RecordGathered();
    ring_->Publish();
    ring_ = nullptr;
}

void SendSlot::AddCounts(const SendSlot& other) {
    no_room |= other.no_room;
    packets += other.packets;
    data_packets += other.data_packets;
    bytes += other.bytes;
}

SendRing::SendRing(const SocketConfig& config, const ContextConfig& context, const SockAddr& peer,
                   SendAckQueue* ack_source, size_t index)
    : ring_(context.mmsg_buffer_factor * context.speed_per_worker),
      config_(config),
      peer_(peer),
      ack_source_(ack_source),
      index_(index),
      name_("sendRing" + std::to_string(index)) {
    // The destination is the same for every entry and points into peer_, so it is set once here
    // and WriteEntry leaves it alone.
    for (uint64_t i = 0; i < ring_.capacity(); ++i) {
        SendMessage& entry = ring_.At(i);
        entry.address = peer_.length() != 0 ? peer_.get() : nullptr;
        entry.address_length = peer_.length();
    }
}

SendRing::~SendRing() {
    Discard();
}

void SendRing::WriteEntry(const uint8_t* data, size_t length) {
    SendMessage& entry = ring_.At(write_pos_);
    entry.data = data;
    entry.length = length;
    entry.head_length = std::min(length, kSendHeadBytes);
    std::memcpy(entry.head, data, entry.head_length);
    write_pos_ = (write_pos_ + 1) % ring_.capacity();
}

void SendRing::Publish() {
    const uint64_t capacity = ring_.capacity();
    if (capacity == 0) return;
    // With capacity 8, published_ 6 and write_pos_ 2 this gives 4. A full lap would read as zero,
    // so fewer than capacity entries may be written between two calls.
    const uint64_t count = (write_pos_ + capacity - published_) % capacity;
    if (count == 0) return;
    auto view = ring_.MakeWriterView();
    view.ReserveUpTo(view.Count() + count - 1);
    view.Commit();
    published_since_acks_ += count;
    published_ = write_pos_;
}

// Walks the holders in append order. With {A, 3} and {B, 2} and four entries newly sent, A gets
// three references back and is removed, and B keeps one. A holder without a block still uses up
// its share of the count.
void SendRing::ReleaseSent() {
    uint64_t due = sent_total() - released_total_;
    if (due == 0) return;
    released_total_ += due;
    while (due != 0 && !span_holders_.empty()) {
        SpanHolder& holder = span_holders_.front();
        const uint64_t given = std::min(due, holder.held);
        if (holder.block != nullptr) Arena::Drop(holder.block, given);
        holder.held -= given;
        due -= given;
        if (holder.held == 0) span_holders_.pop_front();
    }
}

SendSlot SendRing::OpenSlot(uint64_t budget) {
    ReleaseSent();
    SendSlot slot(this, budget);
    // Acknowledgements go in only when everything published before the previous take has left the
    // ring. With 12 entries queued and 10 published since, two older ones still wait, so none are
    // added.
    if (ack_source_ != nullptr &&
        (ring_.capacity() == 0 || ring_.Size() <= published_since_acks_)) {
        SendAckQueue::Newest newest = ack_source_->TakeNewest();
        size_t taken = 0;
        while (taken < newest.size()) {
            const AckSlot& ack = newest.at(taken);
            if (slot.Append(ack.span.data, ack.length, ack.span.block) != SendSlot::kAppended) {
                break;
            }
            ++taken;
        }
        // The ring holds its own references before the queue lets go of
        // the packets it took.
        slot.RecordGathered();
        newest.Consume(taken);
        published_since_acks_ = 0;
    }
    return slot;
}

// Counts the dropped entries as sent, so that ReleaseSent gives back their block references too.
void SendRing::Discard() {
    const uint64_t count = ring_.Size();
    ring_.AdvanceHead(count);
    sent_total_.fetch_add(count, std::memory_order_acq_rel);
    ReleaseSent();
}

// Returns only the part up to the end of the array and does not advance the head. With capacity 8,
// head 6 and tail 2 the batch is two entries; after MarkSent(2) the next one starts at index 0.
SendRing::Batch SendRing::PeekBatch() {
    const uint64_t capacity = ring_.capacity();
    if (capacity == 0) return Batch();
    const uint64_t head = ring_.head();
    const uint64_t tail = ring_.tail();
    const uint64_t count = head <= tail ? tail - head : capacity - head;
    return Batch{&ring_.At(head), static_cast<size_t>(count)};
}

// Call this only when the batch is no longer being read: it frees the slots for reuse and lets
// ReleaseSent drop the packet memory.
void SendRing::MarkSent(size_t count) {
    ring_.AdvanceHead(count);
    sent_total_.fetch_add(count, std::memory_order_acq_rel);
}

AckInQueue::~AckInQueue() {
    SpinReadLock read(items_.lock());
    // Covers the whole array, not just the queued part; Drain empties the slots it has released,
    // so no span is given back twice.
    for (uint64_t i = 0; i < items_.capacity(); ++i) Release(items_.At(i).span);
}

// The size check lets Drain read a full header. The packet is moved out of the caller's span even
// when the result is false.
bool AckInQueue::Push(Writer& writer, ArenaSpan&& packet) {
    ArenaSpan span = std::move(packet);
    const uint64_t index = writer.Count();
    if (span.size() < kHeaderSize || !writer.ReserveUpTo(index)) return false;
    RawSpan raw = TakeRaw(std::move(span));
    writer.Put(index, AckIncomingPacket{raw, raw.data});
    return true;
}

// Walks from newest to oldest so that outdated acknowledgements can be skipped. Cumulative ones
// queued as 10, 30, 20 lead to callbacks for 20 and 30, but not 10.
uint64_t AckInQueue::Drain(const std::function<void(const AckIncomingPacket&)>& callback) {
    SpinReadLock read(items_.lock());
    const uint64_t head = items_.head();
    const uint64_t count = items_.Size();
    bool have_cumulative = false;
    SequenceNumber newest_cumulative = 0;
    bool have_selective = false;
    SequenceNumber oldest_low = 0;
    SequenceNumber newest_high = 0;
    uint64_t processed = 0;
    ReleaseBatch releases;
    for (uint64_t i = count; i-- > 0;) {
        AckIncomingPacket& item = items_.At(head + i);
        const PacketHeader header = PacketHeader::Read(item.header);
        bool process = false;
        switch (header.kind()) {
            case PktType::Ack:
            case PktType::SackRunsLast:
                process = !have_cumulative || Newer(header.seq_b, newest_cumulative);
                if (process) {
                    have_cumulative = true;
                    newest_cumulative = header.seq_b;
                }
                break;
            case PktType::SackBitmap:
            case PktType::SackRuns:
            case PktType::SackPacked:
                // A selective one counts only if it reaches beyond the range covered so far. After
                // 50 to 90, one for 40 to 80 is processed and widens the low end, while 60 to 85
                // is skipped.
                process = !have_selective || Newer(oldest_low, header.seq_a) ||
                          Newer(header.seq_b, newest_high);
                if (process) {
                    if (!have_selective || Newer(oldest_low, header.seq_a)) {
                        oldest_low = header.seq_a;
                    }
                    if (!have_selective || Newer(header.seq_b, newest_high)) {
                        newest_high = header.seq_b;
                    }
                    have_selective = true;
                }
                break;
            case PktType::Reset:
                process = true;
                break;
            default:
                break;
        }
        if (process) {
            callback(item);
            ++processed;
        }
        // Skipped items are released as well. The callback must not keep pointers into the packet,
        // and the slot is cleared before AdvanceHead hands it back to the writer.
        releases.Add(item.span);
        item = AckIncomingPacket();
    }
    releases.Flush();
    items_.AdvanceHead(count);
    uint64_t seen = max_count_.load();
    // A failed exchange reloads seen, so the loop ends once the stored maximum is at least
    // processed.
    while (processed > seen && !max_count_.compare_exchange_weak(seen, processed)) {
    }
    return processed;
}

void AckInQueue::PrintStats(std::ostream& out) {
    // Reading resets the maximum, so each print covers the time since the previous one.
    out << "maxCnt=" << max_count_.exchange(0);
}

}  // namespace Utp3
