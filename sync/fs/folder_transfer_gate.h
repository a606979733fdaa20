// Where a folder's per-file transfers are made: a peer's request for a file
// gets one when the entry, the folder and the drive allow it and the peer
// presents the entry's requisites. The checks before a transfer is loaded
// (the entry, the requisites, the drive's space, the upload slots, a
// read-only file system) and before one already loaded is shared are here;
// what the gate needs of its folder comes through Host.
//
// Threads: core message thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/file_transfers.h"

class FilesControllerListener;
class FolderKey;
class StringSerializable;
class SyncFileEntry;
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
    };

    explicit FolderTransferGate(std::unique_ptr<Host> host);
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

private:
    // The refusals that follow the reuse of a transfer loaded for the path.
    bool CanReuse(SyncFileEntry* entry, const FileTransfer& loaded,
                  const TransferLoginRequisites& requisites, int32_t kind);

    std::unique_ptr<Host> host_;
    std::shared_ptr<FileTransfers> transfers_ = std::make_shared<NullFileTransfers>();
};
