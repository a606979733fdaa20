// The data path of a peer connection: the request window that follows the
// measured speed, the blocks received against it, and the peer's requests
// queued, read from the transfer and answered.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/torrent/peer_connection.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/speed_counter.h"
#include "sync/util/util_helpers.h"

namespace {

// At most this many of the peer's requests wait; more are rejected.
constexpr size_t kMaxQueuedPeerRequests = 1024;

template <typename List>
auto FindChunk(List& list, uint64_t piece, uint64_t begin, uint64_t length) {
    return std::find_if(list.begin(), list.end(),
                        [&](const auto& item) { return item.Matches(piece, begin, length); });
}

}  // namespace

uint64_t PeerConnection::FloorBytes() const {
    const uint64_t min_queue = static_cast<uint64_t>(std::max(0, general_->peer_min_queue.load()));
    return std::max(min_queue, torrent_ ? torrent_->GetWriteRangeBytes() : 0);
}

void PeerConnection::SubtractOutstanding(uint64_t length) {
    outstanding_bytes_ -= static_cast<int64_t>(length);
    if (outstanding_bytes_ < 0) outstanding_bytes_ = 0;
}

void PeerConnection::RequestMore() {
    if (closed_ || !torrent_ || !torrent_->IsDownloading() || passive_ || !interested_) return;
    const RequestWindowSettings settings = torrent_->GetWindowSettings();
    const double low_water = std::clamp(settings.low_water, 0.1, 1.0);
    const size_t in_flight = pending_.size() + unwritten_.size();
    const size_t low_count =
        std::max<size_t>(1, static_cast<size_t>(std::floor(peer_queue_limit_ * low_water)));
    if (in_flight >= low_count) return;
    const uint64_t target =
        std::max(FloorBytes(),
                 static_cast<uint64_t>(std::floor(static_cast<double>(queue_bytes_) * low_water)));
    const uint64_t out = static_cast<uint64_t>(std::max<int64_t>(outstanding_bytes_, 0));
    if (out >= queue_bytes_ || out >= target) return;
    if (torrent_->IsPeerChoked(peer_)) return;
    if (static_cast<size_t>(peer_queue_limit_) <= in_flight) return;
    const size_t room = static_cast<size_t>(peer_queue_limit_) - in_flight;
    const int32_t budget = static_cast<int32_t>(std::min<uint64_t>(queue_bytes_ - out, INT32_MAX));
    std::vector<ChunkID> chunks(room);
    const size_t picked =
        std::min(room, torrent_->PickChunks(shared_from_this(), bitfield_, chunks.data(), budget,
                                            room, last_requested_piece_, peer_max_request_,
                                            torrent_->GetPeerDownSpeed(peer_), recent_haves_));
    if (picked == 0) {
        // Until the next tick: the picker found nothing for this peer.
        queue_bytes_ = 0;
        return;
    }
    socket_->SetDownloading(true);
    for (size_t i = 0; i < picked && !closed_; ++i) AddRequest(chunks[i]);
}

void PeerConnection::AddRequest(const ChunkID& picked) {
    if (!torrent_->WantsChunk(picked)) return;
    ChunkID chunk = picked;
    chunk.sent_at = static_cast<int64_t>(GetMicroseconds());
    chunk.received_at_send = total_received_;
    last_requested_piece_ = chunk.piece;
    pending_.push_back(chunk);
    outstanding_bytes_ += static_cast<int64_t>(chunk.length);
    // A piece may carry as much as the longest block ever asked for.
    if (chunk.length > reader_.GetPieceLimit())
        reader_.SetPieceLimit(static_cast<uint32_t>(chunk.length));
    // The lines of each block asked, sent or received are out of the
    // default log (LOG_DETAIL3), and not even formatted there.
    if (IsDebugLogEnabled(LOG_PEERWIRE | LOG_DETAIL3))
        LogLine("Requesting %z:%z->%z pending:%z/%z", chunk.piece, chunk.begin, chunk.length,
                static_cast<uint64_t>(pending_.size()), static_cast<uint64_t>(unwritten_.size()));
    SendRequest(chunk);
}

void PeerConnection::SendRequest(const ChunkID& chunk) {
    Send(PeerWire::WriteRequestMessage(PeerWire::kRequest, static_cast<uint32_t>(chunk.piece),
                                       static_cast<uint32_t>(chunk.begin),
                                       static_cast<uint32_t>(chunk.length)));
}

void PeerConnection::UpdateSpeed(const ChunkID& chunk) {
    total_received_ += chunk.length;
    const int64_t now = static_cast<int64_t>(GetMicroseconds());
    const uint64_t rtt = now > chunk.sent_at ? static_cast<uint64_t>(now - chunk.sent_at) : 0;
    if (rtt == 0) return;
    const uint64_t speed = (total_received_ - chunk.received_at_send) * 1000000 / rtt;
    if (largest_block_ == 0 || largest_block_ < chunk.length) {
        largest_block_ = chunk.length;
        min_rtt_ = 0;
    }
    if (min_rtt_ == 0 || min_rtt_ > rtt) min_rtt_ = rtt;
    max_speed_ = std::max(max_speed_, speed);
    const double factor = std::clamp(torrent_->GetWindowSettings().queue_factor, 0.1, 20.0);
    const uint64_t max_queue = static_cast<uint64_t>(std::max(0, general_->peer_max_queue.load()));
    const uint64_t by_speed =
        static_cast<uint64_t>(std::floor(static_cast<double>(speed) * factor));
    queue_bytes_ = std::max(FloorBytes(), std::min(by_speed, max_queue));
    if (IsDebugLogEnabled(LOG_PEERWIRE | LOG_DETAIL3))
        LogLine("speed:%Lu/%Lu rtt:%Lu/%Lu pend:%Lu", speed, max_speed_, rtt, min_rtt_,
                queue_bytes_);
}

bool PeerConnection::OnDataMessage(const PeerWire::Message& message) {
    switch (message.id) {
        case PeerWire::kPiece:
            return OnPiece(message);
        case PeerWire::kRejectRequest:
            return OnReject(message);
        case PeerWire::kRequest:
            return OnRequest(message);
        case PeerWire::kCancel:
            OnCancel(message);
            return true;
        default:
            return false;
    }
}

bool PeerConnection::OnPiece(const PeerWire::Message& message) {
    const uint64_t piece = message.index;
    const uint64_t begin = message.begin;
    const uint64_t length = message.size;
    torrent_->OnDataDownloaded(peer_, length);
    if (length == 0) return true;
    if (piece >= piece_count_ || begin + length > torrent_->GetPieceLength(piece)) {
        LogMessage(LOG_PEERWIRE, "PC[%p][%p] Got invalid piece: %Lu:%Lu->%Lu",
                   static_cast<const void*>(this), static_cast<const void*>(torrent_), piece, begin,
                   length);
        return false;
    }
    auto it = FindChunk(pending_, piece, begin, length);
    if (it == pending_.end()) {
        LogLine("Got unrequested piece : %Lu:%Lu->%Lu", piece, begin, length);
        return true;
    }
    const ChunkID chunk = *it;
    pending_.erase(it);
    if (IsDebugLogEnabled(LOG_PEERWIRE | LOG_DETAIL3))
        LogLine("Got Piece: %Lu:%Lu->%Lu rtt:%Ld", piece, begin, length,
                static_cast<int64_t>(GetMicroseconds()) - chunk.sent_at);
    UpdateSpeed(chunk);
    if (!torrent_->IsPieceInProgress(piece)) {
        LogLine("Got unwanted piece %Lu:%Lu->%Lu (dp==null)", piece, begin, length);
        SubtractOutstanding(length);
        return true;
    }
    const uint8_t* block = message.data;
    ByteVector plain;
    if (peer_.encrypted) {
        // The message's bytes are the frame's: the block is decrypted in a
        // buffer of its own.
        plain.assign(message.data, message.data + length);
        if (!torrent_->CryptBlock(piece, begin, plain.data(), length)) {
            LogMessage(LOG_PEERWIRE, "PC[%p][%p] Failed to decrypt piece : %Lu:%Lu->%Lu",
                       static_cast<const void*>(this), static_cast<const void*>(torrent_), piece,
                       begin, length);
            // Given back, so that another peer may send it.
            torrent_->OnRequestReleased(chunk, false);
            SubtractOutstanding(length);
            return false;
        }
        block = plain.data();
    }
    if (peer_.speed) peer_.speed->Add(length, 0);
    if (peer_.wire) peer_.wire->UpdateLastDataReceived();
    unwritten_.push_back(chunk);
    torrent_->GotChunk(chunk, block, shared_from_this());
    if (closed_ || !torrent_) return true;
    if (torrent_->IsPeerChoked(peer_)) {
        Disconnect("Choked", false);
        return true;
    }
    SetInterested(torrent_->IsDownloading() && (!pending_.empty() || PeerHasRequestable()));
    return true;
}

void PeerConnection::OnChunkDone(uint64_t piece, uint64_t begin, uint64_t length) {
    auto written = FindChunk(unwritten_, piece, begin, length);
    if (written != unwritten_.end()) {
        unwritten_.erase(written);
        SubtractOutstanding(length);
        RequestMore();
        return;
    }
    auto pending = FindChunk(pending_, piece, begin, length);
    if (pending != pending_.end()) {
        pending_.erase(pending);
        SubtractOutstanding(length);
    }
}

bool PeerConnection::OnReject(const PeerWire::Message& message) {
    auto it = FindChunk(pending_, message.index, message.begin, message.length);
    if (it == pending_.end()) {
        LogLine("Got Reject Unrequested!: %u:%u->%u", message.index, message.begin, message.length);
        return false;
    }
    const ChunkID chunk = *it;
    SubtractOutstanding(chunk.length);
    pending_.erase(it);
    LogLine("Got Reject: %u:%u->%u", message.index, message.begin, message.length);
    torrent_->OnRequestReleased(chunk, true);
    return true;
}

bool PeerConnection::OnRequest(const PeerWire::Message& message) {
    const uint64_t piece = message.index;
    const uint64_t begin = message.begin;
    const uint64_t length = message.length;
    if (length == 0 || piece >= piece_count_ || length > PeerWire::kMaxRequestLength) return false;
    const uint64_t piece_length = torrent_->GetPieceLength(piece);
    if (begin >= piece_length || begin + length > piece_length) return false;
    socket_->SetUploading(true);
    const uint8_t* cached = torrent_->FindCachedBlock(piece, begin, length);
    if (cached != nullptr && !SendBacklogged()) {
        LogLine("Got request I have in cache: %Lu:%Lu->%Lu", piece, begin, length);
        SendPiece(piece, begin, length, cached, true);
        return true;
    }
    // A cached block waits in the queue like any other while the peer is
    // behind, and is looked up again when its turn comes.
    if (cached == nullptr && !torrent_->HasPiece(piece)) {
        LogLine("Got request I don't have: %Lu:%Lu->%Lu", piece, begin, length);
        return false;
    }
    if (request_queue_.size() >= kMaxQueuedPeerRequests) {
        if (LetGoOfPeerAskingWhileHeld()) return true;
        LogLine("Too many requests: %z, rejecting %z:%z->%z",
                static_cast<uint64_t>(request_queue_.size()), piece, begin, length);
        ++rejected_requests_;
        SendReject(piece, begin, length);
        return true;
    }
    auto request = std::make_shared<PeerRequest>();
    request->piece = piece;
    request->begin = begin;
    request->length = length;
    request->arrived_at = static_cast<int64_t>(GetMicroseconds());
    request->cached = cached != nullptr;
    request_queue_.push_back(std::move(request));
    ProcessPeerRequest();
    return true;
}

void PeerConnection::OnCancel(const PeerWire::Message& message) {
    auto it = std::find_if(request_queue_.begin(), request_queue_.end(), [&](const auto& r) {
        return r->piece == message.index && r->begin == message.begin &&
               r->length == message.length;
    });
    if (it == request_queue_.end()) {
        LogLine("Got Cancel Unrequested: %u:%u->%u", message.index, message.begin, message.length);
        return;
    }
    LogLine("Got Cancel: %u:%u->%u", message.index, message.begin, message.length);
    SendReject(message.index, message.begin, message.length);
    // A read still running completes into the request it holds.
    request_queue_.erase(it);
    ProcessPeerRequest();
}

void PeerConnection::SendReject(uint64_t piece, uint64_t begin, uint64_t length) {
    LogLine("Rejecting %Lu:%Lu->%Lu", piece, begin, length);
    Send(PeerWire::WriteRequestMessage(PeerWire::kRejectRequest, static_cast<uint32_t>(piece),
                                       static_cast<uint32_t>(begin),
                                       static_cast<uint32_t>(length)));
}

void PeerConnection::ProcessPeerRequest() {
    // A read that completes at once asks again from inside the loop: the
    // loop goes round once more instead of nesting a call per request.
    if (processing_requests_) {
        process_again_ = true;
        return;
    }
    processing_requests_ = true;
    do {
        process_again_ = false;
        StartPeerReads();
    } while (process_again_ && !closed_);
    processing_requests_ = false;
}

void PeerConnection::StartPeerReads() {
    if (closed_ || !torrent_) return;
    // The reads may complete at once and change the queue: the requests
    // not yet started are taken aside first (usually the one just come),
    // rather than a copy of the whole queue on every request.
    std::vector<std::shared_ptr<PeerRequest>> waiting;
    for (const std::shared_ptr<PeerRequest>& request : request_queue_) {
        if (!request->started) waiting.push_back(request);
    }
    for (const std::shared_ptr<PeerRequest>& request : waiting) {
        if (request->started || closed_ || !torrent_) continue;
        // Reads under way still send their blocks: they are bounded by
        // kMaxReadingBytes, and their buffers are not ours to keep.
        if (SendBacklogged()) break;
        if (request->cached) {
            if (const uint8_t* cached =
                    torrent_->FindCachedBlock(request->piece, request->begin, request->length)) {
                EraseRequest(request);
                SendPiece(request->piece, request->begin, request->length, cached, true);
                continue;
            }
            if (!torrent_->HasPiece(request->piece)) {
                // Gone from the cache since, and not on disk either.
                EraseRequest(request);
                SendReject(request->piece, request->begin, request->length);
                continue;
            }
        }
        if (reading_bytes_ != 0 && reading_bytes_ + request->length > kMaxReadingBytes) break;
        request->started = true;
        reading_bytes_ += request->length;
        std::weak_ptr<PeerConnection> weak = shared_from_this();
        PeerWireTransfer* transfer = torrent_;
        transfer->ReadChunk(
            request->piece * torrent_->GetPieceLength(0) + request->begin, request->length,
            [weak, request](int32_t status, const uint8_t* data) {
                std::shared_ptr<PeerConnection> self = weak.lock();
                if (!self) return;
                self->reading_bytes_ -= std::min(self->reading_bytes_, request->length);
                if (self->closed_ || !self->torrent_) return;
                self->EraseRequest(request);
                if (status != 0 || !data) {
                    self->SendReject(request->piece, request->begin, request->length);
                    self->LogLine("ReadFromDisk");
                    self->torrent_->OnReadError(status != 0 ? status : -1);
                    // The requests held back behind this read go on.
                    if (!self->closed_) self->ProcessPeerRequest();
                    return;
                }
                if (IsDebugLogEnabled(LOG_PEERWIRE | LOG_DETAIL3))
                    self->LogLine("Sending Piece %Lu:%Lu->%Lu t:%Ld", request->piece,
                                  request->begin, request->length,
                                  static_cast<int64_t>(GetMicroseconds()) - request->arrived_at);
                self->SendPiece(request->piece, request->begin, request->length, data, false);
                self->ProcessPeerRequest();
            });
    }
}

void PeerConnection::EraseRequest(const std::shared_ptr<PeerRequest>& request) {
    request_queue_.erase(std::remove(request_queue_.begin(), request_queue_.end(), request),
                         request_queue_.end());
}

bool PeerConnection::SendBacklogged() {
    if (!socket_) return false;
    // While held, what waits is offered below again on each look (the
    // connection's tick looks too): a layer below that never says it has
    // room again must not stall the peer for good.
    const uint64_t unsent = send_held_ ? socket_->HandOnUnsent() : socket_->GetUnsentBytes();
    if (send_held_ && unsent < kMaxUnsentBytes / 2) {
        send_held_ = false;
        rejected_while_held_ = 0;
    } else if (!send_held_ && unsent >= kMaxUnsentBytes) {
        LogLine("Holding back the peer's requests: %Lu bytes unsent", unsent);
        send_held_ = true;
    }
    return send_held_;
}

bool PeerConnection::LetGoOfPeerAskingWhileHeld() {
    if (!send_held_ || ++rejected_while_held_ <= kMaxRejectsWhileHeld) return false;
    // It reads neither the blocks nor the refusals: each refusal would only
    // join what waits for it.
    LogLine("Peer asks on without reading: %Lu bytes unsent", socket_->GetUnsentBytes());
    Disconnect("Peer does not read", true);
    return true;
}

void PeerConnection::OnSendRoom(TunnelledSocket* /*stream*/) {
    if (closed_ || !torrent_ || !send_held_) return;
    if (!SendBacklogged()) ProcessPeerRequest();
}

void PeerConnection::SendPiece(uint64_t piece, uint64_t begin, uint64_t length, const uint8_t* data,
                               bool from_cache) {
    if (!socket_ || !torrent_) return;
    // The block is copied into the send buffer first: it may be the piece
    // cache's, which other readers share, and is encrypted only in the copy.
    ArenaSpan span = socket_->AllocateSpan(length);
    memcpy(span.data(), data, length);
    if (peer_.encrypted && !torrent_->CryptBlock(piece, begin, span.data(), length)) {
        // A block at a time until the hashes are known: a detail line.
        DebugLog(LOG_PEERWIRE | LOG_DETAIL3, "PC[%p][%p] Failed to encrypt piece : %Lu:%Lu->%Lu",
                 static_cast<const void*>(this), static_cast<const void*>(torrent_), piece, begin,
                 length);
        // The piece's hash, which the cipher starts from, is not known yet
        // (a file indexed without its hashes): the peer is told, and asks
        // again, instead of waiting for a block that never comes. The
        // hashes are known only once every piece is: the peer asks for no
        // more pieces than its window holds, so the rest are hashed here.
        SendReject(piece, begin, length);
        torrent_->HashPiecesForEncryption();
        return;
    }
    Send(PeerWire::WritePieceHeader(static_cast<uint32_t>(piece), static_cast<uint32_t>(begin),
                                    static_cast<uint32_t>(length)));
    socket_->Send(std::move(span));
    last_activity_ = GetCachedSteadySeconds();
    unreported_sent_ += length;
    if (peer_.speed) peer_.speed->Add(0, length);
    if (peer_.wire) peer_.wire->UpdateLastDataSent();
    torrent_->OnDataUploaded(peer_, length, from_cache);
    // What could not be told while the transfer had no traffic listener
    // stays counted here.
    const uint64_t report = std::min(unreported_sent_, length);
    if (torrent_->ReportUploaded(peer_, report)) unreported_sent_ -= report;
}
