// The peers of a folder: the devices its discovery finds and loses, their
// refusals, and the message streams they open to the folder.
#include <algorithm>
#include <cstring>

#include "sync/core/core_lock.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/sync_core_listener.h"
#include "sync/core/sync_log_controller.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/file_version_id.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/concurrent_merge_controller.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/folder_transfer_streams.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"

namespace {

// The scope under which a revoked access is kept in the folder state. CheckAccessRevoked writes
// it, and OnPeerFound and OnPeerError read it to tell whether the folder is already marked. The
// state sync code reads the same slot through its own constant of the same value, so the two have
// to change together.
constexpr ErrorScope kPeersAccessErrorScope = 2;

// The number is used as an index, so the names have to stay in the numeric order of the
// transports. A value outside 0 to 5, such as -1 or 6, gives "unknown" instead of reading past the
// table.
const char* TransportName(int32_t transport) {
    static const char* const kNames[] = {"relay", "tcp", "utp", "utp2", "utp3", "inproc"};
    return transport >= 0 && transport < 6 ? kNames[transport] : "unknown";
}

}  // namespace

// Gives one entry per known peer, offline ones included, in the current order of peers_, which is
// by priority.
std::vector<PeerTraffic> BaseTransfer::GetPeerTraffic() const {
    std::vector<PeerTraffic> traffic;
    traffic.reserve(peers_.size());
    for (const std::shared_ptr<SyncPeer>& peer : peers_) {
        PeerTraffic entry;
        entry.online = peer->IsOnline();
        entry.transport = peer->transport();
        // A peer's one meter counts the bytes of whichever of its connections
        // carries them: while it is connected, it holds the connection each
        // way.
        entry.has_download = entry.online;
        entry.has_upload = entry.online;
        entry.down_speed = peer->speed().GetDownSpeed();
        entry.up_speed = peer->speed().GetUpSpeed();
        traffic.push_back(entry);
    }
    return traffic;
}

// A linear search that gives null for an unknown id. The first match is the one match, because
// LoadPeers and OnPeerFound both search here before they add a peer.
std::shared_ptr<SyncPeer> BaseTransfer::FindSyncPeer(const PeerID& id) const {
    for (const std::shared_ptr<SyncPeer>& peer : peers_)
        if (peer->peer_id() == id) return peer;
    return nullptr;
}

// Rebuilds the peers from their stored records and drops the unusable, the expired and the
// repeated ones. Each record's place in the list goes to its peer as the index, and skipped
// records leave gaps: if the second of three has expired, the others get 0 and 2.
void BaseTransfer::LoadPeers(const BencodedList& stored) {
    // A negative setting counts as 0 days, and with 0 days a record last seen now or earlier is
    // already expired.
    const int64_t days = std::max<int32_t>(0, GetGeneralSettings().peer_expiration_days.load());
    const int64_t now = GetCachedWallSeconds();
    for (size_t i = 0; i < stored.GetCount(); ++i) {
        const BencodedDict* record = stored.GetDictAt(i);
        if (record == nullptr || !SyncPeer::IsStoredRecordUsable(*record)) {
            LogMessage(LOG_CORE, "SF[%s]: stored peer %d has no usable id, skipped",
                       TransferLogName().c_str(), static_cast<int32_t>(i));
            continue;
        }
        auto peer = std::make_shared<SyncPeer>(GetStateSettings(), *record, static_cast<int32_t>(i),
                                               this, GetSharedGeneralSettings());
        // The limit itself counts as expired: with 30 days a peer last seen exactly 2592000
        // seconds ago is dropped.
        if (now - peer->last_seen() >= days * 86400) continue;
        // Of two records with the same id the earlier one in the list stays.
        if (FindSyncPeer(peer->peer_id())) continue;
        if (!peer->name().empty())
            if (std::shared_ptr<SyncLogController> history = GetHistory())
                history->SetPeerName(peer->peer_id().ToByteVector(), peer->name());
        peers_.push_back(std::move(peer));
        SortPeers();
    }
}

// Writes the peers in priority order. LoadPeers passes a record's position on as the index, so the
// order written here decides the numbering of the next load.
void BaseTransfer::SavePeers(SyncSerializer& out) const {
    out.AppendToken(SyncSerializer::ListBegin);
    for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->Serialize(out);
    out.AppendToken(SyncSerializer::ListEnd);
}

// Puts the highest priority first. Peers of equal priority may swap places, as std::sort is not
// stable. It moves the elements of peers_, so it must not run inside a loop over them.
void BaseTransfer::SortPeers() {
    std::sort(peers_.begin(), peers_.end(),
              [](const auto& a, const auto& b) { return a->GetPriority() > b->GetPriority(); });
}

// Takes both the first sight of a peer and each later announcement of it. A known peer at an
// unchanged address just has its data and last-seen time refreshed; a new or moved one is also
// reported to the listeners and gets its state sync scheduled.
void BaseTransfer::OnPeerFound(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                               uint32_t version, const ByteVector& user_id, bool encrypted_peer) {
    CoreLock lock;
    LogMessage(LOG_DISCOVERY, "SF[%s] [%04X]: Found peer %H %A transport:%s version: %d.%d.%d",
               TransferLogName().c_str(), static_cast<uint32_t>(id.GetShortId()), id.bytes,
               &address, TransportName(static_cast<int32_t>(transport)),
               static_cast<int32_t>(version >> 24), static_cast<int32_t>((version >> 16) & 0xFF),
               static_cast<int32_t>(version & 0xFF));
    std::shared_ptr<SyncPeer> peer = FindSyncPeer(id);
    bool changed = false;
    if (peer) {
        // The old priority and the old address are both looked at before UpdateConnectionInfo
        // replaces the data they come from.
        const int32_t priority = peer->GetPriority();
        if (peer->address() != address) {
            // The next state sync asks the peer for its availability again.
            peer->set_last_availability_time(0);
            changed = true;
        }
        peer->UpdateConnectionInfo(address, static_cast<int32_t>(transport), version, user_id,
                                   encrypted_peer);
        if (peer->GetPriority() != priority) SortPeers();
    } else {
        // One past the greatest index in use: with 0, 2 and 5 taken the new peer gets 6.
        // Availability records are read in under a peer's index, so two peers sharing one would
        // mix up what each of them holds.
        int32_t index = 0;
        for (const auto& known : peers_) index = std::max(index, known->index() + 1);
        peer = std::make_shared<SyncPeer>(GetStateSettings(), id, index, this,
                                          GetSharedGeneralSettings());
        // Filled in before the sort, since connection data can change the priority that the sort
        // compares.
        peer->UpdateConnectionInfo(address, static_cast<int32_t>(transport), version, user_id,
                                   encrypted_peer);
        peers_.push_back(peer);
        SortPeers();
        ever_connected_ = true;
        changed = true;
    }
    peer->UpdateLastSeen();
    UpdateOnlinePeers();
    // CreateStateSyncTask creates nothing while the task thread or this device's own id is
    // missing, so a later announcement of the peer tries again.
    if (!peer->state_sync_task()) CreateStateSyncTask(peer);
    if (GetFolderState().GetScopeErrorCode(kPeersAccessErrorScope) == SE_FS_ACCESS_REVOKED)
        CheckAccessRevoked();
    if (changed) {
        listeners_.Notify(&SyncCoreListener::OnPeerConnected, this);
        listeners_.Notify(&SyncCoreListener::OnFolderPeerEvent, this, peer->peer_id(), 0, 0);
        ScheduleTask(peer->state_sync_task(), "OnPeerFound");
    }
}

// A tracker answer is passed to the folder state as an update without failed attempts, the
// counterpart of the list that OnTrackerError builds.
void BaseTransfer::OnTrackerPeers(const SockAddr& ipv4, const SockAddr& ipv6, uint32_t peers) {
    CoreLock lock;
    GetFolderState().UpdateTrackerWarning(ipv4, ipv6, {});
    listeners_.Notify(&SyncCoreListener::OnTrackerResult, this, ipv4, ipv6,
                      static_cast<int32_t>(peers));
}

// Turns the failures into attempts in ascending slot order, which is the order of the map. The
// listeners are not told here, just the folder state.
void BaseTransfer::OnTrackerError(
    const SockAddr& ipv4, const SockAddr& ipv6,
    const std::map<int32_t, std::pair<int32_t, std::string>>& errors) {
    CoreLock lock;
    std::vector<TrackerAttempt> attempts;
    for (const auto& [slot, failure] : errors)
        attempts.push_back(
            TrackerAttempt{slot, static_cast<SYNC_ERROR>(failure.first), failure.second});
    GetFolderState().UpdateTrackerWarning(ipv4, ipv6, attempts);
}

// The peer stays in peers_ with its index, and only its connection state is reset, so OnPeerFound
// can pick it up again. FinishStateSync also comes here for a peer with an invalid ACL, at times
// with the core lock already held, so that lock has to allow nesting.
void BaseTransfer::OnPeerLost(const PeerID& id) {
    CoreLock lock;
    LogMessage(LOG_DISCOVERY, "SF[%s] [%04X]: peer lost", TransferLogName().c_str(),
               static_cast<uint32_t>(id.GetShortId()));
    std::shared_ptr<SyncPeer> peer = FindSyncPeer(id);
    if (!peer) return;
    listeners_.Notify(&SyncCoreListener::OnPeerDisconnected, this);
    listeners_.Notify(&SyncCoreListener::OnFolderPeerEvent, this, id, 1, 0);
    peer->ResetConnectionState();
    ScheduleUpdatePeersStat("OnPeerLost");
    UpdateOnlinePeers();
}

// Acts on two codes and ignores the others. A compression mismatch concerns the one peer, while a
// refusal by the remote side may mean that the whole folder has lost its access.
void BaseTransfer::OnPeerError(const PeerID& id, const SockAddr& /*address*/,
                               TRANSPORT /*transport*/, int32_t code, const std::string& message) {
    CoreLock lock;
    std::shared_ptr<SyncPeer> peer = FindSyncPeer(id);
    if (code == SE_NET_TUNNEL_COMPRESSION_MISCONFIG) {
        // Retries may bring the same error again, so the listeners hear of it only when it differs
        // from the one the peer already has.
        if (peer && peer->error() != code) {
            peer->SetError(code, message);
            listeners_.Notify(&SyncCoreListener::OnPeerError, this, code);
            listeners_.Notify(&SyncCoreListener::OnFolderPeerEvent, this, id, 2, code);
        }
        return;
    }
    if (code != SE_ENC_FORBIDDEN_BY_REMOTE) return;
    LogMessage(LOG_CORE,
               "SF[%s]: Access to the peer \"%H\" has been denied, access certificate was "
               "revoked by the owner",
               TransferLogName().c_str(), id.bytes);
    // The error has to be set before CheckAccessRevoked runs, because that counts an online peer
    // without an error as proof that access still exists.
    if (peer && peer->error() != code) {
        peer->SetError(code, "Access denied. Certificate was revoked by the owner.");
        listeners_.Notify(&SyncCoreListener::OnPeerError, this, code);
        listeners_.Notify(&SyncCoreListener::OnFolderPeerEvent, this, id, 2, code);
    }
    if (GetFolderState().GetScopeErrorCode(kPeersAccessErrorScope) != SE_FS_ACCESS_REVOKED)
        CheckAccessRevoked();
}

// Moves the folder into or out of the revoked state. One online peer without an error is enough to
// keep or restore access. With one peer offline and another online but in error, none qualifies
// and the folder becomes revoked; an empty list ends the same way.
void BaseTransfer::CheckAccessRevoked() {
    CoreLock lock;
    const bool revoked =
        GetFolderState().GetScopeErrorCode(kPeersAccessErrorScope) == SE_FS_ACCESS_REVOKED;
    for (const std::shared_ptr<SyncPeer>& peer : peers_) {
        if (!peer->IsOnline() || peer->error() != 0) continue;
        if (revoked) ErSetError(kPeersAccessErrorScope, SE_NO_ERROR, false, std::string());
        return;
    }
    // Already recorded: the steps below run once for each change into the revoked state, not on
    // every refusal that follows.
    if (revoked) return;
    LogMessage(LOG_CORE, "SF[%s]: access to folder was revoked", TransferLogName().c_str());
    ErSetError(kPeersAccessErrorScope, SE_FS_ACCESS_REVOKED, false, std::string());
    NotifyPermissionChanged();
    StopDiscovery();
}

// ---------------------------------------------------------------------------
// Incoming streams

void BaseTransfer::OnIncomingConnection(const PeerID& id,
                                        const std::shared_ptr<TunnelledSocket>& stream) {
    CoreLock lock;
    streams_.OnIncomingConnection(id, stream);
}

// The peer takes its reference before the stream is accepted, as the local one ends with this
// function. Despite the label, the connection may bring any kind of folder message, which
// OnPeerMessage sorts by its "m" field.
void BaseTransfer::AcceptMessageStream(const std::shared_ptr<SyncPeer>& peer,
                                       const std::shared_ptr<TunnelledSocket>& stream) {
    auto connection = std::make_shared<PeerMessageConnection>(peer, this, "incoming merge",
                                                              GetSharedGeneralSettings());
    peer->AddConnection(connection);
    connection->AcceptIncoming(stream);
}

// ---------------------------------------------------------------------------
// What the incoming streams ask of the transfer

std::shared_ptr<SyncPeer> BaseTransfer::StreamsLink::FindStreamPeer(const PeerID& id) const {
    return owner_.FindSyncPeer(id);
}

void BaseTransfer::StreamsLink::AcceptMessageStream(
    const std::shared_ptr<SyncPeer>& peer, const std::shared_ptr<TunnelledSocket>& stream) {
    owner_.AcceptMessageStream(peer, stream);
}

const FolderKey* BaseTransfer::StreamsLink::GetStreamKey() const {
    return owner_.GetFolderKey();
}

// Gives the reason for a refusal, or null when files can be served. The pointer has to be tested
// before IsInitialized is called on it. The texts are literals, so the caller has nothing to free.
const char* BaseTransfer::StreamsLink::WhyNoFileService() const {
    if (!owner_.GetFolderState().CanTransfer()) return "load torrent failed: share can't seed";
    if (!owner_.files_controller_) return "load torrent failed: share has no fc";
    if (!owner_.files_controller_->IsInitialized()) return "load torrent failed: fc is loading";
    return nullptr;
}

std::shared_ptr<FileTransfer> BaseTransfer::StreamsLink::LoadTransferForLogin(
    const std::string& path, const FileVersionId& version, uint32_t peer_version) {
    return owner_.LoadTorrentForLogin(path, version, kFileTransferDirect, peer_version);
}

std::shared_ptr<TransferSettings> BaseTransfer::StreamsLink::GetStreamSettings() const {
    return owner_.GetStateSettings();
}

std::string BaseTransfer::StreamsLink::GetStreamsLogName() const {
    return owner_.TransferLogName();
}
