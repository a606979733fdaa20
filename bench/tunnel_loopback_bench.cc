// Streams through a tunnel over an encrypted loopback connection, as two
// devices of one folder carry file transfers: 1 GiB over one stream, and 16
// streams of 64 MiB at once. The two ends run in two processes, as two
// peers do; each iteration's time includes building both stacks and
// tearing the sending one down. The sender keeps at most 16 MiB of
// plaintext on its way to the kernel and writes 256 KiB spans, round robin
// over its streams; the receiver drops what arrives, as a reader that
// hands the bytes on would.
//
// Alongside, in the same run: the same stack without the tunnel (the bytes
// go straight from a top layer into the encryption pipe), and iperf3 on
// loopback (one connection for 1 GiB; 16 parallel connections for the 16
// streams). `stack_ratio` is the tunnel's throughput over the stack's,
// `iperf3_ratio` over iperf3's (left out, with a message saying why, when
// iperf3 is missing or failed).
//
// BM_IdleTunnelMemory: the heap an idle tunnel costs, whole connection
// included (encryption, thread hop, socket), with both ends in this
// process, and the heap an idle stream costs at its two ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_reference.h"
#include "bench/encrypted_stack.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/connection_pool.h"
#include "sync/net/network_thread.h"
#include "tests/net/message_loop.h"

namespace {

using pipetest::MessageLoop;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr size_t kWriteSize = 256 * 1024;
constexpr uint64_t kInFlight = 16 << 20;
constexpr uint32_t kPeerVersion = 0x03010002;

struct Plan {
    int streams;
    uint64_t per_stream;
    bool tunnel;
    uint64_t total() const { return per_stream * static_cast<uint64_t>(streams); }
};

PeerID Peer(uint8_t first) {
    PeerID id;
    id.bytes[0] = first;
    return id;
}
const PeerID kSender = Peer(0x21);
const PeerID kReceiver = Peer(0x22);

// Tells `arrived` once the whole transfer is in.
class Arrival {
public:
    Arrival(int fd, uint64_t expected) : fd_(fd), expected_(expected) {}
    void Add(uint64_t n) {
        received_ += n;
        if (received_ < expected_ || told_) return;
        told_ = true;
        const char done = 'r';
        if (::write(fd_, &done, 1) != 1) std::abort();
    }

private:
    int fd_;
    uint64_t expected_;
    uint64_t received_ = 0;
    bool told_ = false;
};

// The receiving end without a tunnel.
class CountingTop : public DataPipe {
public:
    explicit CountingTop(Arrival* arrival) : arrival_(arrival) {}
    void DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) override {
        arrival_->Add(span.size());
    }

private:
    Arrival* arrival_;
};

// The receiving end's streams: drops what arrives.
class DroppingReader : public TunnelledSocket::Listener {
public:
    explicit DroppingReader(Arrival* arrival) : arrival_(arrival) {}
    void OnDataReceived(TunnelledSocket* stream) override {
        const uint64_t n = stream->received().size();
        stream->received().Skip(n);
        arrival_->Add(n);
    }
    void OnStateChanged(TunnelledSocket* /*stream*/) override {}

private:
    Arrival* arrival_;
};

TunnelConnection* MakeTunnel(const MessageLoop& loop, const std::shared_ptr<RunContext>& context,
                             const PeerID& local, const PeerID& remote, DataPipe* stack) {
    auto* tunnel =
        new TunnelConnection(loop.config, context, remote, local, kPeerVersion, 0, SockAddr());
    tunnel->SetLower(stack);
    return tunnel;
}

// The receiving peer, run in a forked child: writes its listening port to
// `report`, then one byte once the whole transfer has arrived.
[[noreturn]] void RunReceiver(int report, const std::shared_ptr<FolderKey>& folder,
                              const Plan& plan) {
    bench::PeerProcess peer(folder);
    // Live until the process ends.
    auto* arrival = new Arrival(peer.arrived[1], plan.total());
    auto* reader = new DroppingReader(arrival);
    auto* streams = new std::vector<std::shared_ptr<TunnelledSocket>>();
    MessageLoop& loop = peer.loop;
    const std::shared_ptr<RunContext>& context = peer.context;
    const uint16_t port =
        bench::ListenEncrypted(peer.network, loop, context, [&, plan](DataPipe* stack) {
            if (!plan.tunnel) {
                (new CountingTop(arrival))->SetLower(stack);
                return;
            }
            TunnelConnection* tunnel = MakeTunnel(loop, context, kReceiver, kSender, stack);
            tunnel->SetIncomingStreamCallback(
                [reader, streams](TunnelConnection*,
                                  const std::shared_ptr<TunnelledSocket>& stream) {
                    streams->push_back(stream);
                    stream->SetListener(reader);
                    reader->OnDataReceived(stream.get());
                });
        });
    peer.Serve(report, port);
}

// What the sender writes with, on the message loop.
class Sender {
public:
    Sender(const Plan& plan, const std::vector<uint8_t>& payload, std::atomic<uint64_t>* flushed,
           std::shared_ptr<DataPipeThreadConfig> config, std::shared_ptr<RunContext> context)
        : plan_(plan),
          payload_(payload),
          flushed_(flushed),
          config_(std::move(config)),
          context_(std::move(context)),
          left_(plan.streams, plan.per_stream) {}

    void SetTop(DataPipe* top, TunnelConnection* tunnel) {
        top_ = top;
        tunnel_ = tunnel;
    }
    // Writes while less than the window is on its way to the kernel.
    void Pump() {
        if (top_ == nullptr) return;
        if (tunnel_ != nullptr && streams_.empty()) {
            if (tunnel_->state() != DataPipe::OPEN) return;
            for (int i = 0; i < plan_.streams; ++i) {
                streams_.push_back(std::make_shared<TunnelledSocket>(config_, context_));
                tunnel_->OpenStream(streams_.back());
            }
        }
        const uint64_t total = plan_.total();
        while (written_ < total &&
               written_ < flushed_->load(std::memory_order_relaxed) + kInFlight) {
            const size_t at = next_++ % left_.size();
            if (left_[at] == 0) continue;
            const uint64_t n = std::min<uint64_t>(left_[at], payload_.size());
            ArenaSpan span = ArenaSpan::Borrow(payload_.data(), n);
            if (tunnel_ != nullptr) {
                streams_[at]->Send(std::move(span));
            } else {
                top_->lower()->Write(top_, span);
            }
            left_[at] -= n;
            written_ += n;
        }
    }
    // The top layer, closed, for the connection pool; the streams let go.
    DataPipe* Finish() {
        for (auto& stream : streams_) stream->Close();
        streams_.clear();
        if (tunnel_ != nullptr) tunnel_->Close();
        top_->SetState(top_, DataPipe::CLOSED, DataPipeError());
        DataPipe* top = top_;
        top_ = nullptr;
        return top;
    }

private:
    Plan plan_;
    const std::vector<uint8_t>& payload_;
    std::atomic<uint64_t>* flushed_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    std::shared_ptr<RunContext> context_;
    std::vector<uint64_t> left_;
    std::vector<std::shared_ptr<TunnelledSocket>> streams_;
    DataPipe* top_ = nullptr;
    TunnelConnection* tunnel_ = nullptr;
    uint64_t written_ = 0;
    size_t next_ = 0;
};

// One transfer, sender in this process; seconds it took.
double SendOnce(const std::shared_ptr<FolderKey>& folder, const std::vector<uint8_t>& payload,
                const Plan& plan) {
    const auto start = std::chrono::steady_clock::now();
    int report = -1;
    const pid_t receiver =
        bench::ForkPeer([&](int to_parent) { RunReceiver(to_parent, folder, plan); }, &report);
    uint16_t port = 0;
    if (!bench::ReadFull(report, &port, sizeof(port))) std::abort();
    {
        std::atomic<uint64_t> flushed{0};
        std::unique_ptr<Sender> sender;
        MessageLoop loop([&] {
            if (sender) sender->Pump();
        });
        auto context = bench::MakeEncryptedContext(loop, folder);
        sender = std::make_unique<Sender>(plan, payload, &flushed, loop.config, context);
        NetworkThread network;
        network.Start();
        loop.config->Post([&] {
            DataPipe* stack =
                bench::ConnectEncrypted(network, loop, context, folder, kReceiver, port, &flushed);
            if (plan.tunnel) {
                TunnelConnection* tunnel = MakeTunnel(loop, context, kSender, kReceiver, stack);
                sender->SetTop(tunnel, tunnel);
            } else {
                auto* top = new DataPipe(loop.config);
                top->SetLower(stack);
                sender->SetTop(top, nullptr);
            }
        });
        char done = 0;
        if (!bench::ReadFull(report, &done, 1)) std::abort();
        bench::ReleaseSender(loop, context, [&] { return sender->Finish(); });
        network.Stop();
    }
    bench::JoinPeer(receiver, report);
    return bench::SecondsSince(start);
}

double BytesPerSecond(const std::shared_ptr<FolderKey>& folder, const std::vector<uint8_t>& payload,
                      const Plan& plan) {
    return static_cast<double>(plan.total()) / SendOnce(folder, payload, plan);
}

void RunTransfer(benchmark::State& state, int streams, uint64_t per_stream,
                 const std::vector<std::string>& iperf3_args) {
    auto folder = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    if (folder == nullptr) std::abort();
    const std::vector<uint8_t> payload = bench::MakePayload(kWriteSize);
    const Plan tunnel{streams, per_stream, true};
    const Plan stack{1, tunnel.total(), false};
    double ours = 0;
    double theirs = 0;
    // Alternated, so that a busy spell of the machine hits both alike.
    for (auto _ : state) {
        ours += BytesPerSecond(folder, payload, tunnel);
        theirs += BytesPerSecond(folder, payload, stack);
    }
    const double n = static_cast<double>(state.iterations());
    ours /= n;
    theirs /= n;
    state.SetBytesProcessed(static_cast<int64_t>(tunnel.total()) * state.iterations());
    state.counters["tunnel_GBps"] = ours / 1e9;
    state.counters["stack_GBps"] = theirs / 1e9;
    state.counters["stack_ratio"] = ours / theirs;
    bench::ReportIperf3(state, ours, iperf3_args, "iperf3_ratio");
}

void BM_TunnelOneStreamGiB(benchmark::State& state) {
    RunTransfer(state, 1, kGiB, {"-n", "1G"});
}

void BM_TunnelSixteenStreams64MiB(benchmark::State& state) {
    RunTransfer(state, 16, 64 << 20, {"-P", "16", "-t", "3"});
}

// ---------------------------------------------------------------------------
// Idle memory

size_t HeapInUse() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

void BM_IdleTunnelMemory(benchmark::State& state) {
    constexpr int kTunnels = 32;
    constexpr int kStreams = 1000;
    auto folder = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    for (auto _ : state) {
        MessageLoop loop;
        auto context = bench::MakeEncryptedContext(loop, folder);
        NetworkThread network;
        network.Start();
        std::atomic<uint64_t> flushed{0};
        std::vector<TunnelConnection*> accepted;
        std::vector<TunnelConnection*> connecting;
        std::vector<std::shared_ptr<TunnelledSocket>> streams;
        auto on_loop = [&](std::function<void()> task) {
            std::promise<void> done;
            loop.config->Post([&] {
                task();
                done.set_value();
            });
            done.get_future().wait();
        };
        auto wait_for = [&](std::function<bool()> check) {
            for (;;) {
                bool ok = false;
                on_loop([&] { ok = check(); });
                if (ok) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        const uint16_t port = bench::ListenEncrypted(network, loop, context, [&](DataPipe* stack) {
            TunnelConnection* tunnel = MakeTunnel(loop, context, kReceiver, kSender, stack);
            tunnel->SetIncomingStreamCallback(
                [&](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                    streams.push_back(stream);
                });
            accepted.push_back(tunnel);
        });
        // Everything idle: the tunnels' and the stacks' spare memory given
        // back, as the keep-alive tick does.
        auto settle = [&] {
            on_loop([&] {
                for (auto* tunnel : accepted) tunnel->ConnectionIdle();
                for (auto* tunnel : connecting) tunnel->ConnectionIdle();
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            on_loop([] {});
        };
        settle();
        const size_t before = HeapInUse();
        on_loop([&] {
            for (int i = 0; i < kTunnels; ++i)
                connecting.push_back(
                    MakeTunnel(loop, context, kSender, kReceiver,
                               bench::ConnectEncrypted(network, loop, context, folder, kReceiver,
                                                       port, &flushed)));
        });
        wait_for([&] {
            if (accepted.size() < kTunnels) return false;
            for (auto* tunnel : connecting)
                if (tunnel->state() != DataPipe::OPEN) return false;
            return true;
        });
        // One packet each way, so that every handshake is done.
        on_loop([&] {
            for (auto* tunnel : connecting) {
                auto stream = std::make_shared<TunnelledSocket>(loop.config, context);
                tunnel->OpenStream(stream);
                stream->Send(ArenaSpan::CopyOf("x", 1));
                streams.push_back(stream);
            }
        });
        wait_for([&] { return streams.size() == 2 * kTunnels; });
        on_loop([&] {
            for (auto& stream : streams) stream->Close();
            streams.clear();
        });
        settle();
        const size_t with_tunnels = HeapInUse();
        on_loop([&] {
            for (int i = 0; i < kStreams; ++i) {
                auto stream = std::make_shared<TunnelledSocket>(loop.config, context);
                connecting[0]->OpenStream(stream);
                stream->Send(ArenaSpan::CopyOf("y", 1));
                streams.push_back(stream);
            }
        });
        wait_for([&] { return streams.size() == 2 * kStreams; });
        on_loop([&] {
            for (auto& stream : streams) stream->received().Clear();
        });
        settle();
        const size_t with_streams = HeapInUse();
        state.counters["bytes_per_idle_tunnel"] =
            static_cast<double>(with_tunnels - before) / (2 * kTunnels);
        state.counters["bytes_per_idle_stream"] =
            static_cast<double>(with_streams - with_tunnels) / (2 * kStreams);
        on_loop([&] {
            for (auto& stream : streams) stream->Close();
            streams.clear();
            for (auto* list : {&accepted, &connecting}) {
                for (auto* tunnel : *list) {
                    tunnel->Close();
                    context->connection_pool->AddCleanup(tunnel);
                }
                list->clear();
            }
        });
        context->connection_pool->StopCleanupThread();
        network.Stop();
    }
}

}  // namespace

BENCHMARK(BM_TunnelOneStreamGiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TunnelSixteenStreams64MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_IdleTunnelMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
