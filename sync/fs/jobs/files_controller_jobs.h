// Jobs the files controller makes for itself: the initialisation job, which
// opens and reads the folder's databases and whose completion makes the
// controller initialised and starts its watching.
//
// Threads: as every entry job (entry_job.h): Setup and Complete on the core
// message thread, Perform on a disk thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/scheduled_job.h"
#include "sync/util/benc_entity.h"

class ErrorHandler;
class SyncFileEntry;

// Brings a controller up on a disk thread: the preferences folder, the
// databases (new, or those the saved state names), the marker, the root's
// device and the folder database read into the tree; Complete makes the
// controller initialised.
class InitFilesControllerJob : public BaseEntryJob {
public:
    InitFilesControllerJob(const BencodedDict& state, std::weak_ptr<ErrorHandler> handler,
                           std::function<void()> callback, bool initial);

    int32_t Setup(EntryJobController&) override { return kJobPerformDisk; }
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

private:
    BencodedDict state_;
    std::weak_ptr<ErrorHandler> handler_;
    std::function<void()> callback_;
    bool initial_;
    // Entries loaded with a file-system error, in database order.
    std::vector<SyncFileEntry*> error_entries_;
};
