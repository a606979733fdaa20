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
// throughput and `ratio` ours over its. When iperf3 is not installed, or
// failed, the reference and the ratio are left out with a message that says
// which.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench_reference.h"
#include "bench/encrypted_stack.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/connection_pool.h"
#include "sync/net/network_thread.h"
#include "tests/net/message_loop.h"

namespace {

using pipetest::MessageLoop;

constexpr uint64_t kTotal = uint64_t{1} << 30;
constexpr size_t kWriteSize = 256 * 1024;
// Plaintext written but not yet handed to the kernel, at most: within what
// the thread hop takes before it pushes back.
constexpr uint64_t kInFlight = 16 << 20;

// The receiving peer, run in a forked child: writes its listening port to
// `report`, then one byte once the whole transfer has arrived.
[[noreturn]] void RunReceiver(int report, const std::shared_ptr<FolderKey>& folder) {
    bench::PeerProcess peer(folder);
    const int arrived_fd = peer.arrived[1];
    const uint16_t port = bench::ListenEncrypted(
        peer.network, peer.loop, peer.context, [arrived_fd](DataPipe* stack) {
            // Lives until the process ends.
            auto* top = new bench::CountingTop(arrived_fd, kTotal);
            top->SetLower(stack);
        });
    peer.Serve(report, port);
}

// One transfer, sender in this process; seconds it took.
double SendOnce(const std::shared_ptr<FolderKey>& folder, const std::vector<uint8_t>& payload) {
    const auto start = std::chrono::steady_clock::now();
    int report = -1;
    const pid_t receiver =
        bench::ForkPeer([&](int to_parent) { RunReceiver(to_parent, folder); }, &report);
    uint16_t port = 0;
    if (!bench::ReadFull(report, &port, sizeof(port))) std::abort();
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
        auto context = bench::MakeEncryptedContext(loop, folder);
        NetworkThread network;
        network.Start();
        PeerID peer;
        peer.bytes[0] = 0x20;
        auto* sender = new DataPipe(loop.config);
        sender->SetLower(
            bench::ConnectEncrypted(network, loop, context, folder, peer, port, &flushed));
        loop.config->Post([&] { top = sender; });
        char done = 0;
        if (!bench::ReadFull(report, &done, 1)) std::abort();
        bench::ReleaseSender(loop, context, [&] {
            top = nullptr;
            sender->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
            return sender;
        });
        network.Stop();
    }
    bench::JoinPeer(receiver, report);
    return bench::SecondsSince(start);
}

void BM_EncryptedLoopbackGiB(benchmark::State& state) {
    auto folder = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    if (folder == nullptr) std::abort();
    const std::vector<uint8_t> payload = bench::MakePayload(kWriteSize);
    double seconds = 0;
    for (auto _ : state) seconds += SendOnce(folder, payload);
    const double ours = static_cast<double>(kTotal) * state.iterations() / seconds;
    state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
    state.counters["GBps"] = ours / 1e9;
    bench::ReportIperf3(state, ours, {"-n", "1G"}, "ratio");
}

}  // namespace

BENCHMARK(BM_EncryptedLoopbackGiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
