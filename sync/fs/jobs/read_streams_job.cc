/*
 * Looks for named streams on one scanned file and passes the file on when it has some. Setup
 * copies the paths and the held root out of the tree if the given information has no path yet,
 * Perform fills that information and reads the names, and Complete counts them and starts the
 * stream processing. A scan interrupted meanwhile or a folder in error ends the work without a
 * failure.
 */
#include "sync/fs/jobs/read_streams_job.h"

#include "sync/fs/sync_file_entry.h"
#include "sync/logging/pnlog.h"

namespace {

bool IsCancelled(const ScanRequest& request) {
    return request.record && request.record->status == ScanHistoryRecord::kInterrupted;
}

}  // namespace

ReadStreamsJob::ReadStreamsJob(EntryJobController& controller, const SyncFileEntry& entry,
                               std::shared_ptr<SyncFileInfo> info, ScanRequest request)
    : IndexingJob(controller, entry), info_(std::move(info)), request_(std::move(request)) {
    if (!info_) info_ = std::make_shared<SyncFileInfo>();
}

const std::string& ReadStreamsJob::GetName() const {
    static const std::string name = "ReadStreamsJob";
    return name;
}

FCPriority ReadStreamsJob::GetPriority() const {
    return request_.priority.value_or(1);
}

int32_t ReadStreamsJob::Setup(EntryJobController& controller) {
    if (IsCancelled(request_)) return kJobSkip;
    // Information that already has a path needs nothing from the tree, so the entry is not even
    // looked up.
    if (!info_->HasPath()) {
        SyncFileEntry* entry = GetEntryRef().Get();
        if (!entry) return kJobSkip;
        relative_ = entry->GetRelativeDiskPath();
        full_path_ = entry->GetFullPath();
        root_ = controller.Disk().GetFolderRoot();
    }
    return kJobPerformDisk;
}

bool ReadStreamsJob::Perform(EntryJobController& controller) {
    if (controller.Disk().GetFolderError(false) != 0) return true;
    if (!info_->HasPath()) {
        // Without the held root the file is not read at all: its path could
        // lead through a link out of the folder.
        if (!root_) return true;
        *info_ = SyncFileInfo::CreateBeneath(root_, relative_, full_path_,
                                             controller.Store().GetPathFixFlags(4));
    }
    // Unreadable information or a failed listing leaves has_streams_ false, the same as a file
    // without streams.
    if (info_->GetError() == 0)
        has_streams_ = info_->ReadStreamNames() && !info_->GetStreamNames().empty();
    return true;
}

void ReadStreamsJob::Complete(EntryJobController& controller) {
    // The count is added before the tests below, so names found in an interrupted scan are counted
    // too.
    if (request_.record) {
        request_.record->streams += static_cast<int64_t>(info_->GetStreamNames().size());
    }
    // Interruption is tested again because it may have come after Setup let the job through.
    if (controller.Disk().GetFolderError(false) != 0 || !has_streams_ || IsCancelled(request_))
        return;
    SyncFileEntry* entry = GetEntryRef().Get();
    if (!entry) return;
    controller.Changes().ProcessStreams(*entry, *info_, request_);
}
