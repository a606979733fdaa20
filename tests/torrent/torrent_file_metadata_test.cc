// A piece transfer without its metadata fetching it from peers over a real
// tunnel: 16 KiB blocks, at most two asked of a connection at once, a silent
// peer's oldest block given up after peer_data_timeout, sizes above the
// global limit refused, metadata that does not belong to the file refused
// and fetched again from another peer; and the peer lists the accepting side
// of a connection sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "tests/torrent/torrent_peers_fixture.h"

namespace torrenttest {
namespace {

// The "info" value of metadata laid out as {"info": ...}.
ByteVector InfoOf(const ByteVector& metadata) {
    EXPECT_GT(metadata.size(), 8u);
    EXPECT_EQ(std::string(metadata.begin(), metadata.begin() + 7), "d4:info");
    EXPECT_EQ(metadata.back(), 'e');
    return ByteVector(metadata.data() + 7, metadata.size() - 8);
}

class TorrentFileMetadataTest : public TorrentPeersTest {
protected:
    void SetUp() override {
        TorrentPeersTest::SetUp();
        // Only the limits a test looks at end a connection.
        ASSERT_TRUE(settings_->Set<int>(TS_peer_inactive_timeout, 100000));
        ASSERT_TRUE(settings_->Set<int>(TS_torrent_inactive_timeout, 100000));
    }

    // The transfer without metadata, waiting for it from peers.
    TorrentFile& AwaitMetadata() {
        TorrentFile& file = MakeTransfer(false);
        EXPECT_TRUE(file.ApplyMetadata());
        EXPECT_TRUE(file.IsMetadataExpected());
        file.OnMetadataLoaded();
        EXPECT_EQ(file.GetStateValue(), BaseTorrentFile::REC_METADATA);
        return file;
    }
    // A peer with the whole file and the metadata, `info` as its "info".
    wiretest::TestTransfer& QueueMetadataPeer(const ByteVector& info, bool silent = false) {
        wiretest::TestTransfer& peer = QueuePeer({0, 1, 2, 3, 4, 5}, silent);
        peer.info = info;
        peer.metadata_size = static_cast<int64_t>(info.size());
        return peer;
    }
    std::shared_ptr<PeerConnection> Own(uint8_t tag) const {
        for (const auto& connection : file_->GetPeerConnections())
            if (connection->GetPeerId() == WirePeer(tag).id) return connection;
        return nullptr;
    }
    // What the recheck does next is its own matter; one that found nothing
    // leads to the download.
    void DownloadAfterRecheck(TorrentFile& file) {
        // Without a suffix file the check goes on to look for the content
        // elsewhere, which holds nothing here.
        ASSERT_TRUE(Settle([&] {
            return file.GetStateValue() == BaseTorrentFile::DOWNLOAD ||
                   (file.GetStateValue() == BaseTorrentFile::LOOKUP_LOCAL_COPY &&
                    file.GetFsRefs() == 0);
        }));
        if (file.GetStateValue() == BaseTorrentFile::LOOKUP_LOCAL_COPY)
            file.EnterState(BaseTorrentFile::DOWNLOAD);
    }
};

TEST_F(TorrentFileMetadataTest, MetadataFromAPeerIsCheckedAndTheFileDownloaded) {
    TorrentFile& file = AwaitMetadata();
    QueueMetadataPeer(InfoOf(built_.metadata));
    StartLog();
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x31), opener_));
    ASSERT_TRUE(Settle([&] { return file.IsMetadataLoaded(); }));
    EXPECT_TRUE(file.GetMetadata() == built_.metadata);
    EXPECT_EQ(Logged("]: got metadata size "), 1);
    EXPECT_EQ(Logged("]: finished receiving metadata"), 1);
    EXPECT_EQ(Logged("Metadata could not be loaded"), 0);
    EXPECT_GT(Logged("setting up download type"), 0);
    DownloadAfterRecheck(file);
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; }));
    EXPECT_EQ(file.GetStateValue(), BaseTorrentFile::POST_DOWNLOAD_WORK);
    EXPECT_EQ(file.GetHashFailures(), 0u);
    EXPECT_TRUE(ReadFileBytes(partial_) == content_);
}

// A peer may offer the metadata while blocks of a download that began
// without it are still on their way: the download goes on, the pieces held
// so far checked against the hashes that came, and no check of the whole
// file starts under the blocks in flight.
TEST_F(TorrentFileMetadataTest, MetadataComingWhileBlocksAreInFlightLeavesTheDownloadGoing) {
    TorrentFile& file = MakeTransfer(false);
    file.EnterState(BaseTorrentFile::DOWNLOAD);
    std::vector<uint64_t> every_piece;
    for (uint64_t piece = 0; piece < kPieces; ++piece) every_piece.push_back(piece);
    QueuePeer(every_piece, true);
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x31), opener_));
    ASSERT_TRUE(
        Settle([&] { return file.GetPicker() && file.GetPicker()->GetPartialCount() > 0; }));
    QueueMetadataPeer(InfoOf(built_.metadata));
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x32), opener_));
    ASSERT_TRUE(Settle([&] { return file.IsMetadataLoaded(); }));
    EXPECT_TRUE(file.GetMetadata() == built_.metadata);
    EXPECT_EQ(file.GetStateValue(), BaseTorrentFile::DOWNLOAD);
    EXPECT_GT(file.GetPicker()->GetPartialCount(), 0u);
}

TEST_F(TorrentFileMetadataTest, MetadataOfManyBlocksComesTwoBlocksAtATime) {
    // 1 KiB pieces: a hash list long enough for several blocks.
    std::string bytes(2500 * 1024, '\0');
    for (uint64_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(wiretest::ContentByte(i * 3));
    const BuiltFile big = BuildFile(key_, bytes, 1024);
    const uint64_t blocks = PeerWire::MetadataBlockCount(InfoOf(big.metadata).size());
    ASSERT_GE(blocks, 3u);
    auto make = [&](const std::string& name) {
        more_entries_.push_back(MakeEntry(name, big.hash, static_cast<uint32_t>(big.pieces),
                                          static_cast<int64_t>(bytes.size())));
        auto transfer = std::make_shared<TorrentFile>(settings_);
        transfer->Init(*more_entries_.back(), controller_, nullptr, folder_, nullptr);
        others_.push_back(transfer);
        return transfer;
    };
    // The peer is a transfer of the same file that has the metadata.
    std::shared_ptr<TorrentFile> seeder = make("seed.bin");
    seeder->SetMetadata(big.metadata);
    ASSERT_TRUE(seeder->ApplyMetadata());
    seeder->SetState(BaseTorrentFile::SEED);
    serving_.push_back(
        [seeder](const std::shared_ptr<PeerConnection>& c) { seeder->AddIncomingPeer(c); });
    std::shared_ptr<TorrentFile> file = make("fetch.bin");
    ASSERT_TRUE(file->ApplyMetadata());
    file->OnMetadataLoaded();
    ASSERT_EQ(file->GetStateValue(), BaseTorrentFile::REC_METADATA);
    StartLog();
    ASSERT_TRUE(file->ConnectPeer(WirePeer(0x31), opener_));
    size_t most = 0;
    ASSERT_TRUE(Settle([&] {
        for (const auto& connection : file->GetPeerConnections())
            most = std::max(most, connection->GetMetadataRequests().size());
        return file->IsMetadataLoaded();
    }));
    EXPECT_TRUE(file->GetMetadata() == big.metadata);
    EXPECT_EQ(most, PeerConnection::kMaxMetadataRequests);
    EXPECT_EQ(file->GetMetadataBlocksReceived(), blocks);
    EXPECT_EQ(Logged("Requesting metadata"), static_cast<int>(blocks));
    EXPECT_EQ(Logged("Got request for metadata which I have"), static_cast<int>(blocks));
}

TEST_F(TorrentFileMetadataTest, ASilentPeerGivesUpItsOldestBlockAfterTheDataTimeout) {
    ASSERT_TRUE(settings_->Set<int>(TS_peer_data_timeout, 300));
    TorrentFile& file = AwaitMetadata();
    // Three blocks announced; the peer answers none.
    QueueMetadataPeer(ByteVector(3 * 16384 - 100, 'x'), true);
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x31), opener_));
    ASSERT_TRUE(Settle([&] { return Own(0x31) && Own(0x31)->GetMetadataRequests().size() == 2; }));
    std::shared_ptr<PeerConnection> connection = Own(0x31);
    Idle();
    file.OnTick();
    file.OnTick();
    EXPECT_EQ(connection->GetMetadataRequests(), std::deque<uint64_t>({0, 1}))
        << "never a third request while two wait";
    const int64_t asked = connection->GetLastMetadataRequest();
    SetCachedSteadySeconds(asked + 300);
    file.OnTick();
    EXPECT_EQ(connection->GetMetadataRequests(), std::deque<uint64_t>({0, 1}));
    SetCachedSteadySeconds(asked + 301);
    file.OnTick();
    // Block 0 went back; the wait for block 1 starts again.
    EXPECT_EQ(connection->GetMetadataRequests(), std::deque<uint64_t>({1}));
    EXPECT_EQ(connection->GetLastMetadataRequest(), asked + 301);
    ASSERT_EQ(file.GetMetadataBlocks().size(), 1u);
    EXPECT_EQ(file.GetMetadataBlocks()[0].index, 1u);
    // The peer is still the only one that has it: the block is asked again.
    file.OnTick();
    EXPECT_EQ(connection->GetMetadataRequests(), std::deque<uint64_t>({1, 0}));
    SetCachedSteadySeconds(asked + 602);
    file.OnTick();
    EXPECT_EQ(connection->GetMetadataRequests().front(), 0u);
    EXPECT_LE(connection->GetMetadataRequests().size(), 2u);
    EXPECT_FALSE(connection->IsClosed());
}

TEST_F(TorrentFileMetadataTest, EachOfferingPeerIsTriedBeforeAnyIsTriedAgain) {
    TorrentFile& file = AwaitMetadata();
    const ByteVector info = InfoOf(built_.metadata);
    QueueMetadataPeer(info, true);
    QueueMetadataPeer(info, true);
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x31), opener_));
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x32), opener_));
    ASSERT_TRUE(Settle([&] {
        return Own(0x31) && Own(0x31)->PeerHasMetadata() && Own(0x32) &&
               Own(0x32)->PeerHasMetadata();
    }));
    EXPECT_FALSE(file.IsMetadataSourceChosen()) << "any peer may be asked until one is chosen";
    const std::shared_ptr<PeerConnection> peers[] = {Own(0x31), Own(0x32)};
    auto sources = [&] {
        int count = 0;
        for (const auto& peer : peers) count += peer->IsMetadataSource() ? 1 : 0;
        return count;
    };
    file.ChooseMetadataPeer(true);
    EXPECT_TRUE(file.IsMetadataSourceChosen());
    ASSERT_EQ(sources(), 1);
    const int first = peers[0]->IsMetadataSource() ? 0 : 1;
    file.ChooseMetadataPeer(true);
    ASSERT_EQ(sources(), 1);
    EXPECT_TRUE(peers[1 - first]->IsMetadataSource()) << "the one not tried yet";
    EXPECT_TRUE(peers[0]->IsMetadataTried() && peers[1]->IsMetadataTried());
    // Both were tried: the round starts again among all of them.
    file.ChooseMetadataPeer(true);
    ASSERT_EQ(sources(), 1);
    const int third = peers[0]->IsMetadataSource() ? 0 : 1;
    EXPECT_TRUE(peers[third]->IsMetadataTried());
    EXPECT_FALSE(peers[1 - third]->IsMetadataTried());
    // A source that goes leaves the choice to the other.
    peers[third]->Disconnect("gone", false);
    EXPECT_TRUE(peers[1 - third]->IsMetadataSource());
}

TEST_F(TorrentFileMetadataTest, MetadataSizesAboveTheGlobalLimitEndTheConnection) {
    const uint64_t limit = 128ull * 1048576;
    struct Row {
        const char* label;
        uint64_t size;
        bool taken;
    } const rows[] = {{"at the limit", limit, true}, {"one byte more", limit + 1, false}};
    uint8_t tag = 0x31;
    for (const Row& row : rows) {
        TorrentFile& file = AwaitMetadata();
        // Announced only: the silent peer never has to serve it.
        wiretest::TestTransfer& peer = QueueMetadataPeer(ByteVector(16, 'x'), true);
        peer.metadata_size = static_cast<int64_t>(row.size);
        ASSERT_TRUE(file.ConnectPeer(WirePeer(tag), opener_));
        // Taken now: a closed connection leaves the transfer's list.
        std::shared_ptr<PeerConnection> connection = Own(tag);
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(Settle([&] {
            return connection->IsClosed() || connection->GetMetadataRequests().size() == 2;
        })) << row.label;
        EXPECT_EQ(!connection->IsClosed(), row.taken) << row.label;
        EXPECT_EQ(file.GetInfoLength(), row.taken ? row.size : 0) << row.label;
        if (!row.taken) {
            EXPECT_EQ(connection->GetDisconnectReason(), "Bad Packet");
        }
        ++tag;
    }
}

TEST_F(TorrentFileMetadataTest, MetadataThatIsNotTheFilesIsFetchedAgainFromAnotherPeer) {
    TorrentFile& file = AwaitMetadata();
    ByteVector broken = InfoOf(built_.metadata);
    const std::string text(broken.begin(), broken.end());
    const size_t hashes = text.find("6:pieces");
    ASSERT_NE(hashes, std::string::npos);
    const size_t colon = text.find(':', hashes + 8);
    ASSERT_NE(colon, std::string::npos);
    broken[colon + 5] ^= 0x5A;
    QueueMetadataPeer(broken);
    StartLog();
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x31), opener_));
    ASSERT_TRUE(Settle([&] { return Logged("]: Metadata could not be loaded!") >= 2; }));
    EXPECT_FALSE(file.IsMetadataLoaded());
    EXPECT_EQ(file.GetStateValue(), BaseTorrentFile::REC_METADATA);
    EXPECT_GT(Logged("]: BAN peer: Responsible for metadata not being loaded!"), 0);
    // A peer with the file's own metadata comes; the next choice is it.
    QueueMetadataPeer(InfoOf(built_.metadata));
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x32), opener_));
    // The chosen source asks at its next tick.
    ASSERT_TRUE(Settle([&] {
        file.OnTick();
        return file.IsMetadataLoaded();
    }));
    EXPECT_TRUE(file.GetMetadata() == built_.metadata);
    EXPECT_TRUE(Own(0x32)->IsMetadataTried());
    DownloadAfterRecheck(file);
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; }));
    EXPECT_TRUE(ReadFileBytes(partial_) == content_);
}

TEST_F(TorrentFileMetadataTest, APeerListOfTwelveIsCutToTenChosenAtRandom) {
    TorrentFile& file = MakeTransfer(true);
    file.EnterState(BaseTorrentFile::DOWNLOAD);
    std::vector<PeerID> twelve;
    for (uint8_t i = 0; i < 12; ++i) twelve.push_back(WirePeer(static_cast<uint8_t>(0x60 + i)).id);
    constexpr int kConnections = 6;
    for (int i = 0; i < kConnections; ++i) {
        // The accepting side names the devices it is connected to.
        QueuePeer({}).other_peers = twelve;
        ASSERT_TRUE(file.ConnectPeer(WirePeer(static_cast<uint8_t>(0x31 + i)), opener_));
    }
    ASSERT_TRUE(Settle([&] { return folder_->pex_lists.size() == kConnections; }));
    auto key = [](const PeerID& id) {
        return std::string(reinterpret_cast<const char*>(id.bytes), sizeof(id.bytes));
    };
    std::set<std::string> seen;
    for (const std::vector<PeerID>& list : folder_->pex_lists) {
        ASSERT_EQ(list.size(), 10u);
        std::set<std::string> distinct;
        std::string joined;
        for (const PeerID& id : list) {
            EXPECT_NE(std::find(twelve.begin(), twelve.end(), id), twelve.end());
            distinct.insert(key(id));
            joined += key(id);
        }
        EXPECT_EQ(distinct.size(), 10u);
        seen.insert(joined);
    }
    EXPECT_GT(seen.size(), 1u) << "the same ten every time";
    std::set<std::string> senders;
    for (const PeerID& id : folder_->pex_senders) senders.insert(key(id));
    EXPECT_EQ(senders.size(), static_cast<size_t>(kConnections));
}

TEST_F(TorrentFileMetadataTest, WithPeerExchangeOffNoListIsSent) {
    context_->general_settings->pex.store(false);
    peers_general_->pex.store(false);
    TorrentFile& file = MakeTransfer(true);
    file.EnterState(BaseTorrentFile::DOWNLOAD);
    QueuePeer({}).other_peers = {WirePeer(0x60).id, WirePeer(0x61).id};
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x31), opener_));
    ASSERT_TRUE(Settle([&] { return Own(0x31) && Own(0x31)->IsLoggedIn(); }));
    Idle();
    EXPECT_TRUE(folder_->pex_lists.empty());
    EXPECT_FALSE(Own(0x31)->IsClosed());
}

class TorrentFileInfoTest : public TorrentFileMetadataTest {
protected:
    // A transfer of the file whose entry has no hash yet.
    TorrentFile& Unhashed() {
        more_entries_.push_back(MakeEntry("lazy.bin", ByteVector(), static_cast<uint32_t>(kPieces),
                                          static_cast<int64_t>(content_.size())));
        unhashed_ = more_entries_.back().get();
        unhashed_->SetTime(1700000000);
        unhashed_->SetMTime(1690000000);
        auto transfer = std::make_shared<TorrentFile>(settings_);
        transfer->Init(*unhashed_, controller_, nullptr, folder_, nullptr);
        others_.push_back(transfer);
        return *transfer;
    }
    // The same entry as a peer that hashed the file sends it.
    BencodedDict Sent(int64_t mtime, bool sign = true) {
        SyncFileEntry theirs(*unhashed_);
        theirs.SetMTime(mtime);
        return Signed(theirs, true, sign);
    }
    // `theirs` as a peer sends it, with the file's hash when `hashed`.
    BencodedDict Signed(SyncFileEntry& theirs, bool hashed, bool sign = true) {
        if (hashed) {
            theirs.SetFileHash(*key_, built_.hash, theirs.GetSize(),
                               static_cast<uint32_t>(kPieces));
        }
        if (sign) {
            EXPECT_TRUE(key_->SignFile(theirs, false));
        }
        BencodedDict dict;
        theirs.ToPeerDict(dict, false, *key_);
        return dict;
    }

    SyncFileEntry* unhashed_ = nullptr;
};

TEST_F(TorrentFileInfoTest, APeersEntryGivesAnEntryWithoutAHashItsHash) {
    TorrentFile& file = Unhashed();
    ASSERT_TRUE(file.GetFileHashBytes().empty());
    StartLog();
    const BencodedDict sent = Sent(1690000000);
    EXPECT_TRUE(file.OnFileEntryFromPeer(WirePeer(0x31), sent));
    EXPECT_EQ(Logged("]: got file entry from peer "), 1);
    EXPECT_EQ(file.GetFileHashBytes(), built_.hash);
    EXPECT_EQ(file.GetEntryCopy().GetFileHash().ToByteVector(), built_.hash);
    EXPECT_FALSE(file.IsMetadataExpected()) << "nothing held: the download fetches it";
    // Told again: ours is that one now.
    EXPECT_TRUE(file.OnFileEntryFromPeer(WirePeer(0x31), sent));
    EXPECT_EQ(Logged("local one is up to date"), 1);
    // Another version of the file is not this transfer's.
    EXPECT_FALSE(file.OnFileEntryFromPeer(WirePeer(0x31), Sent(1690000100)));
    EXPECT_EQ(Logged("]: ignore file entry from peer ") - Logged("local one is up to date"), 1);
    EXPECT_GT(Logged("unexpected payload"), 0);
    // An entry whose signature does not hold is refused.
    EXPECT_FALSE(file.OnFileEntryFromPeer(WirePeer(0x31), Sent(1690000200, false)));
    EXPECT_EQ(file.GetEntryCopy().GetMTime(), 1690000000);
}

// A validly signed entry is taken only when it is the version ours names:
// a replayed entry of another file, an older or other version, or another
// owner's would send the download after other content.
TEST_F(TorrentFileInfoTest, OnlyAPeersEntryOfTheSameVersionGivesOursItsHash) {
    TorrentFile& file = Unhashed();
    const int64_t size = unhashed_->GetSize();
    std::unique_ptr<SyncFileEntry> other_file =
        MakeEntry("other.bin", ByteVector(), static_cast<uint32_t>(kPieces), size);
    other_file->SetTime(unhashed_->GetTime());
    other_file->SetMTime(unhashed_->GetMTime());
    PeerID stranger;
    stranger.bytes[0] = 0x77;
    const struct {
        const char* what;
        std::function<void(SyncFileEntry&)> change;
        bool hashed;
    } refused[] = {
        {"an older version", [](SyncFileEntry& e) { e.SetMTime(e.GetMTime() - 60); }, true},
        {"another size", [size](SyncFileEntry& e) { e.SetSize(size + 1); }, true},
        {"another owner", [&](SyncFileEntry& e) { e.SetOwnerId(stranger, *key_); }, true},
        {"another file", [&](SyncFileEntry& e) { e = *other_file; }, true},
    };
    StartLog();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        SyncFileEntry theirs(*unhashed_);
        c.change(theirs);
        EXPECT_FALSE(file.OnFileEntryFromPeer(WirePeer(0x31), Signed(theirs, c.hashed)));
        EXPECT_TRUE(file.GetFileHashBytes().empty());
        EXPECT_TRUE(file.GetEntryCopy().GetFileHash().IsEmpty());
        EXPECT_EQ(file.GetEntryCopy().GetPath(), "lazy.bin");
        EXPECT_EQ(file.GetEntryCopy().GetMTime(), 1690000000);
    }
    EXPECT_EQ(Logged("unexpected payload"), 4);

    // The same version without a hash has nothing to give.
    SyncFileEntry unhashed(*unhashed_);
    EXPECT_TRUE(file.OnFileEntryFromPeer(WirePeer(0x31), Signed(unhashed, false)));
    EXPECT_TRUE(file.GetFileHashBytes().empty());

    SyncFileEntry same(*unhashed_);
    EXPECT_TRUE(file.OnFileEntryFromPeer(WirePeer(0x31), Signed(same, true)));
    EXPECT_EQ(file.GetFileHashBytes(), built_.hash);
}

TEST_F(TorrentFileInfoTest, WithEveryPieceHeldThePeersEntryAsksForTheMetadata) {
    TorrentFile& file = Unhashed();
    for (uint64_t piece = 0; piece < kPieces; ++piece) file.MarkPieceHave(piece);
    EXPECT_TRUE(file.OnFileEntryFromPeer(WirePeer(0x31), Sent(1690000000)));
    EXPECT_EQ(file.GetStateValue(), BaseTorrentFile::REC_METADATA);
    EXPECT_TRUE(file.IsMetadataExpected());
    // The entry is never marked complete this way.
    EXPECT_EQ(file.GetEntryCopy().GetHaveCount(), kPieces - 1);
    EXPECT_EQ(file.GetHaveCount(), kPieces);
    EXPECT_TRUE(file.HasPiece(kPieces - 1));
    // The metadata comes from a peer; with every piece here the file goes
    // straight to its completion, not to a check of what it holds.
    file_ = others_.back();
    others_.pop_back();
    QueueMetadataPeer(InfoOf(built_.metadata));
    StartLog();
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x32), opener_));
    ASSERT_TRUE(Settle([&] {
        file.OnTick();
        return file.IsMetadataLoaded();
    }));
    EXPECT_TRUE(file.GetMetadata() == built_.metadata);
    EXPECT_FALSE(file.IsLazyIndexing());
    EXPECT_EQ(file.GetFileHashBytes(), built_.hash);
    EXPECT_EQ(Logged("wrong hash of piece"), 0);
    EXPECT_EQ(file.GetHaveCount(), kPieces);
    EXPECT_NE(file.GetStateValue(), BaseTorrentFile::RECHECK);
    EXPECT_GT(Logged("change state from \"REC_METADATA\" to \"POST_DOWNLOAD_WORK\""), 0);
}

// A file indexed lazily by its sender: the download starts without its hash,
// the sender's entry brings the hash before the last piece, and the last
// piece asks the connected peer for the metadata at once. Nothing here
// ticks a connection or the transfer.
TEST_F(TorrentFileInfoTest, TheLastPieceAsksTheConnectedPeerForTheMetadataAtOnce) {
    TorrentFile& file = Unhashed();
    file.EnterState(BaseTorrentFile::DOWNLOAD);
    file_ = others_.back();
    others_.pop_back();
    QueueMetadataPeer(InfoOf(built_.metadata));
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x32), opener_));
    ASSERT_TRUE(Settle([&] { return Own(0x32) && Own(0x32)->IsLoggedIn(); }));
    for (uint64_t piece = 0; piece + 1 < kPieces; ++piece) file.SetHavePiece(piece, false);
    EXPECT_TRUE(file.OnFileEntryFromPeer(WirePeer(0x31), Sent(1690000000)));
    ASSERT_EQ(file.GetFileHashBytes(), built_.hash);
    ASSERT_FALSE(file.IsMetadataLoaded());
    StartLog();
    file.SetHavePiece(kPieces - 1, true);
    EXPECT_EQ(file.GetStateValue(), BaseTorrentFile::REC_METADATA);
    EXPECT_EQ(Logged("Requesting metadata"), 1);
    ASSERT_TRUE(Settle([&] { return file.IsMetadataLoaded(); }));
    EXPECT_TRUE(file.GetMetadata() == built_.metadata);
}

TEST_F(TorrentFileInfoTest, TheEntryAndItsMetadataSizeReachEveryPeer) {
    TorrentFile& file = MakeTransfer(true);
    file.EnterState(BaseTorrentFile::DOWNLOAD);
    wiretest::TestTransfer& taking = QueuePeer({});
    wiretest::TestTransfer& refusing = QueuePeer({});
    refusing.accept_file_entries = false;
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x31), opener_));
    ASSERT_TRUE(file.ConnectPeer(WirePeer(0x32), opener_));
    ASSERT_TRUE(Settle([&] {
        return Own(0x31) && Own(0x31)->IsLoggedIn() && Own(0x32) && Own(0x32)->IsLoggedIn();
    }));
    file.SendFileInfoToPeers();
    ASSERT_TRUE(Settle([&] { return taking.file_entries == 1 && refusing.file_entries == 1; }));
    ASSERT_EQ(remote_.size(), 2u);
    // The peer that refused the entry ends the connection.
    ASSERT_TRUE(Settle([&] { return remote_[1]->IsClosed(); }));
    EXPECT_EQ(remote_[1]->GetDisconnectReason(), "Bad Packet");
    EXPECT_FALSE(remote_[0]->IsClosed());
    EXPECT_TRUE(remote_[0]->PeerHasMetadata());
}

}  // namespace
}  // namespace torrenttest
