// Stream engines that record what the UDP socket manager and the stream
// sockets ask of them and answer as a test sets them up: the callbacks and
// options installed, the datagrams offered, the sockets made and what was
// written into them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "sync/utp/utp_engines.h"

namespace net_test {

class FakeUtpContext;

// A socket made by FakeUtpContext, which owns it, so a pointer to it is good only as long as that
// context lives. Tests set the result fields beforehand and read the recorded ones afterwards.
class FakeUtpSocket : public UtpSocket {
public:
    explicit FakeUtpSocket(FakeUtpContext* context) : context_(context) {}

    int32_t Connect(const sockaddr* address, socklen_t length) override {
        peer.FromSockaddr(address);
        (void)length;
        return connect_result;
    }
    // Takes at most accept_bytes on each call and reports how much it took. With accept_bytes at
    // 3, writing "hello" stores "hel" and returns 3; the limit is not used up, so the next call
    // can take 3 more.
    int64_t Write(const uint8_t* data, size_t length) override {
        const size_t taken = std::min<size_t>(length, accept_bytes);
        written.append(reinterpret_cast<const char*>(data), taken);
        return static_cast<int64_t>(taken);
    }
    void ReadDrained() override { ++drained; }
    void HoldReceive(bool hold) override { held = hold; }
    void Release() override { released = true; }
    int32_t GetPeerAddr(sockaddr_storage* out, socklen_t* length) override {
        *length = peer.ToSockaddr(out);
        return 0;
    }
    int32_t GetLocalAddr(sockaddr_storage* out, socklen_t* length) override {
        *length = local.ToSockaddr(out);
        return 0;
    }
    // The received count is whatever the test put in received_count, while the sent count follows
    // from the bytes Write has accepted.
    void GetStats(uint64_t* bytes_received, uint64_t* bytes_sent) override {
        *bytes_received = received_count;
        *bytes_sent = written.size();
    }
    // Defined after FakeUtpContext, because turning the stored pointer into a UtpContext pointer
    // needs the complete class.
    UtpContext* GetContext() override;
    void SetUserData(void* data) override { user_data_ = data; }
    void* GetUserData() const override { return user_data_; }

    SockAddr peer;
    SockAddr local;
    int32_t connect_result = 0;
    // The largest size_t, so the minimum in Write picks the caller's length until a test lowers
    // this.
    size_t accept_bytes = ~size_t{0};
    std::string written;
    uint64_t received_count = 0;
    int drained = 0;
    bool held = false;
    bool released = false;

private:
    FakeUtpContext* context_;
    void* user_data_ = nullptr;
};

// Records what is installed and offered, and plays the engine through Call. The mutex guards the
// callbacks, options and offered datagrams; the values used by the timeout functions are atomics,
// so a test can change them while another thread runs the passes. The list of sockets is under
// neither.
class FakeUtpContext : public UtpContext {
public:
    void SetCallback(int32_t index, UtpCallback callback) override {
        std::lock_guard<std::mutex> lock(mutex);
        callbacks[index] = std::move(callback);
    }
    void SetUserData(void* data) override { user_data_ = data; }
    void* GetUserData() const override { return user_data_; }
    int32_t SetOption(int32_t option, int64_t value) override {
        std::lock_guard<std::mutex> lock(mutex);
        options[option] = value;
        return 0;
    }
    int32_t ProcessUdp(const uint8_t* data, size_t length, const sockaddr*, socklen_t,
                       const sockaddr*, socklen_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before the answer is chosen, so a datagram the fake declines is still seen by
        // Offered.
        offered.emplace_back(reinterpret_cast<const char*>(data), length);
        return takes_datagrams ? 1 : 0;
    }
    uint64_t CheckTimeouts(uint64_t* sent) override {
        *sent = 0;
        // Counted before the throw, so a pass that fails shows up in timeout_passes too.
        ++timeout_passes;
        if (throw_in_timeouts.load()) throw std::runtime_error("engine broke");
        return timeouts_result.load();
    }
    uint64_t MillisecondsUntilDue() override { return until_due.load(); }
    void IssueDeferredAcks(uint64_t* count) override { *count = 0; }
    UtpSocket* CreateSocket() override {
        // Lets a test play an engine that cannot make a socket; nothing is added to the list then.
        if (!makes_sockets) return nullptr;
        // The list holds pointers to the sockets, so addresses handed out earlier stay good when
        // it grows.
        sockets.push_back(std::make_unique<FakeUtpSocket>(this));
        return sockets.back().get();
    }

    // Calls an installed callback as the engine would; 0 without one.
    uint64_t Call(int32_t index, UtpCallbackArgs args) {
        UtpCallback callback;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = callbacks.find(index);
            if (it == callbacks.end() || !it->second) return 0;
            // Copied under the lock and called after it is released. The mutex is not recursive,
            // so a callback that calls SetCallback or SetOption on this context would otherwise
            // lock it twice.
            callback = it->second;
        }
        args.context = this;
        args.callback = index;
        return callback(args);
    }
    bool HasCallback(int32_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = callbacks.find(index);
        // A callback set to an empty function leaves its entry in the map, so finding the index is
        // not enough.
        return it != callbacks.end() && static_cast<bool>(it->second);
    }
    int64_t Option(int32_t option) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = options.find(option);
        // An option that was not set reads as -1, which cannot be told from one set to -1.
        return it == options.end() ? -1 : it->second;
    }
    std::vector<std::string> Offered() {
        std::lock_guard<std::mutex> lock(mutex);
        return offered;
    }

    std::mutex mutex;
    std::map<int32_t, UtpCallback> callbacks;
    std::map<int32_t, int64_t> options;
    std::vector<std::string> offered;
    bool takes_datagrams = false;
    bool makes_sockets = true;
    std::atomic<uint64_t> timeouts_result{0};
    // What the engine says is next due; nothing until a test sets it.
    std::atomic<uint64_t> until_due{kNothingDue};
    std::atomic<bool> throw_in_timeouts{false};
    std::atomic<int> timeout_passes{0};
    std::vector<std::unique_ptr<FakeUtpSocket>> sockets;

private:
    void* user_data_ = nullptr;
};

inline UtpContext* FakeUtpSocket::GetContext() {
    return context_;
}

// The third-generation counterpart of FakeUtpSocket. It raises no events itself: a test takes the
// stored handler and calls it.
class FakeUtp3Socket : public Utp3::ISocket {
public:
    void Connect(const Utp3::SockAddr& address) override { peer = address; }
    size_t Write(Utp3::UserData data) override {
        // A short count stands for a full send buffer. With accept_bytes at 0 nothing is stored
        // and 0 is returned.
        const size_t taken = std::min(data.length, accept_bytes);
        written.append(reinterpret_cast<const char*>(data.data), taken);
        return taken;
    }
    void RequestWritable() override { ++writable_requests; }
    void HoldReceive(bool hold) override { held = hold; }
    void Listen() override { listening = true; }
    void Close() override { closed = true; }
    // Sets the same flag as Close, so a test cannot tell from it which of the two was called.
    void ForceClose() override { closed = true; }
    void SetEventHandler(std::shared_ptr<Utp3::ISocketEventHandler> handler_in) override {
        handler = std::move(handler_in);
    }
    void GetCounters(uint64_t* bytes_received, uint64_t* bytes_sent) override {
        *bytes_received = 0;
        *bytes_sent = written.size();
    }
    Utp3::SockAddr GetPeerAddress() override { return peer; }
    void SetName(const std::string& prefix) override { name = prefix; }
    std::string GetName() const override { return name; }

    Utp3::SockAddr peer;
    size_t accept_bytes = ~size_t{0};
    std::string written;
    int writable_requests = 0;
    bool held = false;
    bool listening = false;
    bool closed = false;
    std::shared_ptr<Utp3::ISocketEventHandler> handler;
    std::string name;
};

// Keeps a shared reference to each socket it makes, so tests can look at one after the code under
// test has let go of it.
class FakeUtp3Context : public Utp3::NullUtp3Context {
public:
    std::shared_ptr<Utp3::ISocket> OpenConnection(
        const std::shared_ptr<Utp3::ISocketEventHandler>& handler, const Utp3::SockAddr& peer,
        const Utp3::SocketConfig&) override {
        auto socket = std::make_shared<FakeUtp3Socket>();
        socket->peer = peer;
        socket->handler = handler;
        opened.push_back(socket);
        return socket;
    }
    std::shared_ptr<Utp3::ISocket> Listen(const std::shared_ptr<Utp3::ISocketEventHandler>& handler,
                                          const Utp3::SocketConfig&) override {
        auto socket = std::make_shared<FakeUtp3Socket>();
        socket->handler = handler;
        socket->Listen();
        // Only the latest listener is kept here; a second Listen call replaces the first.
        listener = socket;
        return socket;
    }
    void ScheduleRemoveSocket(std::shared_ptr<Utp3::ISocket> socket) override {
        // Scheduling only records the socket. It stays alive in this list until the context goes
        // away or the test clears it.
        removed.push_back(std::move(socket));
    }
    std::string GetStats() override { return stats; }

    // The statistics text; set before the loop runs.
    std::string stats;
    std::vector<std::shared_ptr<FakeUtp3Socket>> opened;
    std::shared_ptr<FakeUtp3Socket> listener;
    std::vector<std::shared_ptr<Utp3::ISocket>> removed;
};

// Hands out the fakes and keeps them for the test to look at.
class FakeUtpEngines : public UtpEngines {
public:
    std::unique_ptr<UtpContext> MakeUtpContext() override {
        auto context = std::make_unique<FakeUtpContext>();
        // The caller owns the context and this is a plain pointer, so the test must not use it
        // once the owner has destroyed the context.
        utp.push_back(context.get());
        return context;
    }
    std::unique_ptr<UtpContext> MakeUtp2Context() override {
        auto context = std::make_unique<FakeUtpContext>();
        utp2.push_back(context.get());
        return context;
    }
    std::shared_ptr<Utp3::IContext> MakeUtp3Context(const Utp3::ContextConfig&) override {
        auto context = std::make_shared<FakeUtp3Context>();
        // Copied when the context is made, so changing utp3_stats later leaves existing contexts
        // as they are.
        context->stats = utp3_stats;
        utp3.push_back(context);
        return context;
    }

    // The statistics text of the third-generation contexts made from now on.
    std::string utp3_stats;
    std::vector<FakeUtpContext*> utp;
    std::vector<FakeUtpContext*> utp2;
    std::vector<std::shared_ptr<FakeUtp3Context>> utp3;
};

}  // namespace net_test
