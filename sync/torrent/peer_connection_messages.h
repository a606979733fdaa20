// What a piece transfer tells its folder of the file connections with the
// folder's peers, posted to the core message thread so that the folder hears
// of it after the connection's own call returns. It holds only weak
// references: a folder, files controller or peer record gone meanwhile
// hears nothing.
//
// Threads: made on the core message thread, run there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/core/core_message_thread.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/keys/peer_id.h"

class PeerWireRecord;
class SyncFilesController;
class TorrentFolderListener;

// A connection for the entry with the peer opened (closed false: the
// connection wants data from the peer again) or closed.
struct PeerConnectionChange {
    // The entry's serial, the key of the peer's downloads.
    int32_t index = 0;
    SyncFileEntryRef entry;
    PeerID peer;
    bool closed = false;
    // The connection ended in failure, counted against the file and peer.
    bool failed = false;
    std::string reason;
    // It ended with requests pending and the stream in error.
    bool disconnect = false;
};

class SyncPeerDisconnectThreadMessage : public DireVazazuDazirud {
public:
    SyncPeerDisconnectThreadMessage(std::weak_ptr<SyncFilesController> controller,
                                    std::weak_ptr<PeerWireRecord> peer,
                                    std::weak_ptr<TorrentFolderListener> folder,
                                    PeerConnectionChange change)
        : controller_(std::move(controller)),
          peer_(std::move(peer)),
          folder_(std::move(folder)),
          change_(std::move(change)) {}

    void Run() override;
    const PeerConnectionChange& GetChange() const { return change_; }

private:
    std::weak_ptr<SyncFilesController> controller_;
    std::weak_ptr<PeerWireRecord> peer_;
    std::weak_ptr<TorrentFolderListener> folder_;
    PeerConnectionChange change_;
};
