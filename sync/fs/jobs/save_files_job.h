// The asynchronous save of a folder's changed entries: the writing runs on
// the database pool (or the folder's drive when the databases live in the
// folder), its end goes back to the controller on the core message thread.
// The job holds its controller strongly until it completes.
//
// Threads: Setup and Complete on the core message thread; Perform on a disk
// thread, under the core lock while it touches the tree and the databases.
#pragma once

#include <cstdint>
#include <string>

#include "sync/fs/jobs/entry_job.h"

class SaveFilesJob : public BaseEntryJob {
public:
    int32_t Setup(EntryJobController&) override { return kJobPerformDisk; }
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;
    std::string GetDescription() const override { return "SaveFilesJob"; }

private:
    uint32_t records_left_ = 0;
};
