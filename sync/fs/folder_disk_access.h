// Where a folder lives on disk, as its entry jobs meet it: the held root, the
// trash and the preferences folder, the file information the jobs read, the
// names entries take there (conflict names included), the errors found there
// and their retries, archiving, the side files of entries, and the databases
// beside the folder. A folder's answer to the FolderDisk role.
//
// The fs error bits of the folder's entries are counted here: a first error
// on an entry arms the recheck of locked files, and the listener hears of
// every change of an entry's bits.
//
// What it needs of its folder comes through Host; the file-id map is the
// entry store's, which it is handed.
//
// Threads: as FolderDisk says; the fs errors and their count on the
// controller thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sync/fs/jobs/folder_disk.h"
#include "sync/util/files/path_vector.h"

class FSBridgeImplBase;
class FilesControllerListener;
class FolderEntryTrees;
class FolderKey;
class StringSerializable;
class TransferSettings;
struct RunContext;

class FolderDiskAccess final : public FolderDisk {
public:
    // Conflict names tried for one entry before it is left where it is.
    static constexpr int32_t kMaxConflictCounter = 1000;

    // What the folder's place on disk asks of the folder.
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;
        // Null before the folder has a key.
        virtual const FolderKey* GetKey() const = 0;
        virtual bool IsInitialized() const = 0;
        // The root the folder was set up with (empty before); a kind of
        // folder may report another root to the jobs (GetRootPath).
        virtual std::string GetSetUpRootPath() const = 0;
        virtual std::string GetRootPath() const = 0;
        // The components of an absolute path below the reported root; empty
        // for the root and outside it.
        virtual PathVector ToLocalPath(const std::string& path) const = 0;
        // The preferences folder's name below the root.
        virtual std::string GetPrefsFolderName() const = 0;
        virtual char GetSeparator() const = 0;
        // The root held open; null when it cannot be reached.
        virtual std::shared_ptr<FolderRoot> GetFolderRoot() const = 0;
        // The store's bridge; null before the folder has a root.
        virtual std::shared_ptr<FSBridgeImplBase> GetBridge() const = 0;
        // Null without a trash.
        virtual std::shared_ptr<SyncTrashFolder> GetTrash() const = 0;
        virtual std::shared_ptr<SyncDb> GetDb() const = 0;
        virtual std::shared_ptr<SyncedFilesDB> GetSyncedDb() const = 0;
        virtual bool HasDatabaseError() const = 0;
        // The marker's error code; 0 when sound.
        virtual int32_t GetMarkerError() const = 0;
        // The marker folder can be written.
        virtual bool CanWriteMarker() = 0;
        // The root and the marker are in place: removals may be believed.
        virtual bool IsDriveMounted() const = 0;
        // What the probes found of reading a final path by handle; unset
        // before they ran.
        virtual std::optional<bool> ProbedFinalPathByHandle() const = 0;
        // What the folder's store does (StoreTraits) and how it names
        // (the strategy's naming mode, the conflict suffix).
        virtual uint32_t GetPathFixFlags(int32_t flags) const = 0;
        virtual int32_t GetMTimeResolution() const = 0;
        virtual int32_t GetPosixAclMode() const = 0;
        virtual bool IsAclSyncEnabled() const = 0;
        virtual bool UsesPlaceholders() const = 0;
        virtual bool UsesFileIDs() const = 0;
        virtual uint32_t GetNamingMode() const = 0;
        virtual std::string MakeConflictName(const std::string& name, int32_t counter,
                                             bool limit) const = 0;
        // Whether a removal of the entry can be seen on the store at all.
        virtual bool IsRemovalObservable(SyncFileEntry* entry) const = 0;
        // Whether the item the information was read for is there under
        // exactly the name asked for.
        virtual bool IsPathOfInfo(const SyncFileInfo& info) const = 0;
        // An entry on disk got a conflict name (absolute path below the root).
        virtual void NotifyConflictName(const std::string& path) = 0;
        // Looks at the absolute path now, not as a watcher's event.
        virtual void ScanPathNow(const std::string& path) = 0;
        // Changed entries wait for the next save.
        virtual void MarkChanged() = 0;
        // The upkeep's locked-files recheck and fix retries.
        virtual void ScheduleLockedRecheck(const char* reason) = 0;
        virtual void ScheduleFixes(const char* reason) = 0;
        virtual void SetupFixJob(SyncFileEntry& entry) = 0;
        // `body` on the controller thread at its turn in the folder's queue
        // (priority 0 to 3).
        virtual void QueueMessage(std::function<void()> body, int32_t priority) = 0;
        virtual FilesControllerListener& GetListener() = 0;
    };

    // `settings` is the folder's own layer; `context` gives the core's
    // hashing budget (null: none); `trees` holds the file-id map and the
    // tree a conflict check looks at.
    FolderDiskAccess(std::unique_ptr<Host> host, std::shared_ptr<TransferSettings> settings,
                     std::shared_ptr<RunContext> context, FolderEntryTrees& trees);
    ~FolderDiskAccess() override;
    FolderDiskAccess(const FolderDiskAccess&) = delete;
    FolderDiskAccess& operator=(const FolderDiskAccess&) = delete;

    // ---- FolderDisk ----
    std::shared_ptr<FolderRoot> GetFolderRoot() const override;
    std::shared_ptr<SyncTrashFolder> GetTrashFolder() const override;
    std::string GetPrefsFolderPath() const override;
    std::string GetRootPath() const override;
    // With the fix flags of the request, and with the path kept as its
    // final path where the store and the folder's settings allow it, so
    // that a conflict check can look at it.
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override;
    // 0 while not initialised; SE_FS_DATABASE_ERROR while a database is in
    // error (unless ignored); else the marker's code.
    int32_t GetFolderError(bool ignore_databases) const override;
    bool CompareWithDisk(SyncFileEntry* entry, const SyncFileInfo& info) override;
    bool CheckPathConflict(SyncFileEntry* entry, const SyncFileInfo& info) override;
    void SetFSError(SyncFileEntry* entry, uint32_t bits, bool on) override;
    // The error code mapped to fs error bits and set; none: bits 1|2 cleared
    // when `clear_when_none`.
    void SetFSErrorFromCode(SyncFileEntry* entry, int32_t code, bool clear_when_none) override;
    void QueueFixFSError(SyncFileEntry* entry) override;
    void ScheduleFixFSErrors(const std::string& reason) override;
    // Through the folder's trash; false with EIO when the folder has none
    // yet. A kept version whose hash and size are known reaches the
    // listener.
    bool ArchiveFile(const std::string& relative, const ByteVector& hash, int64_t size) override;
    bool DeleteEntrySideFiles(const SyncFileEntry& entry) override;
    bool IsDriveAvailable() override;
    std::shared_ptr<SyncDb> GetFolderDb() const override;
    std::shared_ptr<SyncedFilesDB> GetSyncedFilesDb() const override;
    std::shared_ptr<TorrentHashController> GetHashController() const override;
    void EraseFileID(SyncFileEntry* entry) override;
    void AssignFileID(SyncFileEntry* entry, const SyncFileInfo::FileID& id) override;
    std::string ResolvePathName(const SyncFileEntry& entry, int32_t* fs_error) override;
    void SetConflictName(SyncFileEntry& entry, const SyncFileEntryRef& tree_entry) override;

    // Whether the disk no longer shows what the entry holds; an entry whose
    // file identifier changed gets the new one (the entry that held it is
    // looked at again).
    bool IsEntryChangedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info);

    // ---- transfers' file errors ----
    // A transfer's file error reaches the listener and the entry's error
    // bits (a code without bits clears bits 1 and 2).
    void ReportTransferFileError(SyncFileEntry* entry, int32_t code, const std::string& text);
    // A direct transfer is past its error: the entry, when it still exists,
    // loses bits 1 and 2.
    void ClearTransferFileError(const SyncFileEntryRef& entry);

    // Records an entry of this device in the transfer's synced-files
    // database (the two links a transfer job keeps for itself excepted).
    void RecordTransferCommit(const SyncFileEntry& entry);

    // Entries whose fs error mask is not 0.
    int32_t GetFSErrorCount() const { return fs_error_count_; }
    // An entry read from the database came with fs error bits.
    void CountLoadedFSError() { ++fs_error_count_; }

private:
    // Whether the candidate name on disk (`disk_path`: the parent's path on
    // disk and the candidate) is taken for `entry`: by a sibling that bears
    // it, or by an item of the folder the entry did not record. `force`
    // checks the siblings also where the tree compares names exactly.
    bool CheckFSDuplicates(const SyncFileEntry& entry, const SyncFileEntryRef& tree_entry,
                           const std::string& disk_path, bool force);

    std::unique_ptr<Host> host_;
    const std::shared_ptr<TransferSettings> settings_;
    const std::shared_ptr<RunContext> context_;
    FolderEntryTrees& trees_;
    int32_t fs_error_count_ = 0;
};
