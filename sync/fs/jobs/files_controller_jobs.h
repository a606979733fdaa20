// Jobs the files controller makes for itself: the start job, which reads
// the folder's databases into the tree on a disk thread and whose
// completion starts the controller.
//
// Threads: as every entry job (entry_job.h): Setup and Complete on the core
// message thread, Perform on a disk thread. The start job's loaded tree is
// seen by nothing else until Complete hands it over.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/scheduled_job.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/util/benc_entity.h"

class ErrorHandler;
class FolderStart;
class StringSerializable;
class SyncFileEntryTree;

// Starts a controller. Setup takes the controller's tree out (the
// controller works on an empty stand-in meanwhile); Perform makes the root
// and the preferences folder of a new folder, opens the databases (new, or
// those the saved state names), the lists and the marker, reads the root's
// identifier and reads the folder database into the taken tree; Complete
// hands the tree back, starts the controller and arms its tasks.
class InitFilesControllerJob : public BaseEntryJob {
public:
    // `start` takes the steps of the folder's start; `state` is the
    // controller's saved state, empty for a new folder; `log_key` names the
    // folder in the first log line only.
    InitFilesControllerJob(std::unique_ptr<FolderStart> start, const StringSerializable& log_key,
                           const BencodedDict& state, std::weak_ptr<ErrorHandler> handler,
                           std::function<void()> callback);
    ~InitFilesControllerJob() override;

    std::string GetDescription() const override { return "InitFilesControllerJob"; }
    FCPriority GetPriority() const override { return 2; }
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

    // The root folder is another one than the saved state recorded.
    bool IsRootChanged() const { return root_changed_; }

private:
    std::unique_ptr<FolderStart> start_;
    BencodedDict state_;
    std::unique_ptr<SyncFileEntryTree> loaded_tree_;
    // What the database read set aside, for the folder's listener.
    std::vector<SyncFileEntryRef> items_;
    std::weak_ptr<ErrorHandler> handler_;
    bool root_changed_ = false;
    std::function<void()> callback_;
};
