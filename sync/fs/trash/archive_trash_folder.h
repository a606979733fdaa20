// The trash of an archive folder: an old version of a file is not moved into
// a separate directory but renamed beside the current file, under a name that
// carries the time it was archived ("report.m1700000000.txt"). Records, the
// hash index, the stored rows and restores by hash are the folder trash's;
// versions expire sync_trash_ttl days after they were recorded.
//
// Threads: as SyncTrashFolder.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "sync/fs/trash/sync_trash_folder.h"

class ArchiveTrashFolder : public SyncTrashFolder {
public:
    ArchiveTrashFolder(const std::string& root, int32_t mtime_resolution,
                       std::shared_ptr<GeneralSettings> general = nullptr);

    // The folder root is an existing directory; never creates anything.
    bool IsAvailable() override;
    // The name followed by ".m" and the present time.
    std::string GetVersionName(const std::string& name) override;
    // Only the side files: the file itself is the current version.
    bool DeleteEntry(const SyncFileEntry& entry) override;
    // Both arguments are ignored: the versions live in the folder itself.
    void SetPath(const std::string& prefs_path,
                 std::shared_ptr<TransferSettings> settings) override;
    // Renames the file to a version name in its own folder; *trash_time gets
    // the version's modification time, which it keeps.
    std::string MoveToTrash(const std::string& relative, int64_t* trash_time,
                            bool remove_source) override;
    // Records with the time of recording.
    DeletedFile* AddEntry(const std::string& relative, const ByteVector& hash, int64_t mtime,
                          int64_t size) override;
    // Folders stay where they are.
    bool MoveFolderToTrash(const std::string& relative) override;
    // Ignores its arguments and expires versions by their records; false.
    bool Cleanup(const std::string& directory, const std::set<std::string>& keep, uint32_t* count,
                 uint64_t* bytes, const CleanupFilter& filter) override;

protected:
    // Keeps the stored time of recording, so that restarts do not make a
    // version young again.
    DeletedFile* LoadRecord(const std::string& relative, const ByteVector& hash, int64_t mtime,
                            int64_t addtime, int64_t size) override;
};
