// A piece transfer as its connections see their peers: this device's id in
// the folder, the login naming the file by its path inside the folder, the
// folder's record of a peer behind the choke state and the speed, the
// folder's traffic meter, and the cipher of the blocks of a peer that holds
// the folder encrypted.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "sync/core/core_lock.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/keys/sync_secret.h"
#include "sync/torrent/torrent_file.h"
#include "tests/mocks/files_controller_listener_stub.h"
#include "tests/torrent/memory_transfer.h"
#include "tests/torrent/torrent_test_support.h"

namespace torrenttest {
namespace {

// A piece is two 16 KiB blocks, so the file built from these constants is 3 * 32768 = 98304 bytes
// long.
constexpr uint64_t kPieceLength = 32768;
constexpr uint64_t kPieces = 3;

// Time for the speed record, moved by hand. It outlives a test, so a test that depends on it sets
// it first.
uint64_t g_clock_ms = 1000;
uint64_t TestClock() {
    return g_clock_ms;
}

class TorrentFilePeersTest : public TorrentTest {
protected:
    void SetUp() override {
        TorrentTest::SetUp();
        std::string bytes(kPieces * kPieceLength, '\0');
        // The i >> 8 term shifts each 256-byte row against the one before: byte 0 is 0 and byte
        // 256 is 1. The pattern repeats after 65536 bytes.
        for (uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + (i >> 8));
        content_ = bytes;
    }
    // file_ is null when a test stopped before Load. The transfer was initialised from *entry_, so
    // it is removed and dropped before the entry goes.
    void TearDown() override {
        if (file_) file_->Remove("test over");
        file_.reset();
        entry_.reset();
        TorrentTest::TearDown();
    }

    // A transfer of "dir/file.bin" with its metadata made under the folder's
    // key.
    TorrentFile& Load(FilesControllerListener* traffic = nullptr) {
        // Builds the hash and the metadata together under key_, since ApplyMetadata has to find
        // them matching. A test that loads twice removes the first transfer before the second
        // call, because entry_ is replaced ahead of file_.
        built_ = BuildFile(key_, content_, kPieceLength);
        entry_ = std::make_unique<SyncFileEntry>(*key_, PathVector("dir/file.bin", '/'), root_,
                                                 built_.hash, static_cast<uint32_t>(kPieces),
                                                 static_cast<int64_t>(content_.size()), kEntryFile);
        entry_->SetState(SyncFileEntry::kStateCreated);
        file_ = std::make_shared<TorrentFile>(settings_);
        file_->Init(*entry_, controller_, traffic, folder_, nullptr);
        file_->SetMetadata(built_.metadata);
        EXPECT_TRUE(file_->ApplyMetadata());
        return *file_;
    }

    std::string content_;
    BuiltFile built_;
    std::unique_ptr<SyncFileEntry> entry_;
    std::shared_ptr<TorrentFile> file_;
};

// The id is set on the key before the transfer exists. Marking bytes 0 and 19 makes a shortened or
// shifted id show up in the login. The path must come without the folder's root in front.
TEST_F(TorrentFilePeersTest, TheLoginNamesTheFileInsideTheFolderAndThisDevice) {
    PeerID own;
    own.bytes[0] = 0x5A;
    own.bytes[19] = 0x77;
    key_->SetPeerId(own);
    TorrentFile& file = Load();
    EXPECT_EQ(file.GetOwnPeerId(), own);
    PeerWirePeer peer;
    const PeerWire::Login login = file.GetLogin(peer);
    EXPECT_EQ(login.path, "dir/file.bin");
    EXPECT_EQ(login.version.hash, built_.hash);
    EXPECT_EQ(login.peer_id, ByteVector(own.bytes, PeerID::kSize));
    EXPECT_EQ(login.folder_id, key_->GetId());
}

TEST_F(TorrentFilePeersTest, ChokeAndSpeedAreTheFolderRecordsOfThePeer) {
    TorrentFile& file = Load();
    PeerWirePeer peer;
    // No record: nobody chokes and nothing was measured.
    EXPECT_FALSE(file.IsPeerChoked(peer));
    EXPECT_EQ(file.GetPeerDownSpeed(peer), 0u);
    g_clock_ms = 1000;
    auto record = std::make_shared<wiretest::TestRecord>(&TestClock);
    // The choke state is read through wire and the speed through speed, so both are set. Flipping
    // choked afterwards shows that the transfer asks the record again at each call.
    peer.wire = record;
    peer.speed = record->speed;
    record->choked = true;
    EXPECT_TRUE(file.IsPeerChoked(peer));
    record->choked = false;
    EXPECT_FALSE(file.IsPeerChoked(peer));
    record->speed->Add(50000, 0);
    // One second has to pass between Add and Update for a rate to exist. The check that the speed
    // is above zero keeps the comparison after it from passing as 0 == 0.
    g_clock_ms += 1000;
    record->speed->Update();
    ASSERT_GT(record->speed->GetDownSpeed(), 0u);
    EXPECT_EQ(file.GetPeerDownSpeed(peer), record->speed->GetDownSpeed());
}

// The first transfer is loaded with a null listener: ReportUploaded answers false and both folder
// counters stay at 0. With a listener the same calls arrive as 100 and 70.
TEST_F(TorrentFilePeersTest, TrafficReachesTheFolderOnlyThroughATrafficListener) {
    {
        TorrentFile& file = Load();
        PeerWirePeer peer;
        EXPECT_FALSE(file.ReportUploaded(peer, 100));
        file.OnDataDownloaded(peer, 70);
        EXPECT_EQ(folder_->uploaded, 0u);
        EXPECT_EQ(folder_->downloaded, 0u);
        file.Remove("test over");
    }
    FilesControllerListenerStub traffic;
    TorrentFile& file = Load(&traffic);
    PeerWirePeer peer;
    EXPECT_TRUE(file.ReportUploaded(peer, 100));
    file.OnDataDownloaded(peer, 70);
    EXPECT_EQ(folder_->uploaded, 100u);
    EXPECT_EQ(folder_->downloaded, 70u);
}

// The same transfer in a folder whose key encrypts.
class EncryptedFolderPeersTest : public TorrentFilePeersTest {
protected:
    std::shared_ptr<FolderKey> MakeKey() override {
        return FolderKey::CreateFromSecret(SyncSecret::GenerateD());
    }
};

TEST_F(EncryptedFolderPeersTest, BlocksOfAnEncryptedFolderEncryptAsTheMetadataBuilderDid) {
    const std::shared_ptr<FolderKey>& key = key_;
    ASSERT_TRUE(key && key->CanEncrypt());
    TorrentFile& file = Load();
    ASSERT_EQ(file.GetPieceCount(), kPieces);
    // HashBuffer encrypts this copy in place, which makes it the expected cipher text for the
    // whole file.
    ByteVector encrypted(content_.data(), content_.size());
    TorrentHasher hasher(nullptr, key, encrypted.size(), kPieceLength);
    ASSERT_TRUE(hasher.HashBuffer(encrypted.data(), encrypted.size(), 0));
    const struct {
        uint64_t piece, begin, length;
    } cases[] = {{0, 0, 16384}, {1, 16384, 16384}, {2, 7, 1000}, {2, kPieceLength - 1, 1}};
    // The cases cover a first block, the second block of a piece, an unaligned start and the
    // file's last byte, at 2 * 32768 + 32767 = 98303. They fail if the cipher position is taken
    // from the block and not from the file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.piece * kPieceLength + c.begin);
        const uint64_t at = c.piece * kPieceLength + c.begin;
        ByteVector block(content_.data() + at, c.length);
        ASSERT_TRUE(file.CryptBlock(c.piece, c.begin, block.data(), block.size()));
        EXPECT_EQ(memcmp(block.data(), &encrypted[at], c.length), 0);
        // What an encrypted peer sends back decrypts to the file's bytes.
        ASSERT_TRUE(file.CryptBlock(c.piece, c.begin, block.data(), block.size()));
        EXPECT_EQ(memcmp(block.data(), content_.data() + at, c.length), 0);
    }
    ByteVector block(16, 0);
    // Valid pieces are 0 to 2, so index 3 is the first one refused.
    EXPECT_FALSE(file.CryptBlock(kPieces, 0, block.data(), block.size()));
}

TEST_F(TorrentFilePeersTest, AFolderWithoutTheDataKeyCipherNothing) {
    TorrentFile& file = Load();
    ByteVector block(content_.data(), 64);
    // On refusal the buffer must be left as it was, which the comparison below checks.
    EXPECT_FALSE(file.CryptBlock(0, 0, block.data(), block.size()));
    EXPECT_EQ(memcmp(block.data(), content_.data(), 64), 0);
}

}  // namespace
}  // namespace torrenttest
