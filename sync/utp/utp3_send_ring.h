// What lies between one stream and one send thread of the engine: the send
// ring of ready datagram descriptors, the send slot through which a
// transmit run fills it under grants, and the release of the memory of sent
// datagrams. Also the stream's queue of received acknowledgements
// (AckInQueue), which the transmit run drains.
//
// Datagram memory is never copied: entries point into the arena spans of
// the send queue and the acknowledgement queue, and the ring keeps their
// blocks alive with use counts gathered per block.
//
// Threads: a send ring has one producer (the transmit run on the dispatch
// thread: OpenSlot, the slot, Discard) and one consumer (its send thread:
// PeekBatch, MarkSent). The producer releases memory only for entries
// counted in sent_total. The AckInQueue is filled by the receive thread
// through a writer and drained by the dispatch thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <string>

#include "sync/utp/utp3_ack_queue.h"
#include "sync/utp/utp3_circular_buffer.h"
#include "sync/utp/utp3_config.h"
#include "sync/utp/utp3_engine.h"
#include "sync/utp/utp3_raw_span.h"

namespace Utp3 {

class SendRing;

// One transmit run's handle on a send ring.
class SendSlot {
public:
    enum AppendResult : int {
        kAppended = 0,
        // The grant is used up: the slot published and is finished.
        kGrantUsed = 1,
        // The ring is full: the run drops this slot.
        kNoRoom = 2,
    };

    SendSlot(SendSlot&& other) noexcept;
    SendSlot& operator=(SendSlot&&) = delete;
    SendSlot(const SendSlot&) = delete;
    ~SendSlot() { Finish(); }

    // `block` is the arena block of the datagram's memory (null for memory
    // the caller keeps alive itself).
    int Append(const uint8_t* data, size_t length, Arena::Block* block);
    // Records the gathered references, publishes and detaches.
    void Finish();
    void AddCounts(const SendSlot& other);

    bool no_room = false;
    uint64_t packets = 0;
    uint64_t data_packets = 0;
    uint64_t bytes = 0;

private:
    friend class SendRing;
    SendSlot(SendRing* ring, uint64_t budget);
    void RecordGathered();

    SendRing* ring_;
    Arena::Block* current_ = nullptr;
    uint64_t gathered_ = 0;
    uint64_t quota_ = 0;
    bool finished_ = true;
    uint64_t grant_limit_;
    uint64_t budget_;
};

class SendRing {
public:
    // Entries for `peer`; `ack_source` is the stream's acknowledgement queue
    // for the ring of send thread 0, null for the others.
    SendRing(const SocketConfig& config, const ContextConfig& context, const SockAddr& peer,
             SendAckQueue* ack_source, size_t index);
    ~SendRing();
    SendRing(const SendRing&) = delete;
    SendRing& operator=(const SendRing&) = delete;

    // Releases the memory of what was sent, then makes a slot for a run that
    // allows `budget` entries; the ring of thread 0 first takes the newest
    // acknowledgements once the last ones it took have been sent.
    SendSlot OpenSlot(uint64_t budget);
    // Counts every entry still in the ring as sent and releases them all.
    void Discard();

    // The send thread's side: the entries from head up to tail, or to the end
    // of the storage when tail has wrapped.
    struct Batch {
        const SendMessage* first = nullptr;
        size_t count = 0;
    };
    Batch PeekBatch();
    void MarkSent(size_t count);

    uint64_t sent_total() const { return sent_total_.load(std::memory_order_acquire); }
    uint64_t released_total() const { return released_total_; }
    uint64_t capacity() const { return ring_.capacity(); }
    uint64_t Size() const { return ring_.Size(); }
    size_t index() const { return index_; }
    // Blocks still held for entries not yet released.
    size_t span_holders() const { return span_holders_.size(); }

private:
    friend class SendSlot;
    struct SpanHolder {
        Arena::Block* block;
        uint64_t held;
    };

    void WriteEntry(const uint8_t* data, size_t length);
    void Publish();
    void ReleaseSent();

    CircularBuffer<SendMessage> ring_;
    SocketConfig config_;
    SockAddr peer_;
    std::atomic<uint64_t> sent_total_{0};
    uint64_t published_ = 0;
    uint64_t write_pos_ = 0;
    uint64_t released_total_ = 0;
    std::deque<SpanHolder> span_holders_;
    SendAckQueue* ack_source_;
    uint64_t published_since_acks_ = 0;
    size_t index_;
    std::string name_;
};

// A received acknowledgement waiting for the transmit run.
struct AckIncomingPacket {
    RawSpan span;
    // The datagram's header (inside the span).
    const uint8_t* header = nullptr;
};

class AckInQueue {
public:
    using Writer = CircularBuffer<AckIncomingPacket>::WriterView;

    AckInQueue(uint64_t capacity, uint64_t max_capacity) : items_(capacity, max_capacity) {}
    ~AckInQueue();
    AckInQueue(const AckInQueue&) = delete;
    AckInQueue& operator=(const AckInQueue&) = delete;

    Writer MakeWriter() { return items_.MakeWriterView(); }
    // Appends a received acknowledgement (header first); false, with the
    // span released, when the queue is full.
    bool Push(Writer& writer, ArenaSpan&& packet);
    // Processes, newest first, the acknowledgements that still say something
    // new (and every Reset); consumes them all. The number processed.
    uint64_t Drain(const std::function<void(const AckIncomingPacket&)>& callback);
    // "maxCnt=" and the most processed by one drain since the last call.
    void PrintStats(std::ostream& out);

private:
    CircularBuffer<AckIncomingPacket> items_;
    std::atomic<uint64_t> max_count_{0};
};

}  // namespace Utp3
