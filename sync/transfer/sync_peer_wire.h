// A folder's peer as its file connections know it: the record itself, the
// peer's id, version and name, and whether its blocks travel encrypted (the
// peer holds the folder only encrypted while this device holds the folder's
// data key).
//
// Threads: core message thread.
#pragma once

#include <memory>

#include "sync/torrent/peer_wire_transfer.h"

class FolderKey;
class SyncPeer;

// `key` is the folder's; null counts as a key without the data key.
PeerWirePeer MakePeerWirePeer(const std::shared_ptr<SyncPeer>& peer, const FolderKey* key);
