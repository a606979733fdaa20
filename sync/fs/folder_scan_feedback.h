// What a folder's scanning, event-check and verify jobs hand back, and the
// scans and re-indexing asked of the folder: the names a listing found go to
// the intake of local changes as events, a complete listing is noted (a
// failed one is retried alone by FolderScans), a user's scan of a path starts
// at once, and files left without a hash are indexed by force, one by one or,
// past a limit, by one walk of the whole tree.
//
// A listing is never taken for a removal on its own: a listing that failed
// says nothing of the items it did not reach, and a child that is missing is
// first checked against the folder's root and marker, so that an unmounted
// drive or a replaced folder never spreads deletions to the peers.
//
// The jobs reach it as the folder's ScanFeedback role. What a kind of folder
// may replace (the scan jobs, the event decision, the rescan of a path, the
// checks of a listing's missing children) and what stays on the folder comes
// through Host.
//
// Threads: the core message thread (or under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/folder_job_roles.h"
#include "sync/fs/jobs/scan_feedback.h"
#include "sync/util/files/sync_file_info.h"

class BaseEntryMessage;
class EntryTorrents;
class FolderEntryTrees;
class FolderKey;
class FolderScans;
class LocalChangeIntake;
class StringSerializable;
class SyncFileEntryTree;
class TransferSettings;
struct FolderScanResult;

class FolderScanFeedback final : public ScanFeedback, public ForcedIndexing {
public:
    // What the scan feedback asks of its folder.
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;
        // The root the folder is held at.
        virtual std::string GetHeldRootPath() const = 0;
        // Null without a key.
        virtual std::shared_ptr<FolderKey> GetKey() const = 0;
        virtual std::shared_ptr<EntryTorrents> GetEntryTorrents() const = 0;

        // ---- paths and their contexts (the others are the intake's) ----
        // The absolute path of a folder-relative one; empty when refused.
        virtual std::string ToTreePath(const std::string& relative_path) const = 0;
        // The entry's own context, read again from disk.
        virtual std::unique_ptr<FSPathContext> MakeContext(SyncFileEntry* entry) const = 0;

        // ---- the work that follows (a kind of folder may replace each) ----
        virtual void ProcessFSEvent(FSPathContext& context,
                                    const std::shared_ptr<SyncFileInfo>& second, bool track_renames,
                                    const ScanRequest& request) = 0;
        virtual void QueueFolderScan(const std::string& path, const ScanRequest& request) = 0;
        virtual void ScanPath(const std::string& path, uint32_t flags) = 0;
        virtual void RescanEntry(const SyncFileEntry& entry) = 0;
        virtual void ScanEntry(const SyncFileEntry& entry) = 0;
        // Queues a pass over the whole folder started by the user.
        virtual void StartUserPass() = 0;

        // ---- what a listing's children are checked against ----
        // The verification job reads the marker and the root on a disk
        // thread, then hands the listing back with the drive verified.
        virtual void QueueVerifyFilesRemovedJob(SyncFileEntry* folder,
                                                const FolderScanResult& result) = 0;
        // The entry a listing did not find is checked on disk.
        virtual void CheckMissingPath(SyncFileEntry* entry) = 0;
        virtual void QueueFixConflictNameJob(SyncFileEntry* entry) = 0;
        // The folder's root and marker are in place: removals may be believed.
        virtual bool IsDriveMounted() const = 0;
        virtual bool IsRemovalObservable(SyncFileEntry* entry) const = 0;
        virtual bool IsWithinFileAgeWindow(int64_t mtime) const = 0;
        // The store renames items in place.
        virtual bool CanRename() const = 0;
        // The name the entry should bear on disk.
        virtual std::string ResolvePathName(const SyncFileEntry& entry) = 0;
        // A named stream kept as a file is still in use: the upkeep keeps
        // its data.
        virtual void NoteStreamInUse(const SyncFileEntry& entry) = 0;

        // ---- what stays on the folder ----
        virtual void QueueVerifyRename(const FSPathContext& context, const std::string& second_path,
                                       const SyncFileInfo::FileID& id,
                                       const ScanRequest& request) = 0;
        // The message travels through the folder's queue.
        virtual void PostEntryMessage(std::unique_ptr<BaseEntryMessage> message) = 0;
        // Saves the transfer's synced-files records, when it keeps them.
        virtual void SaveSyncedFiles() = 0;
        // Tells the folder scanner whether the event of the path was taken.
        virtual void RepostEvent(const std::string& path, bool handled) = 0;
    };

    // `settings` is the folder's own layer; the scans, the intake and the
    // trees outlive the feedback.
    FolderScanFeedback(FolderScans& scans, LocalChangeIntake& intake, FolderEntryTrees& trees,
                       std::shared_ptr<TransferSettings> settings, std::unique_ptr<Host> host);
    ~FolderScanFeedback() override;
    FolderScanFeedback(const FolderScanFeedback&) = delete;
    FolderScanFeedback& operator=(const FolderScanFeedback&) = delete;

    // ---- ScanFeedback ----
    void ProcessScannedPath(const std::string& tree_path, SyncFileEntry* folder,
                            SyncFileEntry* entry, std::shared_ptr<SyncFileInfo> info,
                            const FSEventOptions& options) override;
    void ProcessScannedEntry(SyncFileEntry* folder, const FolderScanResult& result) override;
    void ProcessVerifiedScanResult(SyncFileEntry* folder, const FolderScanResult& result) override;
    void ProcessVerifiedRename(const std::string& source, const SyncFileInfo& destination,
                               const ScanRequest& request) override;
    void ProcessFSEvent(FSPathContext& context, const std::shared_ptr<SyncFileInfo>& second,
                        bool track_renames, const ScanRequest& request) override;
    bool ProcessFSEventForPath(const FSPathContext& context, const ScanRequest& request,
                               bool self_repost) override;
    std::unique_ptr<FSPathContext> MakeEventContext(
        const std::shared_ptr<SyncFileInfo>& info) const override;
    void ScanPath(const std::string& path, uint32_t flags) override;
    void RescanEntry(const SyncFileEntry& entry) override;
    void HandleFSEvent(const std::string& path, bool check_parent, bool notify_scanner,
                       bool self_repost, bool check_drive, const ScanRequest& request) override;
    void QueueFolderScan(const std::string& path, const ScanRequest& request) override;
    void QueueVerifyRename(const FSPathContext& context, const std::string& second_path,
                           const SyncFileInfo::FileID& id, const ScanRequest& request) override;
    void OnSyncedFilesScanned() override;
    void ReportEventToScanner(const std::string& path, bool handled) override;

    // ---- listings ----
    // What a listing of `folder` (null: the root) found; `drive_verified`
    // once the folder's marker and root were checked after a missing child.
    void ProcessFolderScanResult(SyncFileEntry* folder, const FolderScanResult& result,
                                 bool drive_verified);

    // ---- scans asked for ----
    // A user's scan of a folder-relative path; empty: the whole folder now.
    void ForceScanPath(const std::string& relative_path);

    // ---- forced indexing ----
    // What one forced re-index shares across its files.
    using ForceIndexBatch = ::ForceIndexBatch;
    // Indexes a downloaded file without a hash (only a device that may write
    // signs the index it makes): rescanned alone until the batch passes ten
    // thousand files and 5% of the tree, then by one walk of the tree.
    void ForceIndexFile(SyncFileEntry* entry, ForceIndexBatch* batch) override;
    void ForceIndexAllFiles();
    // Stores lazy_indexing as the folder's own value; turning it off indexes
    // every file left without a hash.
    void SetLazyIndexing(bool on);

private:
    // The outcome of a folder's listing: a failed one is retried alone.
    void NoteListing(SyncFileEntry* folder, int error);

    FolderScans& scans_;
    LocalChangeIntake& intake_;
    FolderEntryTrees& trees_;
    const std::shared_ptr<TransferSettings> settings_;
    std::unique_ptr<Host> host_;
};
