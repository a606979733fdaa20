// One history of one-way delay samples of the first-generation engine: the
// lowest sample of the last 13 minutes (the base, taken as the path's delay
// without queues) and the latest three samples less that base. Samples and
// the base are 32-bit microsecond clock differences and wrap, so they are
// compared by WrappingLess.
//
// Threads: none of its own; its engine's thread only.
#pragma once

#include <cstdint>

namespace Utp1 {

// a before b in wrapping 32-bit arithmetic.
inline bool WrappingLess(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>(b - a) < static_cast<uint32_t>(a - b);
}

class DelayHistory {
public:
    static constexpr int kCurrentSamples = 3;
    static constexpr int kBaseSlots = 13;
    // A base slot lasts longer than this many milliseconds.
    static constexpr uint64_t kSlotMs = 60000;

    void Clear(uint64_t now_ms);
    void Add(uint32_t sample, uint64_t now_ms);
    // Moves the base (and every base slot) by `delta`.
    void Shift(uint32_t delta);
    // The smallest of the current samples.
    uint32_t Value() const;

    uint32_t delay_base() const { return delay_base_; }

private:
    uint32_t delay_base_ = 0;
    uint32_t current_[kCurrentSamples] = {};
    int current_index_ = 0;
    uint32_t base_[kBaseSlots] = {};
    int base_index_ = 0;
    uint64_t base_step_ms_ = 0;
    bool initialised_ = false;
};

}  // namespace Utp1
