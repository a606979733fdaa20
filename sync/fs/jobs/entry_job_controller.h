// What the entry jobs and their queue need of a folder's files controller.
//
// The files controller owns an EntryJobQueue and answers these questions for
// it and for the jobs it runs; the jobs hold the controller by shared
// reference from Attach on, so a controller lives as long as any job that was
// set up for it. Tests and benchmarks supply a small controller of their own.
//
// Threads: the tree questions, ResolvePathName and MarkChanged only on the
// controller thread (the core message thread, under the core lock); the
// others from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/core/peer_id.h"
#include "sync/util/byte_vector.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/net/sock_addr.h"

class DiskIO;
class DownloadRequests;
class EntryJobQueue;
class EntryTorrents;
class FileTransfers;
class FilesControllerListener;
class FilesControllerJob;
class FSPathContext;
class FolderKey;
class FolderRoot;
class JobActivityMonitor;
class StringSerializable;
class SyncDb;
class SyncFileEntry;
class SyncFileEntryRef;
class SyncFileEntryTree;
class SyncFileInfo;
class SyncTrashFolder;
class SyncedFilesDB;
class TorrentHashController;
class TransferSettings;
class WorkerPool;
struct FSEventOptions;
struct FolderScanResult;
struct NewEntryRecord;
struct ScanRequest;

// Where a controller's jobs run and complete. The pools are held weakly: they
// belong to the core, and a job that finds one gone at shutdown completes
// with its lost-pool mark instead.
struct EntryJobServices {
    std::weak_ptr<DiskIO> disk_io;
    std::weak_ptr<WorkerPool> worker_pool;
    // The controller thread's completion queue with DiskIO; jobs that run on
    // a disk thread complete there. Jobs on the worker pool complete on the
    // pool's default queue, which the same thread drains.
    int32_t disk_completion_queue = -1;
};

// The peer that sent an entry, as far as applying the entry needs it.
class EntryOrigin {
public:
    virtual ~EntryOrigin() = default;
    // The peer holds the folder in its encrypted form.
    virtual bool IsEncrypted() const = 0;
    // The device that sent the entry; unset when it is not known.
    virtual PeerID GetPeerId() const = 0;
    // Where the entries came from, for the log; the unspecified address
    // when it is not known.
    virtual SockAddr GetAddress() const = 0;
};

class EntryJobController : public std::enable_shared_from_this<EntryJobController> {
public:
    virtual ~EntryJobController() = default;

    // ---- the queue and where its jobs run ----
    virtual EntryJobQueue& GetJobQueue() = 0;
    // The object of "FC[%O]: " lines: the folder key.
    virtual const StringSerializable& GetLogKey() const = 0;
    virtual bool IsControllerThread() const = 0;
    // Runs the call later on the controller thread; false when it was dropped
    // (the thread has stopped).
    virtual bool PostToControllerThread(std::function<void()> call) = 0;
    // True once the controller is about to shut down: no job is set up any more.
    virtual bool IsShuttingDown() const = 0;
    virtual std::shared_ptr<EntryJobServices> GetServices() const = 0;
    // Null when the activity of the folder's jobs is not followed.
    virtual std::shared_ptr<JobActivityMonitor> GetActivityMonitor() const = 0;
    // The DiskIO drive of the folder.
    virtual int64_t GetFolderDriveId() const = 0;
    // The setting disk_worker_pool_size; the queue runs ten jobs per worker.
    virtual int32_t GetDiskWorkerPoolSize() const = 0;

    // ---- the tree ----
    virtual SyncFileEntry* FindEntryByPathVector(const PathVector& components) const = 0;
    // The entry whose spelling on disk is the path.
    virtual SyncFileEntry* FindEntryByDiskPath(const PathVector& components) const = 0;
    // A folder-relative path text split with the folder's separator.
    virtual PathVector ParseLocalPath(const std::string& text) const = 0;
    // The key entries are signed with; IsNewerThan takes it.
    virtual const FolderKey* GetFolderKey() const = 0;

    // ---- counts the controller keeps of its live jobs ----
    virtual void OnFileEntryJobCountChanged(int delta) = 0;
    virtual void OnIndexingJobCountChanged(int delta) = 0;

    // ---- conflict names ----
    // The name the entry should have on disk: its canonical name when free,
    // else a conflict name. *fs_error gets the entry's fs error type (128:
    // the path is too long for the file system).
    virtual std::string ResolvePathName(const SyncFileEntry& entry, int32_t* fs_error) = 0;
    // One more changed entry to save.
    virtual void MarkChanged() = 0;
    // The folder's root held open; null when it cannot be reached. Every
    // change on disk goes through it, so that no path leaves the folder or
    // follows a link.
    virtual std::shared_ptr<FolderRoot> GetFolderRoot() const = 0;

    // ---- finishing downloads ----
    // What the jobs that put a downloaded file or stream in its place ask:
    // where old versions go, whether the disk changed under the download, and
    // where the outcome is reported.
    // The folder's trash; null when it has none.
    virtual std::shared_ptr<SyncTrashFolder> GetTrashFolder() const = 0;
    // The absolute path of the folder's preferences folder (below the root).
    virtual std::string GetPrefsFolderPath() const = 0;
    // Whether the item on disk differs from what the entry recorded of it
    // (an entry that recorded nothing counts as changed).
    virtual bool CompareWithDisk(SyncFileEntry* entry, const SyncFileInfo& info) = 0;
    // Whether the folder's scanner indexes the item: a local change there
    // wins over a download.
    virtual bool AcceptScannedPath(const SyncFileInfo& info) const = 0;
    // Peers' versions overwrite local changes without the change test.
    virtual bool IsOverwriteMode() const = 0;
    // Bytes: an older version larger than this is not kept in the trash.
    virtual int64_t GetMaxVersioningSize() const = 0;
    // Named streams are kept in the files' extended attributes.
    virtual bool SyncsStreams() const = 0;
    // The folder keeps placeholder files for what is not downloaded.
    virtual bool UsesPlaceholders() const = 0;
    virtual void SetFSError(SyncFileEntry* entry, uint32_t bits, bool on) = 0;
    // The error bits of an errno-like code; with `clear` a code without bits
    // clears the entry's access and lock bits.
    virtual void SetFSErrorFromCode(SyncFileEntry* entry, int32_t code, bool clear) = 0;
    // Marks the entry for the "FixFSErrors" retry.
    virtual void QueueFixFSError(SyncFileEntry* entry) = 0;
    // Makes the entry a folder of this device again, a version that ranks
    // above every one the tree held at its path, so that an entry below it
    // that the folder's deletion never saw has a place. The entry keeps its
    // record of what the disk holds, for its job to make way. False where
    // this device makes no versions of its own.
    virtual bool RemakeFolder(SyncFileEntry* entry) = 0;
    // The folder's deletion, or its replacement by another kind of item,
    // waits for the entries below it that arrive with their own versions:
    // the entry is applied again once the remote work in hand is done.
    virtual void ReapplyWhenRemoteWorkEnds(SyncFileEntry* folder) = 0;
    virtual void OnPostDownloadFinished(SyncFileEntry* entry, bool succeeded) = 0;
    // After a failed disk operation: marks a created entry whose name on disk
    // disagrees with the tree (and is not to be fixed) with the path-conflict
    // error, or clears that error; true when marked.
    virtual bool CheckPathConflict(SyncFileEntry* entry, const SyncFileInfo& info) = 0;

    // ---- applying entries to disk: what the entry and download jobs ask ----
    // The folder's settings layer (read-only file system, links, attributes,
    // conflict names, overwrite mode, time resolution).
    virtual std::shared_ptr<TransferSettings> GetSettings() const = 0;
    virtual bool IsSelective() const = 0;
    // An archive folder keeps every version and removes nothing.
    virtual bool IsArchive() const = 0;
    // Seconds within which two modification times count as equal.
    virtual int32_t GetMTimeResolution() const = 0;
    // How exactly modification and creation times must agree (PVInfo::Matches
    // modes 0 to 3).
    virtual int32_t GetExactTimestampsMode() const = 0;
    virtual int32_t GetExactCTimeMode() const = 0;
    // The file information of a path below the folder as the jobs read it:
    // the request's fix flags, and the path kept as the final path where the
    // store allows it. Any thread.
    virtual SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const = 0;
    // 0, or the folder's error: no disk work is done while it lasts.
    virtual int32_t GetFolderError(bool ignore_databases) const = 0;
    // The folder's store has no folders (see fs_flat_filesystem).
    virtual bool IsFlatFileSystem() const = 0;
    // The strategy applies entries that are not selected for download.
    virtual bool AppliesUnselected() const = 0;
    // The strategy makes folders, links and empty files that are not selected.
    virtual bool CreatesUnselectedEntries() const = 0;
    // Asked before an entry with no stored disk state is written: the
    // strategy makes way (an archive folder moves an unknown local file
    // aside). False: nothing is written now; the strategy has recorded on
    // the entry why, and the entry stays pending for a retry.
    virtual bool PrepareTargetPath(SyncFileEntry* entry) = 0;
    // A peer's entry about to be inserted (`local`: the tree's entry for its
    // path, or null): where the strategy keeps the selection of what it
    // receives, it sets the peer entry's selection and this answers true;
    // false leaves the selection to the caller.
    virtual bool ApplyRemoteSelection(SyncFileEntry* local, SyncFileEntry& remote) = 0;
    // Inserts a peer's entry into the tree; the tree entry, or null.
    virtual SyncFileEntry* AddEntry(const SyncFileEntry& entry) = 0;
    // CompareWithDisk, SetFSError and UsesPlaceholders: in the block above.
    virtual void EraseFileID(SyncFileEntry* entry) = 0;
    virtual void AssignFileID(SyncFileEntry* entry, const SyncFileInfo::FileID& id) = 0;
    // Moves the file at the folder-relative path to the folder's trash (or
    // deletes it when the trash is off), recording hash and size when known.
    // False with errno when it stayed. Any thread.
    virtual bool ArchiveFile(const std::string& relative, const ByteVector& hash, int64_t size) = 0;
    // Re-arms the "FixFSErrors" task, which retries failed disk operations.
    virtual void ScheduleFixFSErrors(const std::string& reason) = 0;
    // Scans the entry's path again, so that what the disk holds is indexed.
    virtual void RescanEntry(const SyncFileEntry& entry) = 0;

    // ---- what applying a peer's entry tells the rest of the folder ----
    // The folder's listener (its transfer object); a stub that does nothing
    // until the folder sets one. Controller thread.
    virtual FilesControllerListener& GetListener() = 0;
    // Where an entry whose content this device lacks asks for it; one that
    // asks nobody until the folder sets its own. Controller thread.
    virtual DownloadRequests& GetDownloadRequests() = 0;
    // The core's loaded per-file transfers. Controller thread.
    virtual FileTransfers& GetFileTransfers() const = 0;
    // The same transfers as the entries' own operations reach them; never
    // null (no transfer is loaded outside a core). Controller thread.
    virtual std::shared_ptr<EntryTorrents> GetEntryTorrents() const = 0;
    // The peer's entry is refused (`why` says why, in a few words): it is
    // logged once and not asked for again until the peer's entry changes.
    // Controller thread.
    virtual void RefuseRemoteEntry(const SyncFileEntry& remote, const char* why) = 0;
    // The peer's entry names a path this device ignores: it is kept in the
    // tree, marked, and never reaches the disk.
    // `local` is the tree's entry of the path (may be null).
    virtual bool IsRemoteEntryIgnored(const SyncFileEntry* local, const SyncFileEntry& remote) = 0;
    // A new version of the tree entry arrived: what peers held of the file
    // is forgotten, the sender holds `origin_have` pieces and the owner, when
    // it is one of the folder's peers, all of them; the entry's remote-copy
    // marks follow. Controller thread.
    virtual void RefreshAvailability(SyncFileEntry& entry, const PeerID& origin,
                                     uint32_t origin_have) = 0;
    // An entry new to the tree came from a peer.
    virtual void NotifyGotRemoteEntry(SyncFileEntry* entry) = 0;
    // The folder makes the owner hash a file it holds without a hash before
    // the file counts as on disk.
    virtual bool IsOwnerHashForced(const SyncFileEntry& entry) const = 0;
    // The controller's states "iterative_file_transfer" and
    // "initial_periodic".
    virtual bool IsIterativeTransfer() const = 0;
    virtual bool IsInitialPeriodic() const = 0;
    // The second tree kept beside the folder tree: what is on disk of a
    // one-off transfer's destination. Null when there is none.
    virtual SyncFileEntryTree* GetLocalFilesTree() const = 0;

    // ---- names on disk ----
    // The folder's store renames in place (a file system does; an object
    // store copies).
    virtual bool CanRename() const = 0;
    // The store writes downloads at their final path, not in a temporary
    // file.
    virtual bool DownloadsInPlace() const = 0;
    // Gives the job's copy of an entry (and the tree's own, while the
    // reference still finds it) the name it takes on disk: the name the store
    // can hold, with a conflict suffix while another item takes that name.
    // Any thread.
    virtual void SetConflictName(SyncFileEntry& entry, const SyncFileEntryRef& tree_entry) = 0;

    // ---- adding files and folders from outside the folder (transfer jobs) ----
    // The files limit of an iterative transfer; 0 when none applies.
    virtual uint32_t GetTransferFilesLimit() const = 0;
    // A files limit is set, the tree holds that many entries and the transfer
    // does not run continuously.
    virtual bool IsFilesLimitReached() const = 0;
    // Keeps a job aside until the transfer's next iteration queues it again.
    virtual void PostponeJob(std::unique_ptr<FilesControllerJob> job) = 0;
    // The SyncFileInfo flags for reading paths of the kind.
    virtual uint32_t GetPathFixFlags(int32_t kind) const = 0;
    // A path below the folder (or below the root of an add) the ignore list names.
    virtual bool IsPathIgnored(const std::string& path) const = 0;
    // ACLs are synced: every listed child is read on its own.
    virtual bool IsAclSyncActive() const = 0;
    // AcceptScannedPath, CompareWithDisk and GetFolderError: in the blocks
    // above.
    // True: an earlier run of the transfer recorded the item as synced.
    virtual bool ResumeSyncedFilesQuery(const SyncFileInfo& info) = 0;
    // Records a fully added folder in the transfer's synced-files records.
    virtual void MarkSynced(SyncFileEntry& folder) = 0;

    // ---- named streams found by a folder scan ----
    // Applies the stream white list and handles each named stream of the file.
    virtual void ProcessStreams(SyncFileEntry& entry, const SyncFileInfo& info,
                                const ScanRequest& request) = 0;

    // ---- indexing local files into the tree (the new-entry jobs) ----
    // The key new entries are signed with, held by the reader and hasher.
    virtual std::shared_ptr<FolderKey> GetSharedFolderKey() const = 0;
    // GetSettings and SetFSError: in the blocks above.
    // The absolute path of the folder root; empty when not known.
    virtual std::string GetRootPath() const = 0;
    // The core's budget for chunks waiting to be hashed; null when the
    // controller has none (nothing can be hashed then).
    virtual std::shared_ptr<TorrentHashController> GetHashController() const = 0;
    // Where the metadata of hashed files goes; null when not open.
    virtual std::shared_ptr<SyncDb> GetFolderDb() const = 0;
    virtual bool IsLazyIndexingEnabled() const = 0;
    // The folder's access mode is one of the read-only family.
    virtual bool IsFolderReadOnly() const = 0;
    // The entry of the folder that holds the context's path; null for a path
    // directly in the root and for a parent the tree does not hold.
    virtual SyncFileEntry* FindParentEntry(const FSPathContext& context) const = 0;
    // Which ACLs are read with a file (0: none).
    virtual int32_t GetPosixAclMode() const = 0;
    // The folder's file system keeps the times written to it.
    virtual bool GetFSWriteTimes() const = 0;
    // Periodic rescanning was enabled when the periodic scan state was last
    // updated.
    virtual bool IsPeriodicRescanEnabled() const = 0;
    // A file that could not be indexed still enters the tree, marked.
    virtual bool KeepsFailedNewEntries() const = 0;
    // The entry's pieces changed: the listener is told.
    virtual void NotifyEntryChanged(SyncFileEntry* entry) = 0;
    // Applies an indexed entry to the tree.
    virtual void ProcessNewEntry(const NewEntryRecord& record) = 0;
    // Looks at the path on disk again.
    virtual void ScanPath(const std::string& path, uint32_t flags) = 0;
    // Takes the path as a change the watcher reported.
    virtual void HandleFSEvent(const std::string& path, bool check_parent, bool notify_scanner,
                               bool self_repost, bool check_drive, const ScanRequest& request) = 0;
    // An operation on a path failed; the folder's listener is told.
    virtual void ReportOperationFailed(const std::string& path, int32_t error,
                                       const std::string& text) = 0;

    // ---- the clean-up jobs: walking the whole tree, handing entries back ----
    // The folder's tree; null when none is loaded. Controller thread.
    virtual SyncFileEntryTree* GetTree() const = 0;
    // The entry's local copy was deleted on request: the folder strategy
    // takes the entry back and deselects it (the entry stays).
    virtual void OnLocalCopyCleaned(SyncFileEntry* entry) = 0;
    // ---- checking a file-system event on disk (the event-check job) ----
    // The controller-thread pre-check of the event's path: true when the
    // path may be looked at on disk now.
    virtual bool ProcessFSEventForPath(const FSPathContext& context, const ScanRequest& request,
                                       bool self_repost) = 0;
    // The decision once the path's information is known; `second` is the
    // information of a rename target (may be null); with `track_renames` the
    // file identifier is looked up among the folder's entries.
    virtual void ProcessFSEvent(FSPathContext& context, const std::shared_ptr<SyncFileInfo>& second,
                                bool track_renames, const ScanRequest& request) = 0;
    // File identifiers are read and used to recognise renames.
    virtual bool UsesFileIDs() const = 0;
    // Where the file system can name the path of a file identifier (Linux
    // cannot: renames come from the watcher's paired events).
    virtual bool CanFindPathByFileID() const = 0;
    // Tells the folder scanner whether the event of the absolute path was
    // taken; one that was not makes it post the other path of a move.
    virtual void ReportEventToScanner(const std::string& path, bool handled) = 0;
    // The folder's drive is there: its marker folder can be written. Any
    // thread.
    virtual bool IsDriveAvailable() = 0;
    // The context of an absolute path, its entries looked up in the tree.
    virtual std::unique_ptr<FSPathContext> MakeEventContext(
        const std::shared_ptr<SyncFileInfo>& info) const = 0;
    // Queues the check of a rename from the context's path to `second_path`
    // before the tree follows it.
    virtual void QueueVerifyRename(const FSPathContext& context, const std::string& second_path,
                                   const SyncFileInfo::FileID& id, const ScanRequest& request) = 0;

    // ---- folder scans: what the scanning jobs hand back and ask for ----
    // A name a folder listing found, taken as a file-system event. `info` is
    // what the listing read (null: the tree changed since the listing began,
    // so the path is looked up and read again); `entry` the tree entry the
    // name matched (null: none); `folder` the listed folder's entry (null:
    // the root). `tree_path` is folder-relative.
    virtual void ProcessScannedPath(const std::string& tree_path, SyncFileEntry* folder,
                                    SyncFileEntry* entry, std::shared_ptr<SyncFileInfo> info,
                                    const FSEventOptions& options) = 0;
    // What a complete listing of the folder (null: the root) found, or the
    // error that stopped it: the tree's children missing from it are removed.
    virtual void ProcessScannedEntry(SyncFileEntry* folder, const FolderScanResult& result) = 0;
    // Queues the scan of a folder (an absolute path) as its request says.
    virtual void QueueFolderScan(const std::string& path, const ScanRequest& request) = 0;
    // The transfer's synced-files records; null when not open.
    virtual std::shared_ptr<SyncedFilesDB> GetSyncedFilesDb() const = 0;
    // The first scan of an iterative transfer recorded every item: the
    // records are saved and periodic scans stop.
    virtual void OnSyncedFilesScanned() = 0;

    // ---- removals, renames and their verification (the remove, rename and
    // verify jobs) ----
    // The strategy takes the entry off this device (with `mark_removed` the
    // entry and its subtree are marked deleted in the folder, else only
    // deselected); the listener is told.
    virtual void OnEntryRemovedFromDevice(SyncFileEntry* entry, bool mark_removed) = 0;
    // Deletes the entry's partial download and placeholder file; false when
    // one stays. Any thread.
    virtual bool DeleteEntrySideFiles(const SyncFileEntry& entry) = 0;
    // Moves the entries of the absolute old path to the new one, keeping
    // their identity; the entry at the new path, or null.
    virtual SyncFileEntry* ProcessRename(const std::string& old_path, const std::string& new_path,
                                         const FSEventOptions* event) = 0;
    // What a listing of `folder` (null: the root) found, looked at again
    // once the drive and the folder's marker were checked: missing children
    // are now taken as removed.
    virtual void ProcessVerifiedScanResult(SyncFileEntry* folder,
                                           const FolderScanResult& result) = 0;
    // A rename seen on disk and checked there: the tree follows it.
    virtual void ProcessVerifiedRename(const std::string& source, const SyncFileInfo& destination,
                                       const ScanRequest& request) = 0;

    // ---- the root access-list jobs: files of users who lost write access ----
    // Takes the entry's node (and its subtree) out of the folder's tree; the
    // entry is not marked deleted. Controller thread.
    virtual void RemoveEntryNode(SyncFileEntry* entry) = 0;
};
