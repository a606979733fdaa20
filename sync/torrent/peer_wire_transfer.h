// What a peer connection asks of the piece transfer it serves: the file's
// geometry and the pieces held, the interest it may have in a peer, the
// availability of pieces among its peers, and where news of a peer goes
// (its folder, through the transfer). The piece transfer fills it in; a
// connection attached to the null form finds nothing to exchange.
//
// Threads: core message thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/core/peer_id.h"
#include "sync/torrent/peer_wire.h"
#include "sync/util/byte_vector.h"

class PeerConnection;
class SyncPeer;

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
};

class PeerWireTransfer {
public:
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
    void AttachConnection(const std::shared_ptr<PeerConnection>&) override {}
    void AddPeerAvailability(const ByteVector&, int) override {}
    void OnPeerHave(uint64_t) override {}
    void OnBadPieceFromPeer(PeerConnection*, uint64_t) override {}
    void UpdatePeerFileInfo(const PeerWirePeer&, uint64_t, const ByteVector*) override {}
    void OnPeerConnectionChanged(const PeerWirePeer&, bool, bool, const std::string&,
                                 bool) override {}

private:
    ByteVector none_;
};
