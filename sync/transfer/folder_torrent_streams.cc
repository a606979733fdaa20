/*
 * Takes incoming peer streams and joins them to the folder's file transfers. AcceptDirect passes a
 * stream to a transfer the caller already has. AcceptPieces does not know the file yet: it starts
 * a PeerConnection, holds it in waiting_ and gets it back in OnLogin once the peer has named a
 * file by path or hash. OnLogin takes it out of waiting_ and ends in one of two ways,
 * OnTorrentFound with the transfer or OnTorrentLoaded with null.
 */
#include "sync/transfer/folder_torrent_streams.h"

#include <algorithm>
#include <string>

#include "sync/discovery/tunnelled_socket.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/logging/pnlog.h"
#include "sync/torrent/base_torrent_file.h"
#include "sync/torrent/direct_torrent.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/peer_login.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_peer.h"
#include "sync/transfer/sync_peer_wire.h"

// Connections still waiting for a login are told that no transfer is coming. Weak pointers to this
// object no longer lock during its destruction, so a login callback run from here cannot reach
// OnLogin and change waiting_ in the middle of the loop.
FolderTorrentStreams::~FolderTorrentStreams() {
    for (const std::shared_ptr<PeerConnection>& connection : waiting_)
        if (!connection->IsClosed()) connection->OnTorrentLoaded(nullptr);
}

PeerWirePeer FolderTorrentStreams::MakeWirePeer(const std::shared_ptr<SyncPeer>& peer) {
    // Blocks travel encrypted only where this device holds the data key of
    // the folder the peer keeps encrypted.
    const FolderKey* key = peer && peer->owner() ? peer->owner()->GetFolderKey() : nullptr;
    return MakePeerWirePeer(peer, key);
}

bool FolderTorrentStreams::AcceptDirect(FileTransfer& transfer,
                                        const std::shared_ptr<SyncPeer>& peer,
                                        const std::shared_ptr<TunnelledSocket>& stream) {
    auto* direct = dynamic_cast<DirectTorrent*>(&transfer);
    return direct != nullptr && peer && direct->OnIncomingConnection(MakeWirePeer(peer), stream);
}

bool FolderTorrentStreams::AcceptPieces(const std::shared_ptr<SyncPeer>& peer,
                                        const std::shared_ptr<TransferSettings>&,
                                        const std::shared_ptr<TunnelledSocket>& stream) {
    if (!peer || !stream) return false;
    // OnLogin removes the connections that log in; those that closed while waiting are swept out
    // here, on the next accept, so that they do not pile up.
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [](const auto& held) { return held->IsClosed(); }),
                   waiting_.end());
    auto connection = std::make_shared<PeerConnection>(folder_->GetSharedGeneralSettings());
    // Listed before AcceptIncoming, so that a login reported during that call finds the connection
    // in waiting_ to remove.
    waiting_.push_back(connection);
    // A strong pointer in the callback could let a waiting connection keep this object alive while
    // this object's own list holds that connection.
    std::weak_ptr<FolderTorrentStreams> weak = weak_from_this();
    connection->AcceptIncoming(MakeWirePeer(peer), stream,
                               [weak](const std::shared_ptr<PeerConnection>& accepted) {
                                   if (std::shared_ptr<FolderTorrentStreams> self = weak.lock()) {
                                       self->OnLogin(accepted);
                                   } else {
                                       accepted->OnTorrentLoaded(nullptr);
                                   }
                               });
    // True means the stream was taken up, not that a transfer was found; that is settled in
    // OnLogin.
    return true;
}

void FolderTorrentStreams::OnLogin(const std::shared_ptr<PeerConnection>& connection) {
    // The connection stays alive through this call: the caller holds it.
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), connection), waiting_.end());
    const PeerLogin login = connection->GetLogin();
    BaseTorrentFile* torrent = nullptr;
    const std::shared_ptr<SyncFilesController>& controller = folder_->GetFilesController();
    if (login.by_path) {
        const PeerWirePeer& peer = connection->GetPeerInfo();
        if (controller && folder_->IsFilesControllerLoaded() &&
            folder_->GetFolderState().CanTransfer() && peer.encrypted) {
            // A peer that holds the folder encrypted names the file by its
            // encrypted path and its version as it knows it: the tree under
            // encrypted names holds it.
            std::shared_ptr<FileTransfer> transfer;
            // An unacceptable path leaves transfer null, and the connection is then refused below
            // like one whose file was not found.
            if (FolderEntryTrees::IsAcceptablePath(login.path, false)) {
                TransferLoginRequisites requisites;
                requisites.info_hash = login.version.hash;
                requisites.signature = login.version.signature;
                transfer = controller->GetTransferGate().LoadForPath(
                    login.path, requisites, kFileTransferPieces, 2, peer.version);
            }
            torrent = dynamic_cast<BaseTorrentFile*>(transfer.get());
        } else if (controller && folder_->IsFilesControllerLoaded() &&
                   folder_->GetFolderState().CanTransfer()) {
            std::shared_ptr<FileTransfer> transfer = folder_->LoadTorrentForLogin(
                login.path, login.version, kFileTransferPieces, peer.version);
            torrent = dynamic_cast<BaseTorrentFile*>(transfer.get());
        }
    } else {
        torrent = folder_->FindTorrentByHash(login.file_hash);
    }
    // This check serves both routes: the lookup by hash has tested neither the kind nor the
    // controller, and the controller is dereferenced at the end.
    if (torrent == nullptr || torrent->GetKind() != kFileTransferPieces || !controller) {
        DebugLog(LOG_CORE | LOG_DETAIL3,
                 "SF[%s]: no transfer for the piece stream of peer [%04X] (\"%s\")",
                 folder_->GetStateLogName().c_str(),
                 static_cast<uint32_t>(connection->GetPeerInfo().id.GetShortId()),
                 login.path.c_str());
        connection->OnTorrentLoaded(nullptr);
        return;
    }
    // The connection checks the peer's right to read the folder before the
    // transfer takes it.
    connection->OnTorrentFound(torrent, *controller);
}
