// Where a folder's per-file transfers are made: a peer's request for a file
// gets one when the entry, the folder and the drive allow it and the peer
// presents the entry's requisites. The checks before a transfer is loaded
// (the entry, the requisites, the drive's space, the upload slots, a
// read-only file system) and before one already loaded is shared are here,
// with the checks after (the stored metadata) and the small services the
// transfers call back for (metadata, this device's view of an entry,
// statistics, the finished download); what the gate needs of its folder
// comes through Host.
//
// Threads: core message thread, except the metadata deletion, which runs on
// a disk thread of the folder's drive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/fs/file_transfers.h"

class FSBridgeImplBase;
class FilesControllerListener;
class FinishedTransfer;
class FolderKey;
class StringSerializable;
class SyncDb;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncTrashFolder;
struct GeneralSettings;
class TransferSettings;

class FolderTransferGate {
public:
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;
        // The folder takes no transfer now (stopping, marker in error).
        virtual bool IsClosed() const = 0;
        // The drive the registry and the drive monitor know the folder by.
        virtual uint64_t GetDriveId() const = 0;
        virtual const TransferSettings& GetSettings() const = 0;
        virtual bool IsLazyIndexingEnabled() const = 0;
        // The file is indexed now (an old peer cannot take it without).
        virtual void ForceIndex(SyncFileEntry& entry) = 0;
        virtual SyncFileEntry* FindEntryByInfoHash(const ByteVector& digest) const = 0;
        // The entry at the folder-relative path of the folder tree (0), the
        // local files tree (1) or the encrypted tree (2, the paths a peer
        // holding the folder encrypted knows); null for a tree the folder
        // does not have or a path that is no clean relative one.
        virtual SyncFileEntry* FindInTree(int32_t which, const std::string& path) const = 0;
        virtual const FolderKey* GetKey() const = 0;
        virtual FilesControllerListener& GetListener() = 0;
        // What ties a new transfer to its folder (the controller, the store
        // of partial pieces).
        virtual void CompleteRequest(FileTransferRequest& request) = 0;
        // The folder database; null while the folder has none.
        virtual std::shared_ptr<SyncDb> GetDb() const = 0;
        // The entry's file is indexed again by a new-entry job.
        virtual void Reindex(SyncFileEntry& entry) = 0;
        // `work` on a disk thread of the folder's drive, at its turn in the
        // folder's queue (priority 0 to 3).
        virtual void QueueDiskWork(std::function<void()> work, int32_t priority) = 0;
        // The store's bridge; null before the folder has a root.
        virtual const FSBridgeImplBase* GetBridge() const = 0;
        // The folder tree; null while none is loaded.
        virtual const SyncFileEntryTree* GetTree() const = 0;
        virtual std::shared_ptr<SyncTrashFolder> GetTrash() const = 0;
        // Sets up at once, watched for being stuck, the job that puts the
        // finished download in its place.
        virtual void SetupPostDownloadJob(SyncFileEntry& entry,
                                          std::shared_ptr<FinishedTransfer> transfer) = 0;
    };

    // `general` is the general settings of the folder's core (null: the
    // process's).
    explicit FolderTransferGate(std::unique_ptr<Host> host,
                                std::shared_ptr<GeneralSettings> general = nullptr);
    ~FolderTransferGate();
    FolderTransferGate(const FolderTransferGate&) = delete;
    FolderTransferGate& operator=(const FolderTransferGate&) = delete;

    // The core's registry and factory of transfers; null puts back the null
    // one, which finds and makes none.
    void SetTransfers(std::shared_ptr<FileTransfers> transfers);
    FileTransfers& GetTransfers() const { return *transfers_; }

    // A transfer of the entry for a peer of that version (0x0205FFFF and
    // below is an old peer); null when refused.
    std::shared_ptr<FileTransfer> Load(SyncFileEntry* entry,
                                       const TransferLoginRequisites& requisites, int32_t kind,
                                       uint32_t peer_version);
    // The first entry in node order with the requisites' info hash, for a
    // peer of version 0.
    std::shared_ptr<FileTransfer> LoadByInfoHash(const TransferLoginRequisites& requisites,
                                                 int32_t kind);
    // The entry at the folder-relative path of one of the folder's trees.
    std::shared_ptr<FileTransfer> LoadForPath(const std::string& path,
                                              const TransferLoginRequisites& requisites,
                                              int32_t kind, int32_t tree, uint32_t peer_version);
    // Whether a transfer of the entry may be loaded now; `loaded` is the one
    // loaded for its path (may be null). A refusal is logged.
    bool CanLoad(SyncFileEntry* entry, const FileTransfer* loaded);
    // Makes, sets up and registers a new transfer; null when refused.
    std::shared_ptr<FileTransfer> Create(SyncFileEntry* entry, int32_t kind, uint32_t peer_version);

    // ---- what the transfers call back for ----
    // A transfer tried to load the entry's stored metadata: false when the
    // transfer is to drop itself.
    bool OnEntryMetadataLoaded(SyncFileEntry* entry, bool present, bool valid);
    // Stores metadata under the entry's file hash (or under `file_hash`);
    // false when there is no hash or no database.
    bool PutMetadata(const SyncFileEntry& entry, const ByteVector& metadata);
    bool PutMetadata(const ByteVector& file_hash, const ByteVector& metadata);
    // Stores partial metadata under the entry's path hash, tied to its
    // signature.
    bool PutPartialMetadata(const SyncFileEntry& entry, const ByteVector& partial);
    // Copies this device's view of `source` (errors, serial, presence
    // record, disk name, file identifier, invalidation, placeholder
    // extension, a folder's children selection) into `target`.
    void CopyEntryWithPVInfo(const SyncFileEntry& source, SyncFileEntry& target) const;
    bool CanTransferInParts(const SyncFileEntry& entry) const;
    // Files created but not downloaded.
    void GetPendingDownloadStats(uint64_t* count, uint64_t* bytes) const;
    // Downloaded files.
    void GetLocalFilesStats(uint64_t* count, uint64_t* bytes) const;
    // What the last scan of the trash found; zero without a trash.
    void GetArchiveStats(uint64_t* count, uint64_t* bytes) const;
    // The transfer holds all of the entry's data: queues the job that puts
    // it in its place.
    void OnTorrentFinished(SyncFileEntry* entry, std::shared_ptr<FinishedTransfer> transfer);

    // ---- what peers and the management client ask of the folder ----
    // A peer's folder record (its flag byte and identifier) names this
    // folder: false whenever the flag byte is set.
    bool MatchesShareId(uint8_t flags, const ByteVector& id) const;
    // The later of the tree's newest entry time and the folder key's signing
    // time ("tree_ts" of the management client).
    int64_t GetTreeTimestamp() const;

private:
    // The refusals that follow the reuse of a transfer loaded for the path.
    bool CanReuse(SyncFileEntry* entry, const FileTransfer& loaded,
                  const TransferLoginRequisites& requisites, int32_t kind);

    std::unique_ptr<Host> host_;
    const std::shared_ptr<GeneralSettings> general_;
    std::shared_ptr<FileTransfers> transfers_ = std::make_shared<NullFileTransfers>();
};
