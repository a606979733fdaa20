// The TCP bottom of a connection stack. TcpSocketWrapper is the descriptor:
// it connects by host name or address (looking the name up first when a
// proxy that resolves names is configured, and going through the proxy's
// handshake unless the destination is on the local network), or adopts an
// accepted descriptor, and hands what it reads and every change of its state
// to the TcpSocketPipe above it. TcpSocketPipe is the bottom DataPipe: it
// writes into its wrapper and passes the wrapper's data and state up.
// DataPipeNetworkThread is the lower half of the thread hop whose far thread
// is the network thread.
//
// Received data goes up in chunks of at most 1 MiB, carved from the network
// thread's recycled read memory. While the hop above still
// holds more than kMaxUpwardBytes undelivered, the wrapper hands nothing more
// up; the socket's own input queue then fills to its bound and the kernel's
// window closes, so a connection whose reader has stalled holds a bounded
// amount of memory.
//
// Threads: the wrapper, the pipe and the lower side of the hop run on the
// network thread only, with the network lock held; the builder of a stack
// posts their construction there. The wrapper and the pipe point at each
// other while attached; only TcpSocketPipe::DetachSocket and the wrapper's
// destructor break the link. The network thread owns the wrapper (it deletes
// it once closed and written out); the stack owns the pipe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/net/cross_thread_data_pipe.h"
#include "sync/net/data_pipe.h"
#include "sync/net/pipe_speed_meter.h"
#include "sync/net/tcp_socket.h"

class DnsRequest;
class NetworkThread;
class TcpSocketPipe;

class TcpSocketWrapper : public TcpSocket {
public:
    // The largest span handed up at once.
    static constexpr uint64_t kMaxReadChunk = 1 << 20;
    // Undelivered bytes in the hop above beyond which reading pauses.
    static constexpr uint64_t kMaxUpwardBytes = 32 << 20;
    // Output waiting in the socket beyond which a pipe with bounded writes
    // takes no more: a peer that reads slowly must not make the queue grow
    // with everything written above. The writer hears OnWritable once half
    // of it has gone.
    static constexpr uint64_t kMaxQueuedOutput = 4 << 20;
    // What one bulk read chunk holds: a whole service round's batch and the
    // tail of its last read, so that a round's bytes go up as one span.
    static constexpr uint64_t kBulkChunk = TcpSocket::kReadBatch + (64 << 10);
    // A read at least this large marks the peer as sending in bulk.
    static constexpr uint64_t kBulkRead = 64 << 10;
    // The text of a failed name look-up.
    static constexpr const char* kDnsFailedText = "failed to resolve DNS name";

    // `channel` null: the network thread's registry. `exempt`: not rate
    // limited.
    explicit TcpSocketWrapper(NetworkThread& network, BandwidthChannel* channel = nullptr,
                              bool exempt = false);
    // Reports CLOSED to a pipe still attached, which detaches it.
    ~TcpSocketWrapper() override;

    // Starts an outgoing connection; every outcome reaches the pipe as a
    // state change.
    void Connect(const std::string& host, uint16_t port);
    void ConnectTo(const SockAddr& destination);
    // Once, after an accepted descriptor is attached and the stack above it
    // built: reports OPEN and hands up what arrived before.
    void OnAccepted();

    bool ProcessInput() override;
    // While the peer sends in bulk, reads into recycled memory that goes up
    // the stack without a copy.
    long ProcessIncomingData(size_t max) override;
    void OnConnected() override;
    bool write(const void* data, size_t len) override;
    bool write_through(const void* data, size_t len) override;
    bool write_span(ArenaSpan span) override;
    bool IsFinished() override;
    // The speed tick, the resumption of input held back for a stalled
    // reader, and of a writer refused while the output was full.
    void OnLoopPass() override;

    // Bytes received and not yet taken by the layers above the hop: the
    // socket's input queue plus what waits in the hop.
    uint64_t read_buffer_size() const;
    TcpSocketPipe* pipe() const { return pipe_; }
    const SockAddr& destination() const { return destination_; }
    const std::string& host_name() const { return host_name_; }
    uint16_t proxy_step() const { return proxy_step_; }
    uint64_t bytes_received() const { return bytes_received_; }
    uint64_t bytes_sent() const { return bytes_sent_; }

private:
    friend class TcpSocketPipe;

    // Direct or through the proxy, by what is known of the destination.
    void Decide();
    void OnNameResolved(DnsRequest& request);
    // Runs proxy steps while they advance; false once the handshake has
    // ended in failure.
    bool AdvanceProxy();
    // False while the hop above holds too much.
    bool UpwardHasRoom() const;
    void ReportState(DataPipe::State state, const DataPipeError& error);

    SockAddr destination_;
    std::string host_name_;
    uint16_t proxy_step_ = 0;
    std::shared_ptr<DnsRequest> name_request_;
    TcpSocketPipe* pipe_ = nullptr;
    PipeSpeedMeter meter_;
    uint64_t bytes_received_ = 0;
    uint64_t bytes_sent_ = 0;
    bool bulk_ = false;
    // The pipe refused a write while the output was full.
    bool writer_refused_ = false;
};

class TcpSocketPipe : public DataPipe {
public:
    // Links itself with `socket`; `incoming` for an accepted connection.
    TcpSocketPipe(TcpSocketWrapper* socket, const SockAddr& remote, bool incoming);
    // The socket must be detached by now.
    ~TcpSocketPipe() override;

    // Lets the socket go: it writes out what it holds, then closes.
    void DetachSocket();

    void StopStackWorkers(CleanupList& cleanups, Stack& stack) override;
    void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override;
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override;
    // Hands the whole span to the socket, which sends what the kernel takes
    // at once and queues the rest, in the span itself when the span owns its
    // memory (drops it without a socket); true. With bounded writes, false
    // and taking nothing while the socket holds kMaxQueuedOutput or more:
    // the layer above is told OnWritable when it may write again.
    bool Write(DataPipe* source, ArenaSpan& span) override;
    // kPipeOptBoundedWrites.
    void SetOpt(int32_t option, int64_t value) override;

    TcpSocketWrapper* socket() const { return socket_; }
    // Undelivered bytes in the first thread hop above; 0 without one.
    uint64_t UpwardQueuedBytes() const;

private:
    TcpSocketWrapper* socket_;
    bool bounded_ = false;
};

// The lower half of the hop to the network thread.
class DataPipeNetworkThread : public DataPipeFromDifferentThread {
public:
    explicit DataPipeNetworkThread(NetworkThread& network);

    bool PostToOtherThread(std::function<void()> task) override;
    bool IsOtherThreadRunning() override;

private:
    NetworkThread& network_;
};
