// The pieces of the encrypted loopback benchmarks: a peer in a forked
// process, a run context registering the folder, the encrypted stack that
// connects to a port, the peer listener that accepts one, and a socket that
// counts the ciphertext that has left for the kernel (so that a sender
// keeps a bounded amount on its way).
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/keys/folder_key.h"
#include "sync/net/connection_pool.h"
#include "sync/net/cross_thread_data_pipe.h"
#include "sync/net/encrypt_handler_factory.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/listen_socket.h"
#include "sync/net/network_thread.h"
#include "sync/net/sync_discovery.h"
#include "sync/net/tcp_socket_pipe.h"
#include "tests/net/message_loop.h"

namespace bench {

// The run context of one end: the loop's pool, a connection pool, and the
// folder registered for the accepting side's handshake.
inline std::shared_ptr<RunContext> MakeEncryptedContext(const pipetest::MessageLoop& loop,
                                                        const std::shared_ptr<FolderKey>& folder) {
    auto context = std::make_shared<RunContext>();
    context->worker_pool = loop.pool();
    context->discovery = std::make_shared<SyncDiscovery>();
    context->discovery->RegisterShare(folder);
    context->connection_pool = std::make_shared<ConnectionPool>();
    return context;
}

// The receiving peer in its forked child: a message loop, the run context,
// a started network thread, and the pipe on which the receiving layer
// writes one byte once the whole transfer has arrived.
struct PeerProcess {
    explicit PeerProcess(const std::shared_ptr<FolderKey>& folder)
        : context(MakeEncryptedContext(loop, folder)) {
        if (pipe2(arrived, O_CLOEXEC) != 0) _exit(1);
        network.Start();
    }
    // Tells the parent the port, waits for the arrival and tells the parent
    // of it too; ends the process.
    [[noreturn]] void Serve(int report, uint16_t port) {
        if (port == 0 || write(report, &port, sizeof(port)) != sizeof(port)) _exit(1);
        char done = 0;
        if (!ReadFull(arrived[0], &done, 1)) _exit(1);
        const char reply = 'd';
        _exit(write(report, &reply, 1) == 1 ? 0 : 1);
    }

    pipetest::MessageLoop loop;
    std::shared_ptr<RunContext> context;
    NetworkThread network;
    int arrived[2] = {-1, -1};
};

// The receiving protocol stand-in: counts plaintext, tells `arrived` once
// `total` bytes are in.
class CountingTop : public DataPipe {
public:
    CountingTop(int arrived, uint64_t total) : arrived_(arrived), total_(total) {}
    void DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) override {
        received_ += span.size();
        if (received_ >= total_ && !told_) {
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
    uint64_t total_;
    uint64_t received_ = 0;
    bool told_ = false;
};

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

// Starts `peer` in a forked child with the write end of a pipe; its
// process id, with the read end in *from_peer. The peer must not return.
inline pid_t ForkPeer(const std::function<void(int to_parent)>& peer, int* from_peer) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) std::abort();
    const pid_t child = fork();
    if (child < 0) std::abort();
    if (child == 0) {
        ::close(report[0]);
        peer(report[1]);
        _exit(1);
    }
    ::close(report[1]);
    *from_peer = report[0];
    return child;
}

// Listens on a port of its own at `address` (loopback unless told); every accepted stack, its
// encryption chosen by the peer's first bytes, goes to `take` on the loop.
// The port, 0 when it could not listen.
inline uint16_t ListenEncrypted(NetworkThread& network, const pipetest::MessageLoop& loop,
                                const std::shared_ptr<RunContext>& context,
                                std::function<void(DataPipe*)> take,
                                uint32_t address = 0x7F000001) {
    auto config = loop.config;
    auto triage = std::make_shared<IncomingEncryptionTriage>(
        context, config, [config, take](std::unique_ptr<DataPipe> stack) {
            DataPipe* top = stack.release();
            config->Post([take, top] { take(top); });
        });
    std::promise<uint16_t> port;
    network.Post([&] {
        auto* listener = new PeerListenConnection(network, config, triage);
        port.set_value(listener->Listen(SockAddr::FromIPv4(address, 0))
                           ? static_cast<uint16_t>(listener->get_local_port())
                           : 0);
    });
    return port.get_future().get();
}

// A stack encrypted with the folder's key that connects to the port at
// `address` (loopback unless told): encryption pipe, thread hop, counting socket. Its top layer.
inline DataPipe* ConnectEncrypted(NetworkThread& network, const pipetest::MessageLoop& loop,
                                  const std::shared_ptr<RunContext>& context,
                                  const std::shared_ptr<FolderKey>& folder, const PeerID& peer,
                                  uint16_t port, std::atomic<uint64_t>* flushed,
                                  uint32_t address = 0x7F000001) {
    auto* encryption = new EncryptHandlerPipe(
        context, CreateEncryptHandler(context, folder, peer, true, EncryptHandler::kRoleConnecting),
        loop.config);
    auto* upper = new DataPipeMessageThread(loop.config);
    auto* hop = new DataPipeNetworkThread(network);
    upper->SetLower(hop);
    encryption->SetLower(upper);
    network.Post([&network, flushed, hop, port, address] {
        auto* socket = new CountingSocket(network, flushed);
        const SockAddr to = SockAddr::FromIPv4(address, port);
        hop->SetLower(new TcpSocketPipe(socket, to, false));
        socket->ConnectTo(to);
    });
    return encryption;
}

// Waits for the peer process, which must end with 0.
inline void JoinPeer(pid_t child, int from_peer) {
    ::close(from_peer);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

// On the loop, `close` closes the sending stack and gives its top layer,
// which goes to the connection pool; the pool's cleanup then ends here.
inline void ReleaseSender(const pipetest::MessageLoop& loop,
                          const std::shared_ptr<RunContext>& context,
                          const std::function<DataPipe*()>& close) {
    std::promise<void> closed;
    loop.config->Post([&] {
        context->connection_pool->AddCleanup(close());
        closed.set_value();
    });
    closed.get_future().wait();
    context->connection_pool->StopCleanupThread();
}

// The bytes every write sends.
inline std::vector<uint8_t> MakePayload(size_t size) {
    std::vector<uint8_t> payload(size);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 131);
    return payload;
}

// iperf3's figure on loopback beside ours (bytes per second), as
// "iperf3_GBps" and the ratio `ratio_name`; both are left out, with a message
// saying whether iperf3 is missing or failed, when it gave no figure.
inline void ReportIperf3(benchmark::State& state, double ours,
                         const std::vector<std::string>& iperf3_args, const char* ratio_name) {
    const ReferenceRun reference = Iperf3LoopbackBytesPerSecond(iperf3_args);
    if (!reference.ok()) {
        fprintf(stderr, "%s: the loopback reference is skipped\n", reference.Why().c_str());
        return;
    }
    state.counters["iperf3_GBps"] = reference.bytes_per_second / 1e9;
    state.counters[ratio_name] = ours / reference.bytes_per_second;
}

}  // namespace bench
