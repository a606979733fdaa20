/*
 * Adds one transfer's figures into a running total, field by field.
 */
#include "sync/transfer/transfer_stats.h"

#include <algorithm>
#include <atomic>

void TransferStats::Add(const TransferStats& other) {
    down_remaining += other.down_remaining;
    up_remaining += other.up_remaining;
    // The speeds are plain integers read by other threads during the sum, so each addition is
    // atomic; relaxed order suffices as no other field depends on them.
    std::atomic_ref<uint32_t>(down_speed).fetch_add(other.down_speed, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(up_speed).fetch_add(other.up_speed, std::memory_order_relaxed);
    // Times left of 30 and 50 give 50, not 80.
    down_eta = std::max(down_eta, other.down_eta);
    up_eta = std::max(up_eta, other.up_eta);
    down_transferred += other.down_transferred;
    up_transferred += other.up_transferred;
    files_downloaded += other.files_downloaded;
    disconnects += other.disconnects;
    last_sync_completed = std::max(last_sync_completed, other.last_sync_completed);
    ever_connected = ever_connected || other.ever_connected;
    online_peers += other.online_peers;
    busy_peers += other.busy_peers;
}
