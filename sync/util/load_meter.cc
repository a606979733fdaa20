/*
 * Adds up the waits of a thread and, at the first wait end at least one second into a window,
 * stores the busy share and opens the next window. Readers get that stored share unless the
 * present wait or busy stretch has outlasted a window.
 */
#include "sync/util/load_meter.h"

#include "sync/util/posix/thrsync_posix.h"

namespace {
constexpr uint64_t kWindowUs = 1000000;
}  // namespace

uint64_t ThreadLoadMeter::Now() {
    return GetMicroseconds();
}

void ThreadLoadMeter::BeginWaitAt(uint64_t now) {
    wait_start_ = now;
    busy_since_ = 0;
}

void ThreadLoadMeter::EndWaitAt(uint64_t now) {
    uint64_t this_wait = 0;
    if (wait_start_ != 0) {
        this_wait = now - wait_start_;
        waited_ += this_wait;
    }
    if (now - window_start_ >= kWindowUs) {
        // Zero means no window has begun yet: this call only opens one.
        if (window_start_ != 0) {
            uint64_t window = now - window_start_;
            if ((this_wait >= kWindowUs && window >= 2 * kWindowUs) || waited_ > window) {
                load_ = 0;
            } else {
                // A window of 1,200,000 with 300,000 waited gives 0.75. The waited_ > window test
                // above keeps this unsigned subtraction from wrapping.
                load_ = static_cast<double>(window - waited_) / static_cast<double>(window);
            }
        }
        waited_ = 0;
        window_start_ = now;
    }
    wait_start_ = 0;
    busy_since_ = now;
}

double ThreadLoadMeter::GetLoadAt(uint64_t now) const {
    uint64_t busy_since = busy_since_;
    uint64_t wait_start = wait_start_;
    if (busy_since != 0 && now - busy_since > kWindowUs) return 1;
    if (busy_since == 0 && now - wait_start > kWindowUs) return 0;
    return load_;
}
