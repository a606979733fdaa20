// What a per-file transfer asks of the folder it belongs to: the folder's
// transfer priority, and where its first file error, its end, what its peers
// hold, the devices its peers name, the opening and closing of its peers'
// connections and the bytes it moves are told.
// The folder object fills it in; NullTorrentFolderListener stands for a
// folder that hears nothing (its transfers run at priority 0).
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/keys/peer_id.h"
#include "sync/util/byte_vector.h"

class BaseFileEntryError;
class BaseTorrentFile;
class SyncFileEntry;
class SyncFileEntryRef;
class SyncPeer;

class TorrentFolderListener {
public:
    virtual ~TorrentFolderListener() = default;

    // The priority new transfers of the folder start with.
    virtual int32_t GetTransferPriority() const = 0;
    // The transfer's first file error.
    virtual void OnTorrentError(BaseTorrentFile* torrent,
                                const std::shared_ptr<BaseFileEntryError>& error) = 0;
    // The transfer of the entry ended with the error (kind 0 with code 0:
    // none).
    virtual void OnTorrentEnded(const SyncFileEntryRef& entry,
                                const std::shared_ptr<BaseFileEntryError>& error) = 0;
    // What the peer holds of the entry: `have_count` pieces, which `bits`
    // name (null: none or all, as the count says).
    virtual void UpdatePeerFileInfo(const std::shared_ptr<SyncPeer>& peer, SyncFileEntry* entry,
                                    uint32_t have_count, const ByteVector* bits) = 0;
    // Other devices `sender` is connected to for the entry.
    virtual void OnPexPeers(const SyncFileEntryRef& entry, const PeerID& sender,
                            const std::vector<PeerID>& peers) = 0;
    // A connection of the entry's transfer to the peer opened or closed
    // (`closed`); `failed`: the download from it failed for `reason`;
    // `disconnect`: the stream itself reported an error. `index` is the
    // entry's downloading index.
    virtual void OnPeerConnectionChanged(int32_t index, const SyncFileEntryRef& entry,
                                         const PeerID& peer, bool closed, bool failed,
                                         const std::string& reason, bool disconnect) = 0;
    // Bytes the folder's transfers moved, for its traffic meter.
    virtual void OnDataUploaded(uint64_t bytes) = 0;
    virtual void OnDataDownloaded(uint64_t bytes) = 0;
};

class NullTorrentFolderListener final : public TorrentFolderListener {
public:
    int32_t GetTransferPriority() const override { return 0; }
    void OnTorrentError(BaseTorrentFile*, const std::shared_ptr<BaseFileEntryError>&) override {}
    void OnTorrentEnded(const SyncFileEntryRef&,
                        const std::shared_ptr<BaseFileEntryError>&) override {}
    void UpdatePeerFileInfo(const std::shared_ptr<SyncPeer>&, SyncFileEntry*, uint32_t,
                            const ByteVector*) override {}
    void OnPexPeers(const SyncFileEntryRef&, const PeerID&, const std::vector<PeerID>&) override {}
    void OnPeerConnectionChanged(int32_t, const SyncFileEntryRef&, const PeerID&, bool, bool,
                                 const std::string&, bool) override {}
    void OnDataUploaded(uint64_t) override {}
    void OnDataDownloaded(uint64_t) override {}
};
