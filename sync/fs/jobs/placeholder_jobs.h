// Takes a wrong placeholder file out of the folder: one whose entry is gone,
// or one at whose path the user put a real file. The folder's trash decides
// (sync_trash_folder.h): a placeholder with content goes to the trash when the trash is
// on, an empty one, or any with the trash off, is deleted. A path that is not
// a placeholder's is never touched. Nothing is reported: the placeholder
// check of the next scan sees what is left.
//
// Threads: Setup on the core message thread, Perform on a disk thread of the
// folder's drive; no completion work.
#pragma once

#include <string>

#include "sync/fs/jobs/entry_job.h"

class MovePlaceHolderToTrashJob : public BaseEntryJob {
public:
    // `path`: the placeholder's absolute path.
    explicit MovePlaceHolderToTrashJob(std::string path);

    const std::string& GetName() const override;
    int32_t Setup(EntryJobController&) override { return kJobPerformDisk; }
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController&) override {}
    std::string GetPathText() const override { return path_; }

private:
    std::string path_;
};
