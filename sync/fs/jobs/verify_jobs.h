// The jobs that make sure the disk really changed before the tree follows it.
//
// VerifyFilesRemovedJob stands between a listing that found entries missing
// and their removal: the folder's drive must take a write and its marker file
// must be intact, else the listing is not believed (an unplugged drive or a
// replaced folder would otherwise delete every file on the peers).
//
// VerifyRenameJob checks a rename seen on disk (a file found under a new path
// with a known file id): the source must be gone and the destination hold the
// same file id, and the tree must still hold the entries seen when the job
// was made. Any doubt cancels the rename, and both paths are then scanned on
// their own.
//
// Threads: Setup and Complete on the controller thread; Perform on a disk
// thread, which reads only the job's own values, the disk and the mutex file
// (whose error has its own lock). The rescans of a cancelled rename are asked
// for when the job is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/folder_scan_result.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/util/files/sync_file_info.h"

class SyncMutexFile;

class VerifyFilesRemovedJob : public IndexingJob {
public:
    // `folder`: the entry whose children were listed (null: the root);
    // `mutex_file` is the folder's and outlives the job.
    VerifyFilesRemovedJob(EntryJobController& controller, SyncFileEntry* folder,
                          FolderScanResult result, SyncMutexFile* mutex_file);

    const std::string& GetName() const override;
    int32_t Setup(EntryJobController&) override { return kJobPerformDisk; }
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

    bool IsVerified() const { return verified_; }
    // The folder whose children were listed; null for the root.
    SyncFileEntry* GetFolder() const { return for_root_ ? nullptr : folder_.Get(); }
    const FolderScanResult& GetResult() const { return result_; }

private:
    SyncFileEntryRef folder_;
    bool for_root_;
    FolderScanResult result_;
    SyncMutexFile* mutex_file_;
    bool verified_ = false;
};

class VerifyRenameJob : public IndexingJob {
public:
    // `source` and `destination`: absolute paths below the folder root;
    // `expected_id`: the file id the source had.
    VerifyRenameJob(EntryJobController& controller, const std::string& source,
                    const std::string& destination, const SyncFileInfo::FileID& expected_id,
                    const ScanRequest& request);
    ~VerifyRenameJob() override;

    const std::string& GetName() const override;
    FCPriority GetPriority() const override;
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;
    // The tree changed at the source before the job ran: cancelled.
    void OnOutdated(EntryJobController& controller) override;

    bool IsCancelled() const { return cancelled_; }
    bool IsApplied() const { return applied_; }

private:
    ScanRequest request_;
    std::string source_;
    std::string destination_;
    PathVector source_components_;
    PathVector destination_components_;
    SyncFileEntryRef source_entry_;
    SyncFileEntryRef destination_entry_;
    SyncFileInfo::FileID expected_id_;
    SyncFileInfo source_info_;
    SyncFileInfo destination_info_;
    bool cancelled_ = false;
    bool applied_ = false;
};
