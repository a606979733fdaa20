/*
 * Owns the folder's current strategy and swaps it while other work may be going on. Every new
 * strategy is built by Create and put in place by Adopt, which also refreshes the flag the disk
 * threads read. A change that has to wait loops through CheckChange and RetryChangeLater on the
 * core message thread until the folder is ready or stops. Selective and overwrite switches travel
 * through the folder's queue and come back in SwitchSelectiveMode and ApplyOverwriteMode. The
 * remaining methods turn the strategy's requests into calls on the host, the trees, the paths and
 * the upkeep.
 */
#include "sync/fs/folder_strategy_keeper.h"

#include <errno.h>

#include <utility>

#include "sync/core/core_message_thread.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/download_requests.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_paths.h"
#include "sync/fs/folder_pattern_lists.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/jobs/controller_messages.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/file_entry_job.h"
#include "sync/fs/jobs/placeholder_jobs.h"
#include "sync/fs/jobs/remove_path_job.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_encrypted_file_tree.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/thread_timer.h"

namespace {

// A new strategy for the folder as it is now takes over; false (the strategy
// unchanged) when none could be made.
bool AdoptNewStrategy(FolderStrategyKeeper& keeper, const StringSerializable& log_key) {
    // The new strategy is made in full before the old one is let go, so a failure leaves the
    // folder with a working strategy.
    std::shared_ptr<FilesControllerStrategy> made = keeper.Create();
    if (!made) {
        LogMessage(LOG_FS, "FC[%O]: no strategy could be made, the strategy is unchanged",
                   &log_key);
        return false;
    }
    keeper.Adopt(std::move(made));
    return true;
}

}  // namespace

// The trees, paths, lists and upkeep are kept as references and must outlive the keeper.
FolderStrategyKeeper::FolderStrategyKeeper(std::unique_ptr<Host> host, FolderEntryTrees& trees,
                                           FolderPaths& paths, FolderPatternLists& lists,
                                           FolderUpkeep& upkeep,
                                           std::shared_ptr<GeneralSettings> general)
    : host_(std::move(host)),
      trees_(trees),
      paths_(paths),
      lists_(lists),
      upkeep_(upkeep),
      general_(GeneralSettingsOrProcess(std::move(general))) {}

FolderStrategyKeeper::~FolderStrategyKeeper() = default;

std::string FolderStrategyKeeper::MakeConflictName(const std::string& name, int32_t counter,
                                                   bool limit) const {
    return paths_.MakeConflictName(name, counter, limit);
}

// ---------------------------------------------------------------------------
// Making and replacing the strategy

std::shared_ptr<FilesControllerStrategy> FolderStrategyKeeper::Create() {
    // This check also protects GetFolderTree, which hands out the tree by reference and so needs
    // one to exist.
    if (!host_->GetKey() || !trees_.Tree()) return nullptr;
    return CreateFilesControllerStrategy(this);
}

void FolderStrategyKeeper::Adopt(std::shared_ptr<FilesControllerStrategy> strategy) {
    strategy_ = std::move(strategy);
    // The flag is read from the member because the parameter is empty after the move. With no
    // strategy it becomes false. Disk threads read this atomic instead of strategy_, which the
    // core thread may be replacing at that moment.
    uses_placeholders_.store(strategy_ && strategy_->UsesPlaceholders());
}

bool FolderStrategyKeeper::Replace() {
    // A read-only strategy restores what it kept back before the folder
    // becomes writable.
    const std::shared_ptr<FolderKey> key = host_->GetKey();
    // The key is the folder's current one, while strategy_ is still the outgoing strategy; after
    // the swap the keeper can no longer reach it. The call depends only on the key being able to
    // write, not on what kind of strategy is leaving.
    if (strategy_ && key && key->CanWrite()) strategy_->ChangeOverwriteMode(true);
    if (!AdoptNewStrategy(*this, host_->GetLogKey())) return false;
    DebugLog(LOG_FS, "FC[%O]: strategy changed to %s", &host_->GetLogKey(), strategy_->GetName());
    return true;
}

bool FolderStrategyKeeper::ReplaceForSelectiveMode() {
    if (!AdoptNewStrategy(*this, host_->GetLogKey())) return false;
    // Told after the swap, so it is the new strategy that hears of the switch, not the one just
    // replaced.
    strategy_->OnSelectiveSyncModeChanged();
    return true;
}

void FolderStrategyKeeper::Install(const BencodedDict* state) {
    // Unlike Replace, this adopts a null result too: a folder without a key or tree ends up with
    // no strategy, and the trash folder step is skipped.
    Adopt(Create());
    if (!strategy_) return;
    if (state) {
        strategy_->LoadTrashFolder(*state);
    } else {
        strategy_->CreateTrashFolder();
    }
}

void FolderStrategyKeeper::NotifyFolderRemoved() {
    if (strategy_) strategy_->OnFolderRemoved();
}

// ---------------------------------------------------------------------------
// What the folder is

SyncFileEntryTree& FolderStrategyKeeper::GetFolderTree() {
    return *trees_.Tree();
}

void FolderStrategyKeeper::EnablePlaceholdersFeed(bool on) {
    placeholders_feed_ = on;
    lists_.Ignore().EnablePlaceholdersFeed(on);
}

// ---------------------------------------------------------------------------
// The listener

void FolderStrategyKeeper::NotifyEntryAboutToChange(SyncFileEntry* entry) {
    host_->GetListener().OnEntryAboutToChange(entry);
}

void FolderStrategyKeeper::NotifyEntryAdded(SyncFileEntry* entry) {
    host_->GetListener().OnEntryAdded(entry);
}

void FolderStrategyKeeper::NotifyEntryUpdated(SyncFileEntry* entry) {
    host_->GetListener().OnEntryUpdated(entry);
}

void FolderStrategyKeeper::NotifyEntryRemoved(SyncFileEntry* entry) {
    host_->GetListener().OnEntryRemoved(entry);
}

void FolderStrategyKeeper::NotifyPieceCountChanged(SyncFileEntry* entry) {
    // The count comes from the entry itself, so the entry must not be null and its count must be
    // up to date before this is called.
    host_->GetListener().OnPieceCountChanged(entry, entry->GetHaveCount());
}

// ---------------------------------------------------------------------------
// The tree

void FolderStrategyKeeper::ForgetFileID(const SyncFileInfo::FileID& id) {
    trees_.ForgetFileID(id);
}

void FolderStrategyKeeper::SyncEncryptedEntry(SyncFileEntry* entry) {
    // In a folder without an encrypted tree this does nothing, so strategies can call it without
    // asking first.
    if (trees_.EncryptedTree() && entry) trees_.EncryptedTree()->Insert(entry);
}

uint32_t FolderStrategyKeeper::RestoreInvalidatedFiles(const PathVector& path) {
    SyncFileEntry* entry = trees_.FindEntryByPathVector(path);
    // 0 is also the answer while the folder has no strategy, so it does not prove that the path is
    // absent.
    if (entry == nullptr || !strategy_) return 0;
    return strategy_->RecreateInvalidatedEntries(entry);
}

SyncFileEntry* FolderStrategyKeeper::LookupEntry(const std::string& path) const {
    return trees_.LookupEntry(path);
}

std::string FolderStrategyKeeper::ToLocalPathText(const std::string& path) const {
    return paths_.ToLocalPath(path).ToString();
}

// ---------------------------------------------------------------------------
// Errors and jobs

bool FolderStrategyKeeper::QueueFixFSErrorJob(SyncFileEntry* entry, bool drop_download_data) {
    (void)drop_download_data;
    // True means that the upkeep returned a job, not that the error is fixed. The entry is
    // dereferenced and must not be null.
    return upkeep_.QueueFixJob(*entry) != nullptr;
}

// ---------------------------------------------------------------------------
// What the selective strategies ask

void FolderStrategyKeeper::PostEntryMessage(std::unique_ptr<BaseEntryMessage> message) {
    if (message) host_->QueueMessage(std::move(message));
}

void FolderStrategyKeeper::QueueMovePlaceholderToTrash(const std::string& path) {
    // Only a path below the root is the folder's to move.
    if (paths_.ToLocalPath(path).empty()) return;
    host_->QueueJob(std::make_unique<MovePlaceHolderToTrashJob>(path));
}

// Both paths are turned into paths relative to the root and the rename goes through the root
// object, so neither end can be named outside the folder. The early failures set errno themselves,
// so a caller can read the reason there as after a failed system call.
bool FolderStrategyKeeper::MoveFileInFolder(const std::string& from, const std::string& to) {
    std::shared_ptr<FolderRoot> root = host_->GetFolderRoot();
    if (!root) {
        errno = ENOENT;
        return false;
    }
    std::string from_relative, to_relative;
    if (!ToRootRelative(*root, from, &from_relative) || !ToRootRelative(*root, to, &to_relative)) {
        // EXDEV is what rename(2) reports for a move between file systems; here it marks a path
        // that could not be expressed relative to the root.
        errno = EXDEV;
        return false;
    }
    return root->Rename(from_relative, to_relative) == 0;
}

void FolderStrategyKeeper::NotifyLocalCopyRemoved(SyncFileEntry* entry) {
    host_->GetListener().OnLocalCopyRemoved(entry);
}

void FolderStrategyKeeper::NotifyFileWantsDownload(SyncFileEntry* entry) {
    host_->GetDownloadRequests().RequestDownload(entry);
}

void FolderStrategyKeeper::QueueStrategyMessage(std::unique_ptr<BaseEntryMessage> message,
                                                bool as_job) {
    // Null is dropped before either queue sees it. The message type is itself a kind of job, which
    // is why it can go into both queues.
    if (!message) return;
    if (as_job) {
        host_->QueueJob(std::move(message));
    } else {
        host_->QueueMessage(std::move(message));
    }
}

bool FolderStrategyKeeper::RunOnFolderDrive(std::function<void()> work) {
    const std::shared_ptr<DiskIO> disk_io = host_->GetDiskIO();
    const int64_t drive = host_->GetFolderDriveId();
    // When this check fails the work has not been handed over and will not run, so the caller must
    // deal with it.
    if (!work || !disk_io || drive == -1) return false;
    // The completion has nothing to do; DiskIO still wants one to run.
    return disk_io->RunAsync(drive, std::move(work), [] {});
}

// ---------------------------------------------------------------------------
// A folder that may only receive

SyncFileEntryTree* FolderStrategyKeeper::GetLocalOnlyTree() {
    return trees_.LocalTree();
}

void FolderStrategyKeeper::SetInvalidatedCount(uint32_t count) {
    // Stored before the listener is told, so a listener that asks for the count during the call
    // gets the new value.
    invalidated_count_ = count;
    host_->GetListener().OnInvalidatedCountChanged(count);
}

void FolderStrategyKeeper::NotifyEntryNoLongerInvalidated(SyncFileEntry* entry) {
    // Passes on the count as SetInvalidatedCount last stored it and does not lower it; a strategy
    // that wants the listener to see a smaller number has to set it first.
    host_->GetListener().OnEntryNoLongerInvalidated(entry, invalidated_count_);
}

void FolderStrategyKeeper::NotifyFilesWantDownload() {
    // Null names no particular file, in contrast to NotifyFileWantsDownload, which passes its
    // entry.
    host_->GetDownloadRequests().RequestDownload(nullptr);
}

std::shared_ptr<SyncFileInfo> FolderStrategyKeeper::ReadEntryInfo(const SyncFileEntry& entry) {
    return std::make_shared<SyncFileInfo>(
        EntryLocation(entry.GetFullPath()).ReadInfo(host_->GetPathFixFlags(0)));
}

bool FolderStrategyKeeper::QueueRemoveUnknownPath(const std::string& path, int32_t entry_type) {
    // Only a path below the root is the folder's to delete.
    if (paths_.ToLocalPath(path).empty()) return false;
    // The deletion happens at the job's turn, so the true returned below means queued, not
    // removed.
    host_->QueueJob(std::make_unique<RemoveUnknownPathJob>(path, entry_type));
    return true;
}

bool FolderStrategyKeeper::QueueLocalOnlyFolderScan(SyncFileEntry* folder) {
    if (!trees_.LocalTree() || folder == nullptr) return false;
    // Goes through SetupJob rather than the queue, so the scan is set up at once instead of
    // waiting behind queued entry jobs.
    host_->SetupJob(host_->MakeLocalOnlyScanJob(*folder, *trees_.LocalTree()));
    return true;
}

// ---------------------------------------------------------------------------
// Changes of strategy

namespace {

// How long a change of strategy waits before it looks again whether the
// folder is ready for it.
constexpr uint64_t kStrategyRetryDelayUs = 100 * 1000;

// One check of a change of strategy, posted to the core message thread.
class ChangeStrategyMessage : public DireVazazuDazirud {
public:
    explicit ChangeStrategyMessage(std::function<void()> check) : check_(std::move(check)) {}
    // Calling an empty std::function throws, so a message must be built with a callable check.
    void Run() override { check_(); }

private:
    std::function<void()> check_;
};

}  // namespace

void FolderStrategyKeeper::MaybeQueueChange() {
    // The thread is tested first: on any other thread the folder's readiness is not read and
    // retry_ is not touched, and the decision is left to the posted check.
    if (host_->IsControllerThread() && IsReadyForChange() && !host_->IsStopping()) {
        retry_.reset();
        Change();
        return;
    }
    const std::shared_ptr<ZuveZoruzedOruruv> thread = host_->GetMessageThread();
    if (!thread) return;
    // The lambda holds a bare pointer to the keeper. WhileFolderLives is what keeps a message that
    // arrives after the folder is gone from using it.
    thread->PostMessage(std::make_unique<ChangeStrategyMessage>(
        host_->WhileFolderLives([this] { CheckChange(); })));
}

void FolderStrategyKeeper::CheckChange() {
    // A stopped folder is never ready again: the wait ends.
    if (host_->IsStopping()) {
        retry_.reset();
        DebugLog(LOG_FS, "FC[%O]: strategy change dropped, the folder stops", &host_->GetLogKey());
        return;
    }
    if (IsReadyForChange()) {
        // The timer is let go before the change, so no further check follows a change that is
        // already being made.
        retry_.reset();
        Change();
        return;
    }
    RetryChangeLater();
}

// Checks again after a tenth of a second. If the first check comes at 0 ms and jobs run until 250
// ms, the checks at about 100 and 200 ms find the folder busy and the one at about 300 ms makes
// the change.
void FolderStrategyKeeper::RetryChangeLater() {
    DebugLog(LOG_FS, "FC[%O]: strategy change waits for running jobs", &host_->GetLogKey());
    // From the second round on, the timer of the first is still held, so its delay is set anew and
    // there is one chain of checks however often a change is asked for.
    if (retry_) {
        retry_->SetDelay(kStrategyRetryDelayUs);
        return;
    }
    const std::shared_ptr<ZuveZoruzedOruruv> thread = host_->GetMessageThread();
    if (!thread) return;
    // The timer holds the folder weakly: a removed folder's keeper is not
    // kept alive by it, and the chain ends with the folder.
    std::function<void()> check = host_->WhileFolderLives([this] { CheckChange(); });
    // The callback sits in the thread's own timers; a strong pointer there would let the thread
    // keep itself alive.
    std::weak_ptr<ZuveZoruzedOruruv> weak_thread = thread;
    retry_ = thread->GetTimers().Add(std::make_shared<ThreadTimer>(
        [check = std::move(check), weak_thread] {
            // The timer only posts a message, so the check takes its turn among the thread's other
            // messages. The check is copied, not moved, because the same timer can fire again in a
            // later round.
            if (std::shared_ptr<ZuveZoruzedOruruv> live = weak_thread.lock())
                live->PostMessage(std::make_unique<ChangeStrategyMessage>(check));
        },
        kStrategyRetryDelayUs, 0));
}

bool FolderStrategyKeeper::Change() {
    // Counted again because Change is public and can be called without the readiness check. A
    // refusal arms no retry; the caller learns of it from the result.
    const int32_t running = host_->GetRunningJobCount();
    if (running != 0) {
        SOFT_ASSERT(running == 0);
        LogMessage(LOG_FS, "FC[%O]: strategy change refused while %d entry jobs run",
                   &host_->GetLogKey(), static_cast<int>(running));
        return false;
    }
    return Replace();
}

void FolderStrategyKeeper::ChangeSelectiveMode(uint8_t mode, bool flag,
                                               std::function<void()> completion) {
    // The message refers to this keeper, so the keeper must still exist when the message's turn
    // comes.
    host_->QueueMessage(
        std::make_unique<ChangeSelectiveSyncModeMessage>(*this, mode, flag, std::move(completion)));
}

void FolderStrategyKeeper::SwitchSelectiveMode(uint8_t mode, bool flag,
                                               const std::function<void()>& completion) {
    const bool selective = mode != 0;
    // Only on and off are compared. Going from mode 1 to mode 2 leaves the folder selective and
    // ends here, with no listener call and no completion.
    if (selective == host_->IsSelective()) return;
    DebugLog(LOG_FS, "FC[%O]: Switch selective mode to %d", &host_->GetLogKey(),
             static_cast<int>(mode));
    // Set before the strategy is made, because the keeper answers IsSelective from the host and
    // the new strategy must get the new answer.
    host_->SetSelective(selective);
    ReplaceForSelectiveMode();
    // Downloads, the listener and the rescan come after the swap, so whatever they set off meets
    // the strategy now in place.
    host_->GetDownloadRequests().RequestDownload(nullptr);
    host_->GetListener().OnSelectiveSyncModeChanged(mode, flag);
    host_->RequestRescan();
    if (completion) completion();
}

void FolderStrategyKeeper::QueueOverwriteMode(bool on) {
    host_->QueueMessage(std::make_unique<ChangeOverwriteModeMessage>(*this, on));
}

void FolderStrategyKeeper::ApplyOverwriteMode(bool on) {
    // Whether the mode can be changed is asked at the message's turn, not when it was queued,
    // since the strategy may have been replaced or lost in between.
    if (strategy_ && strategy_->CanChangeOverwriteMode()) strategy_->ChangeOverwriteMode(on);
}
