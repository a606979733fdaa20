// The command-style status and diagnostic commands, and the removal of one
// path of a folder from this device or from all of them.
#include <cstdlib>

#include "sync/api/desktop/sync_api.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/posix/util_posix.h"

namespace {

// Result "error" values of remove_path.
constexpr int64_t kNoFolder = 8;  // SE_INVALID_PARAMETER_VALUE
constexpr int64_t kNoEntry = 9;   // SE_OBJECT_NOT_FOUND

// Touches no core object: it only ends the process, as an unhandled fault
// would, for the crash handling to be tried.
void* CrashLater(void*) {
    DebugLog(LOG_API, "APIv1: will crash in 1 second");
    SleepMs(1000);
    std::abort();
}

}  // namespace

int SyncApi::IsSyncing(BencodedDict* params, std::string& out) {
    (void)params;
    BencodedDict reply;
    reply.SetInt64("error", 0);
    reply.SetBool("value", core_->IsSyncing());
    out = ToJson(reply);
    return kOk;
}

int SyncApi::GetMaxEventId(BencodedDict* params, std::string& out) {
    (void)params;
    // Version 1 has no command that reads events.
    out = '0';
    return kOk;
}

int SyncApi::SimulateUnhandledException(BencodedDict* params, std::string& out) {
    (void)params;
    // Any page could otherwise end the program with one request: only a
    // developer who turned the setting on gets the crash.
    if (!core_->GetGeneralSettings().debug_allow_simulated_crash.load()) {
        LogMessage(LOG_API,
                   "APIv1: simulate_unhandled_exception refused: debug.allow_simulated_crash is "
                   "off\n");
        return kNotApplicable;
    }
    if (BeginThreadEx(nullptr, 0, &CrashLater, nullptr, 0, nullptr) == 0)
        SOFT_ASSERT(!"the thread of simulate_unhandled_exception did not start");
    out = ErrorReply(0);
    return kOk;
}

int SyncApi::RemovePath(BencodedDict* params, std::string& out) {
    if (!Has(*params, "id") || !Has(*params, "path")) return kMissingParameter;
    const std::string path = Text(*params, "path");
    const bool from_all = Integer(*params, "from_all", 0) != 0;
    BaseTransfer* folder = FindFolder(*params);
    const std::shared_ptr<SyncFilesController> controller =
        folder != nullptr ? folder->GetFilesController() : nullptr;
    if (!controller) {
        out = ErrorReply(kNoFolder);
        return kOk;
    }
    SyncFileEntryTree* tree = controller->GetTree();
    SyncNode* node = tree != nullptr && IsTreePath(path) ? tree->Find(path) : nullptr;
    SyncFileEntry* entry = node != nullptr ? node->GetPayload() : nullptr;
    if (entry == nullptr) {
        out = ErrorReply(kNoEntry);
        return kOk;
    }
    // The removal runs later, on the controller's workers; a read-only
    // folder's strategy takes the request and removes nothing.
    if (const std::shared_ptr<FilesControllerStrategy>& strategy =
            controller->GetStrategyKeeper().Get())
        strategy->RequestRemoval(entry, from_all);
    out = ErrorReply(0);
    return kOk;
}
