// The third-generation UDP stream engine as its host and its connection layer
// see it. The engine runs threads of its own but makes no system call for
// sockets, threads, time or log output: it asks its host through
// ICtxEventHandler, which the UDP socket manager implements. A connection is
// an ISocket; what happens on it reaches the stream socket above through
// ISocketEventHandler.
//
// The engine is filled in from the transport's own folder; until then
// NullUtp3Context stands in: it runs no thread and opens no socket, so every
// connection over it fails.
//
// Threads: IContext's Tick, OpenConnection, Listen and ScheduleRemoveSocket
// run on the manager's events loop; the engine's threads call the host
// handler; socket events arrive on the engine's threads (see the stream
// socket for the rule that keeps one stream's events apart).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/arena/arena_span.h"
#include "sync/utp/utp3_config.h"

namespace Utp3 {

// The engine's socket address: one IPv4 or IPv6 address in the system's
// layout, at most 28 bytes. Empty (family 0) by default.
class SockAddr {
public:
    static constexpr size_t kSize = 28;

    SockAddr() = default;
    // Takes at most kSize bytes of an IPv4 or IPv6 system address; any other
    // family gives the empty address.
    SockAddr(const sockaddr* address, socklen_t length);
    // An IPv4 address and port given in host byte order.
    static SockAddr FromIPv4(uint32_t address, uint16_t port);

    // Makes the address empty.
    void Clear() { std::memset(bytes_, 0, kSize); }
    // "a.b.c.d:port" for IPv4; empty for any other family.
    std::string ToString() const;

    int family() const;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(bytes_); }
    socklen_t length() const;
    bool operator==(const SockAddr& other) const;

private:
    alignas(8) uint8_t bytes_[kSize] = {};
};

// A view of bytes.
struct UserData {
    const uint8_t* data = nullptr;
    size_t length = 0;
};

// One received datagram: where it came from, the local address it was sent
// to (with the socket's port) and the bytes.
struct RecvEntry {
    sockaddr_storage source{};
    sockaddr_storage local{};
    ArenaSpan span;
};

// The most header bytes a send entry carries by value.
inline constexpr size_t kSendHeadBytes = 16;

// One datagram of a send thread's batch, with its own destination. The
// sender rewrites a data packet's header for every transmission while an
// earlier transmission of it may still wait in a send ring: the entry keeps
// the header as it was when queued, and the datagram on the wire is `head`
// followed by the bytes of `data` after the first `head_length`.
struct SendMessage {
    const uint8_t* data = nullptr;
    size_t length = 0;
    const sockaddr* address = nullptr;
    socklen_t address_length = 0;
    uint8_t head[kSendHeadBytes] = {};
    size_t head_length = 0;
};

// The bytes `message` puts on the wire.
std::vector<uint8_t> DatagramBytes(const SendMessage& message);

// What one batched receive did: datagrams read, and how many of them the
// receive budget covered.
struct ReceiveResult {
    size_t received = 0;
    size_t charged = 0;
};

// Error codes of OnError.
enum SocketError : int32_t {
    kErrorTimedOut = 101,
    kErrorDeclined = 102,
    kErrorAborted = 103,
};

class ISocket;

class ISocketEventHandler {
public:
    virtual ~ISocketEventHandler() = default;
    // In-order received data: spans [first, last), each the payload of one
    // packet. The handler releases every span (or takes it over).
    virtual void OnData(ArenaSpan* first, ArenaSpan* last) = 0;
    // Connected, or the send queue has room again after a request.
    virtual void OnWritable() = 0;
    virtual void OnError(int32_t code, const std::string& text) = 0;
    // A listening socket accepted a connection; the handler installs its
    // own handler on the new socket.
    virtual void OnAccepted(const SockAddr& from, std::shared_ptr<ISocket> socket) = 0;
    virtual void OnClosed() = 0;
};

// The handler that ignores everything.
class DummyEventHandler : public ISocketEventHandler {
public:
    void OnData(ArenaSpan* first, ArenaSpan* last) override;
    void OnWritable() override {}
    void OnError(int32_t /*code*/, const std::string& /*text*/) override {}
    void OnAccepted(const SockAddr& /*from*/, std::shared_ptr<ISocket> /*socket*/) override {}
    void OnClosed() override {}
};

class ISocket {
public:
    virtual ~ISocket() = default;
    virtual void Connect(const SockAddr& peer) = 0;
    // Bytes queued; 0 while not connected.
    virtual size_t Write(UserData data) = 0;
    // Asks for one OnWritable once the send queue has room.
    virtual void RequestWritable() = 0;
    // While held, received data stays in the socket's receive queue instead
    // of reaching OnData; once the queue is full, new packets go
    // unacknowledged and the sender slows to the reader.
    virtual void HoldReceive(bool hold) = 0;
    virtual void Listen() = 0;
    virtual void Close() = 0;
    // Disconnects at once with error 103.
    virtual void ForceClose() = 0;
    // Empty installs a DummyEventHandler.
    virtual void SetEventHandler(std::shared_ptr<ISocketEventHandler> handler) = 0;
    virtual void GetCounters(uint64_t* bytes_received, uint64_t* bytes_sent) = 0;
    virtual SockAddr GetPeerAddress() = 0;
    // The diagnostic name: the prefix, ":" and the connection identifier.
    virtual void SetName(const std::string& prefix) = 0;
    virtual std::string GetName() const = 0;
};

// What the engine asks of its host.
class ICtxEventHandler {
public:
    virtual ~ICtxEventHandler() = default;
    // Sends the batch's datagrams on UDP socket `socket_index`; the number
    // sent, from the front.
    virtual size_t SendBatch(size_t socket_index, const SockAddr& peer, const SendMessage* messages,
                             size_t count) = 0;
    virtual bool SendTo(const SockAddr& to, const uint8_t* data, size_t length) = 0;
    // A monotonic clock in microseconds.
    virtual int64_t Now() = 0;
    virtual void Log(const std::string& text) = 0;
    virtual uint32_t Random() = 0;
    // Starts a thread running the function; its handle.
    virtual uint64_t StartThread(std::function<void()> function) = 0;
    virtual void JoinThread(uint64_t handle) = 0;
    // Fills entries of [first, last) from the front with datagrams of socket
    // `socket_index`.
    virtual ReceiveResult ReceiveBatch(size_t socket_index, RecvEntry* first, RecvEntry* last,
                                       int64_t now) = 0;
    // Blocks until the socket may be read; false when it may not.
    virtual bool WaitReadable(size_t socket_index) = 0;
    // A datagram for no socket of the engine: the host takes it for the
    // other transports, leaving the entry's span empty.
    virtual void OnForeignDatagram(RecvEntry& entry) = 0;
    // After a batch in which OnForeignDatagram was called.
    virtual void OnForeignBatchEnd() = 0;
    // Wakes every thread blocked in WaitReadable.
    virtual void WakeReaders() = 0;
};

class IContext {
public:
    virtual ~IContext() = default;
    // The first call after creation; the handler outlives the context.
    virtual void SetEventHandler(const std::shared_ptr<ICtxEventHandler>& handler) = 0;
    // Runs the sockets' timers; true while a socket that is not listening
    // exists.
    virtual bool Tick(int64_t now, bool now_given) = 0;
    // A connection to `peer`, to be started with the socket's Connect; null
    // when the engine makes none.
    virtual std::shared_ptr<ISocket> OpenConnection(
        const std::shared_ptr<ISocketEventHandler>& handler, const SockAddr& peer,
        const SocketConfig& config) = 0;
    virtual std::shared_ptr<ISocket> Listen(const std::shared_ptr<ISocketEventHandler>& handler,
                                            const SocketConfig& config) = 0;
    // The socket leaves the engine at the next tick.
    virtual void ScheduleRemoveSocket(std::shared_ptr<ISocket> socket) = 0;
    // With `receive_only`, only the threads that read the UDP sockets and
    // pass on their datagrams run.
    virtual std::vector<uint64_t> StartServiceThreads(bool receive_only) = 0;
    virtual void StopServiceThreads() = 0;
    virtual void JoinServiceThreads() = 0;
    // Throws std::runtime_error when sockets remain afterwards.
    virtual void ForceDisconnectSockets() = 0;
    // The statistics text, empty while there is nothing to say.
    virtual std::string GetStats() = 0;
};

// Stands in for an engine that is not there: no thread, no socket.
class NullUtp3Context : public IContext {
public:
    void SetEventHandler(const std::shared_ptr<ICtxEventHandler>& /*handler*/) override {}
    bool Tick(int64_t /*now*/, bool /*now_given*/) override { return false; }
    std::shared_ptr<ISocket> OpenConnection(const std::shared_ptr<ISocketEventHandler>&,
                                            const SockAddr&, const SocketConfig&) override {
        return nullptr;
    }
    std::shared_ptr<ISocket> Listen(const std::shared_ptr<ISocketEventHandler>&,
                                    const SocketConfig&) override {
        return nullptr;
    }
    void ScheduleRemoveSocket(std::shared_ptr<ISocket> /*socket*/) override {}
    std::vector<uint64_t> StartServiceThreads(bool /*receive_only*/) override { return {}; }
    void StopServiceThreads() override {}
    void JoinServiceThreads() override {}
    void ForceDisconnectSockets() override {}
    std::string GetStats() override { return std::string(); }
};

}  // namespace Utp3
