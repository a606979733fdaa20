// Connections over the UDP stream engines. UDPStreamSocket is the bottom
// layer of a stack that runs over one engine connection of a UDP socket
// manager; a wrapper per engine generation (UTPSocketWrapper,
// UTP2SocketWrapper, UTP3SocketWrapper) stands between the stream and the
// engine's socket. DataPipeUdpThread is the lower half of the thread hop
// whose far thread is the manager's events loop. AcceptUdpStream builds the
// stack of an accepted connection and hands it to peer discovery's triage.
//
// Received bytes wait in the stream's buffer until they are delivered up,
// within the download allowance; while the layers above hold more than
// kMaxUpwardBytes undelivered, the stream delivers nothing more. The
// first-generation engine is told how much the stream holds, so that it
// shrinks the window it offers; the later engines are held once
// kHoldBytes wait in the buffer and let go when it has drained below
// kReleaseBytes: they keep what they received, take nothing more and so
// slow the sender to the reader. A peer that sends past kMaxIncomingBytes
// regardless fails the connection.
//
// Threads: the stream, the wrappers and the lower side of the hop run on the
// manager's events loop, which owns them; the engine callbacks and events
// arrive there too. The thread that writes into the stack touches only the
// hop's queue and its posting flag: the layers below are set up, fed and
// torn down on the events loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/net/arena_pipe_buffer.h"
#include "sync/net/cross_thread_data_pipe.h"
#include "sync/net/data_pipe.h"
#include "sync/net/pipe_speed_meter.h"
#include "sync/net/socket_rate.h"
#include "sync/utp/utp3_engine.h"
#include "sync/utp/utp_engine.h"

class BandwidthChannel;
class InMemLog;
class ThreadTimer;
class UDPSocketManager;
class UDPStreamSocket;

// The engine-neutral side of one engine connection.
class UDPSocketBase {
public:
    virtual ~UDPSocketBase() = default;
    virtual UDPSocketManager* GetManager() = 0;
    virtual SockAddr GetPeerAddr() = 0;
    virtual SockAddr GetLocalAddr() = 0;
    // Bytes the engine took.
    virtual size_t Write(const uint8_t* data, size_t length) = 0;
    // 0 when the connection attempt started, non-zero when the engine made
    // no socket.
    virtual int Connect(UDPSocketManager* manager, const SockAddr& remote) = 0;
    virtual TRANSPORT GetTransport() = 0;
    virtual void ReadDrained() = 0;
    // Holds received data back in the engine, or lets it go.
    virtual void HoldReceive(bool hold) = 0;
    // Leaves the outputs alone without an engine socket.
    virtual void GetStats(uint64_t* bytes_sent, uint64_t* bytes_received) = 0;
    virtual std::string GetName() = 0;
    virtual void WantWritable() = 0;

    UDPStreamSocket* owner = nullptr;
};

// The first generation's connection; the second generation's differs in a
// few answers only.
class UTPSocketWrapper : public UDPSocketBase {
public:
    // Takes an accepted socket (or none) and becomes its user data.
    explicit UTPSocketWrapper(UtpSocket* socket = nullptr);
    // Lets the engine socket go.
    ~UTPSocketWrapper() override;

    UDPSocketManager* GetManager() override;
    SockAddr GetPeerAddr() override;
    SockAddr GetLocalAddr() override;
    size_t Write(const uint8_t* data, size_t length) override;
    int Connect(UDPSocketManager* manager, const SockAddr& remote) override;
    TRANSPORT GetTransport() override { return TRANSPORT_UTP; }
    void ReadDrained() override;
    void HoldReceive(bool hold) override;
    void GetStats(uint64_t* bytes_sent, uint64_t* bytes_received) override;
    std::string GetName() override { return std::string(); }
    void WantWritable() override {}

    // The engine is about to delete the socket.
    void ForgetSocket();
    UtpSocket* socket() const { return socket_; }

protected:
    virtual UtpContext& ContextOf(UDPSocketManager& manager);
    void Adopt(UtpSocket* socket);

    UtpSocket* socket_ = nullptr;
};

class UTP2SocketWrapper : public UTPSocketWrapper {
public:
    using UTPSocketWrapper::UTPSocketWrapper;

    SockAddr GetLocalAddr() override;
    TRANSPORT GetTransport() override { return TRANSPORT_UTP2; }
    void ReadDrained() override {}

protected:
    UtpContext& ContextOf(UDPSocketManager& manager) override;
};

class UTP3SocketWrapper : public UDPSocketBase, public Utp3::ISocketEventHandler {
public:
    explicit UTP3SocketWrapper(UDPSocketManager* manager,
                               std::shared_ptr<Utp3::ISocket> socket = nullptr);
    ~UTP3SocketWrapper() override;

    // The listening wrapper of a manager's engine, its socket named "L";
    // null when the engine makes no listening socket.
    static std::shared_ptr<UTP3SocketWrapper> MakeListener(
        const std::shared_ptr<Utp3::IContext>& context, UDPSocketManager& manager,
        const SockAddr& address);

    UDPSocketManager* GetManager() override { return manager_; }
    SockAddr GetPeerAddr() override;
    SockAddr GetLocalAddr() override;
    size_t Write(const uint8_t* data, size_t length) override;
    int Connect(UDPSocketManager* manager, const SockAddr& remote) override;
    TRANSPORT GetTransport() override { return TRANSPORT_UTP3; }
    void ReadDrained() override {}
    void HoldReceive(bool hold) override;
    void GetStats(uint64_t* bytes_sent, uint64_t* bytes_received) override;
    std::string GetName() override;
    void WantWritable() override;

    void OnData(ArenaSpan* first, ArenaSpan* last) override;
    void OnWritable() override;
    void OnError(int32_t code, const std::string& text) override;
    void OnAccepted(const Utp3::SockAddr& from, std::shared_ptr<Utp3::ISocket> socket) override;
    void OnClosed() override;

    // Lets go of the engine socket: it gets an empty handler and leaves the
    // engine.
    void Detach();
    const std::shared_ptr<Utp3::ISocket>& socket() const { return socket_; }

private:
    UDPSocketManager* manager_;
    std::shared_ptr<Utp3::ISocket> socket_;
    bool reported_open_ = false;
};

class UDPStreamSocket : public DataPipe {
public:
    // Undelivered bytes above beyond which the stream holds its input back.
    static constexpr uint64_t kMaxUpwardBytes = 32 << 20;
    // Bytes waiting in the stream beyond which the connection fails.
    static constexpr uint64_t kMaxIncomingBytes = 64 << 20;
    // Buffered bytes from which the engine is held, and below which it is
    // let go again.
    static constexpr uint64_t kHoldBytes = 4 << 20;
    static constexpr uint64_t kReleaseBytes = 2 << 20;
    // Bytes of one uTP3 batch after which the stream delivers at once.
    static constexpr uint64_t kDeliverEvery = 1 << 20;

    // `channel` may be null: no rate record.
    UDPStreamSocket(const SockAddr& remote, TRANSPORT transport, BandwidthChannel* channel,
                    bool exempt, bool incoming);
    ~UDPStreamSocket() override;

    // An outgoing connection over the manager's engine for `transport`; a
    // connection the engine cannot start fails the stack.
    void Connect(UDPSocketManager* manager, const SockAddr& remote, TRANSPORT transport);
    // Adopts an accepted engine connection: the stack is OPEN.
    void Accept(std::unique_ptr<UDPSocketBase> wrapper);

    void StopStackWorkers(CleanupList& cleanups, Stack& stack) override;
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override;
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override;
    void OnWritable() override;
    void ConnectionIdle() override;
    void SetOpt(int32_t option, int64_t value) override;
    // True only when the whole span went to the engine.
    bool Write(DataPipe* source, ArenaSpan& span) override;

    // From the engine: received bytes, copied into the buffer.
    void OnEngineData(const uint8_t* data, size_t length);
    // From the engine: the stream's state, an error, or writable.
    void OnEngineState(State state);
    void OnEngineError(const DataPipeError& error);
    void OnEngineWritable();
    // Hands the buffered bytes up within the download allowance; the bytes
    // delivered.
    uint64_t Deliver();
    // Received bytes not yet taken by the layers above the hop.
    uint64_t ReadBufferSize() const;
    // The first- and second-generation engines deliver through the manager's
    // one pending call: consecutive datagrams of one stream go up together.
    void ScheduleDelivery();

    UDPSocketBase* wrapper() const { return wrapper_.get(); }
    uint64_t buffered_bytes() const { return buffered_bytes_; }
    uint64_t bytes_delivered() const { return bytes_delivered_; }
    bool receive_held() const { return receive_held_; }
    bool exempt() const { return exempt_; }
    const SocketRateHandle& rate() const { return rate_; }

private:
    void Link(std::unique_ptr<UDPSocketBase> wrapper);
    void Register(const UDPSocketManager* manager);
    void StartTimer();
    void OnManagerTimer();
    uint64_t UpwardQueuedBytes() const;
    // The trace of the manager's core; null without one.
    InMemLog* Trace() const;

    std::unique_ptr<UDPSocketBase> wrapper_;
    ArenaPipeBuffer incoming_;
    uint64_t buffered_bytes_ = 0;
    // The engine holds received data back for this stream.
    bool receive_held_ = false;
    SocketRateHandle rate_;
    PipeSpeedMeter meter_;
    std::shared_ptr<ThreadTimer> manager_timer_;
    UDPSocketManager* timer_manager_ = nullptr;
    uint64_t bytes_delivered_ = 0;
    bool exempt_;
    BandwidthChannel* channel_;
    std::function<void()> deliver_;
};

// The lower half of the hop to a UDP socket manager's events loop.
class DataPipeUdpThread : public DataPipeFromDifferentThread {
public:
    static constexpr size_t kInitialSpans = 200;
    static constexpr size_t kMaxSpans = 40960;

    explicit DataPipeUdpThread(UDPSocketManager* manager);

    // Events loop: writes the held rest, then the queued spans, to the
    // stream until it takes one only in part.
    void OnWritable() override;
    bool PostToOtherThread(std::function<void()> task) override;
    bool IsOtherThreadRunning() override;
    // The writing thread: posts one drain to the events loop unless one is
    // on its way. The events loop (a drain the stream took only in part):
    // asks the stream's engine to say when it can take more; the rest waits
    // for that or for the stream's next timer step.
    void SignalData() override;
    void StopLowerStack(CleanupList& cleanups, Stack& stack) override;

    UDPSocketManager* manager() const { return manager_; }

private:
    UDPSocketManager* manager_;
    std::atomic<bool> drain_posted_{false};
};

// Builds the stack of an accepted connection and hands it to the manager's
// triage; null (the wrapper and its engine socket gone) when the triage
// refuses connections now.
UDPStreamSocket* AcceptUdpStream(std::unique_ptr<UDPSocketBase> wrapper, TRANSPORT transport);

// The engine callbacks of the first- and second-generation streams, and the
// accept callback that the manager installs and removes.
void InstallUtpStreamCallbacks(UtpContext& context, TRANSPORT transport);
UtpCallback UtpAcceptCallback(TRANSPORT transport);
