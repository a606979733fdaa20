// The jobs of two periodic tasks of a files controller: the check of the
// folder's marker file ("CheckMutex"), which pauses watching the folder while
// the marker is missing or names another folder and resumes it once the
// marker is sound again, and the retry of entries whose files were locked or
// denied ("RecheckLockedFiles"), which clears the error of those that can be
// opened now and has them scanned again.
//
// Threads: as every entry job (entry_job.h): Setup and Complete on the core
// message thread, Perform on a disk thread of the folder's drive. Tree
// entries are only touched on the controller thread, and only through
// checked references.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/scheduled_job.h"
#include "sync/fs/tree/sync_file_entry_ref.h"

class FolderMarker;
class FolderRoot;
class SyncFileEntry;
class UpkeepJobResults;

// Checks the marker file on a disk thread; a folder whose marker is in error
// stops watching and checks again after the task's interval, a sound one
// resumes.
class CheckMutexJob : public BaseEntryJob, public ScheduledJob::Worker {
public:
    // The marker is read on a disk thread; the upkeep hears what was found.
    CheckMutexJob(FolderMarker& marker, UpkeepJobResults& upkeep)
        : marker_(marker), upkeep_(upkeep) {}

    const std::string& GetName() const override;
    int32_t Setup(EntryJobController&) override { return kJobPerformDisk; }
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;
    // Often and quiet: not worth a setup line each time.
    bool ShouldLogSetup() const override { return false; }

private:
    FolderMarker& marker_;
    UpkeepJobResults& upkeep_;
    // The marker was in error when the check began.
    bool was_in_error_ = false;
};

// Tries again the files of entries marked "locked" or "access denied".
class RecheckLockedFilesJob : public BaseEntryJob, public ScheduledJob::Worker {
public:
    // The upkeep arms the next recheck while marked entries remain.
    explicit RecheckLockedFilesJob(UpkeepJobResults& upkeep) : upkeep_(upkeep) {}

    const std::string& GetName() const override;
    // Gathers the marked entries of the controller's tree, in node order;
    // skips when there is none.
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

    // The error bits this job deals with: "locked" and "access denied".
    static constexpr uint32_t kLockErrors = 3;

private:
    struct Record {
        SyncFileEntryRef entry;
        std::string path;
        // 0: accessible or gone; 13: access denied; another errno: the file
        // could not be examined.
        int32_t result = 0;
    };
    // The errno-like result of looking at one file through the held root.
    static int32_t Probe(const FolderRoot* root, const std::string& path);

    UpkeepJobResults& upkeep_;
    std::vector<Record> records_;
    std::shared_ptr<FolderRoot> root_;
    std::string root_path_;
};
