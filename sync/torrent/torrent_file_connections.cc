// The piece transfer's peer connections: outgoing ones it opens through the
// folder's discovery, accepted ones the peer wire hands over, both parked
// while the transfer loads or checks its file and taken once it can serve
// them, one connection per device, and the upkeep that closes idle ones;
// the reads that serve its peers' requests, and a peer's report that a
// piece it got from us was bad.
#include <algorithm>
#include <utility>

#include "sync/core/work/worker_pool.h"
#include "sync/discovery/peers_policy.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/folder_status/file_entry_error.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/torrent_connection.h"
#include "sync/torrent/torrent_file.h"
#include "sync/torrent/transfer_stream_opener.h"
#include "sync/util/util_helpers.h"

namespace {

// Routes each connection by the transfer's state: in LOAD or RECHECK it waits in
// pending_connections_, otherwise it is used at once, and ConnectPendingPeers empties the list
// later. OnTick closes idle connections and drops closed ones from the lists. Requests run from
// ReadChunk through a disk job to OnServingRead, which answers them and may pass a whole piece to
// IndexPiece. These steps share index_states_, where 0 is untouched, 1 is being read whole, 2 is
// being hashed and 3 is indexed; lazy_reads_ holds the requests waiting on state 1. A bad piece
// report is settled by hashing our own file again.
bool IsParkingState(BaseTorrentFile::State state) {
    return state == BaseTorrentFile::LOAD || state == BaseTorrentFile::RECHECK;
}

}  // namespace

// Closed connections stay in connections_ until OnTick erases them, so they are skipped here and
// do not block a new one. The result is a bare pointer that the list owns; pending_connections_ is
// not searched.
TorrentConnection* TorrentFile::FindConnectionTo(const PeerID& peer) const {
    for (const std::shared_ptr<TorrentConnection>& connection : connections_) {
        if (!connection->IsClosed() && connection->GetPeerId() == peer) return connection.get();
    }
    return nullptr;
}

bool TorrentFile::ConnectPeer(const PeerWirePeer& peer, TransferStreamOpener& discovery) {
    // An existing connection counts as success: the caller gets true and no second stream is
    // opened.
    if (FindConnectionTo(peer.id)) {
        Log("peer [%04X] already connected", static_cast<uint32_t>(peer.id.GetShortId()));
        return true;
    }
    std::shared_ptr<TunnelledSocket> stream = discovery.MakeStream();
    if (!stream || !discovery.OpenTunneledConnection(peer.id, stream)) {
        if (!pending_connections_.empty()) SetIdleUnloadAllowed(true);
        Log("failed to connect");
        return false;
    }
    auto connection = std::make_shared<PeerConnection>(GetSharedGeneralSettings());
    connection->StartOutgoing(peer, stream, this);
    // The parked flag has to be set before the Pump below. ConnectPendingPeers later releases only
    // outgoing connections whose read state is kParked.
    if (IsParkingState(GetStateValue())) {
        connection->SetParked(true);
        pending_connections_.push_back(connection);
        LogDetail("Add PC[%p] to pending - pending count: %u",
                  static_cast<const void*>(connection.get()),
                  static_cast<uint32_t>(pending_connections_.size()));
    }
    LogDetail("Opened outgoing PC[%p]", static_cast<const void*>(connection.get()));
    // A stream that opened at once is not announced again.
    connection->Pump();
    return true;
}

// True means the connection was taken over, not that it was accepted: a duplicate is cancelled in
// AddIncomingPeer and still yields true. Only null gives false.
bool TorrentFile::OnIncomingConnection(const std::shared_ptr<PeerConnection>& connection) {
    if (!connection) return false;
    AddIncomingPeer(connection);
    return true;
}

void TorrentFile::AddIncomingPeer(const std::shared_ptr<PeerConnection>& connection) {
    // A peer the policy does not allow is kept but made passive. This comes before the state
    // check, so that a parked connection carries the mark too.
    if (peers_policy_ && !peers_policy_->IsAllowed(connection->GetPeerInfo().id))
        connection->SetPassive(true);
    if (!IsParkingState(GetStateValue())) {
        SetIdleUnloadAllowed(true);
        if (FindConnectionTo(connection->GetPeerInfo().id)) {
            Log("peer %s already connected, cancel incoming connection",
                connection->GetName().c_str());
            // A null transfer tells the connection that it will not be served here; the accepted
            // case below passes this instead.
            connection->OnTorrentLoaded(nullptr);
            return;
        }
        connection->OnTorrentLoaded(this);
        return;
    }
    // No duplicate check is made while parking, so one device may have several entries here.
    // ConnectPendingPeers sorts that out.
    pending_connections_.push_back(connection);
    LogDetail("add PC[%p] from peer %s to pending - pending count: %u",
              static_cast<const void*>(connection.get()), connection->GetName().c_str(),
              static_cast<uint32_t>(pending_connections_.size()));
}

void TorrentFile::ConnectPendingPeers() {
    if (pending_connections_.empty()) return;
    // Taking a connection runs its read loop, which may reach back here.
    std::vector<std::shared_ptr<PeerConnection>> pending;
    // The swap empties the member list, so a nested call does not take the same connections twice,
    // and one parked during the loop does not grow the vector being walked.
    pending.swap(pending_connections_);
    for (const std::shared_ptr<PeerConnection>& connection : pending) {
        // Outgoing connections got this transfer in StartOutgoing, so they only need to be
        // unparked and pumped. OnTorrentLoaded is for incoming ones.
        if (!connection->IsIncoming()) {
            if (connection->GetReadState() == PeerConnection::kParked && !connection->IsClosed()) {
                connection->SetParked(false);
                connection->Pump();
            }
            continue;
        }
        const std::string& name = connection->GetName();
        // A connection that closed while parked is only logged; the last reference held here goes
        // with the local list.
        if (connection->IsClosed()) {
            Log("pending peer %s timed out, releasing with event", name.c_str());
        } else if (FindConnectionTo(connection->GetPeerInfo().id)) {
            // The lookup is repeated for each entry, because an earlier turn of this loop may have
            // connected the same device.
            Log("pending peer %s already connected, cancel incoming connection", name.c_str());
            connection->OnTorrentLoaded(nullptr);
        } else {
            LogDetail("connect pending peer %s", name.c_str());
            connection->OnTorrentLoaded(this);
        }
    }
    SetIdleUnloadAllowed(true);
}

void TorrentFile::OnTick() {
    // The inactivity check comes first and removal is tested after it, so a transfer that is
    // removed by then gets no further upkeep.
    if (!IsActive()) CheckInactivity();
    if (IsRemoved()) return;
    const std::shared_ptr<TransferSettings>& settings = GetSettings();
    // Both limits are in seconds, with 300 and 30 used when there are no settings.
    const int64_t inactive = settings ? settings->Get<int>(TS_peer_inactive_timeout) : 300;
    const int64_t synced = settings ? settings->Get<int>(TS_peer_inactive_synced_timeout) : 30;
    // Walks a copy, since Disconnect and the connection's OnTick may change connections_; the copy
    // also keeps each connection alive until the loop ends.
    const auto connections = connections_;
    for (const std::shared_ptr<TorrentConnection>& connection : connections) {
        if (connection->IsClosed() || !connection->IsLoggedIn()) continue;
        // The limit itself is still allowed: with 300, a connection idle for 300 seconds stays and
        // one idle for 301 is closed.
        if (GetCachedSteadySeconds() - connection->GetLastActivity() > inactive) {
            connection->Disconnect("Timeout due to inactivity", false);
            continue;
        }
        // This call may close the connection or refresh its activity, so both are read again
        // before CheckDone. With the fallback limits, 31 idle seconds lead to CheckDone but not to
        // a disconnect here.
        connection->OnTick();
        if (!connection->IsClosed() &&
            GetCachedSteadySeconds() - connection->GetLastActivity() > synced) {
            connection->CheckDone();
        }
    }
    std::erase_if(peers_, [](const auto& peer) { return peer->IsClosed(); });
    std::erase_if(connections_, [](const auto& peer) { return peer->IsClosed(); });
    std::erase_if(pending_connections_, [this](const std::shared_ptr<PeerConnection>& peer) {
        if (!peer->IsClosed()) return false;
        Log("Removing pending PC[%p]", static_cast<const void*>(peer.get()));
        return true;
    });
}

// ---------------------------------------------------------------------------
// Serving

FileStorageFileType TorrentFile::GetServingFileType() const {
    // Only a seeding transfer reads the original file; in every other state the data is in the
    // suffix file.
    return GetStateValue() == SEED ? kFileStorageOriginal : kFileStorageSuffix;
}

void TorrentFile::MarkPieceIndexed(uint64_t piece) {
    if (index_states_.size() != GetPieceCount()) index_states_.assign(GetPieceCount(), 0);
    // Pieces out of range or already in state 3 are ignored, so a repeated call does not raise
    // indexed_pieces_ twice.
    if (piece >= index_states_.size() || index_states_[piece] == 3) return;
    index_states_[piece] = 3;
    ++indexed_pieces_;
}

// Answers a request in one of three ways: by a plain read, by a read of the whole piece that also
// feeds the hasher, or by waiting on such a read already under way. Example: with a piece size of
// 1000, offset 2500 is byte 500 of piece 2.
void TorrentFile::ReadChunk(uint64_t offset, uint64_t length, ReadDone done) {
    const uint64_t piece_size = GetPieceSize();
    const uint64_t piece = piece_size != 0 ? offset / piece_size : 0;
    if (index_states_.size() != GetPieceCount()) index_states_.assign(GetPieceCount(), 0);
    const bool known = piece < index_states_.size();
    bool whole = false;
    // Only a request at the piece's first byte can start the whole read, because the buffer begins
    // at the requested offset. Other requests for an untouched piece are read plainly.
    if (lazy_indexing_ && known && offset % piece_size == 0 && index_states_[piece] == 0 &&
        GetEntryCopy().IsDownloaded(true)) {
        // The first request of a piece reads it whole: the piece is hashed
        // into the file's hash once, and what else is asked of it meanwhile
        // waits for this read.
        index_states_[piece] = 1;
        whole = true;
        length = std::max(length, GetPieceLength(piece));
    }
    if (known && !whole && index_states_[piece] == 1) {
        const uint64_t at = offset % piece_size;
        // The buffer starts at the piece, so the pointer is moved by the request's place in it:
        // 500 for offset 2500 above. Null is passed on unshifted when the read failed.
        lazy_reads_[piece].waiting.push_back([done, at](int32_t status, const uint8_t* data) {
            done(status, data ? data + at : nullptr);
        });
        return;
    }
    std::shared_ptr<DiskBuffer> buffer = AllocateDiskBuffer(length, GetBufferPool());
    if (!buffer) {
        // Back to 0, or later requests would wait for a read that was never queued.
        if (whole) index_states_[piece] = 0;
        done(ENOMEM, nullptr);
        return;
    }
    if (whole) {
        LazyRead& lazy = lazy_reads_[piece];
        lazy.buffer = buffer;
        // The starting request joins the list like the others. OnServingRead takes a whole read's
        // answers from there, so the job is given an empty done.
        lazy.waiting.push_back(std::move(done));
        done = nullptr;
    }
    const uint64_t lazy_piece = whole ? piece : kNoLazyPiece;
    // Fixed when the read is queued: the state may change before it ends, and OnServingRead must
    // judge an error by the file that was really read.
    const FileStorageFileType type = GetServingFileType();
    auto job = std::make_unique<ReadJob>(
        this,
        [this, buffer, done, lazy_piece, type](uint32_t error) {
            OnServingRead(buffer, done, lazy_piece, type, error);
        },
        offset, buffer, type);
    if (!QueueDiskJob(std::move(job))) {
        // Removed meanwhile: the requests are answered, nothing is stored.
        if (whole) index_states_[piece] = 0;
        // The answers run from a local list after the piece's record is gone, so one that asks
        // again does not join the dead read.
        std::vector<ReadDone> waiting;
        if (whole) {
            waiting.swap(lazy_reads_[piece].waiting);
            lazy_reads_.erase(piece);
        } else {
            waiting.push_back(done);
        }
        for (const ReadDone& answer : waiting) answer(ECANCELED, nullptr);
    }
}

void TorrentFile::OnServingRead(const std::shared_ptr<DiskBuffer>& buffer, const ReadDone& done,
                                uint64_t lazy_piece, FileStorageFileType type, uint32_t error) {
    const bool whole = lazy_piece != kNoLazyPiece;
    std::vector<ReadDone> waiting;
    if (whole) {
        auto it = lazy_reads_.find(lazy_piece);
        if (it != lazy_reads_.end()) {
            waiting.swap(it->second.waiting);
            lazy_reads_.erase(it);
        }
    } else {
        waiting.push_back(done);
    }
    // A waiting request is answered even once the transfer is removed, so
    // that it is not left pending.
    const int32_t status = IsRemoved() ? ECANCELED : static_cast<int32_t>(error);
    const uint8_t* data = status == 0 ? buffer->GetMemory() : nullptr;
    for (const ReadDone& answer : waiting) answer(status, data);
    // Tested again after the answers have run, since they call out of this class. Errors and
    // indexing no longer matter for a removed transfer.
    if (IsRemoved()) return;
    if (error != 0) {
        // Returns the piece to 0 so that a later request can read it whole again. The size is
        // checked because the table may have been rebuilt meanwhile.
        if (whole && lazy_piece < index_states_.size()) index_states_[lazy_piece] = 0;
        Log("ReadFile");
        // Only the requests this read answered fail: the rest of the file
        // is still served while it is checked again.
        if (type == kFileStorageOriginal) {
            RecheckServedFile(static_cast<int32_t>(error));
            return;
        }
        SetFileError(static_cast<int32_t>(error));
        return;
    }
    if (bytes_uploaded_ == 0) ClearServingErrors();
    if (whole && lazy_piece < index_states_.size()) IndexPiece(lazy_piece, buffer);
}

// Hashes a piece that was read whole on a worker, and counts it once that is done. While the state
// is 2, further requests for the piece get plain reads.
void TorrentFile::IndexPiece(uint64_t piece, const std::shared_ptr<DiskBuffer>& buffer) {
    index_states_[piece] = 2;
    if (!hasher_) {
        const int64_t size = GetEntryCopy().GetSize();
        hasher_ = std::make_shared<TorrentHasher>(GetSettings(), GetFolderKeyPtr(),
                                                  size > 0 ? static_cast<uint64_t>(size) : 0,
                                                  GetPieceSize());
    }
    // The job holds its own reference, because OnBadPieceChecked may reset hasher_ while the hash
    // is running.
    std::shared_ptr<TorrentHasher> hasher = hasher_;
    const uint64_t offset = piece * GetPieceSize();
    // The buffer can be longer than the piece, as ReadChunk keeps a longer request's length: of
    // 1500 bytes read for a piece of 1000, only 1000 are hashed.
    const uint64_t length = std::min<uint64_t>(buffer->GetSize(), GetPieceLength(piece));
    // The callbacks hold a bare this, so a reference is taken for the time the work is out. It is
    // released in done, or below if the work is not queued.
    AddFsRef();
    auto work = [hasher, buffer, offset, length] {
        hasher->HashBuffer(buffer->GetMemory(), length, offset);
    };
    auto indexed = [this, piece] {
        ++indexed_pieces_;
        index_states_[piece] = 3;
    };
    auto done = [this, indexed] {
        ReleaseFsRef();
        // This piece is not counted yet, hence the plus one: with 10 pieces and 9 counted, it is
        // the last. Its counting step is then handed to CompleteIndexing instead of being run
        // here.
        if (indexed_pieces_ + 1 == GetPieceCount()) {
            CompleteIndexing(indexed);
        } else {
            indexed();
        }
    };
    if (!RunOnFolderWorker(std::move(work), std::move(done))) {
        index_states_[piece] = 0;
        ReleaseFsRef();
    }
}

bool TorrentFile::RunOnFolderWorker(std::function<void()> work, std::function<void()> done) {
    std::shared_ptr<SyncFilesController> controller = GetController();
    std::shared_ptr<EntryJobServices> services = controller ? controller->GetServices() : nullptr;
    // The services hold the pool weakly, so it is locked for the call. A missing controller,
    // missing services or an expired pool all lead to the fallback.
    if (std::shared_ptr<WorkerPool> pool = services ? services->worker_pool.lock() : nullptr) {
        pool->RunAsync(std::move(work), std::move(done));
        return true;
    }
    // Without the folder's worker pool the work runs on the drive's.
    return QueueAnonJob(std::move(work), std::move(done));
}

void TorrentFile::ClearServingErrors() {
    SyncFileEntry* live = GetEntryRef().Get();
    if (live && GetController()) GetController()->Disk().SetFSError(live, 3, false);
}

void TorrentFile::OnBadPieceFromPeer(PeerConnection* connection, uint64_t piece) {
    if (piece >= GetPieceCount()) {
        // Nothing of ours to check: the peer's word alone changes nothing.
        Log("peer [%04X] reports bad piece %Lu past the end",
            connection ? static_cast<uint32_t>(connection->GetPeerId().GetShortId()) : 0u, piece);
        return;
    }
    // The callback captures the piece and not the connection, so the peer may be gone before the
    // hash is ready.
    QueueHashJob(
        piece * GetPieceSize(), GetPieceLength(piece), nullptr, GetServingFileType(),
        [this, piece](const ByteVector& hash, uint32_t error, const std::shared_ptr<DiskBuffer>&) {
            OnBadPieceChecked(piece, hash, error);
        });
}

void TorrentFile::OnBadPieceChecked(uint64_t piece, const ByteVector& hash, uint32_t error) {
    if (error != 0) {
        Log("Verify bad piece hash");
        SetFileEntryErrorInternal(MakePieceError(false, piece, error));
        return;
    }
    // A matching hash means our copy is good, and the report changes nothing.
    if (IsRemoved() || hash == GetPieces().GetHash(piece)) return;
    SyncFileEntry* live = GetEntryRef().Get();
    const std::shared_ptr<SyncFilesController>& controller = GetController();
    if (GetStateValue() == SEED) {
        // The file changed under us: what we serve is no longer what the
        // entry says.
        SetFileEntryErrorInternal(MakePieceError(false, piece, 2));
        if (live && controller) {
            // Set before the rescan is asked for, so that the flag is already on the entry when
            // the controller gets it.
            live->SetFlag(SyncFileEntry::kForceUpdate, true);
            controller->RescanEntry(*live);
        }
        return;
    }
    // A piece we do not hold is expected to differ from its hash, so no error is recorded for it.
    if (!HasPiece(piece)) {
        Log("badPiece request for missing piece %u", static_cast<uint32_t>(piece));
        return;
    }
    SetFileEntryErrorInternal(MakePieceError(false, piece, 2));
    if (live && controller) controller->Reports().NotifyEntryChanged(live);
    // Drops only this reference: a hash job still running keeps its own, and the next IndexPiece
    // makes a new hasher.
    hasher_.reset();
}
