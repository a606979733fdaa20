/*
 * Tracks which sequence numbers have arrived, one bit each in a ring of 32-bit words, and turns
 * the result into acknowledgements. A Writer works on copies of the write-side state, sets bits as
 * packets come in and hands the state back in Commit. GenerateAck then steps over full words and
 * reports the rest as a plain Ack or as runs of holes. The ack pass moves ack_start_ forward, and
 * the Writer clears the words behind it before offering them again through write_end_. Data
 * packets are also counted per sample identifier, for the rate summary that goes out with the
 * acknowledgement.
 */
#include "sync/utp/utp3_incoming_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "sync/utp/utp3_bits.h"

namespace Utp3 {

IncomingPacketBitmap::IncomingPacketBitmap(const SocketConfig& config)
    : word_count_((config.max_recv_buf_pkts + 64) / 32),
      words_(new std::atomic<uint32_t>[word_count_]),
      ack_repeat_times_(config.ack_repeat_times),
      packet_size_(config.packet_size) {
    for (uint64_t i = 0; i < word_count_; ++i) words_[i].store(0, std::memory_order_relaxed);
}

IncomingPacketBitmap::Writer::Writer(IncomingPacketBitmap* bitmap, int64_t time)
    : bitmap_(bitmap),
      base_(bitmap->writer_base_),
      started_(bitmap->writer_started_),
      start_(bitmap->writer_start_),
      end_(bitmap->write_end_.load(std::memory_order_relaxed)),
      time_(time) {}

IncomingPacketBitmap::Writer::Writer(Writer&& other) noexcept : bitmap_(nullptr) {
    *this = std::move(other);
}

IncomingPacketBitmap::Writer& IncomingPacketBitmap::Writer::operator=(Writer&& other) noexcept {
    if (this != &other) {
        // Results gathered so far are handed over before they are overwritten. The source loses
        // its bitmap pointer, so its own Commit then does nothing.
        Commit();
        bitmap_ = std::exchange(other.bitmap_, nullptr);
        base_ = other.base_;
        started_ = other.started_;
        start_ = other.start_;
        end_ = other.end_;
        packets_ = other.packets_;
        time_ = other.time_;
        have_sample_ = other.have_sample_;
        current_sample_ = other.current_sample_;
        current_count_ = other.current_count_;
    }
    return *this;
}

// Gathers consecutive packets of one sample into a run, so that the records are searched once per
// run instead of once per packet.
void IncomingPacketBitmap::Writer::CountSample(const uint8_t* packet) {
    const uint32_t sample = ReadSampleId(packet);
    if (have_sample_ && sample == current_sample_) {
        ++current_count_;
        return;
    }
    if (have_sample_) bitmap_->AddSampleRun(current_sample_, current_count_, time_);
    have_sample_ = true;
    current_sample_ = sample;
    current_count_ = 1;
}

bool IncomingPacketBitmap::Writer::InWindow(uint32_t distance) const {
    // The word at end_ is itself outside. With start_ 0 and end_ 32, distance 1023 falls in word
    // 31 and fits, while 1024 does not.
    return distance / 32 < bitmap_->Distance(start_, end_);
}

void IncomingPacketBitmap::Writer::SetBit(uint32_t distance) {
    std::atomic<uint32_t>& word = bitmap_->WordAt(start_ + distance / 32);
    const uint32_t mask = uint32_t{1} << (distance % 32);
    // The plain load spares duplicates the costlier atomic update.
    if ((word.load(std::memory_order_relaxed) & mask) == 0) {
        word.fetch_or(mask, std::memory_order_relaxed);
    }
}

void IncomingPacketBitmap::Writer::Slide() {
    const uint64_t acked = bitmap_->ack_start_.load(std::memory_order_acquire);
    if (acked != start_) {
        const uint64_t passed = bitmap_->Distance(start_, acked);
        // The base moves by 32 sequence numbers for each word passed, which keeps it the number of
        // bit 0 in the word at start_.
        base_ += static_cast<SequenceNumber>(32 * passed);
        // The pass has moved beyond these words: they are free for reuse.
        for (uint64_t i = 0; i < passed; ++i) {
            bitmap_->WordAt(start_ + i).store(0, std::memory_order_relaxed);
        }
        start_ = acked;
    }
    // The end stays one word behind the start, since equal positions mean an empty window to
    // GenerateAck.
    end_ = acked == 0 ? bitmap_->word_count_ - 1 : acked - 1;
}

bool IncomingPacketBitmap::Writer::Record(const uint8_t* packet, size_t length) {
    if (bitmap_ == nullptr || length < kHeaderSize) return false;
    const PacketHeader header = PacketHeader::Read(packet);
    const SequenceNumber seq = header.seq_a;
    const PktType type = header.kind();
    if (type != PktType::Syn && type != PktType::SynAck) {
        // Before a Syn or SynAck has set the base there is nothing to measure a sequence number
        // against, so the packet is refused.
        if (!started_) return false;
        if (type == PktType::Data) CountSample(packet);
    } else if (!started_) {
        started_ = true;
        base_ = seq;
        bitmap_->base_.store(seq);
        // Stored after base_ with release order, so that an ack pass that sees started_ also sees
        // the base.
        bitmap_->started_.store(true, std::memory_order_release);
    }
    // Counted before the window checks: old duplicates and packets beyond the window also reach
    // pending_ and so prompt an acknowledgement.
    ++packets_;
    if (Newer(base_, seq)) return true;
    if (InWindow(seq - base_)) {
        SetBit(seq - base_);
        return true;
    }
    // Space is reclaimed only when a packet does not fit; the checks are then repeated against the
    // moved base and window.
    Slide();
    if (Newer(base_, seq)) return true;
    if (!InWindow(seq - base_)) return false;
    SetBit(seq - base_);
    return true;
}

void IncomingPacketBitmap::Writer::CountOnly(const uint8_t* packet, size_t length) {
    if (bitmap_ == nullptr || length < kHeaderSize) return;
    ++packets_;
    if (PacketHeader::Read(packet).kind() == PktType::Data) CountSample(packet);
}

void IncomingPacketBitmap::Writer::Commit() {
    if (bitmap_ == nullptr) return;
    IncomingPacketBitmap* bitmap = std::exchange(bitmap_, nullptr);
    bitmap->writer_base_ = base_;
    bitmap->writer_started_ = started_;
    bitmap->writer_start_ = start_;
    // The end is published before pending_ grows, so a pass that takes the new count also sees the
    // words written for it.
    bitmap->write_end_.store(end_, std::memory_order_release);
    bitmap->pending_.fetch_add(packets_, std::memory_order_acq_rel);
    // A run of no data packets says nothing about the peer's samples.
    if (have_sample_) bitmap->AddSampleRun(current_sample_, current_count_, time_);
    bitmap->RecomputeSummary();
}

void IncomingPacketBitmap::AddSampleRun(uint32_t sample_id, uint64_t count, int64_t time) {
    for (size_t i = 0; i < sample_count_; ++i) {
        // Walks from the newest record to the oldest: with newest_sample_ 1, the indexes are 1, 0,
        // 3 and 2.
        SampleRecord& record = samples_[(newest_sample_ + 4 - i) % 4];
        if (record.sample_id == sample_id) {
            record.count += static_cast<uint32_t>(count);
            record.last_arrival = time;
            return;
        }
    }
    const SampleRecord fresh{sample_id, time, time, static_cast<uint32_t>(count)};
    if (sample_count_ < 4) {
        newest_sample_ = sample_count_ == 0 ? 0 : (newest_sample_ + 1) % 4;
        samples_[newest_sample_] = fresh;
        ++sample_count_;
        return;
    }
    // Once four records exist, a late packet of a forgotten sample is ignored, as it would
    // otherwise push out a newer one.
    if (!Newer(sample_id, samples_[newest_sample_].sample_id)) return;
    // The oldest record is the one after the newest.
    newest_sample_ = (newest_sample_ + 1) % 4;
    samples_[newest_sample_] = fresh;
}

void IncomingPacketBitmap::RecomputeSummary() {
    std::array<uint8_t, kSamplesSize> summary{};
    // With fewer than two records the summary stays all zero. Otherwise the newest goes first with
    // rate 0, and only the older ones get a computed rate.
    if (sample_count_ >= 2) {
        for (size_t i = 0; i < sample_count_; ++i) {
            const SampleRecord& record = samples_[(newest_sample_ + 4 - i) % 4];
            RateSample sample{record.sample_id, 0, record.count};
            if (i != 0) {
                const int64_t span = record.last_arrival - record.first_arrival;
                if (span == 0) {
                    sample.rate = 0xFFFFFFFF;
                } else {
                    // Packets per second from a span in microseconds: 50 packets over 20000 give
                    // 2500. The cap below is one less than the value for a zero span, so the two
                    // stay distinct.
                    const double rate = record.count / (static_cast<double>(span) / 1000000.0);
                    sample.rate =
                        rate >= 4294967294.0 || rate < 0 ? 0xFFFFFFFE : static_cast<uint32_t>(rate);
                }
            }
            WriteSample(summary.data() + i * kSampleRecordSize, sample);
        }
    }
    SpinReadLock read(summary_lock_);
    SpinWriteLock write(summary_lock_);
    summary_ = summary;
}

std::array<uint8_t, kSamplesSize> IncomingPacketBitmap::Summary() {
    SpinReadLock read(summary_lock_);
    return summary_;
}

bool IncomingPacketBitmap::GenerateAck(int64_t now, int64_t interval, const AckCallback& callback) {
    // New packets refill the repeat budget and are answered at once. Without any, the
    // acknowledgement is repeated only while budget remains and the interval has passed.
    if (pending_.exchange(0, std::memory_order_acq_rel) != 0) {
        repeat_left_ = ack_repeat_times_;
    } else {
        if (repeat_left_ == 0 || last_ack_time_ + interval > now) return false;
        --repeat_left_;
    }
    ++ack_count_;
    last_ack_time_ = now;
    const uint64_t write_end = write_end_.load(std::memory_order_acquire);
    uint64_t ack_start = ack_start_.load(std::memory_order_relaxed);
    if (ack_start == write_end || !started_.load(std::memory_order_acquire)) return false;

    uint64_t skipped = 0;
    while (ack_start != write_end && WordAt(ack_start).load(std::memory_order_relaxed) == ~0u) {
        ack_start = (ack_start + 1) % word_count_;
        ++skipped;
    }
    SequenceNumber base = base_.load() + static_cast<SequenceNumber>(32 * skipped);
    base_.store(base);
    // Releases the skipped words to the Writer, which may clear them from now on; this pass must
    // not read them again.
    ack_start_.store(ack_start, std::memory_order_release);

    uint64_t last_word = ack_start;
    for (uint64_t i = Distance(ack_start, write_end); i-- > 0;) {
        if (WordAt(ack_start + i).load(std::memory_order_relaxed) != 0) {
            last_word = (ack_start + i) % word_count_;
            break;
        }
    }
    const std::array<uint8_t, kSamplesSize> summary = Summary();
    const UserData samples{summary.data(), summary.size()};
    // At write_end the word is outside the window, so it counts as empty.
    const uint32_t first = ack_start == write_end ? 0 : WordAt(ack_start).load();
    const auto in_order = static_cast<SequenceNumber>(std::countr_one(first));
    // True when the set bits are contiguous from bit 0. With base 100, the word 0b0111 gives 7 & 8
    // = 0 and acknowledges 102; 0b1011 gives 11 & 12 = 8, a hole. An empty word acknowledges base
    // - 1.
    if (last_word == ack_start && (first & (first + 1)) == 0) {
        callback(PktType::Ack, samples, UserData{}, base + in_order - 1, 0, ack_count_);
        return true;
    }
    const SequenceNumber highest =
        base + static_cast<SequenceNumber>(32 * Distance(ack_start, last_word)) +
        static_cast<SequenceNumber>(HighestSetBit(WordAt(last_word).load()));
    const uint64_t room = HoleRoom(packet_size_.load());
    if (room < 2) {
        // No hole fits a packet: acknowledge only what arrived in order.
        callback(PktType::Ack, samples, UserData{}, base + in_order - 1, 0, ack_count_);
        return true;
    }
    // False means that no hole was left: bits may have been set since the words were first read,
    // and everything up to highest can then be acknowledged plainly.
    if (!CopyBitsetToSack(room, highest, ack_start, last_word, samples, callback)) {
        callback(PktType::Ack, samples, UserData{}, highest, 0, ack_count_);
    }
    return true;
}

// Walks down from the highest arrived number and stores each missing one as its distance from the
// top of the current packet. When the buffer is full, that packet goes out and a new one starts.
bool IncomingPacketBitmap::CopyBitsetToSack(uint64_t room, SequenceNumber highest,
                                            uint64_t first_word, uint64_t last_word,
                                            UserData samples, const AckCallback& callback) {
    if (room < 2) return false;
    hole_buffer_.resize(room);
    RunCursor cursor = RunCursor::ForWriting(hole_buffer_.data(), hole_buffer_.size());
    uint64_t packet_base = 0;
    uint64_t missing = 0;
    bool first_packet = true;
    const SequenceNumber base = base_.load();
    auto packet_samples = [&] { return first_packet ? samples : UserData{}; };
    auto add_missing = [&](uint64_t distance) {
        if (!cursor.Add(distance - packet_base)) {
            // With highest 110 and no room left for missing number 105, this packet covers 106 to
            // 110, and the next has 105 as its top at distance 0. The callback must use or copy
            // the bytes before it returns, since the buffer is refilled right after.
            callback(PktType::SackRuns, packet_samples(),
                     UserData{hole_buffer_.data(), cursor.Written()},
                     highest - static_cast<SequenceNumber>(distance) + 1,
                     highest - static_cast<SequenceNumber>(packet_base), ack_count_);
            first_packet = false;
            cursor.ResetForWriting();
            packet_base = distance;
            cursor.Add(0);
        }
        ++missing;
    };
    const uint64_t words = Distance(first_word, last_word) + 1;
    for (uint64_t back = 0; back < words; ++back) {
        const uint64_t index = (last_word + word_count_ - back) % word_count_;
        const uint32_t word = WordAt(index).load(std::memory_order_relaxed);
        const SequenceNumber word_base =
            base + static_cast<SequenceNumber>(32 * Distance(first_word, index));
        // Bits above the highest arrived number are not holes, so the first word visited starts at
        // that number's own bit.
        const int top = back == 0 ? static_cast<int>((highest - base) % 32) : 31;
        if (word == ~0u) continue;
        for (int bit = top; bit >= 0; --bit) {
            if ((word >> bit) & 1) continue;
            // With highest 136 and a word base of 100, a clear bit 3 is number 103 at distance 33.
            // The cast keeps the difference right when sequence numbers wrap.
            add_missing(static_cast<SequenceNumber>(highest - word_base - bit));
        }
    }
    // Replaces the previous count instead of adding to it, so the statistics show the holes of the
    // latest walk.
    holes_.store(missing);
    if (missing == 0) return false;
    callback(PktType::SackRunsLast, packet_samples(),
             UserData{hole_buffer_.data(), cursor.Written()}, 0,
             highest - static_cast<SequenceNumber>(packet_base), ack_count_);
    return true;
}

void IncomingPacketBitmap::PrintStats(std::ostream& out) {
    out << " holes=" << holes_.exchange(0) << " drop=" << drop_.exchange(0);
}

}  // namespace Utp3
