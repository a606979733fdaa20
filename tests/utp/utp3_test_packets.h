// Datagrams for the engine's queue tests, cut from one arena like the
// engine's own.
#pragma once

#include <cstdint>
#include <vector>

#include "sync/util/arena/arena_span.h"
#include "sync/util/arena/utp3_arena.h"
#include "sync/utp/utp3_packet.h"

// Builds ready-made datagrams for the queue tests. Make() writes the header and the filled payload
// into one span, and Data() and Ack() go through it with connection id 1.
class TestPackets {
public:
    TestPackets() : arena_("testPackets", 1 << 16) {}

    // The header, then `payload` bytes of `fill`.
    ArenaSpan Make(const Utp3::PacketHeader& header, size_t payload = 0, uint8_t fill = 0) {
        ArenaSpan span = ArenaSpan::Allocate(arena_, Utp3::kHeaderSize + payload);
        arena_.FlushPending();
        header.Write(span.data());
        for (size_t i = 0; i < payload; ++i) span.data()[Utp3::kHeaderSize + i] = fill;
        return span;
    }
    ArenaSpan Data(Utp3::SequenceNumber seq, size_t payload = 4, uint8_t fill = 0,
                   uint32_t sample = 0) {
        // The header holds the payload length in 16 bits, so payload must stay below 65536.
        ArenaSpan span =
            Make(Utp3::PacketHeader::Data(1, seq, static_cast<uint16_t>(payload)), payload, fill);
        // The sample id lies within the header bytes, so it has to be written after Make() or the
        // header would overwrite it.
        Utp3::WriteSampleId(span.data(), sample);
        return span;
    }
    ArenaSpan Ack(Utp3::PktType type, Utp3::SequenceNumber seq_a, Utp3::SequenceNumber seq_b) {
        return Make(Utp3::PacketHeader::Acknowledgement(type, 1, seq_a, seq_b, 0, 0));
    }

    Utp3::SpanAlloc& arena() { return arena_; }

private:
    Utp3::SpanAlloc arena_;
};
