/*
 * Keeps old versions of a file next to the current one by overriding where SyncTrashFolder puts a
 * file, how it names it and when it expires. SetPath makes the folder root the trash path, so the
 * inherited naming, moving and record code works on the folder itself. Every record gets the time
 * it was added, and Cleanup judges by that time alone.
 */
#include "sync/fs/trash/archive_trash_folder.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include "sync/fs/handles/sync_handle.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/settings/global_settings.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

ArchiveTrashFolder::ArchiveTrashFolder(const std::string& root, int32_t mtime_resolution,
                                       std::shared_ptr<GeneralSettings> general)
    : SyncTrashFolder(root, true, mtime_resolution, std::move(general)) {}

bool ArchiveTrashFolder::IsAvailable() {
    return !trashPath_.empty() && DirectoryExists(trashPath_);
}

std::string ArchiveTrashFolder::GetVersionName(const std::string& name) {
    // MakeUniqueName passes the folder and the stem without the extension, so "report.txt" becomes
    // "report.m1700000000.txt"; a second version in the same second becomes
    // "report.m1700000000.1.txt".
    return Strfmt_String("%s.m%Lu", name.c_str(), static_cast<uint64_t>(GetCachedWallSeconds()));
}

bool ArchiveTrashFolder::DeleteEntry(const SyncFileEntry& entry) {
    return DeleteEntrySideFiles(*bridge_, std::string(), entry);
}

void ArchiveTrashFolder::SetPath(const std::string& /*prefs_path*/,
                                 std::shared_ptr<TransferSettings> /*settings*/) {
    SetTrashPath(root_);
}

std::string ArchiveTrashFolder::MoveToTrash(const std::string& relative, int64_t* trash_time,
                                            bool remove_source) {
    const std::string source = JoinPath(root_, relative);
    if (!IsInsideFolder(relative)) {
        LogMoveFailure(source, EINVAL);
        return std::string();
    }
    // The version stays in the source's own folder, so there is no folder to prepare first.
    const std::string destination = MakeUniqueName(source);
    if (destination.empty() || !RelocateFile(source, destination, remove_source)) {
        LogMoveFailure(source, errno);
        return std::string();
    }
    // The time is read, not set: expiry counts from the record's addtime, so the version can keep
    // the modification time of its content.
    if (trash_time) *trash_time = ReadItem(destination).mtime;
    return destination;
}

bool ArchiveTrashFolder::MoveFolderToTrash(const std::string& /*relative*/) {
    return true;
}

SyncTrashFolder::DeletedFile* ArchiveTrashFolder::AddEntry(const std::string& relative,
                                                           const ByteVector& hash, int64_t mtime,
                                                           int64_t size) {
    return InsertRecord(relative, hash, mtime, GetCachedWallSeconds(), size);
}

SyncTrashFolder::DeletedFile* ArchiveTrashFolder::LoadRecord(const std::string& relative,
                                                             const ByteVector& hash, int64_t mtime,
                                                             int64_t addtime, int64_t size) {
    // A row stored without an addtime arrives as 0 and starts its term now.
    if (addtime <= 0) return AddEntry(relative, hash, mtime, size);
    return InsertRecord(relative, hash, mtime, addtime, size);
}

bool ArchiveTrashFolder::Cleanup(const std::string& /*directory*/,
                                 const std::set<std::string>& /*keep*/, uint32_t* /*count*/,
                                 uint64_t* /*bytes*/, const CleanupFilter& /*filter*/) {
    // Versions are expired by their records only; the folder's own files are
    // never walked.
    const int64_t max_age = static_cast<int64_t>(general_->sync_trash_ttl.load()) * 86400;
    // A limit of zero or less turns expiry off.
    if (max_age <= 0) return false;
    const int64_t now = GetCachedWallSeconds();
    std::vector<std::string> expired;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        index_.RemoveIf([&](DeletedFile* record) {
            // A version being restored stays until it is released.
            if (record->reserved || now - record->addtime < max_age) return false;
            // The path is read while the node still exists; dropping the record may remove the
            // node.
            expired.push_back(record->node->GetDiskPath());
            // Node and row go with the version, or a restart would bring the
            // record back with a fresh time.
            DropRecordLocked(record, true);
            // Returning true makes RemoveIf take the record out of the index, so it is not removed
            // there separately.
            return true;
        });
    }
    // The files are deleted after the lock is released, so slow disk work does not hold up
    // lookups.
    for (const std::string& path : expired)
        CreateSyncHandle(path, kEntryFile)->Delete(false, nullptr);
    return false;
}
