/*
 * Turns dictionaries into length-prefixed frames on a tunnelled stream, and the stream's bytes
 * back into dictionaries for a listener. Received bytes go from OnDataReceived, which cuts the
 * frames, through OnMessage, which inflates and parses them, to the listener; a frame that fails
 * on the way goes to Refuse. Refusals and endings reported by the stream both run through
 * CloseAndNotify into Close, which clears the socket, listener, open handler and peer. Later calls
 * test those cleared members, so a second ending does nothing. A shared_ptr must own the object
 * before Connect or AcceptIncoming, because the callbacks use shared_from_this.
 */
#include "sync/transfer/peer_message_connection.h"

#include <zlib.h>

#include <cstring>

#include "sync/discovery/packet_limit.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_folder_merge_controller.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/platform/system_stats.h"

namespace {

constexpr uint32_t kConnectionLogCategory = LOG_CORE;
// A connection's life (made, its states, let go): one connection a merge or
// a notice, every few seconds for every peer of every folder.
constexpr uint32_t kLifeLogCategory = LOG_CORE | LOG_DETAIL3;
// Inflated output grows by this much at a time, up to the message limit.
constexpr size_t kInflateStep = 1u << 20;
// A message at least this large gives its memory back when it ends the
// connection.
constexpr size_t kLargeMessageBytes = 256 * 1024;

// Keeps only the low 32 bits of the address, to fit %08X. With 64-bit pointers two live
// connections may show the same tag, so it is fit for log lines only.
uint32_t Tag(const void* connection) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(connection));
}

// 0x78 0x9C is the header zlib writes at its default level, the one compress() uses in
// SendMessage. A bencoded dictionary starts with 'd' (0x64), so the two forms cannot be confused
// and the frame needs no flag for compression.
bool IsZlibStream(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= 3 && bytes[0] == 0x78 && bytes[1] == 0x9C;
}

}  // namespace

PeerMessageConnection::PeerMessageConnection(std::shared_ptr<SyncPeer> peer,
                                             PeerMessageConnectionCallback* listener,
                                             std::string name,
                                             std::shared_ptr<GeneralSettings> general)
    : peer_(std::move(peer)),
      listener_(listener),
      general_(GeneralSettingsOrProcess(std::move(general))),
      name_(std::move(name)) {
    DebugLog(kLifeLogCategory, "PeerMsgConn[%08X]: created %s", Tag(this), name_.c_str());
}

PeerMessageConnection::~PeerMessageConnection() {
    DebugLog(kLifeLogCategory, "PeerMsgConn[%08X]: destroyed %s cnt=%d", Tag(this), name_.c_str(),
             received_count_);
    // The listener comes off first: a state report during Close would enter OnStateChanged, where
    // shared_from_this no longer works once the last reference is gone.
    if (socket_) {
        socket_->SetListener(nullptr);
        socket_->Close();
    }
}

void PeerMessageConnection::SetMergeController(
    std::unique_ptr<SyncFolderMergeController> controller) {
    merge_controller_ = std::move(controller);
}

// Leaves merge_controller() null. Close does not touch the controller, so one that is not taken
// lives until it is replaced or the connection is destroyed.
std::unique_ptr<SyncFolderMergeController> PeerMessageConnection::TakeMergeController() {
    return std::move(merge_controller_);
}

uint64_t PeerMessageConnection::MaxMessageBytes() const {
    return GetMaxPacketBytes(*general_);
}

bool PeerMessageConnection::Connect(FolderPeerDiscovery& discovery, OpenHandler on_open) {
    on_open_ = std::move(on_open);
    if (!peer_) return false;
    std::shared_ptr<TunnelledSocket> stream = discovery.MakeStream();
    if (!stream) return false;
    socket_ = stream;
    // Set before the opening starts, so that a state change reported during OpenTunneledConnection
    // is not missed.
    socket_->SetListener(this);
    if (!discovery.OpenTunneledConnection(peer_->peer_id(), stream)) {
        // The stream is shared and may outlive this connection, so it must not keep a pointer to
        // it.
        stream->SetListener(nullptr);
        socket_.reset();
        return false;
    }
    return true;
}

void PeerMessageConnection::AcceptIncoming(const std::shared_ptr<TunnelledSocket>& stream) {
    incoming_ = true;
    socket_ = stream;
    socket_->SetListener(this);
    std::shared_ptr<PeerMessageConnection> self = shared_from_this();
    // What arrived before the hand-over is read now.
    TunnelledSocket* raw = stream.get();
    // Data goes before state: if the stream has already ended, its last messages still reach the
    // listener ahead of the closing empty dictionary. If a message closes the connection,
    // OnStateChanged finds no socket and returns.
    OnDataReceived(raw);
    OnStateChanged(raw);
}

void PeerMessageConnection::SendMessage(const BencodedDict& message) {
    if (!socket_) return;
    const ByteVector bencoded = BencEntity::SerializeToByteVector(message);
    const uint8_t* payload = bencoded.data();
    size_t length = bencoded.size();
    std::vector<uint8_t> compressed;
    if (peer_ && PeerVersion::SupportsCompressedMessages(peer_->version())) {
        // compressBound is the worst case, so compress cannot run out of room; it then sets bound
        // to the real size. On an error, or when nothing is gained, payload and length still
        // describe the plain form.
        uLongf bound = compressBound(static_cast<uLong>(length));
        compressed.resize(bound);
        const int result = compress(compressed.data(), &bound, payload, static_cast<uLong>(length));
        if (result != Z_OK) {
            LogMessage(kConnectionLogCategory,
                       "PeerMsgConn[%08X]: Unable to compress buffer, err = %d", Tag(this), result);
        } else if (bound < length) {
            payload = compressed.data();
            length = bound;
        }
    }
    ArenaSpan span = socket_->AllocateSpan(4 + length);
    // Without room for the whole frame nothing is sent, and the caller is not told.
    if (span.size() < 4 + length) return;
    uint8_t* out = span.data();
    // The length counts the payload as sent, without these 4 bytes: 300 is written as 00 00 01 2C.
    out[0] = static_cast<uint8_t>(length >> 24);
    out[1] = static_cast<uint8_t>(length >> 16);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    if (length != 0) std::memcpy(out + 4, payload, length);
    socket_->Send(std::move(span));
}

void PeerMessageConnection::OnDataReceived(TunnelledSocket* stream) {
    std::shared_ptr<PeerMessageConnection> self = shared_from_this();
    // Each message may close the connection; the stream is then let go.
    while (socket_ && socket_.get() == stream) {
        BufferQueue& queue = stream->received();
        // pending_length_ outlives the call: 0 means a header comes next, anything else is the
        // size of a body still awaited. With a header of 300 and 100 bytes queued, the call
        // returns and a later one resumes at the body. A header of 0 is skipped, as the next turn
        // reads a header again.
        if (pending_length_ == 0) {
            if (queue.size() < 4) return;
            queue.ReadUInt32BE(&pending_length_);
            // Tested before the body is awaited or allocated, so an announced length alone cannot
            // make the buffer below exceed the limit.
            if (pending_length_ > MaxMessageBytes()) {
                LogMessage(kConnectionLogCategory,
                           "PeerMsgConn[%08X]: message of %u bytes is too large", Tag(this),
                           pending_length_);
                pending_length_ = 0;
                Refuse("message too large");
                return;
            }
            continue;
        }
        if (queue.size() < pending_length_) return;
        std::vector<uint8_t> bytes(pending_length_);
        queue.Read(bytes.data(), bytes.size());
        // Cleared before the message is handed on, so that whatever runs next starts at a header.
        pending_length_ = 0;
        OnMessage(std::move(bytes));
    }
}

// Runs under the reference OnDataReceived holds, which keeps the members usable after the listener
// returns, even if it dropped its own reference.
void PeerMessageConnection::OnMessage(std::vector<uint8_t> bytes) {
    if (IsZlibStream(bytes)) {
        std::vector<uint8_t> inflated;
        const int result = Inflate(bytes.data(), bytes.size(), MaxMessageBytes(), &inflated);
        if (result != Z_OK) {
            LogMessage(kConnectionLogCategory,
                       "PeerMsgConn[%08X]: Unable to uncompress incoming data, err = %d", Tag(this),
                       result);
            DebugLog(kConnectionLogCategory, "PeerMsgConn[%08X]: error during decompression",
                     Tag(this));
            Refuse("message that cannot be inflated");
            return;
        }
        bytes.swap(inflated);
    }
    BencEntity value;
    const uint8_t* begin = bytes.data();
    if (bytes.empty() || BencEntity::Parse(begin, &value, begin + bytes.size()) == nullptr ||
        !value.IsDict()) {
        DebugLog(kConnectionLogCategory, "PeerMsgConn[%08X]: received an invalid benc-packet",
                 Tag(this));
        Refuse("message that is no dictionary");
        return;
    }
    // Counted before the call, so a listener sees received_count() of 1 during the first message.
    // Refused and replayed messages are not counted.
    ++received_count_;
    if (listener_ != nullptr) listener_->OnPeerMessage(this, *value.AsDict());
    if (bytes.size() >= kLargeMessageBytes && !socket_) {
        // A large message that ended the connection (a refused list of
        // hundreds of thousands of elements) leaves its many small blocks
        // free but kept by the allocator.
        value = BencEntity();
        // Swapping with an empty vector gives up the capacity, which clear() would keep.
        std::vector<uint8_t>().swap(bytes);
        ReleaseFreeHeapMemory();
    }
}

void PeerMessageConnection::Refuse(const char* why) {
    // FailTunnel may report back through OnStateChanged and close this connection while it runs;
    // this reference and the local copy of the stream keep both alive until it returns.
    std::shared_ptr<PeerMessageConnection> self = shared_from_this();
    // Whatever the peer sends after it on this stream is no message either,
    // and would be read as packets for a stream that is gone: the whole
    // tunnel ends, which ends this connection too.
    if (std::shared_ptr<TunnelledSocket> stream = socket_)
        stream->FailTunnel(DataPipeError(SE_NET_STREAM_ERROR, "PeerMsgConn", why));
    // If that report already came, listener_ is null and this does nothing; otherwise the listener
    // is told here. Either way it hears of the end once.
    CloseAndNotify();
}

int PeerMessageConnection::Inflate(const uint8_t* data, size_t size, size_t limit,
                                   std::vector<uint8_t>* out) {
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    int result = inflateInit(&stream);
    if (result != Z_OK) return result;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    out->clear();
    while (result != Z_STREAM_END) {
        if (out->size() >= limit) break;
        const size_t produced = out->size();
        // The last step is cut to what the limit leaves: with a limit of 2.5 MiB the steps are 1,
        // 1 and 0.5 MiB.
        const size_t room = std::min(kInflateStep, limit - produced);
        out->resize(produced + room);
        stream.next_out = out->data() + produced;
        stream.avail_out = static_cast<uInt>(room);
        result = inflate(&stream, Z_NO_FLUSH);
        // Trims the step to the bytes really written, so that size() is the true output length at
        // the next turn.
        out->resize(produced + (room - stream.avail_out));
        if (result == Z_BUF_ERROR && stream.avail_in == 0) break;  // truncated
        if (result != Z_OK && result != Z_STREAM_END) break;
    }
    inflateEnd(&stream);
    if (result == Z_STREAM_END) return Z_OK;
    out->clear();
    // Output cut short by the limit, or input that ended early.
    return result == Z_OK ? Z_BUF_ERROR : result;
}

void PeerMessageConnection::OnStateChanged(TunnelledSocket* stream) {
    // A late report from a stream that was already let go is ignored.
    if (!socket_ || socket_.get() != stream) return;
    std::shared_ptr<PeerMessageConnection> self = shared_from_this();
    const DataPipe::State state = stream->state();
    DebugLog(kLifeLogCategory, "PeerMsgConn[%08X]: state changed %s %d", Tag(this), name_.c_str(),
             static_cast<int32_t>(state));
    if (state == DataPipe::OPEN) {
        // The opening of an incoming stream is not announced; its listener first hears of it
        // through a message or the end.
        if (incoming_) return;
        if (on_open_) {
            // The handler may close the connection, which drops the stored
            // handler and the values it captured: it runs from a copy.
            const OpenHandler on_open = on_open_;
            on_open(this);
        } else if (listener_ != nullptr) {
            listener_->OnPeerConnected(this);
        }
        return;
    }
    // Relies on the order of the states: FAILED and those after it are endings, and the rest need
    // no action.
    if (state >= DataPipe::FAILED) CloseAndNotify();
}

void PeerMessageConnection::CloseAndNotify() {
    std::shared_ptr<PeerMessageConnection> self = shared_from_this();
    // Told before closing, so peer() and socket() can still be read during the call. The listener
    // may call Close itself; the one below then finds nothing left to do.
    if (listener_ != nullptr) listener_->OnPeerMessage(this, BencodedDict());
    Close();
}

void PeerMessageConnection::Close() {
    if (socket_) {
        // The member is emptied before the stream is touched, so a nested call sees a closed
        // connection.
        std::shared_ptr<TunnelledSocket> stream = std::move(socket_);
        socket_.reset();
        stream->SetListener(nullptr);
        stream->Close();
    }
    listener_ = nullptr;
    on_open_ = nullptr;
    if (peer_) {
        // The peer may hold the last other reference to this connection.
        std::shared_ptr<SyncPeer> peer = std::move(peer_);
        peer_.reset();
        // Must stay last: unless the caller holds a reference, this object may be destroyed here,
        // so no member may be used afterwards.
        peer->RemoveConnection(this);
    }
}

void PeerMessageConnection::Replay(const BencodedDict& message) {
    if (listener_ == nullptr) return;
    std::shared_ptr<PeerMessageConnection> self = shared_from_this();
    listener_->OnPeerMessage(this, message);
}
