// Where a folder lives on disk: its held root, trash and preferences
// folder, the file information the jobs read, the names entries take there,
// the errors found there and the databases beside it. One of the roles a
// files controller plays for its entry jobs.
//
// Threads: ResolvePathName on the controller thread (the core message
// thread); the others from any thread unless a method says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/byte_vector.h"
#include "sync/util/files/sync_file_info.h"

class FolderRoot;
class SyncDb;
class SyncFileEntry;
class SyncFileEntryRef;
class SyncTrashFolder;
class SyncedFilesDB;
class TorrentHashController;

class FolderDisk {
public:
    virtual ~FolderDisk() = default;

    // The folder's root held open; null when it cannot be reached. Every
    // change on disk goes through it, so that no path leaves the folder or
    // follows a link.
    virtual std::shared_ptr<FolderRoot> GetFolderRoot() const = 0;
    // The folder's trash; null when it has none.
    virtual std::shared_ptr<SyncTrashFolder> GetTrashFolder() const = 0;
    // The absolute path of the folder's preferences folder (below the root).
    virtual std::string GetPrefsFolderPath() const = 0;
    // The absolute path of the folder root; empty when not known.
    virtual std::string GetRootPath() const = 0;
    // The file information of a path below the folder as the jobs read it:
    // the request's fix flags, and the path kept as the final path where the
    // store allows it. Any thread.
    virtual SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const = 0;
    // 0, or the folder's error: no disk work is done while it lasts.
    virtual int32_t GetFolderError(bool ignore_databases) const = 0;
    // Whether the item on disk differs from what the entry recorded of it
    // (an entry that recorded nothing counts as changed).
    virtual bool CompareWithDisk(SyncFileEntry* entry, const SyncFileInfo& info) = 0;
    // After a failed disk operation: marks a created entry whose name on disk
    // disagrees with the tree (and is not to be fixed) with the path-conflict
    // error, or clears that error; true when marked.
    virtual bool CheckPathConflict(SyncFileEntry* entry, const SyncFileInfo& info) = 0;
    virtual void SetFSError(SyncFileEntry* entry, uint32_t bits, bool on) = 0;
    // The error bits of an errno-like code; with `clear` a code without bits
    // clears the entry's access and lock bits.
    virtual void SetFSErrorFromCode(SyncFileEntry* entry, int32_t code, bool clear) = 0;
    // Marks the entry for the "FixFSErrors" retry.
    virtual void QueueFixFSError(SyncFileEntry* entry) = 0;
    // Re-arms the "FixFSErrors" task, which retries failed disk operations.
    virtual void ScheduleFixFSErrors(const std::string& reason) = 0;
    // Moves the file at the folder-relative path to the folder's trash (or
    // deletes it when the trash is off), recording hash and size when known.
    // False with errno when it stayed. Any thread.
    virtual bool ArchiveFile(const std::string& relative, const ByteVector& hash, int64_t size) = 0;
    // Deletes the entry's partial download and placeholder file; false when
    // one stays. Any thread.
    virtual bool DeleteEntrySideFiles(const SyncFileEntry& entry) = 0;
    // The folder's drive is there: its marker folder can be written. Any
    // thread.
    virtual bool IsDriveAvailable() = 0;
    // Where the metadata of hashed files goes; null when not open.
    virtual std::shared_ptr<SyncDb> GetFolderDb() const = 0;
    // The transfer's synced-files records; null when not open.
    virtual std::shared_ptr<SyncedFilesDB> GetSyncedFilesDb() const = 0;
    // The core's budget for chunks waiting to be hashed; null when the
    // controller has none (nothing can be hashed then).
    virtual std::shared_ptr<TorrentHashController> GetHashController() const = 0;
    virtual void EraseFileID(SyncFileEntry* entry) = 0;
    virtual void AssignFileID(SyncFileEntry* entry, const SyncFileInfo::FileID& id) = 0;
    // The name the entry should have on disk: its canonical name when free,
    // else a conflict name. *fs_error gets the entry's fs error type (128:
    // the path is too long for the file system).
    virtual std::string ResolvePathName(const SyncFileEntry& entry, int32_t* fs_error) = 0;
    // Gives the job's copy of an entry (and the tree's own, while the
    // reference still finds it) the name it takes on disk: the name the store
    // can hold, with a conflict suffix while another item takes that name.
    // Any thread.
    virtual void SetConflictName(SyncFileEntry& entry, const SyncFileEntryRef& tree_entry) = 0;
};
