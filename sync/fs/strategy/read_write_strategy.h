// The policy of an ordinary folder this device may change: local changes
// become new versions of the folder's entries, local renames are applied to
// the tree, and local removals delete entries on every device. The base of
// the share-files, selective and web-selective strategies that may write.
//
// Threads: core message thread or under the core lock; OnLocalRename takes
// the (recursive) core lock itself.
#pragma once

#include <cstdint>
#include <vector>

#include "sync/fs/strategy/files_controller_strategy.h"

class ReadWriteStrategy : public FilesControllerStrategy {
public:
    explicit ReadWriteStrategy(StrategyController* controller);

    void Init() override;
    bool ShouldProcessLocalChange(const SyncFileInfo& info, SyncFileEntry* entry) override;
    SyncFileEntry* ProcessLocalEntry(const LocalChange& change) override;
    void OnLocalFileRemoved(const SyncFileInfo& info, SyncFileEntry* entry) override;
    void OnLocalRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                       SyncFileEntry* old_entry, SyncFileEntry* new_entry,
                       const FSEventOptions* event) override;
    void OnStreamRemoved(SyncFileEntry* stream) override;
    // With `remove`, deletes the subtree on every device, children first.
    void RemoveEntry(SyncFileEntry* entry, bool remove) override;
    std::vector<SyncFileEntry*> GetInvalidatedEntries(std::vector<SyncFileEntry*> entries,
                                                      uint32_t max_count) override;
    uint32_t RecreateInvalidatedEntries(SyncFileEntry* entry) override;
    void RequestRemoval(SyncFileEntry* entry, bool from_all_devices) override;
    bool CanHandleRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                         SyncFileEntry* old_entry, const FSEventOptions* event) override;
    int32_t IsReadOnly() const override { return 0; }
    bool CanChangeOverwriteMode() const override { return true; }
    const char* GetName() const override { return "ReadWriteStrategy"; }

private:
    // One entry of a removal for every device.
    void DeleteOne(SyncFileEntry* entry);
};
