/*
 * Each stream a peer opens is sorted by its first bytes, peeked at without taking them from its
 * queue, and then handed to whoever speaks its protocol. OnIncomingConnection turns away unknown
 * peers and Sort acts on what Classify says. An undecided stream is parked in pending_ with the
 * shared listener, whose events lead through OnPendingChanged back into Sort, until it is
 * recognised, fails or is expired by ExpirePending. A whole-file stream has its login checked here
 * before a transfer is loaded for it. A stream's listener is taken off before the stream is closed
 * or passed to the transfer streams.
 */
#include "sync/transfer/incoming_streams.h"

#include <algorithm>
#include <cstring>

#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/torrent/file_version_id.h"
#include "sync/transfer/folder_transfer_streams.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"

namespace {

// The first bytes every file-transfer stream opens with, and the whole
// ident of a whole-file stream.
const char kDirectIdent[] = "\x13Plenwarden proto v3";
// The leading byte 0x13 is 19, the length of the text after it, so the ident is 1 + 19 = 20 bytes.
// Five matching bytes are enough to rule out a message stream, and a login's 4-byte length ends at
// byte 24.
constexpr size_t kIdentSize = 20;
constexpr size_t kIdentPrefix = 5;
constexpr size_t kLoginHeader = kIdentSize + 4;

uint32_t ReadBE32(const uint8_t* bytes) {
    // Widened before the shift: a byte of 0x80 or more, promoted to a signed int and shifted by
    // 24, would overflow. The bytes 00 00 01 2C give 300.
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

// Starting with the null form keeps transfer_streams_ non-null, which Sort and AcceptDirectLogin
// rely on when they call it unchecked.
IncomingStreams::IncomingStreams(IncomingStreamsFolder& folder)
    : folder_(folder), transfer_streams_(std::make_shared<NullFolderTransferStreams>()) {}

IncomingStreams::~IncomingStreams() {
    // Waiting streams point at pending_listener_, a member of this object, and may be held
    // elsewhere too, so they must be detached before it goes.
    ClosePending();
}

void IncomingStreams::ClosePending() {
    for (PendingStream& pending : pending_) {
        // Detached first, so that closing cannot come back through OnPendingChanged and erase from
        // pending_ while this loop walks it.
        pending.stream->SetListener(nullptr);
        pending.stream->Close();
    }
    pending_.clear();
}

void IncomingStreams::SetTransferStreams(std::shared_ptr<FolderTransferStreams> streams) {
    transfer_streams_ =
        streams ? std::move(streams) : std::make_shared<NullFolderTransferStreams>();
}

// Works on whatever has arrived so far and may be called again as more comes. With 3 matching
// bytes the answer is undecided; a difference within the first 5 means messages, one in bytes 6 to
// 20 means pieces. A full ident with a login length of 100 stays undecided until 124 bytes are
// buffered.
IncomingStreams::StreamKind IncomingStreams::Classify(const BufferQueue& queue,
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
    // The bound above keeps this sum small, so it cannot wrap even where size_t has 32 bits.
    return queue.size() >= kLoginHeader + *login_length ? StreamKind::kDirect
                                                        : StreamKind::kUndecided;
}

void IncomingStreams::OnIncomingConnection(const PeerID& id,
                                           const std::shared_ptr<TunnelledSocket>& stream) {
    if (!stream) return;
    if (!folder_.FindStreamPeer(id)) {
        LogMessage(LOG_NORMAL, "SF[%s]: PeerMessageConnection for unknown peer",
                   folder_.GetStreamsLogName().c_str());
        stream->SetListener(nullptr);
        stream->Close();
        return;
    }
    Sort(id, stream);
}

void IncomingStreams::Sort(const PeerID& id, const std::shared_ptr<TunnelledSocket>& stream) {
    // Named once: clang's scope checker misreads a temporary made inside
    // one case of the switch below as alive in the others.
    const std::string name = folder_.GetStreamsLogName();
    uint32_t login_length = 0;
    const StreamKind kind = Classify(stream->received(), &login_length);
    // Looked up again on each pass, since the folder may have lost the peer while its stream was
    // waiting.
    std::shared_ptr<SyncPeer> peer = folder_.FindStreamPeer(id);
    if (kind == StreamKind::kUndecided && peer && stream->state() < DataPipe::FAILED) {
        // Wait for the bytes that tell: a stream sorted early would be read
        // by the wrong protocol.
        stream->SetListener(&pending_listener_);
        pending_.push_back(PendingStream{id, stream, GetCachedSteadySeconds()});
        return;
    }
    // What is left undecided here has already failed, or its peer is gone: no more bytes are worth
    // waiting for.
    if (kind == StreamKind::kUndecided || !peer) {
        stream->SetListener(nullptr);
        stream->Close();
        return;
    }
    switch (kind) {
        case StreamKind::kMessages:
            LogMessage(LOG_CORE, "SF[%s]: recognized incoming PeerMessageConnection", name.c_str());
            folder_.AcceptMessageStream(peer, stream);
            break;
        case StreamKind::kDirect:
            // One a file sent.
            DebugLog(LOG_CORE | LOG_DETAIL3, "SF[%s]: recognized incoming DirectTorrent connection",
                     name.c_str());
            AcceptDirectLogin(stream);
            break;
        case StreamKind::kPieces:
            // Cleared before the hand-over, so that a listener set by the new owner is not wiped
            // afterwards.
            stream->SetListener(nullptr);
            if (!transfer_streams_->AcceptPieces(peer, folder_.GetStreamSettings(), stream)) {
                DebugLog(LOG_CORE, "SF[%s]: no piece transfers to take the stream", name.c_str());
                stream->Close();
            }
            break;
        // Handled by the returns above; the case lets the switch name each kind.
        case StreamKind::kUndecided:
            break;
    }
}

void IncomingStreams::OnPendingChanged(TunnelledSocket* stream) {
    auto found = std::find_if(pending_.begin(), pending_.end(), [stream](const auto& pending) {
        return pending.stream.get() == stream;
    });
    if (found == pending_.end()) return;
    // Moved out of pending_ before anything else happens: Sort may append to the vector again,
    // which would invalidate the iterator, and the local copy keeps the stream alive meanwhile.
    PendingStream pending = std::move(*found);
    pending_.erase(found);
    pending.stream->SetListener(nullptr);
    if (pending.stream->state() >= DataPipe::FAILED) {
        pending.stream->Close();
        return;
    }
    Sort(pending.peer, pending.stream);
}

void IncomingStreams::ExpirePending() {
    const int64_t now = GetCachedSteadySeconds();
    std::vector<PendingStream> expired;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // An entry stamped at second 100 stays at 129 and is taken out at 130.
        if (now - it->since < kIdentTimeoutSeconds) {
            ++it;
            continue;
        }
        // Collected first and closed in a second loop, so nothing that closing sets off can
        // disturb the walk over pending_.
        expired.push_back(std::move(*it));
        it = pending_.erase(it);
    }
    for (PendingStream& pending : expired) {
        LogMessage(LOG_CORE, "SF[%s] [%04X]: incoming stream sent no ident within %Ld seconds",
                   folder_.GetStreamsLogName().c_str(),
                   static_cast<uint32_t>(pending.peer.GetShortId()),
                   static_cast<long long>(kIdentTimeoutSeconds));
        pending.stream->SetListener(nullptr);
        pending.stream->Close();
    }
}

void IncomingStreams::AcceptDirectLogin(const std::shared_ptr<TunnelledSocket>& stream) {
    const std::string name = folder_.GetStreamsLogName();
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
    // Unlike the peek in Classify this takes the header out of the queue, leaving just the login
    // to be measured below.
    queue.Read(header, sizeof header);
    const uint32_t length = ReadBE32(header + kIdentSize);
    // The login must be exactly what is buffered: with a length of 100, 99 or 106 remaining bytes
    // are both refused. It also means the vector below is sized by bytes that are really here, not
    // by a number merely claimed.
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
    // An empty login is not parsed at all, as the data pointer of an empty vector may be null.
    const BencodedDict* dict =
        length != 0 && BencEntity::Parse(begin, &login, begin + bytes.size()) != nullptr
            ? login.AsDict()
            : nullptr;
    uint64_t peer_length = 0;
    // Share, path, version and a sender id of the right size are required; the signature read
    // further down is optional.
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
    const FolderKey* key = folder_.GetStreamKey();
    // The peer is the one the stream itself belongs to. The sender written in the login serves the
    // log lines alone.
    std::shared_ptr<SyncPeer> peer = folder_.FindStreamPeer(stream->remote_peer());
    const char* failure = nullptr;
    // The checks run from the folder to the peer, and the first that fails gives the reason.
    // Loading a transfer comes after them, so a refused login loads nothing.
    if (key == nullptr || key->GetId() != share) {
        failure = "load torrent failed: no such share id";
    } else if (const char* refused = folder_.WhyNoFileService()) {
        failure = refused;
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
        transfer = folder_.LoadTransferForLogin(path, version, peer->version());
        if (!transfer) failure = cannot_load;
    }
    if (failure == nullptr) {
        // The transfer sets up its own listening when it accepts. If it declines, the stream is
        // still ours and is closed at the end.
        stream->SetListener(nullptr);
        if (transfer_streams_->AcceptDirect(*transfer, peer, stream)) return;
        failure = cannot_load;
    }
    // A comparison of pointers, not of text: it holds because failure was assigned from this same
    // variable.
    if (failure == cannot_load) {
        DebugLog(LOG_CORE | LOG_DETAIL3, "SF[%s]: %s", name.c_str(), failure);
    } else {
        LogMessage(LOG_CORE, "SF[%s]: %s", name.c_str(), failure);
    }
    refuse();
}
