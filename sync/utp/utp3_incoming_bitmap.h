// Which packets of the peer's stream have arrived, one bit per sequence
// number in a circular array of words, and the acknowledgements built from
// it: a cumulative Ack when nothing is missing up to the newest packet,
// otherwise a series of SackRuns packets ending with a SackRunsLast whose
// run-length hole descriptions list the missing numbers. It also counts the
// peer's data packets per send sample and attaches the receive-rate samples
// to every acknowledgement.
//
// Word ackStart + j (circularly) holds the numbers base + 32 j to
// base + 32 j + 31. The receive thread's writer sets bits inside a window of
// every word but one from ackStart; the acknowledgement pass alone moves
// ackStart and base past full words, and the writer clears a word only
// after the pass has moved past it.
//
// Threads: one writer at a time on the receive thread (OpenWriter and the
// writer); GenerateAck on the acknowledgement thread; PrintStats anywhere.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sync/util/locks/spin_rw_lock.h"
#include "sync/utp/utp3_config.h"
#include "sync/utp/utp3_engine.h"
#include "sync/utp/utp3_packet.h"

namespace Utp3 {

class IncomingPacketBitmap {
public:
    // One acknowledgement packet: its type, the samples, the hole
    // description, the two numbers of the pass (for an Ack the newest number
    // received in order; for the selective kinds the low and high end) and
    // the pass's tag.
    using AckCallback = std::function<void(PktType, UserData, UserData, SequenceNumber,
                                           SequenceNumber, unsigned long)>;

    explicit IncomingPacketBitmap(const SocketConfig& config);
    IncomingPacketBitmap(const IncomingPacketBitmap&) = delete;
    IncomingPacketBitmap& operator=(const IncomingPacketBitmap&) = delete;

    class Writer {
    public:
        Writer(Writer&& other) noexcept;
        Writer& operator=(Writer&& other) noexcept;
        Writer(const Writer&) = delete;
        ~Writer() { Commit(); }

        // Records a received packet (header first). False when recording has
        // not started (no Syn or SynAck yet) or the number lies beyond the
        // window; a number already acknowledged counts as recorded.
        bool Record(const uint8_t* packet, size_t length);
        // Counts a packet the socket does not acknowledge.
        void CountOnly(const uint8_t* packet, size_t length);
        void Commit();

    private:
        friend class IncomingPacketBitmap;
        Writer(IncomingPacketBitmap* bitmap, int64_t time);
        void CountSample(const uint8_t* packet);
        bool InWindow(uint32_t distance) const;
        void SetBit(uint32_t distance);
        void Slide();

        IncomingPacketBitmap* bitmap_;
        SequenceNumber base_;
        bool started_;
        uint64_t start_;
        uint64_t end_;
        uint64_t packets_ = 0;
        int64_t time_;
        bool have_sample_ = false;
        uint32_t current_sample_ = 0;
        uint64_t current_count_ = 0;
    };

    Writer OpenWriter(int64_t time) { return Writer(this, time); }
    // The acknowledgement pass: true when it produced a packet.
    bool GenerateAck(int64_t now, int64_t interval, const AckCallback& callback);
    bool CopyBitsetToSack(uint64_t room, SequenceNumber highest, uint64_t first_word,
                          uint64_t last_word, UserData samples, const AckCallback& callback);
    void SetPacketSize(uint64_t size) { packet_size_.store(size); }
    // " holes=" and " drop=" (both reset).
    void PrintStats(std::ostream& out);
    void SetName(std::string name) { name_ = std::move(name); }

    SequenceNumber base() const { return base_.load(); }
    uint64_t ack_start() const { return ack_start_.load(); }
    uint64_t word_count() const { return word_count_; }
    uint64_t holes() const { return holes_.load(); }
    // The 48 bytes of samples every acknowledgement carries.
    std::array<uint8_t, kSamplesSize> Summary();

private:
    struct SampleRecord {
        uint32_t sample_id = 0;
        int64_t first_arrival = 0;
        int64_t last_arrival = 0;
        uint32_t count = 0;
    };

    std::atomic<uint32_t>& WordAt(uint64_t index) { return words_[index % word_count_]; }
    uint64_t Distance(uint64_t from, uint64_t to) const {
        return (to + word_count_ - from) % word_count_;
    }
    void AddSampleRun(uint32_t sample_id, uint64_t count, int64_t time);
    void RecomputeSummary();

    std::atomic<uint64_t> holes_{0};
    std::atomic<uint64_t> drop_{0};
    std::atomic<SequenceNumber> base_{0};
    std::atomic<bool> started_{false};
    uint64_t repeat_left_ = 0;
    int64_t last_ack_time_ = 0;
    uint64_t ack_count_ = 0;
    // Kept between writers.
    SequenceNumber writer_base_ = 0;
    bool writer_started_ = false;
    uint64_t writer_start_ = 0;
    // Newest first: samples_[newest_], then backwards.
    std::array<SampleRecord, 4> samples_{};
    size_t newest_sample_ = 0;
    size_t sample_count_ = 0;
    SpinRWLock summary_lock_;
    std::array<uint8_t, kSamplesSize> summary_{};
    std::atomic<uint64_t> ack_start_{0};
    std::atomic<uint64_t> write_end_{0};
    std::atomic<uint64_t> pending_{0};
    uint64_t word_count_;
    std::unique_ptr<std::atomic<uint32_t>[]> words_;
    uint64_t ack_repeat_times_;
    std::atomic<uint64_t> packet_size_;
    std::vector<uint8_t> hole_buffer_;
    std::string name_;
};

}  // namespace Utp3
