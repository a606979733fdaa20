// The files controller of transfer and share-files jobs: its tree is built
// from items added one by one by absolute path under a tree path of the job's
// choosing, it never watches, scans or rescans a folder root, and its disk
// I/O (drive pool, file-system bridge, probes) follows the first item added.
// A repeated job starts each new iteration with a tree cleared of its files
// and a fresh folder database.
//
// Paths handed in from outside (absolute paths, tree paths, download
// destinations) are refused with a log line when a component is empty, ".",
// "..", or holds a NUL; the names of the entries a selection names on disk
// must each be one plain component.
//
// Threads: core message thread (or under the core lock), as the base
// controller; the file-system probe runs on a disk thread of the folder's
// drive and touches only the probe controller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/added_items_folder.h"
#include "sync/fs/sync_files_controller.h"

class SyncFilesControllerVirtual : public SyncFilesController, public AddedItemsFolder {
public:
    using SyncFilesController::StartPeriodicScan;
    using SyncFilesController::SyncFilesController;

    // The path the folder's disk I/O follows: its drive pool, bridge, tree
    // root and probes. An empty path changes nothing.
    void SetPathForDiskIO(const std::string& path) override;
    const std::string& GetFirstAddedPath() const { return first_added_path_; }

    // ---- what the virtual controller replaces ----
    // "first_added_path", before the initialisation job reads the root and
    // the bridge on a disk thread and takes the probes there itself.
    void RestoreBeforeStart(const BencodedDict& state) override;
    void SaveState(SyncSerializer* out) override;
    void InitTasks() override;
    void UpdateFSNotifications(bool force) override;
    void StopWatching() override;
    void InitMutexFile(bool create, std::weak_ptr<ErrorHandler> owner) override;
    void LoadMutexFile(const BencodedDict& state, std::weak_ptr<ErrorHandler> owner) override;
    void ResetIgnoreList() override;
    void LoadIgnoreList(const BencodedDict& state) override;
    void ResetStreamWhiteList() override;
    void LoadStreamWhiteList(const BencodedDict& state) override;
    void QueueFolderScan(const std::string& path, const ScanRequest& request) override;
    void QueueEntryScan(SyncFileEntry* entry, const std::string& path,
                        const ScanRequest& request) override;
    void QueueEntryScanWithInfo(SyncFileEntry* entry, const SyncFileInfo& info,
                                const ScanRequest& request) override;
    void QueueReadStreamsJob(const FSPathContext& context, const ScanRequest& request) override;
    void ScanEntry(const SyncFileEntry& entry) override;
    void RescanEntry(const SyncFileEntry& entry) override;
    void ScanPath(const std::string& path, uint32_t flags) override;
    // An absolute path is looked for among the entries' full paths; a
    // relative one as the base controller does.
    SyncFileEntry* FindLocalEntry(const std::string& path) const override;
    // The disk I/O path: the first added path, empty before any.
    std::string GetRootPath() const override { return first_added_path_; }
    bool IsRescanEnabled() const override { return false; }
    bool IsVirtual() const override { return true; }
    // Destination and names checked; the selection itself happens at the
    // message's turn in the queue. False when refused.
    bool SelectFileForDownload(SyncFileEntry* entry, const std::string& path) override;
    void ProcessFSEvent(FSPathContext& context, const std::shared_ptr<SyncFileInfo>& second,
                        bool track_renames, const ScanRequest& request) override;
    void StartPeriodicScan() override {}
    void ForceScanPath(const std::string& relative_path) override;
    // A file (non-empty absolute path) is added by an add job; an empty
    // absolute path makes a folder at the tree path, whose parent folder must
    // already be in the tree.
    void AddFile(const std::string& absolute_path, const std::string& tree_path) override;
    AddedItemsFolder* AddedItems() override { return this; }
    // False (soft assertion, nothing changed) while any job waits or runs.
    bool StartNewIteration(std::weak_ptr<ErrorHandler> handler) override;
    // Indexing under way in this iteration: the adds put aside until the
    // next one are not.
    bool HasIndexingWorkThisIteration() const override;

    // ---- the deferred bodies (run at their turn in the queue) ----
    // Makes, signs and indexes the folder entry of the tree path.
    void CreateFolderEntry(const std::string& tree_path);
    // Names the entry and its created descendants on disk below `path`,
    // selects them, queues their entry jobs and saves once.
    void SelectSubtreeForDownload(SyncFileEntry* entry, const std::string& path);
    // The handling of a change on disk of an entry of the tree.
    void OnFileChangedOnDisk(FSPathContext& context);

protected:
    void InitPrefsFolder(const BencodedDict& state) override;
    void UpdatePeriodicScanState(bool from_state) override;

private:
    // The entry-scan and scan-entry add job for an item already known.
    void QueueAddJob(std::unique_ptr<FilesControllerJob> job);
    // SetPathForDiskIO; `probe` queues the probes' job when none ran yet.
    void UsePathForDiskIO(const std::string& path, bool probe);

    std::string first_added_path_;
};
