// Reads a file in large chunks for hashing: on the drive's disk worker, each
// ReadNext reads one chunk (a whole number of pieces, at least 2 MiB) and
// hands it to a hash job on the core's worker pool, so that reading and
// hashing overlap. The caller stops reading while the hash controller is over
// its memory limit, waits until every piece is hashed, and then takes the
// metadata.
//
// A small file is instead read in one call and hashed on the reading thread
// (ReadAndHash): handing it to the pool would cost a wake-up and two thread
// hops, far more than hashing a few kilobytes.
//
// A file that grows, shrinks or disappears while it is read is found out at
// its end and gives no metadata; so does a file that cannot be locked, opened
// or read (each logged).
//
// Threads: one disk worker at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/opp_lock.h"
#include "sync/util/byte_vector.h"

class FolderKey;
class JobActivityMonitor;
class SyncHandle;
class TorrentHashController;
class TorrentHasher;
class TransferSettings;

class TorrentReadJob : public OppLockListener {
public:
    // Without a controller nothing is made and Open fails.
    TorrentReadJob(std::shared_ptr<TransferSettings> settings, const std::string& path,
                   const std::shared_ptr<FolderKey>& key, uint64_t length, bool stream,
                   int64_t drive_id, std::shared_ptr<JobActivityMonitor> monitor,
                   std::shared_ptr<TorrentHashController> controller);
    ~TorrentReadJob() override;

    // Closes the handle: the next ReadNext gives up.
    void OnOppLockBroken() override;

    // The smallest power of two of at least 1024 that holds the larger piece
    // setting, and at least 2 MiB.
    static uint64_t GetChunkSize(const std::shared_ptr<TransferSettings>& settings);

    // Files up to this size are read and hashed by ReadAndHash.
    static constexpr uint64_t kInlineHashLimit = 65536;

    bool Open();
    // Reads and queues the next chunk; the bytes read.
    uint64_t ReadNext();
    // Whether the whole file is still to be read and small enough for
    // ReadAndHash.
    bool CanHashInline() const;
    // Reads the whole file in one call and hashes it on this thread; the
    // bytes read. Afterwards nothing is left to read: the file is finished,
    // or failed.
    uint64_t ReadAndHash();
    bool HasMore() const { return more_to_read_ && !failed_; }
    // Builds the metadata and info hash; false unless the file was read to
    // its end and every piece hashed.
    bool GetMetadata();

    bool IsFailed() const { return failed_; }
    bool IsSizeChanged() const { return size_changed_; }
    uint64_t GetBytesRead() const { return bytes_read_; }
    uint64_t GetChunkSize() const { return chunk_size_; }
    const std::shared_ptr<TorrentHasher>& GetHasher() const { return hasher_; }
    const std::shared_ptr<TorrentHashController>& GetController() const { return controller_; }
    const ByteVector& GetMetadataBytes() const { return metadata_; }
    const ByteVector& GetInfoHash() const { return info_hash_; }
    const std::string& GetPath() const { return path_; }
    // What went wrong, for the caller's error code: the handle's last error
    // and the opportunistic lock's result (0 when none, or not taken).
    int GetHandleError() const;
    uint32_t GetLockError() const;

private:
    void Fail();
    // False, logged and failed, when the handle was closed under the reader.
    bool IsStillOpen();
    // At the end of the file: the bytes read must be the length, and the file
    // must still be there.
    void Finish();

    const std::string path_;
    bool more_to_read_ = true;
    uint64_t next_piece_ = 0;
    uint64_t next_offset_ = 0;
    const uint64_t length_;
    uint64_t chunk_size_ = 0;
    bool failed_ = false;
    bool size_changed_ = false;
    bool finished_ = false;
    bool read_whole_buffers_ = true;
    uint64_t bytes_read_ = 0;
    std::shared_ptr<TorrentHashController> controller_;
    std::shared_ptr<SyncHandle> handle_;
    std::shared_ptr<OppLock> lock_;
    std::shared_ptr<TorrentHasher> hasher_;
    ByteVector metadata_;
    ByteVector info_hash_;
    std::shared_ptr<JobActivityMonitor> monitor_;
};
