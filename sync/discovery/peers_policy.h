// Which remote devices a folder deals with: a map from peer id to a
// priority. An empty policy admits every device. Otherwise the folder's
// discovery makes tunnels only with listed devices (IsListed), and the
// folder exchanges peer lists and file data only with devices of priority 0
// or more (IsAllowed): -1 marks a device that may only be connected.
//
// The policy comes from the folder setting "folder_defaults.limit_peers_to"
// (SetPeers: every device admitted) or from a management folder policy
// (Load), whose "connections" list names devices that may only be
// connected and whose "priority" list holds groups in priority order.
// Stored as "peers_policy": a list of {"peer": 20 bytes, "prio": integer}.
//
// Threads: the folder's transfer object and its discovery share it under
// the core lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sync/keys/peer_id.h"

class BencodedDict;
class SyncSerializer;

class PeersPolicy {
public:
    struct IdLess {
        bool operator()(const PeerID& a, const PeerID& b) const {
            return std::memcmp(a.bytes, b.bytes, PeerID::kSize) < 0;
        }
    };
    using Map = std::map<PeerID, int32_t, IdLess>;

    // Priority of a device that may only be connected.
    static constexpr int32_t kConnectOnly = -1;

    // Replaces the policy with the management policy `policy` (null: none,
    // which empties it); true when that changed it. A present policy that
    // names no device admits none.
    bool Load(const BencodedDict* policy);
    // Every text (40 hexadecimal digits or Base32) with priority 0.
    void SetPeers(const std::vector<std::string>& peers);
    // An existing entry for the id is kept unchanged.
    std::pair<Map::iterator, bool> Insert(const PeerID& id, int32_t priority);

    bool IsListed(const PeerID& id) const;
    bool IsAllowed(const PeerID& id) const;
    bool empty() const { return peers_.empty(); }
    const Map& entries() const { return peers_; }

    // Writes the "peers_policy" key and its list into an open dictionary;
    // nothing for an empty policy.
    void Serialize(SyncSerializer& out) const;
    // Inserts the stored entries of `stored` (a missing "prio" is 0);
    // entries whose "peer" is not 20 bytes are skipped.
    void Deserialize(const BencodedDict& stored);

private:
    Map peers_;
};
