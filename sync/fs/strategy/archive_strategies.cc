#include "sync/fs/strategy/archive_strategies.h"

#include <errno.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>

#include "sync/fs/jobs/file_entry_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/archive_trash_folder.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/file_names.h"
#include "sync/util/files/folder_root.h"

namespace {

// Beyond this many numbered names the directory is taken as unusable for now.
constexpr int32_t kMaxArchiveNameTries = 1000;

}  // namespace

// ---- ArchiveStrategy -----------------------------------------------------------

ArchiveStrategy::ArchiveStrategy(StrategyController* controller) : ReadOnlyStrategy(controller) {
    controller->SetNamingMode(5);
}

void ArchiveStrategy::CreateTrashFolder() {
    ReplaceTrashFolder([this] {
        return std::make_shared<ArchiveTrashFolder>(controller_->GetRootPath(),
                                                    controller_->GetMTimeResolution(),
                                                    controller_->GetGeneralSettings());
    });
}

void ArchiveStrategy::LoadTrashFolder(const BencodedDict&) {
    CreateTrashFolder();
}

void ArchiveStrategy::ChangeOverwriteMode(bool) {}

// An unknown local file where a received file is to be written is moved
// aside first, under a free time-stamped name, so that the archive keeps it.
// False ends the apply job without writing anything; the entry then carries
// a file-system error and stays pending, so that the folder's retry of failed
// disk operations applies it again, and the local file stays where it was.
bool ArchiveStrategy::PrepareTargetPath(SyncFileEntry* entry) {
    if (entry->GetType() != kEntryFile || entry->GetFileId().IsValid()) return true;
    std::shared_ptr<FolderRoot> root = controller_->GetFolderRoot();
    std::string relative;
    if (!root || !ToRootRelative(*root, entry->GetFullPath(), &relative)) {
        const auto path = entry->GetFullPathFmt();
        LogMessage(LOG_FS, "FC[%O]: target of archived file %O is not reachable below the root",
                   key_.get(), path.get());
        return KeepForRetry(entry, EIO);
    }
    const size_t cut = relative.rfind('/');
    const std::string directory =
        cut == std::string::npos ? std::string() : relative.substr(0, cut + 1);
    const std::string name = LimitFileNameLength(relative.substr(directory.size()));
    const std::string target = directory + name;

    struct stat status {};
    if (root->Lstat(target, &status) != 0) {
        if (errno == ENOENT) return true;
        // Unreadable is not absent: what may be there is not written over.
        const int error = errno;
        LogMessage(LOG_FS, "FC[%O]: unable to look at archived file '%s'. Error: %d", key_.get(),
                   target.c_str(), error);
        return KeepForRetry(entry, error);
    }
    if (!S_ISREG(status.st_mode)) return true;

    const std::string first = controller_->MakeConflictName(name, -1, true);
    std::string free_name = first;
    int32_t index = 0;
    while (root->Lstat(directory + free_name, &status) == 0 || errno != ENOENT) {
        if (index == kMaxArchiveNameTries) {
            LogMessage(LOG_FS, "FC[%O]: no free name to archive file '%s'", key_.get(),
                       target.c_str());
            return KeepForRetry(entry, EEXIST);
        }
        free_name = controller_->MakeConflictName(first, index++, true);
    }
    const std::string moved = directory + free_name;
    // Never replaces: a name taken since it was looked at fails the move.
    if (root->Rename(target, moved) != 0) {
        const int error = errno;
        LogMessage(LOG_FS, "FC[%O]: Failed to rename archived file '%s' to '%s'. Error: %d",
                   key_.get(), (root->GetPath() + "/" + target).c_str(),
                   (root->GetPath() + "/" + moved).c_str(), error);
        return KeepForRetry(entry, error);
    }
    DebugLog(LOG_FS, "FC[%O]: archived file '%s' moved to '%s'", key_.get(), target.c_str(),
             moved.c_str());
    return true;
}

bool ArchiveStrategy::KeepForRetry(SyncFileEntry* entry, int error) {
    controller_->SetFSError(entry, SyncFileEntry::ErrorToFSErrorType(error, 1), true);
    entry->SetFlag(SyncFileEntry::kChangedSinceSaved | SyncFileEntry::kPendingDiskOperation, true);
    controller_->MarkChanged();
    return false;
}

// ---- ReadOnlyFSStrategy --------------------------------------------------------

bool ReadOnlyFSStrategy::SelectForDownload(SyncFileEntry*) {
    return false;
}

void ReadOnlyFSStrategy::ChangeOverwriteMode(bool) {}

// A local file that already holds an entry's content is taken as that
// entry's downloaded copy: nothing has to be written where nothing can be.
SyncFileEntry* ReadOnlyFSStrategy::ProcessLocalEntry(const LocalChange& change) {
    if (!change.new_entry) return nullptr;
    SyncFileEntry* entry = change.entry ? change.entry : controller_->LookupEntry(change.path);
    if (!entry) {
        // Unknown here: the read-only rules for local files the folder does
        // not have apply.
        ReadOnlyStrategy::ProcessLocalEntry(change);
        return nullptr;
    }
    if (!entry->IsCreated(true) || entry->IsDownloaded(true)) return nullptr;

    const SyncFileEntry& on_disk = *change.new_entry;
    const FileHash& hash = entry->GetFileHash();
    const FileHash& disk_hash = on_disk.GetFileHash();
    // Two known hashes that differ are two contents, whatever the etags say.
    if (!hash.IsEmpty() && !disk_hash.IsEmpty() && !(hash == disk_hash)) return nullptr;
    const auto path = entry->GetPathFmt();
    if (entry->HasEtag() && entry->GetETag() == on_disk.GetETag()) {
        DebugLog(LOG_FS,
                 "FC[%O] (R/O FS): entry %O was found in local tree and matches by etag = %s",
                 key_.get(), path.get(), entry->GetETag().c_str());
    } else if (!hash.IsEmpty() && hash == disk_hash) {
        const ByteVector bytes = hash.ToByteVector();
        DebugLog(LOG_FS,
                 "FC[%O] (R/O FS): entry %O was found in local tree and matches by hash = %O",
                 key_.get(), path.get(), &bytes);
    } else {
        return nullptr;
    }
    entry->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
    entry->SetRMTime(on_disk.GetMTime());
    entry->SetExistsOnDisk(true);
    controller_->MarkChanged();
    return nullptr;
}

void ReadOnlyFSStrategy::OnLocalFileRemoved(const SyncFileInfo&, SyncFileEntry*) {}

void ReadOnlyFSStrategy::OnLocalRename(const SyncFileInfo&, const SyncFileInfo&, SyncFileEntry*,
                                       SyncFileEntry*, const FSEventOptions*) {}

void ReadOnlyFSStrategy::OnStreamRemoved(SyncFileEntry*) {}

void ReadOnlyFSStrategy::RemoveEntry(SyncFileEntry*, bool) {}

std::vector<SyncFileEntry*> ReadOnlyFSStrategy::GetInvalidatedEntries(
    std::vector<SyncFileEntry*> entries, uint32_t) {
    return entries;
}

uint32_t ReadOnlyFSStrategy::RecreateInvalidatedEntries(SyncFileEntry*) {
    return 0;
}

bool ReadOnlyFSStrategy::PrepareTargetPath(SyncFileEntry*) {
    return true;
}
