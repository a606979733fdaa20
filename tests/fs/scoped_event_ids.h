// A counter that stands in for the core's event numbers while the object
// lives: entries signed as this device's (a local change, a deletion) are
// stamped with the next one.
#pragma once

#include <atomic>
#include <cstdint>

#include "sync/fs/sync_file_entry.h"

class ScopedEventIds {
public:
    ScopedEventIds() {
        SyncFileEntry::SetEventIdSource([]() -> int64_t {
            static std::atomic<int64_t> next{0};
            return ++next;
        });
    }
    ~ScopedEventIds() { SyncFileEntry::SetEventIdSource(nullptr); }
    ScopedEventIds(const ScopedEventIds&) = delete;
    ScopedEventIds& operator=(const ScopedEventIds&) = delete;
};
