// What the file entries ask of the loaded per-file transfers. The torrent
// engine above the file layer answers it (the manager's torrent controller,
// reached through the run context), so that the entries reach their
// transfers without the file layer standing on the engine.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <string>

class SyncFileEntry;

class EntryTorrents {
public:
    virtual ~EntryTorrents() = default;

    // Whether a transfer of the entry is loaded.
    virtual bool HasTorrent(const SyncFileEntry& entry) const = 0;
    // Has the entry's transfer removed for the reason; nothing when none is
    // loaded.
    virtual void RemoveTorrent(const SyncFileEntry& entry, const std::string& reason) = 0;
};

// The transfers of a core without the torrent engine: none is loaded, so
// there is none to remove.
class NullEntryTorrents final : public EntryTorrents {
public:
    bool HasTorrent(const SyncFileEntry&) const override { return false; }
    void RemoveTorrent(const SyncFileEntry&, const std::string&) override {}
};
