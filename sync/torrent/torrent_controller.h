// The core's list of loaded per-file transfers. Only the unloading the core's
// tick and shutdown call exist so far; the list stays empty until the
// transfers arrive.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <memory>
#include <string>

#include "sync/fs/entry_torrents.h"

class BaseTorrentFile;
class SyncFileEntry;
struct RunContext;

class TorrentController : public EntryTorrents {
public:
    explicit TorrentController(std::weak_ptr<RunContext> context) : context_(std::move(context)) {}
    TorrentController(const TorrentController&) = delete;
    TorrentController& operator=(const TorrentController&) = delete;

    void UnloadAll() {}
    void ForceUnload() {}
    // Transfers still loaded.
    bool IsEmpty() const { return true; }
    // The loaded transfer whose entry reference resolves to the entry; null
    // when none is loaded.
    BaseTorrentFile* FindTorrent(const SyncFileEntry&) const { return nullptr; }
    // Has the entry's transfer removed for the reason; nothing when none is
    // loaded.
    void RemoveTorrent(const SyncFileEntry&, const std::string&) override {}
    bool HasTorrent(const SyncFileEntry& entry) const override {
        return FindTorrent(entry) != nullptr;
    }

private:
    std::weak_ptr<RunContext> context_;
};
