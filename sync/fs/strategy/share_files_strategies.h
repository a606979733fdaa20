// The strategies of a virtual controller's folders and of folders that select
// the web way: share-files folders keep the selection each entry arrives
// with; web-selective folders have no placeholder files, so an unselected
// entry simply does not exist on disk. There the user's selection arrives as
// a message queued behind the folder's running jobs, selecting a deep entry
// selects (and so creates) the folders above it, and a local removal only
// deselects: nothing is deleted on the other devices.
//
// Threads: core message thread or under the core lock; the message body runs
// there too. CleanupUnfinishedFilesJob reads the tree only when it is made,
// on the core message thread; its Run works on its own copy of the paths on a
// disk thread of the folder's drive.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/strategy/read_only_strategy.h"
#include "sync/fs/strategy/read_write_strategy.h"

class FolderRoot;

// A non-selective folder of a virtual controller that may only receive; its
// removal deletes the partial data of the downloads it was running.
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

// The selection rules both web-selective strategies share.
class WebSelectiveStrategyBase {
public:
    // The body of the user's selection of `entry`: the entry, everything
    // created below it and every folder above it that is not selected yet
    // become selected and have their apply jobs queued; a selected folder
    // also selects the entries that arrive in it later.
    static void SelectNow(StrategyController& controller, SyncFileEntry* entry);

protected:
    explicit WebSelectiveStrategyBase(StrategyController* controller);

    // Queues the selection of the entry behind the folder's running jobs, as
    // an entry job (`as_job`) or an entry message; false without an entry.
    bool QueueSelectForDownload(SyncFileEntry* entry, bool as_job);
    // Selective mode was switched on: what is not downloaded is deselected
    // and its partial data dropped.
    void OnSelectiveSyncModeChanged();
    // A peer's entry arrives unselected unless its folder asked for its
    // children, or it is a stream of a selected file.
    void ApplyRemoteSelection(SyncFileEntry* local, const SyncFileEntry& remote);

    StrategyController* web_controller_;
    std::shared_ptr<FolderKey> web_key_;
};

// The user's request to download one entry of a web-selective folder, run at
// its turn in the folder's entry queue.
class SelectForDownloadMessage : public BaseEntryMessage {
public:
    // The controller owns the queue the message waits in, so it outlives it.
    SelectForDownloadMessage(StrategyController* controller, const SyncFileEntry& entry);

    const std::string& GetName() const override;
    void Process(EntryJobController&) override { Select(); }
    // The body; nothing when the entry is gone from the tree.
    void Select();

private:
    StrategyController* controller_;
};

class WebSelectiveRWStrategy : public ReadWriteStrategy, public WebSelectiveStrategyBase {
public:
    explicit WebSelectiveRWStrategy(StrategyController* controller)
        : ReadWriteStrategy(controller), WebSelectiveStrategyBase(controller) {}

    bool SelectForDownload(SyncFileEntry* entry) override;
    // Deselects only: the other devices keep the entry.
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

    bool SelectForDownload(SyncFileEntry* entry) override;
    void OnLocalFileRemoved(const SyncFileInfo& info, SyncFileEntry* entry) override;
    void OnSelectiveSyncModeChanged() override;
    // Takes the local copy off this device; never asks the other devices.
    void RequestRemoval(SyncFileEntry* entry, bool from_all_devices) override;
    void ApplyRemoteSelection(SyncFileEntry* local, const SyncFileEntry& remote) override;
    bool KeepsSelection() const override { return true; }
    bool CreatesUnselectedEntries() const override { return false; }
    const char* GetName() const override { return "WebSelectiveROStrategy"; }
};

// Deletes the partial download data of the files a removed folder was still
// downloading. The list is taken when the job is made; the disk work touches
// only those paths, below the folder's held root, never the controller.
class CleanupUnfinishedFilesJob {
public:
    explicit CleanupUnfinishedFilesJob(StrategyController& controller);

    // Deletes every listed path that is still a regular file; one that cannot
    // be deleted stays, unreported.
    bool Run();
    // Below the folder root.
    const std::vector<std::string>& GetPaths() const { return paths_; }

private:
    std::shared_ptr<FolderRoot> root_;
    std::vector<std::string> paths_;
};
