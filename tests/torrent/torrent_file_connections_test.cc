// A piece transfer's peer connections over a real tunnel: one connection per
// device whichever side opens it, connections parked while the transfer
// loads or checks its file and taken when it downloads, and the upkeep that
// closes a connection idle for longer than the folder allows.
#include <gtest/gtest.h>

#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "tests/torrent/torrent_peers_fixture.h"

namespace torrenttest {
namespace {

class TorrentFileConnectionsTest : public TorrentPeersTest {
protected:
    // The transfer's own connection to the device, or null.
    std::shared_ptr<PeerConnection> ConnectionTo(uint8_t tag) const {
        for (const auto& connection : file_->GetPeerConnections())
            if (connection->GetPeerId() == WirePeer(tag).id) return connection;
        return nullptr;
    }
    bool LoggedInTo(uint8_t tag) const {
        std::shared_ptr<PeerConnection> connection = ConnectionTo(tag);
        return connection && connection->IsLoggedIn();
    }
};

TEST_F(TorrentFileConnectionsTest, AnOutgoingConnectionDownloadsAndIsNotOpenedTwice) {
    TorrentFile& file = MakeTransfer(true);
    file.EnterState(BaseTorrentFile::DOWNLOAD);
    QueueSeeder();
    StartLog();
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x31), opener_));
    EXPECT_EQ(Logged("]: Opened outgoing PC["), 1);
    EXPECT_TRUE(file.IsIdleUnloadAllowed());
    // The same device again: nothing opened, and still a success.
    EXPECT_TRUE(file.ConnectPeer(WirePeer(0x31), opener_));
    EXPECT_GT(Logged("]: peer [0031] already connected"), 0);
    EXPECT_EQ(opener_.opened.size(), 1u);
    EXPECT_EQ(file.GetConnectionCount(), 1u);
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; }));
    EXPECT_TRUE(ReadFileBytes(partial_) == content_);
}

TEST_F(TorrentFileConnectionsTest, AStreamThatCannotBeOpenedFails) {
    TorrentFile& file = MakeTransfer(true);
    file.EnterState(BaseTorrentFile::DOWNLOAD);
    opener_.refuse = true;
    StartLog();
    EXPECT_FALSE(file.ConnectPeer(WirePeer(0x31), opener_));
    EXPECT_GT(Logged("]: failed to connect"), 0);
    EXPECT_EQ(file.GetConnectionCount(), 0u);
    EXPECT_FALSE(file.IsIdleUnloadAllowed()) << "nothing parked";
}

TEST_F(TorrentFileConnectionsTest, AnIncomingConnectionFromAConnectedDeviceIsRefused) {
    TorrentFile& file = MakeTransfer(true);
    file.EnterState(BaseTorrentFile::DOWNLOAD);
    // Peers holding nothing: the connections stay while the test looks.
    QueuePeer({});
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x31), opener_));
    ASSERT_TRUE(Settle([&] { return LoggedInTo(0x31); }));
    StartLog();
    std::shared_ptr<PeerConnection> twin = DialIn(WirePeer(0x31), MakePeer({}));
    ASSERT_TRUE(Settle([&] { return accepted_.size() == 1 && accepted_[0]->IsClosed(); }));
    EXPECT_EQ(Logged("already connected, cancel incoming connection"), 1);
    EXPECT_EQ(accepted_[0]->GetDisconnectReason(), "No such torrent");
    ASSERT_TRUE(Settle([&] { return twin->IsClosed(); }));
    // Another device is taken.
    std::shared_ptr<PeerConnection> other = DialIn(WirePeer(0x32), MakePeer({}));
    ASSERT_TRUE(Settle([&] { return LoggedInTo(0x32) && other->IsLoggedIn(); }));
    EXPECT_EQ(file.GetConnectionCount(), 2u);
    EXPECT_TRUE(LoggedInTo(0x31));
}

TEST_F(TorrentFileConnectionsTest, ConnectionsAcceptedDuringARecheckWaitForTheDownload) {
    TorrentFile& file = MakeTransfer(true);
    file.SetState(BaseTorrentFile::RECHECK);
    StartLog();
    wiretest::TestTransfer& seeder = MakePeer({0, 1, 2, 3, 4, 5});
    std::shared_ptr<PeerConnection> kept = DialIn(WirePeer(0x41), seeder);
    ASSERT_TRUE(Settle([&] { return file.GetPendingCount() == 1; }));
    EXPECT_GT(Logged("]: add PC["), 0);
    EXPECT_GT(Logged("to pending - pending count: 1"), 0);
    std::shared_ptr<PeerConnection> gone = DialIn(WirePeer(0x42), MakePeer({}));
    ASSERT_TRUE(Settle([&] { return file.GetPendingCount() == 2; }));
    Idle();
    EXPECT_EQ(file.GetConnectionCount(), 0u);
    EXPECT_FALSE(kept->IsLoggedIn()) << "no answer to the login while parked";
    // One of them gives up before the transfer can take it.
    gone->Disconnect("peer leaves", false);
    ASSERT_TRUE(Settle([&] { return accepted_.size() == 2 && accepted_[1]->IsClosed(); }));

    file.EnterState(BaseTorrentFile::DOWNLOAD);
    EXPECT_EQ(file.GetPendingCount(), 0u);
    EXPECT_EQ(Logged("timed out, releasing with event"), 1);
    EXPECT_EQ(Logged("]: connect pending peer"), 1);
    EXPECT_TRUE(file.IsIdleUnloadAllowed());
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; }));
    EXPECT_TRUE(kept->IsLoggedIn() || kept->GetDisconnectReason() == "Is seed");
    EXPECT_TRUE(ReadFileBytes(partial_) == content_);
}

TEST_F(TorrentFileConnectionsTest, AnOutgoingConnectionOpenedWhileLoadingStartsAtTheDownload) {
    TorrentFile& file = MakeTransfer(true);
    file.SetState(BaseTorrentFile::LOAD);
    wiretest::TestTransfer& seeder = QueueSeeder();
    StartLog();
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x31), opener_));
    EXPECT_EQ(Logged("]: Add PC[") + Logged("to pending - pending count: 1"), 2);
    EXPECT_EQ(file.GetPendingCount(), 1u);
    Idle();
    // No login went out: the peer has not taken the connection.
    EXPECT_TRUE(seeder.connections.empty());
    EXPECT_FALSE(LoggedInTo(0x31));
    file.EnterState(BaseTorrentFile::DOWNLOAD);
    EXPECT_EQ(file.GetPendingCount(), 0u);
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; }));
}

TEST_F(TorrentFileConnectionsTest, AConnectionIdleLongerThanTheFolderAllowsIsClosed) {
    ASSERT_TRUE(settings_->Set<int>(TS_peer_inactive_timeout, 300));
    // Neither the synced check nor the transfer's own time-out interferes.
    ASSERT_TRUE(settings_->Set<int>(TS_peer_inactive_synced_timeout, 100000));
    ASSERT_TRUE(settings_->Set<int>(TS_torrent_inactive_timeout, 100000));
    TorrentFile& file = MakeTransfer(true);
    file.EnterState(BaseTorrentFile::DOWNLOAD);
    QueuePeer({});
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x31), opener_));
    ASSERT_TRUE(Settle([&] { return LoggedInTo(0x31); }));
    std::shared_ptr<PeerConnection> connection = ConnectionTo(0x31);
    const int64_t last = connection->GetLastActivity();
    SetCachedSteadySeconds(last + 300);
    file.OnTick();
    EXPECT_FALSE(connection->IsClosed());
    SetCachedSteadySeconds(last + 301);
    file.OnTick();
    EXPECT_TRUE(connection->IsClosed());
    EXPECT_EQ(connection->GetDisconnectReason(), "Timeout due to inactivity");
    EXPECT_EQ(file.GetConnectionCount(), 0u);
    EXPECT_EQ(file.GetFileError(), nullptr);
}

class TorrentFileServingTest : public TorrentFileConnectionsTest {
protected:
    // The file's content at `path`, piece `bad` (if any) spoilt.
    void WriteContent(const std::string& path, uint64_t bad = ~uint64_t{0}) {
        std::string bytes = content_;
        if (bad < kPieces) bytes[bad * wiretest::kPieceSize + 10] ^= 0x33;
        Write(path, bytes);
    }
    // Runs the check of a report to its end.
    void Report(TorrentFile& file, uint64_t piece) {
        file.OnBadPieceFromPeer(nullptr, piece);
        ASSERT_TRUE(Settle([&] { return file.GetFsRefs() == 0; }));
    }
};

TEST_F(TorrentFileServingTest, ABadPieceReportIsCheckedAgainstWhatIsOnDisk) {
    TorrentFile& file = MakeTransfer(true);
    file.SetState(BaseTorrentFile::DOWNLOAD);
    // Pieces 0 to 3 held; piece 4 is on disk but was never verified.
    WriteContent(partial_, 4);
    for (uint64_t piece = 0; piece < 4; ++piece) file.MarkPieceHave(piece);
    StartLog();
    Report(file, 2);
    EXPECT_EQ(file.GetFileError(), nullptr) << "a piece that matches changes nothing";
    Report(file, 4);
    EXPECT_EQ(Logged("]: badPiece request for missing piece 4"), 1);
    EXPECT_EQ(file.GetFileError(), nullptr);
    Report(file, kPieces + 3);
    EXPECT_EQ(file.GetFileError(), nullptr) << "no such piece";
    // A held piece that no longer matches: the file changed under us.
    WriteContent(partial_, 1);
    Report(file, 1);
    ASSERT_NE(file.GetFileError(), nullptr);
    EXPECT_EQ(file.GetFileError()->GetKind(), ERROR_BAD_PIECE_HASH);
    EXPECT_EQ(file.GetErrorCode(), 2);
}

TEST_F(TorrentFileServingTest, ASeedChecksTheCompleteFile) {
    TorrentFile& file = MakeTransfer(true);
    file.SetState(BaseTorrentFile::SEED);
    const std::string original = entry_->GetFullPath();
    WriteContent(original);
    // The suffix file is not what a seed serves.
    WriteContent(partial_, 0);
    Report(file, 0);
    EXPECT_EQ(file.GetFileError(), nullptr);
    WriteContent(original, 5);
    Report(file, 5);
    ASSERT_NE(file.GetFileError(), nullptr);
    EXPECT_EQ(file.GetFileError()->GetKind(), ERROR_BAD_PIECE_HASH);
    // The file changed under the seed: it is indexed again.
    EXPECT_TRUE(entry_->HasFlag(SyncFileEntry::kForceUpdate));
    EXPECT_EQ(rescans_->rescanned, std::vector<std::string>{entry_->GetPath()});
}

// The file a seed serves shrank on disk after it was indexed: the reads past
// its new end fail, and only those.
TEST_F(TorrentFileServingTest, ASeedWhoseFileShrankRejectsWhatIsGoneAndHasTheFileIndexedAgain) {
    TorrentFile& file = MakeTransfer(true);
    MakeLocal(*entry_);
    file.SetState(BaseTorrentFile::SEED);
    const uint64_t piece = wiretest::kPieceSize;
    const uint64_t left = 2 * piece + piece / 2;
    Write(entry_->GetFullPath(), content_.substr(0, left));
    StartLog();
    struct Answer {
        bool answered = false;
        int32_t status = -1;
        std::string bytes;
    };
    auto read = [&](uint64_t offset, uint64_t length) {
        auto answer = std::make_shared<Answer>();
        file.ReadChunk(offset, length, [answer, length](int32_t status, const uint8_t* data) {
            answer->answered = true;
            answer->status = status;
            if (data) answer->bytes.assign(reinterpret_cast<const char*>(data), length);
        });
        return answer;
    };
    const auto past_end = read(4 * piece, 16384);
    const auto across_end = read(left - 100, 16384);
    const auto inside = read(piece + 5, 16384);
    ASSERT_TRUE(Settle([&] {
        return past_end->answered && across_end->answered && inside->answered &&
               file.GetFsRefs() == 0;
    }));
    EXPECT_NE(past_end->status, 0);
    EXPECT_NE(across_end->status, 0);
    EXPECT_EQ(inside->status, 0);
    EXPECT_EQ(inside->bytes, content_.substr(piece + 5, 16384));
    EXPECT_EQ(Logged("]: ReadFile"), 2);
    // Serving a file is no download of it: nothing fails the transfer and
    // the folder hears of no download error.
    Idle();
    EXPECT_EQ(file.GetFileError(), nullptr);
    EXPECT_TRUE(folder_->errors.empty());
    EXPECT_FALSE(entry_->HasFlag(SyncFileEntry::kDlFailed));
    // What is on disk is looked at again, once, to be indexed as it is now.
    EXPECT_TRUE(entry_->HasFlag(SyncFileEntry::kForceUpdate));
    EXPECT_EQ(rescans_->rescanned, std::vector<std::string>{entry_->GetPath()});
    // What is still there is still served.
    const auto again = read(0, 16384);
    ASSERT_TRUE(Settle([&] { return again->answered; }));
    EXPECT_EQ(again->status, 0);
    EXPECT_EQ(again->bytes, content_.substr(0, 16384));
}

TEST_F(TorrentFileServingTest, APeerOfASeedWhoseFileShrankGetsWhatIsLeftAndRejectsForTheRest) {
    TorrentFile& file = MakeTransfer(true);
    MakeLocal(*entry_);
    for (uint64_t piece = 0; piece < kPieces; ++piece) file.MarkPieceHave(piece);
    file.EnterState(BaseTorrentFile::SEED);
    const uint64_t left = 2 * wiretest::kPieceSize + wiretest::kPieceSize / 2;
    Write(entry_->GetFullPath(), content_.substr(0, left));
    wiretest::TestTransfer& fetcher = MakePeer({});
    StartLog();
    std::shared_ptr<PeerConnection> remote = DialIn(WirePeer(0x61), fetcher);
    const size_t blocks_left = left / wiretest::kBlock;
    const size_t blocks_gone = kPieces * wiretest::kBlocksPerPiece - blocks_left;
    ASSERT_TRUE(Settle([&] {
        fetcher.Write();
        return fetcher.received.size() >= blocks_left && fetcher.rejects.size() >= blocks_gone;
    }));
    EXPECT_EQ(fetcher.received.size(), blocks_left);
    for (const ChunkID& chunk : fetcher.received) {
        const uint64_t at = chunk.piece * wiretest::kPieceSize + chunk.begin;
        EXPECT_LE(at + chunk.length, left);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fetcher.content.data()), left),
              content_.substr(0, left));
    // The connection stays: only the requests that could not be read failed.
    EXPECT_FALSE(remote->IsClosed());
    ASSERT_EQ(accepted_.size(), 1u);
    EXPECT_FALSE(accepted_[0]->IsClosed());
    EXPECT_EQ(file.GetFileError(), nullptr);
    EXPECT_TRUE(folder_->errors.empty());
    EXPECT_EQ(rescans_->rescanned, std::vector<std::string>{entry_->GetPath()});
}

TEST_F(TorrentFileServingTest, AReadThatFailsStopsTheTransferWithItsError) {
    TorrentFile& file = MakeTransfer(true);
    file.SetState(BaseTorrentFile::DOWNLOAD);
    // No suffix file yet: nothing to read.
    int32_t status = 0;
    bool answered = false;
    StartLog();
    file.ReadChunk(0, 16384, [&](int32_t error, const uint8_t*) {
        status = error;
        answered = true;
    });
    ASSERT_TRUE(Settle([&] { return answered; }));
    EXPECT_NE(status, 0);
    ASSERT_NE(file.GetFileError(), nullptr);
    EXPECT_EQ(file.GetErrorCode(), status);
    EXPECT_EQ(Logged("]: ReadFile"), 1);
    // With the file there, a read hands out its bytes.
    TorrentFile& other = MakeTransfer(true);
    other.SetState(BaseTorrentFile::DOWNLOAD);
    WriteContent(partial_);
    std::string got;
    answered = false;
    other.ReadChunk(wiretest::kPieceSize, 100, [&](int32_t error, const uint8_t* data) {
        status = error;
        if (data) got.assign(reinterpret_cast<const char*>(data), 100);
        answered = true;
    });
    ASSERT_TRUE(Settle([&] { return answered; }));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, content_.substr(wiretest::kPieceSize, 100));
    EXPECT_EQ(other.GetFileError(), nullptr);
}

TEST_F(TorrentFileServingTest, ALazilyIndexedFileIsReadAndHashedOncePerPieceAsItIsServed) {
    // A file of this device with no hash yet: it is indexed as peers ask.
    more_entries_.push_back(MakeEntry("mine.bin", ByteVector(), static_cast<uint32_t>(kPieces),
                                      static_cast<int64_t>(content_.size())));
    SyncFileEntry& entry = *more_entries_.back();
    MakeLocal(entry);
    WriteContent(entry.GetFullPath());
    file_ = std::make_shared<TorrentFile>(settings_);
    file_->Init(entry, controller_, nullptr, folder_, nullptr);
    TorrentFile& file = *file_;
    ASSERT_TRUE(file.IsLazyIndexing());
    file.SetState(BaseTorrentFile::SEED);
    const uint64_t piece = wiretest::kPieceSize;
    // Piece 0's hash is known already (an earlier transfer saved it).
    auto hasher = std::make_shared<TorrentHasher>(settings_, key_, content_.size(), piece);
    ByteVector first(content_.data(), piece);
    ASSERT_TRUE(hasher->HashBuffer(first.data(), first.size(), 0));
    file.SetHasher(hasher);
    file.MarkPieceIndexed(0);
    EXPECT_EQ(file.GetIndexedPieces(), 1u);
    std::vector<std::string> got(3);
    int answered = 0;
    auto keep = [&](size_t slot) {
        return [&, slot](int32_t status, const uint8_t* data) {
            EXPECT_EQ(status, 0);
            if (data) got[slot].assign(reinterpret_cast<const char*>(data), 16384);
            ++answered;
        };
    };
    // Two requests of piece 1 while it is read: one read serves both.
    file.ReadChunk(piece, 16384, keep(0));
    file.ReadChunk(piece + 32768, 16384, keep(1));
    EXPECT_EQ(file.GetIndexState(1), 1);
    EXPECT_EQ(file.GetLazyWaiting(1), 2u);
    // A request inside a piece not read yet does not start its indexing.
    file.ReadChunk(2 * piece + 16384, 16384, keep(2));
    EXPECT_EQ(file.GetIndexState(2), 0);
    ASSERT_TRUE(Settle([&] { return answered == 3 && file.GetIndexState(1) == 3; }));
    EXPECT_EQ(got[0], content_.substr(piece, 16384));
    EXPECT_EQ(got[1], content_.substr(piece + 32768, 16384));
    EXPECT_EQ(got[2], content_.substr(2 * piece + 16384, 16384));
    EXPECT_EQ(file.GetIndexedPieces(), 2u);
    EXPECT_EQ(file.GetIndexState(2), 0);
    // Pieces 0 and 1 again: indexed, they are read like any other.
    file.ReadChunk(0, 16384, keep(0));
    file.ReadChunk(piece, 16384, keep(0));
    EXPECT_EQ(file.GetLazyWaiting(0) + file.GetLazyWaiting(1), 0u);
    ASSERT_TRUE(Settle([&] { return answered == 5; }));
    EXPECT_EQ(file.GetIndexedPieces(), 2u);
    // Every other piece served once: the last one gives the file its hash.
    StartLog();
    for (uint64_t other = 2; other < kPieces; ++other)
        file.ReadChunk(other * piece, 16384, keep(0));
    ASSERT_TRUE(
        Settle([&] { return !file.IsLazyIndexing() && file.GetIndexedPieces() == kPieces; }));
    EXPECT_EQ(file.GetIndexedPieces(), kPieces);
    EXPECT_EQ(Logged("last piece indexed"), 1);
    EXPECT_EQ(file.GetFileHashBytes(), built_.hash);
    EXPECT_TRUE(file.GetMetadata() == built_.metadata);
}

}  // namespace
}  // namespace torrenttest
