// What changes a folder's tree on behalf of its entry jobs and its peers:
// entries inserted and taken out, folders made again, what peers hold of a
// new version, entries the strategy takes off this device, and the changed
// entries marked for the next save. Here too are the two questions a peer's
// entry meets before any job: whether its path can be placed on this disk
// at all, and what a peer's report of a bad signature on one of this
// device's entries changes.
//
// The tree, its file-id map and the availability records are the entry
// store's (FolderEntryTrees); the received batches keep the folders that
// wait for the remote work to end. The rest it needs of its folder comes
// through Host; the applying of indexed entries, renames and named streams
// is the local-change intake's, reached through Host as well.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/fs/jobs/tree_changes.h"

class FilesControllerListener;
class FilesControllerStrategy;
class FolderEntryTrees;
class FolderKey;
class PathVector;
class ReceivedBatches;
class StringSerializable;

class FolderTreeChanges : public TreeChanges {
public:
    // What the tree's changes ask of their folder.
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;
        // Null before the folder has a key.
        virtual FolderKey* GetKey() const = 0;
        // The root the tree places its entries below; empty before it is set.
        virtual const std::string& GetRootPath() const = 0;
        // The name of the folder's own state folder below its root.
        virtual const std::string& GetPrefsFolderName() const = 0;
        // The longest name and path the folder's disk takes.
        virtual size_t GetMaxNameLength() const = 0;
        virtual size_t GetMaxPathLength() const = 0;
        virtual bool IsSelective() const = 0;
        // A one-off transfer that runs in iterations.
        virtual bool IsIterativeTransfer() const = 0;
        // Null before the folder has one.
        virtual FilesControllerStrategy* GetStrategy() const = 0;
        virtual FilesControllerListener& GetListener() = 0;
        // One more changed entry to save.
        virtual void MarkChanged() = 0;
        // Records an entry of this device in the transfer's synced-files
        // records.
        virtual void RecordTransferCommit(const SyncFileEntry& entry) = 0;
        // The entry goes into the encrypted tree too, where there is one.
        virtual void SyncEncryptedEntry(SyncFileEntry* entry) = 0;
        virtual void NotifyEntryAboutToChange(SyncFileEntry* entry) = 0;
        virtual void NotifyEntryAdded(SyncFileEntry* entry) = 0;
        virtual void NotifyEntryUpdated(SyncFileEntry* entry) = 0;
        // Keeps the job until the transfer's next iteration.
        virtual void PostponeJob(std::unique_ptr<FilesControllerJob> job) = 0;
        // `body` on the controller thread at its turn in the folder's queue
        // (priority 0 to 3).
        virtual void QueueMessage(std::function<void()> body, int32_t priority) = 0;
        // The local-change intake's part of the role.
        virtual void ProcessNewEntry(const NewEntryRecord& record) = 0;
        virtual SyncFileEntry* ProcessRename(const std::string& old_path,
                                             const std::string& new_path,
                                             const FSEventOptions* event) = 0;
        virtual void ProcessStreams(SyncFileEntry& entry, const SyncFileInfo& info,
                                    const ScanRequest& request) = 0;
    };

    FolderTreeChanges(std::unique_ptr<Host> host, FolderEntryTrees& trees,
                      ReceivedBatches& received);
    ~FolderTreeChanges() override;
    FolderTreeChanges(const FolderTreeChanges&) = delete;
    FolderTreeChanges& operator=(const FolderTreeChanges&) = delete;

    // ---- TreeChanges ----
    // A one-off transfer records each entry of this device it commits.
    SyncFileEntry* AddEntry(const SyncFileEntry& entry) override;
    void MarkChanged() override;
    bool RemakeFolder(SyncFileEntry* entry) override;
    void ReapplyWhenRemoteWorkEnds(SyncFileEntry* folder) override;
    // The root's node stays.
    void RemoveEntryNode(SyncFileEntry* entry) override;
    void ProcessNewEntry(const NewEntryRecord& record) override;
    // Absolute paths below the root; the entry at the new path, or null.
    SyncFileEntry* ProcessRename(const std::string& old_path, const std::string& new_path,
                                 const FSEventOptions* event) override;
    void OnLocalCopyCleaned(SyncFileEntry* entry) override;
    void OnEntryRemovedFromDevice(SyncFileEntry* entry, bool mark_removed) override;
    void RefreshAvailability(SyncFileEntry& entry, const PeerID& origin,
                             uint32_t origin_have) override;
    void MarkSynced(SyncFileEntry& folder) override;
    void PostponeJob(std::unique_ptr<FilesControllerJob> job) override;
    // Queues a new-entry job per named stream the streams list allows.
    void ProcessStreams(SyncFileEntry& entry, const SyncFileInfo& info,
                        const ScanRequest& request) override;

    // ---- peers' entries ----
    // Why a peer's entry at `path` is refused whatever it holds (a component
    // that is no plain name, a name or path longer than the folder's disk
    // takes, the folder's own state folder); null when the path is fine.
    const char* WhyRefusePeerPath(const PathVector& path) const;
    // A peer found a bad signature on our entry at the folder-relative path:
    // an entry of this device whose signature really fails is taken out
    // when it was never downloaded, else signed again.
    void OnBadSignature(const PeerID& peer, const std::string& path);

    // ---- the user's choices ----
    // Queues the change of a folder's select_children_for_dl flag; false
    // (nothing queued) for anything but a folder.
    bool SetAutoSelectChildrenForDownload(SyncFileEntry* entry, bool value);

private:
    std::unique_ptr<Host> host_;
    FolderEntryTrees& trees_;
    ReceivedBatches& received_;
};
