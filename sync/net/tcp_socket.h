// The non-blocking TCP stream socket. It connects by host name (resolved off
// the network thread, continued on it) or by address from the configured
// outgoing address and port, adopts accepted descriptors, keeps received and
// outgoing bytes in chunk queues, reads and writes within its rate
// allowances, and ends with an error code and text. A subclass supplies the
// protocol through ProcessInput and the hooks.
//
// Threads: everything runs on the network thread or under the network lock,
// except Release (any thread) and AddHold.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "sync/net/byte_chunk_queue.h"
#include "sync/net/socket.h"
#include "sync/net/socket_rate.h"
#include "sync/util/arena/arena_span.h"

class DnsRequest;

class TcpSocket : public Socket {
public:
    enum State : uint32_t {
        kIdle = 0,
        kResolving = 1,
        kConnecting = 2,
        kClosed = 3,
        kConnected = 4,
        kEndOfStream = 5,
    };
    // Received bytes the socket gathers before its subclass has consumed
    // them; a peer that sends faster waits in the kernel's buffers.
    static constexpr uint64_t kMaxBufferedInput = 4 << 20;
    // Received bytes read in one service round before the subclass sees
    // them; the rest is read on the next round. Smaller than the pool's idle
    // chunks, so a fast stream reuses warm chunks instead of going back to
    // the allocator (and the page faults of fresh memory) every round.
    static constexpr uint64_t kReadBatch = 1 << 19;

    // `stats` null: the network thread's registry.
    explicit TcpSocket(NetworkThread& network, BandwidthChannel* stats = nullptr,
                       bool exempt = false);
    ~TcpSocket() override;

    void OnEvent(uint32_t events) override;
    uint32_t GetEventMask() override {
        return kEventReadable | kEventWritable | kEventHangup | kEventConnected;
    }
    void set_error(int code, const char* text) override;
    bool Service() override;
    void OnTimeout() override;
    bool IsFinished() override;
    bool IsNetworkProtocolDisabled(int family) override;
    void FlushPending() override { flush_if_pending(); }
    void ResumeReading(int64_t threshold) override;
    // Also while bytes wait in either direction: input for room above
    // (looked at each pass), output for the periodic flush.
    bool WantsShortPasses() const override {
        return Socket::WantsShortPasses() || input_.total != 0 || output_.total != 0;
    }
    bool RetryFromNextPort() override;
    SockAddr get_peer_ip() override;

    virtual void consume_output(size_t n);
    virtual long ProcessIncomingData(size_t max);
    virtual void register_stats();
    // False (nothing queued) for 0 bytes and once closed or at end of stream.
    virtual bool write(const void* data, size_t len);
    // Links a malloc'ed buffer (ownership passes) without either test.
    virtual void write_nocopy(void* buffer, size_t len);
    // Like write, but when nothing else waits to go out and the socket is
    // writable the bytes go to the kernel straight from `data` (within the
    // rate allowance, counted as any flush counts them); only what the
    // kernel did not take is copied into the queue. A subclass that counts
    // in write counts here too.
    virtual bool write_through(const void* data, size_t len);
    // Queues the span's bytes in the span itself, without a copy (a span
    // that owns no memory is copied as write_through copies); the span is
    // released once its bytes have gone. Sends at once when nothing else
    // waits. False, dropping the span, where write refuses.
    virtual bool write_span(ArenaSpan span);
    // Copies queued bytes that still lie in arena blocks into memory of the
    // queue's own: the blocks go with the layers that carved them.
    void own_queued_blocks();
    // True asks to be called again at once.
    virtual bool ProcessInput() = 0;
    virtual void OnOutputDrained() {}
    virtual void OnDataSent() {}
    virtual void OnDataReceived(size_t n) { (void)n; }
    virtual void OnConnected() { get_peer_ip(); }

    void attach(int fd);
    // By name: resolved on the resolver's thread, continued here.
    void connect(const char* host, uint16_t port, uint16_t local_port);
    void connect(const char* host, uint16_t port);
    void connect(const SockAddr& addr, uint16_t local_port);
    void connect(const SockAddr& addr);
    void close() { reset(false, kClosed); }
    // Ends the socket once its queued output has gone out.
    void close_after_write();
    void reset(bool abortive, uint32_t new_state);
    void flush();
    void flush_if_pending();
    bool write_string(const char* text);
    // Formatted with the system's formatter and queued without a copy.
    void write_format(const char* format, ...);

    char* read_line(int* len);
    bool read(void* dst, size_t n);
    bool peek(void* dst, size_t n);
    const char* contiguous(size_t n);
    char* pullup(size_t n);
    bool input_starts_with(const char* text);

    // Holds kept by other threads; Release drops one and has the socket
    // serviced, which deletes it once it is closed and finished.
    void AddHold() { holds_.fetch_add(1); }
    void Release();
    // Moves the connection of `other` here; `other` is left closed.
    void take_over(TcpSocket& other);

    uint64_t get_connect_time() const { return connect_micros_; }
    bool is_connecting() const { return state_ == kConnecting; }
    bool is_establishing() const { return !has_flags(kStream) || state_ < kConnected; }
    SockAddr remote_address() const { return remote_address_; }
    const char* transport_name() const { return "TCP"; }
    uint32_t state() const { return state_; }
    int error() const { return error_; }
    const char* error_text() const { return error_text_; }
    bool outgoing() const { return outgoing_; }
    uint64_t input_size() const { return input_.total; }
    uint64_t output_size() const { return output_.total; }
    SocketStats* rate() const { return rate_.Get(); }
    uint16_t app_state() const { return app_state_; }
    void set_app_state(uint16_t state) { app_state_ = state; }
    void set_app_error_state(uint16_t state) { app_error_state_ = state; }

protected:
    bool AtEndOfStream() const override { return state_ == kEndOfStream; }
    // For a subclass that reads into chunks of its own or takes received
    // chunks over without copying.
    ByteChunkQueue& input_queue() { return input_; }

private:
    void start_connect(const SockAddr& addr, uint16_t local_port);
    void PumpInput();
    void flush_queued();
    void SetConnectTime();
    void OnResolved(DnsRequest& request, uint16_t port, uint16_t local_port);

    bool exempt_from_limits_;
    BandwidthChannel* stats_;
    std::atomic<int32_t> holds_{0};
    uint32_t state_ = kIdle;
    uint32_t state_after_connect_ = kConnected;
    SocketRateHandle rate_;
    SockAddr remote_address_;
    uint16_t local_port_ = 0;
    ByteChunkQueue input_;
    int error_ = 0;
    const char* error_text_ = nullptr;
    ByteChunkQueue output_;
    uint16_t app_state_ = 0;
    uint16_t app_error_state_ = 0;
    uint64_t output_low_water_ = 0;
    bool outgoing_ = false;
    // A flush is running: a write from one of its hooks queues instead of
    // starting a flush of its own.
    bool flushing_ = false;
    uint64_t connect_micros_ = 0;
    uint64_t connect_start_micros_ = 0;
    std::shared_ptr<DnsRequest> dns_request_;
};
