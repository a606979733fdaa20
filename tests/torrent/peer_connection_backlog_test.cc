// A logged-in peer that keeps asking for blocks and never reads what it is
// sent: what the serving side queues for it stays bounded, and once the peer
// reads again every request it made is answered.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/net/in_proc_pipe.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/peer_connection.h"
#include "sync/util/net/peer_version.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/torrent/memory_transfer.h"
#include "tests/torrent/peer_wire_bytes.h"

namespace {

using tunneltest::TestCore;
using wiretest::kPieceSize;
using wiretest::TestTransfer;

// The connection below a tunnel whose peer stopped reading: what is written
// waits here, as in a socket whose window closed; once the writer asked for
// bounded writes, nothing more is taken past a socket's bound, and the
// writer hears OnWritable when the peer reads again.
class ClosedWindowPipe : public DataPipe {
public:
    static constexpr uint64_t kHeldBound = 4 << 20;

    explicit ClosedWindowPipe(std::shared_ptr<DataPipeThreadConfig> config)
        : DataPipe(std::move(config)) {}

    bool Write(DataPipe* /*source*/, ArenaSpan& span) override {
        if (!closed_) return lower() == nullptr || lower()->Write(this, span);
        if (bounded_ && held_bytes_ >= kHeldBound) {
            refused_ = true;
            return false;
        }
        held_bytes_ += span.size();
        held_.push_back(std::move(span));
        span.Reset();
        return true;
    }
    void SetOpt(int32_t option, int64_t value) override {
        if (option == kPipeOptBoundedWrites) bounded_ = value != 0;
        DataPipe::SetOpt(option, value);
    }
    void DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) override {
        if (DataPipe* above = upper()) above->DataPipeOnData(this, std::move(span));
    }

    // The peer reads again.
    void OpenWindow() {
        closed_ = false;
        for (ArenaSpan& span : held_) lower()->Write(this, span);
        held_.clear();
        held_bytes_ = 0;
        if (std::exchange(refused_, false))
            if (DataPipe* above = upper()) above->OnWritable();
    }
    uint64_t held_bytes() const { return held_bytes_; }

private:
    bool closed_ = true;
    bool bounded_ = false;
    bool refused_ = false;
    std::deque<ArenaSpan> held_;
    uint64_t held_bytes_ = 0;
};

// Piece 0 is served from the piece cache; the rest are read.
class CachingSeed : public TestTransfer {
public:
    explicit CachingSeed(uint64_t pieces) : TestTransfer(pieces, AllPieces(pieces)) {}
    const uint8_t* FindCachedBlock(uint64_t piece, uint64_t begin, uint64_t) override {
        return piece == 0 ? &content[begin] : nullptr;
    }

private:
    static std::vector<uint64_t> AllPieces(uint64_t pieces) {
        std::vector<uint64_t> all;
        for (uint64_t piece = 0; piece < pieces; ++piece) all.push_back(piece);
        return all;
    }
};

uint32_t ReadBigEndian32(const std::string& data, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(data[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(data[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(data[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(data[at + 3]));
}

// The frames the peer received, read as they come: blocks checked against
// the seed's bytes, rejects counted.
struct BacklogAnswers {
    void Read(const std::string& data, const TestTransfer& seed) {
        if (at == 0) {
            if (data.size() < 24) return;
            at = 24 + ReadBigEndian32(data, 20);
        }
        while (!failed && data.size() >= at + 4) {
            const uint32_t length = ReadBigEndian32(data, at);
            if (data.size() - at - 4 < length) return;
            PeerWire::Message message;
            if (!PeerWire::ParseMessage(reinterpret_cast<const uint8_t*>(data.data()) + at + 4,
                                        length, 10, &message)) {
                failed = true;
                fault = "a frame that does not parse";
                return;
            }
            if (message.id == PeerWire::kPiece) {
                ++pieces;
                if (message.size != kPieceSize ||
                    memcmp(message.data, &seed.content[message.index * kPieceSize], kPieceSize) !=
                        0) {
                    failed = true;
                    fault = "wrong bytes for piece " + std::to_string(message.index);
                }
            } else if (message.id == PeerWire::kRejectRequest) {
                ++rejects;
            }
            at += 4 + length;
        }
    }

    size_t at = 0;
    uint64_t pieces = 0;
    uint64_t rejects = 0;
    bool failed = false;
    std::string fault;
};

class PeerBacklogTest : public ::testing::Test {
protected:
    static constexpr uint32_t kBacklogTunnelVersion = 0x03010002;
    static constexpr uint32_t kBacklogPeerVersion = PeerVersion::Make(2, 7, 0);

    void SetUp() override {
        // The peer stays silent for a while: the tunnel's time-out is not
        // what is tested.
        core_.context->settings->Set<int>(TS_net_default_timeout, 600);
        const SockAddr address = SockAddr::FromIPv4(0x7F000001, 3939);
        a_ = MakeTunnel(address, 0x20, 0x30, nullptr);
        b_ = MakeTunnel(address, 0x30, 0x20, &window_);
        ASSERT_TRUE(core_.RunUntil(
            [this] { return a_->state() == DataPipe::OPEN && b_->state() == DataPipe::OPEN; }));
    }
    void TearDown() override {
        if (serving_) serving_->Disconnect("test over", false);
        serving_.reset();
        for (auto* tunnel : {&a_, &b_}) {
            if (*tunnel) (*tunnel)->Close();
            tunnel->reset();
        }
        EXPECT_TRUE(core_.DrainPool());
    }

    std::shared_ptr<TunnelConnection> MakeTunnel(const SockAddr& address, uint8_t local,
                                                 uint8_t remote, ClosedWindowPipe** window) {
        PeerID local_id;
        local_id.bytes[0] = local;
        PeerID remote_id;
        remote_id.bytes[0] = remote;
        auto* tunnel = new TunnelConnection(core_.config, core_.context, remote_id, local_id,
                                            kBacklogTunnelVersion, 0, SockAddr());
        DataPipe* below = new InProcPipe(core_.context, address, local == 0x30);
        if (window != nullptr) {
            *window = new ClosedWindowPipe(core_.config);
            (*window)->SetLower(below);
            below = *window;
        }
        tunnel->SetLower(below);
        return core_.context->connection_pool->MakeConnectionInt(tunnel);
    }

    // The peer's stream on tunnel a, answered by a seeding connection on b.
    void ConnectPeer(TestTransfer* seed) {
        b_->SetIncomingStreamCallback([this, seed](TunnelConnection*,
                                                   const std::shared_ptr<TunnelledSocket>& in) {
            serving_ = std::make_shared<PeerConnection>();
            PeerWirePeer peer;
            peer.id.bytes[0] = 0x20;
            peer.version = kBacklogPeerVersion;
            peer.display_name = "device";
            serving_->AcceptIncoming(peer, in, [seed](const std::shared_ptr<PeerConnection>& c) {
                c->OnTorrentLoaded(seed);
            });
        });
        peer_ = std::make_shared<TunnelledSocket>(core_.config, core_.context);
        peer_->SetListener(&received_);
        ASSERT_TRUE(a_->OpenStream(peer_));
    }
    // The peer logs in to a seed of ten pieces and asks for `asked` whole
    // pieces, every other one the same cached block: far more than the
    // bound and the request queue together.
    CachingSeed& LogInAndAsk(uint32_t asked) {
        seed_ = std::make_unique<CachingSeed>(10);
        ConnectPeer(seed_.get());
        PeerWire::Login login;
        login.path = "dir/file";
        login.version.hash = wiretest::Bytes(std::string(20, 'h'));
        std::string sent = wiretest::Text(PeerWire::WriteLogin(PeerWire::Ident::kV2, login));
        for (uint32_t i = 0; i < asked; ++i)
            sent += wiretest::Text(PeerWire::WriteRequestMessage(
                PeerWire::kRequest, i % 2 == 0 ? 0 : i % 10, 0, static_cast<uint32_t>(kPieceSize)));
        PeerSends(sent);
        return *seed_;
    }
    void PeerSends(const std::string& bytes) {
        ArenaSpan span = peer_->AllocateSpan(bytes.size());
        memcpy(span.data(), bytes.data(), bytes.size());
        peer_->Send(std::move(span));
    }

    TestCore core_;
    // Outlives the connection, which tells it of its end.
    std::unique_ptr<CachingSeed> seed_;
    ClosedWindowPipe* window_ = nullptr;
    std::shared_ptr<TunnelConnection> a_;
    std::shared_ptr<TunnelConnection> b_;
    std::shared_ptr<PeerConnection> serving_;
    std::shared_ptr<TunnelledSocket> peer_;
    tunneltest::StreamRecorder received_;
};

TEST_F(PeerBacklogTest, APeerThatNeverReadsGetsABoundedQueueAndEveryBlockOnceItReads) {
    constexpr uint32_t kAsked = 1400;
    CachingSeed& seed = LogInAndAsk(kAsked);
    auto handled = [&] {
        return serving_ && seed.uploaded / kPieceSize + serving_->GetQueuedPeerRequests() +
                                   serving_->GetRejectedRequests() ==
                               kAsked;
    };
    ASSERT_TRUE(core_.RunUntil(handled, std::chrono::seconds(60)));

    // What waits for the peer: the tunnel's queue and the socket's bound,
    // passed by at most the blocks of the reads under way and one more.
    const uint64_t queued = b_->GetUnsentBytes() + window_->held_bytes();
    EXPECT_LE(queued, PeerConnection::kMaxUnsentBytes + ClosedWindowPipe::kHeldBound +
                          PeerConnection::kMaxReadingBytes + kPieceSize);
    EXPECT_TRUE(serving_->IsSendHeld());
    EXPECT_EQ(serving_->GetQueuedPeerRequests(), 1024u);
    const uint64_t rejected = serving_->GetRejectedRequests();
    EXPECT_GT(rejected, 0u);
    // More requests while held are only rejected: nothing grows.
    PeerSends(wiretest::Text(PeerWire::WriteRequestMessage(PeerWire::kRequest, 0, 0, 100)));
    ASSERT_TRUE(core_.RunUntil([&] { return serving_->GetRejectedRequests() == rejected + 1; },
                               std::chrono::seconds(60)));
    // Only the reject itself, a frame in a tunnel packet, joined the queue.
    EXPECT_LE(b_->GetUnsentBytes() + window_->held_bytes(), queued + 64);
    EXPECT_FALSE(serving_->IsClosed());

    // The peer reads: every request not rejected is answered, with its bytes.
    window_->OpenWindow();
    const uint64_t answered = kAsked - rejected;
    BacklogAnswers answers;
    ASSERT_TRUE(core_.RunUntil(
        [&] {
            answers.Read(received_.data, seed);
            return answers.failed || (answers.pieces == answered && answers.rejects > rejected);
        },
        std::chrono::seconds(60)));
    ASSERT_FALSE(answers.failed) << answers.fault;
    const uint64_t pieces = answers.pieces;
    const uint64_t rejects = answers.rejects;
    EXPECT_EQ(pieces, answered);
    EXPECT_EQ(rejects, rejected + 1);
    EXPECT_EQ(serving_->GetQueuedPeerRequests(), 0u);
    EXPECT_FALSE(serving_->IsSendHeld());
    EXPECT_EQ(b_->GetUnsentBytes(), 0u);
}

// A peer that asks on and on while it reads nothing, not even the refusals
// (for blocks past the full queue, or for the metadata): past a bound of
// refusals it is let go, and what waits for it stayed within the bound of
// the blocks plus those refusals.
TEST_F(PeerBacklogTest, APeerThatAsksOnWithoutReadingEvenTheRefusalsIsLetGo) {
    const struct {
        const char* kind;
        std::string ask;
    } kAskings[] = {
        {"a block", wiretest::Text(PeerWire::WriteRequestMessage(PeerWire::kRequest, 0, 0, 100))},
        {"the metadata",
         wiretest::Text(PeerWire::WriteMetadataMessage(
             PeerWire::kMetadataExtensionId, PeerWire::kMetadataRequest, 0, 0, nullptr, 0))},
    };
    for (const auto& asking : kAskings) {
        SCOPED_TRACE(asking.kind);
        if (&asking != &kAskings[0]) {
            // Each kind on fresh tunnels and a fresh connection.
            TearDown();
            SetUp();
        }
        constexpr uint32_t kFirst = 1400;
        CachingSeed& seed = LogInAndAsk(kFirst);
        seed.info.assign(static_cast<size_t>(seed.metadata_size), 'm');
        PeerSends(wiretest::Text(PeerWire::WriteExtensionHandshake(seed.metadata_size)));
        ASSERT_TRUE(core_.RunUntil(
            [&] {
                return serving_ && serving_->IsSendHeld() && serving_->GetRejectedRequests() > 0 &&
                       seed.uploaded / kPieceSize + serving_->GetQueuedPeerRequests() +
                               serving_->GetRejectedRequests() ==
                           kFirst;
            },
            std::chrono::seconds(60)));
        const uint64_t queued = b_->GetUnsentBytes() + window_->held_bytes();
        std::shared_ptr<PeerConnection> serving = serving_;

        std::string more;
        for (uint64_t i = 0; i <= PeerConnection::kMaxRejectsWhileHeld; ++i) more += asking.ask;
        PeerSends(more);
        ASSERT_TRUE(core_.RunUntil([&] { return serving->IsClosed(); }, std::chrono::seconds(60)));
        // Each refusal is a short frame in a tunnel packet of its own.
        EXPECT_LE(b_->GetUnsentBytes() + window_->held_bytes(),
                  queued + 64 * PeerConnection::kMaxRejectsWhileHeld);
    }
}

}  // namespace
