// The core's owner of every loaded per-file transfer of all folders, as the
// core's tick, activity check and shutdown and the folders use it. The
// manager holds TorrentControllerImpl; NullTorrentController stands for a
// core that loads none.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/entry_torrents.h"
#include "sync/util/byte_vector.h"

class BaseTorrentFile;
class FileTransfers;
class SyncFileEntry;
class SyncFilesController;
class TorrentFolderListener;

class TorrentController : public EntryTorrents {
public:
    TorrentController() = default;
    TorrentController(const TorrentController&) = delete;
    TorrentController& operator=(const TorrentController&) = delete;

    // Asks every loaded transfer to unload once its work allows it.
    virtual void UnloadAll() = 0;
    // The once-a-second pass: unloads the transfers that are done or no
    // longer needed, and deletes the removed ones nothing refers to.
    virtual void ForceUnload() = 0;
    // Whether no transfer is loaded: shutdown waits for it, and the core
    // counts itself active while it is false.
    virtual bool IsEmpty() const = 0;
    // The loaded transfer whose entry reference resolves to the entry; null
    // when none is loaded.
    virtual BaseTorrentFile* FindTorrent(const SyncFileEntry& entry) const = 0;

    // What one folder's files controller finds and makes its transfers
    // through; the folder's listener hears their errors and ends.
    virtual std::shared_ptr<FileTransfers> ForFolder(
        std::shared_ptr<SyncFilesController> controller,
        std::weak_ptr<TorrentFolderListener> listener) = 0;
    // Every transfer of the folder takes the priority.
    virtual void SetSharePriority(int32_t priority, const ByteVector& folder_id) = 0;
    // Whether a transfer of the folder is loaded.
    virtual bool HasShare(const ByteVector& folder_id) const = 0;
    // Removes every transfer of the folder.
    virtual void UnloadByShareId(const ByteVector& folder_id) = 0;
    // The bytes the received payloads of the whole-file transfers hold; the
    // folders compare it with their direct_torrent_mem_limit before they
    // start more of them.
    virtual uint64_t GetDirectMemoryHeld() const = 0;

    // ---- what the folders weigh before they start downloads ----
    // Loaded transfers of all folders, and those of them that only upload
    // (their file was complete when they were loaded).
    virtual size_t GetTorrentCount() const = 0;
    virtual uint64_t GetUploadCount() const = 0;
    // The highest priority among the loaded transfers; INT_MIN when none is.
    virtual int32_t GetMaxPriority() const = 0;
    // The bytes the transfers on the disk still had to write at the last pass.
    virtual uint64_t GetUnwrittenBytes(uint64_t disk_key) const = 0;
};
