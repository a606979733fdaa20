// The read of one file's stored metadata for its per-file transfer: by file
// hash from "meta" (full metadata), or by path from "partial_meta" (partial
// metadata, used only when the record belongs to the expected key). The
// transfer makes the job when what it needs is not among the metadata still
// waiting to be saved, and queues it with the controller's database job
// options; reads run one at a time, on the first worker of the pool.
//
// Threads: made and completed on the core message thread; Perform on a disk
// thread. The transfer outlives the job (it is told when the job goes).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sync/fs/jobs/entry_job.h"
#include "sync/util/byte_vector.h"

// What the per-file transfer hears of its metadata reads; the transfer
// implements it.
class MetadataLoadClient {
public:
    virtual ~MetadataLoadClient() = default;
    virtual void OnMetadataLoadStarted() = 0;
    virtual void OnMetadataLoadFinished() = 0;
};

class LoadMetadataJob : public BaseEntryJob {
public:
    // `expected_key` counts for partial metadata only. The bytes read (empty
    // when none) go into `result`; `completion` then runs on the core
    // message thread.
    LoadMetadataJob(MetadataLoadClient* file, ByteVector key, ByteVector expected_key, bool partial,
                    std::shared_ptr<ByteVector> result, std::function<void()> completion);
    ~LoadMetadataJob() override;

    std::string GetDescription() const override { return "LoadMetadataJob"; }
    FCPriority GetPriority() const override { return 3; }
    int32_t Setup(EntryJobController&) override { return kJobPerformDisk; }
    // Reads go one after another, in queue order.
    int32_t GetWorkerIndex() const override { return 0; }
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

private:
    MetadataLoadClient* file_;
    ByteVector key_;
    ByteVector expected_key_;
    bool partial_;
    std::shared_ptr<ByteVector> result_;
    std::function<void()> completion_;
};
