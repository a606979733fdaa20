#include "sync/fs/jobs/files_controller_jobs.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "sync/core/sync_error.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/logging/pnlog.h"

namespace {

// Every missing level of an absolute path, as 0755 reduced by the umask.
void MakeFolders(const std::string& path) {
    if (path.empty() || path[0] != '/') return;
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string level = path.substr(0, at);
        if (mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return;
        if (at == std::string::npos) return;
    }
}

}  // namespace

InitFilesControllerJob::InitFilesControllerJob(const BencodedDict& state,
                                               std::weak_ptr<ErrorHandler> handler,
                                               std::function<void()> callback, bool initial)
    : handler_(std::move(handler)), callback_(std::move(callback)), initial_(initial) {
    state_.CopyFrom(state);
}

bool InitFilesControllerJob::Perform(EntryJobController& controller) {
    auto* files = dynamic_cast<SyncFilesController*>(&controller);
    if (!files) return true;
    const std::string root = files->GetRootPath();
    const bool restored = state_.GetCount() != 0;
    if (!restored && !root.empty()) {
        // A first start makes the folder and its preferences folder.
        MakeFolders(root);
        MakeFolders(files->GetPrefsFolderPath());
    }
    if (restored) {
        files->LoadAvailability();
        files->LoadDB(state_, handler_);
        files->OnFolderKeyChanged();
        files->LoadMutexFile(state_, handler_);
    } else {
        files->InitDB(handler_);
        files->OnFolderKeyChanged();
        files->InitMutexFile(true, handler_);
        files->InitRootACL();
    }
    if (!root.empty()) files->InitRootDevice(root);
    if (SyncFileEntryTree* tree = files->GetTree()) files->ReadDB(*tree, error_entries_);
    return true;
}

void InitFilesControllerJob::Complete(EntryJobController& controller) {
    auto* files = dynamic_cast<SyncFilesController*>(&controller);
    if (!files) return;
    files->OnInitFinished(initial_);
    DebugLog(LOG_FS, "FC[%O]: init complete", &files->GetLogKey());
    if (callback_) callback_();
}
