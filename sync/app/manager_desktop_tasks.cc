/*
 * Connects SyncDesktopLogic to the running program by implementing its host on top of the manager.
 * A desktop path is resolved to a folder and an entry, whose facts the logic reads before it calls
 * back to select, remove or cancel that entry. Share tasks go through a replaceable jobs object,
 * by default one that makes the core's own share-files jobs and links. Windows are opened through
 * optional callbacks, while files and notifications go to the platform and the program's
 * listeners. The logic is made last and destroyed first, since it works through this host.
 */
#include "sync/app/manager_desktop_tasks.h"

#include <utility>

#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/desktop/file_manager_link.h"
#include "sync/desktop/sync_notification.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/gui/program_ui.h"
#include "sync/jobs/job_links.h"
#include "sync/jobs/share_files_job.h"
#include "sync/jobs/transfer_job.h"
#include "sync/keys/acl_users.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_link.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/file_kinds.h"
#include "sync/util/platform/platform_services.h"
#include "sync/util/util_helpers.h"

namespace {

// The desktop's share tasks through the core's share-files jobs and links.
class ManagerDesktopShareJobs final : public DesktopShareJobs, public JobLinkHost {
public:
    explicit ManagerDesktopShareJobs(SyncManager* manager) : manager_(manager) {}

    // Makes a master job for the paths and then the link that others use to fetch them. On success
    // id and link are filled and code is left alone; on failure code says why, though out may
    // already hold the id of a job that has been removed again.
    bool CreateShareFilesJob(const std::vector<std::string>& paths, DesktopShareJob* out,
                             int32_t* code) override {
        CoreLock lock;
        MasterShareFilesJob* job = manager_->CreateShareFilesJob(paths);
        if (job == nullptr) {
            *code = SE_UNKNOWN_ERROR;
            return false;
        }
        out->id = job->GetTransferId();
        out->link = TransferJob::CreateLink(*job, std::string());
        // An empty link is the sign that the job has nothing to offer. It is removed here, because
        // no caller would learn of it and it would otherwise stay in the manager's list.
        if (out->link.empty()) {
            // Nothing could be shared: the job goes again, no files touched.
            manager_->RemoveTransfer(job, true, false);
            *code = SE_FS_NO_FOLDER;
            return false;
        }
        // The usage event is sent only once the link exists, so a failed attempt is not counted.
        // Its flag tells whether more than one path was shared: one path gives false, two give
        // true.
        if (const std::shared_ptr<RunContext>& context = manager_->GetRunContext())
            if (context->stat) context->stat->SendShareFileSentEvent("os-menu", paths.size() > 1);
        return true;
    }
    bool CreateFromLink(const std::string& link, const std::string& folder,
                        int32_t* code) override {
        CoreLock lock;
        *code = 0;
        // This object is passed as the link host, so the link code calls back into
        // HasTransferOfFolder and CreateTransferJob below while the lock is held.
        TransferJob* job = CreateJobFromLink(*this, link, folder, code);
        // A job can come back together with a nonzero code. It is still reported as created, but
        // the received event is sent only when the code is 0.
        if (job != nullptr && *code == 0)
            if (const std::shared_ptr<RunContext>& context = manager_->GetRunContext())
                if (context->stat) context->stat->SendShareFileReceivedEvent("os-click");
        return job != nullptr;
    }

    // JobLinkHost.
    bool HasTransferOfFolder(const ByteVector& folder_id) override {
        // Searches all transfers, not just the synced folders, so that a running job for the same
        // share is found as well. Transfers without a key are passed over.
        for (BaseTransfer* transfer : manager_->GetAllTransfers()) {
            const FolderKey* key = transfer != nullptr ? transfer->GetFolderKey() : nullptr;
            if (key != nullptr && key->GetId() == folder_id) return true;
        }
        return false;
    }
    TransferJob* CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                   const std::string& path, SYNC_ERROR* error) override {
        return manager_->CreateTransferJob(type, std::move(key), path, nullptr, error);
    }

private:
    SyncManager* manager_;
};

}  // namespace

// Starts with the core's own share jobs, so sharing works without a call to SetShareJobs. The
// logic is made in the body, when jobs_ and the other members it may reach through the host are
// ready.
ManagerDesktopTasks::ManagerDesktopTasks(SyncManager* manager)
    : manager_(manager), jobs_(std::make_unique<ManagerDesktopShareJobs>(manager)) {
    logic_ = std::make_unique<SyncDesktopLogic>(*this);
}

ManagerDesktopTasks::~ManagerDesktopTasks() {
    // The logic holds a reference to this host, so it is destroyed while the manager pointer, the
    // callbacks and the jobs are still in place.
    logic_.reset();
}

void ManagerDesktopTasks::SetUi(DesktopTaskUi ui) {
    CoreLock lock;
    ui_ = std::move(ui);
}

void ManagerDesktopTasks::SetShareJobs(std::unique_ptr<DesktopShareJobs> jobs) {
    CoreLock lock;
    // Null is replaced by the do-nothing implementation, so jobs_ is never empty and ShareJobs can
    // return a reference without a check.
    jobs_ = jobs ? std::move(jobs) : std::make_unique<NullDesktopShareJobs>();
}

bool ManagerDesktopTasks::IsStateLoaded() {
    return SyncManager::IsStateLoaded();
}

// Maps the few setting names the desktop asks for to the manager's fields. Any other name reads as
// false, so a new setting needs its own line here. The key must not be null, as a std::string is
// built from it.
bool ManagerDesktopTasks::GetBoolSetting(const char* key) {
    const std::string name = key;
    if (name == "is_firstrun_window_shown")
        return manager_->GetGeneralSettings().is_firstrun_window_shown.load();
    if (name == "show_share_file_dialog")
        return manager_->GetGeneralSettings().show_share_file_dialog.load();
    if (name == "disable_remove_from_all_devices")
        return manager_->GetGeneralSettings().disable_remove_from_all_devices.load();
    return false;
}

int64_t ManagerDesktopTasks::GetCoreSeconds() {
    return GetCachedSteadySeconds();
}

std::string ManagerDesktopTasks::GetDownloadsFolder() {
    const std::shared_ptr<RunContext>& context = manager_->GetRunContext();
    // Without a run context or platform the answer is an empty string, which callers have to treat
    // as no known folder.
    return context && context->platform ? context->platform->GetDownloadsDirectory()
                                        : std::string();
}

bool ManagerDesktopTasks::RegisterListener(SyncCoreListener* listener, const char* name) {
    return manager_->AddCoreListener(CoreListenerEntry(listener, name));
}

void ManagerDesktopTasks::UnregisterListener(SyncCoreListener* listener) {
    manager_->RemoveCoreListener(listener);
}

// The result tells several cases apart. No containing folder leaves everything at its defaults; a
// folder without a files controller sets only the folder; the root or an unknown path adds
// kDesktopTaskNoSyncPath; a found entry gives kDesktopTaskDone.
DesktopEntryLookup ManagerDesktopTasks::FindEntryForPath(const std::string& path) {
    DesktopEntryLookup found;
    // A path that climbs names no place inside a folder, whatever its start.
    if (HasDotSegment(path)) return found;
    BaseTransfer* folder = manager_->FindFolderContainingPath(path);
    if (folder == nullptr) return found;
    found.folder = folder;
    const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
    if (!controller) return found;
    const std::string root = folder->GetPath();
    // The root itself is no entry; what lies below is looked up by its
    // place in the tree, never by a path that leaves it.
    if (path.size() <= root.size() + 1 || !IsPathInside(root, path)) {
        found.code = kDesktopTaskNoSyncPath;
        return found;
    }
    SyncFileEntryTree* tree = controller->GetTree();
    // Cuts off the root and the slash after it. With root "/home/u/Sync", 12 characters long,
    // "/home/u/Sync/a/b.txt" is cut at 13 and leaves "a/b.txt". The root "/" already ends in the
    // slash, so only one character is cut and "/a.txt" leaves "a.txt".
    const std::string relative = path.substr(root.size() + (root == "/" ? 0 : 1));
    SyncFileEntry* entry = tree != nullptr ? tree->FindNode(relative) : nullptr;
    found.entry = entry;
    found.code = entry != nullptr ? kDesktopTaskDone : kDesktopTaskNoSyncPath;
    return found;
}

// Takes a snapshot of the folder as it is now, so callers should ask again rather than keep it.
// The folder must not be null.
DesktopFolderFacts ManagerDesktopTasks::GetFolderFacts(BaseTransfer* folder) {
    DesktopFolderFacts facts;
    facts.has_files_controller = folder->GetFilesController() != nullptr;
    const FolderState& state = folder->GetFolderState();
    facts.active = !state.IsStopped();
    // The mask has all its bits set, so a pause for any reason counts, not only one the user made.
    facts.paused = state.IsPausedBy(0xFFFFFFFFu);
    facts.selective = folder->IsSelectiveSync();
    facts.root = folder->GetPath();
    return facts;
}

std::string ManagerDesktopTasks::GetEntryPath(const SyncFileEntry* entry) {
    return entry != nullptr ? entry->GetFullPath() : std::string();
}

std::string ManagerDesktopTasks::GetEntryName(const SyncFileEntry* entry) {
    return entry != nullptr ? entry->GetName() : std::string();
}

bool ManagerDesktopTasks::SelectForDownload(BaseTransfer* folder, SyncFileEntry* entry) {
    const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
    // False means either that there is no files controller or that the controller refused the
    // selection; the two are not told apart.
    return controller && controller->SelectFileForDownload(entry, std::string());
}

bool ManagerDesktopTasks::AnyConnectedPeerHasEntry(BaseTransfer* folder, const SyncFileEntry*) {
    // Which peer holds which version is the availability records'; a peer
    // online is the stand-in until they answer by entry.
    for (const std::shared_ptr<SyncPeer>& peer : folder->GetPeers())
        if (peer && peer->IsOnline()) return true;
    return false;
}

// Hands the request to the strategy that currently runs the folder's files. Without a controller
// or a strategy nothing happens and the caller is not told.
void ManagerDesktopTasks::RemoveEntry(BaseTransfer* folder, SyncFileEntry* entry,
                                      bool all_devices) {
    const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
    if (!controller) return;
    if (const std::shared_ptr<FilesControllerStrategy>& strategy =
            controller->GetStrategyKeeper().Get())
        strategy->RequestRemoval(entry, all_devices);
}

void ManagerDesktopTasks::CancelDownloading(BaseTransfer* folder, SyncFileEntry* entry) {
    const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
    if (!controller) return;
    if (const std::shared_ptr<FilesControllerStrategy>& strategy =
            controller->GetStrategyKeeper().Get())
        strategy->CancelDownload(entry);
}

void ManagerDesktopTasks::SendFileActionEvent(const char* action) {
    manager_->GetRunContext()->stat->SendFileActionEvent(action);
}

// Fills the description of a shared folder from its key, its secret and its users controller. The
// output is written only when a folder is found, so on false it keeps whatever the caller put
// there.
bool ManagerDesktopTasks::FindFolderByPath(const std::string& path, DesktopSharedFolder* out) {
    BaseTransfer* folder = manager_->FindFolderByPath(path);
    if (folder == nullptr) return false;
    out->transfer = folder;
    out->id = folder->GetTransferId();
    out->name = folder->GetFolderName();
    const FolderKey* key = folder->GetFolderKey();
    out->managed = key != nullptr && key->IsManaged();
    // A folder may have no key, and a key no secret. The pending flag and both secret texts then
    // keep the values the caller's structure had.
    if (key != nullptr) {
        if (const std::shared_ptr<SyncSecret> secret = key->GetSecret()) {
            out->pending = secret->IsInvitation();
            out->secret = secret->GetSecretText();
            out->read_only_secret = secret->GetReadOnlySecretText();
        }
    }
    const std::shared_ptr<FolderUsersController> users = folder->GetUsersController();
    // Ownership comes from the users controller, so a folder without one is reported as not owned.
    out->owned = users && users->IsOwner();
    return true;
}

DesktopTransferFacts ManagerDesktopTasks::GetTransferFacts(BaseTransfer* transfer) {
    DesktopTransferFacts facts;
    // Null gives the default facts, so callers may pass on a failed lookup without testing it
    // first.
    if (transfer == nullptr) return facts;
    facts.is_job = transfer->IsJob();
    facts.id = transfer->GetTransferId();
    facts.selective = transfer->IsSelectiveSync();
    facts.local_path = transfer->GetPath();
    if (const auto* job = dynamic_cast<const TransferJob*>(transfer)) {
        facts.is_master = job->IsMaster();
        facts.job_type = job->GetJobType();
        facts.state = job->GetState();
        // For a job that receives files, the place they are saved to replaces the transfer's own
        // path set above. A master job keeps that path, as it shares files from where they are.
        if (!job->IsMaster()) facts.local_path = job->GetDestination();
        // What a finished download of shared files shows; only then, as the
        // facts are asked for at every file's end.
        if (facts.job_type == TransferJob::kSlaveShareFilesJob &&
            facts.state == TransferJob::kSeeding)
            facts.items = job->GetDownloadedFiles().names;
    } else {
        // The type decides here: a transfer that is no TransferJob is reported as no job whatever
        // IsJob answered, so a reader never sees is_job set with the job fields left unfilled.
        facts.is_job = false;
    }
    return facts;
}

// Only parses the text and starts nothing. A valid link of another kind, such as one to a synced
// folder, gives false.
bool ManagerDesktopTasks::IsShareFilesLink(const std::string& link) {
    const SyncLink parsed(link);
    return parsed.IsValid() && parsed.type == SyncLink::kTransferJobLink;
}

DesktopShareJobs& ManagerDesktopTasks::ShareJobs() {
    return *jobs_;
}

// Listeners are told only that a share was added; the folder, code and access flag are not passed
// on, so they have to look up the details themselves.
void ManagerDesktopTasks::NotifyNewShareAdded(BaseTransfer*, int32_t, bool) {
    manager_->GetListeners().Notify(&SyncCoreListener::OnNewShareAdded);
}

void ManagerDesktopTasks::NotifyLinkShareAdded(int32_t) {
    manager_->GetListeners().Notify(&SyncCoreListener::OnLinkShareAdded);
}

void ManagerDesktopTasks::ShowRoute(int32_t code, const std::string& folder,
                                    const std::string& file) {
    // The one window request that leaves a trace without a front end: the code is logged, but not
    // the folder or file. The other window callbacks are skipped silently when unset.
    if (ui_.show_route)
        ui_.show_route(code, folder, file);
    else
        LogMessage(LOG_FS, "Desktop task: no window for code %d", code);
}

void ManagerDesktopTasks::PostFolderPathEvent(const std::string& path) {
    if (ui_.post_folder_path) ui_.post_folder_path(path);
}

void ManagerDesktopTasks::ShowShareWindow(uint64_t folder_id) {
    if (ui_.show_share_window) ui_.show_share_window(folder_id);
}

void ManagerDesktopTasks::OpenLinkInUI(const std::string& link) {
    if (ui_.open_link) ui_.open_link(link);
}

void ManagerDesktopTasks::CopyToClipboard(const std::string& text) {
    // The front end's clipboard comes first when it is set, and the platform's is then not used as
    // well. With neither, the text is dropped.
    if (ui_.copy_to_clipboard) {
        ui_.copy_to_clipboard(text);
        return;
    }
    const std::shared_ptr<RunContext>& context = manager_->GetRunContext();
    if (context && context->platform) context->platform->CopyToClipboard(text);
}

void ManagerDesktopTasks::OpenFile(const std::string& path) {
    const std::shared_ptr<RunContext>& context = manager_->GetRunContext();
    if (context && context->platform) context->platform->OpenFile(path);
}

void ManagerDesktopTasks::ShowNotification(const std::shared_ptr<SyncNotification>& notification) {
    manager_->GetProgramUi().listeners.ShowNotification(notification);
}
