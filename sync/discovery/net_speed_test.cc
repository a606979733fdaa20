/*
 * Runs one timed transfer over one tunnelled stream, from finding a device to a final status.
 * Start makes the discovery and arms a time limit; the first device found decides whether this
 * side opens the stream or waits for OnIncomingConnection. Either way StartTransfer starts the
 * one-second timer and, when uploading, sends a first window of blocks. From there OnDataReceived
 * drives the transfer: a block is acknowledged, an acknowledgement releases one more block.
 * Complete is the common end, and finished_ lets its first call win.
 */
#include "sync/discovery/net_speed_test.h"

#include <cstring>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/discovery/discovery_settings.h"
#include "sync/discovery/folder_discovery.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/in_mem_log.h"
#include "sync/logging/pnlog.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/settings/sync_error.h"
#include "sync/util/strfmt.h"
#include "sync/util/thread_timer.h"

namespace {

constexpr uint32_t kNetSpeedLogCategory = 2;
constexpr uint64_t kSecondUs = 1000000;
constexpr uint8_t kBlock = 0;
constexpr uint8_t kAck = 1;

const char* DirectionName(int direction) {
    switch (direction) {
        case 1:
            return "download";
        case 2:
            return "upload";
        default:
            return "upload/download";
    }
}

uint32_t ReadIndex(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

void WriteIndex(uint8_t* bytes, uint32_t index) {
    bytes[0] = static_cast<uint8_t>(index >> 24);
    bytes[1] = static_cast<uint8_t>(index >> 16);
    bytes[2] = static_cast<uint8_t>(index >> 8);
    bytes[3] = static_cast<uint8_t>(index);
}

}  // namespace

NetSpeedTest::NetSpeedTest() = default;

NetSpeedTest::~NetSpeedTest() {
    if (socket_) {
        socket_->SetListener(nullptr);
        socket_->Close();
    }
    second_timer_.reset();
    overall_timer_.reset();
    // Goes before the settings, because it was handed a plain pointer to them.
    discovery_.reset();
    settings_.reset();
}

void NetSpeedTest::ReportStatus(const std::string& text) {
    LogMessage(kNetSpeedLogCategory, "NET_SPEED: STATUS: %s", text.c_str());
    status.emit(text, false);
}

// The flag is set before the teardown, so a nested or later call emits no second result. The
// listener is removed first so that closing does not call back here.
void NetSpeedTest::Complete(const std::string& text) {
    if (finished_) return;
    finished_ = true;
    overall_timer_.reset();
    second_timer_.reset();
    if (socket_) {
        socket_->SetListener(nullptr);
        socket_->Close();
        socket_.reset();
    }
    LogMessage(kNetSpeedLogCategory, "NET_SPEED: COMPLETE: %s", text.c_str());
    status.emit(text, true);
}

void NetSpeedTest::AddTimer(const std::shared_ptr<ThreadTimer>& timer) {
    if (config && config->AddTimer) {
        config->AddTimer(timer);
    } else if (context && context->message_thread) {
        context->message_thread->GetTimers().Add(timer);
    }
}

void NetSpeedTest::Start() {
    settings_ = std::make_unique<NetSpeedTestDiscoverySettings>(context);
    discovery_ =
        std::make_unique<FolderDiscovery>(context, config, folder_key, this, settings_.get());
    if (!opener_) {
        opener_ = [this](const PeerID& peer, const std::shared_ptr<TunnelledSocket>& stream) {
            return discovery_ && discovery_->OpenTunneledConnection(peer, stream);
        };
    }
    // Bounds connecting and transfer together: with the defaults 20 + 20 seconds, or 40,000,000
    // microseconds. A later SetDuration does not move it.
    overall_timer_ = std::make_shared<ThreadTimer>(
        [this] {
            if (!finished_) Complete("test failed");
            overall_timer_.reset();
        },
        (connect_timeout + duration_) * kSecondUs, 0);
    AddTimer(overall_timer_);
    ReportStatus(Strfmt_String("starting speed test, direction: %s", DirectionName(direction)));
}

void NetSpeedTest::OnPeerFound(const PeerID& peer, const SockAddr& address, TRANSPORT transport,
                               uint32_t version, const ByteVector& /*certificate_id*/,
                               bool /*encrypted_peer*/) {
    if (has_peer_) {
        // Only the first device of the key takes part.
        SOFT_ASSERT(peer == peer_);
        return;
    }
    ReportStatus(
        Strfmt_String("found peer [%04X] %A transport:%s version: %d.%d.%d", peer.GetShortId(),
                      &address, TransportName(transport), static_cast<int>(version >> 24 & 0xFF),
                      static_cast<int>(version >> 16 & 0xFF), static_cast<int>(version & 0xFFFF)));
    has_peer_ = true;
    peer_ = peer;
    // With direction 3 both sides compare the same two ids in opposite order, so one opens and the
    // other waits: an id starting 9A opens towards one starting 3C.
    const PeerID own = folder_key ? folder_key->GetPeerId() : PeerID();
    const bool opens =
        direction == 2 || (direction == 3 && std::memcmp(own.bytes, peer.bytes, 20) > 0);
    if (!opens) return;
    socket_ = std::make_shared<TunnelledSocket>(config, context);
    socket_->SetListener(this);
    if (opener_ && opener_(peer, socket_)) {
        ReportStatus("opening outgoing tunnel");
    } else {
        Complete("connect attempt failed");
    }
}

void NetSpeedTest::OnPeerLost(const PeerID& peer) {
    if (!has_peer_) return;
    Complete(Strfmt_String("lost peer [%04X]", peer.GetShortId()));
}

void NetSpeedTest::OnPeerError(const PeerID& peer, const SockAddr& address, TRANSPORT transport,
                               int32_t code, const std::string& message) {
    // A failed attempt does not end the test; the overall timer bounds the wait.
    ReportStatus(Strfmt_String("conn error [%04X] %A transport:%s %s (%s)", peer.GetShortId(),
                               &address, TransportName(transport),
                               SyncErrorToName(static_cast<SYNC_ERROR>(code)).c_str(),
                               message.c_str()));
}

void NetSpeedTest::OnIncomingConnection(const PeerID& peer,
                                        const std::shared_ptr<TunnelledSocket>& stream) {
    ReportStatus(Strfmt_String("got incoming connection from peer [%04X]", peer.GetShortId()));
    if (finished_ || socket_) {
        // One stream per test: a second one is not ours to read.
        stream->Close();
        return;
    }
    socket_ = stream;
    socket_->SetListener(this);
    StartTransfer();
    // Bytes may have been queued before the listener was set, so the queue is read once by hand.
    // If the stream ended during StartTransfer, Complete has cleared socket_.
    if (socket_) OnDataReceived(socket_.get());
}

void NetSpeedTest::OnStateChanged(TunnelledSocket* stream) {
    if (stream != socket_.get()) return;
    const DataPipe::State state = stream->state();
    if (state == DataPipe::OPEN) {
        ReportStatus("connected");
        StartTransfer();
    } else if (state > DataPipe::OPEN) {
        Complete("");
    }
}

void NetSpeedTest::StartTransfer() {
    // second_timer_ doubles as the mark of a started transfer, so a repeated call sends no second
    // window.
    if (finished_ || second_timer_) return;
    second_timer_ = std::make_shared<ThreadTimer>([this] { OnSecond(); }, kSecondUs, kSecondUs);
    AddTimer(second_timer_);
    // The size checks keep the header inside the block and the divisor above zero. The defaults
    // give 300 MiB / 1 MiB = 300 blocks in flight.
    if (IsUpload() && packet_size >= kHeaderSize && buffer_size >= packet_size) {
        const uint64_t blocks = buffer_size / packet_size;
        for (uint64_t i = 0; i < blocks && socket_; ++i) SendBlock();
    }
}

void NetSpeedTest::SendBlock() {
    ArenaSpan span = socket_->AllocateSpan(packet_size);
    // Draws a new fill byte from bits 16 to 23 of the seed, which wraps modulo 2^32. The header is
    // written after the fill, which would otherwise overwrite it.
    block_seed_ = block_seed_ * 1103515245u + 12345u;
    std::memset(span.data(), static_cast<int>(block_seed_ >> 16 & 0xFF), packet_size);
    span.data()[0] = kBlock;
    WriteIndex(span.data() + 1, next_index_);
    if (context && context->trace && context->trace->enabled()) {
        context->trace->Add("netspeed:send", "index", next_index_, 0, 0, 0);
    }
    socket_->Send(std::move(span));
    outstanding_.insert(next_index_);
    ++next_index_;
}

void NetSpeedTest::SendAck(const uint8_t header[kHeaderSize]) {
    ArenaSpan span = socket_->AllocateSpan(kHeaderSize);
    span.data()[0] = kAck;
    std::memcpy(span.data() + 1, header + 1, 4);
    socket_->Send(std::move(span));
}

bool NetSpeedTest::OnMessage(const uint8_t header[kHeaderSize]) {
    const uint32_t index = ReadIndex(header + 1);
    if (header[0] == kBlock) {
        // The header counts for the whole block, though the body may still be on its way: 5 bytes
        // here and 1,048,571 below with the default size. The stream carries no length, so both
        // devices must use the same packet_size, or the next header is read from the wrong place.
        received_ += kHeaderSize;
        if (context && context->trace && context->trace->enabled()) {
            context->trace->Add("netspeed:ack", "index", index, 0, 0, 0);
        }
        SendAck(header);
        skip_ = packet_size > kHeaderSize ? packet_size - kHeaderSize : 0;
        received_ += skip_;
        return true;
    }
    if (header[0] == kAck) {
        // Erasing catches unknown and repeated indexes alike. One new block per acknowledgement
        // keeps the number in flight constant.
        if (outstanding_.erase(index) == 0) {
            Complete(Strfmt_String("unexpected acknowledgement %u", index));
            return false;
        }
        SendBlock();
        return true;
    }
    Complete(Strfmt_String("unexpected message type %d", static_cast<int>(header[0])));
    return false;
}

void NetSpeedTest::OnDataReceived(TunnelledSocket* stream) {
    if (stream != socket_.get() || finished_) return;
    BufferQueue& queue = stream->received();
    for (;;) {
        // skip_ keeps the parse position between calls: non-zero means the queue starts inside a
        // block's body. The body is dropped in one piece once all of it is queued.
        if (skip_ != 0) {
            if (queue.size() < skip_) return;
            queue.Skip(skip_);
            skip_ = 0;
            continue;
        }
        uint8_t header[kHeaderSize];
        if (!queue.Read(header, kHeaderSize)) return;
        // Complete has dropped socket_, so the stream and its queue may be gone and must not be
        // touched again.
        if (!OnMessage(header)) return;
    }
}

void NetSpeedTest::OnSecond() {
    if (finished_) return;
    if (IsDownload()) {
        ReportStatus(Strfmt_String("%Y/s", static_cast<int64_t>(received_)));
        received_ = 0;
    }
    // duration_ holds the seconds left, so 20 ends on the twentieth tick, after that second's rate
    // was reported. The guard keeps the unsigned count from wrapping.
    if (duration_ > 0) --duration_;
    if (duration_ == 0) Complete("");
}
