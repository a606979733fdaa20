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
#include "sync/logging/pnlog.h"
#include "sync/torrent/peer_login.h"
#include "sync/torrent/peer_wire.h"
#include "sync/torrent/peer_wire_reader.h"
#include "sync/torrent/peer_wire_transfer.h"
#include "sync/torrent/torrent_connection.h"
#include "sync/util/byte_vector.h"
#include "sync/util/strfmt.h"

class BaseTorrentFile;
class SyncFilesController;
struct GeneralSettings;

class PeerConnection : public TunnelledSocket::Listener,
                       public TorrentConnection,
                       public std::enable_shared_from_this<PeerConnection> {
public:
    // The peer's requests read from disk at once, in bytes: more wait in
    // the queue until reads complete, so that the read buffers a peer's
    // requests take stay bounded however many and however long they are (a
    // single request longer than this is still read alone).
    static constexpr uint64_t kMaxReadingBytes = 16 * 1048576;
    // Bytes sent on the tunnel but not yet taken by the connection below it
    // beyond which no block is read or sent for the peer's requests: a peer
    // that asks and never reads would otherwise grow our send queue without
    // bound. Serving resumes below half of it, when the tunnel says it has
    // room. The layers below hold a few MiB of their own, so a peer that
    // reads never waits on this.
    static constexpr uint64_t kMaxUnsentBytes = 8 * 1048576;
    // Requests refused while serving is held (past the full queue, or for
    // metadata), beyond which the peer is let go: a peer that reads would not ask that far
    // ahead, and every refusal waits unsent with the rest.
    static constexpr uint64_t kMaxRejectsWhileHeld = 4096;

    enum ReadState : uint16_t {
        kCreated = 0,
        kWaitOpen = 1,
        kWaitReply = 3,
        kReadLength = 4,
        kReadFrame = 5,
        kWaitLogin = 6,
        kTorrentLoaded = 7,
        kWaitTorrent = 8,
        // An outgoing connection its transfer holds back until it can take
        // it (while it loads or checks its file).
        kParked = 9,
    };
    // Announced pieces the piece picker looks at first.
    static constexpr size_t kRecentHaves = 200;

    // `general` is the general settings of the core the connection serves
    // (the queue bounds, peer exchange); null: the process's. Held, as a
    // connection may outlive its transfer.
    explicit PeerConnection(std::shared_ptr<GeneralSettings> general = nullptr);
    ~PeerConnection() override;
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Outgoing: the login goes out once the stream is open.
    void StartOutgoing(PeerWirePeer peer, std::shared_ptr<TunnelledSocket> socket,
                       PeerWireTransfer* transfer);
    // Told once an incoming login is read (GetReader has it), to find the
    // transfer it names and answer with OnTorrentLoaded.
    using LoginCallback = std::function<void(const std::shared_ptr<PeerConnection>&)>;
    // Incoming: reads the login, then waits for its transfer. Without a
    // callback the connection finds the transfer in the folder of the peer's
    // record itself.
    void AcceptIncoming(PeerWirePeer peer, std::shared_ptr<TunnelledSocket> socket,
                        LoginCallback on_login = nullptr);
    // The transfer of an accepted connection, or null when there is none.
    void OnTorrentLoaded(PeerWireTransfer* transfer);
    // The transfer an accepted login named (null: none), which the folder's
    // files controller found: handed the connection once the peer may read
    // the folder.
    void OnTorrentFound(BaseTorrentFile* torrent, const SyncFilesController& controller);
    // Runs the read loop.
    void Pump();
    void OnPieceCountChanged();
    void UpdateInterest();
    // Ends the connection when both sides are finished with the file.
    void CheckDone() override;
    void SendHave(uint64_t piece);
    void SendBadPiece(uint64_t piece);

    // ---- requests, both ways ----
    // Fills the request window from the transfer's picker.
    void RequestMore();
    // A received block was written or dropped, or a pending one given up.
    void OnChunkDone(uint64_t piece, uint64_t begin, uint64_t length);
    // Starts reading the peer's queued requests.
    void ProcessPeerRequest();
    // A passive connection never requests.
    void SetPassive(bool passive) { passive_ = passive; }
    bool IsPassive() const { return passive_; }
    // An outgoing connection that has not started waits parked; unparked, it
    // starts from the beginning at its next run of the read loop.
    void SetParked(bool parked) { state_ = parked ? kParked : kCreated; }

    // ---- metadata, peer lists and file information ----
    // Outstanding metadata block requests at most.
    static constexpr size_t kMaxMetadataRequests = 2;
    // Asks the peer for metadata blocks when it is the one to ask.
    void MaybeRequestMetadata();
    void RequestMetadata();
    // Tells the peer the file's entry and the size of its metadata.
    void SendFileInfo();
    // The transfer's choice of a metadata source.
    bool IsMetadataSource() const { return metadata_source_; }
    void SetMetadataSource(bool on) { metadata_source_ = on; }
    bool IsMetadataTried() const { return metadata_tried_; }
    void SetMetadataTried(bool on) { metadata_tried_ = on; }
    const std::deque<uint64_t>& GetMetadataRequests() const { return metadata_requests_; }
    int64_t GetLastMetadataRequest() const { return last_metadata_request_; }

    // ---- TorrentConnection ----
    bool IsClosed() const override { return closed_; }
    bool IsLoggedIn() const override { return handshake_done_; }
    // The folder's record of the peer says it gets no files from it.
    bool IsPeerChoking() const override;
    std::shared_ptr<SyncPeer> GetPeer() const override { return peer_.record; }
    PeerID GetPeerId() const override { return peer_.id; }
    void OnTick() override;
    // An empty reason logs nothing.
    void Disconnect(const std::string& reason, bool failed) override;

    // ---- TunnelledSocket::Listener ----
    void OnDataReceived(TunnelledSocket* stream) override;
    void OnStateChanged(TunnelledSocket* stream) override;
    void OnSendRoom(TunnelledSocket* stream) override;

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
    // What the peer's login or handshake asked for, once read.
    PeerLogin GetLogin() const;
    const PeerWirePeer& GetPeerInfo() const { return peer_; }
    const std::string& GetName() const { return name_; }
    int64_t GetLastActivity() const override { return last_activity_; }
    // The reason the connection ended with; empty while open.
    const std::string& GetDisconnectReason() const { return disconnect_reason_; }
    const std::deque<ChunkID>& GetPending() const { return pending_; }
    const std::deque<ChunkID>& GetUnwritten() const { return unwritten_; }
    int64_t GetOutstandingBytes() const { return outstanding_bytes_; }
    uint64_t GetQueueBytes() const { return queue_bytes_; }
    size_t GetQueuedPeerRequests() const { return request_queue_.size(); }
    // Bytes of the peer's requests being read from disk for it now.
    uint64_t GetReadingBytes() const { return reading_bytes_; }
    // Serving the peer's requests waits for the tunnel to pass on what it
    // holds (kMaxUnsentBytes).
    bool IsSendHeld() const { return send_held_; }
    uint64_t GetRejectedRequests() const { return rejected_requests_; }
    // Bytes sent that the folder's traffic meter has not heard of.
    uint64_t GetUnreportedSent() const { return unreported_sent_; }

protected:
    void Send(const ByteVector& bytes);
    virtual void SendRequest(const ChunkID& chunk);

private:
    // One request of the peer, shared with the read serving it.
    struct PeerRequest {
        uint64_t piece = 0;
        uint64_t begin = 0;
        uint64_t length = 0;
        int64_t arrived_at = 0;
        bool started = false;
        // In the piece cache when it came: looked up there again first.
        bool cached = false;
    };

    void SetPeer(PeerWirePeer peer);
    // An accepted login that names its file by path: the folder of the
    // peer's record loads the file's transfer.
    void LoadTorrentByPath();
    // An accepted handshake that names its file by hash: a transfer of the
    // file loaded in the peer's folder.
    void FindTorrentByHash();

    // Requests, pieces, cancels and rejects; false: the message is invalid.
    bool OnDataMessage(const PeerWire::Message& message);
    bool OnPiece(const PeerWire::Message& message);
    bool OnReject(const PeerWire::Message& message);
    bool OnRequest(const PeerWire::Message& message);
    void OnCancel(const PeerWire::Message& message);
    void AddRequest(const ChunkID& chunk);
    void UpdateSpeed(const ChunkID& chunk);
    // `from_cache`: the bytes are the piece cache's.
    void SendPiece(uint64_t piece, uint64_t begin, uint64_t length, const uint8_t* data,
                   bool from_cache);
    void SendReject(uint64_t piece, uint64_t begin, uint64_t length);
    void StartPeerReads();
    // True while what waits unsent below holds back the peer's requests.
    bool SendBacklogged();
    // Counts a refusal made while serving is held; past
    // kMaxRejectsWhileHeld the peer is let go (true).
    bool LetGoOfPeerAskingWhileHeld();
    void EraseRequest(const std::shared_ptr<PeerRequest>& request);
    void SubtractOutstanding(uint64_t length);
    uint64_t FloorBytes() const;
    bool HasPendingRequests() const { return !pending_.empty(); }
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
    void OnMetadataMessage(const PeerWire::Extension& extension);
    // Gives every outstanding metadata request back to the transfer.
    void ReleaseMetadataRequests();
    // Drops the oldest metadata request once its answer is overdue.
    void CheckMetadataTimeout();
    void SendPeers();
    bool OnPeers(const PeerWire::Message& message);
    bool OnFileInfo(const PeerWire::Message& message);
    void SetInterested(bool interested);
    // Clears the bits past the last piece.
    void ClearSpareBits();
    uint64_t CountBits() const;
    bool PeerHasRequestable() const;
    // "PC[%p][%p] " and the text, as a peer-wire detail line: a connection
    // is made for a file or two, and its lines come for each block.
    template <typename... Args>
    void LogLine(StrfmtFormat<std::type_identity_t<Args>...> format, Args... args) const {
        LogText(LOG_DETAIL3, Strfmt_String(format, args...));
    }
    // The same for what the peer did wrong (a refused login, a bad piece),
    // which the peer-wire category shows without the detail bit.
    template <typename... Args>
    void LogFault(StrfmtFormat<std::type_identity_t<Args>...> format, Args... args) const {
        LogText(0, Strfmt_String(format, args...));
    }
    void LogText(uint32_t detail, const std::string& text) const;

    const std::shared_ptr<GeneralSettings> general_;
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
    bool metadata_source_ = false;
    bool metadata_tried_ = false;
    std::deque<uint64_t> metadata_requests_;
    int64_t last_metadata_request_ = 0;
    std::deque<uint64_t> recent_haves_;
    int64_t last_activity_ = 0;
    std::string disconnect_reason_;
    LoginCallback on_login_;

    bool passive_ = false;
    std::deque<ChunkID> pending_;
    std::deque<ChunkID> unwritten_;
    int64_t outstanding_bytes_ = 0;
    uint64_t queue_bytes_ = 0;
    uint64_t last_requested_piece_ = ~uint64_t{0};
    std::deque<std::shared_ptr<PeerRequest>> request_queue_;
    uint64_t rejected_requests_ = 0;
    uint64_t total_received_ = 0;
    uint64_t min_rtt_ = 0;
    uint64_t max_speed_ = 0;
    uint64_t largest_block_ = PeerWire::kDefaultPeerRequestLength;
    uint64_t unreported_sent_ = 0;
    bool processing_requests_ = false;
    bool process_again_ = false;
    uint64_t reading_bytes_ = 0;
    bool send_held_ = false;
    uint64_t rejected_while_held_ = 0;
};
