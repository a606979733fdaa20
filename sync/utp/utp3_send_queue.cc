/*
 * Keeps a stream's outgoing packets in a ring, ordered by sequence number, from the moment they
 * are written until they are acknowledged. Write and the makers append on the producer's side;
 * OnAck marks or frees packets and feeds the round-trip estimate and the rate controller; Compress
 * drops packets that were acknowledged out of order. To send, PrepareSend asks the controller for
 * an allowance and returns a SendPlan, whose passes hand out lost, new and overdue packets within
 * that budget. A plan keeps a read hold on the ring until it is destroyed, so it should be
 * short-lived.
 */
#include "sync/utp/utp3_send_queue.h"

#include <algorithm>
#include <cstring>

#include "sync/utp/utp3_bits.h"
#include "sync/utp/utp3_size_functions.h"

namespace Utp3 {
namespace {

// Moves the span into the packet and empties the caller's copy, which is how WritePackets sees
// that the maker took it. A send_count of 0 with sent_time kNever marks the packet as never sent.
OutgoingPacket FreshPacket(RawSpan& span, SequenceNumber seq, PktType type, uint8_t kept) {
    OutgoingPacket packet;
    packet.span = span;
    span = RawSpan();
    packet.seq = seq;
    packet.sent_time = kNever;
    packet.send_count = 0;
    packet.flags =
        static_cast<uint8_t>((kept & OutgoingPacket::kKept) | OutgoingPacket::TypeBits(type));
    return packet;
}

}  // namespace

SendQueue::SendQueue(const SocketConfig& config, const ContextConfig& context, RttPair* rtt_pair,
                     RateController* controller)
    : controller_(controller),
      max_pkts_(config.max_send_buf_pkts),
      batch_log_(10),
      packet_size_(config.packet_size),
      next_seq_(static_cast<SequenceNumber>(config.initial_seq)),
      rtt_pair_(rtt_pair),
      nagle_delay_(config.nagle_delay_max),
      target_pkts_(config.initial_send_buf_pkts),
      cycles_(context.mmsg_buffer_factor),
      cycle_time_(static_cast<int64_t>(context.mmsg_buffer_factor) *
                  context.expected_send_duration),
      packets_(config.initial_send_buf_pkts, config.max_send_buf_pkts),
      arena_("SendQueue", config.packet_size, MakeSizeFunction(config)),
      cycle_factor_(static_cast<double>(context.mmsg_buffer_factor) *
                    config.send_buf_over_cwnd_factor),
      over_cwnd_(config.send_buf_over_cwnd_factor) {
    // Negative settings become 0 before the cast, which would otherwise turn them into huge
    // periods.
    rtt_.Init(static_cast<uint64_t>(std::max<int64_t>(0, config.rtt_sample_period)),
              static_cast<uint64_t>(std::max<int64_t>(0, config.rtt_track_period)));
}

SendQueue::~SendQueue() {
    // All numbers given out are older than next_seq_, so this releases the whole ring. The time
    // kNever keeps AckUpTo from recording a round-trip sample.
    AckUpTo(next_seq_, kNever);
    arena_.FlushPending();
}

// Place of the first packet newer than `seq`, or Size() when there is none. The numbers rise from
// the head but may have gaps once Compress has run, so the place has to be searched for: with 10,
// 11, 13 in the ring, 11 gives place 2. Callers hold the read lock.
uint64_t SendQueue::FirstNewer(SequenceNumber seq) {
    uint64_t low = 0;
    uint64_t high = packets_.Size();
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if (Newer(At(middle).seq, seq)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

// Like FirstNewer, but a packet with the number itself counts too: with 10, 11, 13 in the ring, 11
// gives place 1 and 12 gives place 2.
uint64_t SendQueue::FirstNotOlder(SequenceNumber seq) {
    uint64_t low = 0;
    uint64_t high = packets_.Size();
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if (!Newer(seq, At(middle).seq)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

// Appends up to `count` packets built by `maker` and returns how many fitted. The maker gets
// next_seq_ by reference and advances it, so a number is used up only when a packet is really
// made.
uint64_t SendQueue::WritePackets(uint64_t count, const Maker& maker) {
    auto view = packets_.MakeWriterView();
    const uint64_t span_size = arena_.spanSize;
    uint64_t written = 0;
    for (; written < count; ++written) {
        const uint64_t index = view.Count();
        // The place is reserved before the maker runs, so a full ring costs neither a sequence
        // number nor any user bytes.
        if (!view.ReserveUpTo(index)) {
            refusals_.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        ArenaSpan cut = ArenaSpan::Allocate(arena_, span_size);
        uint8_t* bytes = cut.data();
        const uint64_t size = cut.size();
        RawSpan span{cut.DetachArena(), bytes, size};
        OutgoingPacket packet = maker(next_seq_, span);
        // A span the maker did not take goes back to its block.
        if (!span.empty()) Release(span);
        view.Put(index, packet);
    }
    arena_.FlushPending();
    // The new packets become visible to the other threads together, after their bytes are written.
    view.Commit();
    return written;
}

size_t SendQueue::WriteData(uint64_t count, UserData& data, uint16_t conn_id) {
    const uint64_t payload_room = packet_size_.load() - kHeaderSize;
    return WritePackets(count, [&](SequenceNumber& seq, RawSpan& span) {
        const uint8_t* from = nullptr;
        size_t length = 0;
        // Held-back bytes go first and fill a packet of their own. Write has topped them up
        // beforehand, so they are short of a full payload only when no new data is left to follow
        // them.
        if (!nagle_.empty()) {
            from = nagle_.data();
            length = nagle_.size();
        } else {
            length = std::min<size_t>(payload_room, data.length);
            from = data.data;
        }
        PacketHeader::Data(conn_id, seq, static_cast<uint16_t>(length)).Write(span.data);
        if (length != 0) std::memcpy(span.data + kHeaderSize, from, length);
        // Cleared only once the packet is built; when the ring refuses, the held-back bytes stay
        // for the next attempt.
        if (!nagle_.empty()) {
            nagle_.clear();
        } else {
            data.data += length;
            data.length -= length;
        }
        OutgoingPacket packet = FreshPacket(span, seq, PktType::Data, 0);
        ++seq;
        return packet;
    });
}

// Returns how many of the offered bytes were taken, whether sent to the ring or held back; the
// caller has to offer the rest again. With a payload of 1000, 300 bytes held and 2000 offered, 700
// top up the held part and 1300 remain. The total of 2300 makes 2 packets, and the last 300 bytes
// are held back, or sent as a third packet when nagle_delay_ is 0.
size_t SendQueue::Write(UserData data, uint16_t conn_id, int64_t now) {
    const size_t offered = data.length;
    const uint64_t payload = packet_size_.load() - kHeaderSize;
    if (!nagle_.empty()) {
        const size_t moved = std::min<size_t>(payload - nagle_.size(), data.length);
        nagle_.insert(nagle_.end(), data.data, data.data + moved);
        data.data += moved;
        data.length -= moved;
    }
    const uint64_t total = nagle_.size() + data.length;
    // When the top-up used all the new data nothing is cut here; the bytes wait for a later Write
    // or for ReleaseNagle.
    uint64_t count = data.length != 0 ? total / payload : 0;
    if (nagle_delay_ == 0 && data.length != 0 && total % payload != 0) ++count;
    if (count != 0) WriteData(count, data, conn_id);
    // A remainder of a full payload or more means the ring refused packets. It is left with the
    // caller instead of growing nagle_ beyond one packet.
    if (data.length != 0 && nagle_.size() + data.length < payload) {
        // The wait counts from the oldest held byte; later top-ups leave the time alone, so a
        // trickle of small writes cannot put off the packet for ever.
        if (nagle_.empty()) nagle_since_ = now;
        nagle_.insert(nagle_.end(), data.data, data.data + data.length);
        data.length = 0;
    }
    return offered - data.length;
}

// False only when a packet was due and the ring had no room for it, so the caller can try again.
// Nothing held, or a delay not yet over, answers true.
bool SendQueue::ReleaseNagle(int64_t now, uint16_t conn_id, bool force) {
    if (nagle_.empty()) return true;
    if (!force && nagle_since_ + nagle_delay_ >= now) return true;
    UserData none;
    return WriteData(1, none, conn_id) == 1;
}

// The arguments are captured by value because the maker outlives this call.
SendQueue::Maker SendQueue::SynMaker(uint16_t conn_id, uint64_t packet_size) {
    return [conn_id, packet_size](SequenceNumber& seq, RawSpan& span) {
        PacketHeader::Syn(conn_id, seq, static_cast<uint16_t>(packet_size)).Write(span.data);
        OutgoingPacket packet = FreshPacket(span, seq, PktType::Syn, 0);
        ++seq;
        return packet;
    };
}

SendQueue::Maker SendQueue::SynAckMaker(uint16_t conn_id, uint64_t packet_size,
                                        uint32_t rate_limit) {
    return [conn_id, packet_size, rate_limit](SequenceNumber& seq, RawSpan& span) {
        PacketHeader::SynAck(conn_id, seq, static_cast<uint16_t>(packet_size), rate_limit)
            .Write(span.data);
        OutgoingPacket packet = FreshPacket(span, seq, PktType::SynAck, 0);
        ++seq;
        return packet;
    };
}

// The Fin takes a sequence number like data does, which lets the receiver place it behind the last
// payload.
SendQueue::Maker SendQueue::FinMaker(uint16_t conn_id) {
    return [conn_id](SequenceNumber& seq, RawSpan& span) {
        PacketHeader::Fin(conn_id, seq).Write(span.data);
        OutgoingPacket packet = FreshPacket(span, seq, PktType::Fin, 0);
        ++seq;
        return packet;
    };
}

// Stops at zero instead of wrapping. An acknowledgement may cover packets that a recount or an
// earlier loss report has already taken out of the count: 3 in flight less 5 gives 0. A failed
// exchange reloads `seen`, so the subtraction is worked out afresh.
void SendQueue::SubtractInFlight(uint64_t count) {
    uint64_t seen = in_flight_.load();
    while (!in_flight_.compare_exchange_weak(seen, seen > count ? seen - count : 0)) {
    }
}

// A round trip shorter than cycle_time_ is recorded as cycle_time_.
void SendQueue::Sample(int64_t now, int64_t smallest) {
    rtt_.AddSample(static_cast<uint64_t>(std::max<int64_t>(0, now)),
                   static_cast<double>(std::max(smallest, cycle_time_)));
}

void SendQueue::AckUpTo(SequenceNumber seq, int64_t now) {
    SpinReadLock read(packets_.lock());
    const uint64_t count = FirstNewer(seq);
    if (count == 0) return;
    bool sampled = false;
    int64_t smallest = kNever;
    {
        ReleaseBatch releases;
        for (uint64_t i = count; i-- > 0;) {
            OutgoingPacket& packet = At(i);
            // Only packets sent exactly once give a sample; for a resent one it is unknown which
            // copy was acknowledged. The smallest time of the group is used.
            if (packet.send_count == 1) {
                sampled = true;
                smallest = std::min(smallest, now - packet.sent_time);
            }
            releases.Add(packet.span);
            packet = OutgoingPacket();
        }
    }
    // The head moves only after the slots are emptied, since the places before it are free for the
    // producer to reuse.
    packets_.AdvanceHead(count);
    SubtractInFlight(count);
    ack_count_.fetch_add(count, std::memory_order_relaxed);
    if (sampled && now != kNever) Sample(now, smallest);
}

// Applies a selective acknowledgement for the range from `low` to `high`: packets listed as
// missing are marked lost, the others acknowledged. Acknowledged packets stay in the ring until
// Compress or a cumulative acknowledgement removes them. The caller holds the read lock.
void SendQueue::ApplySack(const PacketHeader& header, const AckParts& parts, int64_t now) {
    const uint64_t size = packets_.Size();
    SequenceNumber low = header.seq_a;
    const SequenceNumber high = header.seq_b;
    uint64_t first = 0;
    // For this kind the range starts at the oldest packet still held, not at seq_a.
    if (header.kind() == PktType::SackRunsLast) {
        if (size != 0) low = At(0).seq;
    } else {
        first = FirstNotOlder(low);
    }
    const uint64_t end = FirstNewer(high);
    if (first < end) {
        // Offsets grow from the newest slot of the range to the oldest.
        const uint64_t max_offset = static_cast<SequenceNumber>(high - At(first).seq);
        // Bit k stands for sequence number high - k. With high 110 and 105 as the oldest packet in
        // range, max_offset is 5, and bits 2 and 3 mean that 108 and 107 are missing. Larger bits
        // name packets no longer held and are refused.
        missing_.clear();
        auto collect = [this, max_offset](uint64_t bit) {
            if (bit > max_offset) return false;
            missing_.push_back(bit);
            return true;
        };
        const uint8_t* holes = parts.holes;
        const size_t holes_length = parts.holes_length;
        if (header.kind() == PktType::SackBitmap) {
            ForEachWordBit(holes, holes_length, collect);
        } else if (header.kind() == PktType::SackPacked) {
            if (holes_length != 0) {
                const SackFilter filter(holes, holes_length, max_offset + 1);
                for (uint64_t key = filter.First(); key < filter.key_count();
                     key = filter.Next(key)) {
                    missing_.push_back(key);
                }
            }
        } else {
            ForEachRunBit(holes, holes_length, collect);
        }
        size_t next_missing = 0;
        uint64_t acked = 0;
        uint64_t lost = 0;
        uint64_t acked_once = 0;
        bool sampled = false;
        int64_t smallest = kNever;
        // Walking from the newest packet down makes the offsets rise, so one pass over missing_ is
        // enough; this relies on missing_ being in rising order.
        for (uint64_t i = end; i-- > first;) {
            OutgoingPacket& packet = At(i);
            if ((packet.flags & OutgoingPacket::kSacked) != 0) continue;
            const uint64_t offset = static_cast<SequenceNumber>(high - packet.seq);
            while (next_missing < missing_.size() && missing_[next_missing] < offset) {
                ++next_missing;
            }
            const bool missing = next_missing < missing_.size() && missing_[next_missing] == offset;
            if (missing) {
                // Only a packet in flight becomes lost; one already marked, or not sent yet, stays
                // as it is and is not taken off the count.
                if ((packet.flags & OutgoingPacket::kInFlight) != 0) {
                    packet.flags = static_cast<uint8_t>(
                        (packet.flags & ~(OutgoingPacket::kInFlight | OutgoingPacket::kLost)) |
                        OutgoingPacket::kLost);
                    ++lost;
                }
                continue;
            }
            packet.flags = static_cast<uint8_t>((packet.flags & ~0x07) | OutgoingPacket::kSacked);
            ++acked;
            if (packet.send_count == 1) {
                ++acked_once;
                sampled = true;
                smallest = std::min(smallest, now - packet.sent_time);
            }
        }
        SubtractInFlight(acked + lost);
        if (sampled) Sample(now, smallest);
        ack_count_.fetch_add(acked_once, std::memory_order_relaxed);
    }
    // The bounds only move forward, so an acknowledgement that arrives out of order cannot pull
    // them back. Compress works up to sack_high_.
    if (!sack_low_valid_ || Newer(low, sack_low_)) sack_low_ = low;
    if (!sack_high_valid_ || Newer(high, sack_high_)) sack_high_ = high;
    sack_low_valid_ = sack_high_valid_ = true;
}

// Handles one acknowledgement packet. Packets shorter than a header, of other kinds or with
// invalid parts change nothing in the ring. The estimate published at the end sets the pace of
// SendPlan's passes and of the retransmission timer.
void SendQueue::OnAck(const uint8_t* packet, size_t length, int64_t now) {
    if (length < kHeaderSize) return;
    const PacketHeader header = PacketHeader::Read(packet);
    switch (header.kind()) {
        // A reset gives up everything queued, sent or not, without samples or feedback to the
        // controller.
        case PktType::Reset: {
            SpinReadLock read(packets_.lock());
            const uint64_t count = packets_.Size();
            {
                ReleaseBatch releases;
                for (uint64_t i = 0; i < count; ++i) {
                    OutgoingPacket& slot = At(i);
                    releases.Add(slot.span);
                    slot = OutgoingPacket();
                }
            }
            packets_.AdvanceHead(count);
            in_flight_.store(0);
            break;
        }
        case PktType::Ack:
        case PktType::SackBitmap:
        case PktType::SackRuns:
        case PktType::SackPacked:
        case PktType::SackRunsLast: {
            const AckParts parts = SplitAck(packet, length);
            if (!parts.valid) break;
            if (header.kind() == PktType::Ack) {
                // AckUpTo takes the read lock itself, while ApplySack expects it to be held
                // already.
                AckUpTo(header.seq_b, now);
            } else {
                SpinReadLock read(packets_.lock());
                ApplySack(header, parts, now);
            }
            RateFeedback feedback{};
            ReadSamples(parts.samples, parts.samples_length, &feedback);
            if (controller_ != nullptr) controller_->OnFeedback(feedback);
            break;
        }
        default:
            break;
    }
    const RttEstimate estimate = rtt_.Estimate();
    if (estimate.valid && rtt_pair_ != nullptr) {
        rtt_pair_->average = static_cast<int64_t>(estimate.mean);
        rtt_pair_->maximum = static_cast<int64_t>(estimate.max);
    }
}

// Removes acknowledged packets from between the others. Space can be given back only at the head,
// so the survivors shift toward the newest end. With A, x, x, B, x in places 0 to 4 and x
// acknowledged, B moves to place 4, A to place 3, and the head advances by 3. Order is kept, and
// packets newer than sack_high_ are not touched.
void SendQueue::Compress() {
    if (!sack_high_valid_) return;
    SpinReadLock read(packets_.lock());
    const uint64_t end = FirstNewer(sack_high_);
    if (end == 0) return;
    uint64_t removed = 0;
    uint64_t place = end;
    {
        ReleaseBatch releases;
        for (uint64_t i = end; i-- > 0;) {
            OutgoingPacket& packet = At(i);
            if ((packet.flags & OutgoingPacket::kSacked) != 0) {
                releases.Add(packet.span);
                packet = OutgoingPacket();
                ++removed;
                continue;
            }
            --place;
            // `place` never falls below `i`, so the target is either this slot or one already
            // emptied. The source is cleared so that the span has a single owner.
            if (place != i) {
                At(place) = packet;
                packet = OutgoingPacket();
            }
        }
    }
    packets_.AdvanceHead(removed);
}

double SendQueue::FillRatio() {
    SpinReadLock read(packets_.lock());
    // At least 1, so that a target of zero does not divide by zero. The ratio can exceed 1 when
    // the target has shrunk below what is queued.
    const uint64_t target = std::max<uint64_t>(1, target_pkts_.load());
    return static_cast<double>(packets_.Size()) / static_cast<double>(target);
}

SendPlan SendQueue::PrepareSend(int64_t now, uint64_t* queued, uint64_t* allowance) {
    {
        // A growth on the producer's thread replaces the ring's geometry.
        SpinReadLock read(packets_.lock());
        *queued = packets_.Size();
    }
    *allowance = 0;
    if (*queued == 0) return SendPlan();
    // The exchange consumes the request, so one request restarts the stream once.
    if (resend_all_.exchange(false, std::memory_order_relaxed)) {
        {
            SpinReadLock read(packets_.lock());
            for (uint64_t i = 0; i < packets_.Size(); ++i) {
                OutgoingPacket& packet = At(i);
                packet.flags = static_cast<uint8_t>(
                    packet.flags & ~(OutgoingPacket::kInFlight | OutgoingPacket::kLost));
                packet.send_count = 0;
            }
        }
        // Sent again as if new: the new-packet pass starts at the head
        // once the log of sent batches starts over there.
        batch_log_.clear();
        end_seq_valid_ = false;
        last_recount_ = now;
        in_flight_.store(0);
        if (controller_ != nullptr) controller_->RestartSlowStart(now);
    } else if (last_recount_ + kRecountPeriod < now) {
        last_recount_ = now;
        // Rebuilds the count from the packets themselves. With a cycle time of 10000 and an
        // average of 100000, packets sent more than 210000 microseconds ago no longer count as in
        // flight and so stop using up the window.
        const int64_t recent = cycle_time_ + 2 * rtt_pair_->average;
        uint64_t flying = 0;
        SpinReadLock read(packets_.lock());
        for (uint64_t i = 0; i < packets_.Size(); ++i) {
            const OutgoingPacket& packet = At(i);
            if ((packet.flags & OutgoingPacket::kInFlight) != 0 &&
                now - packet.sent_time <= recent) {
                ++flying;
            }
        }
        in_flight_.store(flying);
    }
    if (controller_ == nullptr) return SendPlan();
    const RateController::Allowance answer =
        controller_->GetAllowance(*queued, now, in_flight_.load());
    const uint64_t out = std::min(answer.allowed, answer.paced);
    *allowance = out;
    // Sizes the buffer for what the controller lets out. With cycles_ 4, over_cwnd_ 2, out 20 and
    // a window of 50, the larger of 20 * 8 and 50 * 2 is 160, times 4 gives 640 packets; a
    // max_pkts_ of 500 would cut that to 500 and set the low-memory mark.
    auto wanted = static_cast<uint64_t>(std::max(static_cast<double>(out) * cycle_factor_,
                                                 static_cast<double>(answer.window) * over_cwnd_));
    wanted *= cycles_;
    if (wanted > max_pkts_) {
        low_memory_.store(1);
        wanted = max_pkts_;
    }
    target_pkts_.store(wanted);
    // Without budget the caller gets an empty plan, which holds no lock and whose passes do
    // nothing.
    if (answer.allowed == 0 || answer.paced == 0) return SendPlan();
    return SendPlan(this, now, answer);
}

void SendQueue::CountRun(const SendPlan& plan, uint64_t handed) {
    new_count_.fetch_add(plan.new_packets(), std::memory_order_relaxed);
    tr1_count_.fetch_add(plan.first_retransmissions(), std::memory_order_relaxed);
    other_count_.fetch_add(plan.later_retransmissions(), std::memory_order_relaxed);
    // Adds only what was handed out beyond SendLate's candidates: 10 handed with 3 candidates add
    // 7. The test keeps the unsigned difference from wrapping when a candidate was refused.
    if (handed > plan.candidates()) in_flight_.fetch_add(handed - plan.candidates());
}

// Logs one run of new packets. The record starts where the previous run ended: with end_seq_ 120
// and newest 134 it starts at 120, and end_seq_ becomes 135, where the next run begins.
void SendQueue::AppendBatch(int64_t expected, SequenceNumber newest) {
    if (batch_log_.full()) {
        if (batch_log_.capacity() < kMaxBatchLog) {
            batch_log_.set_capacity(std::min<uint64_t>(kMaxBatchLog, 2 * batch_log_.capacity()));
        }
    }
    // A full log at its limit loses its oldest record.
    batch_log_.push_back(BatchRecord{expected, end_seq_});
    end_seq_ = newest + 1;
    end_seq_valid_ = true;
}

void SendQueue::TrimBatches(SequenceNumber seq) {
    // Record i covers first_seq up to the next record's first_seq (the last
    // one up to end_seq).
    for (size_t i = 0; i < batch_log_.size(); ++i) {
        const SequenceNumber end =
            i + 1 < batch_log_.size() ? batch_log_[i + 1].first_seq : end_seq_;
        const SequenceNumber begin = batch_log_[i].first_seq;
        if (Newer(begin, seq)) break;
        // `seq` falls inside this record, so the older ones go and this one is shortened. With
        // records starting at 100 and 110 and an end of 120, seq 114 leaves one record starting at
        // 115.
        if (Newer(end, seq + 1)) {
            batch_log_.erase_begin(i);
            batch_log_.front().first_seq = seq + 1;
            return;
        }
        // The record ends exactly at `seq`, so it goes as well.
        if (end == seq + 1) {
            batch_log_.erase_begin(i + 1);
            return;
        }
    }
    batch_log_.clear();
}

void SendQueue::PrintStats(std::ostream& out) {
    refusals_.store(0);
    uint64_t count = 0;
    uint64_t capacity = 0;
    {
        SpinReadLock read(packets_.lock());
        count = packets_.Size();
        capacity = packets_.capacity();
    }
    // The counts of events start over with each text; in_flight_ is live state and is only read.
    // Round-trip times are printed in milliseconds.
    out << " new=" << new_count_.exchange(0) << " tr1=" << tr1_count_.exchange(0)
        << " other=" << other_count_.exchange(0) << " ack=" << ack_count_.exchange(0)
        << " infl=" << in_flight_.load() << " lomem=" << (low_memory_.exchange(0) ? "yes" : "no")
        << " cnt=" << count << " cap=" << (capacity - 1)
        << " rtt={max=" << rtt_pair_->maximum / 1000 << " avg=" << rtt_pair_->average / 1000
        << "} ctrl={";
    if (controller_ != nullptr) controller_->Dump(out);
    out << "}";
}

SendPlan::SendPlan(SendQueue* queue, int64_t now, const RateController::Allowance& answer)
    : queue_(queue),
      now_(now),
      average_(queue->rtt_pair_->average),
      cycle_time_(queue->cycle_time_),
      answer_(answer),
      window_budget_(answer.allowed),
      total_budget_(answer.paced) {
    // Locked by hand because the hold has to last as long as the plan; the destructor releases it.
    queue_->packets_.lock().LockRead();
    bool found = false;
    // Finds the oldest packet whose batch may still be answered in time. At time 5000, with
    // records expected at 4000 from number 100 and at 6000 from number 110, oldest_pending_ is
    // 110: SendLate works below it, SendOld from it on.
    for (const SendQueue::BatchRecord& record : queue_->batch_log_) {
        if (record.expected <= now) continue;
        if (!found || Newer(oldest_pending_, record.first_seq)) oldest_pending_ = record.first_seq;
        found = true;
    }
    if (!found) {
        if (queue_->end_seq_valid_) {
            oldest_pending_ = queue_->end_seq_;
        } else {
            // Nothing is logged and no end is known, as at the start or after a full resend, so
            // sending begins at the head. PrepareSend makes no plan when it finds the ring empty.
            oldest_pending_ = queue_->At(0).seq;
            queue_->end_seq_ = oldest_pending_;
            queue_->end_seq_valid_ = true;
        }
    }
    // SendNew starts with the first packet newer than this, which is the one at end_seq_.
    last_sent_ = queue_->end_seq_ - 1;
}

// The source loses its queue pointer, so only one of the two plans unlocks the ring and trims the
// log.
SendPlan::SendPlan(SendPlan&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)),
      now_(other.now_),
      average_(other.average_),
      cycle_time_(other.cycle_time_),
      answer_(other.answer_),
      window_budget_(other.window_budget_),
      total_budget_(other.total_budget_),
      candidates_(other.candidates_),
      first_(other.first_),
      later_(other.later_),
      new_(other.new_),
      oldest_pending_(other.oldest_pending_),
      last_sent_(other.last_sent_),
      handed_(other.handed_),
      last_handed_(other.last_handed_),
      reported_(other.reported_),
      reported_seq_(other.reported_seq_),
      stopped_(other.stopped_) {}

SendPlan::~SendPlan() {
    if (queue_ == nullptr) return;
    // Trimming comes before the unlock and only after a resend; it takes the numbers up to the
    // newest resent one off the batch log.
    if (reported_) queue_->TrimBatches(reported_seq_);
    queue_->packets_.lock().UnlockRead();
}

void SendPlan::Report(SequenceNumber seq) {
    if (!reported_ || Newer(seq, reported_seq_)) reported_seq_ = seq;
    reported_ = true;
}

// Offers one packet to `hand` and books it. A refusal leaves the packet unchanged and stops the
// whole plan, later passes included.
bool SendPlan::Give(OutgoingPacket& packet, const Hand& hand) {
    if (!hand(packet)) {
        stopped_ = true;
        return false;
    }
    const uint8_t count = packet.send_count;
    --total_budget_;
    // The first two sendings of a packet use both budgets, later ones only the paced budget.
    if (count <= 1) --window_budget_;
    if (packet.control()) {
        ++window_budget_;
        ++total_budget_;
    }
    if (count == 0) {
        ++new_;
    } else if (count == 1) {
        ++first_;
    } else {
        ++later_;
    }
    packet.sent_time = now_;
    // Held at 255, since a wrap to 0 would make an old packet look new and give false round-trip
    // samples.
    if (packet.send_count != 0xFF) ++packet.send_count;
    packet.flags =
        static_cast<uint8_t>((packet.flags | OutgoingPacket::kInFlight) & ~OutgoingPacket::kLost);
    handed_ = true;
    last_handed_ = packet.seq;
    return true;
}

// Resends packets reported lost in batches whose time has passed. With a cycle time of 10000 and
// an average of 100000, a packet has to be more than 130000 microseconds past its last sending.
void SendPlan::SendLate(const Hand& hand) {
    if (queue_ == nullptr || stopped_) return;
    const uint64_t end = queue_->FirstNotOlder(oldest_pending_);
    const auto due = static_cast<int64_t>(static_cast<double>(cycle_time_) +
                                          1.2 * static_cast<double>(average_));
    bool any = false;
    for (uint64_t i = 0; i < end && Budgeted(); ++i) {
        OutgoingPacket& packet = queue_->At(i);
        if ((packet.flags & OutgoingPacket::kLost) == 0 || now_ - packet.sent_time <= due) continue;
        ++candidates_;
        if (!Give(packet, hand)) break;
        any = true;
    }
    // Guarded because last_handed_ may come from another pass.
    if (any) Report(last_handed_);
}

// Sends packets for the first time, in order, and logs them as one batch expected to be answered
// after one average round trip. When the budget runs out, the next plan resumes after the last
// packet handed over.
void SendPlan::SendNew(const Hand& hand) {
    if (queue_ == nullptr || stopped_) return;
    const uint64_t size = queue_->packets_.Size();
    bool any = false;
    for (uint64_t i = queue_->FirstNewer(last_sent_); i < size && Budgeted(); ++i) {
        if (!Give(queue_->At(i), hand)) break;
        any = true;
    }
    if (any) queue_->AppendBatch(now_ + average_, last_handed_);
}

// Resends packets that have stayed unanswered too long, without waiting for a loss report, hence
// the longer wait: 10000 + 2 * 100000 = 210000 microseconds in the same example. Packets handed
// over earlier in this plan carry the time now_ and are passed over.
void SendPlan::SendOld(const Hand& hand) {
    if (queue_ == nullptr || stopped_) return;
    const uint64_t size = queue_->packets_.Size();
    const auto due = static_cast<int64_t>(static_cast<double>(cycle_time_) +
                                          2.0 * static_cast<double>(average_));
    bool any = false;
    for (uint64_t i = queue_->FirstNotOlder(oldest_pending_); i < size && Budgeted(); ++i) {
        OutgoingPacket& packet = queue_->At(i);
        if (packet.sent_time == kNever || now_ - packet.sent_time <= due) continue;
        if (!Give(packet, hand)) break;
        any = true;
    }
    if (any) Report(last_handed_);
}

}  // namespace Utp3
