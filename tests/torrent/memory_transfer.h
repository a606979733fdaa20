// A piece transfer held in memory for peer-connection tests: it holds a set
// of pieces of known content, hands out the blocks of pieces the peer has
// and it lacks, in order, and records what its connections tell it. What
// arrives is kept and counted as written when the test says so.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/keys/folder_key.h"
#include "sync/torrent/peer_block_cipher.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/peer_wire_transfer.h"
#include "sync/util/speed_counter.h"
#include "tests/torrent/peer_wire_bytes.h"

namespace wiretest {

inline constexpr uint64_t kPieceSize = 65536;
inline constexpr uint64_t kBlock = 16384;
inline constexpr uint64_t kBlocksPerPiece = kPieceSize / kBlock;

inline uint8_t ContentByte(uint64_t offset) {
    // No two pieces of 64 KiB alike, so that none is taken for another's twin.
    return static_cast<uint8_t>(offset * 7 + (offset >> 9) + (offset >> 16) * 37);
}

// The folder's record of a peer: choked as the test says, its speed meter
// on the test's clock, and counts of the times it was stamped.
class TestRecord : public PeerWireRecord {
public:
    explicit TestRecord(SpeedCounter::Clock clock = nullptr)
        : speed(std::make_shared<SpeedCounter>(false, clock)) {}

    bool IsChokedForFiles() const override { return choked; }
    void UpdateLastDataSent() override { ++sent_stamps; }
    void UpdateLastDataReceived() override { ++received_stamps; }
    const ByteVector& GetUserIdBytes() const override { return user_id; }
    bool CanFolderTransfer() const override { return can_transfer; }
    std::shared_ptr<SyncFilesController> GetFolderFilesController() const override {
        return controller;
    }

    bool choked = false;
    // The folder's meter of the peer, which connections take with the record.
    std::shared_ptr<SpeedCounter> speed;
    int sent_stamps = 0;
    int received_stamps = 0;
    ByteVector user_id;
    bool can_transfer = true;
    std::shared_ptr<SyncFilesController> controller;
};

// Pieces not held read as zeroes; `corrupt_piece` serves one bad block once.
class TestTransfer : public PeerWireTransfer {
public:
    TestTransfer(uint64_t pieces, std::vector<uint64_t> held) : pieces_(pieces) {
        have_.assign((pieces + 31) / 32 * 4, 0);
        availability.assign(pieces, 0);
        blocks.assign(pieces * kBlocksPerPiece, 0);
        content.assign(pieces * kPieceSize, 0);
        for (uint64_t piece : held) {
            have_[piece / 8] |= static_cast<uint8_t>(1u << (piece % 8));
            ++have_count_;
            for (uint64_t i = 0; i < kPieceSize; ++i)
                content[piece * kPieceSize + i] = ContentByte(piece * kPieceSize + i);
        }
    }

    uint64_t GetPieceLength(uint64_t) const override { return kPieceSize; }
    bool HasPiece(uint64_t piece) const override { return have_[piece / 8] >> (piece % 8) & 1; }
    uint64_t GetWriteRangeBytes() const override { return 0; }
    RequestWindowSettings GetWindowSettings() const override { return RequestWindowSettings(); }
    size_t PickChunks(const std::shared_ptr<PeerConnection>&, const ByteVector& peer_bits,
                      ChunkID* out, int32_t budget, size_t max, uint64_t, int64_t, uint64_t,
                      const std::deque<uint64_t>&) override {
        size_t count = 0;
        for (uint64_t piece = 0; piece < pieces_; ++piece) {
            if (HasPiece(piece) || !(peer_bits[piece / 8] >> (piece % 8) & 1)) continue;
            for (uint64_t b = 0; b < kBlocksPerPiece; ++b) {
                if (count >= max || budget <= 0) return count;
                uint8_t& state = blocks[piece * kBlocksPerPiece + b];
                if (state != 0) continue;
                state = 1;
                out[count++] = ChunkID{piece, b, b * kBlock, chunk_length, 0, 0};
                budget -= static_cast<int32_t>(chunk_length);
            }
        }
        return count;
    }
    bool IsPieceInProgress(uint64_t piece) const override { return !HasPiece(piece); }
    bool WantsChunk(const ChunkID& chunk) const override {
        return blocks[chunk.piece * kBlocksPerPiece + chunk.block] == 1;
    }
    void GotChunk(const ChunkID& chunk, const uint8_t* data,
                  const std::shared_ptr<PeerConnection>& connection) override {
        memcpy(&content[chunk.piece * kPieceSize + chunk.begin], data, chunk.length);
        blocks[chunk.piece * kBlocksPerPiece + chunk.block] = 2;
        received.push_back(chunk);
        written.emplace_back(connection, chunk);
    }
    void OnRequestReleased(const ChunkID& chunk, bool rejected) override {
        blocks[chunk.piece * kBlocksPerPiece + chunk.block] = 0;
        (rejected ? rejects : releases).push_back(chunk);
    }
    void ReadChunk(uint64_t offset, uint64_t length, ReadDone done) override {
        if (corrupt_piece < pieces_ && offset / kPieceSize == corrupt_piece) {
            // Once: the next read of the piece is sound again.
            corrupt_piece = ~uint64_t{0};
            ByteVector bad(&content[offset], length);
            bad[0] ^= 0xFF;
            done(0, bad.data());
            return;
        }
        if (defer_reads) {
            reads.push_back([this, offset, done] { done(0, &content[offset]); });
            return;
        }
        ASSERT_LE(offset + length, content.size());
        done(0, &content[offset]);
    }
    const uint8_t* FindCachedBlock(uint64_t, uint64_t, uint64_t) override { return nullptr; }
    bool IsPeerChoked(const PeerWirePeer&) const override { return choked; }
    uint64_t GetPeerDownSpeed(const PeerWirePeer&) const override { return 0; }
    void OnDataDownloaded(const PeerWirePeer&, uint64_t bytes) override { downloaded += bytes; }
    void OnDataUploaded(const PeerWirePeer&, uint64_t bytes, bool) override { uploaded += bytes; }
    bool ReportUploaded(const PeerWirePeer&, uint64_t bytes) override {
        if (!traffic_listener) return false;
        reported += bytes;
        return true;
    }
    bool CryptBlock(uint64_t piece, uint64_t begin, uint8_t* data, uint64_t length) const override {
        if (!key || piece >= piece_hashes.size()) return false;
        return CryptPeerBlock(*key, piece_hashes[piece], kPieceSize, piece, begin, data, length);
    }
    void HashPiecesForEncryption() override {
        ++hash_for_encryption_calls;
        if (!hashes_when_asked.empty()) piece_hashes = hashes_when_asked;
    }
    void OnReadError(int32_t status) override { read_errors.push_back(status); }

    // The metadata arrived: the file now has `pieces` pieces, none held.
    void GrowTo(uint64_t pieces) {
        pieces_ = pieces;
        have_.assign((pieces + 31) / 32 * 4, 0);
        availability.assign(pieces, 0);
        blocks.assign(pieces * kBlocksPerPiece, 0);
        content.assign(pieces * kPieceSize, 0);
        for (auto& connection : connections) connection->OnPieceCountChanged();
    }

    // Tells the connections that `count` received blocks (all: every one)
    // are written.
    void Write(size_t count = ~size_t{0}) {
        while (count-- > 0 && !written.empty()) {
            auto [weak, chunk] = written.front();
            written.pop_front();
            if (auto connection = weak.lock())
                connection->OnChunkDone(chunk.piece, chunk.begin, chunk.length);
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
    int64_t GetMetadataSize() const override { return metadata_size; }
    bool OfferMetadataSize(uint64_t size) override {
        offered_sizes.push_back(size);
        return static_cast<int64_t>(size) == metadata_size;
    }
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
        // As a transfer that forgets a closed connection at once.
        if (closed && drop_on_close) connections.clear();
    }

    // Metadata: served from `info` when set; nothing is expected.
    bool IsMetadataExpected() const override { return false; }
    bool IsMetadataSourceChosen() const override { return false; }
    size_t PickMetadataBlocks(uint64_t*, size_t) override { return 0; }
    void CancelMetadataRequest(uint64_t block) override { cancelled_blocks.push_back(block); }
    void StoreMetadataBlock(uint64_t, const uint8_t*, uint64_t) override {}
    void ChooseMetadataPeer(bool) override {}
    const uint8_t* GetInfoBytes() const override { return info.empty() ? nullptr : info.data(); }
    int64_t GetPeerDataTimeout() const override { return 300; }
    void TouchActivity() override {}
    std::vector<PeerID> GetOtherPeerIds(const PeerConnection* except) const override {
        std::vector<PeerID> ids;
        for (const auto& connection : connections)
            if (connection.get() != except && !connection->IsClosed())
                ids.push_back(connection->GetPeerId());
        for (const PeerID& id : other_peers) ids.push_back(id);
        return ids;
    }
    void OnPexPeers(const PeerWirePeer&, const std::vector<PeerID>& peers) override {
        pex_lists.push_back(peers);
    }
    bool OnFileEntryFromPeer(const PeerWirePeer&, const BencodedDict&) override {
        ++file_entries;
        return accept_file_entries;
    }
    bool GetPeerFileEntry(const PeerWirePeer&, BencodedDict*) const override { return false; }

    struct Change {
        bool closed;
        bool failed;
        std::string reason;
    };
    ByteVector hash = Bytes(std::string(20, 'h'));
    int64_t metadata_size = 1000;
    uint64_t chunk_length = kBlock;
    std::vector<uint8_t> blocks;
    ByteVector content;
    std::vector<ChunkID> received;
    std::vector<ChunkID> rejects;
    std::vector<ChunkID> releases;
    std::deque<std::pair<std::weak_ptr<PeerConnection>, ChunkID>> written;
    bool defer_reads = false;
    bool drop_on_close = false;
    bool choked = false;
    uint64_t corrupt_piece = ~uint64_t{0};
    std::vector<std::function<void()>> reads;
    std::vector<int32_t> read_errors;
    int hash_for_encryption_calls = 0;
    // The piece hashes a hashing of the file gives once asked for.
    std::vector<ByteVector> hashes_when_asked;
    uint64_t downloaded = 0;
    uint64_t uploaded = 0;
    // Uploads told to the folder's meter, while there is one.
    bool traffic_listener = true;
    uint64_t reported = 0;
    // The folder's key and the plain hash of each piece, for the blocks of
    // peers that hold the folder encrypted.
    std::shared_ptr<FolderKey> key;
    std::vector<ByteVector> piece_hashes;
    std::vector<std::shared_ptr<PeerConnection>> connections;
    std::vector<int> availability;
    std::vector<uint64_t> bad_pieces;
    std::vector<uint64_t> peer_have_counts;
    // The metadata's "info" value; empty: none to serve.
    ByteVector info;
    std::vector<uint64_t> cancelled_blocks;
    // Devices named in peer lists besides the connections'.
    std::vector<PeerID> other_peers;
    std::vector<std::vector<PeerID>> pex_lists;
    int file_entries = 0;
    bool accept_file_entries = true;
    // Metadata sizes the peer offered (its file information among them).
    std::vector<uint64_t> offered_sizes;
    std::vector<Change> changes;

protected:
    uint64_t pieces_;
    ByteVector have_;
    uint64_t have_count_ = 0;
};

}  // namespace wiretest
