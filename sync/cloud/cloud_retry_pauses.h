// How the pauses between a cloud request's attempts pass (CloudConnection):
// the blocking way waits (without `sleep`, on the core's CloudRequestStop,
// which ends the wait when the core stops), the asynchronous way arms a
// timer. Tests record them and let no time pass.
#pragma once

#include <cstdint>
#include <functional>

struct CloudRetryPauses {
    std::function<void(uint32_t ms)> sleep;
    std::function<uint64_t(uint32_t ms)> timer_delay_us = [](uint32_t ms) {
        return static_cast<uint64_t>(ms) * 1000;
    };
};
