// What a folder scan hands to each job it starts: its flags, the priority its
// jobs run at when it names one, and the state every job of the scan shares
// (the scan's history record; null for a scan that keeps none).
//
// Threads: a plain value, copied into each job.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "sync/fs/scan_history.h"

struct ScanRequest {
    uint32_t flags = 0;
    std::optional<int32_t> priority;
    std::shared_ptr<SharedScanState> scan;

    // The scan was cancelled: its jobs have nothing more to do.
    bool IsCancelled() const {
        return scan && scan->record.status == ScanHistoryRecord::kInterrupted;
    }
};
