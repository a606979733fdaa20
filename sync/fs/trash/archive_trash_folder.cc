#include "sync/fs/trash/archive_trash_folder.h"

#include <cerrno>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/util/path_queries.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

ArchiveTrashFolder::ArchiveTrashFolder(const std::string& root, int32_t mtime_resolution)
    : SyncTrashFolder(root, true, mtime_resolution) {}

bool ArchiveTrashFolder::IsAvailable() {
    return !trashPath_.empty() && DirectoryExists(trashPath_);
}

std::string ArchiveTrashFolder::GetVersionName(const std::string& name) {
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
    const std::string destination = MakeUniqueName(source);
    if (destination.empty() || !RelocateFile(source, destination, remove_source)) {
        LogMoveFailure(source, errno);
        return std::string();
    }
    if (trash_time) *trash_time = GetPathModificationTime(destination);
    return destination;
}

bool ArchiveTrashFolder::MoveFolderToTrash(const std::string& /*relative*/) { return true; }

bool ArchiveTrashFolder::Cleanup(const std::string& /*directory*/,
                                 const std::set<std::string>& /*keep*/, uint32_t* /*count*/,
                                 uint64_t* /*bytes*/, const CleanupFilter& /*filter*/) {
    // Versions are expired by their records only; the files of the folder
    // itself are never walked.
    return false;
}
