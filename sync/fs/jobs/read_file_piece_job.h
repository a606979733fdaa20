// Copies a local file piece by piece, so that a download can take pieces from
// a file with the same content instead of from the network. Each job reads
// one piece on a disk thread of the folder's drive, hashes it on the core's
// worker pool and hands offset, data, digest and error to the caller's
// callback on the controller thread; while the callback asks for more, a
// follow-up job takes over the open file and reads the next piece.
//
// The callback hears exactly once per job. A read that fails or comes back
// short ends the chain with an error (2 when the system gave none); a job dropped
// before it completed (a stopped queue or pool) reports ECANCELED, so that
// an empty result is never taken for a piece read.
//
// Threads: the constructors, Complete and the destructor on the controller
// thread; the read on a disk thread; the hash on a worker thread. Only one
// job owns the context (and its handle) at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/opp_lock.h"
#include "sync/util/byte_vector.h"

class DiskBuffer;
class SyncHandle;
struct GeneralSettings;

class ReadFilePieceJob : public TridentJob {
public:
    // (offset, data or null, digest, error); true asks for the next piece.
    using Callback = std::function<bool(uint64_t offset, const std::shared_ptr<DiskBuffer>& data,
                                        const ByteVector& hash, uint32_t error)>;

    // What travels from job to job along the chain: the open file and where
    // the next piece starts.
    class Context : public OppLockListener {
    public:
        Context(const std::string& path, uint64_t piece_size, Callback callback);
        ~Context() override;

        // Nobody must read through a handle another program wants back.
        void OnOppLockBroken() override;

        uint64_t offset = 0;
        uint64_t file_size = 0;
        const uint64_t piece_size;
        uint32_t error = 0;
        std::shared_ptr<OppLock> lock;
        std::shared_ptr<SyncHandle> handle;
        Callback callback;
        // The general settings of the folder's core (unbuffered_io).
        std::shared_ptr<GeneralSettings> general;
    };

    // The first job of a chain, for the local file at the absolute path.
    ReadFilePieceJob(const std::string& path, uint64_t piece_size, Callback callback,
                     EntryJobController& controller);
    // The next job of a chain: takes the finished job's context.
    ReadFilePieceJob(EntryJobController& controller, ReadFilePieceJob& finished);
    // A job still owning its context never completed: its callback hears
    // ECANCELED.
    ~ReadFilePieceJob() override;

    uint32_t GetDiskOperation() const override { return 4; }
    std::string GetDescription() const override;
    const std::string& GetName() const override;
    void Complete(EntryJobController& controller) override;
    FCPriority GetPriority() const override { return 2; }

    int32_t SetupStep(EntryJobController& controller) override;
    int32_t PerformDiskStep(EntryJobController& controller) override;
    int32_t FinishAsyncStep(EntryJobController& controller) override;
    int32_t PerformStep(EntryJobController& controller) override;
    bool WakeDiskWorker() const override { return true; }

    const std::string& GetFilePath() const { return file_path_; }

private:
    // Opens the file on the first job of the chain; false (the context's
    // error set) when it cannot be locked or opened.
    bool OpenFile(EntryJobController& controller);

    std::string file_path_;
    std::shared_ptr<DiskBuffer> buffer_;
    uint32_t length_ = 0;
    ByteVector hash_;
    std::unique_ptr<Context> context_;
    int32_t read_error_ = 0;
    uint32_t read_count_ = 0;
};
