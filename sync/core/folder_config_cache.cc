/*
 * Carries the folder configurations through the state file: Load replaces the process-wide list
 * with a copy free of repeats, and Save writes that list out again.
 */
#include "sync/core/folder_config_cache.h"

#include <mutex>
#include <set>
#include <string>

#include "sync/util/sync_serializer.h"

namespace {

std::mutex g_mutex;
BencodedList g_configs;

std::string Encoded(const BencEntity& entity) {
    SyncSerializer out;
    out.AppendEntity(entity);
    std::string bytes;
    out.CopyTo(&bytes);
    return bytes;
}

}  // namespace

void FolderConfigCache::Save(SyncSerializer& out) {
    std::lock_guard<std::mutex> hold(g_mutex);
    out.AppendString("folder_configs");
    out.AppendEntity(g_configs);
}

void FolderConfigCache::Load(const BencodedDict& state) {
    BencodedList configs;
    if (const BencodedList* stored = state.GetList("folder_configs")) {
        std::set<std::string> seen;
        for (size_t i = 0; i < stored->GetCount(); ++i) {
            BencEntity copy = *stored->GetAt(i);
            // Entries are the same when their serialized bytes match; the first one stays in its
            // place.
            if (seen.insert(Encoded(copy)).second) configs.Append(copy);
        }
    }
    // The list is complete before the lock is taken; a state without one empties the cache.
    std::lock_guard<std::mutex> hold(g_mutex);
    g_configs = std::move(configs);
}

void FolderConfigCache::CacheLiveConfigs() {
    // No live configuration registers before the configuration client exists.
}
