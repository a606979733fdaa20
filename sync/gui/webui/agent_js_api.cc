/*
 * Adds five actions to those of the base JSON API: two read or change the managed client through
 * AgentCore, one switches notifications, and two list a folder's files. The constructor binds each
 * action name to its handler. A handler takes the core lock, refuses during shutdown, and then
 * either fills "value" in the reply or fails with a text. Both file lists read their parameters
 * through ReadFileListRequest and describe a file by path, size and percentage; one goes through
 * the agent's running transfers, the other walks the folder's entry tree.
 */
#include "sync/gui/webui/agent_js_api.h"

#include <algorithm>
#include <cstdlib>

#include "sync/core/core_lock.h"
#include "sync/folder_status/files_availability.h"
#include "sync/fs/availability_records.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/global_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_size_stats.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/util_helpers.h"

namespace {

using AgentSource = SyncApiActionSource;

constexpr const char kAgentNotificationTitle[] = "System notifications";

// The peers a folder's files go to: its connected peers. (No peer filter
// list narrows them in this system.)
std::vector<int32_t> AgentEligiblePeers(const BaseTransfer& transfer) {
    std::vector<int32_t> indexes;
    for (const std::shared_ptr<SyncPeer>& peer : transfer.GetPeers()) {
        // Offline peers are left out, so a file that only they still lack does not appear in
        // either outgoing list.
        if (!peer || !peer->IsOnline()) continue;
        // Availability data is asked by peer index, not by peer id, hence the translation. A
        // negative index means the peer was not found and must not reach those queries.
        const int32_t index = transfer.FindPeer(peer->peer_id());
        if (index >= 0) indexes.push_back(index);
    }
    return indexes;
}

// The status of an upload: 100 less the share of pieces the neediest peer
// still lacks.
int64_t AgentUploadStatus(uint32_t needed, uint64_t pieces) {
    // Guards the division below; a file without pieces has nothing left to send and counts as
    // complete.
    if (pieces == 0) return 100;
    // Widening to 64 bits happens before the multiplication, as 50,000,000 pieces times 100 would
    // overflow 32 bits. With 3 of 8 pieces needed, 300 / 8 is 37 and the status 63. The result
    // stays within 0 to 100 only while needed does not exceed pieces.
    return 100 - static_cast<int64_t>(static_cast<uint64_t>(needed) * 100 / pieces);
}

BencodedDict AgentFileEntry(const std::string& path, int64_t size, int64_t status) {
    BencodedDict file;
    file.SetText("path", path);
    file.SetInt64("size", size);
    file.SetInt64("status", status);
    return file;
}

}  // namespace

// A null agent is replaced by a NullAgentCore, so agent_ is never null and the handlers call it
// without testing.
AgentJSApi::AgentJSApi(std::shared_ptr<UiCore> core, std::shared_ptr<UiFrontEnd> front_end,
                       std::shared_ptr<AgentCore> agent)
    : BaseJSApi(std::move(core), std::move(front_end)),
      agent_(agent ? std::move(agent) : std::make_shared<NullAgentCore>()) {
    RegisterAction("getactivefiles", &AgentJSApi::ApiGetActiveFiles);
    RegisterAction("getmanagedclientstate", &AgentJSApi::ApiGetManagedClientState);
    RegisterAction("setsettings", &AgentJSApi::ApiSetSettings);
    RegisterAction("getfilesqueue", &AgentJSApi::ApiGetFilesQueue);
    RegisterAction("setserveraddr", &AgentJSApi::ApiSetServerAddr);
}

AgentJSApi::~AgentJSApi() = default;

std::shared_ptr<AgentJSApi> CreateAgentJSApi(std::shared_ptr<UiCore> core,
                                             std::shared_ptr<UiFrontEnd> front_end,
                                             std::shared_ptr<AgentCore> agent) {
    return std::make_shared<AgentJSApi>(std::move(core), std::move(front_end), std::move(agent));
}

BaseTransfer* AgentJSApi::FindTransfer(const BencodedDict& params) {
    return FindTransferForAction(params);
}

unsigned int AgentJSApi::ApiGetManagedClientState(const BencodedDict&, BencodedDict& reply,
                                                  AgentSource) {
    // The lock lasts until the handler returns, so the shutdown test and the work that follows it
    // happen under one hold. The other handlers follow the same order.
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    AgentClientState state;
    if (!agent_->GetManagedClientState(&state)) return Fail(reply, "no managed client");
    BencodedDict value;
    value.SetInt64("state", state.state);
    value.SetText("addr", state.address);
    value.SetInt64("policy_id", state.policy_id);
    // This key is present only when there is a message, while the other four are written on each
    // success; a page must test for it.
    if (!state.message.empty()) value.SetText("message", state.message);
    value.SetBool("management_server_config", state.server_configured);
    reply.Insert("value", value);
    return kOk;
}

unsigned int AgentJSApi::ApiSetServerAddr(const BencodedDict& params, BencodedDict& reply,
                                          AgentSource) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    if (!core().IsStateLoaded()) return Fail(reply, "Core is not initialized yet");
    // Without a client there is nothing to point elsewhere: the pages hear
    // what the client's state action tells them.
    if (!agent_->HasManagedClient()) return Fail(reply, "no managed client");
    std::string address;
    // The result is not checked: if the parameter is missing, address stays empty and
    // SetServerAddress decides whether to accept it. Its single false covers both a bad address
    // and an unchanged one, as the error text says.
    JSApiParams::GetText(params, "address", &address);
    if (!agent_->SetServerAddress(address)) return Fail(reply, "Address is invalid or the same");
    return kOk;
}

unsigned int AgentJSApi::ApiSetSettings(const BencodedDict& params, BencodedDict& reply,
                                        AgentSource) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    std::string text;
    // A missing parameter leaves the notification setting as it is, which is different from
    // sending a false value.
    if (JSApiParams::GetText(params, "show_notifications", &text)) {
        const bool on = StrToBool(text);
        core().GetGeneralSettings().notify_complete.store(on);
        // The user sees the change either way: the notice goes out while
        // notifications are still on, or once they are.
        if (on) {
            agent_->EnableUserNotifications(true);
            agent_->ShowSystemNotification(kAgentNotificationTitle, "Enabled");
        } else {
            agent_->ShowSystemNotification(kAgentNotificationTitle, "Disabled");
            agent_->EnableUserNotifications(false);
        }
    }
    // Runs even when no known parameter was given, so a call without parameters still applies the
    // current settings.
    core().ApplySettings(true);
    return kOk;
}

// Checks the parameters common to both file lists. On false the reply already holds the error, so
// callers just return kFailed; the output values are complete only on true.
bool AgentJSApi::ReadFileListRequest(const BencodedDict& params, BencodedDict& reply,
                                     uint64_t default_limit, BaseTransfer** transfer,
                                     int32_t* direction, uint64_t* limit) {
    *transfer = FindTransfer(params);
    if (*transfer == nullptr) {
        Fail(reply, "transfer not found");
        return false;
    }
    std::string text;
    JSApiParams::GetText(params, "direction", &text);
    *direction = atoi(text.c_str());
    // A missing or non-numeric direction was read as 0 by atoi, which reports no error, so this
    // comparison is the only check on the value.
    if (*direction != kIncoming && *direction != kOutgoing) {
        Fail(reply, "'direction' value is invalid");
        return false;
    }
    *limit = default_limit;
    // An absent "files" keeps the caller's default, while one that is present but unreadable is an
    // error and does not fall back to it. Both lists treat a limit of 0 as no limit.
    if (JSApiParams::Has(params, "files") && JSApiParams::GetUInt64(params, "files", limit) != 1) {
        Fail(reply, "'files' value is invalid");
        return false;
    }
    return true;
}

unsigned int AgentJSApi::ApiGetActiveFiles(const BencodedDict& params, BencodedDict& reply,
                                           AgentSource) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = nullptr;
    int32_t direction = 0;
    uint64_t limit = 0;
    if (!ReadFileListRequest(params, reply, 0, &transfer, &direction, &limit)) return kFailed;
    const FolderKey* key = transfer->GetFolderKey();
    const std::vector<int32_t> eligible =
        direction == kOutgoing ? AgentEligiblePeers(*transfer) : std::vector<int32_t>();
    const std::shared_ptr<SyncFilesController>& controller = transfer->GetFilesController();
    BencodedList files;
    uint64_t counted = 0;
    // A folder without a key is no failure: the reply is an empty list with a total of 0.
    if (key != nullptr) {
        for (const AgentFileTransfer& file : agent_->GetFileTransfers(key->GetId())) {
            // Seeding transfers only send; downloading ones only receive.
            if (direction == kIncoming && file.state == 9) continue;
            if (direction == kOutgoing && file.state == 6) continue;
            int64_t status = 0;
            if (direction == kOutgoing) {
                // Upload progress is worked out from the availability data and the entry's own
                // copy. If either is missing the transfer is skipped and not counted.
                if (!controller || file.entry == nullptr) continue;
                const FilesAvailability& availability = controller->Trees().Availability();
                const FilesAvailability::OwnCopy own = AvailabilityOwnCopy(*file.entry);
                bool wanted = false;
                uint32_t needed = 0;
                for (const PeerID& peer : file.peers) {
                    const int32_t index = transfer->FindPeer(peer);
                    // This also rejects peers that FindPeer does not know, because the eligible
                    // list holds no negative index.
                    if (std::find(eligible.begin(), eligible.end(), index) == eligible.end())
                        continue;
                    const uint32_t lacks = availability.GetPiecesToUpload(index, own);
                    if (lacks == 0) continue;
                    wanted = true;
                    // The slowest peer sets the status: if two peers lack 2 and 6 of 10 pieces,
                    // needed is 6 and the file shows 40.
                    needed = std::max(needed, lacks);
                }
                // A file that no eligible peer lacks is not being uploaded to anyone, so it is
                // left out of the total as well.
                if (!wanted) continue;
                status = AgentUploadStatus(needed, file.piece_count);
            } else if (file.by_pieces && file.size > 0) {
                // The minimum keeps the share at 100 even if more bytes were fetched than the file
                // holds; 75 of 200 bytes gives 37. The size test above protects the division, and
                // a transfer not counted by pieces stays at 0.
                status = static_cast<int64_t>(
                    std::min<uint64_t>(file.downloaded_bytes, static_cast<uint64_t>(file.size)) *
                    100 / static_cast<uint64_t>(file.size));
            }
            // Counting goes on past the limit, so with a limit of 2 and five matching files the
            // reply lists two and reports 5.
            ++counted;
            if (limit == 0 || counted <= limit)
                files.Append(AgentFileEntry(file.path, file.size, status));
        }
    }
    BencodedDict value;
    value.Insert("files", files);
    value.SetInt64("total_files", static_cast<int64_t>(counted));
    reply.Insert("value", value);
    return kOk;
}

unsigned int AgentJSApi::ApiGetFilesQueue(const BencodedDict& params, BencodedDict& reply,
                                          AgentSource) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = nullptr;
    int32_t direction = 0;
    uint64_t limit = 0;
    if (!ReadFileListRequest(params, reply, kDefaultQueueFiles, &transfer, &direction, &limit))
        return kFailed;
    const std::shared_ptr<SyncFilesController>& controller = transfer->GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    std::shared_ptr<TransferSettings> settings = controller ? controller->GetSettings() : nullptr;
    // The tree and the settings are both needed for the walk below, so a folder lacking either
    // gets an error, not an empty list.
    if (tree == nullptr || !settings) return Fail(reply, "transfer is in invalid state");

    const FilesAvailability& availability = controller->Trees().Availability();
    const std::vector<int32_t> eligible =
        direction == kOutgoing ? AgentEligiblePeers(*transfer) : std::vector<int32_t>();
    BencodedList files;
    uint64_t listed = 0;
    for (SyncNode* node = tree->begin(); node != SyncFileEntryTree::end();
         node = SyncFileEntryTree::Next(node)) {
        // Unlike the active list, the walk stops at the limit and sees no further entries; that is
        // why the total cannot come from this loop.
        if (limit != 0 && listed >= limit) break;
        const SyncFileEntry* entry = node->GetEntry();
        if (entry == nullptr || !entry->IsSelectedForSync()) continue;
        const bool pending_hash = entry->GetType() == kEntryFile && entry->GetSize() > 0 &&
                                  entry->IsFileHashPending(*settings);
        // An entry whose hash is still pending is let through although it is not ready for
        // download, so such files show up in the queue too.
        if (!entry->IsReadyForDownload(*settings) && !pending_hash) continue;
        const uint32_t pieces = entry->GetTotalPieces();
        int64_t status = 0;
        if (direction == kOutgoing) {
            // Only files complete on this device are offered for upload; a partly received one
            // belongs to the incoming queue.
            if (!entry->IsDownloaded(true)) continue;
            const FilesAvailability::OwnCopy own = AvailabilityOwnCopy(*entry);
            bool held = false;
            uint32_t needed = 0;
            for (int32_t peer : eligible) {
                // One eligible peer with the whole file is enough to drop it from the queue, even
                // if others still lack pieces. The serial is tested first because a negative one
                // names no file to ask about.
                if (own.serial >= 0 && availability.PeerHasFile(peer, own.serial, pieces)) {
                    held = true;
                    break;
                }
                needed = std::max(needed, availability.GetPiecesToUpload(peer, own));
            }
            // With no eligible peer the loop does not run and needed stays 0, so the outgoing
            // queue is empty when nobody is connected.
            if (held || needed == 0) continue;
            status = AgentUploadStatus(needed, pieces);
        } else {
            // Skipping entries without pieces also keeps the division below from dividing by zero.
            if (pieces == 0 || entry->IsDownloaded(true)) continue;
            // The count of pieces held is capped at the total, so the share cannot pass 100; 5 of
            // 8 pieces gives 62. An empty file keeps 0.
            if (entry->GetSize() > 0)
                status = static_cast<int64_t>(
                    static_cast<uint64_t>(std::min(entry->GetHaveCount(), pieces)) * 100 / pieces);
        }
        files.Append(AgentFileEntry(entry->GetFullPath(), entry->GetSize(), status));
        ++listed;
    }
    // The total comes from the folder's statistics and ignores the filters and the limit above, so
    // it can differ from the number of files listed.
    const FolderSizeStats& stats = transfer->GetSizeStats();
    int64_t total = 0;
    if (direction == kOutgoing) {
        total = stats.GetUnsyncedSizeOnPeer().GetFiles();
    } else {
        // Both counts are made signed before subtracting, so 3 selected and 5 on disk gives -2,
        // not a huge unsigned number.
        total = static_cast<int64_t>(stats.GetSelectedSizeOnPeer().GetFiles()) -
                static_cast<int64_t>(stats.GetPayloadSizeOnDisk().GetFiles());
    }
    BencodedDict value;
    value.Insert("files", files);
    value.SetInt64("total_files", total);
    reply.Insert("value", value);
    return kOk;
}
