// One peer-wire connection for one file between this device and one peer. It
// owns the tunnelled stream to the peer, runs the handshake or login, keeps
// the peer's pieces, tells the transfer what the peer has and whether this
// side still wants data from it, and ends itself when both sides are done
// with the file.
//
// An outgoing connection is started on a stream the folder opened for a
// transfer; an incoming one reads the peer's login first and waits for the
// transfer it names (OnTorrentLoaded). Every read goes through the wire
// reader, so a frame is refused on its header when it is longer than what
// this side takes.
//
// Threads: core message thread only: the stream's notifications and the
// transfer's calls.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "sync/discovery/tunnelled_socket.h"
#include "sync/torrent/peer_wire.h"
#include "sync/torrent/peer_wire_reader.h"
#include "sync/torrent/peer_wire_transfer.h"
#include "sync/torrent/torrent_connection.h"
#include "sync/util/byte_vector.h"
#include "sync/util/strfmt.h"

class PeerConnection : public TunnelledSocket::Listener,
                       public TorrentConnection,
                       public std::enable_shared_from_this<PeerConnection> {
public:
    enum ReadState : uint16_t {
        kCreated = 0,
        kWaitOpen = 1,
        kWaitReply = 3,
        kReadLength = 4,
        kReadFrame = 5,
        kWaitLogin = 6,
        kTorrentLoaded = 7,
        kWaitTorrent = 8,
    };
    // Announced pieces the piece picker looks at first.
    static constexpr size_t kRecentHaves = 200;

    PeerConnection();
    ~PeerConnection() override;
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Outgoing: the login goes out once the stream is open.
    void StartOutgoing(PeerWirePeer peer, std::shared_ptr<TunnelledSocket> socket,
                       PeerWireTransfer* transfer);
    // Told once an incoming login is read (GetReader has it), to find the
    // transfer it names and answer with OnTorrentLoaded.
    using LoginCallback = std::function<void(const std::shared_ptr<PeerConnection>&)>;
    // Incoming: reads the login, then waits for its transfer.
    void AcceptIncoming(PeerWirePeer peer, std::shared_ptr<TunnelledSocket> socket,
                        LoginCallback on_login);
    // The transfer of an accepted connection, or null when there is none.
    void OnTorrentLoaded(PeerWireTransfer* transfer);
    // Runs the read loop.
    void Pump();
    void OnPieceCountChanged();
    void UpdateInterest();
    // Ends the connection when both sides are finished with the file.
    void CheckDone();
    void SendHave(uint64_t piece);
    void SendBadPiece(uint64_t piece);

    // ---- TorrentConnection ----
    bool IsClosed() const override { return closed_; }
    bool IsLoggedIn() const override { return handshake_done_; }
    bool IsPeerChoking() const override { return false; }
    std::shared_ptr<SyncPeer> GetPeer() const override { return peer_.record; }
    void OnTick() override;
    // An empty reason logs nothing.
    void Disconnect(const std::string& reason, bool failed) override;

    // ---- TunnelledSocket::Listener ----
    void OnDataReceived(TunnelledSocket* stream) override;
    void OnStateChanged(TunnelledSocket* stream) override;

    // ---- what the connection knows ----
    ReadState GetReadState() const { return state_; }
    bool IsIncoming() const { return incoming_; }
    bool IsInterested() const { return interested_; }
    bool IsPeerSeed() const { return peer_is_seed_; }
    bool PeerHasMetadata() const { return peer_has_metadata_; }
    const ByteVector& GetBitfield() const { return bitfield_; }
    uint64_t GetHaveCount() const { return have_count_; }
    const std::deque<uint64_t>& GetRecentHaves() const { return recent_haves_; }
    int32_t GetPeerQueueLimit() const { return peer_queue_limit_; }
    int64_t GetPeerMaxRequest() const { return peer_max_request_; }
    uint8_t GetMetadataExtensionId() const { return metadata_ext_id_; }
    const PeerWireReader& GetReader() const { return reader_; }
    const PeerWirePeer& GetPeerInfo() const { return peer_; }
    const std::string& GetName() const { return name_; }
    int64_t GetLastActivity() const { return last_activity_; }
    // The reason the connection ended with; empty while open.
    const std::string& GetDisconnectReason() const { return disconnect_reason_; }

protected:
    void Send(const ByteVector& bytes);
    // Requests, pieces, cancels and rejects; false: the message is invalid.
    virtual bool OnDataMessage(const PeerWire::Message& message);
    virtual bool HasPendingRequests() const { return false; }

private:
    void SetPeer(PeerWirePeer peer);
    void AttachTorrent(PeerWireTransfer* transfer);
    void RunLoop();
    bool Step();
    // False when the login is not (yet) read, or failed.
    bool ReadLogin();
    void SendLogin();
    void SendExtensionHandshake();
    void SendBitfield();
    void OnHandshakeCompleted();
    void IdleWork();
    bool HandleMessage(const ByteVector& frame);
    bool OnHave(uint32_t index);
    void OnBitfieldChanged(uint64_t count);
    bool OnExtended(const PeerWire::Message& message);
    void SetInterested(bool interested);
    // Clears the bits past the last piece.
    void ClearSpareBits();
    uint64_t CountBits() const;
    bool PeerHasRequestable() const;
    template <typename... Args>
    void LogLine(StrfmtFormat<std::type_identity_t<Args>...> format, Args... args) const;

    ReadState state_ = kCreated;
    std::shared_ptr<TunnelledSocket> socket_;
    PeerWireTransfer* torrent_ = nullptr;
    PeerWirePeer peer_;
    std::string name_;
    PeerWireReader reader_;
    ByteVector bitfield_;
    uint64_t piece_count_ = 0;
    uint64_t have_count_ = 0;
    ByteVector have_sent_;
    bool closed_ = false;
    bool incoming_ = false;
    bool peer_is_seed_ = false;
    bool handshake_done_ = false;
    bool connecting_ = false;
    bool interested_ = false;
    bool peer_has_metadata_ = false;
    int32_t peer_queue_limit_ = PeerWire::kRequestQueue;
    int64_t peer_max_request_ = PeerWire::kDefaultPeerRequestLength;
    uint8_t metadata_ext_id_ = 0;
    std::deque<uint64_t> recent_haves_;
    int64_t last_activity_ = 0;
    std::string disconnect_reason_;
    LoginCallback on_login_;
};
