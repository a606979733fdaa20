/*
 * Keeps the folder entries in one list behind a mutex, and the incoming checks in a second list
 * without one. Calls that reach the folders copy the member pointers with GetRegistry and walk the
 * copy, so the mutex is free while members run and they can use the registry themselves. Lookups
 * by folder id search member entries and key-only entries alike. Pending checks are held by shared
 * pointers until they are taken off or released.
 */
#include "sync/net/sync_discovery.h"

#include <algorithm>
#include <utility>

#include "sync/keys/folder_key.h"
#include "sync/util/benc_entity.h"

SyncDiscovery::SyncDiscovery() = default;

SyncDiscovery::~SyncDiscovery() {
    CloseAllPending();
}

void SyncDiscovery::TickAll() {
    for (SyncDiscoveryMember* member : GetRegistry()) member->Tick();
    if (after_tick_) after_tick_();
}

void SyncDiscovery::ResetAll() {
    for (SyncDiscoveryMember* member : GetRegistry()) member->ResetLanPingCount();
}

bool SyncDiscovery::HandleLanPacket(const BencEntity& packet, const PacketSource& source) {
    const BencodedDict* dict = packet.AsDict();
    if (dict == nullptr) return false;
    bool taken = false;
    // There is no early exit: the packet still goes to the remaining members after one has taken
    // it.
    for (SyncDiscoveryMember* member : GetRegistry())
        if (member->HandleLanPacket(*dict, source)) taken = true;
    return taken;
}

bool SyncDiscovery::AnyUsesTracker() const {
    for (SyncDiscoveryMember* member : GetRegistry())
        if (member->UsesTracker()) return true;
    return false;
}

void SyncDiscovery::Register(SyncDiscoveryMember* member) {
    if (member == nullptr) return;
    std::lock_guard<std::mutex> hold(mutex_);
    // The key is copied here, so FindByShareId goes on finding the key the member had at
    // registration. GetFolderKey runs under the mutex and must not call back into the registry.
    entries_.push_back({member, member->GetFolderKey()});
}

void SyncDiscovery::Unregister(SyncDiscoveryMember* member) {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [member](const Entry& entry) { return entry.member == member; }),
                   entries_.end());
}

std::vector<SyncDiscoveryMember*> SyncDiscovery::GetRegistry() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<SyncDiscoveryMember*> members;
    for (const Entry& entry : entries_)
        if (entry.member != nullptr) members.push_back(entry.member);
    return members;
}

void SyncDiscovery::RegisterShare(const std::shared_ptr<FolderKey>& key) {
    if (!key) return;
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.push_back({nullptr, key});
}

void SyncDiscovery::UnregisterShare(const std::shared_ptr<FolderKey>& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Matches the key object, not the folder id, and erases one entry: a key registered twice
    // needs two calls.
    auto found = std::find_if(entries_.begin(), entries_.end(), [&key](const Entry& entry) {
        return entry.member == nullptr && entry.key == key;
    });
    if (found != entries_.end()) entries_.erase(found);
}

std::shared_ptr<FolderKey> SyncDiscovery::FindByShareId(const ByteVector& share_id) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const Entry& entry : entries_)
        if (entry.key && entry.key->GetId() == share_id) return entry.key;
    return nullptr;
}

void SyncDiscovery::AddPending(std::shared_ptr<PendingTunnelCheck> check) {
    if (check) pending_.push_back(std::move(check));
}

std::shared_ptr<PendingTunnelCheck> SyncDiscovery::TakePending(const PendingTunnelCheck* check) {
    std::shared_ptr<PendingTunnelCheck> taken;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->get() == check) {
            if (!taken) taken = *it;
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void SyncDiscovery::CloseAllPending() {
    std::vector<std::shared_ptr<PendingTunnelCheck>> pending;
    // Release takes a check off pending_, which would disturb a walk over that list. After the
    // swap the walk has its own list, whose pointers keep each check alive through its Release.
    pending.swap(pending_);
    for (const auto& check : pending) check->Release();
}
