// Reads the names of a file's named streams (extended attributes) during a
// folder scan, and hands a file that has any to the controller's stream
// processing. The scan's record counts the streams found.
//
// The file is read through the folder's held root: a link among its parents
// is never followed out of the folder.
//
// Threads: Setup and Complete on the controller thread; Perform on a disk
// thread of the folder's drive, on the path and file information taken in
// Setup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/scan_history.h"
#include "sync/util/files/sync_file_info.h"

class ReadStreamsJob : public IndexingJob {
public:
    // `info` may be without a path: the entry's file is then read in Perform.
    ReadStreamsJob(EntryJobController& controller, const SyncFileEntry& entry,
                   std::shared_ptr<SyncFileInfo> info, ScanRequest request);

    const std::string& GetName() const override;
    FCPriority GetPriority() const override;
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

    bool HasStreams() const { return has_streams_; }

private:
    std::shared_ptr<SyncFileInfo> info_;
    bool has_streams_ = false;
    ScanRequest request_;
    // Taken from the entry in Setup: Perform must not read the tree.
    std::string relative_;
    std::string full_path_;
    std::shared_ptr<FolderRoot> root_;
};
