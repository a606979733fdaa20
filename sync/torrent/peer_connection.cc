/*
 * Drives one peer connection as a state machine: socket events and calls from its owner enter
 * RunLoop, which repeats Step until input runs out or the connection closes. An outgoing
 * connection waits for the socket to open, sends its login and reads the reply; an incoming one
 * reads the login first, has a transfer found and answers once that is attached. Both then read
 * frames, which HandleMessage applies to the peer's bitfield and passes on to the transfer.
 * Disconnect takes back what the connection lent the transfer and takes effect only once.
 */
#include "sync/torrent/peer_connection.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "sync/core/profiler.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/torrent/base_torrent_file.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/speed_counter.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

PeerConnection::PeerConnection(std::shared_ptr<GeneralSettings> general)
    : general_(GeneralSettingsOrProcess(std::move(general))) {
    name_ = Strfmt_String("[0000] \"unknown-%p\"", static_cast<const void*>(this));
    LogLine("created");
}

PeerConnection::~PeerConnection() {
    if (!closed_) Disconnect("~PeerConnection", true);
    if (socket_) {
        socket_->SetListener(nullptr);
        socket_->Close();
    }
    LogLine("deleted");
}

// Choke messages on this connection are accepted and dropped in HandleMessage; the answer comes
// from the peer's wire record instead. Without a record the peer counts as not choking.
bool PeerConnection::IsPeerChoking() const {
    return peer_.wire && peer_.wire->IsChokedForFiles();
}

void PeerConnection::LogText(uint32_t detail, const std::string& text) const {
    DebugLog(LOG_PEERWIRE | detail, "PC[%p][%p] %s", static_cast<const void*>(this),
             static_cast<const void*>(torrent_), text.c_str());
}

void PeerConnection::SetPeer(PeerWirePeer peer) {
    peer_ = std::move(peer);
    name_ = Strfmt_String("[0x%04X] \"%s\"", static_cast<uint32_t>(peer_.id.GetShortId()),
                          peer_.display_name.c_str());
}

// Needs the connection to be owned by a shared_ptr already, since the transfer is handed one. The
// bitfield is sized first: 33 pieces take (33 + 31) / 32 * 4 = 8 bytes, so the transfer can work
// on whole words.
void PeerConnection::AttachTorrent(PeerWireTransfer* transfer) {
    torrent_ = transfer;
    piece_count_ = transfer->GetPieceCount();
    // Whole 32-bit words, zero-filled, like the transfer's own bitfields.
    bitfield_.assign((piece_count_ + 31) / 32 * 4, 0);
    reader_.SetPieceCount(piece_count_);
    transfer->AttachConnection(shared_from_this());
    // The queue size is only ever raised here: first to the floor, then to the peer's known speed,
    // capped by the setting. A negative setting counts as zero and so leaves the floor in force.
    queue_bytes_ = std::max(queue_bytes_, FloorBytes());
    const uint64_t speed = transfer->GetPeerDownSpeed(peer_);
    const uint64_t max_queue = static_cast<uint64_t>(std::max(0, general_->peer_max_queue.load()));
    queue_bytes_ = std::max(queue_bytes_, std::min(speed, max_queue));
}

// Sends nothing yet. The login goes out when Step finds the socket open, after a socket event or a
// call to Pump.
void PeerConnection::StartOutgoing(PeerWirePeer peer, std::shared_ptr<TunnelledSocket> socket,
                                   PeerWireTransfer* transfer) {
    socket_ = std::move(socket);
    socket_->SetListener(this);
    state_ = kCreated;
    incoming_ = false;
    SetPeer(std::move(peer));
    AttachTorrent(transfer);
    connecting_ = true;
}

void PeerConnection::AcceptIncoming(PeerWirePeer peer, std::shared_ptr<TunnelledSocket> socket,
                                    LoginCallback on_login) {
    socket_ = std::move(socket);
    socket_->SetListener(this);
    state_ = kWaitLogin;
    incoming_ = true;
    on_login_ = std::move(on_login);
    SetPeer(std::move(peer));
    // What arrived before the listener was set waits in the stream.
    TunnelledSocket* stream = socket_.get();
    // Data is handled before the state, so that a login which arrived on a stream that has since
    // closed is still read; the state check then notices a close that happened before the listener
    // was set.
    OnDataReceived(stream);
    if (!closed_) OnStateChanged(stream);
}

// Answers a login that has been waiting in kWaitTorrent; null means that no transfer was found.
// The login sent here is the reply the peer waits for, and sending it can itself end the
// connection when the file's hash does not fit the older handshake.
void PeerConnection::OnTorrentLoaded(PeerWireTransfer* transfer) {
    if (closed_) return;
    if (!transfer) {
        Disconnect("No such torrent", true);
        return;
    }
    AttachTorrent(transfer);
    SendLogin();
    if (closed_) return;
    LogLine("Loaded torrent");
    state_ = kTorrentLoaded;
    RunLoop();
}

void PeerConnection::Pump() {
    RunLoop();
}

void PeerConnection::RunLoop() {
    // The callbacks below may drop the last other reference.
    std::shared_ptr<PeerConnection> keep = shared_from_this();
    while (!closed_ && Step()) {
    }
}

void PeerConnection::OnDataReceived(TunnelledSocket*) {
    if (closed_) return;
    // The "Synced" timeout in CheckDone counts from here, or from the sending of our login.
    last_activity_ = GetCachedSteadySeconds();
    RunLoop();
}

void PeerConnection::OnStateChanged(TunnelledSocket* stream) {
    if (closed_) return;
    if (stream->state() == DataPipe::FAILED || stream->state() == DataPipe::CLOSED) {
        // A login the peer closed before any answer (it holds another
        // version than the one asked for) fails too: the failure counts
        // against that version for this peer, so that the file waits for
        // the version a merge brings instead of being asked for again and
        // again.
        Disconnect("closed virtual socket", true);
        return;
    }
    RunLoop();
}

// Does one step. True asks RunLoop to call again at once, also after a disconnect, where the loop
// ends on the closed flag; false means that nothing more can happen until new data, a state change
// or an outside call.
bool PeerConnection::Step() {
    switch (state_) {
        case kCreated:
            state_ = kWaitOpen;
            return true;
        case kWaitOpen:
            if (!torrent_ || socket_->state() != DataPipe::OPEN) return false;
            connecting_ = false;
            SendLogin();
            if (closed_) return false;
            state_ = kWaitReply;
            // The reply may already be in the receive buffer, so it is tried at once.
            [[fallthrough]];
        case kWaitReply:
        case kWaitLogin:
            if (!ReadLogin()) return false;
            if (state_ == kWaitReply) {
                OnHandshakeCompleted();
                return true;
            }
            if (state_ == kWaitLogin) {
                // Set before the lookup, because OnTorrentLoaded may run inside these calls and
                // move the state on to kTorrentLoaded; setting it afterwards would undo that and
                // leave the connection waiting. Such a nested call runs its own loop, so this one
                // can stop.
                state_ = kWaitTorrent;
                if (on_login_)
                    on_login_(shared_from_this());
                else if (reader_.IsLoginV2())
                    LoadTorrentByPath();
                else
                    FindTorrentByHash();
            }
            return false;
        case kTorrentLoaded:
            OnHandshakeCompleted();
            SendPeers();
            return true;
        case kParked:
            return false;
        case kWaitTorrent:
            // A peer waits for the answer to its login before it sends
            // more: what it sends meanwhile is held, and held only so far.
            if (socket_->received().size() > PeerWire::kMaxControlFrameLength)
                Disconnect("Bad Packet", true);
            return false;
        case kReadLength:
        case kReadFrame:
            break;
    }
    ByteVector frame;
    switch (reader_.ReadFrame(socket_->received(), &frame)) {
        case PeerWireReader::Status::kNeedMore:
            state_ = reader_.HasFrameLength() ? kReadFrame : kReadLength;
            // Reached only when no complete frame is left in the buffer, so new requests are made
            // and served after all messages that have arrived were taken into account.
            IdleWork();
            return false;
        case PeerWireReader::Status::kError:
            Disconnect(reader_.GetError(), true);
            return true;
        case PeerWireReader::Status::kFrame:
        case PeerWireReader::Status::kLogin:
            break;
    }
    state_ = kReadFrame;
    if (!HandleMessage(frame)) {
        Disconnect("Bad Packet", true);
        return true;
    }
    // The message may have closed the connection, whose state is then left alone.
    if (!closed_) state_ = kReadLength;
    return true;
}

// True only once a whole login has been read. False covers both a login still incomplete and one
// that was refused, where the connection is already closed.
bool PeerConnection::ReadLogin() {
    switch (reader_.ReadLogin(socket_->received())) {
        case PeerWireReader::Status::kNeedMore:
            return false;
        case PeerWireReader::Status::kError:
            Disconnect(reader_.GetError(), true);
            return false;
        case PeerWireReader::Status::kLogin:
        case PeerWireReader::Status::kFrame:
            break;
    }
    if (reader_.IsLoginV2()) {
        const PeerWire::Login& login = reader_.GetLogin();
        LogLine("got login - info:%O file:\"%s\"", &login.version.hash, login.path.c_str());
    } else {
        LogLine("Read Login Packet v1");
    }
    return true;
}

void PeerConnection::LoadTorrentByPath() {
    PeerWireRecord* folder = peer_.wire.get();
    if (!folder || !folder->CanFolderTransfer()) {
        Disconnect("No such torrent", true);
        return;
    }
    std::shared_ptr<SyncFilesController> controller = folder->GetFolderFilesController();
    if (!controller) {
        LogFault("load torrent failed: share has no fc");
        Disconnect("No such torrent", true);
        return;
    }
    const PeerWire::Login& login = reader_.GetLogin();
    // The path is the peer's: it names an entry of the folder's tree, never
    // a place of its own choosing.
    if (!FolderEntryTrees::IsAcceptablePath(login.path, false)) {
        LogFault("load torrent failed: path \"%s\" is not inside the folder", login.path.c_str());
        Disconnect("No such torrent", true);
        return;
    }
    TransferLoginRequisites requisites;
    requisites.info_hash = login.version.hash;
    requisites.signature = login.version.signature;
    // The transfer made for the file may end the connection meanwhile.
    std::shared_ptr<PeerConnection> keep = shared_from_this();
    std::shared_ptr<FileTransfer> transfer = controller->GetTransferGate().LoadForPath(
        login.path, requisites, kFileTransferPieces, peer_.encrypted ? 2 : 0, peer_.version);
    // Closing during the load has also dropped the peer record that the folder pointer above
    // refers to; only the controller, held by its own reference, is still usable here.
    if (closed_) return;
    // A transfer of another class casts to null, which is handled as not found.
    OnTorrentFound(dynamic_cast<BaseTorrentFile*>(transfer.get()), *controller);
}

void PeerConnection::FindTorrentByHash() {
    PeerWireRecord* folder = peer_.wire.get();
    std::shared_ptr<SyncFilesController> controller =
        folder && folder->CanFolderTransfer() ? folder->GetFolderFilesController() : nullptr;
    if (!controller) {
        Disconnect("No such torrent", true);
        return;
    }
    // Only a transfer already loaded is offered to the older handshake.
    const ByteVector& hash = reader_.GetHandshake().file_hash;
    SyncFileEntry* entry = hash.empty() ? nullptr : controller->Trees().FindEntryByFileHash(hash);
    std::shared_ptr<FileTransfer> transfer =
        entry ? controller->Reports().GetFileTransfers().FindByEntry(*entry) : nullptr;
    OnTorrentFound(dynamic_cast<BaseTorrentFile*>(transfer.get()), *controller);
}

// Common end of both lookups. It checks the kind of transfer and the peer's right to read, then
// offers the connection to the transfer.
void PeerConnection::OnTorrentFound(BaseTorrentFile* torrent,
                                    const SyncFilesController& controller) {
    if (closed_) return;
    if (!torrent || torrent->GetKind() != kFileTransferPieces) {
        Disconnect("No such torrent", true);
        return;
    }
    const FolderKey* key = controller.GetFolderKey();
    if (key && key->IsManaged()) {
        // A managed folder serves only the users its access list lets read.
        const std::shared_ptr<FolderACL>& acl =
            static_cast<const ManagedFolderKey*>(key)->GetFolderACL();
        // A missing peer record or access list refuses the peer just as a missing right does.
        if (!peer_.wire || !acl || !acl->HasValidAccess(peer_.wire->GetUserIdBytes())) {
            LogFault("load torrent failed: peer has no access to the folder");
            // The refused connection will not use the transfer, so it is allowed to unload when
            // idle.
            torrent->SetIdleUnloadAllowed(true);
            Disconnect("No such torrent", true);
            return;
        }
    }
    // A transfer that does not take the connection leaves nothing to wait
    // for.
    if (!torrent->OnIncomingConnection(shared_from_this()) && !closed_)
        Disconnect("No such torrent", true);
}

// Meaningful only after ReadLogin has succeeded. One half is filled: path and version for a login
// by path, file hash and peer id for the older handshake.
PeerLogin PeerConnection::GetLogin() const {
    PeerLogin login;
    login.by_path = reader_.IsLoginV2();
    if (login.by_path) {
        login.path = reader_.GetLogin().path;
        login.version = reader_.GetLogin().version;
    } else {
        login.file_hash = reader_.GetHandshake().file_hash;
        login.peer = reader_.GetHandshake().peer_id;
    }
    return login;
}

// Serves both directions: it opens an outgoing connection and answers an incoming one. The form
// depends on the peer's version, not on the form of login the peer used.
void PeerConnection::SendLogin() {
    last_activity_ = GetCachedSteadySeconds();
    if (PeerVersion::SupportsLoginByPath(peer_.version)) {
        PeerWire::Login login = torrent_->GetLogin(peer_);
        if (PeerVersion::IsAtLeast_2_7(peer_.version)) {
            // Peers from 2.7 on are sent no ids. They are cleared before the log line, which
            // therefore shows what is really sent.
            login.peer_id.clear();
            login.folder_id.clear();
        }
        LogLine("send login - peer:%O share:%O info:%O file:\"%s\"", &login.peer_id,
                &login.folder_id, &login.version.hash, login.path.c_str());
        Send(PeerWire::WriteLogin(PeerWire::Ident::kV2, login));
        return;
    }
    const ByteVector hash = torrent_->GetFileHash();
    const ByteVector handshake = PeerWire::WriteHandshakeV1(hash, torrent_->GetOwnPeerId());
    // The writer returns nothing when the hash does not fit, for instance one of 32 bytes. The
    // disconnect is not marked as failed, unlike that for a file the peer asked for and did not
    // get.
    if (handshake.empty()) {
        // The older handshake has room for 20 bytes of hash only; naming a
        // prefix would ask the peer for another file.
        LogMessage(LOG_PEERWIRE,
                   "PC[%p][%p] a file hash of %z bytes cannot be named to a peer before 2.5.0",
                   static_cast<const void*>(this), static_cast<const void*>(torrent_),
                   static_cast<uint64_t>(hash.size()));
        Disconnect("No such torrent", false);
        return;
    }
    Send(handshake);
}

// Runs once our login has been sent and the peer's has been read. From here on changes to the
// bitfield also update our interest, and the next bytes are read as frames.
void PeerConnection::OnHandshakeCompleted() {
    handshake_done_ = true;
    LogLine("Handshake completed");
    SendExtensionHandshake();
    SendBitfield();
    state_ = kReadLength;
}

// Copies the bytes into a span allocated by the socket, so the caller's buffer may go at once.
// Without a socket or with nothing to send it does nothing, which lets callers pass on an empty
// result.
void PeerConnection::Send(const ByteVector& bytes) {
    if (!socket_ || bytes.empty()) return;
    ArenaSpan span = socket_->AllocateSpan(bytes.size());
    memcpy(span.data(), bytes.data(), bytes.size());
    socket_->Send(std::move(span));
}

void PeerConnection::SendExtensionHandshake() {
    // A size of -1 tells the peer that we hold no metadata yet.
    Send(PeerWire::WriteExtensionHandshake(
        torrent_->IsMetadataLoaded() ? torrent_->GetMetadataSize() : -1));
}

void PeerConnection::SendBitfield() {
    const uint64_t have = torrent_->GetHaveCount();
    const uint64_t count = torrent_->GetPieceCount();
    // Of 10 pieces, 0 held sends "have none", 10 sends "have all", and 4 sends the bitfield, or
    // "have none" if partial files are not seeded. Testing for zero first makes a transfer with no
    // known pieces say "none", although 0 >= 0 would also pass the second test.
    if (have == 0 || (have < count && !torrent_->SeedsPartialFiles())) {
        Send(PeerWire::WriteFrame(PeerWire::kHaveNone, nullptr, 0));
    } else if (have >= count) {
        Send(PeerWire::WriteFrame(PeerWire::kHaveAll, nullptr, 0));
    } else {
        Send(PeerWire::WriteBitfield(torrent_->GetHaveBits(), count));
    }
}

// Announces a piece at most once to this peer. Bits run from the lowest up, so piece 10 is bit 2
// (0x04) of byte 1. The record grows with the piece count, which can still be zero when the
// connection starts.
void PeerConnection::SendHave(uint64_t piece) {
    if (closed_ || !torrent_ || piece >= piece_count_) return;
    if (have_sent_.size() < PeerWire::BitfieldBytes(piece_count_))
        have_sent_.resize(PeerWire::BitfieldBytes(piece_count_), 0);
    uint8_t& byte = have_sent_[piece / 8];
    const uint8_t bit = static_cast<uint8_t>(1u << (piece % 8));
    if (byte & bit) return;
    byte |= bit;
    if (torrent_->SeedsPartialFiles())
        Send(PeerWire::WriteIndexMessage(PeerWire::kHave, static_cast<uint32_t>(piece)));
}

void PeerConnection::SendBadPiece(uint64_t piece) {
    if (closed_) return;
    LogFault("Bad piece %z", piece);
    Send(PeerWire::WriteIndexMessage(PeerWire::kBadPiece, static_cast<uint32_t>(piece)));
}

void PeerConnection::IdleWork() {
    MaybeRequestMetadata();
    RequestMore();
    if (!request_queue_.empty()) ProcessPeerRequest();
}

// False means a malformed or unacceptable message and makes Step disconnect with "Bad Packet";
// messages that are merely of no use here return true. Parsing checks indexes against the current
// piece count, so the bitfield can be indexed without a further check.
bool PeerConnection::HandleMessage(const ByteVector& frame) {
    if (!torrent_) return false;
    PeerWire::Message message;
    if (!PeerWire::ParseMessage(frame.data(), frame.size(), piece_count_, &message)) return false;
    switch (message.id) {
        case PeerWire::kChoke:
        case PeerWire::kUnchoke:
        case PeerWire::kInterested:
        case PeerWire::kNotInterested:
        case PeerWire::kPort:
            return true;
        case PeerWire::kHave:
            return OnHave(message.index);
        case PeerWire::kBitfield:
            // The old bits are withdrawn before they are overwritten, as OnBitfieldChanged adds
            // the new ones. In the other order the old pieces would stay counted as available and
            // the new ones would be subtracted.
            torrent_->AddPeerAvailability(bitfield_, -1);
            PeerWire::ReadBitfield(message.data, piece_count_, &bitfield_);
            // Back to whole words, which the transfer's availability counting is given everywhere
            // else.
            bitfield_.resize((piece_count_ + 31) / 32 * 4, 0);
            torrent_->UpdatePeerFileInfo(peer_, CountBits(), &bitfield_);
            OnBitfieldChanged(CountBits());
            return true;
        case PeerWire::kHaveAll:
            torrent_->UpdatePeerFileInfo(peer_, piece_count_, nullptr);
            // Remembered so that pieces which become known later are taken as held too; see
            // OnPieceCountChanged.
            peer_is_seed_ = true;
            torrent_->AddPeerAvailability(bitfield_, -1);
            std::fill(bitfield_.begin(), bitfield_.end(), 0xFF);
            ClearSpareBits();
            OnBitfieldChanged(piece_count_);
            return true;
        case PeerWire::kHaveNone:
            torrent_->AddPeerAvailability(bitfield_, -1);
            torrent_->UpdatePeerFileInfo(peer_, 0, nullptr);
            peer_is_seed_ = false;
            std::fill(bitfield_.begin(), bitfield_.end(), 0);
            OnBitfieldChanged(0);
            return true;
        case PeerWire::kExtended:
            return OnExtended(message);
        case PeerWire::kBadPiece:
            LogFault("got bad piece %u", message.index);
            torrent_->OnBadPieceFromPeer(this, message.index);
            return true;
        case PeerWire::kPeers:
            return OnPeers(message);
        case PeerWire::kFileInfo:
            return OnFileInfo(message);
        default:
            return OnDataMessage(message);
    }
}

bool PeerConnection::OnHave(uint32_t index) {
    // The reader refused an index at or past the piece count.
    uint8_t& byte = bitfield_[index / 8];
    const uint8_t bit = static_cast<uint8_t>(1u << (index % 8));
    // A repeated announcement is ignored: counting it again would raise both the availability and
    // have_count_ above what the peer holds, and CheckDone could then take it for a seed.
    if (byte & bit) {
        LogLine("Got Bad Have %d", static_cast<int32_t>(index));
        return true;
    }
    byte |= bit;
    torrent_->OnPeerHave(index);
    // One new piece can only raise interest, so testing it alone saves the scan of all pieces in
    // UpdateInterest.
    if (!interested_ && torrent_->IsDownloading() && torrent_->IsRequestable(index))
        SetInterested(true);
    // The count is raised only further down, hence the + 1 here.
    torrent_->UpdatePeerFileInfo(peer_, have_count_ + 1, &bitfield_);
    recent_haves_.push_back(index);
    if (recent_haves_.size() > kRecentHaves) recent_haves_.pop_front();
    ++have_count_;
    // Comes last because it may disconnect, which clears the transfer pointer and the bitfield.
    CheckDone();
    return true;
}

// Adds the new bitfield to the availability counts; a caller that replaces an earlier one must
// have withdrawn it first. The count is stored before CheckDone, which compares it with the piece
// count.
void PeerConnection::OnBitfieldChanged(uint64_t count) {
    torrent_->AddPeerAvailability(bitfield_, +1);
    if (handshake_done_) UpdateInterest();
    have_count_ = count;
    CheckDone();
}

bool PeerConnection::OnExtended(const PeerWire::Message& message) {
    PeerWire::Extension extension;
    if (!PeerWire::ParseExtension(message.data, message.size, &extension)) return false;
    if (extension.kind == PeerWire::ExtensionKind::kMetadata) {
        OnMetadataMessage(extension);
        return true;
    }
    if (extension.kind != PeerWire::ExtensionKind::kHandshake) return true;
    const PeerWire::ExtensionHandshake handshake =
        PeerWire::ReadExtensionHandshake(extension.dict, peer_queue_limit_);
    if (handshake.metadata_size > 0) {
        // A size that the transfer refuses ends the connection as a bad packet. Sizes of zero or
        // below mean that the peer has no metadata to give, and are not offered.
        if (!torrent_->OfferMetadataSize(static_cast<uint64_t>(handshake.metadata_size)))
            return false;
        peer_has_metadata_ = true;
    }
    peer_queue_limit_ = handshake.request_queue;
    peer_max_request_ = handshake.max_request;
    if (handshake.has_metadata_id) metadata_ext_id_ = handshake.metadata_id;
    return true;
}

// Clears the bits past the last piece. With 10 pieces in 4 bytes, bytes 2 and 3 become zero and
// byte 1 is masked with 0xFF >> 6 = 0x03, which keeps pieces 8 and 9. A count divisible by 8 has
// no partial byte, and with 32 pieces the index would even lie past the end.
void PeerConnection::ClearSpareBits() {
    const uint64_t bytes = bitfield_.size();
    for (uint64_t i = PeerWire::BitfieldBytes(piece_count_); i < bytes; ++i) bitfield_[i] = 0;
    if (piece_count_ % 8 && PeerWire::BitfieldBytes(piece_count_) <= bytes)
        bitfield_[piece_count_ / 8] &= static_cast<uint8_t>(0xFF >> (8 - piece_count_ % 8));
}

// Counts whole bytes, so the spare bits must be zero: 10 pieces in 4 bytes of 0xFF would count as
// 32.
uint64_t PeerConnection::CountBits() const {
    uint64_t count = 0;
    for (uint8_t byte : bitfield_) count += static_cast<uint64_t>(std::popcount(byte));
    return count;
}

// Stops at the first piece that the peer has and the transfer could ask for, but walks through
// every piece when there is none.
bool PeerConnection::PeerHasRequestable() const {
    for (uint64_t piece = 0; piece < piece_count_; ++piece)
        if ((bitfield_[piece / 8] >> (piece % 8) & 1) && torrent_->IsRequestable(piece))
            return true;
    return false;
}

void PeerConnection::OnPieceCountChanged() {
    if (closed_ || !torrent_) return;
    piece_count_ = torrent_->GetPieceCount();
    reader_.SetPieceCount(piece_count_);
    // A peer may say "have all" while the piece count is still zero, which leaves an empty
    // bitfield. When the count becomes 10, the 4 new bytes are filled with 0xFF and then trimmed
    // to 10 bits; for any other peer they start at zero.
    bitfield_.resize((piece_count_ + 31) / 32 * 4, peer_is_seed_ ? 0xFF : 0);
    ClearSpareBits();
    if (handshake_done_) SendExtensionHandshake();
    const uint64_t count = CountBits();
    torrent_->AddPeerAvailability(bitfield_, +1);
    if (handshake_done_) UpdateInterest();
    have_count_ = count;
    CheckDone();
}

void PeerConnection::UpdateInterest() {
    if (closed_ || !torrent_) return;
    // Requests still under way keep the interest up even when nothing further can be asked for.
    SetInterested(torrent_->IsDownloading() && (HasPendingRequests() || PeerHasRequestable()));
}

// Reports changes only. The second argument is true for lost interest, as it is in Disconnect, but
// here with no failure and no reason.
void PeerConnection::SetInterested(bool interested) {
    if (interested == interested_) return;
    interested_ = interested;
    LogLine("interested: %s", interested ? "true" : "false");
    torrent_->OnPeerConnectionChanged(peer_, !interested, false, std::string(), false);
}

// Ends a connection on which neither side has anything left to give. It may clear torrent_, so
// callers do it as their last step.
void PeerConnection::CheckDone() {
    if (closed_ || !torrent_) return;
    const bool metadata = torrent_->IsMetadataLoaded();
    // While only one side has the metadata it can still be passed across, so the connection stays.
    if (peer_has_metadata_ != metadata) return;
    if (torrent_->GetHaveCount() == piece_count_ && have_count_ == piece_count_ &&
        (metadata || !torrent_->IsHashRequired())) {
        Disconnect("Is seed", false);
        return;
    }
    // Both sides hold the same pieces, say 0 to 3 of 10, so neither can help the other now. As
    // either may still get more from elsewhere, the connection ends only after a quiet time; bytes
    // missing from our own bitfield read as zero.
    const ByteVector& mine = torrent_->GetHaveBits();
    const uint64_t bytes = PeerWire::BitfieldBytes(piece_count_);
    for (uint64_t i = 0; i < bytes; ++i) {
        const uint8_t own = i < mine.size() ? mine[i] : 0;
        if (own != bitfield_[i]) return;
    }
    if (GetCachedSteadySeconds() - last_activity_ > torrent_->GetSyncedTimeout())
        Disconnect("Synced", false);
}

void PeerConnection::OnTick() {
    if (closed_ || !torrent_) return;
    LogLine("pending:%z requests:%z unwirtten:%z", static_cast<uint64_t>(pending_.size()),
            static_cast<uint64_t>(request_queue_.size()), static_cast<uint64_t>(unwritten_.size()));
    // Empty samples while profiling is off.
    Profiler::EndMeasure(Profiler::BeginMeasure(ProfilerMessage::kPeerRequestQueue),
                         request_queue_.size());
    Profiler::EndMeasure(Profiler::BeginMeasure(ProfilerMessage::kPeerPendingData),
                         pending_.size());
    MaybeRequestMetadata();
    UpdateInterest();
    RequestMore();
    CheckMetadataTimeout();
    // The calls above may have disconnected, which clears torrent_ and the peer's records.
    if (closed_ || !torrent_) return;
    if (peer_.speed) peer_.speed->Update();
    if (!request_queue_.empty()) ProcessPeerRequest();
    if (queue_bytes_ == 0) queue_bytes_ = FloorBytes();
}

// Each later call returns at once, including one made from a callback below, because the closed
// flag is set before anything else happens. Only the first reason is kept.
void PeerConnection::Disconnect(const std::string& reason, bool failed) {
    if (closed_) return;
    // The transfer may let go of its reference while it hears of the end.
    std::shared_ptr<PeerConnection> keep = weak_from_this().lock();
    closed_ = true;
    disconnect_reason_ = reason;
    if (!reason.empty()) {
        // One a connection, as the connection's other lines.
        DebugLog(LOG_PEERWIRE | LOG_DETAIL3, "PC[%p][%p] disconnect - reason: \"%s\", error: %d)",
                 static_cast<const void*>(this), static_cast<const void*>(torrent_), reason.c_str(),
                 socket_ ? socket_->error().code : 0);
    }
    connecting_ = false;
    request_queue_.clear();
    handshake_done_ = false;
    if (torrent_) {
        // Worked out before the requests are released, since afterwards none would be pending. It
        // is true when a socket error cut off requests under way.
        const bool disconnect = HasPendingRequests() && socket_ && socket_->error().code != 0;
        ReleaseMetadataRequests();
        // Each request goes back to the transfer, which would otherwise go on counting it as asked
        // of this peer.
        for (const ChunkID& chunk : pending_) torrent_->OnRequestReleased(chunk, false);
        pending_.clear();
        // This connection was the one chosen to supply the metadata, so the transfer has to choose
        // again.
        if (metadata_source_) {
            metadata_source_ = false;
            torrent_->ChooseMetadataPeer(false);
        }
        // Needs the bits, so it comes before they are cleared; the transfer pointer is dropped
        // last, after the final report.
        torrent_->AddPeerAvailability(bitfield_, -1);
        torrent_->OnPeerConnectionChanged(peer_, true, failed, reason, disconnect);
        bitfield_.clear();
        torrent_ = nullptr;
    }
    peer_.record.reset();
    peer_.wire.reset();
    if (socket_) {
        // The listener goes first, so that closing the socket does not call back into this
        // connection.
        socket_->SetListener(nullptr);
        socket_->Close();
    }
}
