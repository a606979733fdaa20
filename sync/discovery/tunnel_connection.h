// A tunnel: one connection to one peer device over which any number of
// independent, ordered byte streams (TunnelledSocket) run side by side. It
// is the top layer of a connection stack (socket, thread hop, encryption,
// optionally a TunnelCompressor) and speaks the tunnel packets of
// tunnel_packet.h: OPEN, OPEN_ACCEPTED, DATA, CLOSE, PING and, only between
// two compressors, COMPRESSED.
//
// The owner (the peer's discovery record) makes it with the connection
// pool, links it on top of a checked, open stack, sets both callbacks,
// calls SendKeepAlive on its tick, picks its best tunnel with Compare, and
// calls Close before it lets go. Streams the peer opens reach the owner
// with their first data already queued; a failure of the stack below, a
// protocol error or the inactivity time-out reaches every stream first and
// then the owner, once, through the closed callback.
//
// Threads: the core message thread only: the stack below delivers there,
// the timer fires there and the owner, the streams and their users call in
// from there. The connection pool's stop steps hand their work to that
// thread too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "sync/discovery/buffer_queue.h"
#include "sync/discovery/down_queue.h"
#include "sync/discovery/tunnel_packet.h"
#include "sync/keys/peer_id.h"
#include "sync/logging/repeated_lines.h"
#include "sync/net/data_pipe.h"
#include "sync/util/arena/arena_span.h"

class TunnelledSocket;
struct DataPipeThreadConfig;
struct RunContext;

// The log category of tunnel creation, destruction and traffic notes.
inline constexpr uint32_t kTunnelLifeLogCategory = 0x10000001;

// How much a tunnel over this transport is preferred; higher is better.
int GetTransportPriority(TRANSPORT transport, bool local, bool prefer_utp2_lan);

class TunnelConnection : public DataPipe {
public:
    using IncomingStreamCallback =
        std::function<void(TunnelConnection*, const std::shared_ptr<TunnelledSocket>&)>;
    using ClosedCallback = std::function<void(TunnelConnection*)>;

    static constexpr uint32_t kMaxPayloadV1 = 1500 - 42;
    static constexpr uint64_t kMaxPayloadV2 = 0xFFFFFFFFull - 44;
    // The DATA payload this side sends at most: within the packet limit
    // of every peer of ours (which never goes below 1 MiB), and a bound on
    // what one compression job takes.
    static constexpr uint64_t kSendPayloadLimit = 256 * 1024;
    // No PING while a packet was sent within this many seconds.
    static constexpr int64_t kKeepAliveSeconds = 20;
    // Streams a tunnel holds at most: an OPEN beyond is answered with CLOSE.
    static constexpr size_t kMaxStreams = 4096;

    // `config` binds the tunnel to the core message thread; `context` gives
    // the settings. The version fixes the header version of both directions.
    TunnelConnection(std::shared_ptr<DataPipeThreadConfig> config,
                     std::shared_ptr<RunContext> context, const PeerID& remote, const PeerID& local,
                     uint32_t peer_version, int32_t ifp, const SockAddr& address);
    ~TunnelConnection() override;

    void SetIncomingStreamCallback(IncomingStreamCallback callback) {
        incoming_callback_ = std::move(callback);
    }
    void SetClosedCallback(ClosedCallback callback) { closed_callback_ = std::move(callback); }

    // Opens an outgoing stream: it is attached at once and may send before
    // the peer accepts it. On a tunnel that has ended the stream gets the
    // tunnel's state and error instead; false then.
    bool OpenStream(const std::shared_ptr<TunnelledSocket>& stream);
    // The owner's close: the stack below, then every stream, is closed, and
    // neither callback is called again. What the streams sent before still
    // goes out ahead of the close. Once the connection pool stops the
    // stack, its Close deletes the layers below as every layer's does.
    void Close() override;
    // A stream's user found the peer breaking its protocol (a message it
    // must refuse): the tunnel fails as for a protocol error of its own, so
    // that the rest of what the peer sends on that stream is not read, and
    // the owner hears of it.
    void Abort(const DataPipeError& error);
    // Sends PING when the tunnel has sent nothing for more than 20 seconds,
    // after letting the stack give back idle memory.
    void SendKeepAlive();

    int GetPriority();
    // Negative when this tunnel is the worse of the two, 0 for duplicates.
    int Compare(TunnelConnection& other);
    // Bit 0: a stream uploads; bit 8: a stream downloads.
    uint32_t GetActivity() const;
    // The device that opened the connection below.
    const PeerID& GetInitiatorPeerId();

    bool UsesV2Headers() const { return use_v2_; }
    size_t GetStreamCount() const { return streams_.size(); }
    const PeerID& remote_peer() const { return remote_; }
    const PeerID& local_peer() const { return local_; }
    uint32_t peer_version() const { return peer_version_; }
    int32_t ifp() const { return ifp_; }
    const SockAddr& address() const { return address_; }
    int64_t last_send_time() const { return last_send_; }
    // Bytes the streams sent that wait in this tunnel (and its compressor)
    // for the layers below, which hold no more than their bounds.
    uint64_t GetUnsentBytes() const;
    // Offers what waits to the layer below again: a layer that refused may
    // take data by now without having said so.
    void HandOnWaiting();

    void StopStackWorkers(CleanupList& cleanups, Stack& stack) override;
    // A stream's close (state 2 or 3 from one of the streams): CLOSE goes out
    // and the stream is forgotten. Anything else is ignored.
    void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override;
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override;
    void OnTimeout() override;
    // Hands on what waits and tells every stream.
    void OnWritable() override;
    void ConnectionIdle() override;
    // A stream's data, cut into DATA packets.
    bool Write(DataPipe* source, ArenaSpan& span) override;

private:
    using StreamMap = std::unordered_map<uint32_t, std::shared_ptr<TunnelledSocket>>;

    uint32_t DefaultTimeout() const;
    bool NextStreamId(uint32_t* id);
    // Headers of the tunnel's version.
    std::unique_ptr<TunnelPacketHeader> MakeHeader(TunnelPacketType type, uint32_t stream_id,
                                                   uint64_t payload) const;
    void SendPacket(TunnelPacketType type, uint32_t stream_id);
    // Passes one span down while the tunnel is open; what the layer below
    // cannot take yet waits, in order, for OnWritable.
    void SendDown(ArenaSpan span);
    bool ReadHeader();
    void HandlePacket(const TunnelPacketHeader& header);
    void HandleKnown(const TunnelPacketHeader& header, const std::shared_ptr<TunnelledSocket>& s);
    void HandleUnknown(const TunnelPacketHeader& header);
    void AcceptStream(uint32_t stream_id);
    void DeliverData(const std::shared_ptr<TunnelledSocket>& stream, uint64_t length);
    void RemoveStream(uint32_t stream_id, const TunnelledSocket* stream);
    void CloseAllStreams();
    // A protocol error or the time-out: the tunnel fails, then its streams,
    // then the owner hears of it.
    void Fail(const DataPipeError& error);
    void ReportClosed();
    // The stop step on the message thread.
    void StopOnOwnThread();

    std::shared_ptr<RunContext> context_;
    SpanPool arena_;
    BufferQueue received_;
    TunnelPacketHeaderV1 header_v1_;
    TunnelPacketHeaderV2 header_v2_;
    // The header of the packet being received, or null.
    const TunnelPacketHeader* current_ = nullptr;
    StreamMap streams_;
    PeerID remote_;
    PeerID local_;
    uint32_t peer_version_;
    bool use_v2_;
    int64_t last_send_ = 0;
    int32_t ifp_;
    SockAddr address_;
    uint32_t next_id_ = 0;
    IncomingStreamCallback incoming_callback_;
    ClosedCallback closed_callback_;
    DownQueue down_;
    bool writes_bounded_ = false;
    // Packets for streams this side no longer knows, logged once an
    // interval.
    RepeatedLines unknown_lines_;
    std::atomic<bool> stopping_{false};
};
