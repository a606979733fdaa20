// What a peer connection asks of the piece transfer it serves: the file's
// geometry and the pieces held, the interest it may have in a peer, the
// availability of pieces among its peers, and where news of a peer goes
// (its folder, through the transfer). The piece transfer fills it in; a
// connection attached to the null form finds nothing to exchange.
//
// Threads: core message thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/keys/peer_id.h"
#include "sync/torrent/peer_wire.h"
#include "sync/util/byte_vector.h"

class BencodedDict;
class PeerConnection;
class SpeedCounter;
class SyncFilesController;
class SyncPeer;

// The folder's record of a remote device as its file connections read and
// stamp it, and the folder that keeps it, as an accepted connection asks it
// for the file the peer names. The folder's peer record fills it in.
class PeerWireRecord {
public:
    virtual ~PeerWireRecord() = default;

    // The folder gets no files from the peer.
    virtual bool IsChokedForFiles() const = 0;
    virtual void UpdateLastDataSent() = 0;
    virtual void UpdateLastDataReceived() = 0;
    // The user the peer works for (managed folders check it).
    virtual const ByteVector& GetUserIdBytes() const = 0;
    // The folder may exchange files now.
    virtual bool CanFolderTransfer() const = 0;
    // Null while the folder has none.
    virtual std::shared_ptr<SyncFilesController> GetFolderFilesController() const = 0;
};

// The remote device as a connection needs to know it. The record itself
// belongs to the folder; the connection only hands it back.
struct PeerWirePeer {
    std::shared_ptr<SyncPeer> record;
    PeerID id;
    // Packed major << 24 | minor << 16 | build.
    uint32_t version = 0;
    std::string display_name;
    // The peer holds the folder encrypted while this side holds its data key.
    bool encrypted = false;
    // The folder's meter of the bytes exchanged with the peer (it shares the
    // record's lifetime); null counts nothing.
    std::shared_ptr<SpeedCounter> speed;
    // The same record as the folder's peer record reads it; null for a peer
    // no folder knows.
    std::shared_ptr<PeerWireRecord> wire;
};

// One block requested from a peer.
struct ChunkID {
    uint64_t piece = 0;
    // The block's index in its piece's download record.
    uint64_t block = 0;
    uint64_t begin = 0;
    uint64_t length = 0;
    // Microseconds.
    int64_t sent_at = 0;
    // The connection's received bytes when the request went out.
    uint64_t received_at_send = 0;

    bool Matches(uint64_t other_piece, uint64_t other_begin, uint64_t other_length) const {
        return piece == other_piece && begin == other_begin && length == other_length;
    }
};

// How a connection's request window follows its peer's speed.
struct RequestWindowSettings {
    // Share of the window below which more is requested.
    double low_water = 0.8;
    // Seconds of the measured speed the window holds.
    double queue_factor = 2.0;
};

class PeerWireTransfer {
public:
    // Status 0 and the bytes, or the read's error and null.
    using ReadDone = std::function<void(int32_t status, const uint8_t* data)>;

    virtual ~PeerWireTransfer() = default;

    virtual uint64_t GetPieceCount() const = 0;
    // Internal bit order, one bit per piece.
    virtual const ByteVector& GetHaveBits() const = 0;
    virtual uint64_t GetHaveCount() const = 0;
    virtual bool IsRequestable(uint64_t piece) const = 0;
    // The transfer is fetching pieces.
    virtual bool IsDownloading() const = 0;
    virtual bool IsMetadataLoaded() const = 0;
    virtual bool IsHashRequired() const = 0;
    // The size of the metadata's "info" value; below 0 while unknown.
    virtual int64_t GetMetadataSize() const = 0;
    // A size a peer announces; false refuses it.
    virtual bool OfferMetadataSize(uint64_t size) = 0;
    // The file's hash, which the first handshake form names.
    virtual ByteVector GetFileHash() const = 0;
    // The path and version a login names, as this peer must see them.
    virtual PeerWire::Login GetLogin(const PeerWirePeer& peer) const = 0;
    // This device's peer id for the folder.
    virtual PeerID GetOwnPeerId() const = 0;
    // The folder sends pieces of a file it does not hold whole.
    virtual bool SeedsPartialFiles() const = 0;
    // Seconds without traffic after which two sides holding the same pieces
    // part.
    virtual int64_t GetSyncedTimeout() const = 0;

    // ---- pieces and blocks ----
    // The length of a piece; the last one may be shorter.
    virtual uint64_t GetPieceLength(uint64_t piece) const = 0;
    virtual bool HasPiece(uint64_t piece) const = 0;
    // The write range in bytes, 0 when pieces are written one by one.
    virtual uint64_t GetWriteRangeBytes() const = 0;
    virtual RequestWindowSettings GetWindowSettings() const = 0;
    // Fills up to `max` blocks to request from the peer within `budget`
    // bytes; `hint` is the piece last requested (all ones: none).
    virtual size_t PickChunks(const std::shared_ptr<PeerConnection>& connection,
                              const ByteVector& peer_bits, ChunkID* out, int32_t budget, size_t max,
                              uint64_t hint, int64_t max_request, uint64_t speed,
                              const std::deque<uint64_t>& recent_haves) = 0;
    // The piece is being downloaded.
    virtual bool IsPieceInProgress(uint64_t piece) const = 0;
    // The block is still to be received.
    virtual bool WantsChunk(const ChunkID& chunk) const = 0;
    // A requested block arrived; the transfer calls OnChunkDone once it is
    // written or dropped.
    virtual void GotChunk(const ChunkID& chunk, const uint8_t* data,
                          const std::shared_ptr<PeerConnection>& connection) = 0;
    // A request that will not be answered; `rejected`: the peer said so.
    virtual void OnRequestReleased(const ChunkID& chunk, bool rejected) = 0;
    // Reads `length` bytes at `offset` of the file for a peer.
    virtual void ReadChunk(uint64_t offset, uint64_t length, ReadDone done) = 0;
    // The bytes of a whole block held in the piece cache, or null.
    virtual const uint8_t* FindCachedBlock(uint64_t piece, uint64_t begin, uint64_t length) = 0;
    // The peer's record says it stopped sending to us.
    virtual bool IsPeerChoked(const PeerWirePeer& peer) const = 0;
    virtual uint64_t GetPeerDownSpeed(const PeerWirePeer& peer) const = 0;
    virtual void OnDataDownloaded(const PeerWirePeer& peer, uint64_t bytes) = 0;
    // `from_cache`: the block came from the piece cache.
    virtual void OnDataUploaded(const PeerWirePeer& peer, uint64_t bytes, bool from_cache) = 0;
    // Tells the folder's traffic meter; false when the transfer has none.
    virtual bool ReportUploaded(const PeerWirePeer& peer, uint64_t bytes) = 0;
    // Encrypts or decrypts, in place, a block of a peer that holds the folder
    // encrypted; false when this side cannot.
    virtual bool CryptBlock(uint64_t piece, uint64_t begin, uint8_t* data,
                            uint64_t length) const = 0;
    // A block could not be encrypted: its piece's hash is not known yet.
    // The transfer hashes the pieces it has not, a few at a time, so that
    // the peer's next ask of it can be answered.
    virtual void HashPiecesForEncryption() = 0;
    // A read for a peer failed with this error.
    virtual void OnReadError(int32_t status) = 0;

    // ---- connections ----
    virtual void AttachConnection(const std::shared_ptr<PeerConnection>& connection) = 0;
    // A peer's bitfield counted in (+1) or out (-1) of the availability.
    virtual void AddPeerAvailability(const ByteVector& bits, int delta) = 0;
    virtual void OnPeerHave(uint64_t piece) = 0;
    virtual void OnBadPieceFromPeer(PeerConnection* connection, uint64_t piece) = 0;
    // What the folder learns of the peer: its pieces (null bits: all or
    // none, as the count says), and whether the connection closed or wants
    // nothing more.
    virtual void UpdatePeerFileInfo(const PeerWirePeer& peer, uint64_t have_count,
                                    const ByteVector* bits) = 0;
    virtual void OnPeerConnectionChanged(const PeerWirePeer& peer, bool closed, bool failed,
                                         const std::string& reason, bool disconnect) = 0;

    // ---- metadata, peer lists and file information ----
    // The metadata must still come from peers.
    virtual bool IsMetadataExpected() const = 0;
    // A metadata source was chosen: only that connection asks for blocks.
    virtual bool IsMetadataSourceChosen() const = 0;
    // Up to `max` metadata blocks to ask for, written to `out`.
    virtual size_t PickMetadataBlocks(uint64_t* out, size_t max) = 0;
    // A block request that will not be answered.
    virtual void CancelMetadataRequest(uint64_t block) = 0;
    virtual void StoreMetadataBlock(uint64_t block, const uint8_t* data, uint64_t length) = 0;
    // Picks a connection to fetch the metadata from; `reset` starts over.
    virtual void ChooseMetadataPeer(bool reset) = 0;
    // The bytes of the metadata's "info" value (GetMetadataSize long), or
    // null while the metadata is not loaded.
    virtual const uint8_t* GetInfoBytes() const = 0;
    // Seconds a metadata request may wait for its answer.
    virtual int64_t GetPeerDataTimeout() const = 0;
    // Metadata traffic counts as the transfer's activity.
    virtual void TouchActivity() = 0;
    // The devices of the transfer's other open connections.
    virtual std::vector<PeerID> GetOtherPeerIds(const PeerConnection* except) const = 0;
    // The devices a peer says hold the file too.
    virtual void OnPexPeers(const PeerWirePeer& sender, const std::vector<PeerID>& peers) = 0;
    // The file entry a peer sent; false refuses it.
    virtual bool OnFileEntryFromPeer(const PeerWirePeer& peer, const BencodedDict& entry) = 0;
    // The entry as this peer may see it; false when there is none to send.
    virtual bool GetPeerFileEntry(const PeerWirePeer& peer, BencodedDict* entry) const = 0;
};

// No transfer: nothing held, nothing wanted, every peer's offer refused.
class NullPeerWireTransfer final : public PeerWireTransfer {
public:
    uint64_t GetPieceCount() const override { return 0; }
    const ByteVector& GetHaveBits() const override { return none_; }
    uint64_t GetHaveCount() const override { return 0; }
    bool IsRequestable(uint64_t) const override { return false; }
    bool IsDownloading() const override { return false; }
    bool IsMetadataLoaded() const override { return false; }
    bool IsHashRequired() const override { return true; }
    int64_t GetMetadataSize() const override { return -1; }
    bool OfferMetadataSize(uint64_t) override { return false; }
    ByteVector GetFileHash() const override { return ByteVector(); }
    PeerWire::Login GetLogin(const PeerWirePeer&) const override { return PeerWire::Login(); }
    PeerID GetOwnPeerId() const override { return PeerID(); }
    bool SeedsPartialFiles() const override { return false; }
    int64_t GetSyncedTimeout() const override { return 0; }
    uint64_t GetPieceLength(uint64_t) const override { return 0; }
    bool HasPiece(uint64_t) const override { return false; }
    uint64_t GetWriteRangeBytes() const override { return 0; }
    RequestWindowSettings GetWindowSettings() const override { return RequestWindowSettings(); }
    size_t PickChunks(const std::shared_ptr<PeerConnection>&, const ByteVector&, ChunkID*, int32_t,
                      size_t, uint64_t, int64_t, uint64_t, const std::deque<uint64_t>&) override {
        return 0;
    }
    bool IsPieceInProgress(uint64_t) const override { return false; }
    bool WantsChunk(const ChunkID&) const override { return false; }
    void GotChunk(const ChunkID&, const uint8_t*, const std::shared_ptr<PeerConnection>&) override {
    }
    void OnRequestReleased(const ChunkID&, bool) override {}
    void ReadChunk(uint64_t, uint64_t, ReadDone done) override { done(-1, nullptr); }
    const uint8_t* FindCachedBlock(uint64_t, uint64_t, uint64_t) override { return nullptr; }
    bool IsPeerChoked(const PeerWirePeer&) const override { return true; }
    uint64_t GetPeerDownSpeed(const PeerWirePeer&) const override { return 0; }
    void OnDataDownloaded(const PeerWirePeer&, uint64_t) override {}
    void OnDataUploaded(const PeerWirePeer&, uint64_t, bool) override {}
    bool ReportUploaded(const PeerWirePeer&, uint64_t) override { return false; }
    bool CryptBlock(uint64_t, uint64_t, uint8_t*, uint64_t) const override { return false; }
    void HashPiecesForEncryption() override {}
    void OnReadError(int32_t) override {}
    void AttachConnection(const std::shared_ptr<PeerConnection>&) override {}
    void AddPeerAvailability(const ByteVector&, int) override {}
    void OnPeerHave(uint64_t) override {}
    void OnBadPieceFromPeer(PeerConnection*, uint64_t) override {}
    void UpdatePeerFileInfo(const PeerWirePeer&, uint64_t, const ByteVector*) override {}
    void OnPeerConnectionChanged(const PeerWirePeer&, bool, bool, const std::string&,
                                 bool) override {}
    bool IsMetadataExpected() const override { return false; }
    bool IsMetadataSourceChosen() const override { return false; }
    size_t PickMetadataBlocks(uint64_t*, size_t) override { return 0; }
    void CancelMetadataRequest(uint64_t) override {}
    void StoreMetadataBlock(uint64_t, const uint8_t*, uint64_t) override {}
    void ChooseMetadataPeer(bool) override {}
    const uint8_t* GetInfoBytes() const override { return nullptr; }
    int64_t GetPeerDataTimeout() const override { return 0; }
    void TouchActivity() override {}
    std::vector<PeerID> GetOtherPeerIds(const PeerConnection*) const override { return {}; }
    void OnPexPeers(const PeerWirePeer&, const std::vector<PeerID>&) override {}
    bool OnFileEntryFromPeer(const PeerWirePeer&, const BencodedDict&) override { return false; }
    bool GetPeerFileEntry(const PeerWirePeer&, BencodedDict*) const override { return false; }

private:
    ByteVector none_;
};
