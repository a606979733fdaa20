// Peer connections over real tunnelled streams on an in-process tunnel pair:
// two connections logging in and exchanging pieces' availability, and one
// connection facing a peer whose bytes the test writes by hand.
#include "sync/torrent/peer_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/util/net/peer_version.h"
#include "sync/util/util_helpers.h"
#include "tests/discovery/in_proc_tunnels.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/net/mapping/log_lines.h"
#include "tests/torrent/peer_wire_bytes.h"

namespace {

using tunneltest::InProcTunnels;
using tunneltest::TestCore;
using namespace wiretest;

// A transfer holding a set of pieces, recording what its connections tell it.
class TestTransfer : public PeerWireTransfer {
public:
    TestTransfer(uint64_t pieces, std::vector<uint64_t> held) : pieces_(pieces) {
        have_.assign((pieces + 31) / 32 * 4, 0);
        availability.assign(pieces, 0);
        for (uint64_t piece : held) {
            have_[piece / 8] |= static_cast<uint8_t>(1u << (piece % 8));
            ++have_count_;
        }
    }

    uint64_t GetPieceCount() const override { return pieces_; }
    const ByteVector& GetHaveBits() const override { return have_; }
    uint64_t GetHaveCount() const override { return have_count_; }
    bool IsRequestable(uint64_t piece) const override {
        return !(have_[piece / 8] >> (piece % 8) & 1);
    }
    bool IsDownloading() const override { return have_count_ < pieces_; }
    bool IsMetadataLoaded() const override { return true; }
    bool IsHashRequired() const override { return true; }
    int64_t GetMetadataSize() const override { return 1000; }
    bool OfferMetadataSize(uint64_t size) override { return size == 1000; }
    ByteVector GetFileHash() const override { return hash; }
    PeerWire::Login GetLogin(const PeerWirePeer&) const override {
        PeerWire::Login login;
        login.path = "dir/file";
        login.version.hash = hash;
        login.peer_id = Bytes(std::string(20, 'p'));
        login.folder_id = Bytes("folder");
        return login;
    }
    PeerID GetOwnPeerId() const override { return PeerID(); }
    bool SeedsPartialFiles() const override { return true; }
    int64_t GetSyncedTimeout() const override { return 30; }

    void AttachConnection(const std::shared_ptr<PeerConnection>& connection) override {
        connections.push_back(connection);
    }
    void AddPeerAvailability(const ByteVector& bits, int delta) override {
        for (uint64_t piece = 0; piece < pieces_ && piece / 8 < bits.size(); ++piece)
            if (bits[piece / 8] >> (piece % 8) & 1) availability[piece] += delta;
    }
    void OnPeerHave(uint64_t piece) override { ++availability[piece]; }
    void OnBadPieceFromPeer(PeerConnection*, uint64_t piece) override {
        bad_pieces.push_back(piece);
    }
    void UpdatePeerFileInfo(const PeerWirePeer&, uint64_t have_count, const ByteVector*) override {
        peer_have_counts.push_back(have_count);
    }
    void OnPeerConnectionChanged(const PeerWirePeer&, bool closed, bool failed,
                                 const std::string& reason, bool) override {
        changes.push_back(Change{closed, failed, reason});
    }

    struct Change {
        bool closed;
        bool failed;
        std::string reason;
    };
    ByteVector hash = Bytes(std::string(20, 'h'));
    std::vector<std::shared_ptr<PeerConnection>> connections;
    std::vector<int> availability;
    std::vector<uint64_t> bad_pieces;
    std::vector<uint64_t> peer_have_counts;
    std::vector<Change> changes;

private:
    uint64_t pieces_;
    ByteVector have_;
    uint64_t have_count_ = 0;
};

PeerWirePeer Peer(uint8_t first, uint32_t version) {
    PeerWirePeer peer;
    peer.id.bytes[0] = first;
    peer.version = version;
    peer.display_name = "device";
    return peer;
}

constexpr uint32_t kOld = PeerVersion::Make(2, 4, 9);
constexpr uint32_t kNew = PeerVersion::Make(2, 7, 0);

class PeerConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<net_test::LogLines>();
        clock_ = GetCachedSteadySeconds();
    }
    void TearDown() override {
        for (auto& connection : all_) connection->Disconnect("test over", false);
        all_.clear();
        tunnels_.Release();
        SetCachedSteadySeconds(clock_);
        log_.reset();
    }

    // A connection from a to b: outgoing on a with `from`, accepted on b,
    // whose login is answered with `to` (null: no such file).
    void Connect(TestTransfer* from, TestTransfer* to, uint32_t version) {
        auto stream = std::make_shared<TunnelledSocket>(core_.config, core_.context);
        tunnels_.b->SetIncomingStreamCallback(
            [this, to, version](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& in) {
                incoming = std::make_shared<PeerConnection>();
                all_.push_back(incoming);
                incoming->AcceptIncoming(
                    Peer(0x20, version), in,
                    [to](const std::shared_ptr<PeerConnection>& c) { c->OnTorrentLoaded(to); });
            });
        outgoing = std::make_shared<PeerConnection>();
        all_.push_back(outgoing);
        outgoing->StartOutgoing(Peer(0x30, version), stream, from);
        ASSERT_TRUE(tunnels_.a->OpenStream(stream));
        outgoing->Pump();
    }

    // An incoming connection on b whose peer is the test, writing to `raw`.
    void AcceptRaw(TestTransfer* to) {
        tunnels_.b->SetIncomingStreamCallback(
            [this, to](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& in) {
                incoming = std::make_shared<PeerConnection>();
                all_.push_back(incoming);
                incoming->AcceptIncoming(
                    Peer(0x20, kNew), in,
                    [to](const std::shared_ptr<PeerConnection>& c) { c->OnTorrentLoaded(to); });
            });
        raw = std::make_shared<TunnelledSocket>(core_.config, core_.context);
        raw->SetListener(&recorder);
        ASSERT_TRUE(tunnels_.a->OpenStream(raw));
    }
    void Write(const std::string& bytes) {
        ArenaSpan span = raw->AllocateSpan(bytes.size());
        memcpy(span.data(), bytes.data(), bytes.size());
        raw->Send(std::move(span));
    }
    std::string Login() {
        PeerWire::Login login;
        login.path = "dir/file";
        login.version.hash = Bytes(std::string(20, 'h'));
        return Text(PeerWire::WriteLogin(PeerWire::Ident::kV2, login));
    }
    // Transfers outlive the connections, which the fixture ends last.
    TestTransfer& NewTransfer(uint64_t pieces, std::vector<uint64_t> held) {
        transfers_.push_back(std::make_unique<TestTransfer>(pieces, std::move(held)));
        return *transfers_.back();
    }
    bool Settle(const std::function<bool()>& done) {
        return core_.RunUntil(done, std::chrono::milliseconds(5000));
    }
    void ExpectEndsWith(const std::string& reason) {
        ASSERT_TRUE(Settle([&] { return incoming && incoming->IsClosed(); }));
        EXPECT_EQ(incoming->GetDisconnectReason(), reason);
    }

    TestCore core_;
    InProcTunnels tunnels_{core_};
    std::shared_ptr<PeerConnection> outgoing;
    std::shared_ptr<PeerConnection> incoming;
    std::shared_ptr<TunnelledSocket> raw;
    tunneltest::StreamRecorder recorder;
    int64_t clock_ = 0;
    std::unique_ptr<net_test::LogLines> log_;

private:
    std::vector<std::unique_ptr<TestTransfer>> transfers_;
    std::vector<std::shared_ptr<PeerConnection>> all_;
};

TEST_F(PeerConnectionTest, BothLoginFormsExchangeWhatEachSideHas) {
    for (uint32_t version : {kOld, kNew}) {
        SCOPED_TRACE(version);
        TestTransfer& a = NewTransfer(10, {0, 2, 9});
        TestTransfer& b = NewTransfer(10, {1});
        Connect(&a, &b, version);
        ASSERT_TRUE(Settle([&] {
            return incoming && incoming->IsLoggedIn() && outgoing->IsLoggedIn() &&
                   incoming->GetHaveCount() == 3 && outgoing->GetHaveCount() == 1;
        }));
        EXPECT_EQ(incoming->GetReader().IsLoginV2(), version == kNew);
        if (version == kNew) {
            EXPECT_EQ(incoming->GetReader().GetLogin().path, "dir/file");
        } else {
            EXPECT_EQ(Text(incoming->GetReader().GetHandshake().file_hash), std::string(20, 'h'));
        }
        // Each side holds the other's pieces and counts them as available.
        EXPECT_EQ(incoming->GetBitfield()[0], 0x05);
        EXPECT_EQ(incoming->GetBitfield()[1], 0x02);
        EXPECT_EQ(outgoing->GetBitfield()[0], 0x02);
        EXPECT_EQ(b.availability, std::vector<int>({1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
        EXPECT_EQ(a.availability, std::vector<int>({0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
        // Each wants what the other has.
        EXPECT_TRUE(incoming->IsInterested());
        EXPECT_TRUE(outgoing->IsInterested());
        EXPECT_EQ(incoming->GetPeerQueueLimit(), 1024);
        EXPECT_EQ(incoming->GetPeerMaxRequest(), PeerWire::kMaxRequestLength);
        EXPECT_EQ(incoming->GetMetadataExtensionId(), 2);
        EXPECT_TRUE(incoming->PeerHasMetadata());

        // A have arrives once; the second announcement is never sent.
        outgoing->SendHave(5);
        outgoing->SendHave(5);
        ASSERT_TRUE(Settle([&] { return incoming->GetHaveCount() == 4; }));
        EXPECT_EQ(incoming->GetRecentHaves(), std::deque<uint64_t>({5}));
        EXPECT_EQ(b.availability[5], 1);

        outgoing->SendBadPiece(9);
        ASSERT_TRUE(Settle([&] { return !b.bad_pieces.empty(); }));
        EXPECT_EQ(b.bad_pieces, std::vector<uint64_t>({9}));

        // Ending one side ends the other and takes its pieces out.
        outgoing->Disconnect("test over", false);
        ASSERT_TRUE(Settle([&] { return incoming->IsClosed(); }));
        EXPECT_EQ(incoming->GetDisconnectReason(), "closed virtual socket");
        EXPECT_EQ(b.availability, std::vector<int>(10, 0));
        ASSERT_FALSE(b.changes.empty());
        EXPECT_TRUE(b.changes.back().closed);
        EXPECT_TRUE(b.changes.back().failed);
    }
}

TEST_F(PeerConnectionTest, LongHashIsRefusedToOlderPeers) {
    TestTransfer& a = NewTransfer(10, {0});
    a.hash = Bytes(std::string(32, 'h'));
    TestTransfer& b = NewTransfer(10, {});
    Connect(&a, &b, kOld);
    ASSERT_TRUE(Settle([&] { return outgoing->IsClosed(); }));
    EXPECT_EQ(outgoing->GetDisconnectReason(), "No such torrent");
    EXPECT_GT(log_->Count("a file hash of 32 bytes cannot be named to a peer before 2.5.0"), 0);
}

// Without a transfer there is no file to name and no metadata to take.
TEST_F(PeerConnectionTest, NullTransferNamesNoFile) {
    NullPeerWireTransfer none;
    EXPECT_FALSE(none.OfferMetadataSize(1000));
    auto stream = std::make_shared<TunnelledSocket>(core_.config, core_.context);
    auto connection = std::make_shared<PeerConnection>();
    connection->StartOutgoing(Peer(0x30, kOld), stream, &none);
    ASSERT_TRUE(tunnels_.a->OpenStream(stream));
    connection->Pump();
    ASSERT_TRUE(Settle([&] { return connection->IsClosed(); }));
    EXPECT_EQ(connection->GetDisconnectReason(), "No such torrent");
}

TEST_F(PeerConnectionTest, SeedsPartAtOnce) {
    TestTransfer& a = NewTransfer(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    TestTransfer& b = NewTransfer(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    Connect(&a, &b, kNew);
    ASSERT_TRUE(Settle([&] { return incoming && incoming->IsClosed() && outgoing->IsClosed(); }));
    EXPECT_EQ(incoming->GetDisconnectReason(), "Is seed");
    EXPECT_TRUE(incoming->IsPeerSeed());
    EXPECT_FALSE(b.changes.back().failed);
}

TEST_F(PeerConnectionTest, SidesHoldingTheSamePiecesPartWhenIdle) {
    TestTransfer& a = NewTransfer(10, {1, 4});
    TestTransfer& b = NewTransfer(10, {1, 4});
    Connect(&a, &b, kNew);
    ASSERT_TRUE(Settle([&] {
        return incoming && incoming->GetHaveCount() == 2 && outgoing->GetHaveCount() == 2;
    }));
    EXPECT_FALSE(incoming->IsClosed());
    const int64_t last = incoming->GetLastActivity();
    SetCachedSteadySeconds(last + 30);
    incoming->CheckDone();
    EXPECT_FALSE(incoming->IsClosed());
    SetCachedSteadySeconds(last + 31);
    incoming->CheckDone();
    EXPECT_EQ(incoming->GetDisconnectReason(), "Synced");
}

TEST_F(PeerConnectionTest, AnUnknownFileEndsTheLogin) {
    TestTransfer& a = NewTransfer(10, {0});
    Connect(&a, nullptr, kNew);
    ASSERT_TRUE(Settle([&] { return incoming && incoming->IsClosed(); }));
    EXPECT_EQ(incoming->GetDisconnectReason(), "No such torrent");
}

TEST_F(PeerConnectionTest, IdentSplitOverTwoReadsIsReadWhole) {
    TestTransfer& b = NewTransfer(10, {});
    AcceptRaw(&b);
    const std::string login = Login();
    Write(login.substr(0, 11));
    ASSERT_TRUE(Settle([&] { return incoming != nullptr; }));
    core_.RunUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(incoming->GetReadState(), PeerConnection::kWaitLogin);
    EXPECT_FALSE(incoming->GetReader().IsIdentRead());
    Write(login.substr(11));
    ASSERT_TRUE(Settle([&] { return incoming->IsLoggedIn(); }));
    EXPECT_EQ(incoming->GetReader().GetLogin().path, "dir/file");
    // The answer: the login, the extension handshake and have none.
    ASSERT_TRUE(Settle([&] { return recorder.data.size() >= login.size(); }));
    EXPECT_EQ(recorder.data.substr(0, 20), "\x13Plenwarden proto v2");
}

// A peer's bad input ends the connection with its reason.
TEST_F(PeerConnectionTest, BadInputEndsTheConnection) {
    const struct {
        const char* label;
        std::string after_login;
        std::string reason;
    } cases[] = {
        {"have past the last piece", Text(PeerWire::WriteIndexMessage(PeerWire::kHave, 10)),
         "Bad Packet"},
        {"bitfield of the wrong length", Be32(4) + std::string("\x05\x00\x00\x00", 4),
         "Bad Packet"},
        {"unknown id", Be32(1) + "\x11", "Bad Packet"},
        {"empty frame", Be32(0), "Invalid packet length 0"},
        {"frame claimed beyond what is taken", Be32(100000000) + "\x14",
         "Invalid packet length 100000000"},
        {"extension 3",
         Be32(4) + "\x14\x03"
                   "de",
         "Bad Packet"},
        {"metadata size refused", Text(PeerWire::WriteExtensionHandshake(5)), "Bad Packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestTransfer& b = NewTransfer(10, {});
        AcceptRaw(&b);
        Write(Login() + c.after_login);
        ExpectEndsWith(c.reason);
        EXPECT_TRUE(b.changes.back().failed);
        raw->SetListener(nullptr);
        raw->Close();
        incoming.reset();
    }
}

TEST_F(PeerConnectionTest, WrongIdentEndsTheConnection) {
    TestTransfer& b = NewTransfer(10, {});
    AcceptRaw(&b);
    Write("\x13Plenwarden proto v3" + std::string(30, 'x'));
    ASSERT_TRUE(Settle([&] { return incoming && incoming->IsClosed(); }));
    EXPECT_EQ(incoming->GetDisconnectReason(),
              "Wrong ident 13506C656E77617264656E2070726F746F207633");
}

TEST_F(PeerConnectionTest, RepeatedHaveOnlyLogs) {
    TestTransfer& b = NewTransfer(10, {});
    AcceptRaw(&b);
    Write(Login() + Text(PeerWire::WriteIndexMessage(PeerWire::kHave, 3)) +
          Text(PeerWire::WriteIndexMessage(PeerWire::kHave, 3)) +
          Text(PeerWire::WriteIndexMessage(PeerWire::kHave, 4)));
    ASSERT_TRUE(Settle([&] { return incoming && incoming->GetHaveCount() == 2; }));
    EXPECT_FALSE(incoming->IsClosed());
    EXPECT_EQ(b.availability[3], 1);
    EXPECT_GT(log_->Count("Got Bad Have 3"), 0);
    EXPECT_EQ(incoming->GetRecentHaves(), std::deque<uint64_t>({3, 4}));
}

}  // namespace
