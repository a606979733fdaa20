// The first- and second-generation UDP stream engines ("uTP" and "uTP2") as
// the UDP socket manager and the stream sockets see them. Both engines are
// single-threaded: their owner feeds them datagrams and timer calls on the
// manager's events loop, and they act on the world only through a table of
// 16 callbacks (send a datagram, clocks, accepted connections, data, errors,
// state changes, log lines), each called with one argument record.
//
// The engines themselves are filled in from the transport's own folder; until
// then NullUtpContext stands in: it takes no datagram and makes no socket,
// so every connection over it fails.
//
// Threads: a context, its sockets and every callback belong to the events
// loop of the manager that made the context.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>

class UtpContext;
class UtpSocket;

// Callback indexes of the first generation.
enum UtpCallbackIndex : int32_t {
    UTP_ON_FIREWALL = 0,
    UTP_ON_ACCEPT = 1,
    UTP_ON_CONNECT = 2,
    UTP_ON_ERROR = 3,
    UTP_ON_READ = 4,
    UTP_ON_OVERHEAD_STATISTICS = 5,
    UTP_ON_STATE_CHANGE = 6,
    UTP_GET_READ_BUFFER_SIZE = 7,
    UTP_ON_DELAY_SAMPLE = 8,
    UTP_GET_UDP_MTU = 9,
    UTP_GET_UDP_OVERHEAD = 10,
    UTP_GET_MILLISECONDS = 11,
    UTP_GET_MICROSECONDS = 12,
    UTP_GET_RANDOM = 13,
    UTP_LOG = 14,
    UTP_SENDTO = 15,
    UTP_CALLBACK_COUNT = 16,
};

// Callback indexes of the second generation.
enum Utp2CallbackIndex : int32_t {
    UTP2_ON_FIREWALL = 0,
    UTP2_ON_ACCEPT = 1,
    UTP2_ON_CONNECT = 2,
    UTP2_ON_ERROR = 3,
    UTP2_ON_READ = 4,
    UTP2_ON_OVERHEAD_STATISTICS = 5,
    UTP2_ON_STATE_CHANGE = 6,
    UTP2_GET_READ_BUFFER_SIZE = 7,
    UTP2_GET_UDP_MTU = 8,
    UTP2_GET_UDP_OVERHEAD = 9,
    UTP2_GET_MILLISECONDS = 10,
    UTP2_GET_MICROSECONDS = 11,
    UTP2_GET_RANDOM = 12,
    UTP2_LOG = 13,
    UTP2_SENDTO = 14,
    UTP2_GET_MTU_CEILING = 15,
};

// States reported through the state-change callback (both generations).
enum UtpState : int32_t {
    UTP_STATE_CONNECT = 1,
    UTP_STATE_WRITABLE = 2,
    UTP_STATE_EOF = 3,
    UTP_STATE_DESTROYING = 4,
};

// The one argument record of every callback. Fields a callback has no use
// for are left empty.
struct UtpCallbackArgs {
    UtpContext* context = nullptr;
    UtpSocket* socket = nullptr;
    int32_t callback = 0;
    // Received bytes, a datagram to send or a log line.
    const uint8_t* data = nullptr;
    size_t length = 0;
    // The peer (accept, send, MTU questions).
    const sockaddr* address = nullptr;
    socklen_t address_length = 0;
    // The state, the error code or the overhead direction.
    int32_t value = 0;
    // Send flags: 2 asks for a datagram that must not be fragmented.
    uint32_t flags = 0;
    // Written back by the second generation's send: 0 sent, 1 would block,
    // 2 failed.
    int32_t result = 0;
};

using UtpCallback = std::function<uint64_t(UtpCallbackArgs&)>;

// One connection. The engine owns it; the owner lets go with Release, after
// which no callback names it.
class UtpSocket {
public:
    // 0 when the connection attempt started.
    virtual int32_t Connect(const sockaddr* address, socklen_t length) = 0;
    // Bytes the engine took.
    virtual int64_t Write(const uint8_t* data, size_t length) = 0;
    // The owner consumed received data: the engine may open its window again.
    virtual void ReadDrained() = 0;
    // While held, the engine hands no more received data to the owner: it
    // takes no new data packets, so the sender slows to the reader. Letting
    // go hands on what it kept and tells the sender at once. The first
    // generation ignores it: its window follows the owner's buffer.
    virtual void HoldReceive(bool hold) = 0;
    virtual void Release() = 0;
    // 0 with the address cut to *length, or -1 before the socket connected.
    virtual int32_t GetPeerAddr(sockaddr_storage* out, socklen_t* length) = 0;
    virtual int32_t GetLocalAddr(sockaddr_storage* out, socklen_t* length) = 0;
    virtual void GetStats(uint64_t* bytes_received, uint64_t* bytes_sent) = 0;
    virtual UtpContext* GetContext() = 0;
    virtual void SetUserData(void* data) = 0;
    virtual void* GetUserData() const = 0;

protected:
    virtual ~UtpSocket() = default;
};

class UtpContext {
public:
    virtual ~UtpContext() = default;

    // An empty callback removes the one installed.
    virtual void SetCallback(int32_t index, UtpCallback callback) = 0;
    virtual void SetUserData(void* data) = 0;
    virtual void* GetUserData() const = 0;
    // 0, or -1 for an option the engine does not know.
    virtual int32_t SetOption(int32_t option, int64_t value) = 0;
    // 1 when the datagram was this engine's (taken or dropped by it), 0 when
    // it must be offered elsewhere. The second generation ignores `local`.
    virtual int32_t ProcessUdp(const uint8_t* data, size_t length, const sockaddr* from,
                               socklen_t from_length, const sockaddr* local,
                               socklen_t local_length) = 0;
    // The timeout pass; non-zero while the engine holds connections.
    virtual uint64_t CheckTimeouts(uint64_t* sent) = 0;
    // Milliseconds on the engine's own clock until a timeout pass would
    // next find work: 0 when one would at once (data or acknowledgements
    // waiting to go), kNothingDue when nothing the engine holds falls due
    // before a datagram arrives or its owner calls it. The owner's loop
    // sleeps that long, so that an idle engine costs no wake-ups.
    static constexpr uint64_t kNothingDue = ~uint64_t{0};
    virtual uint64_t MillisecondsUntilDue() = 0;
    // Sends the acknowledgements that were put off (first generation only).
    virtual void IssueDeferredAcks(uint64_t* count) = 0;
    // A new socket, not yet connected; null when the engine makes none.
    virtual UtpSocket* CreateSocket() = 0;
};

// Stands in for an engine that is not there: takes nothing, makes nothing.
class NullUtpContext : public UtpContext {
public:
    void SetCallback(int32_t /*index*/, UtpCallback /*callback*/) override {}
    void SetUserData(void* data) override { user_data_ = data; }
    void* GetUserData() const override { return user_data_; }
    int32_t SetOption(int32_t /*option*/, int64_t /*value*/) override { return -1; }
    int32_t ProcessUdp(const uint8_t*, size_t, const sockaddr*, socklen_t, const sockaddr*,
                       socklen_t) override {
        return 0;
    }
    uint64_t CheckTimeouts(uint64_t* sent) override {
        if (sent != nullptr) *sent = 0;
        return 0;
    }
    uint64_t MillisecondsUntilDue() override { return kNothingDue; }
    void IssueDeferredAcks(uint64_t* count) override {
        if (count != nullptr) *count = 0;
    }
    UtpSocket* CreateSocket() override { return nullptr; }

private:
    void* user_data_ = nullptr;
};
