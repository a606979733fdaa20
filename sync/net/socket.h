// The base of every descriptor-backed socket the network thread drives: one
// non-blocking descriptor, its read and write records on the thread's event
// queue, a word of state flags, a per-second timeout counter and its place in
// the thread's socket list. The base keeps the kernel interest in step with
// what the socket wants, runs the generic parts of closing, listening,
// accepting and binding, applies the rules that refuse an address family, and
// names the operations the event loop calls.
//
// Threads: every operation runs on the network thread or under the network
// lock; constructing a socket adds it to the list and so needs the lock too.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <string>

#include "sync/util/net/sock_addr.h"

class NetworkThread;

// One filter of a socket on the event queue.
struct KevHandler {
    static constexpr uint8_t kFired = 0x1;
    static constexpr uint8_t kRegistered = 0x2;
    static constexpr uint8_t kPersistent = 0x4;

    int32_t ident = -1;
    int16_t filter = 0;
    class Socket* owner = nullptr;
    uint8_t state_bits = kPersistent;

    bool Registered() const { return (state_bits & kRegistered) != 0; }
    bool Fired() const { return (state_bits & kFired) != 0; }
};

class Socket {
public:
    // Work handed to the network thread; runs there with the network lock.
    class Task {
    public:
        virtual ~Task() = default;
        virtual void Run() = 0;
    };

    // State flags.
    static constexpr uint16_t kReadable = 0x01;
    static constexpr uint16_t kWritable = 0x02;
    static constexpr uint16_t kReadThrottled = 0x08;
    static constexpr uint16_t kNeedsService = 0x10;
    static constexpr uint16_t kStream = 0x20;
    // Event flags of OnEvent and GetEventMask.
    static constexpr uint32_t kEventReadable = 0x1;
    static constexpr uint32_t kEventWritable = 0x2;
    static constexpr uint32_t kEventHangup = 0x4;
    static constexpr uint32_t kEventConnected = 0x800;
    // Option bits.
    static constexpr uint8_t kConnectInProgress = 0x1;
    static constexpr uint8_t kRestricted = 0x2;

    explicit Socket(NetworkThread& network);
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // Removes both filters and closes the descriptor; the owner takes the
    // socket out of the list first.
    virtual ~Socket();

    virtual void OnEvent(uint32_t events) = 0;
    virtual uint32_t GetEventMask() = 0;
    virtual void set_error(int code, const char* text);
    // Deletes a finished socket (true); otherwise clears needs-service.
    virtual bool Service();
    virtual void OnTimeout() {}
    virtual bool IsFinished() { return flags_ == 0; }
    virtual bool IsNetworkProtocolDisabled(int family);
    virtual int bind(const SockAddr& addr);
    virtual void OnLoopPass() {}
    // Whether the loop must come round at its short pace for this socket:
    // it waits for service or for its read allowance. Otherwise the loop
    // may sleep until a kernel event, a post or the next second.
    virtual bool WantsShortPasses() const {
        return (flags_ & (kNeedsService | kReadThrottled)) != 0;
    }
    // The loop's 50 ms step: flush queued output that can go, and resume a
    // read-throttled stream once its allowance exceeds `threshold`.
    virtual void FlushPending() {}
    virtual void ResumeReading(int64_t threshold) { (void)threshold; }
    // A non-blocking connect failed with EADDRINUSE: true when the socket
    // started again from its next local port.
    virtual bool RetryFromNextPort() { return false; }

    bool make_socket(int family, int type, int protocol);
    bool listen(const SockAddr& addr, bool reuse_port);
    // The new descriptor (blocking as accepted), or -1 with errno.
    int accept(SockAddr& peer);
    void close(bool abortive);
    void close_and_delete();
    void remove_from_list();
    void update_events();

    SockAddr get_local_addr() const;
    SockAddr get_local_addr_locked() const;
    int get_local_port() const;
    virtual SockAddr get_peer_ip();

    void set_keepalive(int seconds);
    int get_send_buffer() const;
    void set_send_buffer(int bytes);
    int get_receive_buffer() const;
    void set_receive_buffer(int bytes);
    // SO_ERROR; ENOSYS when it cannot be read.
    int get_socket_error() const;
    void set_tcp_nodelay(bool on);
    bool get_tcp_nodelay() const;
    // 0 with the byte count, or the error number; retried on EINTR.
    int readv(const iovec* pieces, int count, size_t* done);
    int writev(const iovec* pieces, int count, size_t* done);

    // The kernel record operations.
    void set_interest(KevHandler& record, bool on);
    void mark_fired(KevHandler& record, bool fired);
    void remove(KevHandler& record);
    void take_over(KevHandler& record, KevHandler& other);

    int fd() const { return fd_; }
    uint16_t flags() const { return flags_; }
    void set_flags(uint16_t flags) { flags_ = flags; }
    void add_flags(uint16_t flags) { flags_ |= flags; }
    void clear_flags(uint16_t flags) { flags_ &= static_cast<uint16_t>(~flags); }
    bool has_flags(uint16_t flags) const { return (flags_ & flags) == flags; }
    uint8_t options() const { return options_; }
    void set_options(uint8_t options) { options_ = options; }
    uint16_t timeout_seconds() const { return timeout_seconds_; }
    void set_timeout_seconds(uint16_t seconds) { timeout_seconds_ = seconds; }
    int64_t list_index() const { return list_index_; }
    void set_list_index(int64_t index) { list_index_ = index; }
    uint32_t event_mask() const { return event_mask_; }
    KevHandler& read_record() { return read_record_; }
    KevHandler& write_record() { return write_record_; }
    NetworkThread& network() const { return *network_; }
    // The run-time class name for log lines.
    std::string class_name() const;

protected:
    // A stream socket at end of stream wants no more read events.
    virtual bool AtEndOfStream() const { return false; }
    void SetDescriptor(int fd);

    int fd_ = -1;

private:
    void Change(KevHandler& record, bool add);

    NetworkThread* network_;
    int64_t list_index_ = -1;
    uint16_t timeout_seconds_ = 0;
    uint16_t flags_ = kNeedsService;
    uint32_t event_mask_ = 0;
    KevHandler read_record_;
    KevHandler write_record_;
    uint8_t options_ = kRestricted;
};

// A task that runs a stored callable.
class GenericNetworkTask : public Socket::Task {
public:
    explicit GenericNetworkTask(std::function<void()> function) : function_(std::move(function)) {}
    void Run() override {
        if (function_) function_();
    }

private:
    std::function<void()> function_;
};

// The unspecified address of its family.
bool IsUnspecifiedHost(const SockAddr& addr);
// AF_INET for an IPv4 or IPv4-mapped address, else the address's family.
int AddressFamilyOf(const SockAddr& addr);
// The system form for a descriptor of AddressFamilyOf's family: an
// IPv4-mapped address as a sockaddr_in.
socklen_t ToSystemAddress(const SockAddr& addr, sockaddr_storage* out);
