// The strategies of folders that receive into a store they treat apart: an
// archive folder keeps what it receives and moves unknown local files aside;
// a read-only file system is matched, never written by a local change.
//
// Threads: core message thread or under the core lock.
#pragma once

#include <cstdint>
#include <vector>

#include "sync/fs/strategy/read_only_strategy.h"

// An archive folder: receives, keeps removed files in an archive trash.
class ArchiveStrategy : public ReadOnlyStrategy {
public:
    explicit ArchiveStrategy(StrategyController* controller);
    // An archive trash, whatever the saved state says.
    void CreateTrashFolder() override;
    void LoadTrashFolder(const BencodedDict& state) override;
    void ChangeOverwriteMode(bool on) override;
    bool PrepareTargetPath(SyncFileEntry* entry) override;
    bool CanChangeOverwriteMode() const override { return false; }
    const char* GetName() const override { return "ArchiveStrategy"; }
};

// A folder on a file system this device cannot write: nothing local is
// published or removed.
class ReadOnlyFSStrategy : public ReadOnlyStrategy {
public:
    using ReadOnlyStrategy::ReadOnlyStrategy;
    bool SelectForDownload(SyncFileEntry* entry) override;
    void ChangeOverwriteMode(bool on) override;
    SyncFileEntry* ProcessLocalEntry(const LocalChange& change) override;
    void OnLocalFileRemoved(const SyncFileInfo& info, SyncFileEntry* entry) override;
    void OnLocalRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                       SyncFileEntry* old_entry, SyncFileEntry* new_entry,
                       const FSEventOptions* event) override;
    void OnStreamRemoved(SyncFileEntry* stream) override;
    void RemoveEntry(SyncFileEntry* entry, bool remove) override;
    std::vector<SyncFileEntry*> GetInvalidatedEntries(std::vector<SyncFileEntry*> entries,
                                                      uint32_t max_count) override;
    uint32_t RecreateInvalidatedEntries(SyncFileEntry* entry) override;
    bool PrepareTargetPath(SyncFileEntry* entry) override;
    bool CanChangeOverwriteMode() const override { return false; }
    const char* GetName() const override { return "ReadOnlyFSStrategy"; }
};
