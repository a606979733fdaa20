// The asynchronous save of a folder's changed entries. Setup, on the
// controller thread, takes the record of every entry changed since the last
// save (at most twice the save count limit) and clears the entries' marks;
// Perform writes the records, then the metadata and the trash records, then
// the synced-files records, one transaction each, on the database pool (or
// the folder's drive when the databases live in the folder). Only a
// committed write lets the job forget what it took: a job that failed or
// never ran marks every entry it took as changed again when it goes, so the
// next save writes it. The job holds its controller while it exists.
//
// Threads: Setup and Complete on the core message thread, Perform on a disk
// thread (on the job's own copies, never on the entries); destroyed on the
// core message thread, or under the core lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/util/byte_vector.h"

class SyncDb;
class SyncFilesController;
class SyncTrashFolder;
class SyncedFilesDB;
class TransferSettings;

class SaveFilesJob : public BaseEntryJob {
public:
    explicit SaveFilesJob(std::shared_ptr<SyncFilesController> controller);
    ~SaveFilesJob() override;

    std::string GetDescription() const override { return "SaveFilesJob"; }
    FCPriority GetPriority() const override { return 3; }
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

    // Changed entries left for a later job by the per-job cap.
    uint32_t GetLeftOut() const { return left_out_; }
    size_t GetTakenCount() const { return taken_.size(); }
    bool IsSaved() const { return saved_; }

private:
    // Marks every entry still taken as changed again; answers how many.
    uint32_t GiveBackTaken();

    struct FileRecord {
        std::string path;
        ByteVector record;
    };

    std::shared_ptr<SyncFilesController> owner_;
    // Entries whose mark this job cleared and whose rows are not known to
    // be stored.
    std::vector<SyncFileEntryRef> taken_;
    std::vector<FileRecord> records_;
    std::shared_ptr<SyncDb> db_;
    std::shared_ptr<SyncedFilesDB> synced_;
    std::shared_ptr<SyncTrashFolder> trash_;
    std::shared_ptr<TransferSettings> settings_;
    uint32_t limit_ = 0;
    uint32_t left_out_ = 0;
    // The entry rows were committed.
    bool saved_ = false;
    // Every transaction committed.
    bool all_written_ = false;
    bool completed_ = false;
};
