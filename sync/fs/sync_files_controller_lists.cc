// The files controller's pattern lists (ignore and streams lists), its
// reactions to setting changes, and locked files.
//
// The lists themselves, their questions and their marks on the tree are
// FolderPatternLists'; here they are set up for the folder and reloaded.
//
// Threads: a list calls OnPatternListChanged on whatever thread rebuilt it:
// the call only queues work for the core message thread, where everything
// else here runs.
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "sync/core/folder_key.h"
#include "sync/core/sync_secret.h"
#include "sync/core/transfer_setting_id.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/string/text_replace.h"

namespace {

constexpr char kIgnoreListName[] = "IgnoreList";
constexpr char kStreamsListName[] = "StreamsList";

// A typed setting value as a bool or int; `fallback` when absent.
template <class T>
T ValueOf(const TransferSettings::BaseVal* value, T fallback) {
    if (value == nullptr || value->Type() != typeid(T)) return fallback;
    return static_cast<const TransferSettings::TypedVal<T>*>(value)->Get();
}

bool ValueChanged(const TransferSettings::BaseVal* value, const TransferSettings::BaseVal* old) {
    if (value == nullptr) return old != nullptr;
    return old == nullptr || !value->Equals(*old);
}

}  // namespace

// What the folder's attributes ask of the controller.
class SyncFilesController::AttributesHost final : public FolderAttributes::Host {
public:
    explicit AttributesHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    bool SupportsAcl() const override {
        return controller_.bridge_ && controller_.bridge_->SupportsAcl();
    }
    std::string GetPrefsFolderPath() const override {
        return controller_.disk_->GetPrefsFolderPath();
    }
    std::shared_ptr<JobActivityMonitor> GetActivityMonitor() const override {
        return controller_.GetActivityMonitor();
    }
    void RescanRootAcl() override { controller_.QueueRootAclScan(ScanRequest()); }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderAttributes> SyncFilesController::MakeAttributes() {
    return std::make_unique<FolderAttributes>(settings_, std::make_unique<AttributesHost>(*this));
}

// ---------------------------------------------------------------------------
// Setting the lists up

void SyncFilesController::ResetIgnoreList() {
    lists_.Ignore().Reset();
    InitIgnoreList();
    lists_.Ignore().SetCallback(this);
}

void SyncFilesController::LoadIgnoreList(const BencodedDict& state) {
    lists_.RestoreIgnore(state);
    InitIgnoreList();
    lists_.Ignore().SetCallback(this);
}

void SyncFilesController::UpdateListsRoot() {
    lists_.SetRoot(root_path_);
}

void SyncFilesController::InitIgnoreList() {
    UpdateListsRoot();
    lists_.Ignore().EnablePlaceholdersFeed(strategy_keeper_->IsPlaceholdersFeedEnabled());
    if (root_path_.empty() || (bridge_ && bridge_->IsCloud())) return;
    lists_.Ignore().AddFeed(std::make_unique<SyncIgnoreList::IgnoreListFeed>(
        NormalizePath(disk_->GetPrefsFolderPath() + "/" + kIgnoreListName)));
}

void SyncFilesController::ResetStreamWhiteList() {
    lists_.Streams().Reset();
    InitStreamWhiteList();
}

void SyncFilesController::LoadStreamWhiteList(const BencodedDict& state) {
    lists_.RestoreStreams(state);
    InitStreamWhiteList();
}

void SyncFilesController::InitStreamWhiteList() {
    // A folder whose key only stores encrypted data cannot read the names it
    // carries, and a cloud store keeps what it is given: both take every name.
    std::shared_ptr<SyncSecret> secret = folder_key_ ? folder_key_->GetSecret() : nullptr;
    const bool encrypted_v3 = secret && dynamic_cast<SyncSecret_v3*>(secret.get()) != nullptr &&
                              secret->GetAccessType() == ACCESS_ENCRYPTED;
    if (encrypted_v3 || (bridge_ && bridge_->IsCloud())) {
        lists_.Streams().AddFeed(std::make_unique<StreamWhiteList::AllFeed>());
        return;
    }
    if (root_path_.empty()) return;
    lists_.Streams().AddFeed(std::make_unique<StreamWhiteList::StreamWhiteListFeed>(
        NormalizePath(disk_->GetPrefsFolderPath() + "/" + kStreamsListName)));
    lists_.Streams().SetCallback(this);
}

// ---------------------------------------------------------------------------
// Changed lists

void SyncFilesController::OnPatternListChanged(PatternList* list) {
    // Called under the list's lock, possibly on the scanner's thread: the
    // tree is walked later, on the core message thread, never from here.
    const bool ignore = list == &lists_.Ignore();
    HARD_ASSERT(ignore || list == &lists_.Streams());
    (void)ignore;
    QueueReloadPatternList(list);
}

void SyncFilesController::ReloadIgnoreList() {
    lists_.ReloadIgnoreList(trees_->Tree(), GetLogKey(), PiecesDroppedByLists());
    disk_->ScheduleFixFSErrors("updated ignore list");
    scans_->RequestRescan();
}

void SyncFilesController::ReloadStreamWhiteList() {
    lists_.ReloadStreamsList(trees_->Tree(), GetLogKey(), PiecesDroppedByLists());
    disk_->ScheduleFixFSErrors("updated stream white list");
    scans_->RequestRescan();
}

FolderPatternLists::PiecesDropped SyncFilesController::PiecesDroppedByLists() {
    return
        [this](SyncFileEntry& entry, uint32_t had) { listener_->OnPieceCountChanged(&entry, had); };
}

void SyncFilesController::UpdateIgnoreListMC(const std::string& text) {
    std::weak_ptr<EntryJobController> weak = weak_from_this();
    QueueMessage(
        [weak, text] {
            std::shared_ptr<EntryJobController> self = weak.lock();
            if (!self) return;
            auto& controller = static_cast<SyncFilesController&>(*self);
            if (controller.lists_.SetManagementPatterns(text)) controller.ReloadIgnoreList();
        },
        2);
}

// ---------------------------------------------------------------------------
// Questions

bool SyncFilesController::ToListPath(const std::string& path, std::string* relative) const {
    return lists_.ToListPath(path, relative);
}

void SyncFilesController::MatchIgnoredPaths(const std::vector<std::string>& paths,
                                            std::vector<char>& ignored) const {
    lists_.MatchIgnoredPaths(paths, ignored);
}

bool SyncFilesController::ShouldIgnoreEntry(const SyncFileEntry* parent,
                                            const SyncFileEntry& entry) {
    return lists_.ShouldIgnoreEntry(parent, entry);
}

// ---------------------------------------------------------------------------
// Settings

void SyncFilesController::OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* value,
                                           const TransferSettings::BaseVal* old_value) {
    if (!ValueChanged(value, old_value)) return;
    switch (id) {
        case TS_scanner_min_file_age:
        case TS_scanner_max_file_age:
            // Registering as a listener reports every value without an old
            // one: that is no change of the window, and no reason to scan.
            if (old_value != nullptr && IsRescanEnabled()) scans_->RequestRescan();
            break;
        case TS_fs_read_only:
            OnReadOnlyFSChanged(ValueOf<bool>(value, false));
            break;
        case TS_overwrite_changes:
            if (trees_->Tree() && strategy_keeper_->Get())
                QueueChangeOverwriteMode(ValueOf<bool>(value, false));
            break;
        default:
            break;
    }
}

void SyncFilesController::OnReadOnlyFSChanged(bool on) {
    if (!strategy_keeper_->Get()) return;
    if (!on) {
        SOFT_ASSERT(on);
        LogMessage(LOG_FS,
                   "FC[%O]: turning off fs_read_only does not properly work without restart",
                   &GetLogKey());
        return;
    }
    size_t queued = 0;
    for (FCPriority priority = 0; priority <= kMaxFCPriority; ++priority)
        queued += queue_.GetQueuedCount(priority);
    const bool idle = IsReadyForStrategyChange() && queued == 0;
    LogMessage(LOG_FS, "FC[%O]: will try to change strategy due to fs_read_only flag, queued = %d",
               &GetLogKey(), idle ? 0 : 1);
    MaybeQueueChangeStrategy();
}

void SyncFilesController::SetOverwriteChanges(bool on) {
    settings_->Set<bool>(TS_overwrite_changes, on);
}

// ---------------------------------------------------------------------------
// Invalidated files

uint32_t SyncFilesController::RestoreInvalidatedFiles(const PathVector& path) {
    SyncFileEntry* entry = FindEntryByPathVector(path);
    if (entry == nullptr || !strategy_keeper_->Get()) return 0;
    return strategy_keeper_->Get()->RecreateInvalidatedEntries(entry);
}
