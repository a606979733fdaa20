// The folder's peer record as the file connections with the peer read it.
#include "sync/transfer/sync_peer_wire.h"

#include "sync/folder_status/folder_state.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_peer.h"

bool SyncPeer::CanFolderTransfer() const {
    return owner_ && owner_->GetFolderState().CanTransfer();
}

std::shared_ptr<SyncFilesController> SyncPeer::GetFolderFilesController() const {
    return owner_ ? owner_->GetFilesController() : nullptr;
}

PeerWirePeer MakePeerWirePeer(const std::shared_ptr<SyncPeer>& peer, const FolderKey* key) {
    PeerWirePeer wire;
    if (!peer) return wire;
    wire.record = peer;
    wire.wire = peer;
    // The meter lives as long as the record it belongs to.
    wire.speed = std::shared_ptr<SpeedCounter>(peer, &peer->speed());
    wire.id = peer->peer_id();
    wire.version = peer->version();
    wire.display_name = peer->GetDisplayName();
    wire.encrypted = peer->encrypted_peer() && key && key->CanEncrypt();
    return wire;
}
