// What a transfer shows outwardly: its status as a text and as a state code,
// its figures as one record, and its own settings with the "pause_if"
// condition they hold.
#include <array>
#include <string>

#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/sync_core_listener.h"
#include "sync/fs/availability_records.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/torrent_controller.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"

namespace {

// Every bit is set, so IsPausedBy is asked about all pause reasons at once.
constexpr uint32_t kAllPauseReasons = 0xFFFFFFFFu;

// State codes beyond ComputeStatus's.
constexpr int32_t kStatePaused = 1;
constexpr int32_t kStateStopped = 2;
constexpr int32_t kStateNoUsablePeer = 8;
// Kept apart from kStateNoUsablePeer: this one is for a transfer whose ever_connected_ is still
// false, the other for one that has connected before but has no peer to work with now.
constexpr int32_t kStateNeverConnected = 11;

}  // namespace

// The index is the position in the table, so the order here must match the kStatusText constants:
// 3 gives "paused", while -1 or kStatusTextCount gives kNone. Both the table and kNone are static,
// so the returned reference stays valid after the call.
const std::string& GetTransferStatusText(int32_t index) {
    static const std::array<std::string, kStatusTextCount> kTexts = {
        "error",
        "indexing",
        "invalid state",
        "paused",
        "low priority",
        "loading",
        "syncing",
        "synced",
        "executing script",
        "no peers",
        "waiting for files from source",
        "executing pre-indexing script",
        "downloading",
        "waiting for scheduled script",
        "cleaning up destination folder",
        "executing post-download script",
        "executing complete script",
        "archiving script logs",
        "seeding",
        "successfully finished",
        "expired",
    };
    static const std::string kNone;
    if (index < 0 || index >= kStatusTextCount) return kNone;
    return kTexts[static_cast<size_t>(index)];
}

// Any scope outside 0 to 2 reads as "invalid" and never as null, so the result can go straight
// into a log format.
const char* GetTransferSettingsScopeName(int32_t scope) {
    switch (scope) {
        case 0:
            return "folder";
        case 1:
            return "transfer";
        case 2:
            return "workflow";
        default:
            return "invalid";
    }
}

// A text set through SetTransferStatus wins over everything derived below. Otherwise the first
// match decides, so the order of the checks is the precedence: error, loading, indexing, low
// priority, paused.
std::string BaseTransfer::GetStatusName() const {
    if (!status_text_.empty()) return status_text_;
    const FolderState& state = GetFolderState();
    if (state.HasCriticalError()) return GetTransferStatusText(kStatusTextError);
    if (files_controller_ && !files_controller_->IsInitialized())
        return GetTransferStatusText(kStatusTextLoading);
    if (indexing_) return GetTransferStatusText(kStatusTextIndexing);
    if (GetDownRemaining() != 0) {
        // Another folder's downloads go first while its priority is higher.
        const std::shared_ptr<TorrentController> torrents = GetTorrentController();
        // With priority 2 here and a highest priority of 5 among the torrents, the text is "low
        // priority"; at an equal 5 it is not. The check runs only while bytes remain to download.
        if (torrents && GetPriority() < torrents->GetMaxPriority())
            return GetTransferStatusText(kStatusTextLowPriority);
    }
    if (state.IsPausedBy(kAllPauseReasons)) return GetTransferStatusText(kStatusTextPaused);
    return status_text_;
}

// Stopped outranks paused, and both outrank any lack of peers, so a paused folder without peers
// reports 1 and not 8 or 11. ComputeStatus is reached only once there is at least one peer.
int32_t BaseTransfer::GetTransferStatus() const {
    const FolderState& state = GetFolderState();
    if (state.IsStopped()) return kStateStopped;
    if (state.IsPausedBy(kAllPauseReasons)) return kStatePaused;
    if (!ever_connected_) {
        // Peers come only with a first connection.
        SOFT_ASSERT(peers_.empty());
        return kStateNeverConnected;
    }
    if (peers_.empty()) return kStateNoUsablePeer;
    // Once nothing remains to download and priority peers are configured, an ordinary peer no
    // longer counts as usable: one of peers_ must be a priority peer, or the code is 8. While
    // bytes remain, any peer will do.
    if (!GetPriorityPeers().empty() && GetDownRemaining() == 0) {
        for (const std::shared_ptr<SyncPeer>& peer : peers_)
            if (peer->is_priority_peer()) return ComputeStatus();
        return kStateNoUsablePeer;
    }
    return ComputeStatus();
}

// Setting an empty text hands the choice back to the derived texts in GetStatusName. An equal text
// returns early, so listeners hear only of real changes, and they are notified after the new text
// is stored.
void BaseTransfer::SetTransferStatus(const std::string& text) {
    if (text == status_text_) return;
    DebugLog(LOG_CORE, "SF[%s]: Update transfer status from '%s' to '%s'",
             TransferLogName().c_str(), status_text_.c_str(), text.c_str());
    status_text_ = text;
    listeners_.Notify(&SyncCoreListener::OnTransferStatusChanged, this);
}

// Returns false for an entry without a listener and for one already registered, so a listener is
// not notified twice for one event. The lock covers both the check and the insertion.
bool BaseTransfer::AddListener(const CoreListenerEntry& entry) {
    CoreLock lock;
    if (entry.Get() == nullptr || listeners_.Contains(entry.Get())) return false;
    listeners_.Add(entry);
    return true;
}

bool BaseTransfer::RemoveListener(const SyncCoreListener* listener) {
    CoreLock lock;
    return listeners_.Remove(listener);
}

// The dictionary is taken as the complete set of local values, not as a patch: a named setting
// that it leaves out loses its local value and falls back to the default. A value of the wrong
// type is logged and the loop goes on with the next setting.
void BaseTransfer::ApplyTransferSettings(const BencodedDict& values) {
    const std::shared_ptr<TransferSettings> settings = GetStateSettings();
    if (settings) {
        const std::string name = TransferLogName();
        for (uint64_t id = 0; id < kTransferSettingCount; ++id) {
            const std::string& key = settings->GetName(id);
            if (key.empty()) continue;
            if (const BencEntity* value = values.Find(key)) {
                if (!settings->SetValue(id, *value, nullptr))
                    DebugLog(LOG_CORE,
                             "SF[%s]: Can't apply transfer setting '%s' - incompatible type",
                             name.c_str(), key.c_str());
            } else if (settings->HasLocalValue(id)) {
                DebugLog(LOG_CORE, "SF[%s]: Reset transfer setting \"%s\" to default value",
                         name.c_str(), key.c_str());
                settings->Reset(id);
            }
        }
    }
    // Runs after the loop because the condition is read back from the settings just changed;
    // pause_if may have been set or reset there.
    ProcessPauseIfSetting();
}

void BaseTransfer::ProcessPauseIfSetting() {
    const std::shared_ptr<TransferSettings> settings = GetStateSettings();
    // The condition is replaced on each call, and missing settings pass an empty one instead of
    // leaving the old one in force.
    conditions_.SetPauseIf(settings ? settings->Get<std::string>(TS_pause_if) : std::string());
}

TransferStats BaseTransfer::GetTransferStats() const {
    TransferStats stats;
    // Filled first, so that the transfer's own values assigned below take precedence in the
    // record.
    figures_.FillStats(stats);
    stats.disconnects = disconnects_;
    stats.ever_connected = ever_connected_;
    stats.online_peers = online_peers_;
    return stats;
}

// True also covers a folder that cannot tell yet: no initialized controller, no settings, no tree
// or no online peer. Only false is firm, meaning that some online peer has pieces of a ready entry
// that are wanted here.
bool BaseTransfer::HasNothingToDownload() const {
    if (!files_controller_ || !files_controller_->IsInitialized()) return true;
    const std::shared_ptr<TransferSettings> settings = GetStateSettings();
    SyncFileEntryTree* tree = files_controller_->GetTree();
    if (!settings || tree == nullptr) return true;
    const FilesAvailability& availability = files_controller_->Trees().Availability();
    for (const std::shared_ptr<SyncPeer>& peer : peers_) {
        if (!peer->IsOnline()) continue;
        // The tree is walked again for each online peer, and the walk ends at the first entry with
        // pieces to fetch. The full cost, online peers times nodes, falls due when there is
        // nothing to download.
        for (SyncNode::_d_iterator it(tree->GetRoot()); !it.AtEnd(); ++it) {
            const SyncFileEntry* entry = it->GetEntry();
            if (entry == nullptr || !entry->IsReadyForDownload(*settings)) continue;
            if (availability.GetPiecesToDownload(peer->index(), AvailabilityOwnCopy(*entry),
                                                 false) != 0)
                return false;
        }
    }
    return true;
}

void BaseTransfer::SetStartId(int64_t id) {
    // Zero and negative ids are ignored, so the earlier id stays.
    if (id > 0) start_id_ = id;
}

// Does nothing until the controller is initialized.
void BaseTransfer::RecheckLockedFiles() {
    if (files_controller_ && files_controller_->IsInitialized())
        files_controller_->GetUpkeep().RecheckLockedFiles();
}
