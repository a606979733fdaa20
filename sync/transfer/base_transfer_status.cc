// What a transfer shows outwardly: its status as a text and as a state code,
// how complete it is, and the per-folder conditions on when it may run (the
// "pause_if" tag condition, the allowed networks).
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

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

constexpr uint32_t kAllPauseReasons = 0xFFFFFFFFu;

// State codes beyond ComputeStatus's.
constexpr int32_t kStatePaused = 1;
constexpr int32_t kStateStopped = 2;
constexpr int32_t kStateNoUsablePeer = 8;
constexpr int32_t kStateNeverConnected = 11;

}  // namespace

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

std::string BaseTransfer::GetStatusName() const {
    if (!status_text_.empty()) return status_text_;
    const FolderState& state = GetFolderState();
    if (state.HasCriticalError()) return GetTransferStatusText(kStatusTextError);
    if (files_controller_ && !files_controller_->IsInitialized())
        return GetTransferStatusText(kStatusTextLoading);
    if (indexing_) return GetTransferStatusText(kStatusTextIndexing);
    if (down_remaining_ != 0) {
        // Another folder's downloads go first while its priority is higher.
        const std::shared_ptr<TorrentController> torrents = GetTorrentController();
        if (torrents && GetPriority() < torrents->GetMaxPriority())
            return GetTransferStatusText(kStatusTextLowPriority);
    }
    if (state.IsPausedBy(kAllPauseReasons)) return GetTransferStatusText(kStatusTextPaused);
    return status_text_;
}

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
    if (!priority_peers_.empty() && down_remaining_ == 0) {
        for (const std::shared_ptr<SyncPeer>& peer : peers_)
            if (peer->is_priority_peer()) return ComputeStatus();
        return kStateNoUsablePeer;
    }
    return ComputeStatus();
}

void BaseTransfer::SetTransferStatus(const std::string& text) {
    if (text == status_text_) return;
    DebugLog(LOG_CORE, "SF[%s]: Update transfer status from '%s' to '%s'",
             TransferLogName().c_str(), status_text_.c_str(), text.c_str());
    status_text_ = text;
    listeners_.Notify(&SyncCoreListener::OnTransferStatusChanged, this);
}

int32_t BaseTransfer::GetCompletionPercent() const {
    const FolderSizeStats& sizes = GetSizeStats();
    return CompletionPercent(
        down_remaining_, progress_down_, sizes.GetCurrentSizeOnDisk().GetSize(),
        sizes.GetPayloadSizeOnDisk().GetSize(), sizes.GetSelectedSizeOnPeer().GetSize());
}

int32_t BaseTransfer::CompletionPercent(uint64_t down_remaining, uint64_t progress,
                                        uint64_t current, uint64_t payload, uint64_t selected) {
    if (down_remaining == 0) return 100;
    if (progress + current < payload) return 0;
    if (selected < current) return 99;
    if (selected == current) return 100;
    // selected > current here, and progress + current >= payload, so the
    // total exceeds the done part and is not 0.
    const uint64_t done = progress + current - payload;
    const uint64_t total = selected + progress - payload;
    return static_cast<int32_t>(done * 100 / total);
}

int32_t BaseTransfer::GetProgressPercent() const {
    if (up_work_total_ == 0) return 100;
    return static_cast<int32_t>(100 - up_work_left_ * 100 / up_work_total_);
}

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
    ProcessPauseIfSetting();
}

void BaseTransfer::ProcessPauseIfSetting() {
    const std::shared_ptr<TransferSettings> settings = GetStateSettings();
    const std::string text = settings ? settings->Get<std::string>(TS_pause_if) : std::string();
    std::vector<std::string> pieces(1);
    for (const char c : text) {
        if (c == '=') {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(c);
        }
    }
    if (pieces.size() < 2) {
        tag_callbacks_.RemoveTagCallback(kPauseIfTagKey);
        return;
    }
    std::string condition;
    for (size_t i = 1; i < pieces.size(); ++i) condition += pieces[i];
    const bool registered =
        tag_callbacks_.SetTagCallback(kPauseIfTagKey, pieces[0], condition, [this](bool matched) {
            if (matched) {
                Pause(FolderState::kPausedTag, std::string());
            } else {
                Unpause(FolderState::kPausedTag);
            }
        });
    if (!registered) return;
    // A tag the device does not have is checked as empty.
    for (const auto& [name, tag] : agent_tags_) {
        if (name != pieces[0]) continue;
        tag_callbacks_.CheckTagCallback(tag);
        return;
    }
    tag_callbacks_.CheckAbsentTag(pieces[0]);
}

void BaseTransfer::CheckAgentTags(const AgentTags& tags) {
    agent_tags_ = tags;
    std::set<std::string> present;
    for (const auto& [name, tag] : tags) {
        present.insert(name);
        tag_callbacks_.CheckTagCallback(tag);
    }
    for (const std::string& name : tag_callbacks_.GetTagNames())
        if (present.count(name) == 0) tag_callbacks_.CheckAbsentTag(name);
}

bool BaseTransfer::IsNetworkAllowed(int32_t connection_type, const std::string& wifi_name) const {
    if (connection_type >= min_allowed_interface_) return true;
    return allowed_ssids_.count(wifi_name) != 0;
}

TransferStats BaseTransfer::GetTransferStats() const {
    TransferStats stats;
    stats.down_remaining = down_remaining_;
    stats.up_remaining = up_remaining_;
    stats.down_speed = GetDownSpeed();
    stats.up_speed = GetUpSpeed();
    stats.down_eta = static_cast<int64_t>(down_eta_);
    stats.up_eta = static_cast<int64_t>(up_eta_);
    stats.down_transferred = down_transferred_;
    stats.up_transferred = up_transferred_;
    stats.files_downloaded = files_downloaded_;
    stats.disconnects = disconnects_;
    stats.progress_down = progress_down_;
    stats.up_work_total = up_work_total_;
    stats.up_work_left = up_work_left_;
    stats.last_sync_completed = last_sync_completed_;
    stats.ever_connected = ever_connected_;
    stats.online_peers = online_peers_;
    stats.busy_peers = busy_peers_;
    return stats;
}

bool BaseTransfer::HasNothingToDownload() const {
    if (!files_controller_ || !files_controller_->IsInitialized()) return true;
    const std::shared_ptr<TransferSettings> settings = GetStateSettings();
    SyncFileEntryTree* tree = files_controller_->GetTree();
    if (!settings || tree == nullptr) return true;
    const FilesAvailability& availability = files_controller_->Trees().Availability();
    for (const std::shared_ptr<SyncPeer>& peer : peers_) {
        if (!peer->IsOnline()) continue;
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
    if (id > 0) start_id_ = id;
}

void BaseTransfer::RecheckLockedFiles() {
    if (files_controller_ && files_controller_->IsInitialized())
        files_controller_->GetUpkeep().RecheckLockedFiles();
}
