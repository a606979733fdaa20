// Where a folder hands the file-transfer streams its peers open: a
// whole-file stream, once its login named a file the folder could load a
// transfer of, goes to that transfer; a piece stream goes to a new peer-wire
// connection, which reads the handshake itself. The torrent engine fills it
// in; the null form takes neither, and the folder closes the stream.
//
// Threads: the core message thread (under the core lock).
#pragma once

#include <memory>

class FileTransfer;
class SyncPeer;
class TransferSettings;
class TunnelledSocket;

class FolderTransferStreams {
public:
    virtual ~FolderTransferStreams() = default;
    // True when the transfer took the stream over.
    virtual bool AcceptDirect(FileTransfer& transfer, const std::shared_ptr<SyncPeer>& peer,
                              const std::shared_ptr<TunnelledSocket>& stream) = 0;
    virtual bool AcceptPieces(const std::shared_ptr<SyncPeer>& peer,
                              const std::shared_ptr<TransferSettings>& settings,
                              const std::shared_ptr<TunnelledSocket>& stream) = 0;
};

class NullFolderTransferStreams final : public FolderTransferStreams {
public:
    bool AcceptDirect(FileTransfer&, const std::shared_ptr<SyncPeer>&,
                      const std::shared_ptr<TunnelledSocket>&) override {
        return false;
    }
    bool AcceptPieces(const std::shared_ptr<SyncPeer>&, const std::shared_ptr<TransferSettings>&,
                      const std::shared_ptr<TunnelledSocket>&) override {
        return false;
    }
};
