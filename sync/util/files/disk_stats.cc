/*
 * Keeps a record of disk work per thread in a process-wide map and rolls its operation bits over
 * at each sample. A thread reaches its own record through a thread-local holder, so it takes the
 * mutex only when that holder is made or destroyed. Counting for a given thread id looks the
 * record up under the mutex each time.
 */
#include "sync/util/files/disk_stats.h"

#include <map>
#include <mutex>

namespace {

struct DiskStatsRegistry {
    std::recursive_mutex mutex;
    std::map<std::thread::id, std::shared_ptr<ThreadDiskStats>> records;
};

DiskStatsRegistry& GetDiskStatsRegistry() {
    static DiskStatsRegistry* registry = new DiskStatsRegistry();  // used until the process ends
    return *registry;
}

// The caller holds the registry mutex. Bytes counted for a thread before it first asks for its
// record create the record, and the thread then picks up that same one.
std::shared_ptr<ThreadDiskStats> FindOrMake(DiskStatsRegistry& registry, std::thread::id thread) {
    std::shared_ptr<ThreadDiskStats>& record = registry.records[thread];
    if (!record) record = std::make_shared<ThreadDiskStats>();
    return record;
}

// The calling thread's record; it leaves the registry when the thread ends.
class ThreadRecord {
public:
    ThreadRecord() : thread_(std::this_thread::get_id()) {
        DiskStatsRegistry& registry = GetDiskStatsRegistry();
        std::lock_guard<std::recursive_mutex> lock(registry.mutex);
        record_ = FindOrMake(registry, thread_);
    }
    ~ThreadRecord() {
        DiskStatsRegistry& registry = GetDiskStatsRegistry();
        std::lock_guard<std::recursive_mutex> lock(registry.mutex);
        auto it = registry.records.find(thread_);
        if (it != registry.records.end() && it->second == record_) registry.records.erase(it);
    }
    const std::shared_ptr<ThreadDiskStats>& Get() const { return record_; }

private:
    const std::thread::id thread_;
    std::shared_ptr<ThreadDiskStats> record_;
};

const std::shared_ptr<ThreadDiskStats>& ThisThreadRecord() {
    thread_local ThreadRecord record;
    return record.Get();
}

}  // namespace

void ThreadDiskStats::Sample() {
    speed.Update();
    // The running job's bits are not cleared here, so a long job shows in each sample. With 4
    // running and 2 accumulated this stores 6, then 4 at the next sample if nothing else ran.
    last_operations.store(current_operation.load() | accumulated_operations.exchange(0));
}

ThreadDiskStats* GetDiskStatsForThread() {
    return ThisThreadRecord().get();
}

std::shared_ptr<ThreadDiskStats> ShareDiskStatsForThread() {
    return ThisThreadRecord();
}

void AddDiskStatsForThread(std::thread::id thread, uint64_t read, uint64_t written) {
    if (read == 0 && written == 0) return;
    DiskStatsRegistry& registry = GetDiskStatsRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    FindOrMake(registry, thread)->speed.Add(written, read);
}
