// The policy of a folder this device may only receive; the share-files,
// archive and read-only file-system strategies are built on it. Local changes
// are never published.
//
// The read-only decisions themselves (invalidating or restoring what changed
// on disk, matching local files of a read-only file system) arrive with a
// later version; until then every such operation is refused and logged, and
// refusing always means publishing nothing and deleting nothing.
//
// Threads: core message thread or under the core lock.
#pragma once

#include <cstdint>
#include <vector>

#include "sync/fs/strategy/files_controller_strategy.h"

class ReadOnlyStrategy : public FilesControllerStrategy {
public:
    explicit ReadOnlyStrategy(StrategyController* controller);

    void Init() override;
    bool SelectForDownload(SyncFileEntry* entry) override;
    bool ShouldProcessLocalChange(const SyncFileInfo& info, SyncFileEntry* entry) override;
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
    // A folder that may only receive deletes nothing on request.
    void RequestRemoval(SyncFileEntry* entry, bool from_all_devices) override;
    // Renames are taken as a removal and a new file.
    bool CanHandleRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                         SyncFileEntry* old_entry, const FSEventOptions* event) override;
    int32_t IsReadOnly() const override { return 1; }
    bool CanChangeOverwriteMode() const override;
    const char* GetName() const override { return "ReadOnlyStrategy"; }
};
