// The core's loaded transfers as the entry operations see them, kept in the
// test: which entries have a transfer, and every removal asked for, with its
// reason, in order. A removal unloads the entry's transfer, as the core's
// controller does.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/fs/entry_torrents.h"

class RecordingEntryTorrents final : public EntryTorrents {
public:
    void Load(const SyncFileEntry& entry) { loaded.insert(&entry); }

    bool HasTorrent(const SyncFileEntry& entry) const override { return loaded.count(&entry) != 0; }
    void RemoveTorrent(const SyncFileEntry& entry, const std::string& reason) override {
        if (loaded.erase(&entry) != 0) removed.emplace_back(&entry, reason);
    }

    // The reasons the entry's transfer was removed for.
    std::vector<std::string> ReasonsFor(const SyncFileEntry& entry) const {
        std::vector<std::string> reasons;
        for (const auto& [at, reason] : removed)
            if (at == &entry) reasons.push_back(reason);
        return reasons;
    }

    std::set<const SyncFileEntry*> loaded;
    std::vector<std::pair<const SyncFileEntry*, std::string>> removed;
};
