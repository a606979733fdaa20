// The strategies of a folder that syncs selectively with placeholder files:
// every entry not downloaded is shown on disk as a small placeholder. (The
// web-selective strategies, without placeholders, are with the share-files
// ones.)
//
// The placeholder and selection rules themselves arrive with a later version.
// Until then each operation that depends on them is refused and logged, and
// refusing always means publishing nothing and deleting nothing: a removed
// file of a selective folder is not deleted on the other devices, a
// placeholder is not indexed as a file.
//
// Threads: core message thread or under the core lock.
#pragma once

#include <cstdint>

#include "sync/fs/strategy/read_only_strategy.h"
#include "sync/fs/strategy/read_write_strategy.h"

// The shared selective behaviour, as plain member functions.
class SelectiveStrategyBase {
protected:
    explicit SelectiveStrategyBase(StrategyController* controller)
        : selective_controller_(controller) {}

    StrategyController* selective_controller_;
};

class SelectiveReadWriteStrategy : public SelectiveStrategyBase, public ReadWriteStrategy {
public:
    explicit SelectiveReadWriteStrategy(StrategyController* controller)
        : SelectiveStrategyBase(controller), ReadWriteStrategy(controller) {}

    // The placeholders feed stays as it is.
    void Init() override {}
    bool SelectForDownload(SyncFileEntry* entry) override;
    bool ShouldProcessLocalChange(const SyncFileInfo& info, SyncFileEntry* entry) override;
    void OnLocalFileRemoved(const SyncFileInfo& info, SyncFileEntry* entry) override;
    bool CanHandleRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                         SyncFileEntry* old_entry, const FSEventOptions* event) override;
    void OnSelectiveSyncModeChanged() override;
    void RequestRemoval(SyncFileEntry* entry, bool from_all_devices) override;
    void CancelDownload(SyncFileEntry* entry) override;
    void ApplyRemoteSelection(SyncFileEntry* local, const SyncFileEntry& remote) override;
    bool KeepsSelection() const override { return true; }
    bool UsesPlaceholders() const override { return true; }
    const char* GetName() const override { return "SelectiveReadWriteStrategy"; }
};

class SelectiveReadOnlyStrategy : public SelectiveStrategyBase, public ReadOnlyStrategy {
public:
    explicit SelectiveReadOnlyStrategy(StrategyController* controller)
        : SelectiveStrategyBase(controller), ReadOnlyStrategy(controller) {}

    void Init() override {}
    void OnSelectiveSyncModeChanged() override;
    void CancelDownload(SyncFileEntry* entry) override;
    void ApplyRemoteSelection(SyncFileEntry* local, const SyncFileEntry& remote) override;
    bool KeepsSelection() const override { return true; }
    bool UsesPlaceholders() const override { return true; }
    bool CanChangeOverwriteMode() const override { return false; }
    const char* GetName() const override { return "SelectiveReadOnlyStrategy"; }
};
