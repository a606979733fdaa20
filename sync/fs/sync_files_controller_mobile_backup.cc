#include "sync/fs/sync_files_controller_mobile_backup.h"

#include <string>
#include <utility>

#include "sync/fs/folder_config_watch.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/path_vector.h"

// Conflict names of a mobile backup read as the read-write strategy would
// name them for this controller, from the start.
static constexpr uint32_t kMobileBackupNamingMode = 4;

SyncFilesControllerMobileBackup::SyncFilesControllerMobileBackup(
    std::shared_ptr<TransferSettings> settings, std::shared_ptr<RunContext> context)
    : SyncFilesController(std::move(settings), std::move(context)) {
    GetStrategyKeeper().SetNamingMode(kMobileBackupNamingMode);
}

SyncFilesControllerMobileBackup::~SyncFilesControllerMobileBackup() = default;

void SyncFilesControllerMobileBackup::AddRemoteFiles(
    std::vector<std::unique_ptr<SyncFileEntry>>& files, std::shared_ptr<EntryOrigin> source) {
    (void)source;
    std::vector<std::unique_ptr<SyncFileEntry>> batch = std::move(files);
    files.clear();
    if (!IsInitialized() || !folder_key_) {
        // While the databases are read the tree is out of the controller's
        // hands: every file would look unknown. Nothing is applied from a
        // peer anyway, and the peer sends its versions again at a later
        // merge, when the local ones are reasserted.
        LogMessage(LOG_FS,
                   "FC[%O]: got %d files from remote peer for mobile backup before the folder "
                   "is loaded, ignoring",
                   &GetLogKey(), static_cast<int>(batch.size()));
        return;
    }
    for (const std::unique_ptr<SyncFileEntry>& received : batch) {
        const bool usable = received && received->GetState() != SyncFileEntry::kStateInvalid;
        SOFT_ASSERT(usable);
        if (!usable) return;
        SyncFileEntry* local = FindLocalVersion(*received);
        if (local == nullptr) {
            LogMessage(LOG_FS,
                       "FC[%O]: got unknown file %O from remote peer for mobile backup, ignoring",
                       &GetLogKey(), received->GetAllFmt().get());
            continue;
        }
        ReassertLocalVersion(*local);
        LogMessage(LOG_FS,
                   "FC[%O]: got newer file %O from remote peer for mobile backup, updating local "
                   "time",
                   &GetLogKey(), received->GetAllFmt().get());
    }
}

SyncFileEntry* SyncFilesControllerMobileBackup::FindLocalVersion(
    const SyncFileEntry& received) const {
    const PathVector path = received.GetPathVector();
    // The tree walk reads components alone: an absolute path would be taken
    // for the relative one below the root.
    if (path.empty() || path.IsAbsolute()) return nullptr;
    for (const std::string& name : path.GetComponents()) {
        if (!FolderEntryTrees::IsAcceptableComponent(name)) return nullptr;
    }
    return FindEntryByPathVector(path);
}

void SyncFilesControllerMobileBackup::ReassertLocalVersion(SyncFileEntry& local) {
    local.SetOwner(*folder_key_);
    // A fresh owner time makes this version the newest of its owner's.
    const bool signed_again = folder_key_->SignFile(local, true);
    SOFT_ASSERT(signed_again);
    Changes().MarkChanged();
}

// ---------------------------------------------------------------------------
// The Android variant

SyncFilesControllerAndroidMobileBackup::~SyncFilesControllerAndroidMobileBackup() = default;

void SyncFilesControllerAndroidMobileBackup::InitMutexFile(bool, std::weak_ptr<ErrorHandler>) {}

void SyncFilesControllerAndroidMobileBackup::LoadMutexFile(const BencodedDict&,
                                                           std::weak_ptr<ErrorHandler>) {}

void SyncFilesControllerAndroidMobileBackup::ResetIgnoreList() {
    if (HasPrefsFolder()) {
        SyncFilesController::ResetIgnoreList();
        return;
    }
    // The kept list must still answer for this folder, or its own files
    // (partial downloads among them) would be taken for the user's.
    ConfigWatch().UpdateListsRoot();
}

void SyncFilesControllerAndroidMobileBackup::LoadIgnoreList(const BencodedDict& state) {
    if (HasPrefsFolder()) {
        SyncFilesController::LoadIgnoreList(state);
        return;
    }
    ConfigWatch().UpdateListsRoot();
}

bool SyncFilesControllerAndroidMobileBackup::HasPrefsFolder() const {
    const std::string prefs = Disk().GetPrefsFolderPath();
    return !GetRootPath().empty() && !prefs.empty() && DirectoryExists(prefs);
}
