/*
 * Passes the results of jobs on to the folder's host and its listener, and records which remote
 * entries were refused. Most of the logic lies in the end of a download, where the entry is
 * settled first and the listener told afterwards, and in refusals, which are identified by path
 * and digest so that a repeat stays out of the log.
 */
#include "sync/fs/folder_job_reports.h"

#include <string>
#include <utility>

#include "sync/core/run_context.h"
#include "sync/fs/entry_torrents.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/keys/peer_id.h"
#include "sync/logging/pnlog.h"
#include "sync/util/digest/base_hash.h"

FolderJobReports::FolderJobReports(std::unique_ptr<Host> host, std::shared_ptr<RunContext> context)
    : host_(std::move(host)), context_(std::move(context)) {}

FolderJobReports::~FolderJobReports() = default;

FilesControllerListener& FolderJobReports::GetListener() {
    return host_->GetListener();
}

DownloadRequests& FolderJobReports::GetDownloadRequests() {
    return host_->GetDownloadRequests();
}

FileTransfers& FolderJobReports::GetFileTransfers() const {
    return host_->GetFileTransfers();
}

std::shared_ptr<EntryTorrents> FolderJobReports::GetEntryTorrents() const {
    // The context holds the transfers weakly. Once they are gone, or without a context, a null
    // object is returned, so callers need no null check.
    std::shared_ptr<EntryTorrents> torrents = context_ ? context_->entry_torrents.lock() : nullptr;
    return torrents ? torrents : std::make_shared<NullEntryTorrents>();
}

void FolderJobReports::NotifyGotRemoteEntry(SyncFileEntry* entry) {
    if (entry) host_->OnRemoteEntryApplied(*entry);
}

void FolderJobReports::NotifyEntryChanged(SyncFileEntry* entry) {
    host_->GetListener().OnEntryChanged(entry, static_cast<int32_t>(entry->GetHaveCount()));
}

void FolderJobReports::ReportOperationFailed(const std::string& path, int32_t error,
                                             const std::string& text) {
    host_->GetListener().OnOperationFailed(path, error, text);
}

// On failure the listener is told and the entry is left as it is. On success the order matters:
// the old count is read before OnDownloadFinished can change it, and the disk name is settled
// before the listener hears that the entry is complete.
void FolderJobReports::OnPostDownloadFinished(SyncFileEntry* entry, bool succeeded) {
    if (!entry) return;
    DebugLog(LOG_FS | LOG_DETAIL3, "FC[%O]: Finished post-download-work for entry %O, result: %d",
             &host_->GetLogKey(), entry->GetFullPathFmt().get(), succeeded ? 1 : 0);
    FilesControllerListener& listener = host_->GetListener();
    if (!succeeded) {
        listener.OnDownloadFailed(entry);
        return;
    }
    const uint32_t old_count = entry->GetHaveCount();
    entry->OnDownloadFinished();
    // The file now stands where the tree's name puts it: a disk spelling
    // that only repeats the name goes; one that differs is where the file
    // was written and stays.
    const std::string on_disk = entry->GetStoredNameOnDisk();
    if (!on_disk.empty() && on_disk == entry->GetName()) entry->CompactNameOnDisk();
    listener.OnEntryComplete(entry);
    entry->ResetPVInfo();
    if (!host_->IsCloudStore()) host_->RescanEntry(*entry);
    host_->MarkChanged();
    const bool sized = (entry->GetType() == kEntryFile || entry->GetType() == kEntryStream) &&
                       entry->GetSize() != 0;
    // For a file or stream with content the counts before and after are compared: 3 then 5 is
    // reported, 5 then 5 is not. For anything else, such as a folder or an empty file, only a
    // count that was nonzero before is reported.
    const bool count_changed = sized ? old_count != entry->GetHaveCount() : old_count != 0;
    if (count_changed) listener.OnPieceCountChanged(entry, old_count);
}

// ---------------------------------------------------------------------------
// Peers' entries refused

void FolderJobReports::RefuseRemoteEntry(const SyncFileEntry& remote, const char* why) {
    // The default PeerID ties the refusal to no particular peer.
    RefuseRemote(remote, why, PeerID());
}

void FolderJobReports::RefuseRemote(const SyncFileEntry& remote, const char* why,
                                    const PeerID& peer) {
    // A leaf's node hash, as the peer gives it in a merge, is its entry's
    // hash; the digest tells versions of the same "main" apart by their
    // signatures.
    ByteVector node_hash;
    // Hash over the node hash followed by the signature. Both stay empty while the folder has no
    // key, and the refusal is then remembered with empty values.
    ByteVector digest;
    if (const FolderKey* key = host_->GetKey()) {
        const HashProvider& provider = key->GetHashProvider();
        node_hash = remote.CalcEntryHash(provider);
        std::unique_ptr<BaseHash> hash = provider.CreateHash0();
        hash->UpdateVector(node_hash);
        hash->Update(remote.GetSig(), SyncFileEntry::kSigSize);
        digest = hash->Final();
    }
    const std::string path = RefusedRemoteEntries::PathKey(remote.GetPathVector().GetComponents());
    // False means the refusal is already on record, so nothing is logged. The reason is not part
    // of the record: the same entry refused again for a different reason does not count as new.
    if (!refused_.Remember(path, digest, node_hash, peer)) return;
    const std::string shown = RefusedRemoteEntries::Shown(path);
    LogMessage(LOG_FS, "FC[%O]: refused remote entry \"%s\": %s", &host_->GetLogKey(),
               shown.c_str(), why);
}

// ---------------------------------------------------------------------------
// What the folder's files tell the listener

void FolderJobReports::NotifyLocalFileUpdated(SyncFileEntry* entry) {
    host_->GetListener().OnLocalFileUpdated(entry);
}

void FolderJobReports::ReportConflictName(SyncFileEntry* entry) {
    if (!entry) return;
    // An entry without an absolute path skips this comparison and is always reported.
    if (entry->HasAbsolutePath()) {
        // The name on disk is the entry's own: nothing clashes.
        const std::string full = entry->GetFullPath();
        const size_t slash = full.rfind('/');
        // For "/data/a.txt" the last slash is at 5, so the name starts at 6 and is "a.txt"; a path
        // with no slash is taken whole.
        const std::string disk_name = slash == std::string::npos ? full : full.substr(slash + 1);
        if (entry->GetName() == disk_name) return;
    }
    host_->GetListener().OnFileConflict(entry);
}
