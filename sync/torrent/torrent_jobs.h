// The disk work of a per-file transfer: reading and writing chunks and
// pieces, hashing a buffer, the check of the local files before a transfer
// starts, anonymous work and the read of a whole file. Each job is made on
// the core message thread, runs on the disk pool of the folder's drive, and
// completes on the core message thread, where its callback hears the result
// (an errno-like code, 0 for success). A job holds one file-system reference
// on its transfer for its whole life, and a job of a removed transfer ends
// without touching the disk (its callback hears 0).
//
// Threads: made, completed and destroyed on the core message thread; Run on a
// disk thread, where it reads only its own fields, the transfer's removed
// flag, its entry copy and its file storage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/core/work/worker.h"
#include "sync/folder_status/file_entry_error.h"
#include "sync/fs/disk_io_buffer.h"
#include "sync/fs/handles/sync_handle.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/torrent/file_storage.h"
#include "sync/util/byte_vector.h"

class BaseHash;
class BaseTorrentFile;
class SyncFilesController;

// A disk buffer of `length` bytes; null when the memory cannot be had. A
// buffer of a piece's size takes its mapping from `pool` when one is given.
std::shared_ptr<DiskBuffer> AllocateDiskBuffer(uint64_t length,
                                               std::shared_ptr<MappingPool> pool = nullptr);

class TorrentJob : public Worker::Job {
public:
    // Disk-operation kinds reported to the pool's accounting.
    static constexpr uint32_t kOperationOther = 1;
    static constexpr uint32_t kOperationHash = 2;
    static constexpr uint32_t kOperationRead = 4;
    static constexpr uint32_t kOperationWrite = 8;

    TorrentJob(BaseTorrentFile* torrent, uint64_t offset, Activity activity, uint32_t operation);
    ~TorrentJob() override;

    const std::type_info& GetTypeInfo() const override { return typeid(TorrentJob); }
    // Jobs of one transfer in offset order, transfers in address order.
    bool RunsBefore(const Worker::Job& other) const override;
    uint32_t GetDiskOperation() const override { return operation_; }
    std::string GetDescription() const override;

    BaseTorrentFile* GetTorrent() const { return torrent_; }
    uint64_t GetOffset() const { return offset_; }
    uint32_t GetError() const { return error_; }

protected:
    // The end of the range the job covers (its offset when it has none).
    virtual uint64_t GetRangeEnd() const { return offset_; }
    // A removed transfer's job ends untouched.
    bool EndIfRemoved();

    BaseTorrentFile* torrent_;
    uint64_t offset_;
    uint32_t error_ = 0;

private:
    uint32_t operation_;
};

class ReadJob final : public TorrentJob {
public:
    using Callback = std::function<void(uint32_t error)>;
    ReadJob(BaseTorrentFile* torrent, Callback callback, uint64_t offset,
            std::shared_ptr<DiskBuffer> buffer, FileStorageFileType type);
    bool Run() override;
    void Complete() override;

protected:
    uint64_t GetRangeEnd() const override { return offset_ + buffer_->GetSize(); }

private:
    Callback callback_;
    std::shared_ptr<DiskBuffer> buffer_;
    FileStorageFileType type_;
};

// Writes a received chunk (WriteChunkJob) or a piece copied from the local
// file (WritePieceJob) into the suffix file.
class WriteJob : public TorrentJob {
public:
    using Callback = std::function<void(uint32_t error)>;
    bool Run() override;
    void Complete() override;

protected:
    WriteJob(BaseTorrentFile* torrent, Callback callback, uint64_t offset,
             std::shared_ptr<DiskBuffer> buffer, bool piece);
    uint64_t GetRangeEnd() const override { return offset_ + buffer_->GetSize(); }

private:
    Callback callback_;
    std::shared_ptr<DiskBuffer> buffer_;
    bool piece_;
};

class WriteChunkJob final : public WriteJob {
public:
    WriteChunkJob(BaseTorrentFile* torrent, Callback callback, uint64_t offset,
                  std::shared_ptr<DiskBuffer> buffer)
        : WriteJob(torrent, std::move(callback), offset, std::move(buffer), false) {}
};

class WritePieceJob final : public WriteJob {
public:
    WritePieceJob(BaseTorrentFile* torrent, uint64_t offset, std::shared_ptr<DiskBuffer> buffer,
                  Callback callback)
        : WriteJob(torrent, std::move(callback), offset, std::move(buffer), true) {}
};

class HashJob final : public TorrentJob {
public:
    using Callback = std::function<void(const ByteVector& digest, uint32_t error,
                                        const std::shared_ptr<DiskBuffer>& buffer)>;
    HashJob(BaseTorrentFile* torrent, std::unique_ptr<BaseHash> hasher, uint64_t offset,
            std::shared_ptr<DiskBuffer> buffer, Callback callback);
    ~HashJob() override;
    bool Run() override;
    void Complete() override;

protected:
    uint64_t GetRangeEnd() const override { return offset_ + buffer_->GetSize(); }

private:
    std::unique_ptr<BaseHash> hasher_;
    std::shared_ptr<DiskBuffer> buffer_;
    Callback callback_;
    ByteVector digest_;
};

class AnonJob final : public TorrentJob {
public:
    AnonJob(BaseTorrentFile* torrent, std::function<void()> perform,
            std::function<void()> complete);
    bool Run() override;
    void Complete() override;
    std::string GetDescription() const override;

private:
    std::function<void()> perform_;
    std::function<void()> complete_;
};

class ReadFileJob final : public TorrentJob {
public:
    using Callback = std::function<void(uint32_t error, const std::shared_ptr<DiskBuffer>& buffer)>;
    ReadFileJob(BaseTorrentFile* torrent, std::string path, uint64_t length, Callback callback);
    bool Run() override;
    void Complete() override;
    std::string GetDescription() const override { return path_; }

private:
    std::string path_;
    uint64_t length_;
    Callback callback_;
    std::shared_ptr<DiskBuffer> buffer_;
};

// The check of the local files before a transfer starts: the file against
// its entry, the suffix file against the pieces held, a named stream against
// its owning file.
class InitialRecheckJob final : public TorrentJob {
public:
    struct Result {
        bool suffix_exists = false;
        bool file_exists = false;
        bool rejected = false;
        bool modified = false;
        uint64_t suffix_size = 0;
        uint32_t error = 0;
        std::shared_ptr<FileEntryError> file_error;
        // The suffix lives in a cloud store, where held pieces are parts of
        // an upload: one missing now never comes back.
        bool suffix_in_cloud = false;
    };
    using Callback = std::function<void(const Result& result)>;

    InitialRecheckJob(BaseTorrentFile* torrent, const SyncFileEntry& entry,
                      const SyncFileEntry& parent, std::shared_ptr<SyncFilesController> controller,
                      Callback callback);
    bool Run() override;
    void Complete() override;
    std::string GetDescription() const override;

private:
    bool CheckFile();
    bool CheckSuffix();
    bool CheckStream();
    void Reject(uint32_t error, int32_t kind);
    void Log(const std::string& text) const;

    SyncFileEntry entry_;
    SyncFileEntry parent_;
    std::shared_ptr<SyncFilesController> controller_;
    Callback callback_;
    Result result_;
    SyncFileInfo info_;
    std::string suffix_path_;
    std::string prefs_path_;
};
