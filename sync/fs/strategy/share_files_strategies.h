// The strategies of a virtual controller's folders and of folders that select
// the web way: share-files folders keep the selection each entry arrives
// with; web-selective folders have no placeholder files, so an unselected
// entry simply does not exist on disk.
//
// Threads: core message thread or under the core lock.
#pragma once

#include "sync/fs/strategy/read_only_strategy.h"
#include "sync/fs/strategy/read_write_strategy.h"

// A non-selective folder of a virtual controller that may only receive.
class ShareFilesROStrategy : public ReadOnlyStrategy {
public:
    using ReadOnlyStrategy::ReadOnlyStrategy;
    bool KeepsSelection() const override { return true; }
    void OnFolderRemoved() override;
    const char* GetName() const override { return "ShareFilesROStrategy"; }
};

// A non-selective folder of a virtual controller that may write: as
// read-write, but each entry keeps the selection it arrives with.
class ShareFilesRWStrategy : public ReadWriteStrategy {
public:
    using ReadWriteStrategy::ReadWriteStrategy;
    bool KeepsSelection() const override { return true; }
    const char* GetName() const override { return "ShareFilesRWStrategy"; }
};

class WebSelectiveStrategyBase {
protected:
    explicit WebSelectiveStrategyBase(StrategyController* controller)
        : web_controller_(controller) {}

    StrategyController* web_controller_;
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
