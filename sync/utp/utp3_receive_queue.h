// The reordering window of one stream (ReceiveDataQueue): arriving Data and
// Fin packets wait in a ring, one slot per sequence number, until every
// packet before them has come; Read then hands the in-order payloads to the
// user without copying them. The peer's SynAck starts the numbering.
//
// Threads: Insert and CommitWriter on the receive thread (one producer),
// without a hold: the producer writes only places at or beyond `frontier`,
// which Read never reaches. Read on the delivery thread under a read hold.
// The counters are atomic; PrintStats from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sync/util/arena/arena_span.h"
#include "sync/utp/utp3_circular_buffer.h"
#include "sync/utp/utp3_config.h"
#include "sync/utp/utp3_packet.h"
#include "sync/utp/utp3_raw_span.h"

namespace Utp3 {

// A received datagram; empty while its packet has not come.
struct RecvSlot {
    RawSpan span;
};

class ReceiveDataQueue {
public:
    using Writer = CircularBuffer<RecvSlot>::WriterView;

    // Insert's results: dropped; already delivered; stored into a hole;
    // stored as the newest (or the SynAck that starts the stream).
    enum Result : int {
        kDropped = 0,
        kDelivered = 1,
        kFilledHole = 2,
        kNewest = 3,
    };

    struct Delivery {
        // The payload (the packet less its header) and its span.
        RawSpan span;
        const uint8_t* data = nullptr;
        uint64_t length = 0;
    };
    struct ReadResult {
        bool ended = false;
        Delivery* first = nullptr;
        Delivery* last = nullptr;
    };

    explicit ReceiveDataQueue(const SocketConfig& config);
    ~ReceiveDataQueue();
    ReceiveDataQueue(const ReceiveDataQueue&) = delete;
    ReceiveDataQueue& operator=(const ReceiveDataQueue&) = delete;

    Writer MakeWriter() { return slots_.MakeWriterView(); }
    // Takes a Data, Fin or SynAck packet (header first). For a packet not
    // stored the span is released and the answer says whether it was
    // already covered (1: the sender is acknowledged) or not (0).
    int Insert(Writer& writer, ArenaSpan&& packet);
    // Publishes the writer's slots and moves `frontier` over the packets
    // that are now complete.
    void CommitWriter(Writer& writer);
    // The next in-order payloads: at most max_recv_bytes plus one packet.
    // The entries stay valid until the next Read.
    ReadResult Read();

    // " wnd=", " cap=", " ovr=", " und=", " acc=" (counters reset).
    void PrintStats(std::ostream& out);
    void SetName(std::string name) { name_ = std::move(name); }

    SequenceNumber frontier() const { return frontier_.load(); }
    SequenceNumber next_seq() const { return next_seq_.load(); }
    uint64_t overflow_count() const { return overflow_count_.load(); }
    uint64_t under_count() const { return under_count_.load(); }
    uint64_t accepted_count() const { return accepted_count_.load(); }
    uint64_t capacity() const { return slots_.capacity(); }

private:
    int Refuse(std::atomic<uint64_t>& counter, SequenceNumber seq);
    void AdvanceFrontier();

    CircularBuffer<RecvSlot> slots_;
    std::string name_;
    std::atomic<uint64_t> overflow_count_{0};
    std::atomic<uint64_t> under_count_{0};
    std::atomic<uint64_t> accepted_count_{0};
    // Producer state.
    SequenceNumber newest_seq_ = 0;
    std::atomic<bool> started_{false};
    // Consumer state.
    bool ended_ = false;
    uint64_t max_bytes_;
    std::vector<Delivery> delivery_;
    std::atomic<SequenceNumber> next_seq_{0};
    std::atomic<bool> delivering_{false};
    // Written by the producer, read by both.
    std::atomic<SequenceNumber> frontier_{0};
};

}  // namespace Utp3
