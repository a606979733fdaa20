// Gives a file its name back once the item it clashed with is gone. When two
// entries claim one name on disk, the controller gives one of them a conflict
// name; when the other is deleted, FixConflictName picks the sibling whose
// name the controller now resolves to the freed name, and this job renames
// its file on a disk thread and records the name in the tree.
//
// The rename goes through the folder's held root: it never leaves the folder,
// never follows a link and never replaces what is there. A placeholder is
// never renamed beside its real file; a file whose neighbour cannot be looked
// at is left where it is.
//
// Threads: Setup and Complete on the controller thread; Perform on a disk
// thread, on the entry copy and the name resolved in Setup only.
#pragma once

#include <memory>
#include <string>

#include "sync/fs/jobs/entry_job.h"

class FixConflictNameJob : public BaseEntryJob {
public:
    explicit FixConflictNameJob(const SyncFileEntry& entry);

    const std::string& GetName() const override;
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

    bool IsRenameDone() const { return rename_done_; }

private:
    std::unique_ptr<SyncFileEntry> copy_;
    bool rename_done_ = false;
    // The name the controller resolved in Setup: resolving reads the tree,
    // which only the controller thread may do.
    std::string resolved_;
};

// When the deleted entry freed a name that a sibling with a conflict name
// should have, queues one FixConflictNameJob for the first such sibling (in
// the parent's child order) and drops the deleted entry's own name on disk.
// Nothing where the folder's store cannot rename. True when a job was
// queued.
bool FixConflictName(EntryJobController& controller, SyncFileEntry& deleted);
