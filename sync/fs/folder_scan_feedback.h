// What a folder's scanning, event-check and verify jobs hand back, and the
// scans and re-indexing asked of the folder: the names a listing found go to
// the intake of local changes as events, a complete listing is noted (a
// failed one is retried alone by FolderScans), a user's scan of a path starts
// at once, and files left without a hash are indexed by force, one by one or,
// past a limit, by one walk of the whole tree.
//
// The jobs reach it as the folder's ScanFeedback role. What a kind of folder
// may replace (the scan jobs, the event decision, the rescan of a path) and
// what stays on the folder comes through Host.
//
// Threads: the core message thread (or under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/jobs/scan_feedback.h"
#include "sync/util/files/sync_file_info.h"

class EntryTorrents;
class FolderKey;
class FolderScans;
class LocalChangeIntake;
class StringSerializable;
class SyncFileEntryTree;
struct FolderScanResult;

class FolderScanFeedback final : public ScanFeedback {
public:
    // What the scan feedback asks of its folder.
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;
        // The root the folder is held at.
        virtual std::string GetHeldRootPath() const = 0;
        // Null without a key or a tree.
        virtual FolderKey* GetKey() const = 0;
        virtual SyncFileEntryTree* GetTree() const = 0;
        virtual std::shared_ptr<EntryTorrents> GetEntryTorrents() const = 0;

        // ---- paths and their contexts ----
        // The absolute path of a folder-relative one; empty when refused.
        virtual std::string ToTreePath(const std::string& relative_path) const = 0;
        virtual SyncFileEntry* FindEntry(const std::string& relative_path) const = 0;
        // The path's context, its entries found through the spelling on disk.
        virtual std::unique_ptr<FSPathContext> MakeContext(const std::string& path) const = 0;
        // The entry's own context, read again from disk.
        virtual std::unique_ptr<FSPathContext> MakeContext(SyncFileEntry* entry) const = 0;
        // The entry's own context with that information: no lookup.
        virtual std::unique_ptr<FSPathContext> MakeContext(
            const std::shared_ptr<SyncFileInfo>& info, SyncFileEntry* entry) const = 0;
        // The context of the information's path.
        virtual std::unique_ptr<FSPathContext> MakeContext(
            const std::shared_ptr<SyncFileInfo>& info) const = 0;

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

        // ---- what stays on the folder ----
        // What a listing of `folder` (null: the root) found; with
        // `drive_verified` missing children are taken as removed.
        virtual void ProcessFolderScanResult(SyncFileEntry* folder, const FolderScanResult& result,
                                             bool drive_verified) = 0;
        virtual void QueueVerifyRename(const FSPathContext& context, const std::string& second_path,
                                       const SyncFileInfo::FileID& id,
                                       const ScanRequest& request) = 0;
        // Posts the walk that indexes every file marked for a forced update.
        virtual void QueueFullIndexing() = 0;
        // Saves the transfer's synced-files records, when it keeps them.
        virtual void SaveSyncedFiles() = 0;
        virtual void DisablePeriodicScan() = 0;
        // Tells the folder scanner whether the event of the path was taken.
        virtual void RepostEvent(const std::string& path, bool handled) = 0;
    };

    FolderScanFeedback(FolderScans& scans, LocalChangeIntake& intake, std::unique_ptr<Host> host);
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

    // ---- scans asked for ----
    // A user's scan of a folder-relative path; empty: the whole folder now.
    void ForceScanPath(const std::string& relative_path);

    // ---- forced indexing ----
    // What one forced re-index shares across its files.
    struct ForceIndexBatch {
        int64_t count = 0;
        // Entries with the high flag bit are left out.
        bool skip_flagged = false;
        // The whole folder is being re-indexed by one message.
        bool full = false;
    };
    // Indexes a downloaded file without a hash (only a device that may write
    // signs the index it makes): rescanned alone until the batch passes ten
    // thousand files and 5% of the tree, then by one walk of the tree.
    void ForceIndexFile(SyncFileEntry* entry, ForceIndexBatch* batch);
    void ForceIndexAllFiles();

private:
    // The outcome of a folder's listing: a failed one is retried alone.
    void NoteListing(SyncFileEntry* folder, int error);

    FolderScans& scans_;
    LocalChangeIntake& intake_;
    std::unique_ptr<Host> host_;
};
