// The core's side of peer discovery: the registry of every folder's
// discovery (SyncDiscoveryMember, made by the discovery layer), through which
// the once-a-second tick, local-network pings and the triage of incoming
// connections reach the folders, and the list of incoming connection checks
// that no peer has adopted yet. Shares may also be registered by key alone,
// for a folder whose encryption handshakes must find its key without a
// discovery. One per core, owned by the manager and reached through the run
// context: a share registered by one core is never offered to a peer of
// another.
//
// Threads: core message thread (under the core lock), except FindByShareId,
// which the encryption handlers call from other threads: the registry has
// its own mutex, which registration takes too. The walks of the core thread
// read the list without it, as only that thread changes it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/logging/repeated_lines.h"

class BencEntity;
class BencodedDict;
class ByteVector;
class FolderKey;
struct PacketSource;

// One folder's discovery as the registry reaches it.
class SyncDiscoveryMember {
public:
    virtual ~SyncDiscoveryMember() = default;
    virtual const std::shared_ptr<FolderKey>& GetFolderKey() const = 0;
    // The once-a-second step.
    virtual void Tick() = 0;
    // True when the packet was a ping for this folder.
    virtual bool HandleLanPacket(const BencodedDict& packet, const PacketSource& source) = 0;
    // The folder is pinged on the local network again, as after its start.
    virtual void ResetLanPingCount() = 0;
    // The folder asks trackers for peers and has room for more.
    virtual bool UsesTracker() const = 0;
};

// An incoming connection check waiting for a peer to adopt it.
class PendingTunnelCheck {
public:
    virtual ~PendingTunnelCheck() = default;
    // Closes the connection and takes it off the pending list.
    virtual void Release() = 0;
};

class SyncDiscovery {
public:
    SyncDiscovery();
    ~SyncDiscovery();
    SyncDiscovery(const SyncDiscovery&) = delete;
    SyncDiscovery& operator=(const SyncDiscovery&) = delete;

    // Every folder's Tick in registration order, then `after_tick` (the
    // local-network ping batch) when set.
    void TickAll();
    void SetAfterTick(std::function<void()> after_tick) { after_tick_ = std::move(after_tick); }
    // Every folder is pinged on the local network again after a reload.
    void ResetAll();
    // Offers a local-network packet that parsed to a dictionary to every
    // folder; true when one took it.
    bool HandleLanPacket(const BencEntity& packet, const PacketSource& source);
    bool AnyUsesTracker() const;

    void Register(SyncDiscoveryMember* member);
    void Unregister(SyncDiscoveryMember* member);
    // A copy of the folders in registration order.
    std::vector<SyncDiscoveryMember*> GetRegistry() const;

    void RegisterShare(const std::shared_ptr<FolderKey>& key);
    void UnregisterShare(const std::shared_ptr<FolderKey>& key);
    // The key of the first registered folder or share whose folder id has
    // exactly these bytes; empty when none has.
    std::shared_ptr<FolderKey> FindByShareId(const ByteVector& share_id) const;

    // The pending incoming checks (core message thread only).
    void AddPending(std::shared_ptr<PendingTunnelCheck> check);
    // Takes the check off the list; empty when it was not there.
    std::shared_ptr<PendingTunnelCheck> TakePending(const PendingTunnelCheck* check);
    // Releases every pending check (network change, shutdown).
    void CloseAllPending();
    size_t PendingCount() const { return pending_.size(); }

    // Refusals of incoming connections (a peer asking for a folder this
    // core does not share, again at each of its attempts): one line per
    // kind and minute. Any thread.
    RepeatedLines& refusal_lines() { return refusal_lines_; }

private:
    struct Entry {
        SyncDiscoveryMember* member = nullptr;  // null: a share by key alone
        std::shared_ptr<FolderKey> key;
    };

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // registration order
    std::function<void()> after_tick_;
    std::vector<std::shared_ptr<PendingTunnelCheck>> pending_;
    RepeatedLines refusal_lines_;
};
