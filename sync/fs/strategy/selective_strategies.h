// The strategies of a folder that syncs selectively. With placeholder files
// (the selective strategies) every entry not downloaded is shown on disk as a
// small placeholder; without them (the web-selective strategies, also used by
// virtual controllers) unselected entries simply do not exist on disk.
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

class WebSelectiveStrategyBase {
protected:
    explicit WebSelectiveStrategyBase(StrategyController* controller)
        : web_controller_(controller) {}

    StrategyController* web_controller_;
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

class WebSelectiveRWStrategy : public ReadWriteStrategy, public WebSelectiveStrategyBase {
public:
    explicit WebSelectiveRWStrategy(StrategyController* controller)
        : ReadWriteStrategy(controller), WebSelectiveStrategyBase(controller) {}

    bool SelectForDownload(SyncFileEntry* entry) override;
    void OnLocalFileRemoved(const SyncFileInfo& info, SyncFileEntry* entry) override;
    void OnSelectiveSyncModeChanged() override;
    void ApplyRemoteSelection(SyncFileEntry* local, const SyncFileEntry& remote) override;
    bool KeepsSelection() const override { return true; }
    bool CreatesUnselectedEntries() const override { return false; }
    const char* GetName() const override { return "WebSelectiveRWStrategy"; }
};

class WebSelectiveROStrategy : public ReadOnlyStrategy, public WebSelectiveStrategyBase {
public:
    explicit WebSelectiveROStrategy(StrategyController* controller)
        : ReadOnlyStrategy(controller), WebSelectiveStrategyBase(controller) {}

    void OnSelectiveSyncModeChanged() override;
    void RequestRemoval(SyncFileEntry* entry, bool from_all_devices) override;
    void ApplyRemoteSelection(SyncFileEntry* local, const SyncFileEntry& remote) override;
    bool KeepsSelection() const override { return true; }
    bool CreatesUnselectedEntries() const override { return false; }
    const char* GetName() const override { return "WebSelectiveROStrategy"; }
};
