#include "sync/net/sync_discovery.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "sync/core/folder_key.h"

namespace {

struct ShareRegistry {
    std::mutex mutex;
    std::vector<std::shared_ptr<FolderKey>> keys;  // registration order
};

// Never destroyed: handlers on other threads may look a share up at exit.
ShareRegistry& Shares() {
    static ShareRegistry* registry = new ShareRegistry;
    return *registry;
}

}  // namespace

void SyncDiscovery::RegisterShare(const std::shared_ptr<FolderKey>& key) {
    if (!key) return;
    ShareRegistry& registry = Shares();
    std::lock_guard<std::mutex> hold(registry.mutex);
    registry.keys.push_back(key);
}

void SyncDiscovery::UnregisterShare(const std::shared_ptr<FolderKey>& key) {
    ShareRegistry& registry = Shares();
    std::lock_guard<std::mutex> hold(registry.mutex);
    auto found = std::find(registry.keys.begin(), registry.keys.end(), key);
    if (found != registry.keys.end()) registry.keys.erase(found);
}

std::shared_ptr<FolderKey> SyncDiscovery::FindByShareId(const ByteVector& shareId) {
    ShareRegistry& registry = Shares();
    std::lock_guard<std::mutex> hold(registry.mutex);
    for (const std::shared_ptr<FolderKey>& key : registry.keys)
        if (key->GetId() == shareId) return key;
    return nullptr;
}
