// The independent reasons for which synchronisation is paused or stopped.
// SyncManager keeps one set for stopping and one for pausing; each reason may
// carry a time limit in seconds and the action that lifts it when the limit
// runs out. The once-a-second tick counts the limits down.
//
// Threads: no lock of its own. Touched only under the core lock (the tick runs
// on the core message thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>

class SuspendState {
public:
    // Who asked. kAny only in queries.
    enum Source : int32_t {
        kAny = 0,
        kUser = 1,
        kManagementServer = 2,
        kLocalApi = 3,
        kBandwidthSchedule = 4,
        kNetworkChange = 5,
    };
    using Action = std::function<void(Source)>;

    // Adds the source. A source already present keeps its entry (and its
    // time limit) unchanged. seconds <= 0: no time limit.
    void Set(Source source, int32_t seconds, Action on_expiry);
    // Removes the source and destroys its action; absent sources are ignored.
    void Remove(Source source);
    // kAny: whether any source is set.
    bool IsSet(Source source) const;
    // Exactly one source is set and it is this one (any single one for kAny).
    bool IsOnlySource(Source source) const;
    // Remaining seconds; 0 for a source without limit; -1 when not set.
    int32_t GetValue(Source source) const;
    // Counts every limit down by one second. Actions of the sources whose
    // limit reached 0 run after the walk, in source order, so they may change
    // the set (they normally remove their own source).
    void Tick();

    bool Empty() const { return entries_.empty(); }
    size_t Size() const { return entries_.size(); }

private:
    struct Entry {
        int32_t remaining = 0;
        Action action;
    };
    std::map<Source, Entry> entries_;
};
