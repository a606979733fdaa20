// 1 GiB over one encrypted loopback connection through the whole stack, as
// two devices of one folder would send it: on the sending side a protocol
// stand-in over the encryption pipe (TLS with the folder's pre-shared key),
// the message-thread half of the hop, the network-thread half, the TCP socket
// pipe and its socket; on the receiving side the peer listener, the accepted
// stack and the encryption pipe that picks its handler from the first bytes.
// The two ends run in two processes, as two peers do (the network lock is
// process-wide). Each iteration's time includes building the stacks and
// tearing the sending one down.
//
// Alongside, in the same run: iperf3 on loopback (one connection, 1 GiB),
// the strongest standard tool for moving the bytes; `iperf3_GBps` is its
// throughput and `ratio` ours over its. When iperf3 is not installed the
// reference is skipped with a message and the ratio is 0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/core/folder_key.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_secret.h"
#include "sync/core/work/worker_pool.h"
#include "sync/net/connection_pool.h"
#include "sync/net/cross_thread_data_pipe.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/encrypt_handler_factory.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/listen_socket.h"
#include "sync/net/network_thread.h"
#include "sync/net/sync_discovery.h"
#include "sync/net/tcp_socket_pipe.h"
#include "tests/net/message_loop.h"

namespace {

using pipetest::MessageLoop;

constexpr uint64_t kTotal = uint64_t{1} << 30;
constexpr size_t kWriteSize = 256 * 1024;
// Plaintext written but not yet handed to the kernel, at most: within what
// the thread hop takes before it pushes back.
constexpr uint64_t kInFlight = 16 << 20;

std::shared_ptr<RunContext> MakeContext(const MessageLoop& loop,
                                        const std::shared_ptr<FolderKey>& folder) {
    auto context = std::make_shared<RunContext>();
    context->worker_pool = loop.pool();
    context->discovery = std::make_shared<SyncDiscovery>();
    context->discovery->RegisterShare(folder);
    return context;
}

// Counts the ciphertext that has left for the kernel.
class CountingSocket : public TcpSocketWrapper {
public:
    CountingSocket(NetworkThread& network, std::atomic<uint64_t>* flushed)
        : TcpSocketWrapper(network), flushed_(flushed) {}
    void consume_output(size_t n) override {
        TcpSocketWrapper::consume_output(n);
        flushed_->fetch_add(n, std::memory_order_relaxed);
    }

private:
    std::atomic<uint64_t>* flushed_;
};

// The receiving protocol stand-in: counts plaintext, tells `arrived` once
// the whole transfer is in.
class CountingTop : public DataPipe {
public:
    explicit CountingTop(int arrived) : arrived_(arrived) {}
    void DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) override {
        received_ += span.size();
        if (received_ >= kTotal && !told_) {
            told_ = true;
            const char done = 'r';
            if (::write(arrived_, &done, 1) != 1) std::abort();
        }
    }
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override {
        if (state >= FAILED && !told_) {
            fprintf(stderr, "receiving stack ended early: %s\n", error.ToString().c_str());
            std::abort();
        }
        DataPipe::DataPipeOnState(source, state, error);
    }

private:
    int arrived_;
    uint64_t received_ = 0;
    bool told_ = false;
};

// The receiving peer, run in a forked child: writes its listening port to
// `report`, then one byte once the whole transfer has arrived.
[[noreturn]] void RunReceiver(int report, const std::shared_ptr<FolderKey>& folder) {
    int arrived[2];
    if (pipe2(arrived, O_CLOEXEC) != 0) _exit(1);
    {
        MessageLoop loop;
        auto context = MakeContext(loop, folder);
        NetworkThread network;
        network.Start();
        const int arrived_fd = arrived[1];
        auto triage = std::make_shared<IncomingEncryptionTriage>(
            context, loop.config, [arrived_fd](std::unique_ptr<DataPipe> stack) {
                // Lives until the process ends.
                auto* top = new CountingTop(arrived_fd);
                top->SetLower(stack.release());
            });
        uint16_t port = 0;
        std::promise<void> listening;
        network.Post([&] {
            auto* listener = new PeerListenConnection(network, loop.config, triage);
            if (listener->Listen(SockAddr::FromIPv4(0x7F000001, 0)))
                port = static_cast<uint16_t>(listener->get_local_port());
            listening.set_value();
        });
        listening.get_future().wait();
        if (port == 0 || write(report, &port, sizeof(port)) != sizeof(port)) _exit(1);
        char done = 0;
        if (!bench::ReadFull(arrived[0], &done, 1)) _exit(1);
        const char reply = 'd';
        _exit(write(report, &reply, 1) == 1 ? 0 : 1);
    }
}

// One transfer, sender in this process; seconds it took.
double SendOnce(const std::shared_ptr<FolderKey>& folder, const std::vector<uint8_t>& payload) {
    const auto start = std::chrono::steady_clock::now();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) std::abort();
    const pid_t receiver = fork();
    if (receiver < 0) std::abort();
    if (receiver == 0) {
        ::close(report[0]);
        RunReceiver(report[1], folder);
    }
    ::close(report[1]);
    uint16_t port = 0;
    if (!bench::ReadFull(report[0], &port, sizeof(port))) std::abort();
    {
        std::atomic<uint64_t> flushed{0};
        uint64_t written = 0;
        DataPipe* top = nullptr;
        // Keeps at most kInFlight bytes on their way to the kernel.
        auto pump = [&] {
            if (top == nullptr) return;
            while (written < kTotal &&
                   written < flushed.load(std::memory_order_relaxed) + kInFlight) {
                ArenaSpan span = ArenaSpan::Borrow(payload.data(), payload.size());
                top->lower()->Write(top, span);
                written += payload.size();
            }
        };
        MessageLoop loop(pump);
        auto context = MakeContext(loop, folder);
        auto pool = std::make_shared<ConnectionPool>();
        NetworkThread network;
        network.Start();
        PeerID peer;
        peer.bytes[0] = 0x20;
        auto* encryption = new EncryptHandlerPipe(
            context,
            CreateEncryptHandler(context, folder, peer, true, EncryptHandler::kRoleConnecting),
            loop.config);
        auto* upper = new DataPipeMessageThread(loop.config);
        auto* hop = new DataPipeNetworkThread(network);
        upper->SetLower(hop);
        encryption->SetLower(upper);
        auto* sender = new DataPipe(loop.config);
        sender->SetLower(encryption);
        network.Post([&network, &flushed, hop, port] {
            auto* socket = new CountingSocket(network, &flushed);
            const SockAddr to = SockAddr::FromIPv4(0x7F000001, port);
            hop->SetLower(new TcpSocketPipe(socket, to, false));
            socket->ConnectTo(to);
        });
        loop.config->Post([&] { top = sender; });
        char done = 0;
        if (!bench::ReadFull(report[0], &done, 1)) std::abort();
        std::promise<void> closed;
        loop.config->Post([&] {
            top = nullptr;
            sender->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
            pool->AddCleanup(sender);
            closed.set_value();
        });
        closed.get_future().wait();
        pool->StopCleanupThread();
        network.Stop();
    }
    ::close(report[0]);
    int status = 0;
    waitpid(receiver, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return bench::SecondsSince(start);
}

void BM_EncryptedLoopbackGiB(benchmark::State& state) {
    auto folder = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    if (folder == nullptr) std::abort();
    std::vector<uint8_t> payload(kWriteSize);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 131);
    double seconds = 0;
    for (auto _ : state) seconds += SendOnce(folder, payload);
    const double ours = static_cast<double>(kTotal) * state.iterations() / seconds;
    state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
    state.counters["GBps"] = ours / 1e9;
    const double reference = bench::Iperf3LoopbackBytesPerSecond({"-n", "1G"});
    if (reference <= 0) {
        fprintf(stderr, "iperf3 is not installed: the loopback reference is skipped\n");
        state.counters["ratio"] = 0;
        return;
    }
    state.counters["iperf3_GBps"] = reference / 1e9;
    state.counters["ratio"] = ours / reference;
}

}  // namespace

BENCHMARK(BM_EncryptedLoopbackGiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
