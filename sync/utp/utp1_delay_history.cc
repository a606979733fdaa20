/*
 * Tracks a wrapping minimum over 13 time slots and stores the latest samples as their distance
 * above it, so that Value() gives the recent delay without the offset between the two clocks.
 */
#include "sync/utp/utp1_delay_history.h"

namespace Utp1 {

void DelayHistory::Clear(uint64_t now_ms) {
    *this = DelayHistory();
    base_step_ms_ = now_ms;
}

void DelayHistory::Add(uint32_t sample, uint64_t now_ms) {
    if (!initialised_) {
        for (uint32_t& slot : base_) slot = sample;
        delay_base_ = sample;
        initialised_ = true;
    }
    if (WrappingLess(sample, base_[base_index_])) base_[base_index_] = sample;
    if (WrappingLess(sample, delay_base_)) delay_base_ = sample;
    // The base was lowered first, so this cannot wrap: with base 100, a sample of 90 makes the
    // base 90 and stores 0.
    current_[current_index_] = sample - delay_base_;
    current_index_ = (current_index_ + 1) % kCurrentSamples;
    if (now_ms - base_step_ms_ > kSlotMs) {
        base_step_ms_ = now_ms;
        base_index_ = (base_index_ + 1) % kBaseSlots;
        base_[base_index_] = sample;
        // The slot just overwritten may have held the minimum, so the base is searched for afresh.
        delay_base_ = base_[0];
        for (uint32_t slot : base_) {
            if (WrappingLess(slot, delay_base_)) delay_base_ = slot;
        }
    }
}

void DelayHistory::Shift(uint32_t delta) {
    for (uint32_t& slot : base_) slot += delta;
    delay_base_ += delta;
}

uint32_t DelayHistory::Value() const {
    uint32_t value = current_[0];
    for (uint32_t sample : current_) {
        if (sample < value) value = sample;
    }
    return value;
}

}  // namespace Utp1
