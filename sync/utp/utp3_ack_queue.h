// The acknowledgement packets of one stream waiting for a send thread
// (SendAckQueue). Every acknowledgement pass writes its packets, tagged with
// the pass, into arena spans of the packet size; the transmit step takes the
// newest pass for send thread 0, and older packets no send thread has taken
// are thereby superseded.
//
// Threads: one producer (the acknowledgement pass) through a Writer, one
// consumer (the transmit step) through TakeNewest and Clear; the ring has a
// fixed capacity and never grows. PrintStats and lost() from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>

#include "sync/util/arena/utp3_arena.h"
#include "sync/utp/utp3_circular_buffer.h"
#include "sync/utp/utp3_config.h"
#include "sync/utp/utp3_engine.h"
#include "sync/utp/utp3_packet.h"
#include "sync/utp/utp3_raw_span.h"

namespace Utp3 {

struct AckSlot {
    RawSpan span;
    uint64_t length = 0;
    // The acknowledgement pass that made the packet.
    uint64_t tag = 0;
};

// The wire's sequence numbers of an acknowledgement built from the two
// numbers of the acknowledgement pass: a cumulative Ack carries its number
// in seq_b, the selective kinds carry them in order.
void AckWireNumbers(PktType type, SequenceNumber s1, SequenceNumber s2, SequenceNumber* seq_a,
                    SequenceNumber* seq_b);

class SendAckQueue {
public:
    explicit SendAckQueue(const SocketConfig& config);
    ~SendAckQueue();
    SendAckQueue(const SendAckQueue&) = delete;
    SendAckQueue& operator=(const SendAckQueue&) = delete;

    // The producer's handle for one pass: packets it cannot add (queue full,
    // or parts larger than a packet) are counted as lost when it ends.
    class Writer {
    public:
        Writer(Writer&& other) noexcept
            : queue_(std::exchange(other.queue_, nullptr)),
              view_(std::move(other.view_)),
              lost_(other.lost_) {}
        Writer& operator=(Writer&&) = delete;
        ~Writer();
        bool AddAck(PktType type, UserData samples, UserData holes, SequenceNumber seq_a,
                    SequenceNumber seq_b, uint64_t tag, uint16_t conn_id);

    private:
        friend class SendAckQueue;
        explicit Writer(SendAckQueue* queue);

        SendAckQueue* queue_;
        CircularBuffer<AckSlot>::WriterView view_;
        uint64_t lost_ = 0;
    };
    Writer MakeWriter() { return Writer(this); }

    // The packets of the newest pass, under a read hold of the ring for as
    // long as the view lives. Consume gives the first packets up once a send
    // ring has taken them.
    class Newest {
    public:
        Newest(Newest&& other) noexcept
            : queue_(std::exchange(other.queue_, nullptr)),
              first_(other.first_),
              count_(other.count_) {}
        Newest(const Newest&) = delete;
        Newest& operator=(const Newest&) = delete;
        ~Newest();

        size_t size() const { return count_; }
        const AckSlot& at(size_t index) const;
        void Consume(size_t count);

    private:
        friend class SendAckQueue;
        Newest(SendAckQueue* queue, uint64_t first, size_t count);

        SendAckQueue* queue_;
        uint64_t first_;
        size_t count_;
    };
    Newest TakeNewest();
    void Clear();

    void SetPacketSize(uint64_t size) { packet_size_.store(size); }
    // "lost=" and the packets lost since the last call.
    void PrintStats(std::ostream& out);
    uint64_t capacity() const { return slots_.capacity(); }
    uint64_t Size() const { return slots_.Size(); }

private:
    // Releases `count` slots from head and moves head past them.
    void ReleaseFront(uint64_t count);

    CircularBuffer<AckSlot> slots_;
    std::atomic<uint64_t> packet_size_;
    SpanAlloc arena_;
    std::atomic<uint64_t> lost_count_{0};
};

}  // namespace Utp3
