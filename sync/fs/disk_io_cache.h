// The disk read cache; only its size rule exists so far.
//
// Threads: made at start by the core.
#pragma once

#include <algorithm>
#include <cstdint>

class DiskIOCache {
public:
    static constexpr uint64_t kMiB = 1048576;
    static constexpr uint64_t kFloor = 50 * kMiB;

    explicit DiskIOCache(uint64_t limit) : limit_(limit) {}

    // min(configured, max(50 MiB, 20 % of memory)); a configured size of at
    // most 50 MiB is used as it is.
    static uint64_t LimitFor(uint64_t configuredMiB, uint64_t physicalMemory) {
        uint64_t configured = configuredMiB * kMiB;
        if (configured <= kFloor) return configured;
        return std::min(configured, std::max(kFloor, physicalMemory / 5));
    }
    uint64_t GetLimit() const { return limit_; }

private:
    uint64_t limit_;
};
