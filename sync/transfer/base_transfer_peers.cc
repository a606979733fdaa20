// The peers of a folder: the devices its discovery finds and loses, their
// refusals, and the streams they open to the folder.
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

constexpr ErrorScope kPeersAccessErrorScope = 2;

// The first bytes every file-transfer stream opens with, and the whole
// ident of a whole-file stream.
const char kDirectIdent[] = "\x13Plenwarden proto v3";
constexpr size_t kIdentSize = 20;
constexpr size_t kIdentPrefix = 5;
constexpr size_t kLoginHeader = kIdentSize + 4;

const char* TransportName(int32_t transport) {
    static const char* const kNames[] = {"relay", "tcp", "utp", "utp2", "utp3", "inproc"};
    return transport >= 0 && transport < 6 ? kNames[transport] : "unknown";
}

uint32_t ReadBE32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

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

std::shared_ptr<SyncPeer> BaseTransfer::FindSyncPeer(const PeerID& id) const {
    for (const std::shared_ptr<SyncPeer>& peer : peers_)
        if (peer->peer_id() == id) return peer;
    return nullptr;
}

void BaseTransfer::LoadPeers(const BencodedList& stored) {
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
        if (now - peer->last_seen() >= days * 86400) continue;
        if (FindSyncPeer(peer->peer_id())) continue;
        if (!peer->name().empty())
            if (std::shared_ptr<SyncLogController> history = GetHistory())
                history->SetPeerName(peer->peer_id().ToByteVector(), peer->name());
        peers_.push_back(std::move(peer));
        SortPeers();
    }
}

void BaseTransfer::SavePeers(SyncSerializer& out) const {
    out.AppendToken(SyncSerializer::ListBegin);
    for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->Serialize(out);
    out.AppendToken(SyncSerializer::ListEnd);
}

void BaseTransfer::SortPeers() {
    std::sort(peers_.begin(), peers_.end(),
              [](const auto& a, const auto& b) { return a->GetPriority() > b->GetPriority(); });
}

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
        int32_t index = 0;
        for (const auto& known : peers_) index = std::max(index, known->index() + 1);
        peer = std::make_shared<SyncPeer>(GetStateSettings(), id, index, this,
                                          GetSharedGeneralSettings());
        peer->UpdateConnectionInfo(address, static_cast<int32_t>(transport), version, user_id,
                                   encrypted_peer);
        peers_.push_back(peer);
        SortPeers();
        ever_connected_ = true;
        changed = true;
    }
    peer->UpdateLastSeen();
    UpdateOnlinePeers();
    if (!peer->state_sync_task()) CreateStateSyncTask(peer);
    if (GetFolderState().GetScopeErrorCode(kPeersAccessErrorScope) == SE_FS_ACCESS_REVOKED)
        CheckAccessRevoked();
    if (changed) {
        listeners_.Notify(&SyncCoreListener::OnPeerConnected, this);
        listeners_.Notify(&SyncCoreListener::OnFolderPeerEvent, this, peer->peer_id(), 0, 0);
        ScheduleTask(peer->state_sync_task(), "OnPeerFound");
    }
}

void BaseTransfer::OnTrackerPeers(const SockAddr& ipv4, const SockAddr& ipv6, uint32_t peers) {
    CoreLock lock;
    GetFolderState().UpdateTrackerWarning(ipv4, ipv6, {});
    listeners_.Notify(&SyncCoreListener::OnTrackerResult, this, ipv4, ipv6,
                      static_cast<int32_t>(peers));
}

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

void BaseTransfer::OnPeerError(const PeerID& id, const SockAddr& /*address*/,
                               TRANSPORT /*transport*/, int32_t code, const std::string& message) {
    CoreLock lock;
    std::shared_ptr<SyncPeer> peer = FindSyncPeer(id);
    if (code == SE_NET_TUNNEL_COMPRESSION_MISCONFIG) {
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
    if (peer && peer->error() != code) {
        peer->SetError(code, "Access denied. Certificate was revoked by the owner.");
        listeners_.Notify(&SyncCoreListener::OnPeerError, this, code);
        listeners_.Notify(&SyncCoreListener::OnFolderPeerEvent, this, id, 2, code);
    }
    if (GetFolderState().GetScopeErrorCode(kPeersAccessErrorScope) != SE_FS_ACCESS_REVOKED)
        CheckAccessRevoked();
}

void BaseTransfer::CheckAccessRevoked() {
    CoreLock lock;
    const bool revoked =
        GetFolderState().GetScopeErrorCode(kPeersAccessErrorScope) == SE_FS_ACCESS_REVOKED;
    for (const std::shared_ptr<SyncPeer>& peer : peers_) {
        if (!peer->IsOnline() || peer->error() != 0) continue;
        if (revoked) ErSetError(kPeersAccessErrorScope, SE_NO_ERROR, false, std::string());
        return;
    }
    if (revoked) return;
    LogMessage(LOG_CORE, "SF[%s]: access to folder was revoked", TransferLogName().c_str());
    ErSetError(kPeersAccessErrorScope, SE_FS_ACCESS_REVOKED, false, std::string());
    NotifyPermissionChanged();
    StopDiscovery();
}

// ---------------------------------------------------------------------------
// Incoming streams

BaseTransfer::StreamKind BaseTransfer::ClassifyStream(const BufferQueue& queue,
                                                      uint32_t* login_length) {
    uint8_t head[kLoginHeader];
    const size_t have = static_cast<size_t>(std::min<uint64_t>(queue.size(), sizeof head));
    if (have == 0 || !queue.Peek(head, have)) return StreamKind::kUndecided;
    // Any byte that differs from the file-transfer opening makes it a
    // message stream, whose first bytes are a length.
    const size_t prefix = std::min(have, kIdentPrefix);
    if (std::memcmp(head, kDirectIdent, prefix) != 0) return StreamKind::kMessages;
    if (have < kIdentPrefix) return StreamKind::kUndecided;
    const size_t ident = std::min(have, kIdentSize);
    if (std::memcmp(head, kDirectIdent, ident) != 0) return StreamKind::kPieces;
    if (have < kLoginHeader) return StreamKind::kUndecided;
    *login_length = ReadBE32(head + kIdentSize);
    // A login larger than any real one is not waited for.
    if (*login_length > kMaxDirectLoginBytes) return StreamKind::kDirect;
    return queue.size() >= kLoginHeader + *login_length ? StreamKind::kDirect
                                                        : StreamKind::kUndecided;
}

void BaseTransfer::OnIncomingConnection(const PeerID& id,
                                        const std::shared_ptr<TunnelledSocket>& stream) {
    CoreLock lock;
    if (!stream) return;
    if (!FindSyncPeer(id)) {
        LogMessage(LOG_NORMAL, "SF[%s]: PeerMessageConnection for unknown peer",
                   TransferLogName().c_str());
        stream->SetListener(nullptr);
        stream->Close();
        return;
    }
    SortStream(id, stream);
}

void BaseTransfer::SortStream(const PeerID& id, const std::shared_ptr<TunnelledSocket>& stream) {
    // Named once: clang's scope checker misreads a temporary made inside
    // one case of the switch below as alive in the others.
    const std::string name = TransferLogName();
    uint32_t login_length = 0;
    const StreamKind kind = ClassifyStream(stream->received(), &login_length);
    std::shared_ptr<SyncPeer> peer = FindSyncPeer(id);
    if (kind == StreamKind::kUndecided && peer && stream->state() < DataPipe::FAILED) {
        // Wait for the bytes that tell: a stream sorted early would be read
        // by the wrong protocol.
        stream->SetListener(pending_listener_.get());
        pending_streams_.push_back(PendingStream{id, stream, GetCachedSteadySeconds()});
        return;
    }
    if (kind == StreamKind::kUndecided || !peer) {
        stream->SetListener(nullptr);
        stream->Close();
        return;
    }
    switch (kind) {
        case StreamKind::kMessages:
            LogMessage(LOG_CORE, "SF[%s]: recognized incoming PeerMessageConnection", name.c_str());
            AcceptMessageStream(peer, stream);
            break;
        case StreamKind::kDirect:
            // One a file sent.
            DebugLog(LOG_CORE | LOG_DETAIL3, "SF[%s]: recognized incoming DirectTorrent connection",
                     name.c_str());
            AcceptDirectLogin(stream);
            break;
        case StreamKind::kPieces:
            stream->SetListener(nullptr);
            if (!transfer_streams_->AcceptPieces(peer, GetStateSettings(), stream)) {
                DebugLog(LOG_CORE, "SF[%s]: no piece transfers to take the stream", name.c_str());
                stream->Close();
            }
            break;
        case StreamKind::kUndecided:
            break;
    }
}

void BaseTransfer::OnPendingStreamChanged(TunnelledSocket* stream) {
    auto found =
        std::find_if(pending_streams_.begin(), pending_streams_.end(),
                     [stream](const auto& pending) { return pending.stream.get() == stream; });
    if (found == pending_streams_.end()) return;
    PendingStream pending = std::move(*found);
    pending_streams_.erase(found);
    pending.stream->SetListener(nullptr);
    if (pending.stream->state() >= DataPipe::FAILED) {
        pending.stream->Close();
        return;
    }
    SortStream(pending.peer, pending.stream);
}

void BaseTransfer::ExpirePendingStreams() {
    const int64_t now = GetCachedSteadySeconds();
    std::vector<PendingStream> expired;
    for (auto it = pending_streams_.begin(); it != pending_streams_.end();) {
        if (now - it->since < kIdentTimeoutSeconds) {
            ++it;
            continue;
        }
        expired.push_back(std::move(*it));
        it = pending_streams_.erase(it);
    }
    for (PendingStream& pending : expired) {
        LogMessage(LOG_CORE, "SF[%s] [%04X]: incoming stream sent no ident within %Ld seconds",
                   TransferLogName().c_str(), static_cast<uint32_t>(pending.peer.GetShortId()),
                   static_cast<long long>(kIdentTimeoutSeconds));
        pending.stream->SetListener(nullptr);
        pending.stream->Close();
    }
}

void BaseTransfer::AcceptMessageStream(const std::shared_ptr<SyncPeer>& peer,
                                       const std::shared_ptr<TunnelledSocket>& stream) {
    auto connection = std::make_shared<PeerMessageConnection>(peer, this, "incoming merge",
                                                              GetSharedGeneralSettings());
    peer->AddConnection(connection);
    connection->AcceptIncoming(stream);
}

void BaseTransfer::AcceptDirectLogin(const std::shared_ptr<TunnelledSocket>& stream) {
    const std::string name = TransferLogName();
    BufferQueue& queue = stream->received();
    auto refuse = [&stream] {
        stream->SetListener(nullptr);
        stream->Close();
    };
    const uint64_t buffered = queue.size();
    if (buffered < kLoginHeader) {
        LogMessage(LOG_CORE, "SF[%s]: unexpected packet size %Lu, want %d at least", name.c_str(),
                   static_cast<unsigned long long>(buffered), static_cast<int32_t>(kLoginHeader));
        refuse();
        return;
    }
    uint8_t header[kLoginHeader];
    queue.Read(header, sizeof header);
    const uint32_t length = ReadBE32(header + kIdentSize);
    if (queue.size() != length) {
        LogMessage(LOG_CORE, "SF[%s]: unexpected packet size %Lu, want %Lu", name.c_str(),
                   static_cast<unsigned long long>(queue.size()),
                   static_cast<unsigned long long>(length));
        refuse();
        return;
    }
    std::vector<uint8_t> bytes(length);
    queue.Read(bytes.data(), bytes.size());
    BencEntity login;
    const uint8_t* begin = bytes.data();
    const BencodedDict* dict =
        length != 0 && BencEntity::Parse(begin, &login, begin + bytes.size()) != nullptr
            ? login.AsDict()
            : nullptr;
    uint64_t peer_length = 0;
    if (dict == nullptr || !dict->Find("s") || !dict->Find("f") || !dict->Find("i") ||
        dict->GetString("p", &peer_length) == nullptr || peer_length != PeerID::kSize) {
        refuse();
        return;
    }
    const ByteVector share = dict->GetByteVector("s");
    const std::string path = dict->GetText("f");
    FileVersionId version(dict->GetByteVector("i"));
    version.signature = dict->GetByteVector("sig");
    const PeerID sender(dict->Find("p"));
    DebugLog(LOG_CORE | LOG_DETAIL3, "SF[%s]: got login - peer:%s share:%s file:\"%s\"",
             name.c_str(), sender.ToHex().c_str(), share.to_hex_string<std::string>().c_str(),
             path.c_str());
    const FolderKey* key = GetFolderKey();
    const std::shared_ptr<SyncFilesController>& controller = files_controller_;
    std::shared_ptr<SyncPeer> peer = FindSyncPeer(stream->remote_peer());
    const char* failure = nullptr;
    if (key == nullptr || key->GetId() != share) {
        failure = "load torrent failed: no such share id";
    } else if (!GetFolderState().CanTransfer()) {
        failure = "load torrent failed: share can't seed";
    } else if (!controller) {
        failure = "load torrent failed: share has no fc";
    } else if (!controller->IsInitialized()) {
        failure = "load torrent failed: fc is loading";
    } else if (!peer) {
        LogMessage(LOG_CORE, "SF[%s]: load torrent failed: unable to find peer %s", name.c_str(),
                   sender.ToHex().c_str());
        refuse();
        return;
    } else if (peer->encrypted_peer()) {
        failure = "encrypted session does not support direct torrents";
    }
    std::shared_ptr<FileTransfer> transfer;
    // No transfer for the login: the version asked for is gone here, as
    // happens for file after file while three devices pass each new file
    // on; a detail line, as the line before it says which version.
    const char* cannot_load = "load torrent failed: can't load";
    if (failure == nullptr) {
        transfer = LoadTorrentForLogin(path, version, kFileTransferDirect, peer->version());
        if (!transfer) failure = cannot_load;
    }
    if (failure == nullptr) {
        stream->SetListener(nullptr);
        if (transfer_streams_->AcceptDirect(*transfer, peer, stream)) return;
        failure = cannot_load;
    }
    if (failure == cannot_load) {
        DebugLog(LOG_CORE | LOG_DETAIL3, "SF[%s]: %s", name.c_str(), failure);
    } else {
        LogMessage(LOG_CORE, "SF[%s]: %s", name.c_str(), failure);
    }
    refuse();
}
