// Peer connections and the folder's records of their peers: the speed meter
// and the last-data stamps of a record move with the blocks, the choke state
// is the record's, a peer holding the folder encrypted gets and sends blocks
// encrypted at their offset in the file, and the bytes sent while the
// transfer has no traffic meter stay counted.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/torrent/peer_block_cipher.h"
#include "sync/torrent/peer_connection.h"
#include "sync/util/net/peer_version.h"
#include "tests/discovery/in_proc_tunnels.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/torrent/memory_transfer.h"
#include "tests/torrent/peer_wire_bytes.h"

namespace {

using tunneltest::InProcTunnels;
using tunneltest::TestCore;
using namespace wiretest;

constexpr uint32_t kNew = PeerVersion::Make(2, 7, 0);
constexpr uint64_t kPieces = 4;

uint64_t g_clock_ms = 1000;
uint64_t TestClock() {
    return g_clock_ms;
}

PeerWirePeer Peer(uint8_t first) {
    PeerWirePeer peer;
    peer.id.bytes[0] = first;
    peer.version = kNew;
    peer.display_name = "device";
    return peer;
}

std::vector<uint64_t> AllPieces() {
    std::vector<uint64_t> all;
    for (uint64_t piece = 0; piece < kPieces; ++piece) all.push_back(piece);
    return all;
}

class PeerRecordsTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& connection : all_) connection->Disconnect("test over", false);
        all_.clear();
        tunnels_.Release();
    }

    // `from` opens a connection to `to`; each side sees the other as the
    // peer given for it.
    void Connect(TestTransfer* from, PeerWirePeer from_sees, TestTransfer* to,
                 PeerWirePeer to_sees) {
        auto stream = std::make_shared<TunnelledSocket>(core_.config, core_.context);
        Accept(to, std::move(to_sees));
        outgoing = std::make_shared<PeerConnection>();
        all_.push_back(outgoing);
        outgoing->StartOutgoing(std::move(from_sees), stream, from);
        ASSERT_TRUE(tunnels_.a->OpenStream(stream));
        outgoing->Pump();
    }
    // An incoming connection serving `to`, whose peer is the test.
    void AcceptRaw(TestTransfer* to, PeerWirePeer to_sees) {
        Accept(to, std::move(to_sees));
        raw = std::make_shared<TunnelledSocket>(core_.config, core_.context);
        raw->SetListener(&recorder);
        ASSERT_TRUE(tunnels_.a->OpenStream(raw));
        PeerWire::Login login;
        login.path = "dir/file";
        login.version.hash = Bytes(std::string(20, 'h'));
        Write(Text(PeerWire::WriteLogin(PeerWire::Ident::kV2, login)));
    }
    // The next stream b accepts serves `to`, whose peer it sees as given.
    void Accept(TestTransfer* to, PeerWirePeer to_sees) {
        tunnels_.b->SetIncomingStreamCallback(
            [this, to, to_sees](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& in) {
                incoming = std::make_shared<PeerConnection>();
                all_.push_back(incoming);
                incoming->AcceptIncoming(
                    to_sees, in,
                    [to](const std::shared_ptr<PeerConnection>& c) { c->OnTorrentLoaded(to); });
            });
    }
    void Write(const std::string& bytes) {
        ArenaSpan span = raw->AllocateSpan(bytes.size());
        memcpy(span.data(), bytes.data(), bytes.size());
        raw->Send(std::move(span));
    }
    bool Settle(const std::function<bool()>& done) {
        return core_.RunUntil(done, std::chrono::milliseconds(5000));
    }
    TestTransfer& NewTransfer(std::vector<uint64_t> held) {
        transfers_.push_back(std::make_unique<TestTransfer>(kPieces, std::move(held)));
        return *transfers_.back();
    }
    // Runs until `downloader` received every block of the file.
    bool DownloadAll(TestTransfer& downloader) {
        return Settle([&] {
            downloader.Write();
            return downloader.received.size() == kPieces * kBlocksPerPiece;
        });
    }

    TestCore core_;
    InProcTunnels tunnels_{core_};
    std::shared_ptr<PeerConnection> outgoing;
    std::shared_ptr<PeerConnection> incoming;
    std::shared_ptr<TunnelledSocket> raw;
    tunneltest::StreamRecorder recorder;

private:
    std::vector<std::unique_ptr<TestTransfer>> transfers_;
    std::vector<std::shared_ptr<PeerConnection>> all_;
};

TEST_F(PeerRecordsTest, TheRecordsMetersAndStampsMoveWithTheBlocks) {
    g_clock_ms = 1000;
    auto downloaders_view = std::make_shared<TestRecord>(&TestClock);
    auto seeders_view = std::make_shared<TestRecord>(&TestClock);
    TestTransfer& seeder = NewTransfer(AllPieces());
    TestTransfer& downloader = NewTransfer({});
    PeerWirePeer seeder_peer = Peer(0x30);
    seeder_peer.wire = downloaders_view;
    seeder_peer.speed = downloaders_view->speed;
    PeerWirePeer downloader_peer = Peer(0x20);
    downloader_peer.wire = seeders_view;
    downloader_peer.speed = seeders_view->speed;
    Connect(&downloader, seeder_peer, &seeder, downloader_peer);
    ASSERT_TRUE(DownloadAll(downloader));
    ASSERT_TRUE(Settle([&] { return seeder.uploaded == kPieces * kPieceSize; }));

    const int64_t file = static_cast<int64_t>(kPieces * kPieceSize);
    const int blocks = static_cast<int>(kPieces * kBlocksPerPiece);
    // Each side counted the blocks in its own direction only.
    EXPECT_EQ(downloaders_view->speed->GetPendingDown(), file);
    EXPECT_EQ(downloaders_view->speed->GetPendingUp(), 0);
    EXPECT_EQ(downloaders_view->received_stamps, blocks);
    EXPECT_EQ(downloaders_view->sent_stamps, 0);
    EXPECT_EQ(seeders_view->speed->GetPendingUp(), file);
    EXPECT_EQ(seeders_view->speed->GetPendingDown(), 0);
    EXPECT_EQ(seeders_view->sent_stamps, blocks);
    EXPECT_EQ(seeders_view->received_stamps, 0);

    // The tick turns what was counted into a speed.
    g_clock_ms += 1000;
    outgoing->OnTick();
    incoming->OnTick();
    EXPECT_EQ(downloaders_view->speed->GetPendingDown(), 0);
    EXPECT_GT(downloaders_view->speed->GetDownSpeed(), 0u);
    EXPECT_GT(seeders_view->speed->GetUpSpeed(), 0u);
    EXPECT_EQ(seeders_view->speed->GetDownSpeed(), 0u);
}

TEST_F(PeerRecordsTest, TheConnectionIsChokedWhenTheRecordSaysSo) {
    auto record = std::make_shared<TestRecord>();
    TestTransfer& seeder = NewTransfer(AllPieces());
    TestTransfer& downloader = NewTransfer({});
    PeerWirePeer seeder_peer = Peer(0x30);
    seeder_peer.wire = record;
    Connect(&downloader, seeder_peer, &seeder, Peer(0x20));
    EXPECT_FALSE(outgoing->IsPeerChoking());
    record->choked = true;
    EXPECT_TRUE(outgoing->IsPeerChoking());
    // A connection without a record has nobody to be choked by.
    EXPECT_FALSE(PeerConnection().IsPeerChoking());
}

// What the test holds of an encrypted folder: its key, the plain file, its
// pieces' plain hashes, and the file as the metadata builder encrypted it for
// the peers that keep only the encrypted form.
struct EncryptedFile {
    std::shared_ptr<FolderKey> key;
    ByteVector plain;
    ByteVector encrypted;
    std::vector<ByteVector> hashes;
};

EncryptedFile MakeEncryptedFile(const ByteVector& plain) {
    EncryptedFile file;
    file.key = FolderKey::CreateFromSecret(SyncSecret::GenerateD());
    EXPECT_TRUE(file.key && file.key->CanEncrypt());
    if (!file.key) return file;
    file.plain = plain;
    for (uint64_t piece = 0; piece < kPieces; ++piece) {
        file.hashes.push_back(file.key->GetHashProvider()
                                  .CreateHash2()
                                  ->Update(&plain[piece * kPieceSize], kPieceSize)
                                  .Final());
    }
    file.encrypted = plain;
    TorrentHasher hasher(nullptr, file.key, plain.size(), kPieceSize);
    EXPECT_TRUE(hasher.HashBuffer(file.encrypted.data(), file.encrypted.size(), 0));
    EXPECT_NE(file.encrypted, file.plain);
    return file;
}

// Also from a seeder that does not know its pieces' hashes yet (a file
// indexed without them), which cannot encrypt: it refuses the blocks, so that
// the peer asks again, and has its pieces hashed meanwhile.
TEST_F(PeerRecordsTest, APeerOfAnEncryptedFolderGetsBlocksEncryptedAtTheirOffset) {
    for (const bool hashes_known : {true, false}) {
        SCOPED_TRACE(hashes_known);
        TestTransfer& seeder = NewTransfer(AllPieces());
        const EncryptedFile file = MakeEncryptedFile(seeder.content);
        ASSERT_TRUE(file.key);
        seeder.key = file.key;
        (hashes_known ? seeder.piece_hashes : seeder.hashes_when_asked) = file.hashes;
        // The peer keeps what it gets as it comes.
        TestTransfer& storage = NewTransfer({});
        PeerWirePeer storage_peer = Peer(0x20);
        storage_peer.encrypted = true;
        Connect(&storage, Peer(0x30), &seeder, storage_peer);
        ASSERT_TRUE(DownloadAll(storage));
        EXPECT_TRUE(storage.content == file.encrypted);
        // The seeder's own bytes stayed plain.
        EXPECT_TRUE(seeder.content == file.plain);
        EXPECT_EQ(storage.rejects.empty(), hashes_known);
        EXPECT_EQ(seeder.hash_for_encryption_calls > 0, !hashes_known);
    }
}

TEST_F(PeerRecordsTest, BlocksFromAPeerOfAnEncryptedFolderAreStoredDecrypted) {
    TestTransfer& storage = NewTransfer(AllPieces());
    const EncryptedFile file = MakeEncryptedFile(storage.content);
    ASSERT_TRUE(file.key);
    storage.content = file.encrypted;
    TestTransfer& downloader = NewTransfer({});
    downloader.key = file.key;
    downloader.piece_hashes = file.hashes;
    PeerWirePeer storage_peer = Peer(0x30);
    storage_peer.encrypted = true;
    Connect(&downloader, storage_peer, &storage, Peer(0x20));
    ASSERT_TRUE(DownloadAll(downloader));
    EXPECT_TRUE(downloader.content == file.plain);
}

TEST_F(PeerRecordsTest, ABlockThatCannotBeDecryptedEndsTheConnection) {
    TestTransfer& storage = NewTransfer(AllPieces());
    // This side holds no data key: nothing it gets can be decrypted.
    TestTransfer& downloader = NewTransfer({});
    PeerWirePeer storage_peer = Peer(0x30);
    storage_peer.encrypted = true;
    Connect(&downloader, storage_peer, &storage, Peer(0x20));
    ASSERT_TRUE(Settle([&] { return outgoing->IsClosed(); }));
    EXPECT_EQ(outgoing->GetDisconnectReason(), "Bad Packet");
    EXPECT_TRUE(downloader.received.empty());
    // The block taken off the pending list went back to the transfer too.
    EXPECT_FALSE(downloader.releases.empty());
}

TEST(PeerBlockCipherTest, ABlockInsideACipherBlockMatchesTheWholePiece) {
    ByteVector plain(kPieces * kPieceSize);
    for (uint64_t i = 0; i < plain.size(); ++i) plain[i] = ContentByte(i);
    const EncryptedFile file = MakeEncryptedFile(plain);
    ASSERT_TRUE(file.key);
    const struct {
        uint64_t piece, begin, length;
    } cases[] = {{1, 0, kBlock}, {1, 5, 100}, {3, kPieceSize - 7, 7}, {2, 16, 33}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.begin);
        const uint64_t at = c.piece * kPieceSize + c.begin;
        ByteVector block(&plain[at], c.length);
        ASSERT_TRUE(CryptPeerBlock(*file.key, file.hashes[c.piece], kPieceSize, c.piece, c.begin,
                                   block.data(), block.size()));
        EXPECT_EQ(memcmp(block.data(), &file.encrypted[at], c.length), 0);
        // The same call takes it back.
        ASSERT_TRUE(CryptPeerBlock(*file.key, file.hashes[c.piece], kPieceSize, c.piece, c.begin,
                                   block.data(), block.size()));
        EXPECT_EQ(memcmp(block.data(), &plain[at], c.length), 0);
    }
    // A key without the folder's data key encrypts nothing.
    auto plain_key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    ASSERT_TRUE(plain_key);
    ByteVector block(&plain[0], 64);
    EXPECT_FALSE(CryptPeerBlock(*plain_key, file.hashes[0], kPieceSize, 0, 0, block.data(), 64));
    EXPECT_EQ(memcmp(block.data(), &plain[0], 64), 0);
}

TEST_F(PeerRecordsTest, BytesSentWithoutATrafficMeterStayCounted) {
    TestTransfer& seeder = NewTransfer(AllPieces());
    seeder.traffic_listener = false;
    AcceptRaw(&seeder, Peer(0x20));
    Write(Text(PeerWire::WriteRequestMessage(PeerWire::kRequest, 0, 0, 100)));
    ASSERT_TRUE(Settle([&] { return seeder.uploaded == 100; }));
    EXPECT_EQ(incoming->GetUnreportedSent(), 100u);
    EXPECT_EQ(seeder.reported, 0u);
    // With a meter, each block reports at most its own length.
    seeder.traffic_listener = true;
    Write(Text(PeerWire::WriteRequestMessage(PeerWire::kRequest, 0, 100, 50)));
    ASSERT_TRUE(Settle([&] { return seeder.uploaded == 150; }));
    EXPECT_EQ(seeder.reported, 50u);
    EXPECT_EQ(incoming->GetUnreportedSent(), 100u);
    Write(Text(PeerWire::WriteRequestMessage(PeerWire::kRequest, 1, 0, 300)));
    ASSERT_TRUE(Settle([&] { return seeder.uploaded == 450; }));
    EXPECT_EQ(seeder.reported, 350u);
    EXPECT_EQ(incoming->GetUnreportedSent(), 100u);
}

}  // namespace
