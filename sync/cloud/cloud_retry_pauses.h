// How the pauses between a cloud request's attempts pass (CloudConnection):
// the blocking way sleeps, the asynchronous way arms a timer. Tests record
// them and let no time pass.
#pragma once

#include <cstdint>
#include <functional>

#include "sync/util/posix/util_posix.h"

struct CloudRetryPauses {
    std::function<void(uint32_t ms)> sleep = [](uint32_t ms) { SleepMs(ms); };
    std::function<uint64_t(uint32_t ms)> timer_delay_us = [](uint32_t ms) {
        return static_cast<uint64_t>(ms) * 1000;
    };
};
