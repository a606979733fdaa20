/*
 * Moves block references between owning spans, plain raw spans and a batch that gives them back in
 * bulk. A raw span passed in comes back empty, so its reference cannot be given back twice.
 */
#include "sync/utp/utp3_raw_span.h"

#include <cstring>

namespace Utp3 {

RawSpan TakeRaw(ArenaSpan&& span) {
    uint8_t* data = span.data();
    const uint64_t size = span.size();
    if (data == nullptr) return RawSpan();
    if (span.block() != nullptr) return RawSpan{span.DetachArena(), data, size};
    Arena::Block* block = Arena::AllocBlock("rawSpan", size == 0 ? 1 : size);
    std::memcpy(block->data, data, size);
    block->useCount.fetch_add(1, std::memory_order_acq_rel);
    // No vector lists the block: its last reference frees it.
    Arena::Abandon(block);
    span.Reset();
    return RawSpan{block, block->data, size};
}

void Release(RawSpan& span) {
    if (span.block != nullptr) Arena::Drop(span.block);
    span = RawSpan();
}

ArenaSpan ToArenaSpan(RawSpan& span) {
    ArenaSpan adopted = ArenaSpan::AdoptArena(span.block, span.data, span.size);
    span = RawSpan();
    return adopted;
}

void ReleaseBatch::Add(RawSpan& span) {
    // The count belongs to one block, so a change of block settles the old one first: spans of A,
    // A, B drop two references on A in one step, then start counting for B.
    if (span.block != block_) {
        Flush();
        block_ = span.block;
    }
    if (block_ != nullptr) ++count_;
    span = RawSpan();
}

void ReleaseBatch::Flush() {
    if (block_ != nullptr && count_ != 0) Arena::Drop(block_, count_);
    block_ = nullptr;
    count_ = 0;
}

}  // namespace Utp3
