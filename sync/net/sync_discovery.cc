#include "sync/net/sync_discovery.h"

#include <algorithm>

#include "sync/core/folder_key.h"

void SyncDiscovery::RegisterShare(const std::shared_ptr<FolderKey>& key) {
    if (!key) return;
    std::lock_guard<std::mutex> hold(mutex_);
    shares_.push_back(key);
}

void SyncDiscovery::UnregisterShare(const std::shared_ptr<FolderKey>& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = std::find(shares_.begin(), shares_.end(), key);
    if (found != shares_.end()) shares_.erase(found);
}

std::shared_ptr<FolderKey> SyncDiscovery::FindByShareId(const ByteVector& share_id) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::shared_ptr<FolderKey>& key : shares_)
        if (key->GetId() == share_id) return key;
    return nullptr;
}
