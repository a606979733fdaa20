// Feeds arbitrary datagrams, as a peer on the network sends them, to each of
// the three generations of the stream engine, through the engine's own
// receive step: the first two generations' contexts on an in-memory link,
// the third generation's socket (or listener) on an in-memory endpoint. The
// first byte's two low bits choose the generation (0 to 2) and bit 2 whether
// this side connects to the peer first or listens for it; then each value
// of the input (see fuzz_input.h) is one datagram from the peer, and the
// clock moves on by a millisecond after each, so that timers run too.
//
// Low bits 3 take the third generation's whole context instead, with its
// read and receive threads running as the program runs them: a read thread
// takes the datagrams from the host in batches and hands them across to the
// receive thread, which tells the engine's datagrams from the others', finds
// each one's socket by address and connection id and delivers it, and the
// context's tick then runs the sockets' timers and hands their data up. An
// empty value ends a round: the datagrams so far are read and delivered and
// the clock moves on by a millisecond for each before the tick.
//
// Nothing may crash, and what the engines hand up never exceeds what the
// peer sent.
//
// It runs at some 100 inputs a second alone without the threads (a few on a
// loaded machine): each input makes its context or socket afresh, and their
// buffers (a third-generation socket's send ring of a megabyte, cleared)
// are most of an input's cost. A socket kept from one input to the next
// would make each input's outcome depend on the ones before it. Inputs for
// the threads run at some 25 a second and mostly wait: each round waits for
// the read thread, which after an empty read pauses half a millisecond to
// two before it reads again, as it does in the program; the run averages
// some 20 to 40 a second.
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "sync/utp/utp1_context.h"
#include "sync/utp/utp2_context.h"
#include "sync/utp/utp3_context.h"
#include "sync/utp/utp3_socket.h"
#include "sync/utp/utp_engine.h"
#include "tests/utp/utp3_link.h"
#include "tests/utp/utp_engine_link.h"

namespace {

fuzz_reach::Path g_utp1("first generation: peer's data read");
fuzz_reach::Path g_utp2("second generation: peer's data read");
fuzz_reach::Path g_utp3("third generation: peer's data read");
fuzz_reach::Path g_utp3_threads("third generation's threads: peer's data read");

constexpr uint16_t kLocal = 1000;
constexpr uint16_t kPeer = 2000;
constexpr uint16_t kConn = 4660;
// A run of an input stops after this many datagrams.
constexpr int kMaxDatagrams = 300;

// The first two generations share their owner's interface.
// `on_state` is the same index in both.
uint64_t RunCallbackEngine(std::unique_ptr<UtpContext> context, utp_test::CallbackIndexes indexes,
                           int32_t on_accept, int32_t on_read, bool connect,
                           fuzz_input::Reader& input, uint64_t* sent) {
    constexpr int32_t on_state = UTP_ON_STATE_CHANGE;
    utp_test::Link link;
    link.record = false;
    link.Attach(context.get(), kLocal, indexes);
    uint64_t read = 0;
    context->SetCallback(on_accept, [](UtpCallbackArgs&) -> uint64_t { return 0; });
    context->SetCallback(on_read, [&read](UtpCallbackArgs& args) -> uint64_t {
        read += args.length;
        return 0;
    });
    // The side that connects sends 3000 bytes once it may.
    bool written = false;
    context->SetCallback(on_state, [&written](UtpCallbackArgs& args) -> uint64_t {
        if (!written && args.socket != nullptr &&
            (args.value == UTP_STATE_CONNECT || args.value == UTP_STATE_WRITABLE)) {
            const std::string hello(3000, 'h');
            written = args.socket->Write(reinterpret_cast<const uint8_t*>(hello.data()),
                                         hello.size()) > 0;
        }
        return 0;
    });
    if (connect) {
        UtpSocket* socket = context->CreateSocket();
        const sockaddr_in peer = utp_test::LoopbackAddress(kPeer);
        socket->Connect(reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    } else {
        written = true;
    }
    for (int count = 0; count < kMaxDatagrams && !input.Empty(); ++count) {
        const std::string bytes = input.Value();
        *sent += bytes.size();
        link.Inject(kLocal, kPeer, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        link.Step(1000);
    }
    link.Step(60 * 1000 * 1000);
    // Its sockets report to the callbacks as it goes.
    context.reset();
    return read;
}

// The third generation's engine as a user may set it up: one socket thread,
// and buffers of two calls' worth instead of seven. Each socket's send ring
// and the read thread's halves are sized from these, and the built-in ones
// are some megabytes to clear for every input.
Utp3::ContextConfig SmallEngine() {
    Utp3::ContextConfig config;
    config.socket_threads = 1;
    config.max_recvmmsg_pkts_per_call = 32;
    config.mmsg_buffer_factor = 2;
    return config;
}

uint64_t RunThirdGeneration(bool connect, fuzz_input::Reader& input, uint64_t* sent) {
    utp3_test::Link link;
    utp3_test::Endpoint local(&link, kLocal, SmallEngine());
    link.Attach(&local);
    const Utp3::SockAddr peer = Utp3::SockAddr::FromIPv4(0x7F000001, kPeer);
    auto events = std::make_shared<utp3_test::Recorder>();
    auto accepted = std::make_shared<utp3_test::Recorder>();
    std::shared_ptr<Utp3::Socket> socket;
    if (connect) {
        socket = local.Open(peer, kConn);
        socket->SetEventHandler(events);
        socket->Connect(peer);
    } else {
        socket = local.Listener();
        socket->SetEventHandler(events);
        events->on_accept = [accepted](const std::shared_ptr<Utp3::ISocket>& socket) {
            socket->SetEventHandler(accepted);
        };
    }
    for (int count = 0; count < kMaxDatagrams && !input.Empty(); ++count) {
        const std::string bytes = input.Value();
        *sent += bytes.size();
        local.Receive(peer, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        link.Step();
    }
    return events->received + accepted->received;
}

// The third generation's host: its datagrams come from the input instead of
// a UDP socket, what it sends goes nowhere, and its clock is the input's.
class ThreadedHost : public Utp3::ICtxEventHandler {
public:
    // Where the marker of a round's end comes from: no peer of the input.
    static constexpr uint32_t kMarkerAddress = 0x0AFFFF01;

    ~ThreadedHost() override {
        for (auto& [handle, thread] : threads_)
            if (thread.joinable()) thread.join();
    }

    size_t SendBatch(size_t, const Utp3::SockAddr&, const Utp3::SendMessage*,
                     size_t count) override {
        return count;
    }
    bool SendTo(const Utp3::SockAddr&, const uint8_t*, size_t) override { return true; }
    int64_t Now() override { return clock.load(); }
    void Log(const std::string&) override {}
    // Every connection this side opens gets the id the recorded peers know.
    uint32_t Random() override { return kConn; }
    uint64_t StartThread(std::function<void()> function) override {
        std::lock_guard<std::mutex> lock(threads_mutex_);
        threads_.emplace(++last_handle_, std::thread(std::move(function)));
        return last_handle_;
    }
    void JoinThread(uint64_t handle) override {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(threads_mutex_);
            auto found = threads_.find(handle);
            if (found == threads_.end()) return;
            thread = std::move(found->second);
            threads_.erase(found);
        }
        thread.join();
    }
    // As a UDP socket gives them: an empty datagram is never read, and one
    // longer than the entry's buffer is lost.
    Utp3::ReceiveResult ReceiveBatch(size_t socket_index, Utp3::RecvEntry* first,
                                     Utp3::RecvEntry* last, int64_t) override {
        Utp3::ReceiveResult result;
        if (socket_index != 0) return result;
        std::lock_guard<std::mutex> lock(mutex_);
        for (Utp3::RecvEntry* entry = first; entry != last && !queue_.empty(); queue_.pop_front()) {
            const Datagram& datagram = queue_.front();
            if (datagram.bytes.empty() || datagram.bytes.size() > entry->span.size()) continue;
            std::memcpy(&entry->source, datagram.from.get(), datagram.from.length());
            entry->local.ss_family = AF_UNSPEC;
            std::memcpy(entry->span.data(), datagram.bytes.data(), datagram.bytes.size());
            entry->span.Truncate(datagram.bytes.size());
            ++result.received;
            ++entry;
        }
        return result;
    }
    bool WaitReadable(size_t socket_index) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (socket_index != 0) {
            changed_.wait_for(lock, std::chrono::milliseconds(20));
            return false;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(20),
                          [this] { return !queue_.empty() || woken_; });
        woken_ = false;
        return !queue_.empty();
    }
    void OnForeignDatagram(Utp3::RecvEntry& entry) override {
        const auto* from = reinterpret_cast<const sockaddr_in*>(&entry.source);
        if (entry.source.ss_family == AF_INET && ntohl(from->sin_addr.s_addr) == kMarkerAddress) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++markers_seen_;
            changed_.notify_all();
        }
        entry.span.Reset();
    }
    void OnForeignBatchEnd() override {}
    void WakeReaders() override {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
        changed_.notify_all();
    }

    void Push(const Utp3::SockAddr& from, const std::string& bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(Datagram{from, std::vector<uint8_t>(bytes.begin(), bytes.end())});
        changed_.notify_all();
    }
    // Sends the marker after the datagrams pushed so far and waits until the
    // receive thread passed it: every datagram before it was handed to its
    // socket (which takes it in once the batch ends).
    bool PassMarker() {
        Push(Utp3::SockAddr::FromIPv4(kMarkerAddress, 9), std::string(1, '\0'));
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t wanted = ++markers_sent_;
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return markers_seen_ >= wanted; });
    }

    std::atomic<int64_t> clock{1000000};

private:
    struct Datagram {
        Utp3::SockAddr from;
        std::vector<uint8_t> bytes;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Datagram> queue_;
    bool woken_ = false;
    uint64_t markers_sent_ = 0;
    uint64_t markers_seen_ = 0;
    std::mutex threads_mutex_;
    std::map<uint64_t, std::thread> threads_;
    uint64_t last_handle_ = 0;
};

// Every datagram pushed so far is in its socket: the receive thread passed
// the marker and let go of the marker's batch, and only then do the sockets
// take in what the batch brought them.
bool Settle(ThreadedHost& host, Utp3::Context& context) {
    if (!host.PassMarker()) return false;
    std::atomic<Utp3::BatchHalf*>& slot = context.receive_exchange().slot(0);
    for (int tries = 0; slot.load(std::memory_order_acquire) != nullptr; ++tries) {
        if (tries == 100000) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

uint64_t RunThirdGenerationThreads(bool connect, fuzz_input::Reader& input, uint64_t* sent) {
    auto host = std::make_shared<ThreadedHost>();
    auto context = std::make_shared<Utp3::Context>(SmallEngine(), nullptr);
    context->SetEventHandler(host);
    const Utp3::SockAddr peer = Utp3::SockAddr::FromIPv4(0x7F000001, kPeer);
    auto events = std::make_shared<utp3_test::Recorder>();
    auto accepted = std::make_shared<utp3_test::Recorder>();
    std::shared_ptr<Utp3::ISocket> socket;
    if (connect) {
        socket = context->OpenConnection(events, peer, Utp3::SocketConfig());
        if (socket) socket->Connect(peer);
    } else {
        socket = context->Listen(events, Utp3::SocketConfig());
        events->on_accept = [accepted](const std::shared_ptr<Utp3::ISocket>& taken) {
            taken->SetEventHandler(accepted);
        };
    }
    if (!socket) __builtin_trap();
    context->StartServiceThreads(true);
    int pushed = 0;
    for (int count = 0; count < kMaxDatagrams && !input.Empty(); ++count) {
        const std::string bytes = input.Value();
        if (!bytes.empty()) {
            *sent += bytes.size();
            host->Push(peer, bytes);
            ++pushed;
            continue;
        }
        if (!Settle(*host, *context)) __builtin_trap();
        host->clock += 1000 * pushed;
        pushed = 0;
        context->Tick();
    }
    if (!Settle(*host, *context)) __builtin_trap();
    host->clock += 1000 * pushed + 1000;
    context->Tick();
    context->StopServiceThreads();
    context->JoinServiceThreads();
    // The sockets' data has reached their handlers; what closing them
    // reports does not count.
    const uint64_t read = events->received + accepted->received;
    // The recorder holds the accepted sockets.
    events->on_accept = nullptr;
    events->accepted.clear();
    try {
        context->ForceDisconnectSockets();
    } catch (const std::runtime_error&) {
        // A socket that stays behind goes with the context.
    }
    socket.reset();
    context.reset();
    return read;
}

}  // namespace

int UtpFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int generation = data[0] & 3;
    const bool connect = (data[0] >> 2) & 1;
    fuzz_input::Reader input(data + 1, size - 1);
    uint64_t sent = 0;
    uint64_t read = 0;
    if (generation == 0) {
        read = RunCallbackEngine(Utp1::UTPContext::Create(), utp_test::kUtp1Indexes, UTP_ON_ACCEPT,
                                 UTP_ON_READ, connect, input, &sent);
        if (read > 0) g_utp1.Hit();
    } else if (generation == 1) {
        read = RunCallbackEngine(Utp2::UTP2Context::Create(), utp_test::kUtp2Indexes,
                                 UTP2_ON_ACCEPT, UTP2_ON_READ, connect, input, &sent);
        if (read > 0) g_utp2.Hit();
    } else if (generation == 2) {
        read = RunThirdGeneration(connect, input, &sent);
        if (read > 0) g_utp3.Hit();
    } else {
        read = RunThirdGenerationThreads(connect, input, &sent);
        if (read > 0) g_utp3_threads.Hit();
    }
    if (read > sent) __builtin_trap();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return UtpFuzzOne(data, size);
}
#endif
