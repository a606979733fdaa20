// The transfer pages' actions: one peer's queue of files, the peers with
// data in flight, forgetting an offline peer, and the session's statistics
// and charts.
#include <algorithm>
#include <ctime>
#include <mutex>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/folder_status/files_availability.h"
#include "sync/folder_status/folder_state.h"
#include "sync/fs/availability_records.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/gui/webui/sync_js_api.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/keys/peer_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/strfmt.h"

namespace {

using P = SyncApiActionSource;

// Counts rows of both directions together, not 50 for each.
constexpr uint64_t kDefaultQueueLength = 50;
// A peer that left is still shown this long while data waits for it.
constexpr int64_t kRecentlySeenSeconds = 30;
// The peer's transport over a relay (the data pipe's numbering: 1 is TCP,
// 2 to 4 the uTP forms).
constexpr int32_t kPeerRelayTransport = 0;

// A peer id as text: 40 hexadecimal digits or Base32; false for neither.
bool ReadPeerId(const std::string& text, PeerID* out) {
    if (text.empty()) return false;
    *out = PeerID(text);
    // Text that gives no id leaves it unset, which is the failure sign. The output has been
    // overwritten by then, so callers use it only after true.
    return out->IsSet();
}

}  // namespace

unsigned int SyncJSApi::ApiQueue(const BencodedDict& params, BencodedDict& reply, P) {
    std::string peer_text;
    JSApiParams::GetText(params, "peer", &peer_text);
    // Stands when "max" is missing; a given 0 is refused, so at least one row may be shown.
    uint64_t max = kDefaultQueueLength;
    if (JSApiParams::Has(params, "max") &&
        (JSApiParams::GetUInt64(params, "max", &max) != 1 || max == 0))
        return Fail(reply, "'max' must be a positive number");
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    uint64_t id = 0;
    BaseTransfer* transfer = nullptr;
    // A folder with this id wins over a job with the same id. A missing, malformed or zero "id"
    // falls through to the same refusal as an unknown one.
    if (JSApiParams::GetUInt64(params, "id", &id) == 1 && id != 0) {
        transfer = core().FindFolderById(id);
        if (transfer == nullptr) transfer = core().FindTransferJob(id);
    }
    if (transfer == nullptr) return Fail(reply, "can't find folder by folderid");
    PeerID peer_id;
    std::shared_ptr<SyncPeer> peer =
        ReadPeerId(peer_text, &peer_id) ? transfer->FindSyncPeer(peer_id) : nullptr;
    if (!peer) return Fail(reply, "can't find peer by peer_id");
    const std::shared_ptr<SyncFilesController> files = transfer->GetFilesController();
    SyncFileEntryTree* tree = files ? files->GetTree() : nullptr;
    if (tree == nullptr) return Fail(reply, "folder is incorrect");
    const std::shared_ptr<TransferSettings> settings = transfer->GetStateSettings();
    const FilesAvailability& availability = files->Trees().Availability();
    // The availability records know the peer by this index, not by its id.
    const int32_t index = peer->index();

    BencodedDict value;
    BencodedList list;
    // Downloads wait here to be sorted by priority, while uploads go straight into the reply. The
    // "up" rows therefore come first, in tree order, and the "down" rows follow.
    std::vector<SyncFileEntry*> downloads;
    uint64_t counter = 0;
    auto append = [&list](const char* action, const SyncFileEntry& entry) {
        BencodedDict* item = list.AppendDict();
        item->SetText("action", action);
        item->SetText("file", entry.GetFullPathString());
        item->SetInt64("size", entry.GetSize());
    };
    auto selected = [](const SyncFileEntry* entry) {
        // Nodes without an entry pass the filter; the loop body skips them by its own null check.
        return entry == nullptr || entry->IsSelectedForSync();
    };
    for (SyncNode::_d_iterator it(tree->GetRoot(), selected); !it.AtEnd(); ++it) {
        SyncFileEntry* entry = it->GetEntry();
        // With no settings each entry is skipped, and the reply is an empty list with "totalfiles"
        // 0.
        if (entry == nullptr || !settings || !entry->IsReadyForDownload(*settings)) continue;
        const FilesAvailability::OwnCopy own = AvailabilityOwnCopy(*entry);
        if (availability.GetPiecesToDownload(index, own, false) != 0) {
            // The counter goes on past the limit, while rows stop at it. With max 2 and A down, B
            // up, C down, it reaches 3: the rows are B "up" and A "down", and "totalfiles" is 3. A
            // file with pieces to move both ways counts twice.
            if (++counter <= max) downloads.push_back(entry);
        }
        if (availability.GetPiecesToUpload(index, own) != 0) {
            if (++counter <= max) append("up", *entry);
        }
    }
    // Orders the rows already kept; without a comparator they stay in tree order.
    if (const BaseTransfer::PriorityComparator* order = transfer->GetPriorityComparator())
        std::sort(downloads.begin(), downloads.end(),
                  [order](const SyncFileEntry* a, const SyncFileEntry* b) {
                      return a != nullptr && b != nullptr && (*order)(a, b);
                  });
    for (const SyncFileEntry* entry : downloads) append("down", *entry);
    value.Insert("files", list);
    // The full count, which may exceed the number of rows in "files".
    value.SetInt64("totalfiles", static_cast<int64_t>(counter));
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiRemovePeer(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    // Takes the "id" and "isfolder" pair, so a peer of a job can be removed as well as a folder's.
    BaseTransfer* transfer = FindTransferForAction(params);
    if (transfer == nullptr) return Fail(reply, "can't find transfer by id");
    std::string text;
    if (!JSApiParams::GetText(params, "peerid", &text)) return Fail(reply, "peerid is needed");
    PeerID peer_id;
    std::shared_ptr<SyncPeer> peer =
        ReadPeerId(text, &peer_id) ? transfer->FindSyncPeer(peer_id) : nullptr;
    if (!peer) return Fail(reply, "peer not found");
    // Only an offline peer can be forgotten; the check and the removal run under one core lock.
    if (peer->IsOnline()) return Fail(reply, "peer is online");
    // Remove first, then ask for the save, so that the saved state no longer holds the peer. The
    // local shared pointer keeps the peer object alive through the call.
    transfer->RemovePeer(peer_id);
    core().RequestSave();
    return kOk;
}

unsigned int SyncJSApi::ApiGetPeersStat(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    // Read once, so that the peers of this reply are measured against the same moment.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    BencodedList list;
    for (BaseTransfer* folder : core().GetFolders()) {
        // Service folders, folders paused for whatever reason and stopped ones are passed over
        // with their peers.
        if (folder == nullptr || folder->IsServiceFolder() ||
            folder->GetFolderState().IsPausedBy(FolderState::kAnyPauseReason) ||
            folder->GetFolderState().IsStopped())
            continue;
        for (const std::shared_ptr<SyncPeer>& peer : folder->GetPeers()) {
            if (!peer) continue;
            const SyncPeer::Figures& figures = peer->figures();
            // One non-zero figure, bytes or files, in either direction is enough to count as data
            // in flight.
            const bool pending = figures.up_bytes != 0 || figures.down_bytes != 0 ||
                                 figures.up_files != 0 || figures.down_files != 0;
            const bool online = peer->IsOnline();
            const bool listed =
                online ? pending : (peer->last_seen() + kRecentlySeenSeconds >= now && pending);
            if (!listed) continue;
            BencodedDict* item = list.AppendDict();
            item->SetText("name", peer->GetDisplayName());
            item->SetText("id", peer->peer_id().ToBase32());
            // False for an offline peer whatever its last transport was.
            item->SetBool("direct", online && peer->transport() != kPeerRelayTransport);
            item->SetBool("online", online);
            item->SetText(
                "transfer_id",
                Strfmt_String("%Lu", static_cast<unsigned long long>(folder->GetTransferId())));
            // The best tunnel to the device tells how it is connected and how
            // fast; the tunnel's round trip is not measured here.
            int32_t priority = 0;
            uint32_t down = 0, up = 0;
            const FolderPeerDiscovery* discovery = folder->GetDiscovery();
            // The lookups run in order and both must succeed. If the speeds are missing after a
            // priority was found, that priority is dropped too, and the type and both speeds go
            // out as 0.
            const bool tunnel = discovery != nullptr &&
                                discovery->FindPeerTunnelPriority(peer->peer_id(), &priority) &&
                                discovery->FindPeerTunnelSpeeds(peer->peer_id(), &down, &up);
            item->SetInt("connection_type", tunnel ? priority : 0);
            item->SetInt("ping", -1);
            item->SetInt("loss_rate", -1);
            BencodedDict speed;
            // Widened from 32 bits unsigned to 64 signed, so a speed above 2147483647 does not
            // turn negative.
            speed.SetInt64("down", tunnel ? static_cast<int64_t>(down) : 0);
            speed.SetInt64("up", tunnel ? static_cast<int64_t>(up) : 0);
            item->Insert("speed", speed);
        }
    }
    reply.Insert("value", list);
    return kOk;
}

unsigned int SyncJSApi::ApiGetSessionStats(const BencodedDict&, BencodedDict& reply, P) {
    // The statistics and chart handlers hold the API's own mutex instead of the core lock. The
    // lock order puts the core lock first, so do not add a CoreLock below this line.
    std::lock_guard<std::recursive_mutex> hold(mutex());
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BencodedDict value;
    core().WriteSpeedStats(value);
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiResetSessionStats(const BencodedDict&, BencodedDict& reply, P) {
    std::lock_guard<std::recursive_mutex> hold(mutex());
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    // Returns no "value"; the page reads the new figures with a separate call.
    core().ResetSessionStats();
    return kOk;
}

namespace {

// "from" and "to": 0 when missing or not a number.
void ReadRange(const BencodedDict& params, uint64_t* from, uint64_t* to) {
    // Missing (0) and malformed (-1) both become 0, so a bad range is no error here, unlike a bad
    // chart type.
    if (JSApiParams::GetUInt64(params, "from", from) != 1) *from = 0;
    if (JSApiParams::GetUInt64(params, "to", to) != 1) *to = 0;
}

}  // namespace

unsigned int SyncJSApi::ApiGetChartData(const BencodedDict& params, BencodedDict& reply, P) {
    uint64_t kind = 0, from = 0, to = 0;
    // Chart types 0 to 3. A missing type is refused too, and before the mutex is taken, so a bad
    // request does not wait.
    if (JSApiParams::GetUInt64(params, "type", &kind) != 1 || kind >= 4)
        return Fail(reply, "invalid chart type");
    ReadRange(params, &from, &to);
    std::lock_guard<std::recursive_mutex> hold(mutex());
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BencodedList list;
    core().GetGlobalStats(static_cast<int32_t>(kind), list, static_cast<int64_t>(from),
                          static_cast<int64_t>(to));
    // Inserted even when the core added nothing, so a 200 reply carries "value" as a list, perhaps
    // empty.
    reply.Insert("value", list);
    return kOk;
}

unsigned int SyncJSApi::ApiGetDisksInfo(const BencodedDict&, BencodedDict& reply, P) {
    std::lock_guard<std::recursive_mutex> hold(mutex());
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BencodedList list;
    core().WriteDisks(list);
    reply.Insert("value", list);
    return kOk;
}

unsigned int SyncJSApi::ApiGetDiskChartData(const BencodedDict& params, BencodedDict& reply, P) {
    uint64_t kind = 0, from = 0, to = 0;
    int64_t disk = 0;
    // Types 0 to 4 here, one more than ApiGetChartData accepts.
    if (JSApiParams::GetUInt64(params, "type", &kind) != 1 || kind >= 5)
        return Fail(reply, "invalid chart type");
    // Read as a signed number and handed on unchanged; which disks exist is left to GetDiskStats.
    if (JSApiParams::GetInt64(params, "id", &disk) != 1) return Fail(reply, "invalid disk id");
    ReadRange(params, &from, &to);
    std::lock_guard<std::recursive_mutex> hold(mutex());
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BencodedList list;
    core().GetDiskStats(static_cast<int32_t>(kind), disk, list, static_cast<int64_t>(from),
                        static_cast<int64_t>(to));
    reply.Insert("value", list);
    return kOk;
}
