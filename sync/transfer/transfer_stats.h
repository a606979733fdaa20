// The figures of one transfer as one record, and the core's totals of all
// transfers, which the core empties and sums up again once a second.
//
// Threads: filled on the core message thread; the user interface reads the
// totals' speeds from other threads, so they are added atomically.
#pragma once

#include <cstdint>

struct TransferStats {
    uint64_t down_remaining = 0;
    uint64_t up_remaining = 0;
    uint32_t down_speed = 0;
    uint32_t up_speed = 0;
    int64_t down_eta = 0;
    int64_t up_eta = 0;
    uint64_t down_transferred = 0;
    uint64_t up_transferred = 0;
    uint64_t files_downloaded = 0;
    uint64_t disconnects = 0;
    uint64_t progress_down = 0;
    uint64_t up_work_total = 0;
    uint64_t up_work_left = 0;
    int64_t last_sync_completed = 0;
    bool ever_connected = false;
    int32_t online_peers = 0;
    int32_t busy_peers = 0;

    // Amounts and counts are summed; the times left and the last completed
    // sync take the larger value; the progress and upload-work figures of
    // one folder mean nothing summed and stay as they are.
    void Add(const TransferStats& other);
};
