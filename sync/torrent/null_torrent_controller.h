// The torrent controller of a core without the torrent engine: it loads no
// transfer, finds none and removes none, and its folders make none.
//
// Threads: as TorrentController.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/file_transfers.h"
#include "sync/torrent/torrent_controller.h"

class NullTorrentController : public TorrentController {
public:
    // Nothing is loaded, so nothing unloads.
    void UnloadAll() override {}
    void ForceUnload() override {}
    // True is the only safe reading here, and the truth: this controller can
    // load nothing. False would hold every shutdown for the whole unload
    // limit and keep the core counted active (never idle) for ever.
    bool IsEmpty() const override { return true; }
    BaseTorrentFile* FindTorrent(const SyncFileEntry&) const override { return nullptr; }
    bool HasTorrent(const SyncFileEntry&) const override { return false; }
    // There is no transfer to remove; the entry keeps what it has.
    void RemoveTorrent(const SyncFileEntry&, const std::string&) override {}
    // A folder of this core makes no transfer.
    std::shared_ptr<FileTransfers> ForFolder(std::shared_ptr<SyncFilesController>,
                                             std::weak_ptr<TorrentFolderListener>) override {
        return std::make_shared<NullFileTransfers>();
    }
    void SetSharePriority(int32_t, const ByteVector&) override {}
    bool HasShare(const ByteVector&) const override { return false; }
    void UnloadByShareId(const ByteVector&) override {}
    uint64_t GetDirectMemoryHeld() const override { return 0; }
    size_t GetTorrentCount() const override { return 0; }
    uint64_t GetUploadCount() const override { return 0; }
    int32_t GetMaxPriority() const override { return INT_MIN; }
    uint64_t GetUnwrittenBytes(uint64_t) const override { return 0; }
};
