// The per-folder files controller, as far as the core drives it: stopping it
// at shutdown and counting live controllers, which must all be gone when the
// core is destroyed.
//
// Threads: core message thread (under the core lock); the live count from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>

class SyncFilesController {
public:
    SyncFilesController() { live_count_.fetch_add(1); }
    SyncFilesController(const SyncFilesController&) = delete;
    SyncFilesController& operator=(const SyncFilesController&) = delete;
    virtual ~SyncFilesController() { live_count_.fetch_sub(1); }

    virtual void Stop() {}

    static int64_t GetLiveCount() { return live_count_.load(); }

private:
    static inline std::atomic<int64_t> live_count_{0};
};
