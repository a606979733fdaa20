/*
 * Connects a folder to its two pattern lists and its settings: it fills the lists with their
 * feeds, and turns changes into queued reloads, rescans and strategy changes. A changed list goes
 * through OnPatternListChanged, which just queues; the host later runs ReloadPatternList, which
 * marks the tree again and asks for a rescan. Settings arrive in OnSettingChanged once
 * StartListening has run. The object registers itself with both sources and takes itself off again
 * in its destructor.
 */
#include "sync/fs/folder_config_watch.h"

#include <memory>
#include <utility>

#include "sync/fs/files_controller_listener.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/util/files/path_queries.h"

namespace {

constexpr char kIgnoreListName[] = "IgnoreList";
constexpr char kStreamsListName[] = "StreamsList";

// A typed setting value as a bool or int; `fallback` when absent.
template <class T>
T ValueOf(const TransferSettings::BaseVal* value, T fallback) {
    // The type must match exactly, which is what makes the cast below valid: an int stored where a
    // bool is asked for gives the fallback.
    if (value == nullptr || value->Type() != typeid(T)) return fallback;
    return static_cast<const TransferSettings::TypedVal<T>*>(value)->Get();
}

// Absent on both sides is no change; absent on one side is. A value that goes from nothing to
// false therefore counts as changed.
bool ValueChanged(const TransferSettings::BaseVal* value, const TransferSettings::BaseVal* old) {
    if (value == nullptr) return old != nullptr;
    return old == nullptr || !value->Equals(*old);
}

}  // namespace

// Nothing is registered here: StartListening and the set-up methods do that. The lists are held by
// reference and the destructor still uses them, so they must outlive this object.
FolderConfigWatch::FolderConfigWatch(std::unique_ptr<Host> host,
                                     std::shared_ptr<TransferSettings> settings,
                                     FolderPatternLists& lists)
    : host_(std::move(host)), settings_(std::move(settings)), lists_(lists) {}

FolderConfigWatch::~FolderConfigWatch() {
    // The lists may outlive the watch for a moment: nothing may call back
    // into it once it is gone.
    StopListening();
    lists_.Ignore().SetCallback(nullptr);
    lists_.Streams().SetCallback(nullptr);
}

// ---------------------------------------------------------------------------
// Settings

void FolderConfigWatch::StartListening() {
    if (listening_to_settings_) return;
    settings_->AddListener(this);
    listening_to_settings_ = true;
}

void FolderConfigWatch::StopListening() {
    if (!listening_to_settings_) return;
    settings_->RemoveListener(this);
    listening_to_settings_ = false;
}

void FolderConfigWatch::OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* value,
                                         const TransferSettings::BaseVal* old_value) {
    // Values reported on registration have no old value and so pass this test: the read-only and
    // overwrite cases act on them at once, while the file-age case asks for an old value itself.
    if (!ValueChanged(value, old_value)) return;
    switch (id) {
        case TS_scanner_min_file_age:
        case TS_scanner_max_file_age:
            // Registering as a listener reports every value without an old
            // one: that is no change of the window, and no reason to scan.
            if (old_value != nullptr && host_->IsRescanEnabled()) host_->RequestRescan();
            break;
        case TS_fs_read_only:
            // A setting that was removed reads as false.
            OnReadOnlyFSChanged(ValueOf<bool>(value, false));
            break;
        case TS_overwrite_changes:
            if (host_->GetTree() && host_->HasStrategy())
                host_->QueueChangeOverwriteMode(ValueOf<bool>(value, false));
            break;
        default:
            break;
    }
}

void FolderConfigWatch::OnReadOnlyFSChanged(bool on) {
    // Without a strategy there is none to replace.
    if (!host_->HasStrategy()) return;
    if (!on) {
        SOFT_ASSERT(on);
        LogMessage(LOG_FS,
                   "FC[%O]: turning off fs_read_only does not properly work without restart",
                   &host_->GetLogKey());
        return;
    }
    size_t queued = 0;
    for (FCPriority priority = 0; priority <= kMaxFCPriority; ++priority)
        queued += host_->GetQueuedCount(priority);
    // Serves the log line alone. The number logged is a flag, not the count: three waiting jobs
    // log 1, and so does an empty queue while the folder is not ready.
    const bool idle = host_->IsReadyForStrategyChange() && queued == 0;
    LogMessage(LOG_FS, "FC[%O]: will try to change strategy due to fs_read_only flag, queued = %d",
               &host_->GetLogKey(), idle ? 0 : 1);
    // Asked for whether the folder is idle or not; the host decides when the change can happen.
    host_->MaybeQueueChangeStrategy();
}

void FolderConfigWatch::SetOverwriteChanges(bool on) {
    // Just stores the value. The overwrite mode itself changes when the setting comes back through
    // OnSettingChanged, so the watch must be listening.
    settings_->Set<bool>(TS_overwrite_changes, on);
}

// ---------------------------------------------------------------------------
// Setting the lists up

void FolderConfigWatch::ResetIgnoreList() {
    // The callback is set after the feeds, so on a first set-up adding them cannot queue a reload
    // through this object.
    lists_.Ignore().Reset();
    InitIgnoreList();
    lists_.Ignore().SetCallback(this);
}

void FolderConfigWatch::LoadIgnoreList(const BencodedDict& state) {
    // The saved feeds come back first; InitIgnoreList then adds the folder's own file to them.
    lists_.RestoreIgnore(state);
    InitIgnoreList();
    lists_.Ignore().SetCallback(this);
}

void FolderConfigWatch::UpdateListsRoot() {
    lists_.SetRoot(host_->GetRootPath());
}

void FolderConfigWatch::InitIgnoreList() {
    UpdateListsRoot();
    // Switched before the early return below, so that folders in cloud storage or without a root
    // get the placeholder names too.
    lists_.Ignore().EnablePlaceholdersFeed(host_->IsPlaceholdersFeedEnabled());
    if (host_->GetRootPath().empty() || host_->IsCloud()) return;
    lists_.Ignore().AddFeed(std::make_unique<SyncIgnoreList::IgnoreListFeed>(
        NormalizePath(host_->GetPrefsFolderPath() + "/" + kIgnoreListName)));
}

void FolderConfigWatch::ResetStreamWhiteList() {
    // Unlike the ignore list, the callback is set inside InitStreamWhiteList, and there just for a
    // list read from the folder's file.
    lists_.Streams().Reset();
    InitStreamWhiteList();
}

void FolderConfigWatch::LoadStreamWhiteList(const BencodedDict& state) {
    lists_.RestoreStreams(state);
    InitStreamWhiteList();
}

void FolderConfigWatch::InitStreamWhiteList() {
    // A folder whose key only stores encrypted data cannot read the names it
    // carries, and a cloud store keeps what it is given: both take every name.
    const FolderKey* key = host_->GetFolderKey();
    // A folder without a key has no secret and takes the file's list, unless it lies in cloud
    // storage.
    std::shared_ptr<SyncSecret> secret = key ? key->GetSecret() : nullptr;
    // Both parts must hold: a SyncSecret_v3 with another access type can read the names and goes
    // on to the file.
    const bool encrypted_v3 = secret && dynamic_cast<SyncSecret_v3*>(secret.get()) != nullptr &&
                              secret->GetAccessType() == ACCESS_ENCRYPTED;
    if (encrypted_v3 || host_->IsCloud()) {
        // Returns before the callback is set: a list that takes every name has no file whose
        // changes would matter.
        lists_.Streams().AddFeed(std::make_unique<StreamWhiteList::AllFeed>());
        return;
    }
    if (host_->GetRootPath().empty()) return;
    lists_.Streams().AddFeed(std::make_unique<StreamWhiteList::StreamWhiteListFeed>(
        NormalizePath(host_->GetPrefsFolderPath() + "/" + kStreamsListName)));
    lists_.Streams().SetCallback(this);
}

// ---------------------------------------------------------------------------
// Changed lists

void FolderConfigWatch::OnPatternListChanged(PatternList* list) {
    // Called under the list's lock, possibly on the scanner's thread: the
    // tree is walked later, on the core message thread, never from here.
    const bool ignore = list == &lists_.Ignore();
    HARD_ASSERT(ignore || list == &lists_.Streams());
    (void)ignore;
    host_->QueueReloadPatternList(list);
}

void FolderConfigWatch::ReloadPatternList(const PatternList* list) {
    // The reload callback is only ever registered on these two lists.
    const bool ignore = list != nullptr && list == &lists_.Ignore();
    const bool streams = list == &lists_.Streams();
    // A null pointer matches neither list and fails here.
    HARD_ASSERT(ignore || streams);
    if (ignore) {
        ReloadIgnoreList();
    } else if (streams) {
        ReloadStreamWhiteList();
    }
}

void FolderConfigWatch::ReloadIgnoreList() {
    // The marks on the tree change before the rescan is asked for, so that the next pass already
    // sees which entries are ignored.
    lists_.ReloadIgnoreList(host_->GetTree(), host_->GetLogKey(), PiecesDroppedByLists());
    host_->ScheduleFixFSErrors("updated ignore list");
    host_->RequestRescan();
}

void FolderConfigWatch::ReloadStreamWhiteList() {
    lists_.ReloadStreamsList(host_->GetTree(), host_->GetLogKey(), PiecesDroppedByLists());
    host_->ScheduleFixFSErrors("updated stream white list");
    host_->RequestRescan();
}

FolderPatternLists::PiecesDropped FolderConfigWatch::PiecesDroppedByLists() {
    // Captures this object, so the function must not outlive it; both reloads use it within one
    // call.
    return [this](SyncFileEntry& entry, uint32_t had) {
        host_->GetListener().OnPieceCountChanged(&entry, had);
    };
}

void FolderConfigWatch::UpdateIgnoreListMC(const std::string& text) {
    // The text is copied because the body runs later. The captured object stays valid because the
    // host drops the message once the folder is gone.
    host_->QueueMessage(
        [this, text] {
            // The same text again returns false, which saves a walk of the tree and a rescan.
            if (lists_.SetManagementPatterns(text)) ReloadIgnoreList();
        },
        2);
}
