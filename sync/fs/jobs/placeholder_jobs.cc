#include "sync/fs/jobs/placeholder_jobs.h"

#include <memory>
#include <utility>

#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"

MovePlaceHolderToTrashJob::MovePlaceHolderToTrashJob(std::string path) : path_(std::move(path)) {}

const std::string& MovePlaceHolderToTrashJob::GetName() const {
    static const std::string name = "MovePlaceHolderToTrashJob";
    return name;
}

bool MovePlaceHolderToTrashJob::Perform(EntryJobController& controller) {
    // Only placeholders are disposed of here: a name without the placeholder
    // extension may be the user's file, which is never deleted on a guess.
    if (!HasPlaceholderExtension(path_)) {
        DebugLog(LOG_FS, "FC[%O]: not a placeholder, left in place: \"%s\"",
                 &controller.GetLogKey(), path_.c_str());
        return true;
    }
    // Without a trash object nothing can tell whether content must be kept.
    if (std::shared_ptr<SyncTrashFolder> trash = controller.Disk().GetTrashFolder()) {
        trash->MovePlaceholderToTrash(path_);
    }
    return true;
}
