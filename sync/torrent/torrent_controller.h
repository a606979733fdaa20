// The core's list of loaded per-file transfers, as the core's tick, activity
// check and shutdown use it. The torrent engine fills it in; until then the
// manager holds a NullTorrentController, which loads none.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <string>

#include "sync/fs/entry_torrents.h"

class BaseTorrentFile;
class SyncFileEntry;

class TorrentController : public EntryTorrents {
public:
    TorrentController() = default;
    TorrentController(const TorrentController&) = delete;
    TorrentController& operator=(const TorrentController&) = delete;

    // Asks every loaded transfer to unload once its work allows it.
    virtual void UnloadAll() = 0;
    // Unloads the transfers that are done or no longer needed, now.
    virtual void ForceUnload() = 0;
    // Whether no transfer is loaded: shutdown waits for it, and the core
    // counts itself active while it is false.
    virtual bool IsEmpty() const = 0;
    // The loaded transfer whose entry reference resolves to the entry; null
    // when none is loaded.
    virtual BaseTorrentFile* FindTorrent(const SyncFileEntry& entry) const = 0;
};
