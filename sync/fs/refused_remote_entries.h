// The peers' entries this device refused (a bad name or path, a failed
// signature, a link out of the folder), so that a peer that keeps offering
// the same entry is neither logged again nor asked for it again until its
// entry changes.
//
// An entry is known by its folder-relative path as the peer wrote it ("/"
// and its components joined with "/") and a digest of what the peer sent;
// a node of the peer's tree by the hash the peer gives for it in a merge's
// tree walk, when that hash is known. A node hash does not cover the
// entry's signature: a refusal for a bad signature holds for the peer that
// sent it alone, so that a peer cannot keep a good copy from coming from
// another one. Bounded: past the limit the oldest
// refusals are forgotten, and at worst asked for and logged once more.
//
// Threads: the core message thread (under the core lock).
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sync/keys/peer_id.h"
#include "sync/util/byte_vector.h"

class RefusedRemoteEntries {
public:
    static constexpr size_t kLimit = 4096;
    // The most bytes of a path a log line shows.
    static constexpr size_t kShownBytes = 200;

    // "/" and the components joined with "/", as a merge names a path.
    static std::string PathKey(const std::vector<std::string>& components);
    // The path for a log line: a long one is cut, with its length after it.
    static std::string Shown(const std::string& path);

    // Records the refusal of the entry at `path` whose peer form digests to
    // `digest`; `node_hash` (may be empty) is the hash the peer gives for its
    // node, `peer` (unset: any peer) the one whose node it is. True when it
    // is new, i.e. the caller logs it. The node hash is kept until another
    // one is given.
    bool Remember(const std::string& path, const ByteVector& digest, const ByteVector& node_hash,
                  const PeerID& peer = PeerID());
    // The entry at `path` with that digest was refused already.
    bool IsRefused(const std::string& path, const ByteVector& digest) const;
    // The peer's node at `path` hashes as the refused entry's node did: its
    // entry did not change, there is nothing to ask for.
    bool IsRefusedNode(const std::string& path, const ByteVector& node_hash,
                       const PeerID& peer) const;
    // A refusal at the path is recorded, whatever its entry.
    bool HasPath(const std::string& path) const { return refusals_.count(path) != 0; }
    bool empty() const { return refusals_.empty(); }
    size_t size() const { return refusals_.size(); }

private:
    struct Refusal {
        ByteVector digest;
        ByteVector node_hash;
        PeerID peer;
    };
    std::map<std::string, Refusal> refusals_;
    // Paths in the order first refused, for the limit.
    std::deque<std::string> order_;
};
