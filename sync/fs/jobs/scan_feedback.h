// What the scanning, event-check and verify jobs hand back to a folder's
// scanner, and the scans they ask for. One of the roles a files controller
// plays for its entry jobs.
//
// Threads: where a method says; else from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/files/sync_file_info.h"

class FSPathContext;
class SyncFileEntry;
struct FSEventOptions;
struct FolderScanResult;
struct ScanRequest;

class ScanFeedback {
public:
    virtual ~ScanFeedback() = default;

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
    // What a listing of `folder` (null: the root) found, looked at again
    // once the drive and the folder's marker were checked: missing children
    // are now taken as removed.
    virtual void ProcessVerifiedScanResult(SyncFileEntry* folder,
                                           const FolderScanResult& result) = 0;
    // A rename seen on disk and checked there: the tree follows it.
    virtual void ProcessVerifiedRename(const std::string& source, const SyncFileInfo& destination,
                                       const ScanRequest& request) = 0;
    // The decision once the path's information is known; `second` is the
    // information of a rename target (may be null); with `track_renames` the
    // file identifier is looked up among the folder's entries.
    virtual void ProcessFSEvent(FSPathContext& context, const std::shared_ptr<SyncFileInfo>& second,
                                bool track_renames, const ScanRequest& request) = 0;
    // The controller-thread pre-check of the event's path: true when the
    // path may be looked at on disk now.
    virtual bool ProcessFSEventForPath(const FSPathContext& context, const ScanRequest& request,
                                       bool self_repost) = 0;
    // The context of an absolute path, its entries looked up in the tree.
    virtual std::unique_ptr<FSPathContext> MakeEventContext(
        const std::shared_ptr<SyncFileInfo>& info) const = 0;
    // Looks at the path on disk again.
    virtual void ScanPath(const std::string& path, uint32_t flags) = 0;
    // Scans the entry's path again, so that what the disk holds is indexed.
    virtual void RescanEntry(const SyncFileEntry& entry) = 0;
    // Takes the path as a change the watcher reported.
    virtual void HandleFSEvent(const std::string& path, bool check_parent, bool notify_scanner,
                               bool self_repost, bool check_drive, const ScanRequest& request) = 0;
    // Queues the scan of a folder (an absolute path) as its request says.
    virtual void QueueFolderScan(const std::string& path, const ScanRequest& request) = 0;
    // Queues the check of a rename from the context's path to `second_path`
    // before the tree follows it.
    virtual void QueueVerifyRename(const FSPathContext& context, const std::string& second_path,
                                   const SyncFileInfo::FileID& id, const ScanRequest& request) = 0;
    // The first scan of an iterative transfer recorded every item: the
    // records are saved and periodic scans stop.
    virtual void OnSyncedFilesScanned() = 0;
    // Tells the folder scanner whether the event of the absolute path was
    // taken; one that was not makes it post the other path of a move.
    virtual void ReportEventToScanner(const std::string& path, bool handled) = 0;
};
