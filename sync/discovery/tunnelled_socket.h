// One stream inside a tunnel: an ordered, reliable byte stream between two
// devices that shares one TunnelConnection with the tunnel's other streams.
// Its lower layer is the tunnel, but it is not stacked the usual way: the
// tunnel keeps its streams in its stream map and calls them directly, and a
// stream reaches the tunnel only through its lower link.
//
// A user makes an outgoing stream and asks the tunnel to open it (or takes
// an incoming one the tunnel's owner hands it), sets its listener, sends
// spans taken with AllocateSpan, reads what arrives from received(), and
// calls Close when done. The stream stays usable while the tunnel lives;
// when the tunnel ends, the stream gets the tunnel's state and error and
// is detached, and its unread bytes are dropped.
//
// Threads: the core message thread only, like its tunnel.
#pragma once

#include <cstdint>
#include <memory>

#include "sync/discovery/buffer_queue.h"
#include "sync/keys/peer_id.h"
#include "sync/net/data_pipe.h"

class SpanPool;
class TunnelConnection;
struct DataPipeThreadConfig;
struct RunContext;

class TunnelledSocket : public DataPipe, public std::enable_shared_from_this<TunnelledSocket> {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // New bytes wait in the stream's receive queue.
        virtual void OnDataReceived(TunnelledSocket* stream) = 0;
        // The stream's state or error changed.
        virtual void OnStateChanged(TunnelledSocket* stream) = 0;
        // The tunnel has handed on what waited in it: a writer that held
        // back on GetUnsentBytes may send again.
        virtual void OnSendRoom(TunnelledSocket* /*stream*/) {}
    };

    // A stream for an outgoing open: the tunnel gives it its id and peer.
    // The inactivity time-out is the setting "net_tunnel_timeout" of the
    // context (300 seconds without one).
    TunnelledSocket(std::shared_ptr<DataPipeThreadConfig> config,
                    const std::shared_ptr<RunContext>& context);
    // A stream the peer opened.
    TunnelledSocket(std::shared_ptr<DataPipeThreadConfig> config,
                    const std::shared_ptr<RunContext>& context, const PeerID& remote,
                    uint32_t stream_id);
    ~TunnelledSocket() override;

    // The listener is not owned; null removes it.
    void SetListener(Listener* listener) { listener_ = listener; }
    // `size` bytes to fill and Send, taken from the tunnel's memory with room
    // for the packet header in front, so that the span goes down whole.
    ArenaSpan AllocateSpan(uint64_t size);
    // Restarts the inactivity timer and hands the span to the tunnel, which
    // cuts it into packets; dropped when the stream is detached.
    void Send(ArenaSpan span);
    // Drops the listener and closes the stream: the tunnel sends CLOSE and
    // forgets it. A second Close sends nothing.
    void Close() override;

    // The peer broke the protocol of this stream: its whole tunnel fails
    // (TunnelConnection::Abort), and with it this stream and the others.
    // Nothing when the stream is not attached.
    void FailTunnel(const DataPipeError& error);
    uint32_t stream_id() const { return stream_id_; }
    const PeerID& remote_peer() const { return remote_; }
    BufferQueue& received() { return received_; }
    bool IsAttached() const { return lower() != nullptr; }
    // What this stream and the tunnel's other streams sent that still waits
    // in the tunnel for the connection below: the peer's reading falls that
    // far behind. 0 when detached.
    uint64_t GetUnsentBytes() const;
    // The same after the tunnel offered what waits to the connection below
    // once more.
    uint64_t HandOnUnsent();

    // Set by the user while it sends or receives file data: the tunnel
    // reports them, and only active tunnels count towards speeds.
    void SetUploading(bool uploading) { uploading_ = uploading; }
    void SetDownloading(bool downloading) { downloading_ = downloading; }
    bool IsUploading() const { return uploading_; }
    bool IsDownloading() const { return downloading_; }

    // Called by the tunnel.
    void Attach(TunnelConnection* tunnel, SpanPool* arena);
    void AssignId(uint32_t stream_id, const PeerID& remote) {
        stream_id_ = stream_id;
        remote_ = remote;
    }
    // Unlinks the stream from the tunnel and drops its unread bytes.
    void Detach();
    // Moves `n` payload bytes at the head of the tunnel's queue to this
    // stream without copying them, then tells the listener.
    void ReceiveData(BufferQueue& tunnel_queue, uint64_t n);

    // A state change from above is ignored: only Close closes the stream.
    void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override;
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override;
    // No data sent or received for the time-out: the stream fails, its
    // tunnel and the other streams go on. A stream the peer opened that
    // never carried data has no user to close it: it is closed (CLOSE goes
    // to the peer) and leaves the tunnel.
    void OnTimeout() override;
    // Users send with Send: written data is dropped.
    bool Write(DataPipe* source, ArenaSpan& span) override;
    // From the tunnel: tells the listener OnSendRoom.
    void OnWritable() override;

private:
    void RestartTimer() { SetTimeout(timeout_seconds_); }
    void NotifyData();
    void NotifyState();

    uint32_t stream_id_ = 0;
    PeerID remote_;
    Listener* listener_ = nullptr;
    BufferQueue received_;
    uint32_t timeout_seconds_;
    bool uploading_ = false;
    bool downloading_ = false;
    SpanPool* arena_ = nullptr;
};
