/*
 * Keeps a bounded table of refusals keyed by path, beside a queue of the same paths that sets
 * which goes first at the limit. Remember fills both; the queries compare a stored digest or node
 * hash with the one offered, so an entry that changed no longer matches.
 */
#include "sync/fs/refused_remote_entries.h"

std::string RefusedRemoteEntries::PathKey(const std::vector<std::string>& components) {
    std::string path;
    for (const std::string& name : components) path.append(1, '/').append(name);
    return path.empty() ? std::string("/") : path;
}

std::string RefusedRemoteEntries::Shown(const std::string& path) {
    if (path.size() <= kShownBytes) return path;
    // With the limit of 200, a 250-byte path shows its first 200 bytes and then "... (250 bytes)".
    return path.substr(0, kShownBytes) + "... (" + std::to_string(path.size()) + " bytes)";
}

bool RefusedRemoteEntries::Remember(const std::string& path, const ByteVector& digest,
                                    const ByteVector& node_hash, const PeerID& peer) {
    auto found = refusals_.find(path);
    if (found != refusals_.end()) {
        Refusal& refusal = found->second;
        const bool same = refusal.digest == digest;
        refusal.digest = digest;
        // Hash and peer change together, as IsRefusedNode judges them as a pair. The path keeps
        // its place in order_, so a repeated refusal does not put off its eviction.
        if (!node_hash.empty()) {
            refusal.node_hash = node_hash;
            refusal.peer = peer;
        }
        return !same;
    }
    while (refusals_.size() >= kLimit && !order_.empty()) {
        refusals_.erase(order_.front());
        order_.pop_front();
    }
    refusals_.emplace(path, Refusal{digest, node_hash, peer});
    order_.push_back(path);
    return true;
}

bool RefusedRemoteEntries::IsRefused(const std::string& path, const ByteVector& digest) const {
    const auto found = refusals_.find(path);
    return found != refusals_.end() && found->second.digest == digest;
}

bool RefusedRemoteEntries::IsRefusedNode(const std::string& path, const ByteVector& node_hash,
                                         const PeerID& peer) const {
    // An empty hash would otherwise equal that of a refusal stored without one.
    if (node_hash.empty()) return false;
    const auto found = refusals_.find(path);
    if (found == refusals_.end() || found->second.node_hash != node_hash) return false;
    return !found->second.peer.IsSet() || found->second.peer == peer;
}
