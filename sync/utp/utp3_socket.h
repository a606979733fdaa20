// One end of a third-generation engine connection, or a listening endpoint.
// The socket owns the queues between the engine's threads: the receive
// thread delivers datagrams into its data, service and acknowledgement-in
// queues and its incoming-packet bitmap (Deliver, through a ReceiveContext);
// the context tick hands received data to the user, runs the control packets
// through the connection state, runs the timers and reports writability; the
// acknowledgement thread turns the bitmap into acknowledgements
// (GenerateAcks); the dispatch thread runs the transmit step (ProcessAcks),
// which frees acknowledged packets and hands late, new and old ones to the
// send rings of the socket's send threads.
//
// Threads: the user's operations and the tick run on the engine's
// events-loop thread; Deliver on the receive thread; GenerateAcks on the
// acknowledgement thread; ProcessAcks and SpeedEstimate on the dispatch
// thread; Dump, GetCounters and the event handler's installation anywhere.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sync/util/arena/utp3_arena.h"
#include "sync/utp/utp3_ack_queue.h"
#include "sync/utp/utp3_circular_buffer.h"
#include "sync/utp/utp3_config.h"
#include "sync/utp/utp3_engine.h"
#include "sync/utp/utp3_engine_context.h"
#include "sync/utp/utp3_incoming_bitmap.h"
#include "sync/utp/utp3_rate_controller.h"
#include "sync/utp/utp3_raw_span.h"
#include "sync/utp/utp3_receive_queue.h"
#include "sync/utp/utp3_retransmit_timer.h"
#include "sync/utp/utp3_send_queue.h"
#include "sync/utp/utp3_send_ring.h"
#include "sync/utp/utp3_socket_state.h"

namespace Utp3 {

// A received Reset, Syn or SynAck (or, for a listener, a stray packet) and
// where it came from.
struct ServiceIncomingPacket {
    RawSpan span;
    SockAddr source;
};

// The send threads one transmit run may use: `count` of the indexes in
// `slots`, taken in turn from a start that every run moves on by one.
struct DispatchAssignment {
    uint64_t count = 0;
    uint64_t start = 0;
    uint64_t cursor = 0;
    std::array<size_t, ContextConfig::kMaxSocketThreads> slots{};
};

class Socket : public ISocket {
public:
    enum DeliverResult : int {
        kRefused = 0,
        kNotThisSocket = 1,
        kTaken = 2,
    };
    static constexpr size_t kMaxSendThreads = 10;
    static constexpr size_t kServiceBatch = 32;

    // One delivery run of the receive thread into one socket: the writers
    // of the socket's receive structures, opened on first use and committed
    // when the context goes.
    class ReceiveContext {
    public:
        explicit ReceiveContext(Socket* socket) : socket_(socket) {}
        ~ReceiveContext();
        ReceiveContext(const ReceiveContext&) = delete;
        ReceiveContext& operator=(const ReceiveContext&) = delete;

        Socket* socket() const { return socket_; }
        uint64_t bytes() const { return bytes_; }

    private:
        friend class Socket;
        ReceiveDataQueue::Writer& Data();
        AckInQueue::Writer& Acks();
        CircularBuffer<ServiceIncomingPacket>::WriterView& Service();
        IncomingPacketBitmap::Writer& Bitmap(int64_t now);

        Socket* socket_;
        uint64_t bytes_ = 0;
        std::optional<SockAddr> last_foreign_;
        std::optional<ReceiveDataQueue::Writer> data_;
        std::optional<AckInQueue::Writer> acks_;
        std::optional<CircularBuffer<ServiceIncomingPacket>::WriterView> service_;
        std::optional<IncomingPacketBitmap::Writer> bitmap_;
    };

    // Throws std::runtime_error for more send threads than supported.
    Socket(const ContextConfig& context_config, const SockAddr& peer, uint16_t conn_id,
           IEngineContext* context, const SocketConfig& config);
    ~Socket() override;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // ISocket.
    void Connect(const SockAddr& peer) override;
    size_t Write(UserData data) override;
    void RequestWritable() override { wants_writable_.store(true); }
    void HoldReceive(bool hold) override { receive_held_.store(hold); }
    void Listen() override;
    void Close() override;
    void ForceClose() override;
    void SetEventHandler(std::shared_ptr<ISocketEventHandler> handler) override;
    void GetCounters(uint64_t* bytes_received, uint64_t* bytes_sent) override;
    SockAddr GetPeerAddress() override { return peer_; }
    void SetName(const std::string& prefix) override;
    std::string GetName() const override;

    // The receive thread: one datagram (already known to be this engine's).
    int Deliver(ReceiveContext& context, const SockAddr& source, ArenaSpan&& datagram, int64_t now);
    // The context tick, in this order.
    void DeliverData(int64_t now);
    void ProcessServiceQueue(int64_t now);
    void ProcessTimers(int64_t now);
    void CheckWritable();
    // The acknowledgement thread: true when acknowledgements were queued.
    bool GenerateAcks(int64_t now);
    // The dispatch thread's transmit step: true when a packet was handed to
    // a send ring.
    bool ProcessAcks(int64_t now, DispatchAssignment& assignment);
    // Packets per second of the rate controller's newest interval.
    double SpeedEstimate() const { return controller_.CurrentRate(); }
    // The listener's half of an accepted connection's handshake.
    void AcceptedConnection(const PacketHeader& syn, int64_t now);
    // The statistics text; false (and nothing) for a listening socket.
    bool Dump(std::ostream& out);

    // For the connection states.
    const SocketState* state() const { return state_.load(); }
    // Stores the state; entering Connected reports OnWritable.
    void ApplyState(const SocketState* next);
    // Stores the state without any event (an accepted socket's first).
    void SetStateQuietly(const SocketState* next) { state_.store(next); }
    std::shared_ptr<ISocketEventHandler> handler() const;
    IEngineContext* context() const { return context_; }
    SendQueue& send_queue() { return send_queue_; }
    SendAckQueue& ack_queue() { return ack_queue_; }
    IncomingPacketBitmap& bitmap() { return bitmap_; }
    RateController& controller() { return controller_; }
    RetransmitTimer& retransmit_timer() { return retransmit_timer_; }
    const SocketConfig& config() const { return config_; }
    uint16_t conn_id() const { return conn_id_; }
    const SockAddr& peer() const { return peer_; }
    bool listening() const { return listening_.load(); }
    bool wants_writable() const { return wants_writable_.load(); }
    void SetWantsWritable(bool wanted) { wants_writable_.exchange(wanted); }
    // The packet size every part of the socket sends with, after the
    // handshake settled it.
    void SetPacketSize(uint64_t size);

    // The send threads' side.
    size_t send_ring_count() const { return senders_.size(); }
    SendRing& send_ring(size_t index) { return *senders_[index]; }
    uint64_t service_queue_size() const { return service_queue_.Size(); }

private:
    bool Matches(const PacketHeader& header, const SockAddr& source) const;
    // The data queue and the bitmap for a Data, Fin or SynAck packet.
    int DeliverStream(ReceiveContext& context, ArenaSpan&& datagram, int64_t now);
    bool PushService(ReceiveContext& context, const SockAddr& source, ArenaSpan&& datagram);
    void EmptyServiceQueue();

    std::string name_;
    mutable std::mutex name_mutex_;
    SocketConfig config_;
    RttPair rtt_;
    std::atomic<bool> wants_writable_{false};
    std::atomic<bool> receive_held_{false};
    mutable std::mutex handler_mutex_;
    std::shared_ptr<ISocketEventHandler> handler_;
    std::atomic<const SocketState*> state_{nullptr};
    // Held by the transmit step and by the statistics text, which reads the
    // send queue and the rate controller from another thread.
    std::mutex transmit_mutex_;
    IEngineContext* context_;
    RateController controller_;
    SpanAlloc service_packets_;
    RetransmitTimer retransmit_timer_;
    SendQueue send_queue_;
    SendAckQueue ack_queue_;
    std::vector<std::unique_ptr<SendRing>> senders_;
    ReceiveDataQueue data_queue_;
    CircularBuffer<ServiceIncomingPacket> service_queue_;
    AckInQueue ack_in_queue_;
    IncomingPacketBitmap bitmap_;
    uint16_t conn_id_;
    SockAddr peer_;
    // The statistics dump's counters (read and cleared by Dump).
    std::atomic<uint64_t> cwnd_{0};
    std::atomic<uint64_t> spd_{0};
    std::atomic<uint64_t> maxsz_{0};
    std::atomic<uint64_t> noq_{0};
    std::atomic<uint64_t> nopkt_{0};
    std::atomic<uint64_t> runs_{0};
    std::atomic<bool> listening_{false};
    std::atomic<uint64_t> bytes_received_{0};
    std::atomic<uint64_t> bytes_sent_{0};
};

}  // namespace Utp3
