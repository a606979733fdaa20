// How a folder turns what it wants and what its peers hold into per-file
// transfers: the connect task walks the wanted files and queues each to the
// peers that can provide it, each peer's queue is connected within the
// global and per-peer limits (optionally in a file-ordering priority, which
// may pre-empt running transfers), and what the transfers report back
// (connections opening and closing, failures, a full disk, a file too large
// for the file system, peers' pieces, traffic) flows into the folder.
//
// Threads: core message thread (under the core lock).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/sync_core_listener.h"
#include "sync/core/sync_log_controller.h"
#include "sync/discovery/peers_policy.h"
#include "sync/folder_status/availability_info.h"
#include "sync/folder_status/file_entry_error.h"
#include "sync/folder_status/files_availability.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/availability_records.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_entry_view.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/lang/localize.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/base_torrent_file.h"
#include "sync/torrent/file_version_id.h"
#include "sync/torrent/torrent_controller.h"
#include "sync/torrent/torrent_file.h"
#include "sync/torrent/torrent_folder_listener.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/folder_torrent_streams.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

// A queue longer than this takes no more files in one pass.
constexpr size_t kMaxWantedQueue = 50000;
// Before any speed is measured, files up to this size travel whole.
constexpr uint64_t kDirectSizeWithoutSpeed = 1048576;
// Peers after this version speak the second whole-file protocol.
constexpr uint32_t kLastOldPeerVersion = 0x0205FFFF;

// Bytes still to come of the entry: its size times the share of pieces this
// device lacks.
uint64_t MissingBytes(const SyncFileEntry& entry) {
    // Holds its result between zero and the size. Zero pieces would divide by zero and a negative
    // size would turn into a huge unsigned number, so both give 0. The count of pieces held is
    // capped at the total to keep the subtraction from wrapping. For example, a size of 1000 in 4
    // pieces with 1 held gives 1000 * 3 / 4 = 750.
    const uint64_t total = entry.GetTotalPieces();
    if (total == 0 || entry.GetSize() <= 0) return 0;
    const uint64_t have = std::min<uint64_t>(entry.GetHaveCount(), total);
    return static_cast<uint64_t>(entry.GetSize()) * (total - have) / total;
}

// The fallback is used only when there is no settings object at all; with one, its own answer is
// returned as it is.
int32_t ReadInt(const std::shared_ptr<TransferSettings>& settings, uint64_t id, int32_t fallback) {
    return settings ? settings->Get<int>(id) : fallback;
}

bool ReadBool(const std::shared_ptr<TransferSettings>& settings, uint64_t id, bool fallback) {
    return settings ? settings->Get<bool>(id) : fallback;
}

// Opens a connection of the transfer to the peer through the folder's
// discovery; a folder without one connects nothing.
bool ConnectTorrentToPeer(BaseTorrentFile& torrent, const std::shared_ptr<SyncPeer>& peer,
                          FolderPeerDiscovery* discovery) {
    if (discovery == nullptr) return false;
    return torrent.ConnectPeer(FolderTorrentStreams::MakeWirePeer(peer), *discovery);
}

using EntryLess = BaseTransfer::PriorityComparator::Less;

// The comparisons of the five file-ordering types, made once.
const std::vector<EntryLess>& PriorityTable() {
    // The position in the table is the type number. "Less" means less urgent: sorted queues are
    // consumed from the back, and a running file that is less than the wanted one gives way. So
    // type 1, which sorts large files to the front, fetches the smallest first; type 2 fetches the
    // largest, type 3 the oldest and type 4 the newest. Type 0 treats all files as equal.
    static const std::vector<EntryLess> table = {
        [](const SyncFileEntry*, const SyncFileEntry*) { return false; },
        [](const SyncFileEntry* a, const SyncFileEntry* b) { return a->GetSize() > b->GetSize(); },
        [](const SyncFileEntry* a, const SyncFileEntry* b) { return a->GetSize() < b->GetSize(); },
        [](const SyncFileEntry* a, const SyncFileEntry* b) {
            return a->GetRealMTime() > b->GetRealMTime();
        },
        [](const SyncFileEntry* a, const SyncFileEntry* b) {
            return a->GetRealMTime() < b->GetRealMTime();
        },
    };
    return table;
}

}  // namespace

// ---------------------------------------------------------------------------
// What the folder's transfers report

class BaseTransfer::TorrentEvents final : public TorrentFolderListener {
public:
    // A plain back pointer, because the transfer itself holds this object through a shared
    // pointer, and a shared pointer back would keep both alive forever.
    explicit TorrentEvents(BaseTransfer* owner) : owner_(owner) {}

    int32_t GetTransferPriority() const override { return owner_->GetPriority(); }
    void OnTorrentError(BaseTorrentFile* torrent,
                        const std::shared_ptr<BaseFileEntryError>& error) override {
        owner_->OnTorrentError(torrent, error);
    }
    void OnTorrentEnded(const SyncFileEntryRef& entry,
                        const std::shared_ptr<BaseFileEntryError>& error) override {
        owner_->OnTorrentEnded(entry, error);
    }
    void OnPeerConnectionChanged(int32_t index, const SyncFileEntryRef& entry, const PeerID& peer,
                                 bool closed, bool failed, const std::string& reason,
                                 bool disconnect) override {
        owner_->OnPeerConnectionChanged(index, entry, peer, closed, failed, reason, disconnect);
    }
    void UpdatePeerFileInfo(const std::shared_ptr<SyncPeer>& peer, SyncFileEntry* entry,
                            uint32_t have, const ByteVector* bitfield) override {
        owner_->UpdatePeerFileInfo(peer, entry, have, bitfield);
    }
    void OnPexPeers(const SyncFileEntryRef& entry, const PeerID& sender,
                    const std::vector<PeerID>& peers) override {
        owner_->OnPexPeers(entry, sender, peers);
    }
    void OnDataUploaded(uint64_t bytes) override { owner_->OnDataUploaded(bytes); }
    void OnDataDownloaded(uint64_t bytes) override { owner_->OnDataDownloaded(bytes); }

private:
    BaseTransfer* owner_;
};

std::weak_ptr<TorrentFolderListener> BaseTransfer::GetTorrentFolderListener() const {
    // Made on first use; it goes with the transfer, so that a report of a
    // transfer that outlives its folder reaches nothing.
    auto* self = const_cast<BaseTransfer*>(this);
    if (!self->torrent_events_) self->torrent_events_ = std::make_shared<TorrentEvents>(self);
    return self->torrent_events_;
}

// The context holds the controller weakly, so this is null without a context and also once the
// controller is gone. Callers keep the returned shared pointer while they use it, and handle null.
std::shared_ptr<TorrentController> BaseTransfer::GetTorrentController() const {
    const RunContext* context = GetRunContext();
    return context != nullptr ? context->torrents.lock() : nullptr;
}

// ---------------------------------------------------------------------------
// File-ordering priority

void BaseTransfer::PriorityComparator::SetPriority(int32_t type) {
    const std::vector<EntryLess>& table = PriorityTable();
    // Numbers outside 0 to 4 are ignored and the ordering in force stays. The test of less_
    // matters on first use, when type_ could equal the wanted type although no comparison has been
    // installed.
    if (type < 0 || static_cast<size_t>(type) >= table.size() || (less_ && type == type_)) return;
    type_ = type;
    less_ = table[static_cast<size_t>(type)];
}

int32_t BaseTransfer::GetFilePriorityType() const {
    return priority_comparator_ ? priority_comparator_->GetPriority() : 0;
}

// Type 0 removes the comparator rather than installing the table's first entry. A null pointer is
// how the connect code recognises that no ordering is wanted, and a comparator of any kind
// switches it to one file at a time per peer.
void BaseTransfer::ApplyFilePriority(int32_t type) {
    if (type != 0) {
        if (!priority_comparator_) priority_comparator_ = std::make_unique<PriorityComparator>();
        priority_comparator_->SetPriority(type);
    } else {
        priority_comparator_.reset();
    }
}

void BaseTransfer::OnSetTransferPriority(int32_t type) {
    // Logged before the new type is applied, since the getter would otherwise report the new value
    // as the old one.
    LogMessage(LOG_CORE, "SF[%s]: Changed priority from %d to %d", TransferLogName().c_str(),
               GetFilePriorityType(), type);
    ApplyFilePriority(type);
    if (const std::shared_ptr<TransferSettings> settings = GetStateSettings())
        settings->Set<int>(TS_folder_defaults_transfer_priority, type);
    // Nothing is re-sorted here: the connect task sorts the queues by the new ordering when it
    // runs.
    ScheduleTask(connect_task_, "OnSetTransferPriority");
}

// ---------------------------------------------------------------------------
// The connect task

bool BaseTransfer::IsBlockedByInitialIndexing() const {
    // The mode is a set of bits: 1 blocks during the initial periodic phase, 2 blocks for as long
    // as rescanning is enabled, and 4 lifts the condition that lazy indexing is on. The default
    // mode 1 therefore blocks only with lazy indexing and in the initial phase. Mode 6 blocks
    // whenever rescanning is enabled, and mode 4 alone blocks nothing.
    const std::shared_ptr<SyncFilesController>& controller = files_controller_;
    if (!controller || !controller->IsRescanEnabled()) return false;
    const std::shared_ptr<TransferSettings> settings = GetStateSettings();
    if (!ReadBool(settings, TS_prioritize_initial_indexing, true)) return false;
    const int32_t mode = ReadInt(settings, TS_prioritize_initial_indexing_mode, 1);
    if (mode == 0) return false;
    if ((mode & 4) == 0 && !controller->Policy().IsLazyIndexingEnabled()) return false;
    if ((mode & 1) != 0 && controller->Policy().IsInitialPeriodic()) return true;
    return (mode & 2) != 0 && controller->IsRescanEnabled();
}

// Runs in three phases: leave early if the folder may not download now, walk the tree to fill the
// peers' queues, then let ConnectFilesToPeer drain each queue. Early exits that expect the
// condition to pass schedule the task again; the read-only and nothing-to-connect exits don't.
void BaseTransfer::ConnectMorePeers() {
    const std::shared_ptr<SyncFilesController> controller = files_controller_;
    const std::shared_ptr<TransferSettings> settings = GetStateSettings();
    if (!controller || !IsFilesControllerLoaded() || ReadBool(settings, TS_fs_read_only, false))
        return;
    const std::string name = TransferLogName();
    const std::shared_ptr<TorrentController> torrents = GetTorrentController();
    // Without a controller the highest priority becomes INT_MIN, which no folder's priority is
    // below, so the priority check can't refuse.
    const int32_t highest = torrents ? torrents->GetMaxPriority() : INT_MIN;
    auto wait = [this](const char* reason) { ScheduleTask(connect_task_, reason); };
    // Each refusal is written once a minute while it stays the same, with the
    // number of runs that found it in between.
    auto refuse = [&](const std::string& why, const char* reason) {
        uint32_t left_out = 0;
        if (waiting_lines_.Admit(why, GetCachedSteadySeconds(), &left_out)) {
            if (left_out == 0) {
                LogMessage(LOG_CORE, "SF[%s]: Not loading torrents - %s", name.c_str(),
                           why.c_str());
            } else {
                LogMessage(LOG_CORE,
                           "SF[%s]: Not loading torrents - %s (and %u more since the last such "
                           "line)",
                           name.c_str(), why.c_str(), left_out);
            }
        }
        wait(reason);
    };
    const FolderState& state = GetFolderState();
    // A folder gives way while the controller reports a higher priority than its own; equal
    // priorities go on side by side.
    if (GetPriority() < highest) {
        refuse("priority", "ConnectMorePeers - priority");
        return;
    }
    if (IsBlockedByInitialIndexing()) {
        refuse("initial periodic", "ConnectMorePeers - initial periodic");
        return;
    }
    if (controller->GetReceivedBatches().IsAdding()) {
        refuse("fc is busy", "ConnectMorePeers - FC busy");
        return;
    }
    const int32_t fc_error = controller->GetFolderError(false);
    // Either the folder's state or an error of the files controller stops the run. The description
    // is serialized only inside this branch, so a normal run doesn't pay for it.
    if (!state.CanDownload() || fc_error != 0) {
        BencodedDict described;
        state.SerializeState(described);
        refuse(Strfmt_String("state: %s error description: \"%s\"",
                             BencEntity::ToJsonString(described).c_str(),
                             SyncErrorToText(static_cast<SYNC_ERROR>(fc_error)).c_str()),
               "ConnectMorePeers - sync is paused or fc error");
        return;
    }
    // The controller's count includes uploads, which must not use up download slots. With 12
    // transfers loaded and 5 of them uploads, 7 count against the limit. If the upload count is
    // ever the larger one, the result is 0 rather than a wrapped number.
    const size_t loaded = torrents ? torrents->GetTorrentCount() : 0;
    const uint64_t uploads = torrents ? torrents->GetUploadCount() : 0;
    const uint64_t downloads = loaded > uploads ? loaded - uploads : 0;
    const uint32_t max_downloads = static_cast<uint32_t>(
        std::max<int32_t>(0, GetGeneralSettings().max_active_downloads.load()));
    if (downloads >= max_downloads) {
        LogMessage(LOG_CORE, "SF[%s]: Max number of active downloads reached (%z/%u)", name.c_str(),
                   static_cast<size_t>(downloads), max_downloads);
        wait("ConnectMorePeers - max number of torrents");
        return;
    }
    // Set by an earlier run that had peers but found no file left to fetch. No new run is
    // scheduled here; RequestDownload clears the flag and starts the task again. The idle mark
    // tells it that this run found nothing, so that it can start the next one at once.
    if (nothing_to_connect_) {
        LogMessage(LOG_CORE, "SF[%s]: nothing to connect", name.c_str());
        connect_run_was_idle_ = true;
        return;
    }
    connect_run_was_idle_ = false;

    // Works on a copy, because the partition and the shuffle below change the order, and the
    // folder's own list must keep its order.
    std::vector<std::shared_ptr<SyncPeer>> candidates = peers_;
    // The filter looks at the queue lengths, so it must come before the queues are cleared. Peers
    // it leaves out keep their queues, which the last loop still tries to connect; only the others
    // are refilled from the tree.
    candidates.erase(OrderPeersByQueue(candidates), candidates.end());
    for (const std::shared_ptr<SyncPeer>& peer : candidates) peer->wanted_queue().clear();
    // Fisher-Yates from the front over the minimal-standard generator.
    int64_t seed = static_cast<int64_t>(rand()) % 2147483647;
    // Zero is a fixed point of a purely multiplicative generator, so it is replaced with 1.
    if (seed == 0) seed = 1;
    std::minstd_rand random(static_cast<uint32_t>(seed));
    // The bound is written as i + 1 < size so that an empty list doesn't wrap around. The last
    // position needs no draw, since just one peer is left for it.
    for (size_t i = 0; i + 1 < candidates.size(); ++i) {
        std::uniform_int_distribution<size_t> pick(i, candidates.size() - 1);
        std::swap(candidates[i], candidates[pick(random)]);
    }
    // Assumes that all is done until the walk finds a file still to fetch. With no candidates the
    // walk proves nothing, so the flag stays false and later runs keep looking.
    if (!candidates.empty()) nothing_to_connect_ = true;

    SyncFileEntryTree* tree = controller->GetTree();
    if (tree != nullptr && settings) {
        // A node without an entry passes the filter and is skipped in the loop, so that only
        // entries not selected for sync are filtered out.
        auto accept = [](const SyncFileEntry* entry) {
            return entry == nullptr || entry->IsSelectedForSync();
        };
        // Also ends once no candidates are left: QueueFileForPeers takes a peer out of the list
        // when its queue is over the bound, and further files would have nowhere to go.
        for (SyncNode::_d_iterator it(tree->GetRoot(), accept); !it.AtEnd() && !candidates.empty();
             ++it) {
            SyncFileEntry* entry = it->GetEntry();
            if (entry == nullptr || entry->IsDownloaded(true) ||
                !entry->IsReadyForDownload(*settings))
                continue;
            // A failed file isn't queued, but it is still missing. Clearing the flag keeps later
            // runs from taking the folder for complete, and the scheduled task gives the file
            // another chance.
            if (entry->HasFlag(SyncFileEntry::kDlFailed)) {
                nothing_to_connect_ = false;
                ScheduleTask(reset_error_task_, "ConnectMorePeers");
                continue;
            }
            // Cleared even if no peer turns out to have the file: it is still wanted, and a peer
            // may get it later.
            nothing_to_connect_ = false;
            QueueFileForPeers(candidates, entry);
        }
    }

    bool all_tried = true;
    for (auto it = peers_.rbegin(); it != peers_.rend(); ++it) {
        const std::shared_ptr<SyncPeer> peer = *it;
        if (priority_comparator_) {
            std::vector<SyncFileEntryRef>& queue = peer->wanted_queue();
            const PriorityComparator& less = *priority_comparator_;
            // Puts the most urgent file at the back, where ConnectFilesToPeer takes it. That
            // method also relies on the sorted order when it puts interrupted files back in.
            std::sort(queue.begin(), queue.end(),
                      [&less](const SyncFileEntryRef& a, const SyncFileEntryRef& b) {
                          return less(a.Get(), b.Get());
                      });
        }
        // Every peer is tried even after one has failed; the results are only gathered, and one
        // retry is scheduled for all of them.
        if (!ConnectFilesToPeer(peer)) all_tried = false;
    }
    if (!all_tried) wait("ConnectMorePeers - not tried to connect");
}

// Adds the file to the queue of each peer that has something to give, so one file may wait with
// several peers and be fetched from them together. It takes full peers out of the caller's list,
// which is why that list comes by reference.
void BaseTransfer::QueueFileForPeers(std::vector<std::shared_ptr<SyncPeer>>& peers,
                                     SyncFileEntry* entry) {
    if (!files_controller_ || entry == nullptr) return;
    FilesAvailability& availability = files_controller_->Trees().Availability();
    // What this device holds is the same for all peers, so it is taken once before the loop.
    const FilesAvailability::OwnCopy own = AvailabilityOwnCopy(*entry);
    const std::string name = TransferLogName();
    for (auto it = peers.begin(); it != peers.end();) {
        SyncPeer& peer = **it;
        // Zero means that the peer has no piece this device lacks; a connection would bring
        // nothing.
        if (availability.GetPiecesToDownload(peer.index(), own, false) == 0) {
            ++it;
            continue;
        }
        const uint32_t short_id = peer.peer_id().GetShortId();
        if (peer.IsDownloading(entry)) {
            DebugLog(LOG_CORE | LOG_DETAIL3,
                     "SF[%s] [%04X]: Won't connect file %O, already connected", name.c_str(),
                     short_id, entry->GetFullPathFmt().get());
            ++it;
            continue;
        }
        if (peer.IsDownloadBlocked(entry)) {
            DebugLog(LOG_CORE | LOG_DETAIL3,
                     "SF[%s] [%04X]: Won't connect file %O, in failed downloads", name.c_str(),
                     short_id, entry->GetFullPathFmt().get());
            ++it;
            continue;
        }
        // The file is added before the length is tested, so a peer leaves the list with 50001
        // files in its queue. Those stay queued; it merely gets no more in this pass.
        peer.wanted_queue().emplace_back(entry);
        if (peer.wanted_queue().size() > kMaxWantedQueue) {
            it = peers.erase(it);
            continue;
        }
        ++it;
    }
}

// Moves the usable peers to the front and returns where they end, without keeping any order within
// the two groups. Usable means online, allowed by the policy if there is one, and with a short
// enough queue. With a per-peer maximum of 300 the limit is 100: a queue of 100 passes and one of
// 101 doesn't.
std::vector<std::shared_ptr<SyncPeer>>::iterator BaseTransfer::OrderPeersByQueue(
    std::vector<std::shared_ptr<SyncPeer>>& peers) const {
    const std::shared_ptr<PeersPolicy> policy = GetTransferPeersPolicy();
    const size_t limit = static_cast<size_t>(
        std::max<int64_t>(0, GetGeneralSettings().peer_max_active_downloads.load() / 3));
    return std::partition(peers.begin(), peers.end(), [&](const std::shared_ptr<SyncPeer>& peer) {
        return peer->IsOnline() && (!policy || policy->IsAllowed(peer->peer_id())) &&
               peer->wanted_queue().size() <= limit;
    });
}

// ---------------------------------------------------------------------------
// Connecting one peer's files

int32_t BaseTransfer::ChooseTorrentKind(const SyncFileEntry& entry, const SyncPeer& peer) const {
    // The order of the checks matters. A file that can't travel in parts goes whole whatever the
    // peer's version or the settings say; after that, each failed condition falls back to pieces,
    // and the whole-file way is left for small, untouched files.
    const std::shared_ptr<SyncFilesController>& controller = files_controller_;
    if (controller && !controller->GetTransferGate().CanTransferInParts(entry))
        return kFileTransferDirect;
    if (peer.version() <= kLastOldPeerVersion) return kFileTransferPieces;
    const std::shared_ptr<TransferSettings> settings = GetStateSettings();
    if (!ReadBool(settings, TS_direct_torrent_enabled, true) ||
        ReadBool(settings, TS_transfer_job_verify_downloaded_files, false))
        return kFileTransferPieces;
    const int64_t max_size = GetGeneralSettings().direct_torrent_max_file_size.load();
    if (entry.GetType() != kEntryFile || entry.GetSize() > max_size) return kFileTransferPieces;
    // Whole-file transfer is only for a file not yet begun: one that is downloading or already has
    // pieces stays with pieces, so that what is there still counts.
    if (entry.GetPVInfo().type != 0 || entry.HasFlag(SyncFileEntry::kDownloading) ||
        entry.GetHaveCount() != 0)
        return kFileTransferPieces;
    // The peer must have the complete file, because a whole-file transfer can't be filled up from
    // other peers.
    if (!controller || !controller->Trees().Availability().PeerHasFile(
                           peer.index(), entry.GetSerial(), entry.GetTotalPieces()))
        return kFileTransferPieces;
    // A file counts as small when its size is below the measured speed. At a speed of 5000000, a
    // file of 4000000 bytes goes whole and one of exactly 5000000 goes in pieces. Without a
    // measurement the fixed bound applies, and there a file of exactly 1048576 bytes still goes
    // whole. The const_cast is needed because speed() is not const.
    const uint64_t speed = const_cast<SyncPeer&>(peer).speed().GetDownSpeed();
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(0, entry.GetSize()));
    const bool small = speed == 0 ? size <= kDirectSizeWithoutSpeed : size < speed;
    return small ? kFileTransferDirect : kFileTransferPieces;
}

// Stops running transfers of this peer that are less urgent than the wanted file and returns their
// entries. The caller must put these back into the queue, since nothing else here remembers them.
std::vector<SyncFileEntryRef> BaseTransfer::PreemptForPriority(SyncPeer& peer,
                                                               const SyncFileEntry* wanted) {
    std::vector<SyncFileEntryRef> taken;
    SOFT_ASSERT(priority_comparator_ != nullptr);
    const std::shared_ptr<TorrentController> torrents = GetTorrentController();
    if (!priority_comparator_ || !torrents || wanted == nullptr) return taken;
    // The map changes as files leave it.
    const std::map<int32_t, SyncFileEntryRef> running = peer.downloading();
    for (const auto& [index, ref] : running) {
        SyncFileEntry* entry = ref.Get();
        if (entry == nullptr || entry == wanted) continue;
        BaseTorrentFile* torrent = torrents->FindTorrent(*entry);
        // Whole-file transfers are left to finish, as are entries for which the controller has no
        // transfer.
        if (torrent == nullptr || torrent->GetKind() == kFileTransferDirect) continue;
        if (!(*priority_comparator_)(entry, wanted)) break;
        torrents->RemoveTorrent(*entry, "Need to download torrent with higher priority");
        // The bytes still expected from the peer shrink by what this file lacked. The subtraction
        // stops at zero, because the missing amount may have changed since it was added.
        const uint64_t missing = MissingBytes(*entry);
        peer.set_queued_bytes(peer.queued_bytes() > missing ? peer.queued_bytes() - missing : 0);
        peer.RemoveFromDownloading(index);
        taken.push_back(ref);
    }
    return taken;
}

// The result tells the caller whether to schedule the connect task. True means that there was
// nothing to do, that files were connected, or that a limit of this peer or call ended the loop.
// False means that a shared limit stood in the way or the queue brought no connection, so a later
// try is needed.
bool BaseTransfer::ConnectFilesToPeer(const std::shared_ptr<SyncPeer>& peer) {
    if (!peer || !peer->IsOnline() || peer->choked() || !GetFolderState().CanDownload())
        return true;
    const std::shared_ptr<SyncFilesController> controller = files_controller_;
    if (peer->wanted_queue().empty() || !controller || !IsFilesControllerLoaded()) return true;
    const std::shared_ptr<TransferSettings> settings = GetStateSettings();
    if (!settings) return true;
    const std::shared_ptr<TorrentController> torrents = GetTorrentController();
    const size_t loaded = torrents ? torrents->GetTorrentCount() : 0;
    const int64_t max_downloads = GetGeneralSettings().max_active_downloads.load();
    const int32_t highest = torrents ? torrents->GetMaxPriority() : INT_MIN;
    const uint64_t direct_memory = torrents ? torrents->GetDirectMemoryHeld() : 0;
    const int64_t memory_limit = ReadInt(settings, TS_direct_torrent_mem_limit, 536870912);
    if (static_cast<int64_t>(loaded) >= max_downloads || GetPriority() < highest ||
        static_cast<int64_t>(direct_memory) > memory_limit)
        return false;

    const std::string name = TransferLogName();
    const uint32_t short_id = peer->peer_id().GetShortId();
    FilesAvailability& availability = controller->Trees().Availability();
    // Recounted from the running downloads instead of trusted from before: pieces have arrived
    // since, and OnPexPeers adds whole file sizes.
    uint64_t queued = 0;
    for (const auto& [index, ref] : peer->downloading())
        if (const SyncFileEntry* entry = ref.Get()) queued += MissingBytes(*entry);
    peer->set_queued_bytes(queued);
    peer->UpdateQueueLimit(0);
    // One call connects a tenth of the per-peer maximum but at least 10 files, so that one long
    // queue can't hold up the core thread. A maximum of 300 gives 30, and one of 50 gives 10.
    const int64_t per_call =
        std::max<int64_t>(10, GetGeneralSettings().peer_max_active_downloads.load() / 10);

    std::vector<SyncFileEntryRef> queue;
    // The queue is moved out before any connecting starts. If a connection ends at once and its
    // report leads back into this method, it finds an empty queue and returns instead of changing
    // the one being worked on.
    queue.swap(peer->wanted_queue());
    const PriorityComparator* less = priority_comparator_.get();
    auto ref_less = [less](const SyncFileEntryRef& a, const SyncFileEntryRef& b) {
        return (*less)(a.Get(), b.Get());
    };
    // Only with an ordering and something running is there anything to interrupt. The back of the
    // sorted queue is the most urgent file, and the running ones are measured against it.
    if (less && !peer->downloading().empty() && !queue.empty()) {
        std::vector<SyncFileEntryRef> taken = PreemptForPriority(*peer, queue.back().Get());
        std::sort(taken.begin(), taken.end(), ref_less);
        for (SyncFileEntryRef& ref : taken) {
            // The binary search needs a queue sorted by the same comparison, and inserting at its
            // result keeps it sorted. The interrupted files thus wait in their proper place behind
            // more urgent ones.
            auto at = std::lower_bound(queue.begin(), queue.end(), ref, ref_less);
            queue.insert(at, std::move(ref));
        }
    }

    int64_t connected = 0;
    bool stopped_by_limit = false;
    bool memory_full = false;
    while (!queue.empty()) {
        // With an ordering the peer works on one file at a time; a second one could finish ahead
        // of a more urgent file that turns up later.
        if (less && !peer->downloading().empty()) break;
        if (!peer->CanTakeMoreFiles()) {
            stopped_by_limit = true;
            break;
        }
        // Counted again for each file, because this loop creates transfers itself and a number
        // taken before it would let it run past the limit.
        const size_t now_loaded = torrents ? torrents->GetTorrentCount() : 0;
        const uint64_t now_uploads = torrents ? torrents->GetUploadCount() : 0;
        const int64_t downloads =
            static_cast<int64_t>(now_loaded > now_uploads ? now_loaded - now_uploads : 0);
        if (downloads >= max_downloads) {
            DebugLog(LOG_CORE,
                     "SF[%s]: skipping load torrent  - max number of downloads reached (%d/%d)",
                     name.c_str(), static_cast<int32_t>(downloads),
                     static_cast<int32_t>(max_downloads));
            break;
        }
        // Taken out before the checks, so each "continue" below drops the file from this queue. A
        // file that is still wanted is found again when the connect task next walks the tree.
        const SyncFileEntryRef ref = queue.back();
        queue.pop_back();
        SyncFileEntry* entry = ref.Get();
        // The queue may be older than the state of its files. In the meantime a file may have
        // vanished, been completed, failed, or been filled from another peer, so the conditions of
        // the tree walk are tested again.
        if (entry == nullptr || entry->IsDownloaded(true) ||
            !entry->IsReadyForDownload(*settings) || entry->HasFlag(SyncFileEntry::kDlFailed) ||
            availability.GetPiecesToDownload(peer->index(), AvailabilityOwnCopy(*entry), false) ==
                0)
            continue;
        // A transfer that already exists, for example one begun with another peer, is joined. Only
        // without one is the kind chosen and a new transfer made.
        BaseTorrentFile* torrent = torrents ? torrents->FindTorrent(*entry) : nullptr;
        if (torrent != nullptr) {
            if (!torrent->WantsConnections()) {
                ScheduleTask(connect_task_, "wannable torrent doesn't want connections");
                if (less) break;
                continue;
            }
        } else {
            const int32_t kind = ChooseTorrentKind(*entry, *peer);
            // A whole-file download holds its file in memory until written:
            // one more starts only while the bytes of those in flight leave
            // room for it (the first always may, or a large file never would).
            const uint64_t held = torrents ? torrents->GetDirectMemoryHeld() : 0;
            // With the fallback limit of 536870912, 500000000 bytes held and a file of 40000000
            // come to 540000000, so the file waits. With nothing held, even a file above the limit
            // starts.
            if (kind == kFileTransferDirect && held != 0 &&
                held + MissingBytes(*entry) >
                    static_cast<uint64_t>(std::max<int64_t>(0, memory_limit))) {
                // Put back at the end it was taken from, so that it is the first to be tried once
                // memory is free.
                queue.push_back(ref);
                memory_full = true;
                break;
            }
            std::shared_ptr<FileTransfer> made =
                controller->GetTransferGate().Create(entry, kind, peer->version());
            // Success is judged by whether the controller now finds the transfer; one that was
            // made but isn't registered there counts as a failure to load.
            torrent = made && torrents ? torrents->FindTorrent(*entry) : nullptr;
            if (torrent == nullptr) {
                ScheduleTask(connect_task_, "LoadTorrent failed");
                continue;
            }
            // Only a piecewise transfer takes the peers policy. For other kinds the cast gives
            // null and the step is skipped.
            if (auto* pieces = dynamic_cast<TorrentFile*>(torrent))
                pieces->SetPeersPolicy(GetTransferPeersPolicy());
        }
        if (torrent->HasFileError()) continue;
        DebugLog(LOG_CORE | LOG_DETAIL3, "SF[%s] [%04X]: Going to connect to peer %A for file %O",
                 name.c_str(), short_id, &peer->address(), entry->GetFullPathFmt().get());
        if (!ConnectTorrentToPeer(*torrent, peer, GetDiscovery())) {
            DebugLog(LOG_CORE, "SF[%s] [%04X]: connection refused", name.c_str(), short_id);
            continue;
        }
        // The connection may have closed at once, and its end taken the
        // entry out again: it goes in only when it is not there yet.
        if (!peer->IsDownloading(entry)) peer->AddToDownloading(entry);
        peer->set_queued_bytes(peer->queued_bytes() + MissingBytes(*entry));
        ++connected;
        if (connected >= per_call) {
            stopped_by_limit = true;
            break;
        }
        // Reached only after a connection was made: with an ordering, one connected file is
        // enough, while files that were refused let the loop go on to the next.
        if (less) break;
    }
    // Whatever was queued for the peer meanwhile goes behind what is left.
    std::vector<SyncFileEntryRef>& current = peer->wanted_queue();
    queue.insert(queue.end(), current.begin(), current.end());
    current.swap(queue);
    // About one a file in a first sync: a detail line.
    DebugLog(LOG_CORE | LOG_DETAIL3,
             "SF[%s] [%04X]: connect files to peer, queue:%Lu dowloading:%Lu/%Lu limit:%Lu "
             "speed:%Lu",
             name.c_str(), short_id, static_cast<unsigned long long>(current.size()),
             static_cast<unsigned long long>(peer->downloading().size()),
             static_cast<unsigned long long>(peer->queued_bytes()),
             static_cast<unsigned long long>(peer->queue_limit()),
             static_cast<unsigned long long>(peer->speed().GetDownSpeed()));
    // Room in the bound comes back as downloads end: the connect task and
    // the end of each download try again.
    return !memory_full && (connected > 0 || stopped_by_limit);
}

// ---------------------------------------------------------------------------
// Retrying failed files

void BaseTransfer::ResetFileError() {
    // Clears the failed mark throughout the tree and starts the connect task, whose walk passes
    // over marked files. The marks must be gone before that run, or it would skip the same files
    // again.
    if (!files_controller_ || !IsFilesControllerLoaded()) return;
    SyncFileEntryTree* tree = files_controller_->GetTree();
    if (tree == nullptr) return;
    for (SyncNode* node = tree->begin(); node != SyncFileEntryTree::end();
         node = SyncFileEntryTree::Next(node)) {
        if (SyncFileEntry* entry = node->GetEntry()) entry->SetDownloadFailed(false);
    }
    ScheduleTask(connect_task_, "ResetFileError");
}

// Forgets per-peer failures that are older than the interval, so that IsDownloadBlocked may let
// those files be queued again. The result is true when no failures are left to wait for among the
// peers examined, and for a folder without peers.
bool BaseTransfer::ExpireFailedDownloads() {
    if (peers_.empty()) return true;
    const int32_t ttl = ReadInterval(TS_reset_file_error_interval, 60);
    bool removed = false;
    bool failures_left = false;
    for (const std::shared_ptr<SyncPeer>& peer : peers_) {
        // While the peer still has other files waiting, its failures are kept and the check is
        // scheduled anew, so a bad file doesn't come back ahead of untried ones.
        if (!peer->wanted_queue().empty() && !peer->failed_downloads().empty()) {
            ScheduleTask(expire_failed_task_, "ExpireFailedDownloads");
            continue;
        }
        if (peer->ExpireFailedDownloads(ttl)) removed = true;
        if (!peer->failed_downloads().empty()) failures_left = true;
    }
    // One connect run serves all peers, as it rebuilds the queues in any case.
    if (removed) ScheduleTask(connect_task_, "ExpireFailedDownloads - re-try failed downloads");
    return !failures_left;
}

// ---------------------------------------------------------------------------
// Reports of the transfers

void BaseTransfer::RequestDownload(SyncFileEntry* entry) {
    (void)entry;
    OnLocalTreeChanged();
    // Must be cleared before the task runs, or ConnectMorePeers would stop at its
    // nothing-to-connect check.
    nothing_to_connect_ = false;
    // A merge's files reach the tree before their disk work is done, and the
    // connect run they set off finds nothing yet; the file asked for now is
    // the first work since, and waits for no second tick.
    if (connect_run_was_idle_ && connect_task_) {
        // Reset before the run, so only the first request after an idle run starts the task
        // directly. A burst of further requests goes through the scheduler and shares its runs.
        connect_run_was_idle_ = false;
        connect_task_->RunNow("RequestDownload");
        return;
    }
    ScheduleTask(connect_task_, "RequestDownload");
}

// Keeps the peer's list of running downloads in step with its connections. An end frees a place,
// which is filled from the peer's queue at once; an opening makes sure that the file is listed.
void BaseTransfer::OnPeerConnectionChanged(int32_t index, const SyncFileEntryRef& entry,
                                           const PeerID& peer_id, bool closed, bool failed,
                                           const std::string& reason, bool disconnect) {
    const std::shared_ptr<SyncPeer> peer = FindSyncPeer(peer_id);
    if (!peer) return;
    peer->speed().Update();
    if (disconnect) ++disconnects_;
    SyncFileEntry* live = entry.Get();
    if (closed) {
        // The entry's own key when it still resolves: a transfer's copy of
        // the entry may not carry it.
        peer->RemoveFromDownloading(live != nullptr ? live->GetSerial() : index);
        // The file just removed has made room, so the next one needn't wait for the connect task.
        // That task is the fallback when nothing could be connected here.
        if (!ConnectFilesToPeer(peer)) ScheduleTask(connect_task_, "OnPeerConnectionChanged");
        if (failed && live != nullptr) {
            peer->RecordFailedDownload(live, reason);
            ScheduleTask(expire_failed_task_, "Download failed");
        }
        return;
    }
    if (live != nullptr) {
        // ConnectFilesToPeer and OnPexPeers list the file as well, and this report may come before
        // or after them. Each place checks first, so the file is listed once.
        if (!peer->IsDownloading(live)) peer->AddToDownloading(live);
        return;
    }
    LogMessage(LOG_CORE, "SF[%s]: Failed to add file entry for peer [%04X]",
               TransferLogName().c_str(), static_cast<uint32_t>(peer_id.GetShortId()));
}

// Uses peers named by another peer for a file already being fetched. It connects only to peers the
// folder knows itself and only for an existing transfer, so a message from outside can't add peers
// or start downloads.
void BaseTransfer::OnPexPeers(const SyncFileEntryRef& entry, const PeerID& sender,
                              const std::vector<PeerID>& peers) {
    if (!GetFolderState().CanDownload() || !files_controller_ || !IsFilesControllerLoaded()) return;
    const std::string name = TransferLogName();
    const uint32_t sender_id = sender.GetShortId();
    SyncFileEntry* live = entry.Get();
    const std::shared_ptr<TransferSettings> settings = GetStateSettings();
    // The entry may have changed since the transfer began, so it must pass the same readiness and
    // failure checks as in the connect task.
    if (live == nullptr || !settings || !live->IsReadyForDownload(*settings) ||
        live->HasFlag(SyncFileEntry::kDlFailed)) {
        DebugLog(LOG_CORE, "SF[%s] [%04X]: PEX - file not downloadable", name.c_str(), sender_id);
        return;
    }
    const std::shared_ptr<PeersPolicy> policy = GetTransferPeersPolicy();
    const std::shared_ptr<TorrentController> torrents = GetTorrentController();
    for (const PeerID& id : peers) {
        const std::shared_ptr<SyncPeer> peer = FindSyncPeer(id);
        // The sender's word isn't enough: each peer must be online, not choked, and allowed by the
        // policy where there is one.
        if (!peer || !peer->IsOnline() || peer->choked() || (policy && !policy->IsAllowed(id))) {
            DebugLog(LOG_CORE, "SF[%s] [%04X]: PEX - no valid peer", name.c_str(), sender_id);
            continue;
        }
        if (!peer->CanTakeMoreFiles()) {
            DebugLog(LOG_CORE, "SF[%s] [%04X]: PEX - peer busy", name.c_str(), sender_id);
            continue;
        }
        if (peer->IsDownloading(live)) continue;
        BaseTorrentFile* torrent = torrents ? torrents->FindTorrent(*live) : nullptr;
        if (torrent == nullptr || !torrent->WantsConnections()) continue;
        DebugLog(LOG_CORE, "SF[%s] [%04X]: PEX going to connect to %A for file %O", name.c_str(),
                 sender_id, &peer->address(), live->GetFullPathFmt().get());
        if (ConnectTorrentToPeer(*torrent, peer, GetDiscovery())) {
            if (!peer->IsDownloading(live)) peer->AddToDownloading(live);
            // A rough figure, since the full size is added although some pieces may be here
            // already. ConnectFilesToPeer replaces the sum with an exact one when it next works on
            // this peer.
            peer->set_queued_bytes(peer->queued_bytes() +
                                   static_cast<uint64_t>(std::max<int64_t>(0, live->GetSize())));
        } else {
            DebugLog(LOG_CORE, "SF[%s] [%04X]: PEX connection refused", name.c_str(), sender_id);
        }
    }
}

// Records what a peer holds of a file and derives the entry's remote-copy flags from all peers
// together, then schedules the peer statistics.
void BaseTransfer::UpdatePeerFileInfo(const std::shared_ptr<SyncPeer>& peer, SyncFileEntry* entry,
                                      uint32_t have, const ByteVector* bitfield) {
    if (!peer || entry == nullptr || !files_controller_ || !IsFilesControllerLoaded()) return;
    const uint32_t total = entry->GetTotalPieces();
    const FolderKey* key = GetFolderKey();
    const HashProvider* hashes = key != nullptr ? &key->GetHashProvider() : nullptr;
    uint32_t checksum = 0;
    if (bitfield != nullptr && hashes != nullptr) {
        // One bit stands for one piece, rounded up to full bytes: 10 pieces need (10 + 7) / 8 = 2
        // bytes. The smaller of this and the actual length is hashed, so surplus bytes don't
        // change the checksum and a short bitfield isn't read past its end.
        const size_t bytes =
            std::min<size_t>(bitfield->size(), (static_cast<size_t>(total) + 7) / 8);
        checksum = AvailabilityBitfieldHash(hashes, bitfield->data(), bytes);
    }
    FilesAvailability& availability = files_controller_->Trees().Availability();
    availability.UpdatePeerFile(peer->index(), entry->GetSerial(), static_cast<int32_t>(have),
                                bitfield, checksum, total, hashes);
    // Asked of all peers after the update, because this peer losing the file says nothing about
    // the others. The first flag can go off again; the second is only ever set here and remembers
    // that a copy once existed.
    const bool someone_has = availability.AnyPeerHasFile(entry->GetSerial(), total);
    entry->SetFlag(SyncFileEntry::kHasRemoteCopy, someone_has);
    if (someone_has) entry->SetFlag(SyncFileEntry::kEverHadRemoteCopy, true);
    ScheduleUpdatePeersStat("UpdatePeerFileInfo");
}

// Sorts a transfer's failure: a full disk leads to a wait, a file too large is announced, and
// other download failures go into the history and onto the entry. What isn't quiet or already
// recorded ends up in the folder's errors.
void BaseTransfer::OnTorrentError(BaseTorrentFile* torrent,
                                  const std::shared_ptr<BaseFileEntryError>& error) {
    if (torrent == nullptr || !error) return;
    SyncFileEntry* entry = torrent->GetEntryRef().Get();
    if (entry == nullptr) return;
    const int32_t system_error = error->GetCode();
    // A full disk is not the file's fault. The entry isn't marked as failed, so it can go on as
    // soon as CheckDiskSpace finds room.
    if (system_error == ENOSPC) {
        OnNotEnoughDiskSpace(entry, torrent->GetUnwrittenBytes());
        return;
    }
    const std::string name = TransferLogName();
    // A seeding transfer serves this device's own copy: what fails there is
    // no download, and the file is not flagged as a failed one.
    const bool serving = torrent->GetStateValue() == BaseTorrentFile::SEED;
    // The mark also serves as a guard against repeats: further errors of a file already marked add
    // no history lines and no announcements until the mark is cleared.
    if (!serving && !entry->HasFlag(SyncFileEntry::kDlFailed)) {
        DebugLog(LOG_CORE, "SF[%s]: Error downloading file %O: %s", name.c_str(),
                 entry->GetFullPathFmt().get(), torrent->GetErrorName().c_str());
        entry->SetDownloadFailed(true);
        if (system_error == EFBIG) {
            // Only one such file is remembered at a time. While that reference is valid, other
            // files that are too large are marked as failed but not announced.
            if (!too_large_entry_.IsValid()) {
                too_large_entry_.Reset(entry);
                too_large_size_ = static_cast<uint64_t>(std::max<int64_t>(0, entry->GetSize()));
                NotifyFileTooLarge(entry);
            }
        } else if (!IsInternal()) {
            if (std::shared_ptr<SyncLogController> history = GetHistory()) {
                history->AddFolderEvent(
                    GetHistoryFolder(),
                    Strfmt_String(LocalizeString("Failed to download %s - %s"),
                                  entry->GetPath().c_str(), torrent->GetErrorName().c_str()));
            }
            if (files_controller_)
                files_controller_->Disk().SetFSErrorFromCode(entry, system_error, false);
        }
    }
    // An entry that carries a file system error, perhaps the one set just above, isn't reported a
    // second time through the folder. A quiet error passes only if its kind is 0, and then it is
    // logged but not added to the state.
    if (entry->GetFSErrorType() != 0 || (error->IsQuiet() && error->GetKind() != 0)) return;
    error->SetFile(MakeFileEntryLink(entry), GetStateSettings());
    LogMessage(LOG_CORE, "SF[%s]: torrent error: %s, system error: %d, description: %s",
               name.c_str(), BaseFileEntryError::GetErrorName(error->GetKind()), system_error,
               error->GetDescription().c_str());
    if (!error->IsQuiet())
        GetFolderState().AddError(std::make_shared<TransferErrorFileEntry>(error));
}

void BaseTransfer::NotifyFileTooLarge(SyncFileEntry* entry) {
    listeners_.Notify(&SyncCoreListener::OnFileTooLarge, static_cast<const SyncFileEntry*>(entry),
                      this);
}

// Starts a wait for space that lasts until CheckDiskSpace ends it. Reports that arrive during a
// wait are ignored, so the entry and the byte count stay those of the first file that ran out.
void BaseTransfer::OnNotEnoughDiskSpace(SyncFileEntry* entry, uint64_t bytes) {
    if (disk_wait_entry_.IsValid()) return;
    disk_wait_bytes_ = bytes;
    // With nothing left to write or no entry there is nothing to wait for, so no error is raised.
    if (bytes == 0 || entry == nullptr) return;
    disk_wait_entry_.Reset(entry);
    // The user is told only when the folder doesn't show this error yet.
    if (!GetFolderState().FindError(kDiskSpaceErrorScope, SE_FS_NOT_ENOUGH_FREE_SPACE)) {
        ErSetError(kDiskSpaceErrorScope, SE_FS_NOT_ENOUGH_FREE_SPACE, false, std::string());
        NotifyNotEnoughSpace();
    }
    for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->ClearFileRequests();
}

void BaseTransfer::CheckDiskSpace() {
    if (!files_controller_ || !IsFilesControllerLoaded() || disk_wait_entry_.IsNull()) return;
    // The reference can be set and still no longer resolve. When the file is gone or IsCreated
    // says no, the wait ends without asking for space.
    SyncFileEntry* entry = disk_wait_entry_.Get();
    if (entry != nullptr && entry->IsCreated(true)) {
        FileTransfers& transfers = files_controller_->Reports().GetFileTransfers();
        const uint64_t drive = files_controller_->GetSetup().GetRootDeviceId();
        // The space must cover this file and all that other transfers still have to write to the
        // same drive. With 300 MB unwritten and 200 MB waiting, 500 MB are asked for; otherwise
        // these writes would fill the disk again at once.
        if (!transfers.HasDiskSpace(drive, transfers.GetUnwrittenBytes(drive) + disk_wait_bytes_))
            return;
    }
    // Ends the wait before downloads resume: while the reference is valid, OnNotEnoughDiskSpace
    // would ignore a new shortage.
    disk_wait_entry_.Reset(nullptr);
    disk_wait_bytes_ = 0;
    ErSetError(kDiskSpaceErrorScope, SE_NO_ERROR, false, std::string());
    ScheduleTask(connect_task_, "CheckDiskSpace");
}

void BaseTransfer::OnDataUploaded(uint64_t bytes) {
    if (const RunContext* context = GetRunContext()) context->stat->AddUploaded(bytes);
    // The first argument counts received bytes and the second sent ones. The folder's own figure
    // is kept even without a run context; only the device-wide statistics need one.
    GetTraffic().Add(0, bytes);
}

void BaseTransfer::OnDataDownloaded(uint64_t bytes) {
    if (const RunContext* context = GetRunContext()) context->stat->AddDownloaded(bytes);
    GetTraffic().Add(bytes, 0);
}

// Loads only the piecewise kind, identified by its hash alone. The result is null when the folder
// may not transfer, when nothing matches, or when the loaded object isn't a BaseTorrentFile. The
// pointer doesn't own the transfer.
BaseTorrentFile* BaseTransfer::FindTorrentByHash(const ByteVector& info_hash) {
    if (!GetFolderState().CanTransfer() || !files_controller_ || !IsFilesControllerLoaded())
        return nullptr;
    TransferLoginRequisites requisites;
    requisites.info_hash = info_hash;
    std::shared_ptr<FileTransfer> transfer =
        files_controller_->GetTransferGate().LoadByInfoHash(requisites, kFileTransferPieces);
    return dynamic_cast<BaseTorrentFile*>(transfer.get());
}

// Finds the transfer that a peer's login asks for by path and version. Path, entry and version are
// checked in this order before anything is loaded, and each failure gives null.
std::shared_ptr<FileTransfer> BaseTransfer::LoadTorrentForLogin(const std::string& path,
                                                                const FileVersionId& version,
                                                                int32_t kind,
                                                                uint32_t peer_version) {
    const std::shared_ptr<SyncFilesController>& controller = files_controller_;
    if (!controller || !IsFilesControllerLoaded()) return nullptr;
    // A path inside the folder, as the controller takes it: no leading '/',
    // and nothing that leaves the folder.
    if (!FolderEntryTrees::IsAcceptablePath(path, false)) return nullptr;
    SyncFileEntryTree* tree = controller->GetTree();
    const SyncNode* node = tree != nullptr ? tree->Find(path) : nullptr;
    const SyncFileEntry* entry = node != nullptr ? node->GetEntry() : nullptr;
    // The login names the version by its content; the controller checks the
    // entry's own requisites, which that version carries.
    if (entry == nullptr || !version.Matches(*entry)) {
        DebugLog(LOG_CORE | LOG_DETAIL3, "SF[%s]: no version of \"%s\" for the login",
                 TransferLogName().c_str(), path.c_str());
        return nullptr;
    }
    TransferLoginRequisites requisites;
    // The hash comes from this device's own entry and the signature from the login, so the
    // controller compares what the peer presented with what is stored here.
    requisites.info_hash = entry->GetInfoHash().ToByteVector();
    requisites.signature = version.signature;
    return controller->GetTransferGate().LoadForPath(path, requisites, kind, 0, peer_version);
}
