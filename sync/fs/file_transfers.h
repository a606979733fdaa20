// The per-file transfers as a folder's files controller sees them: the core's
// registry of loaded transfers (looked up by a file's full path or by its
// entry), the numbers the controller compares before it lets a transfer start
// (uploads running, bytes not yet written per drive, the drive's free space)
// and the factory that makes a transfer of one of the three kinds. The
// torrent engine above the file layer fills it in; a controller holds
// NullFileTransfers until the engine hands it its own, and then finds no
// transfer and makes none.
//
// Threads: core message thread (under the core lock), as the controller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/keys/peer_id.h"
#include "sync/util/byte_vector.h"
#include "sync/util/string_serializable.h"

class FilesControllerListener;
class PartialPiecesStorage;
class SyncFileEntry;
class SyncFilesController;

// What a peer presents to open a transfer of a file: the entry's info hash,
// and either nothing or the entry's 64-byte signature.
struct TransferLoginRequisites {
    ByteVector info_hash;
    ByteVector signature;

    // The info hash is the entry's (an entry without one matches nothing),
    // and a signature, when one is given, is the entry's.
    bool Matches(const SyncFileEntry& entry) const;
    bool operator==(const TransferLoginRequisites& other) const {
        return info_hash == other.info_hash && signature == other.signature;
    }
};

// The kinds a caller asks for.
enum FileTransferKind : int32_t {
    kFileTransferDirect = 0,   // the whole file to one peer
    kFileTransferPieces = 1,   // piece by piece among peers
    kFileTransferArchive = 2,  // served from the folder's archive
};

// The classes the factory makes; the direct kind speaks one of two protocol
// versions, chosen by the asking peer's version.
enum class FileTransferClass {
    kDirect,
    kDirectV2,
    kPieces,
    kArchive,
};

// One loaded transfer. "%O" prints what names it in log lines.
class FileTransfer : public StringSerializable {
public:
    static constexpr int32_t kStatePostDownloadWork = 8;
    static constexpr int32_t kStateSeeding = 9;

    // Whether the transfer is the one of that entry.
    virtual bool BelongsTo(const SyncFileEntry& entry) const = 0;
    virtual int32_t GetKind() const = 0;
    virtual int32_t GetState() const = 0;
    virtual bool IsDeleted() const = 0;
    // 0 when the transfer has no error.
    virtual int32_t GetErrorKind() const = 0;
    // The requisites its own login packet carries.
    virtual TransferLoginRequisites GetLoginRequisites() const = 0;
    // The folder's share id, copied in before SetUp.
    virtual void SetShareId(const ByteVector& share_id) = 0;
    // The transfer's own set-up once it is initialised and knows its folder.
    virtual void SetUp() = 0;
    // A peer sent a new version of the entry while this transfer runs: a
    // version of the same content (file hash, owner, size, time, type and
    // state) is taken over, and the peer becomes one of its sources. False:
    // the transfer cannot serve it.
    virtual bool TakeOverEntry(const PeerID& peer, const SyncFileEntry& entry) = 0;
};

// What a new transfer is made and initialised with.
struct FileTransferRequest {
    FileTransferClass type = FileTransferClass::kPieces;
    // The kind the caller asked for and the asking peer's version.
    int32_t kind = kFileTransferPieces;
    uint32_t peer_version = 0;
    SyncFileEntry* entry = nullptr;
    std::shared_ptr<SyncFilesController> controller;
    // The folder's listener, which counts the transfer's traffic; null while
    // the folder's removal is pending.
    FilesControllerListener* traffic_listener = nullptr;
    // Whether the entry's metadata is there to load (pieces and direct).
    bool has_metadata = false;
    // The folder's records of partly received pieces (pieces only).
    std::shared_ptr<PartialPiecesStorage> partial_pieces;
};

class FileTransfers {
public:
    virtual ~FileTransfers() = default;

    // The transfer loaded for a file's full path; null when none is.
    virtual std::shared_ptr<FileTransfer> FindByPath(const std::string& full_path) const = 0;
    // The transfer loaded for the entry; null when none is.
    virtual std::shared_ptr<FileTransfer> FindByEntry(const SyncFileEntry& entry) const = 0;
    // Uploads that run now, over every folder.
    virtual int32_t GetActiveUploadCount() const = 0;
    // Bytes the loaded transfers still have to write on the drive.
    virtual uint64_t GetUnwrittenBytes(uint64_t drive_id) const = 0;
    // Whether the drive can take that many more bytes (the core's drive
    // monitor decides).
    virtual bool HasDiskSpace(uint64_t drive_id, uint64_t required) const = 0;
    virtual void Add(std::shared_ptr<FileTransfer> transfer) = 0;
    // Unloads the entry's transfer for the reason; nothing when none is
    // loaded.
    virtual void Remove(const SyncFileEntry& entry, const std::string& reason) = 0;
    // A new transfer, initialised as the request says but neither set up nor
    // added; null when none can be made.
    virtual std::shared_ptr<FileTransfer> Make(const FileTransferRequest& request) = 0;
};

// The transfers of a core without the torrent engine: none is loaded, none is
// made, and no drive is known to have room.
class NullFileTransfers final : public FileTransfers {
public:
    std::shared_ptr<FileTransfer> FindByPath(const std::string&) const override { return nullptr; }
    std::shared_ptr<FileTransfer> FindByEntry(const SyncFileEntry&) const override {
        return nullptr;
    }
    int32_t GetActiveUploadCount() const override { return 0; }
    uint64_t GetUnwrittenBytes(uint64_t) const override { return 0; }
    bool HasDiskSpace(uint64_t, uint64_t) const override { return false; }
    // Nothing is kept: no transfer of this registry exists to be added.
    void Add(std::shared_ptr<FileTransfer>) override {}
    void Remove(const SyncFileEntry&, const std::string&) override {}
    std::shared_ptr<FileTransfer> Make(const FileTransferRequest&) override { return nullptr; }
};
