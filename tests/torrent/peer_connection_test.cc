// Peer connections over real tunnelled streams on an in-process tunnel pair:
// two connections logging in and exchanging pieces' availability, and one
// connection facing a peer whose bytes the test writes by hand.
#include "sync/torrent/peer_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/torrent/piece_picker.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/util_helpers.h"
#include "tests/discovery/in_proc_tunnels.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/net/mapping/log_lines.h"
#include "tests/torrent/memory_transfer.h"
#include "tests/torrent/peer_wire_bytes.h"

namespace {

using tunneltest::InProcTunnels;
using tunneltest::TestCore;
using namespace wiretest;

// A downloading transfer whose blocks are chosen by the real piece picker.
// A piece whose bytes are all written is checked against `expected`: a bad
// one is reset and its senders told, a good one is held and announced.
class PickerTransfer : public TestTransfer {
public:
    // The base starts with no pieces held. The host's callbacks and the picker's view of `have_`
    // both point into this object, so a transfer must stay at one address for its whole life;
    // NewDownload keeps it behind a unique_ptr for that.
    PickerTransfer(uint64_t pieces, const ByteVector& expected_content)
        : TestTransfer(pieces, {}), expected(expected_content) {
        PiecePicker::Host host;
        host.piece_length = [](uint64_t) { return kPieceSize; };
        host.all_peers_complete = [] { return true; };
        // Only logged-in connections are asked to update their interest, so one still waiting for
        // its login or its transfer is passed over.
        host.refresh_interest = [this] {
            for (auto& connection : connections)
                if (connection->IsLoggedIn()) connection->UpdateInterest();
        };
        // The picker gets the address of `have_` and not a copy, so the bit that GotChunk sets for
        // a finished piece is visible to it without a further call.
        picker = std::make_unique<PiecePicker>(pieces, &have_, std::move(host));
    }

    bool IsRequestable(uint64_t piece) const override { return picker->IsRequestable(piece); }
    size_t PickChunks(const std::shared_ptr<PeerConnection>& connection,
                      const ByteVector& peer_bits, ChunkID* out, int32_t budget, size_t max,
                      uint64_t hint, int64_t max_request, uint64_t speed,
                      const std::deque<uint64_t>& recent) override {
        return picker->PickChunks(connection, peer_bits, out, budget, max, hint, max_request, speed,
                                  recent);
    }
    bool IsPieceInProgress(uint64_t piece) const override {
        return picker->GetDownloadPiece(piece) != nullptr;
    }
    bool WantsChunk(const ChunkID& chunk) const override { return picker->WantsChunk(chunk); }
    // Takes a block from receipt to announcement in one call: the picker records it, its bytes go
    // into `content`, and the block that completes a piece triggers the comparison with
    // `expected`. Nothing is left for a later Write() as with the plain TestTransfer, so a piece
    // is either held or reset by the time this returns.
    void GotChunk(const ChunkID& chunk, const uint8_t* data,
                  const std::shared_ptr<PeerConnection>& connection) override {
        // A block the picker turns down is reported done to its connection at once and is neither
        // copied nor added to `received`. That keeps `received` a list of accepted blocks, which
        // the test of a failed piece counts.
        if (!picker->RecordChunk(chunk, connection->GetPeerInfo().id.GetShortId())) {
            connection->OnChunkDone(chunk.piece, chunk.begin, chunk.length);
            return;
        }
        // Pieces lie back to back in `content`: a block of piece 3 beginning at 32768 is copied to
        // 3 * kPieceSize + 32768.
        memcpy(&content[chunk.piece * kPieceSize + chunk.begin], data, chunk.length);
        received.push_back(chunk);
        // A connection is listed once per piece however many of its blocks arrive, so a failed
        // check sends it one bad-piece message and not one per block. The weak pointers keep this
        // list from holding a connection alive.
        auto& listed = senders[chunk.piece];
        if (std::none_of(listed.begin(), listed.end(),
                         [&](const auto& weak) { return weak.lock() == connection; }))
            listed.push_back(connection);
        // Written at once.
        if (!picker->OnChunkWritten(chunk.piece, chunk.block)) return;
        // The whole piece is compared, the last one included, since each piece of these transfers
        // is kPieceSize long.
        const uint64_t at = chunk.piece * kPieceSize;
        if (memcmp(&content[at], &expected[at], kPieceSize) != 0) {
            ++hash_failures;
            for (auto& weak : senders[chunk.piece])
                if (auto sender = weak.lock()) sender->SendBadPiece(chunk.piece);
            // The sender list goes with the failed attempt, so the second attempt collects its own
            // senders. Resetting the picker's entry makes the blocks of the piece available for
            // request again.
            senders.erase(chunk.piece);
            picker->ResetDownloadPiece(picker->GetDownloadPiece(chunk.piece));
            return;
        }
        senders.erase(chunk.piece);
        picker->RemoveDownloadPiece(chunk.piece);
        // Bits run from the lowest upwards within a byte: piece 9 sets bit 1 of byte 1, the value
        // 0x02. `have_count_` has to move together with the bits, because GetHaveCount is compared
        // with the piece total at the end of the download.
        have_[chunk.piece / 8] |= static_cast<uint8_t>(1u << (chunk.piece % 8));
        ++have_count_;
        // The connection that delivered the piece is told as well. This is how a seeding peer
        // learns that the downloader has become complete, upon which both sides part.
        for (auto& other : connections)
            if (other->IsLoggedIn()) other->SendHave(chunk.piece);
    }
    void OnRequestReleased(const ChunkID& chunk, bool rejected) override {
        picker->OnRequestReleased(chunk, rejected);
    }
    void AddPeerAvailability(const ByteVector& bits, int delta) override {
        picker->AddPeerAvailability(bits, delta);
    }
    void OnPeerHave(uint64_t piece) override { picker->OnPeerHave(piece); }

    ByteVector expected;
    // Built at the end of the constructor, once the host is filled in; the overrides above pass
    // their work on to it.
    std::unique_ptr<PiecePicker> picker;
    // Connections that delivered blocks of a piece still in progress. An entry is erased when its
    // piece is complete, whether the check passed or failed.
    std::map<uint64_t, std::vector<std::weak_ptr<PeerConnection>>> senders;
    int hash_failures = 0;
};

// Only the first byte of the id is set here, which is enough to tell the two ends apart: 0x20 is
// the peer as seen by the accepting side, 0x30 as seen by the side that opens the stream.
PeerWirePeer Peer(uint8_t first, uint32_t version) {
    PeerWirePeer peer;
    peer.id.bytes[0] = first;
    peer.version = version;
    peer.display_name = "device";
    return peer;
}

// The two versions stand on either side of a change in the login: a peer at 2.4.9 is sent the
// file's hash, a peer at 2.7.0 its path. 2.4.9 is also below 2.5.0, the first version to which a
// 32-byte hash can be named.
constexpr uint32_t kOld = PeerVersion::Make(2, 4, 9);
constexpr uint32_t kPeerConnectionNew = PeerVersion::Make(2, 7, 0);

class PeerConnectionTest : public ::testing::Test {
protected:
    // The cached clock is shared by the whole process and one test moves it, so its value is kept
    // here and put back in TearDown.
    void SetUp() override {
        log_ = std::make_unique<net_test::LogLines>();
        clock_ = GetCachedSteadySeconds();
    }
    void TearDown() override {
        // Connections are ended while their transfers still exist. Members are destroyed in
        // reverse order of declaration, so `transfers_` goes before `incoming` and `outgoing`, and
        // a connection left open until then would outlive the transfer it reports to.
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
        // The callback is in place before the stream is opened, so the stream cannot reach b
        // unhandled. It runs later and captures `to` and `version` by value, since this function's
        // parameters are gone by then; tests therefore check `incoming` for null while they wait.
        tunnels_.b->SetIncomingStreamCallback(
            [this, to, version](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& in) {
                incoming = std::make_shared<PeerConnection>();
                // Besides `incoming`, which a later round may replace or reset, `all_` keeps a
                // reference so that TearDown can end each connection made here.
                all_.push_back(incoming);
                incoming->AcceptIncoming(
                    Peer(0x20, version), in,
                    [to](const std::shared_ptr<PeerConnection>& c) { c->OnTorrentLoaded(to); });
            });
        outgoing = std::make_shared<PeerConnection>();
        all_.push_back(outgoing);
        // The connection is attached to the stream before the stream is opened, and Pump
        // afterwards sets it going on the opened stream.
        outgoing->StartOutgoing(Peer(0x30, version), stream, from);
        // A failing ASSERT in a helper returns from the helper alone; the calling test goes on.
        ASSERT_TRUE(tunnels_.a->OpenStream(stream));
        outgoing->Pump();
    }

    // An incoming connection on b whose peer is the test, writing to `raw`.
    // `answer` false: the login waits for its transfer.
    void AcceptRaw(TestTransfer* to, bool answer = true) {
        tunnels_.b->SetIncomingStreamCallback(
            [this, to, answer](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& in) {
                incoming = std::make_shared<PeerConnection>();
                all_.push_back(incoming);
                incoming->AcceptIncoming(Peer(0x20, kPeerConnectionNew), in,
                                         [to, answer](const std::shared_ptr<PeerConnection>& c) {
                                             // With `answer` false the lookup is simply left open:
                                             // OnTorrentLoaded is not called and the connection
                                             // stays in kWaitTorrent.
                                             if (answer) c->OnTorrentLoaded(to);
                                         });
            });
        raw = std::make_shared<TunnelledSocket>(core_.config, core_.context);
        // The recorder listens before the stream opens, so `recorder.data` holds the connection's
        // answer from its first byte. Requests() depends on that, as it parses from the start.
        raw->SetListener(&recorder);
        ASSERT_TRUE(tunnels_.a->OpenStream(raw));
    }
    // Puts raw bytes on the stream as they are, without framing. A test can thus send half a
    // login, or several messages in one write.
    void Write(const std::string& bytes) {
        ArenaSpan span = raw->AllocateSpan(bytes.size());
        memcpy(span.data(), bytes.data(), bytes.size());
        raw->Send(std::move(span));
    }
    // The login of a newer peer: the second ident, a path, and a version hash of 20 letters. It
    // carries no bitfield or extension handshake, so a test appends whatever should follow.
    std::string Login() {
        PeerWire::Login login;
        login.path = "dir/file";
        login.version.hash = Bytes(std::string(20, 'h'));
        return Text(PeerWire::WriteLogin(PeerWire::Ident::kV2, login));
    }
    // Transfers outlive the connections, which the fixture ends last.
    TestTransfer& NewTransfer(uint64_t pieces, std::vector<uint64_t> held) {
        // The vector holds pointers, so the references handed out stay good when a later call
        // makes it grow.
        transfers_.push_back(std::make_unique<TestTransfer>(pieces, std::move(held)));
        return *transfers_.back();
    }
    PickerTransfer& NewDownload(uint64_t pieces, const ByteVector& expected) {
        auto transfer = std::make_unique<PickerTransfer>(pieces, expected);
        // The reference is taken before the move, while the typed pointer still owns the transfer.
        // `transfers_` keeps only the base type, and the caller needs `picker` and
        // `hash_failures`.
        PickerTransfer& made = *transfer;
        transfers_.push_back(std::move(transfer));
        return made;
    }
    // Runs the event loop until `done` holds or five seconds have passed, and returns whether it
    // came true. The condition is evaluated repeatedly, so it may do work itself, as the download
    // test does by writing blocks in it.
    bool Settle(const std::function<bool()>& done) {
        return core_.RunUntil(done, std::chrono::milliseconds(5000));
    }
    // Looks at `incoming` only. A test that loops over cases must reset that pointer between
    // rounds, or the closed connection of the last round would satisfy the wait at once.
    void ExpectEndsWith(const std::string& reason) {
        ASSERT_TRUE(Settle([&] { return incoming && incoming->IsClosed(); }));
        EXPECT_EQ(incoming->GetDisconnectReason(), reason);
    }

    TestCore core_;
    // Declared after `core_`, which it is built from and must not outlive.
    InProcTunnels tunnels_{core_};
    std::shared_ptr<PeerConnection> outgoing;
    std::shared_ptr<PeerConnection> incoming;
    std::shared_ptr<TunnelledSocket> raw;
    tunneltest::StreamRecorder recorder;
    int64_t clock_ = 0;
    std::unique_ptr<net_test::LogLines> log_;

private:
    // Declared before `all_`, so the last references in `all_` are let go before the transfers
    // are.
    std::vector<std::unique_ptr<TestTransfer>> transfers_;
    std::vector<std::shared_ptr<PeerConnection>> all_;
};

// The second round runs on the same tunnel pair. `incoming` still names the first round's
// connection until the callback replaces it, and it is the fresh `outgoing` that makes the wait
// cover the new login, since it cannot log in before the new accepting side has answered.
TEST_F(PeerConnectionTest, BothLoginFormsExchangeWhatEachSideHas) {
    for (uint32_t version : {kOld, kPeerConnectionNew}) {
        SCOPED_TRACE(version);
        TestTransfer& a = NewTransfer(10, {0, 2, 9});
        TestTransfer& b = NewTransfer(10, {1});
        Connect(&a, &b, version);
        ASSERT_TRUE(Settle([&] {
            return incoming && incoming->IsLoggedIn() && outgoing->IsLoggedIn() &&
                   incoming->GetHaveCount() == 3 && outgoing->GetHaveCount() == 1;
        }));
        const PeerLogin login = incoming->GetLogin();
        // The form of the login follows the version the opening side believes its peer to have, so
        // one field decides which of path and file hash is filled in.
        EXPECT_EQ(login.by_path, version == kPeerConnectionNew);
        if (version == kPeerConnectionNew) {
            EXPECT_EQ(login.path, "dir/file");
            EXPECT_EQ(Text(login.version.hash), std::string(20, 'h'));
        } else {
            EXPECT_EQ(Text(login.file_hash), std::string(20, 'h'));
            EXPECT_TRUE(login.path.empty());
        }
        // Each side holds the other's pieces and counts them as available.
        EXPECT_EQ(incoming->GetBitfield()[0], 0x05);
        // Pieces 0 and 2 give 1 + 4 = 0x05 in the first byte, and piece 9 is bit 1 of the second
        // byte, 0x02.
        EXPECT_EQ(incoming->GetBitfield()[1], 0x02);
        EXPECT_EQ(outgoing->GetBitfield()[0], 0x02);
        // Availability is counted in the transfer, not in the connection: b's transfer counts the
        // pieces 0, 2 and 9 that its one peer holds, and a's transfer counts piece 1.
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
        // Only single announcements enter the recent list. The pieces 0, 2 and 9 came with the
        // bitfield and are absent from it.
        EXPECT_EQ(incoming->GetRecentHaves(), std::deque<uint64_t>({5}));
        EXPECT_EQ(b.availability[5], 1);

        outgoing->SendBadPiece(9);
        ASSERT_TRUE(Settle([&] { return !b.bad_pieces.empty(); }));
        EXPECT_EQ(b.bad_pieces, std::vector<uint64_t>({9}));

        // Ending one side ends the other and takes its pieces out.
        outgoing->Disconnect("test over", false);
        // The reason and the failed flag are local to each side. `outgoing` was ended with false
        // for its flag, but the other end sees only its stream close and counts that as a failure.
        ASSERT_TRUE(Settle([&] { return incoming->IsClosed(); }));
        EXPECT_EQ(incoming->GetDisconnectReason(), "closed virtual socket");
        // The piece announced by a have is taken back together with those from the bitfield, so no
        // count is left behind.
        EXPECT_EQ(b.availability, std::vector<int>(10, 0));
        ASSERT_FALSE(b.changes.empty());
        EXPECT_TRUE(b.changes.back().closed);
        EXPECT_TRUE(b.changes.back().failed);
    }
}

// An older peer is asked by file hash, and a 32-byte hash has no place in that login. The
// connection is ended on the asking side, with the reason in the log.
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
    // Declared before the connection, so it is destroyed after it. This connection is not in
    // `all_` and TearDown does not end it, so the order inside the test has to be right.
    NullPeerWireTransfer none;
    EXPECT_FALSE(none.OfferMetadataSize(1000));
    auto stream = std::make_shared<TunnelledSocket>(core_.config, core_.context);
    auto connection = std::make_shared<PeerConnection>();
    connection->StartOutgoing(Peer(0x30, kOld), stream, &none);
    ASSERT_TRUE(tunnels_.a->OpenStream(stream));
    // The login is due once the stream is open. As the null transfer names no file, the connection
    // ends itself without the other side taking part.
    connection->Pump();
    ASSERT_TRUE(Settle([&] { return connection->IsClosed(); }));
    EXPECT_EQ(connection->GetDisconnectReason(), "No such torrent");
}

// The transfer may drop the last reference while it hears of the end.
TEST_F(PeerConnectionTest, ATransferForgettingTheConnectionOnItsEndIsSafe) {
    TestTransfer& a = NewTransfer(10, {0});
    a.drop_on_close = true;
    {
        // The inner scope gives up the test's own references to the stream and the connection.
        // What is left is the reference the transfer took when the connection was started, and the
        // stream is never opened.
        auto stream = std::make_shared<TunnelledSocket>(core_.config, core_.context);
        auto connection = std::make_shared<PeerConnection>();
        connection->StartOutgoing(Peer(0x30, kPeerConnectionNew), stream, &a);
    }
    ASSERT_EQ(a.connections.size(), 1u);
    // A weak pointer observes the connection without prolonging its life; a shared one here would
    // make the test meaningless.
    std::weak_ptr<PeerConnection> weak = a.connections[0];
    // The call is made through the very reference that the transfer drops during it. The
    // connection therefore has to keep itself alive until Disconnect returns, and must be gone
    // right after, which the next line checks.
    a.connections[0]->Disconnect("gone", false);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(a.changes.back().reason, "gone");
}

// A transfer that learns its piece count after the login: a seeding peer's
// bitfield grows full, and the extension handshake goes out again.
TEST_F(PeerConnectionTest, PieceCountArrivingLaterGrowsTheSeedsBitfield) {
    // Zero pieces stands for a transfer whose piece count is not yet known.
    TestTransfer& b = NewTransfer(0, {});
    AcceptRaw(&b);
    Write(Login() + Frame(PeerWire::kHaveAll, ""));
    ASSERT_TRUE(Settle([&] { return incoming && incoming->IsPeerSeed(); }));
    // The peer is known to have everything, but with no pieces to count the total is still 0. The
    // bitfield can be filled only when the count arrives.
    EXPECT_EQ(incoming->GetHaveCount(), 0u);
    // The first handshake is already in the recording, so the search below starts at this offset
    // and finds only one sent after the growth.
    const size_t sent = recorder.data.size();
    b.GrowTo(10);
    EXPECT_EQ(incoming->GetHaveCount(), 10u);
    // Ten pieces need two bytes: eight bits make 0xFF and the remaining two make 0x03. The unused
    // high bits of the last byte stay clear even for a full peer.
    EXPECT_EQ(incoming->GetBitfield()[0], 0xFF);
    EXPECT_EQ(incoming->GetBitfield()[1], 0x03);
    EXPECT_EQ(b.availability, std::vector<int>(10, 1));
    EXPECT_TRUE(incoming->IsInterested());
    // The handshake again, and a have past the new last piece ends it all.
    const std::string handshake = Text(PeerWire::WriteExtensionHandshake(1000));
    ASSERT_TRUE(Settle([&] { return recorder.data.size() > sent; }));
    EXPECT_NE(recorder.data.find(handshake, sent), std::string::npos);
    // With ten pieces the indices run from 0 to 9, so 10 is the first one out of range.
    Write(Text(PeerWire::WriteIndexMessage(PeerWire::kHave, 10)));
    ExpectEndsWith("Bad Packet");
}

// Neither side can gain anything from the other, so the connection ends without waiting for idle
// time. Such an end is not a failure, as the flag in the last change shows.
TEST_F(PeerConnectionTest, SeedsPartAtOnce) {
    TestTransfer& a = NewTransfer(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    TestTransfer& b = NewTransfer(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    Connect(&a, &b, kPeerConnectionNew);
    ASSERT_TRUE(Settle([&] { return incoming && incoming->IsClosed() && outgoing->IsClosed(); }));
    EXPECT_EQ(incoming->GetDisconnectReason(), "Is seed");
    EXPECT_TRUE(incoming->IsPeerSeed());
    EXPECT_FALSE(b.changes.back().failed);
}

TEST_F(PeerConnectionTest, SidesHoldingTheSamePiecesPartWhenIdle) {
    TestTransfer& a = NewTransfer(10, {1, 4});
    TestTransfer& b = NewTransfer(10, {1, 4});
    Connect(&a, &b, kPeerConnectionNew);
    ASSERT_TRUE(Settle([&] {
        return incoming && incoming->GetHaveCount() == 2 && outgoing->GetHaveCount() == 2;
    }));
    EXPECT_FALSE(incoming->IsClosed());
    // The limit is measured from the connection's last activity, so the test reads that value and
    // does not rely on the current clock.
    const int64_t last = incoming->GetLastActivity();
    // Exactly 30 seconds is not yet idle enough and 31 is. Time is moved through the cached clock,
    // and CheckDone is called by hand because no real time passes.
    SetCachedSteadySeconds(last + 30);
    incoming->CheckDone();
    EXPECT_FALSE(incoming->IsClosed());
    SetCachedSteadySeconds(last + 31);
    incoming->CheckDone();
    EXPECT_EQ(incoming->GetDisconnectReason(), "Synced");
}

TEST_F(PeerConnectionTest, AnUnknownFileEndsTheLogin) {
    TestTransfer& a = NewTransfer(10, {0});
    // The null transfer becomes the answer to the lookup on b, which is how a login for an unknown
    // file is refused.
    Connect(&a, nullptr, kPeerConnectionNew);
    ASSERT_TRUE(Settle([&] { return incoming && incoming->IsClosed(); }));
    EXPECT_EQ(incoming->GetDisconnectReason(), "No such torrent");
    // The asking side's login was refused before any answer: a failure
    // with that peer, which its folder counts against the version asked for.
    ASSERT_TRUE(Settle([&] { return outgoing->IsClosed(); }));
    EXPECT_EQ(outgoing->GetDisconnectReason(), "closed virtual socket");
    ASSERT_FALSE(a.changes.empty());
    EXPECT_TRUE(a.changes.back().closed);
    EXPECT_TRUE(a.changes.back().failed);
}

TEST_F(PeerConnectionTest, IdentSplitOverTwoReadsIsReadWhole) {
    TestTransfer& b = NewTransfer(10, {});
    AcceptRaw(&b);
    const std::string login = Login();
    // The ident is 20 bytes, a length byte and 19 characters, so a cut after 11 falls inside it.
    // The reader must keep the first part and wait.
    Write(login.substr(0, 11));
    ASSERT_TRUE(Settle([&] { return incoming != nullptr; }));
    // A condition that is never true runs the loop for the full 50 milliseconds. This gives the
    // bytes time to arrive before the test asserts that nothing came of them.
    core_.RunUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(incoming->GetReadState(), PeerConnection::kWaitLogin);
    EXPECT_FALSE(incoming->GetReader().IsIdentRead());
    Write(login.substr(11));
    ASSERT_TRUE(Settle([&] { return incoming->IsLoggedIn(); }));
    EXPECT_EQ(incoming->GetReader().GetLogin().path, "dir/file");
    // The answer: the login, the extension handshake and have none.
    ASSERT_TRUE(Settle([&] { return recorder.data.size() >= login.size(); }));
    // The ident goes back at the head of the answer, with 0x13 = 19 as the length of the text
    // after it.
    EXPECT_EQ(recorder.data.substr(0, 20), "\x13Plenwarden proto v2");
}

// A peer's bad input ends the connection with its reason.
TEST_F(PeerConnectionTest, BadInputEndsTheConnection) {
    // Frames are a four-byte length and then that many bytes. Ten pieces need a bitfield of two
    // bytes, so the three sent here are wrong. That string is built with an explicit size because
    // a plain literal would end at its first zero byte, and the "de" of the extension case is a
    // separate literal because the hex escape before it would otherwise swallow both letters.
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
        // The recorder is detached before this round's stream is closed, so the closing is not
        // reported to it.
        raw->SetListener(nullptr);
        raw->Close();
        // Without this the next round would find the closed connection of this one and compare the
        // wrong reason.
        incoming.reset();
    }
}

// While its transfer is looked up, a login's stream holds at most one
// frame's worth of what the peer sends on.
TEST_F(PeerConnectionTest, BytesSentBeforeTheLoginIsAnsweredAreBounded) {
    TestTransfer& b = NewTransfer(10, {});
    AcceptRaw(&b, false);
    // Half the limit is more than a login's own needs but still within what is held for a
    // connection waiting on its transfer, so it stays open.
    Write(Login() + std::string(PeerWire::kMaxControlFrameLength / 2, 'x'));
    ASSERT_TRUE(Settle(
        [&] { return incoming && incoming->GetReadState() == PeerConnection::kWaitTorrent; }));
    core_.RunUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(incoming->IsClosed());
    // A second half and one byte more push the waiting bytes over the bound. No frame has been
    // read at this point; it is their amount alone that ends the connection.
    Write(std::string(PeerWire::kMaxControlFrameLength / 2 + 1, 'x'));
    ExpectEndsWith("Bad Packet");
}

TEST_F(PeerConnectionTest, WrongIdentEndsTheConnection) {
    TestTransfer& b = NewTransfer(10, {});
    AcceptRaw(&b);
    // Only the version digit differs from the accepted ident. The 30 filler bytes do not show up
    // in the reason, which spells out just the 20 ident bytes in hex: 13 for the length, 50 for
    // "P", and 33 for the final "3".
    Write("\x13Plenwarden proto v3" + std::string(30, 'x'));
    ASSERT_TRUE(Settle([&] { return incoming && incoming->IsClosed(); }));
    EXPECT_EQ(incoming->GetDisconnectReason(),
              "Wrong ident 13506C656E77617264656E2070726F746F207633");
}

TEST_F(PeerConnectionTest, RepeatedHaveOnlyLogs) {
    TestTransfer& b = NewTransfer(10, {});
    AcceptRaw(&b);
    // The have for piece 4 comes last on purpose. Once it is counted, the repeated have for piece
    // 3 must have been handled already, so the checks below need no further waiting.
    Write(Login() + Text(PeerWire::WriteIndexMessage(PeerWire::kHave, 3)) +
          Text(PeerWire::WriteIndexMessage(PeerWire::kHave, 3)) +
          Text(PeerWire::WriteIndexMessage(PeerWire::kHave, 4)));
    ASSERT_TRUE(Settle([&] { return incoming && incoming->GetHaveCount() == 2; }));
    EXPECT_FALSE(incoming->IsClosed());
    // The repeat must not raise the count a second time: when the connection ends its pieces are
    // taken out once, and a surplus would remain.
    EXPECT_EQ(b.availability[3], 1);
    EXPECT_GT(log_->Count("Got Bad Have 3"), 0);
    EXPECT_EQ(incoming->GetRecentHaves(), std::deque<uint64_t>({3, 4}));
}

// ---- requests and pieces ----

TEST_F(PeerConnectionTest, DownloaderFetchesEveryBlockTheSeederHas) {
    std::vector<uint64_t> all;
    for (uint64_t piece = 0; piece < 10; ++piece) all.push_back(piece);
    TestTransfer& seeder = NewTransfer(10, all);
    TestTransfer& downloader = NewTransfer(10, {});
    Connect(&downloader, &seeder, kPeerConnectionNew);
    // The condition also writes out the blocks received so far. A received block counts against
    // the connection's outstanding bytes until it is written, so without this the requests could
    // dry up before the file is complete.
    ASSERT_TRUE(Settle([&] {
        downloader.Write();
        return downloader.received.size() == 10 * kBlocksPerPiece;
    }));
    EXPECT_EQ(downloader.content, seeder.content);
    // Everything asked for has come in and been written, so both lists and the byte count return
    // to zero and the connection stays open.
    EXPECT_TRUE(outgoing->GetPending().empty());
    EXPECT_TRUE(outgoing->GetUnwritten().empty());
    EXPECT_EQ(outgoing->GetOutstandingBytes(), 0);
    EXPECT_EQ(downloader.downloaded, 10 * kPieceSize);
    EXPECT_EQ(seeder.uploaded, 10 * kPieceSize);
    EXPECT_TRUE(downloader.rejects.empty());
    EXPECT_FALSE(outgoing->IsClosed());
}

// The test plays the seeding peer: it logs in, offers a queue of 10 and
// every piece, and reads the requests the connection sends.
class RequestWindowTest : public PeerConnectionTest {
protected:
    // Parses the whole recording anew on each call, so it may be used as a wait condition while
    // bytes are still arriving. It also leaves every complete frame in `frames`, which ServingTest
    // reads for other message ids.
    std::vector<PeerWire::Message> Requests() {
        std::vector<PeerWire::Message> found;
        size_t at = 0;
        const std::string& data = recorder.data;
        // Skip the login answer: ident, length, dictionary.
        if (data.size() < 24) return found;
        // The login answer is 20 ident bytes, a four-byte big-endian length and a dictionary of
        // that length. With a length of 100 the frames start at 124.
        at = 24 + (static_cast<uint8_t>(data[20]) << 24 | static_cast<uint8_t>(data[21]) << 16 |
                   static_cast<uint8_t>(data[22]) << 8 | static_cast<uint8_t>(data[23]));
        frames.clear();
        while (data.size() - at >= 4) {
            const uint32_t length =
                static_cast<uint8_t>(data[at]) << 24 | static_cast<uint8_t>(data[at + 1]) << 16 |
                static_cast<uint8_t>(data[at + 2]) << 8 | static_cast<uint8_t>(data[at + 3]);
            // A frame whose end has not arrived yet is left alone, and the next call will see it
            // whole.
            if (data.size() - at - 4 < length) break;
            // Stored without the length prefix, since ParseMessage takes the id and payload only.
            // Keeping the frames in a member also keeps their bytes alive after the call, until
            // the next one clears them.
            frames.push_back(data.substr(at + 4, length));
            at += 4 + length;
        }
        for (const std::string& frame : frames) {
            PeerWire::Message message;
            // The 10 is the piece count of the transfers in these tests. Frames that do not parse,
            // or are of another kind, are skipped without failing.
            if (PeerWire::ParseMessage(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(),
                                       10, &message) &&
                message.id == PeerWire::kRequest)
                found.push_back(message);
        }
        return found;
    }
    // Answers a request in full: the header repeats the index, begin and length asked for, and as
    // many bytes of filler follow. The content is arbitrary, because the plain TestTransfer is not
    // made to check it here.
    std::string Block(const PeerWire::Message& request) {
        std::string block(request.length, 'd');
        return Text(PeerWire::WritePieceHeader(request.index, request.begin, request.length)) +
               block;
    }
    std::vector<std::string> frames;
};

TEST_F(RequestWindowTest, RequestsRefillBelowTheLowWaterMark) {
    TestTransfer& b = NewTransfer(10, {});
    AcceptRaw(&b);
    // The handshake's string is given its size, 13, because it starts with a zero byte that would
    // end a plain literal. Its `reqq` entry of 10 replaces the limit of 1024 that applies
    // otherwise.
    Write(Login() + Frame(PeerWire::kExtended, std::string("\0d4:reqqi10ee", 13)) +
          Frame(PeerWire::kHaveAll, ""));
    ASSERT_TRUE(Settle([&] { return Requests().size() == 10; }));
    EXPECT_EQ(incoming->GetPeerQueueLimit(), 10);
    // Copied, since later calls to Requests() build a new list.
    const auto first = Requests();
    Write(Block(first[0]) + Block(first[1]) + Block(first[2]));
    ASSERT_TRUE(Settle([&] { return b.received.size() == 3; }));
    // A block that has arrived moves from pending to unwritten and still takes up its place: 7 + 3
    // = 10 blocks are outstanding, so arrival alone brings no new requests.
    EXPECT_EQ(incoming->GetUnwritten().size(), 3u);
    EXPECT_EQ(incoming->GetPending().size(), 7u);
    EXPECT_EQ(incoming->GetOutstandingBytes(), static_cast<int64_t>(10 * kBlock));
    // Nine in flight, then eight: still at the mark (8 of 10).
    b.Write(2);
    core_.RunUntil([] { return false; }, std::chrono::milliseconds(50));
    // Writing two of the three blocks leaves 7 pending and 1 unwritten. That is exactly the mark
    // of 8, and only falling below it triggers a refill.
    EXPECT_EQ(Requests().size(), 10u);
    // Seven in flight: three more fill the queue.
    b.Write(1);
    ASSERT_TRUE(Settle([&] { return Requests().size() == 13; }));
    // The third write leaves 7, and the refill goes up to the full queue of 10 and not just back
    // to the mark. The total sent becomes 10 + 3 = 13.
    EXPECT_EQ(incoming->GetPending().size(), 10u);
    EXPECT_EQ(incoming->GetOutstandingBytes(), static_cast<int64_t>(10 * kBlock));
}

TEST_F(RequestWindowTest, RequestsStayWithinTheQueueBytes) {
    TestTransfer& b = NewTransfer(10, {});
    // Blocks of half the smallest window: two of them fill it.
    b.chunk_length = 512 * 1024;
    AcceptRaw(&b);
    Write(Login() + Frame(PeerWire::kHaveAll, ""));
    ASSERT_TRUE(Settle([&] { return Requests().size() == 2; }));
    // Two blocks of 524288 bytes make 1048576, the whole window, long before the limit on the
    // number of requests matters.
    EXPECT_EQ(incoming->GetQueueBytes(), 1048576u);
    core_.RunUntil([] { return false; }, std::chrono::milliseconds(50));
    // An explicit call changes nothing either, so the limit lies in RequestMore itself and not in
    // when it happens to be called.
    incoming->RequestMore();
    EXPECT_EQ(Requests().size(), 2u);
    EXPECT_EQ(incoming->GetOutstandingBytes(), 1048576);
}

TEST_F(RequestWindowTest, RejectsGiveRequestsBackAndUnaskedOnesEndTheConnection) {
    TestTransfer& b = NewTransfer(10, {});
    AcceptRaw(&b);
    Write(Login() + Frame(PeerWire::kHaveAll, ""));
    ASSERT_TRUE(Settle([&] { return !Requests().empty(); }));
    const PeerWire::Message asked = Requests()[0];
    // The reject must name the same index, begin and length as the request. It takes that request
    // off the connection and hands it back to the transfer, where another round may pick it.
    Write(Text(PeerWire::WriteRequestMessage(PeerWire::kRejectRequest, asked.index, asked.begin,
                                             asked.length)));
    ASSERT_TRUE(Settle([&] { return b.rejects.size() == 1; }));
    EXPECT_EQ(b.rejects[0].piece, asked.index);
    EXPECT_EQ(b.rejects[0].begin, asked.begin);
    // A piece nobody asked for is dropped; a reject of one ends the stream.
    Write(Text(PeerWire::WritePieceHeader(9, 0, 4)) + "abcd");
    core_.RunUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(incoming->IsClosed());
    // No request for these four bytes at the start of piece 9 was ever sent. An unexpected block
    // can be ignored, but a reject that matches no request counts as a broken peer.
    Write(Text(PeerWire::WriteRequestMessage(PeerWire::kRejectRequest, 9, 0, 4)));
    ExpectEndsWith("Bad Packet");
    // Every request still pending went back to the transfer.
    EXPECT_FALSE(b.releases.empty());
}

TEST_F(RequestWindowTest, AnEmptyPickClosesTheWindowUntilTheNextTick) {
    TestTransfer& b = NewTransfer(10, {});
    AcceptRaw(&b);
    Write(Login() + Frame(PeerWire::kHaveAll, ""));
    // Every block of the file asked for: the next round finds nothing.
    ASSERT_TRUE(Settle([&] { return Requests().size() == 10 * kBlocksPerPiece; }));
    // With every block already asked for, the pick comes back empty and the window drops to 0. The
    // connection then stops asking the transfer until a tick opens the window again.
    incoming->RequestMore();
    EXPECT_EQ(incoming->GetQueueBytes(), 0u);
    incoming->OnTick();
    EXPECT_EQ(incoming->GetQueueBytes(), 1048576u);
    // The tick restores the window but finds no new blocks, so the number of requests stays as it
    // was.
    EXPECT_EQ(Requests().size(), 10 * kBlocksPerPiece);
}

TEST_F(RequestWindowTest, ABlockFromAPeerThatChokedUsEndsTheConnection) {
    TestTransfer& b = NewTransfer(10, {});
    AcceptRaw(&b);
    Write(Login() + Frame(PeerWire::kHaveAll, ""));
    ASSERT_TRUE(Settle([&] { return !Requests().empty(); }));
    // Set after the requests went out and before the block arrives, so the choke is first met
    // while that block is being handled.
    b.choked = true;
    Write(Block(Requests()[0]));
    ExpectEndsWith("Choked");
    // An end through choking is not held against the peer as a failure.
    EXPECT_FALSE(b.changes.back().failed);
    // The block itself reached the transfer.
    EXPECT_EQ(b.received.size(), 1u);
}

// The test plays the downloading peer against a seeding connection.
class ServingTest : public RequestWindowTest {
protected:
    std::vector<PeerWire::Message> Answers(uint8_t id) {
        // Called for its effect on `frames`; the list of requests it returns is not needed.
        Requests();
        std::vector<PeerWire::Message> found;
        for (const std::string& frame : frames) {
            PeerWire::Message message;
            if (PeerWire::ParseMessage(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(),
                                       10, &message) &&
                message.id == id)
                found.push_back(message);
        }
        return found;
    }
};

TEST_F(ServingTest, TheRequestPastAFullQueueIsRejected) {
    TestTransfer& seeder = NewTransfer(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Reads are collected in `seeder.reads` and complete only when the test calls them. The
    // requests therefore stay queued, and the queue can be filled exactly.
    seeder.defer_reads = true;
    AcceptRaw(&seeder);
    std::string requests = Login();
    // One request more than the queue of 1024 takes. Each names a different range: request 1024,
    // the last, asks piece 4 for 64 bytes from 102 * 64 = 6528.
    for (uint32_t i = 0; i < 1025; ++i)
        requests += Text(PeerWire::WriteRequestMessage(PeerWire::kRequest, i % 10,
                                                       (i / 10) * 64 % kPieceSize, 64));
    Write(requests);
    ASSERT_TRUE(Settle([&] { return !Answers(PeerWire::kRejectRequest).empty(); }));
    EXPECT_EQ(incoming->GetQueuedPeerRequests(), 1024u);
    EXPECT_EQ(incoming->GetRejectedRequests(), 1u);
    const auto rejected = Answers(PeerWire::kRejectRequest);
    // The one turned away is the last to arrive, and those already queued keep their places.
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].index, 1024u % 10);
    EXPECT_EQ(rejected[0].begin, (1024u / 10) * 64 % kPieceSize);
    EXPECT_FALSE(incoming->IsClosed());
    // The reads complete and each queued request is answered.
    for (auto& read : seeder.reads) read();
    ASSERT_TRUE(Settle([&] { return Answers(PeerWire::kPiece).size() == 1024; }));
    EXPECT_EQ(incoming->GetQueuedPeerRequests(), 0u);
}

// However many whole pieces a peer asks for, only so many bytes are read for
// it at once; each completed read lets the next one start, and every
// request is still answered.
TEST_F(ServingTest, ReadsForAPeersRequestsStayWithinTheirBound) {
    TestTransfer& seeder = NewTransfer(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    seeder.defer_reads = true;
    AcceptRaw(&seeder);
    std::string requests = Login();
    // As many as the queue takes, so none is rejected and the limit on bytes being read is the one
    // under test.
    const uint32_t count = 1024;
    for (uint32_t i = 0; i < count; ++i)
        requests += Text(PeerWire::WriteRequestMessage(PeerWire::kRequest, i % 10, 0, kPieceSize));
    Write(requests);
    // How many whole-piece reads fit into the byte limit at once. It must be smaller than the
    // number of requests, or all reads would start together and the limit would go untested.
    const size_t bound = PeerConnection::kMaxReadingBytes / kPieceSize;
    ASSERT_LT(bound, count);
    ASSERT_TRUE(Settle([&] { return incoming->GetQueuedPeerRequests() == count; }));
    EXPECT_EQ(seeder.reads.size(), bound);
    EXPECT_EQ(incoming->GetReadingBytes(), PeerConnection::kMaxReadingBytes);
    size_t done = 0;
    while (done < seeder.reads.size()) {
        // Completing a read starts the next, which may grow the list.
        const std::function<void()> read = seeder.reads[done++];
        // The function was copied out of the list first. Calling it may append to `seeder.reads`,
        // and a reference into the vector could be left dangling when it grows.
        read();
        EXPECT_LE(incoming->GetReadingBytes(), PeerConnection::kMaxReadingBytes);
        // Reads started but not yet completed. A finished read frees its bytes before the next one
        // starts, so their number does not rise above the bound.
        EXPECT_LE(seeder.reads.size() - done, bound);
    }
    // The list has grown to one read per request, which shows that every queued request got its
    // turn.
    EXPECT_EQ(done, count);
    ASSERT_TRUE(Settle([&] { return Answers(PeerWire::kPiece).size() == count; }));
    EXPECT_EQ(incoming->GetQueuedPeerRequests(), 0u);
    EXPECT_EQ(incoming->GetReadingBytes(), 0u);
    EXPECT_EQ(incoming->GetRejectedRequests(), 0u);
    EXPECT_FALSE(incoming->IsClosed());
}

TEST_F(ServingTest, ACancelDuringTheReadIsRejectedAtOnce) {
    TestTransfer& seeder = NewTransfer(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    seeder.defer_reads = true;
    AcceptRaw(&seeder);
    Write(Login() + Text(PeerWire::WriteRequestMessage(PeerWire::kRequest, 3, 16384, 100)));
    ASSERT_TRUE(Settle([&] { return seeder.reads.size() == 1; }));
    EXPECT_EQ(incoming->GetQueuedPeerRequests(), 1u);
    // The cancel names the same range as the request. It is answered by a reject while the read is
    // still open, and the queue is empty from then on.
    Write(Text(PeerWire::WriteRequestMessage(PeerWire::kCancel, 3, 16384, 100)));
    ASSERT_TRUE(Settle([&] { return !Answers(PeerWire::kRejectRequest).empty(); }));
    EXPECT_EQ(incoming->GetQueuedPeerRequests(), 0u);
    // The read still completes into its request.
    seeder.reads[0]();
    // The cancel does not undo a read already under way: when it completes, the piece is sent even
    // though a reject went out before it.
    ASSERT_TRUE(Settle([&] { return !Answers(PeerWire::kPiece).empty(); }));
    const PeerWire::Message piece = Answers(PeerWire::kPiece)[0];
    EXPECT_EQ(piece.index, 3u);
    EXPECT_EQ(piece.begin, 16384u);
    ASSERT_EQ(piece.size, 100u);
    // Checks that the bytes come from the right place in the file, 16384 into piece 3, and not
    // just that the header is right.
    EXPECT_EQ(memcmp(piece.data, &seeder.content[3 * kPieceSize + 16384], 100), 0);
    // A cancel of nothing queued is only logged.
    Write(Text(PeerWire::WriteRequestMessage(PeerWire::kCancel, 3, 0, 100)));
    core_.RunUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(incoming->IsClosed());
}

TEST_F(ServingTest, RequestsOutOfRangeEndTheConnection) {
    // Each row breaks one rule on its own. The third begins 8 bytes before the end of its piece
    // and asks for 16, so it runs 8 bytes over; the last is a valid range in a piece the seeder
    // lacks, as it holds only 0, 1 and 2.
    const struct {
        const char* label;
        uint32_t piece, begin, length;
    } cases[] = {
        {"piece past the last", 10, 0, 16},
        {"empty", 1, 0, 0},
        {"past the piece's end", 1, kPieceSize - 8, 16},
        {"begin at the end", 1, kPieceSize, 1},
        {"a piece not held", 5, 0, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestTransfer& seeder = NewTransfer(10, {0, 1, 2});
        AcceptRaw(&seeder);
        Write(Login() +
              Text(PeerWire::WriteRequestMessage(PeerWire::kRequest, c.piece, c.begin, c.length)));
        ExpectEndsWith("Bad Packet");
        raw->SetListener(nullptr);
        raw->Close();
        incoming.reset();
        // The recorder serves all rounds, so its bytes are dropped and the next round starts from
        // an empty recording.
        recorder.data.clear();
    }
}

// ---- the picker behind the connections ----

TEST_F(PeerConnectionTest, APieceThatFailsItsCheckIsFetchedAgainAndItsSenderTold) {
    std::vector<uint64_t> all;
    for (uint64_t piece = 0; piece < 10; ++piece) all.push_back(piece);
    TestTransfer& seeder = NewTransfer(10, all);
    seeder.corrupt_piece = 2;
    // The reference content comes from the seeder, so the downloader compares against the true
    // bytes while piece 2 arrives damaged.
    PickerTransfer& downloader = NewDownload(10, seeder.content);
    Connect(&downloader, &seeder, kPeerConnectionNew);
    // Both end as seeds once every piece is held and checked.
    ASSERT_TRUE(Settle([&] { return outgoing->IsClosed() && incoming && incoming->IsClosed(); }));
    EXPECT_EQ(incoming->GetDisconnectReason(), "Is seed");
    EXPECT_EQ(downloader.GetHaveCount(), 10u);
    EXPECT_EQ(downloader.content, seeder.content);
    // One failure only: the second delivery of piece 2 matches, and the download ends.
    EXPECT_EQ(downloader.hash_failures, 1);
    // The sender heard of the bad piece once.
    EXPECT_EQ(seeder.bad_pieces, std::vector<uint64_t>({2}));
    // Piece 2 was received twice over, every other piece once.
    size_t piece_two = 0;
    // The comparison adds 1 for a block of piece 2 and 0 for any other.
    for (const ChunkID& chunk : downloader.received) piece_two += chunk.piece == 2;
    EXPECT_EQ(piece_two, 2 * kPieceSize / 32768);
    // Ten pieces and one repeat make eleven pieces' worth of blocks of 32768 bytes. A higher count
    // would mean that good pieces were fetched again.
    EXPECT_EQ(downloader.received.size(), (10 + 1) * kPieceSize / 32768);
    EXPECT_EQ(downloader.picker->GetPartialCount(), 0u);
}

// ---- metadata from a peer ----

// A transfer still waiting for its metadata: blocks handed out in order,
// given-back ones first, and what arrives recorded.
class MetadataWanted : public TestTransfer {
public:
    // A size of -1 means that no peer has offered one yet.
    MetadataWanted() : TestTransfer(10, {}) { metadata_size = -1; }

    bool IsMetadataLoaded() const override { return false; }
    bool IsMetadataExpected() const override { return true; }
    // The first size offered is taken as the true one, and later offers must agree with it: after
    // 40000, another 40000 is accepted and 39999 is refused.
    bool OfferMetadataSize(uint64_t size) override {
        if (metadata_size >= 0) return static_cast<int64_t>(size) == metadata_size;
        metadata_size = static_cast<int64_t>(size);
        return true;
    }
    // Needs a size, so an offer must have been accepted first. Blocks that came back are handed
    // out before new ones; with 1 given back and 2 not yet handed out, a call for two blocks
    // yields 1 and 2.
    size_t PickMetadataBlocks(uint64_t* out, size_t max) override {
        const uint64_t count = PeerWire::MetadataBlockCount(static_cast<uint64_t>(metadata_size));
        size_t written = 0;
        while (written < max && !given_back.empty()) {
            out[written++] = given_back.front();
            given_back.pop_front();
        }
        while (written < max && next < count) out[written++] = next++;
        // May be less than `max`, and is 0 once every block is handed out and none has come back.
        return written;
    }
    // The base class records the block in `cancelled_blocks`, which the test inspects; the queue
    // here makes it available for another pick.
    void CancelMetadataRequest(uint64_t block) override {
        TestTransfer::CancelMetadataRequest(block);
        given_back.push_back(block);
    }
    // Keeps the number and length only, as the tests do not look at the bytes.
    void StoreMetadataBlock(uint64_t block, const uint8_t*, uint64_t length) override {
        stored.emplace_back(block, length);
    }

    uint64_t next = 0;
    std::deque<uint64_t> given_back;
    std::vector<std::pair<uint64_t, uint64_t>> stored;
};

// With the default length no bytes follow the dictionary, which suits requests and rejects; data
// messages give a length and get that much filler.
std::string PeerConnectionMetadataMessage(int32_t type, uint32_t block, int64_t total,
                                          size_t length = 0) {
    const std::string bytes(length, 'm');
    return Text(PeerWire::WriteMetadataMessage(PeerWire::kMetadataExtensionId, type, block, total,
                                               reinterpret_cast<const uint8_t*>(bytes.data()),
                                               bytes.size()));
}

// The transfer outlives the connections, which the fixture ends.
class PeerConnectionMetadataTest : public PeerConnectionTest {
protected:
    // A member of the derived fixture is destroyed before those of the base, connections included.
    // This works because TearDown ends the connections before any destructor runs.
    MetadataWanted wanted_;
};

TEST_F(PeerConnectionMetadataTest, OnlyAnswersToRequestedMetadataBlocksAreStored) {
    // Three blocks: 16384 + 16384 + 7232.
    constexpr int64_t kSize = 40000;
    MetadataWanted& b = wanted_;
    AcceptRaw(&b);
    // The peer has metadata of three blocks.
    Write(Login() + Text(PeerWire::WriteExtensionHandshake(kSize)));
    // Two blocks are asked for at a time, so block 2 stays unrequested and can serve as the
    // unexpected answer below.
    ASSERT_TRUE(Settle([&] { return incoming && incoming->GetMetadataRequests().size() == 2; }));
    EXPECT_TRUE(incoming->PeerHasMetadata());
    EXPECT_EQ(incoming->GetMetadataRequests(), std::deque<uint64_t>({0, 1}));
    const std::string asked = PeerConnectionMetadataMessage(PeerWire::kMetadataRequest, 0, 0);
    ASSERT_TRUE(Settle([&] { return recorder.data.find(asked) != std::string::npos; }));

    // Block 2 was never asked for: every outstanding block goes back.
    Write(PeerConnectionMetadataMessage(PeerWire::kMetadataData, 2, kSize, 16384));
    ASSERT_TRUE(Settle([&] { return incoming->GetMetadataRequests().empty(); }));
    // The unasked block makes the connection give up on this peer's metadata, but not on the peer:
    // both requests return to the transfer and the stream stays open.
    EXPECT_EQ(b.cancelled_blocks, std::vector<uint64_t>({0, 1}));
    EXPECT_TRUE(b.stored.empty());
    EXPECT_FALSE(incoming->PeerHasMetadata());
    EXPECT_FALSE(incoming->IsClosed());

    // Offered again, the blocks are asked for again; a reject gives one back.
    Write(Text(PeerWire::WriteExtensionHandshake(kSize)));
    ASSERT_TRUE(Settle([&] { return incoming->GetMetadataRequests().size() == 2; }));
    Write(PeerConnectionMetadataMessage(PeerWire::kMetadataReject, 1, kSize));
    ASSERT_TRUE(Settle([&] { return incoming->GetMetadataRequests().size() == 1; }));
    EXPECT_EQ(b.cancelled_blocks.back(), 1u);
    // After a reject the peer is not asked for further blocks, though the request for block 0
    // stays open and may still be answered.
    EXPECT_FALSE(incoming->PeerHasMetadata());

    // A requested block is stored, and the peer is asked for more.
    Write(PeerConnectionMetadataMessage(PeerWire::kMetadataData, 0, kSize, 16384));
    ASSERT_TRUE(Settle([&] { return !b.stored.empty(); }));
    EXPECT_EQ(b.stored[0], std::make_pair(uint64_t{0}, uint64_t{16384}));
    EXPECT_TRUE(incoming->PeerHasMetadata());
    // The good block restores trust in the peer's metadata. The next pick takes block 1, which was
    // given back, and then block 2, so two requests are open again.
    ASSERT_TRUE(Settle([&] { return incoming->GetMetadataRequests().size() == 2; }));

    // A size of 0 gives back everything and stores nothing.
    const size_t cancelled = b.cancelled_blocks.size();
    // The block number is one that was asked for, so the total of 0 is the only thing wrong with
    // this message.
    Write(PeerConnectionMetadataMessage(PeerWire::kMetadataData,
                                        incoming->GetMetadataRequests().front(), 0, 10));
    ASSERT_TRUE(Settle([&] { return incoming->GetMetadataRequests().empty(); }));
    // Both open requests go back, the one named in the message and the other, and `stored` still
    // has just block 0.
    EXPECT_EQ(b.cancelled_blocks.size(), cancelled + 2);
    EXPECT_EQ(b.stored.size(), 1u);
    EXPECT_EQ(log_->Count("Got zero metadata size"), 1);
    EXPECT_FALSE(incoming->IsClosed());
}

TEST_F(PeerConnectionTest, MetadataIsServedBlockByBlockAndPastItsEndRefused) {
    constexpr int64_t kSize = 40000;
    TestTransfer& b = NewTransfer(10, {});
    // The low byte of i * 13 varies from byte to byte, so a block served from a wrong offset would
    // not match.
    for (int64_t i = 0; i < kSize; ++i) b.info.push_back(static_cast<uint8_t>(i * 13));
    b.metadata_size = kSize;
    AcceptRaw(&b);
    // The requests are for block 3 and then block 2. A size of 40000 has blocks 0 to 2, so the
    // first is one past the end and the second is the last, shorter block.
    Write(Login() + Text(PeerWire::WriteExtensionHandshake(-1)) +
          PeerConnectionMetadataMessage(PeerWire::kMetadataRequest, 3, 0) +
          PeerConnectionMetadataMessage(PeerWire::kMetadataRequest, 2, 0));
    const std::string refused = PeerConnectionMetadataMessage(PeerWire::kMetadataReject, 3, kSize);
    // The last block starts at 2 * 16384 = 32768 and is 40000 - 32768 = 7232 bytes long.
    const ByteVector last(b.info.data() + 32768, kSize - 32768);
    const std::string served =
        Text(PeerWire::WriteMetadataMessage(PeerWire::kMetadataExtensionId, PeerWire::kMetadataData,
                                            2, kSize, last.data(), last.size()));
    // Waiting for the second answer is enough: answers go out in the order of the requests, so the
    // refusal must already be in the recording, ahead of the data.
    ASSERT_TRUE(Settle([&] { return recorder.data.find(served) != std::string::npos; }));
    EXPECT_NE(recorder.data.find(refused), std::string::npos);
    EXPECT_LT(recorder.data.find(refused), recorder.data.find(served));
    EXPECT_FALSE(incoming->IsClosed());
}

}  // namespace
