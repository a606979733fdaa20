// Per-thread disk statistics: how busy a thread is, how many bytes it read
// and wrote, and which kinds of disk work it did. The file handles count
// every read and write on the calling thread's record; an asynchronous
// transfer is counted on the record of the thread that started it. The disk
// pools sample the records of their workers once a second.
//
// Threads: the registry is guarded by one process-wide recursive mutex. A
// record is used by its own thread; the counter and the operation words are
// atomic, so the sampling thread and asynchronous completions may touch them
// too. A thread's record leaves the registry when the thread ends; whoever
// samples it keeps it alive through a shared reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "sync/util/load_meter.h"
#include "sync/util/speed_counter.h"

// Bits of Worker::Job::GetDiskOperation.
enum DiskOperation : uint32_t {
    kDiskOperationOther = 1,
    kDiskOperationHashing = 2,
    kDiskOperationRead = 4,
    kDiskOperationWrite = 8,
};

struct ThreadDiskStats {
    ThreadLoadMeter load;
    // Bytes written are the first (down) count, bytes read the second (up).
    SpeedCounter speed{false};
    // OR of the operation bits of the jobs run since the last sample.
    std::atomic<uint32_t> accumulated_operations{0};
    // The bits of the job running now; 0 between jobs.
    std::atomic<uint32_t> current_operation{0};
    // The operations seen in the last sample interval.
    std::atomic<uint32_t> last_operations{0};

    void AddRead(uint64_t bytes) { speed.Add(0, bytes); }
    void AddWritten(uint64_t bytes) { speed.Add(bytes, 0); }
    // Folds the counts into the moving average and rolls the operation words.
    void Sample();
};

// The calling thread's record, made on first use; valid while the thread runs.
ThreadDiskStats* GetDiskStatsForThread();
// The same record by shared reference, for a sampler on another thread.
std::shared_ptr<ThreadDiskStats> ShareDiskStatsForThread();
// Counts bytes on the record of the given thread (made when it has none),
// under the registry mutex, so the record cannot go meanwhile.
void AddDiskStatsForThread(std::thread::id thread, uint64_t read, uint64_t written);
