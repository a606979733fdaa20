/*
 * Reads one metadata record from the folder database in Perform, leaves it in the buffer shared
 * with the requester, and runs the requester's callback in Complete.
 */
#include "sync/fs/jobs/load_metadata_job.h"

#include <utility>

#include "sync/fs/storage/sync_db.h"
#include "sync/logging/pnlog.h"

LoadMetadataJob::LoadMetadataJob(MetadataLoadClient* file, ByteVector key, ByteVector expected_key,
                                 bool partial, std::shared_ptr<ByteVector> result,
                                 std::function<void()> completion)
    : file_(file),
      key_(std::move(key)),
      expected_key_(std::move(expected_key)),
      partial_(partial),
      result_(std::move(result)),
      completion_(std::move(completion)) {
    if (file_) file_->OnMetadataLoadStarted();
}

LoadMetadataJob::~LoadMetadataJob() {
    // Pairs with the call in the constructor, so the client hears the end even of a job dropped
    // before Perform.
    if (file_) file_->OnMetadataLoadFinished();
}

bool LoadMetadataJob::Perform(EntryJobController& controller) {
    ByteVector bytes;
    if (std::shared_ptr<SyncDb> db = controller.Disk().GetFolderDb()) {
        // A partial record of another key is older than what the file has.
        bytes = partial_ ? db->LoadPartialMetadata(key_, expected_key_) : db->LoadMetadata(key_);
    }
    // With no database open the empty bytes still replace what the buffer held, so old content
    // cannot pass for a fresh read.
    if (result_) *result_ = std::move(bytes);
    return true;
}

void LoadMetadataJob::Complete(EntryJobController&) {
    SOFT_ASSERT(completion_);
    if (completion_) completion_();
}
