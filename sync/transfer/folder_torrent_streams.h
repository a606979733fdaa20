// The hand-over of the file-transfer streams a folder's peers open to the
// core's per-file transfers: a whole-file stream goes to the whole-file
// transfer its login named; a piece stream becomes an accepted peer-wire
// connection, which reads the peer's login and is then given to the
// transfer of the file the login names (loaded for it when needed), or
// closed when the folder has none it may serve.
//
// Threads: the core message thread (under the core lock).
#pragma once

#include <memory>
#include <vector>

#include "sync/transfer/folder_transfer_streams.h"

class BaseTransfer;
class PeerConnection;
struct PeerWirePeer;

class FolderTorrentStreams final : public FolderTransferStreams,
                                   public std::enable_shared_from_this<FolderTorrentStreams> {
public:
    // The folder owns the hand-over and outlives it.
    explicit FolderTorrentStreams(BaseTransfer* folder) : folder_(folder) {}
    ~FolderTorrentStreams() override;

    bool AcceptDirect(FileTransfer& transfer, const std::shared_ptr<SyncPeer>& peer,
                      const std::shared_ptr<TunnelledSocket>& stream) override;
    bool AcceptPieces(const std::shared_ptr<SyncPeer>& peer,
                      const std::shared_ptr<TransferSettings>& settings,
                      const std::shared_ptr<TunnelledSocket>& stream) override;

    // The peer as the peer wire knows it.
    static PeerWirePeer MakeWirePeer(const std::shared_ptr<SyncPeer>& peer);
    size_t GetWaitingCount() const { return waiting_.size(); }

private:
    // The connection read its login: it goes to the transfer it names.
    void OnLogin(const std::shared_ptr<PeerConnection>& connection);

    BaseTransfer* folder_;
    // Accepted connections until their login names a transfer; nothing else
    // holds them meanwhile.
    std::vector<std::shared_ptr<PeerConnection>> waiting_;
};
