// A rename a user asked for through the core's entry browser: the item is
// renamed on disk and its entries moved in the tree, and the caller hears the
// outcome through its callback, exactly once (unless the job is dropped
// before it is set up).
//
// Both paths come from outside and are checked: each must lie below the
// folder's held root, with no empty, "." or ".." component. The rename goes
// through the held root, never follows a link and never replaces what is at
// the destination (the check and the rename are one system call).
//
// Threads: Setup and Complete on the controller thread; Perform on a disk
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "sync/fs/jobs/entry_job.h"

// Implemented by the entry browser; not owned by the job, and must outlive it.
class RenameFileJobCallback {
public:
    virtual ~RenameFileJobCallback() = default;
    virtual void OnRenameFailed(uint64_t folder_id, const std::string& source) = 0;
    // The entry as it was before the rename and the entry at the new path.
    virtual void OnRenameDone(uint64_t folder_id, SyncFileEntry* old_entry,
                              SyncFileEntry* new_entry) = 0;
};

class RenameFileJob : public BaseEntryJob {
public:
    // `source` and `destination`: absolute local paths as the caller gave them.
    RenameFileJob(uint64_t folder_id, const std::string& source, const std::string& destination,
                  RenameFileJobCallback* callback);

    const std::string& GetName() const override;
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;
    std::string GetPathText() const override { return source_; }

    bool GetResult() const { return result_; }

private:
    uint64_t folder_id_;
    std::string source_;
    std::string destination_;
    // Below the root; filled in Setup.
    std::string source_relative_;
    std::string destination_relative_;
    RenameFileJobCallback* callback_;
    // The source's tree entry as Setup found it.
    SyncFileEntryRef source_entry_ref_;
    bool result_ = false;
};
