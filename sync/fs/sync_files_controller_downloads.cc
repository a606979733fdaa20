// The files controller as the jobs that finish downloads see it: whether the
// folder overwrites local changes, how large a version the trash keeps,
// whether named streams go to disk, and where a finished download is
// reported.
//
// Threads: the questions from a disk thread (they read settings and probe
// results only); SetFSErrorFromCode, OnPostDownloadFinished and
// OnTorrentFinished on the core message thread.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "sync/core/folder_key.h"
#include "sync/core/global_settings.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/finished_transfer.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/jobs/post_download_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/sync_file_info.h"

void SyncFilesController::OnPostDownloadFinished(SyncFileEntry* entry, bool succeeded) {
    if (!entry) return;
    DebugLog(LOG_FS | LOG_DETAIL3, "FC[%O]: Finished post-download-work for entry %O, result: %d",
             &GetLogKey(), entry->GetFullPathFmt().get(), succeeded ? 1 : 0);
    if (!succeeded) {
        listener_->OnDownloadFailed(entry);
        return;
    }
    const uint32_t old_count = entry->GetHaveCount();
    entry->OnDownloadFinished();
    // The file now stands where the tree's name puts it: a disk spelling
    // that only repeats the name goes; one that differs is where the file
    // was written and stays.
    const std::string on_disk = entry->GetStoredNameOnDisk();
    if (!on_disk.empty() && on_disk == entry->GetName()) entry->CompactNameOnDisk();
    listener_->OnEntryComplete(entry);
    entry->ResetPVInfo();
    if (!bridge_ || !bridge_->IsCloud()) RescanEntry(*entry);
    MarkChanged();
    const bool sized = (entry->GetType() == kEntryFile || entry->GetType() == kEntryStream) &&
                       entry->GetSize() != 0;
    const bool count_changed = sized ? old_count != entry->GetHaveCount() : old_count != 0;
    if (count_changed) listener_->OnPieceCountChanged(entry, old_count);
}

void SyncFilesController::OnTorrentFinished(SyncFileEntry* entry,
                                            std::shared_ptr<FinishedTransfer> transfer) {
    if (!entry) return;
    DebugLog(LOG_FS | LOG_DETAIL3, "FC[%O]: torrent finished %O", &GetLogKey(),
             entry->GetFullPathFmt().get());
    SetupEntryJob(kJobActivityDetectStuck, MakePostDownloadJob(*entry, std::move(transfer)),
                  EntryJobOptions());
}
