// What the network thread's TCP sockets cost on loopback: 1 GiB sent over
// one connection between two TcpSockets, each end on a network thread of its
// own in a process of its own as two peers would run (the sender refills its
// output as it drains, the receiver takes its input in pieces), and 10,000 short
// connections accepted and closed (a bounded number in flight, within the
// listener's backlog). Each iteration's time includes making and tearing down
// the network thread and its sockets.
//
// Alongside, in the same run: iperf3 on loopback for the same whole seconds
// as the 1 GiB transfer took (at least one), the strongest standard tool for
// the work; `iperf3_GBps` is its throughput and `ratio` ours over its. When
// iperf3 is not installed, or failed, the reference and the ratio are left
// out with a message that says which.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/net/listen_socket.h"
#include "sync/net/network_thread.h"
#include "sync/net/tcp_socket.h"
#include "sync/util/net/network_lock.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kTransferBytes = 1ull << 30;
constexpr uint64_t kRefillBelow = 1 << 20;
constexpr uint64_t kRefillPiece = 1 << 20;
constexpr size_t kPullPiece = 1 << 16;
constexpr int kShortConnections = 10000;
// Within the listener's backlog of 10.
constexpr int kInFlight = 8;
const SockAddr kLoopback = SockAddr::FromIPv4(0x7F000001, 0);

class Source : public TcpSocket {
public:
    Source(NetworkThread& network, const std::string& piece) : TcpSocket(network), piece_(piece) {}
    bool ProcessInput() override { return false; }
    void consume_output(size_t n) override {
        TcpSocket::consume_output(n);
        Refill();
    }
    void Refill() {
        while (queued_ < kTransferBytes && output_size() < kRefillBelow) {
            size_t n =
                static_cast<size_t>(std::min<uint64_t>(piece_.size(), kTransferBytes - queued_));
            write(piece_.data(), n);
            queued_ += n;
        }
    }

private:
    const std::string& piece_;
    uint64_t queued_ = 0;
};

// Takes its input in whole pieces, as a protocol takes whole messages (the
// last, shorter one at end of stream), and tells `arrived` once the whole
// transfer is in.
class Sink : public TcpSocket {
public:
    Sink(NetworkThread& network, int arrived) : TcpSocket(network), arrived_(arrived) {}
    bool ProcessInput() override {
        const bool ended = error() != 0;
        while (input_size() >= kPullPiece || (ended && input_size() != 0)) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(input_size(), kPullPiece));
            if (pullup(n) == nullptr) break;
            received_ += n;
        }
        if (received_ == kTransferBytes && !told_) {
            told_ = true;
            const char done = 'r';
            if (::write(arrived_, &done, 1) != 1) std::abort();
        }
        if (ended) close();
        return false;
    }

private:
    int arrived_;
    uint64_t received_ = 0;
    bool told_ = false;
};

// Accepted: goes once the peer has closed.
class ServerEnd : public TcpSocket {
public:
    ServerEnd(NetworkThread& network, std::atomic<int>* done) : TcpSocket(network), done_(done) {}
    ~ServerEnd() override { done_->fetch_add(1); }
    bool ProcessInput() override {
        if (error() != 0) close();
        return false;
    }

private:
    std::atomic<int>* done_;
};

// Closes as soon as it is connected.
class ClientEnd : public TcpSocket {
public:
    ClientEnd(NetworkThread& network, int* in_flight) : TcpSocket(network), in_flight_(in_flight) {}
    ~ClientEnd() override { --*in_flight_; }
    void OnConnected() override { close(); }
    bool ProcessInput() override {
        if (error() != 0) close();
        return false;
    }

private:
    int* in_flight_;
};

// Keeps the short connections coming, once per pass of the loop.
class Driver : public Socket {
public:
    Driver(NetworkThread& network, uint16_t port) : Socket(network), port_(port) {}
    void OnEvent(uint32_t) override {}
    uint32_t GetEventMask() override { return 0; }
    bool IsFinished() override { return false; }
    void OnLoopPass() override {
        while (in_flight_ < kInFlight && started_ < kShortConnections) {
            ++in_flight_;
            ++started_;
            SockAddr to = kLoopback;
            to.port = port_;
            (new ClientEnd(network(), &in_flight_))->connect(to);
        }
    }

private:
    uint16_t port_;
    int in_flight_ = 0;
    int started_ = 0;
};

bool RunOnNetwork(NetworkThread& network, std::function<void()> function) {
    std::atomic<bool> done{false};
    network.Post([&] {
        function();
        done.store(true);
    });
    while (!done.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return true;
}

uint16_t Listen(NetworkThread& network, ListenSocket::AcceptFunction accept) {
    uint16_t port = 0;
    RunOnNetwork(network, [&] {
        auto* listener = new ListenSocket(network, std::move(accept));
        if (!listener->Open(kLoopback)) std::abort();
        port = static_cast<uint16_t>(listener->get_local_port());
    });
    return port;
}

// The receiving peer, run in a forked child: writes its listening port to
// `report`, then one byte once the whole transfer has arrived and its network
// thread is torn down.
[[noreturn]] void RunReceiver(int report) {
    {
        int arrived[2];
        if (pipe2(arrived, O_CLOEXEC) != 0) _exit(1);
        NetworkThread receiving;
        receiving.Start();
        const int arrived_fd = arrived[1];
        uint16_t port = Listen(receiving, [&receiving, arrived_fd](int fd, const SockAddr&) {
            (new Sink(receiving, arrived_fd))->attach(fd);
        });
        if (write(report, &port, sizeof(port)) != sizeof(port)) _exit(1);
        char done = 0;
        if (!bench::ReadFull(arrived[0], &done, 1)) _exit(1);
        receiving.Stop();
        ::close(arrived[0]);
        ::close(arrived[1]);
    }
    const char done = 'd';
    _exit(write(report, &done, 1) == 1 ? 0 : 1);
}

void BM_OneConnectionGiB(benchmark::State& state) {
    const std::string piece(kRefillPiece, 'v');
    double seconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        {
            // The two ends in two processes, as two peers (and iperf3's
            // client and server) would run: the network lock is
            // process-wide, so two network threads of one process would take
            // turns instead of working at once.
            int report[2];
            if (pipe2(report, O_CLOEXEC) != 0) std::abort();
            const pid_t receiver = fork();
            if (receiver < 0) std::abort();
            if (receiver == 0) {
                ::close(report[0]);
                RunReceiver(report[1]);
            }
            ::close(report[1]);
            uint16_t port = 0;
            if (!bench::ReadFull(report[0], &port, sizeof(port))) std::abort();
            NetworkThread sending;
            sending.Start();
            RunOnNetwork(sending, [&] {
                auto* source = new Source(sending, piece);
                SockAddr to = kLoopback;
                to.port = port;
                source->connect(to);
                source->Refill();
            });
            char done = 0;
            if (!bench::ReadFull(report[0], &done, 1)) std::abort();
            sending.Stop();
            ::close(report[0]);
            int status = 0;
            waitpid(receiver, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
        }
        seconds += bench::SecondsSince(start);
    }
    const double ours = static_cast<double>(kTransferBytes) * state.iterations() / seconds;
    state.SetBytesProcessed(static_cast<int64_t>(kTransferBytes) * state.iterations());
    state.counters["GBps"] = ours / 1e9;
    int reference_seconds =
        std::max(1, static_cast<int>(std::lround(seconds / state.iterations())));
    const bench::ReferenceRun reference =
        bench::Iperf3LoopbackBytesPerSecond({"-t", std::to_string(reference_seconds)});
    if (!reference.ok()) {
        fprintf(stderr, "%s: the loopback reference is skipped\n", reference.Why().c_str());
        return;
    }
    state.counters["iperf3_GBps"] = reference.bytes_per_second / 1e9;
    state.counters["iperf3_seconds"] = reference_seconds;
    state.counters["ratio"] = ours / reference.bytes_per_second;
}

void BM_ShortConnections(benchmark::State& state) {
    for (auto _ : state) {
        NetworkThread network;
        network.Start();
        std::atomic<int> accepted_done{0};
        uint16_t port = Listen(network, [&network, &accepted_done](int fd, const SockAddr&) {
            (new ServerEnd(network, &accepted_done))->attach(fd);
        });
        RunOnNetwork(network, [&] { new Driver(network, port); });
        while (accepted_done.load() < kShortConnections)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        network.Stop();
    }
    state.counters["connections"] = kShortConnections;
    state.counters["per_second"] =
        benchmark::Counter(kShortConnections, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_OneConnectionGiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ShortConnections)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
