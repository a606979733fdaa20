// The core's per-second activity record: the sums of every transfer's status,
// rebuilt once a second, from which the core decides whether data is moving.
//
// Threads: rebuilt on the core message thread under the core lock. The two
// activity counters are atomics because the transfers' own threads add to
// them and the user interface reads them from its threads.
#pragma once

#include <atomic>
#include <cstdint>

struct SyncActivity {
    static constexpr int kTotalCount = 10;

    // Bytes sent and received this second.
    uint64_t upload_bytes = 0;
    uint64_t download_bytes = 0;
    // Transfers that are sending / receiving data.
    std::atomic<uint32_t> upload_activity{0};
    std::atomic<uint32_t> download_activity{0};
    // Status sums the transfers report (files, sizes, peers).
    uint64_t totals[kTotalCount] = {};
    bool flag = false;
    // Process-wide byte counts since start.
    uint64_t total_uploaded = 0;
    uint64_t total_downloaded = 0;

    void Clear() {
        upload_bytes = 0;
        download_bytes = 0;
        upload_activity.store(0);
        download_activity.store(0);
        for (uint64_t& total : totals) total = 0;
        flag = false;
        total_uploaded = 0;
        total_downloaded = 0;
    }
};
