// Feeds arbitrary bytes, as a damaged disk or a crash leaves them, to the
// readers of the agent's history cache: bit 0 of the first byte chooses an
// events file (read against an index entry the next bytes fill) or the
// metadata file. Whatever they hold, the cache's index agrees with the
// records it kept, and the metadata's lists hold only valid files.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sync/management/events_cache.h"
#include "sync/management/mc_event_handler.h"
#include "sync/util/benc_entity.h"

namespace {

void CheckFile(const uint8_t* data, size_t size) {
    if (size < 3) return;
    BencodedDict item;
    item.SetText("file_name", "clienthistorycache/clienthistory1.dat");
    item.SetInt64("first_id", data[0]);
    item.SetInt64("last_id", data[0] + data[1]);
    item.SetInt64("total_events", data[1] + 1);
    auto cache = std::make_shared<EventsCache>(EventsJobSubmitter(), item);
    const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    cache->OnLoaded(bytes);
    std::deque<CachedEvent> events;
    if (cache->IsInMemory()) {
        cache->GetEvents(&events, 0);
        if (events.size() != cache->GetTotalEvents()) __builtin_trap();
        for (const CachedEvent& event : events)
            if (static_cast<uint64_t>(event->GetInt64("id", 0)) < cache->GetFirstId())
                __builtin_trap();
        cache->RemoveEvents(events.size() / 2);
        if (cache->GetTotalEvents() != events.size() - events.size() / 2) __builtin_trap();
        cache->RemoveOlderThan(cache->GetLastTime());
    }
}

void CheckMetadata(const uint8_t* data, size_t size) {
    MCEventHandler::Services services;
    services.storage_path = "/nonexistent";
    auto handler = std::make_shared<MCEventHandler>(std::move(services));
    handler->Init();
    handler->OnMetadataLoaded(std::string(reinterpret_cast<const char*>(data), size));
    std::lock_guard<std::recursive_mutex> hold(handler->GetMutex());
    const bool cached = handler->GetLists().CountEvents(EventsCacheLists::kBoth) != 0;
    for (size_t list = 0; list < EventsCacheLists::kLists; ++list) {
        for (const auto& cache : handler->GetLists().GetList(list)) {
            // Only the cache's own files, and numbers that follow them.
            if (cache->GetFileName().find("..") != std::string::npos) __builtin_trap();
            if (cache->GetFileName().rfind("clienthistorycache/", 0) != 0) __builtin_trap();
            if (cached &&
                handler->GetNextEventId() <= handler->GetLists().GetList(list).back()->GetLastId())
                __builtin_trap();
        }
    }
    handler->Save();
}

}  // namespace

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        CheckMetadata(data + 1, size - 1);
    else
        CheckFile(data + 1, size - 1);
    return 0;
}
#endif
