// How a change on the folder's disk becomes work: a file-system event is
// checked at once, looked at on disk (through the event-check job), then
// decided as a new, changed, removed, renamed or locked path; what an
// indexing job built goes into the tree; a rename seen on disk moves the
// entries with their identity; a file's named streams are matched against
// the folder's list. It looks entries up in the folder's trees and paths up
// in its pattern lists, both handed to it; what else it needs of its folder
// (the strategy, the disk, the jobs it queues) comes through Host.
//
// A path that cannot be examined is never taken for a removal unless the
// examination said it is gone (ENOENT, ENOTDIR), and a removal is believed
// only while the folder's root and marker are in place, so that an unmounted
// drive never spreads deletions to the peers. Renames are recognised through
// the file-id map from the new path of a move, which the folder scanner posts
// first.
//
// Threads: the core message thread (or under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"

class EntryTorrents;
class FSPathContext;
class FilesControllerListener;
class FilesControllerStrategy;
class FolderEntryTrees;
class FolderKey;
class FolderPatternLists;
class StringSerializable;
class SyncFileEntry;
struct FSEventOptions;
struct NewEntryRecord;
struct ScanRequest;

class LocalChangeIntake {
public:
    // What the intake asks of its folder.
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;

        // ---- the folder's state ----
        virtual bool IsStopping() const = 0;
        // The folder is set up and its marker or a database is in error:
        // events are dropped.
        virtual bool IsInError() const = 0;
        // The path disk I/O goes below (a kind of folder may name another).
        virtual std::string GetRootPath() const = 0;
        // The root the folder is held at.
        virtual std::string GetHeldRootPath() const = 0;
        // Null without a key or a strategy.
        virtual FolderKey* GetKey() const = 0;
        virtual FilesControllerStrategy* GetStrategy() const = 0;
        virtual FilesControllerListener& GetListener() = 0;
        virtual std::shared_ptr<EntryTorrents> GetEntryTorrents() const = 0;
        virtual char GetSeparator() const = 0;
        virtual bool NormalizesUnicode() const = 0;
        virtual bool IsAclSyncEnabled() const = 0;
        virtual bool UsesFileIDs() const = 0;

        // ---- paths and their contexts ----
        // The components of an absolute path below the root; empty for the
        // root or a path outside it.
        virtual PathVector ToLocalPath(const std::string& path) const = 0;
        // The path's context, its entries found through the spelling on disk.
        virtual std::unique_ptr<FSPathContext> MakeContext(const std::string& path) const = 0;
        // The context of the information's path.
        virtual std::unique_ptr<FSPathContext> MakeContext(
            const std::shared_ptr<SyncFileInfo>& info) const = 0;
        // The entry's own context with that information: no lookup.
        virtual std::unique_ptr<FSPathContext> MakeContext(
            const std::shared_ptr<SyncFileInfo>& info, SyncFileEntry* entry) const = 0;
        // Looks the context's entries up again.
        virtual void FindEntries(FSPathContext& context, bool by_disk_path) const = 0;
        // The path's information as the jobs read it.
        virtual SyncFileInfo ReadPathInfo(const std::string& path) const = 0;

        // ---- what the folder answers ----
        // Whether the disk no longer shows what the entry holds (an entry
        // whose file identifier changed gets the new one).
        virtual bool IsEntryChangedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info) = 0;
        // Whether the information shows the entry changed since it was
        // indexed.
        virtual bool CompareWithDisk(SyncFileEntry* entry, const SyncFileInfo& info) = 0;
        virtual bool ShouldIndexNewPath(const SyncFileInfo& info) const = 0;
        virtual bool IsRemovalObservable(SyncFileEntry* entry) const = 0;
        // The folder's root and marker are in place: removals may be believed.
        virtual bool IsDriveMounted() const = 0;

        // ---- the tree ----
        virtual SyncFileEntry* AddEntry(const SyncFileEntry& entry) = 0;
        virtual void SetFSError(SyncFileEntry* entry, uint32_t bits, bool on) = 0;
        virtual void MarkChanged() = 0;
        // A scan indexed something: the folder's scans have started.
        virtual void MarkScanStarted() = 0;

        // ---- the work that follows (a kind of folder may replace each) ----
        // The decision once the path's information is known.
        virtual void ProcessFSEvent(FSPathContext& context,
                                    const std::shared_ptr<SyncFileInfo>& second, bool track_renames,
                                    const ScanRequest& request) = 0;
        // The event-check job of the path; with `second`, the information
        // of the other path of a move.
        virtual void QueueEventCheck(const FSPathContext& context,
                                     const FSEventOptions& options) = 0;
        virtual void QueueEventCheck(const FSPathContext& context,
                                     const std::shared_ptr<SyncFileInfo>& second,
                                     const FSEventOptions& options) = 0;
        virtual void QueueNewEntryJob(const FSPathContext& context, int32_t type,
                                      const ScanRequest& request) = 0;
        virtual void QueueReadStreamsJob(const FSPathContext& context,
                                         const ScanRequest& request) = 0;
        virtual void QueueStreamEntryJob(const FSPathContext& context,
                                         const ScanRequest& request) = 0;
        virtual void QueueEntryScan(SyncFileEntry* entry, const std::string& path,
                                    const ScanRequest& request) = 0;
        virtual void QueueEntryScanWithInfo(SyncFileEntry* entry, const SyncFileInfo& info,
                                            const ScanRequest& request) = 0;
        virtual void QueueFixConflictNameJob(SyncFileEntry* entry) = 0;
        // Reads the root's owner, group and mode again.
        virtual void QueueRootAclScan() = 0;
        virtual void ScanPath(const std::string& path, uint32_t flags) = 0;
    };

    // `trees` and `lists` outlive the intake.
    LocalChangeIntake(FolderEntryTrees& trees, FolderPatternLists& lists,
                      std::unique_ptr<Host> host);
    ~LocalChangeIntake();
    LocalChangeIntake(const LocalChangeIntake&) = delete;
    LocalChangeIntake& operator=(const LocalChangeIntake&) = delete;

    // ---- contexts, as the folder makes them ----
    // The path's context, its entries found through the spelling on disk.
    std::unique_ptr<FSPathContext> MakeContext(const std::string& path) const;
    // The context of the information's path.
    std::unique_ptr<FSPathContext> MakeContext(const std::shared_ptr<SyncFileInfo>& info) const;
    // The entry's own context with that information: no lookup.
    std::unique_ptr<FSPathContext> MakeContext(const std::shared_ptr<SyncFileInfo>& info,
                                               SyncFileEntry* entry) const;

    // ---- where events come from ----
    // A path the folder scanner posts; false tells it that the event was not
    // taken (it then posts the other path of a move).
    bool ScanPathNow(const std::string& path, bool notification);
    // A change a job reports as the watcher would.
    void HandleFSEvent(const std::string& path, bool check_parent, bool notify_scanner,
                       bool self_repost, bool check_drive, const ScanRequest& request);
    // The context of an entry a listing did not find: checked on disk, the
    // removal believed only as the checks allow. False for an empty path.
    bool CheckMissingPath(FSPathContext& context);
    // One event of the path the context holds; false tells the folder
    // scanner that it was not taken.
    bool OnFSEvent(FSPathContext& context, const FSEventOptions& options);

    // ---- the checks and the decision ----
    // The controller-thread checks of an event: false drops it (pattern-list
    // files, ignored entries, former placeholders, name conflicts, unknown
    // parents, which are posted first).
    bool ProcessFSEventForPath(const FSPathContext& context, const ScanRequest& request,
                               bool self_repost);
    // The decision once the path's information is known: new, changed,
    // unchanged, removed, renamed, locked or of unknown type.
    void ProcessFSEvent(FSPathContext& context, const std::shared_ptr<SyncFileInfo>& second,
                        bool track_renames, const ScanRequest& request);

    // ---- indexing ----
    // What an indexing job built goes into the tree.
    void AddIndexedEntry(const NewEntryRecord& record);
    void MarkScanActivity();
    // Seconds-clock time of the last indexed entry; 0 before any.
    int64_t GetLastIndexingActivity() const { return last_indexing_activity_; }

    // ---- renames and named streams ----
    // Absolute paths below the root; the entry at the new path, or null.
    SyncFileEntry* ProcessRename(const std::string& old_path, const std::string& new_path,
                                 const FSEventOptions* event);
    // A rename seen on disk and checked there takes the decision's road.
    void ProcessVerifiedRename(const std::string& source, const SyncFileInfo& destination,
                               const ScanRequest& request);
    // Queues a new-entry job per named stream the streams list allows or
    // the tree knows; a stream gone from the file is removed.
    void ProcessStreams(SyncFileEntry& entry, const SyncFileInfo& info, const ScanRequest& request);

private:
    void ProcessRemovedPath(FSPathContext& context);
    void ProcessPresentPath(FSPathContext& context, const ScanRequest& request);
    // The path is one of the folder's pattern-list files (or ignored).
    bool IsPatternListFile(const FSPathContext& context);
    // A vanished path whose file now stands at the target's path: a rename,
    // or a removal and a new path.
    void ProcessRenameCandidate(FSPathContext& context, FSPathContext& target,
                                const ScanRequest& request);

    FolderEntryTrees& trees_;
    FolderPatternLists& lists_;
    std::unique_ptr<Host> host_;
    int64_t last_indexing_activity_ = 0;
};
