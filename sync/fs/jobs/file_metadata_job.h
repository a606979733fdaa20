// The disk step that turns a file into its piece metadata, as the entry jobs
// run it: on the drive's disk worker it reads chunks while the hash
// controller has room, steps aside while the controller is over its limit or
// pieces are still being hashed (the hash jobs' completions wake the drive),
// and completes with the metadata once every piece is hashed.
//
// Waiting is bounded: when no piece is hashed and no chunk read for the stall
// limit, the job gives up (logged) and completes without metadata, so a lost
// hash job or a stopped pool cannot hold a disk worker's job forever.
//
// Threads: runs on disk workers of its drive; completes on its completion
// queue's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "sync/core/work/worker.h"
#include "sync/util/byte_vector.h"

class DiskIO;
class TorrentReadJob;

class FileMetadataJob : public Worker::Job {
public:
    static constexpr std::chrono::milliseconds kDefaultStallLimit{120000};

    // ok, metadata, info hash.
    using Completion = std::function<void(bool, const ByteVector&, const ByteVector&)>;

    FileMetadataJob(std::unique_ptr<TorrentReadJob> read, std::weak_ptr<DiskIO> pools,
                    int64_t drive_id, Completion completion);
    ~FileMetadataJob() override;

    bool Run() override;
    void Complete() override;
    uint32_t GetDiskOperation() const override { return 4; }
    std::string GetDescription() const override;

    void SetStallLimit(std::chrono::milliseconds limit) { stall_limit_ = limit; }
    bool IsOk() const { return ok_; }
    const TorrentReadJob& GetReadJob() const { return *read_; }

private:
    // True when the job went back to its drive's queue to wait.
    bool Wait();

    std::unique_ptr<TorrentReadJob> read_;
    std::weak_ptr<DiskIO> pools_;
    const int64_t drive_id_;
    Completion completion_;
    bool opened_ = false;
    bool ok_ = false;
    std::chrono::milliseconds stall_limit_ = kDefaultStallLimit;
    std::chrono::steady_clock::time_point last_progress_;
    uint64_t progress_mark_ = 0;
};
