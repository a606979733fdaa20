// The busy share of a looping thread, measured from how long it waits: the
// thread marks the start and end of each wait, and every window of about one
// second yields a load between 0 and 1. Only the owning thread calls BeginWait
// and EndWait; GetLoad may be read from any thread without a lock (a reading
// taken mid-update may mix old and new values).
#pragma once

#include <atomic>
#include <cstdint>

class ThreadLoadMeter {
public:
    void BeginWait() { BeginWaitAt(Now()); }
    void EndWait() { EndWaitAt(Now()); }
    double GetLoad() const { return GetLoadAt(Now()); }

    // The same with the clock reading (microseconds) given by the caller.
    void BeginWaitAt(uint64_t now);
    void EndWaitAt(uint64_t now);
    double GetLoadAt(uint64_t now) const;

private:
    static uint64_t Now();

    std::atomic<uint64_t> wait_start_{0};
    std::atomic<uint64_t> busy_since_{0};
    uint64_t waited_ = 0;
    uint64_t window_start_ = 0;
    std::atomic<double> load_{0};
};
