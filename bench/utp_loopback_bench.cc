// 1 GiB over one encrypted UDP stream on loopback, once for each engine
// generation, as two devices of one folder would send it: on the sending
// side a protocol stand-in over the encryption pipe (the folder's key), the
// message-thread half of the hop, the events-loop half and the stream over
// the engine of a UDP socket manager; on the receiving side another manager
// with the program's engines, whose accepted streams get the encryption
// their first bytes choose. The two ends run in two processes, as two peers
// do. Each iteration's time includes building the stacks and the connection.
//
// Alongside, in the same run: the same transfer over the encrypted TCP path
// (`tcp_GBps`, and `tcp_ratio`, ours over it) and iperf3 on loopback
// (`iperf3_GBps` and `iperf3_ratio`), left out with a message when iperf3 is
// missing or failed. The lossy veth variant needs network namespaces and is
// not part of this run. The engines take their rates from the general
// settings at their defaults, as after a first start: the second
// generation's cubic controller then sends at most "net.utp2_max_rate",
// 120 MiB/s.
//
// `BM_UtpIdleConnectionBytes`: the resident memory that each of 200 idle
// encrypted streams costs the side that opened them, beside the same over
// TCP (measured after the engine's run in the same process, so its figure
// may reuse memory that run freed).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_reference.h"
#include "bench/encrypted_stack.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/connection_pool.h"
#include "sync/net/listen_socket.h"
#include "sync/net/network_thread.h"
#include "sync/net/udp_socket_manager.h"
#include "sync/net/udp_stream_socket.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_access.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/utp/utp3_context.h"
#include "sync/utp/utp_older_engines.h"
#include "tests/net/message_loop.h"

namespace {

using pipetest::MessageLoop;

// Where the receiving peer listens: 127.0.0.1, or the IPv4 address in
// VUDI_BENCH_PEER_ADDR when utp_lossy_veth.sh runs the two ends in two
// network namespaces (the receiver's named by VUDI_BENCH_PEER_NETNS).
uint32_t PeerAddress() {
    const char* text = getenv("VUDI_BENCH_PEER_ADDR");
    in_addr parsed{};
    if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return 0x7F000001;
    return ntohl(parsed.s_addr);
}

bool AcrossNamespaces() {
    return PeerAddress() != 0x7F000001;
}

// The sending side's own address: any, once the peer is not on loopback.
uint32_t OwnAddress() {
    return AcrossNamespaces() ? 0 : 0x7F000001;
}

// A receiver of the lossy run moves into the peer's network namespace
// before it opens a socket.
void EnterPeerNamespace() {
    const char* name = getenv("VUDI_BENCH_PEER_NETNS");
    if (name == nullptr) return;
    const std::string path = std::string("/var/run/netns/") + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        perror(path.c_str());
        _exit(1);
    }
    ::close(fd);
}

constexpr uint64_t kTotal = uint64_t{1} << 30;
constexpr size_t kWriteSize = 256 * 1024;
constexpr uint64_t kInFlight = 16 << 20;

// Counts the ciphertext the engine took.
class CountingStream : public UDPStreamSocket {
public:
    CountingStream(const SockAddr& to, TRANSPORT transport, std::atomic<uint64_t>* taken)
        : UDPStreamSocket(to, transport, nullptr, false, false), taken_(taken) {}
    bool Write(DataPipe* source, ArenaSpan& span) override {
        const uint64_t before = span.size();
        const bool whole = UDPStreamSocket::Write(source, span);
        taken_->fetch_add(before - span.size(), std::memory_order_relaxed);
        return whole;
    }

private:
    std::atomic<uint64_t>* taken_;
};

std::unique_ptr<UDPSocketManager> MakeManager(const std::shared_ptr<RunContext>& context) {
    context->settings->Set<bool>(TS_net_enable_utp3, true);
    return std::make_unique<UDPSocketManager>(
        context->settings,
        std::make_shared<Utp3::EnginesWithUtp3>(std::make_shared<OlderUtpEngines>()),
        std::make_shared<UdpShared>());
}

[[noreturn]] void RunUdpReceiver(int report, const std::shared_ptr<FolderKey>& folder) {
    bench::PeerProcess peer(folder);
    const int arrived_fd = peer.arrived[1];
    auto manager = MakeManager(peer.context);
    auto config = peer.loop.config;
    manager->SetIncoming(
        config, std::make_shared<IncomingEncryptionTriage>(
                    peer.context, config, [config, arrived_fd](std::unique_ptr<DataPipe> stack) {
                        DataPipe* top = stack.release();
                        config->Post([top, arrived_fd] {
                            // Lives until the process ends.
                            auto* counting = new bench::CountingTop(arrived_fd, kTotal);
                            counting->SetLower(top);
                        });
                    }));
    if (manager->StartListening(SockAddr::FromIPv4(PeerAddress(), 0)) != 0) _exit(1);
    peer.Serve(report, static_cast<uint16_t>(manager->GetBoundPort()));
}

[[noreturn]] void RunTcpReceiver(int report, const std::shared_ptr<FolderKey>& folder) {
    bench::PeerProcess peer(folder);
    const int arrived_fd = peer.arrived[1];
    const uint16_t port = bench::ListenEncrypted(
        peer.network, peer.loop, peer.context,
        [arrived_fd](DataPipe* stack) {
            auto* top = new bench::CountingTop(arrived_fd, kTotal);
            top->SetLower(stack);
        },
        PeerAddress());
    peer.Serve(report, port);
}

// Forks the receiving peer of `transport`; its process id, with the pipe
// from it in *report and the port it listens on in *port.
pid_t StartReceiver(TRANSPORT transport, const std::shared_ptr<FolderKey>& folder, int* report,
                    uint16_t* port) {
    const pid_t receiver = bench::ForkPeer(
        [&](int to_parent) {
            EnterPeerNamespace();
            if (transport != TRANSPORT_TCP) RunUdpReceiver(to_parent, folder);
            RunTcpReceiver(to_parent, folder);
        },
        report);
    if (!bench::ReadFull(*report, port, sizeof(*port))) std::abort();
    return receiver;
}

// A sending stack encrypted with the folder's key, connecting to the
// loopback port over `transport`; its top layer. `taken` counts the
// ciphertext the stream took.
DataPipe* ConnectSender(TRANSPORT transport, NetworkThread& network, UDPSocketManager* manager,
                        const MessageLoop& loop, const std::shared_ptr<RunContext>& context,
                        const std::shared_ptr<FolderKey>& folder, const PeerID& peer, uint16_t port,
                        std::atomic<uint64_t>* taken) {
    auto* sender = new DataPipe(loop.config);
    if (transport == TRANSPORT_TCP) {
        sender->SetLower(bench::ConnectEncrypted(network, loop, context, folder, peer, port, taken,
                                                 PeerAddress()));
        return sender;
    }
    auto* encryption = new EncryptHandlerPipe(
        context, CreateEncryptHandler(context, folder, peer, true, EncryptHandler::kRoleConnecting),
        loop.config);
    auto* upper = new DataPipeMessageThread(loop.config);
    auto* hop = new DataPipeUdpThread(manager);
    upper->SetLower(hop);
    encryption->SetLower(upper);
    sender->SetLower(encryption);
    const SockAddr to = SockAddr::FromIPv4(PeerAddress(), port);
    manager->PostTask([manager, hop, to, transport, taken] {
        auto* stream = new CountingStream(to, transport, taken);
        hop->SetLower(stream);
        stream->Connect(manager, to, transport);
    });
    return sender;
}

// One transfer over `transport`; seconds it took.
double SendOnce(TRANSPORT transport, const std::shared_ptr<FolderKey>& folder,
                const std::vector<uint8_t>& payload) {
    const auto start = std::chrono::steady_clock::now();
    int report = -1;
    uint16_t port = 0;
    const pid_t receiver = StartReceiver(transport, folder, &report, &port);
    {
        std::atomic<uint64_t> taken{0};
        uint64_t written = 0;
        DataPipe* top = nullptr;
        auto pump = [&] {
            if (top == nullptr) return;
            while (written < kTotal &&
                   written < taken.load(std::memory_order_relaxed) + kInFlight) {
                ArenaSpan span = ArenaSpan::Borrow(payload.data(), payload.size());
                top->lower()->Write(top, span);
                written += payload.size();
            }
        };
        MessageLoop loop(pump);
        auto context = bench::MakeEncryptedContext(loop, folder);
        NetworkThread network;
        network.Start();
        std::unique_ptr<UDPSocketManager> manager;
        PeerID peer;
        peer.bytes[0] = 0x20;
        if (transport != TRANSPORT_TCP) {
            manager = MakeManager(context);
            if (manager->StartListening(SockAddr::FromIPv4(OwnAddress(), 0)) != 0) std::abort();
        }
        DataPipe* sender = ConnectSender(transport, network, manager.get(), loop, context, folder,
                                         peer, port, &taken);
        loop.config->Post([&] { top = sender; });
        char done = 0;
        if (!bench::ReadFull(report, &done, 1)) std::abort();
        bench::ReleaseSender(loop, context, [&] {
            top = nullptr;
            sender->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
            return sender;
        });
        if (manager) manager->Close();
        network.Stop();
    }
    bench::JoinPeer(receiver, report);
    return bench::SecondsSince(start);
}

// The argument is the engine generation's transport.
void BM_UtpEncryptedLoopbackGiB(benchmark::State& state) {
    // The engines' rates come from the general settings: the values of a
    // fresh start, as a program that loaded its settings has them.
    setting_access::ForEachSetting([](uint32_t id, SettingEntry&) { ApplySettingDefault(id); });
    const auto transport = static_cast<TRANSPORT>(state.range(0));
    auto folder = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    if (folder == nullptr) std::abort();
    const std::vector<uint8_t> payload = bench::MakePayload(kWriteSize);
    double seconds = 0;
    double tcp_seconds = 0;
    for (auto _ : state) {
        seconds += SendOnce(transport, folder, payload);
        state.PauseTiming();
        tcp_seconds += SendOnce(TRANSPORT_TCP, folder, payload);
        state.ResumeTiming();
    }
    const double ours = static_cast<double>(kTotal) * state.iterations() / seconds;
    const double tcp = static_cast<double>(kTotal) * state.iterations() / tcp_seconds;
    state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
    state.counters["GBps"] = ours / 1e9;
    state.counters["tcp_GBps"] = tcp / 1e9;
    state.counters["tcp_ratio"] = ours / tcp;
    // iperf3 runs on loopback only: across the namespaces it would need a
    // server in the peer's.
    if (!AcrossNamespaces()) bench::ReportIperf3(state, ours, {"-n", "1G"}, "iperf3_ratio");
}

// Resident bytes of this process.
uint64_t ResidentBytes() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) std::abort();
    unsigned long pages = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &pages, &resident);
    std::fclose(statm);
    if (read != 2) std::abort();
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

constexpr int kIdleConnections = 200;

// What an idle connection costs the side that opened it: `kIdleConnections`
// encrypted streams over `transport` to a peer process, their handshakes
// done and nothing flowing; the growth of this process's resident memory
// per connection, beside the same over the encrypted TCP path.
double IdleBytesPerConnection(TRANSPORT transport, const std::shared_ptr<FolderKey>& folder) {
    int report = -1;
    uint16_t port = 0;
    const pid_t receiver = StartReceiver(transport, folder, &report, &port);
    double per_connection = 0;
    {
        std::atomic<uint64_t> taken{0};
        MessageLoop loop([] {});
        auto context = bench::MakeEncryptedContext(loop, folder);
        NetworkThread network;
        network.Start();
        std::unique_ptr<UDPSocketManager> manager;
        if (transport != TRANSPORT_TCP) {
            manager = MakeManager(context);
            if (manager->StartListening(SockAddr::FromIPv4(OwnAddress(), 0)) != 0) std::abort();
        }
        // Threads and first buffers of the engine are not the connections'.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint64_t before = ResidentBytes();
        std::vector<DataPipe*> senders;
        for (int i = 0; i < kIdleConnections; ++i) {
            PeerID peer;
            peer.bytes[0] = 0x20;
            peer.bytes[1] = static_cast<uint8_t>(i);
            senders.push_back(ConnectSender(transport, network, manager.get(), loop, context,
                                            folder, peer, port, &taken));
        }
        // Handshakes done, the streams' first timers run, and nothing more.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const uint64_t after = ResidentBytes();
        per_connection = static_cast<double>(after > before ? after - before : 0) /
                         static_cast<double>(kIdleConnections);
        bench::ReleaseSender(loop, context, [&]() -> DataPipe* {
            for (size_t i = 1; i < senders.size(); ++i) {
                senders[i]->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
                context->connection_pool->AddCleanup(senders[i]);
            }
            senders[0]->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
            return senders[0];
        });
        if (manager) manager->Close();
        network.Stop();
    }
    kill(receiver, SIGKILL);
    ::close(report);
    int status = 0;
    waitpid(receiver, &status, 0);
    return per_connection;
}

// The argument is the engine generation's transport.
void BM_UtpIdleConnectionBytes(benchmark::State& state) {
    const auto transport = static_cast<TRANSPORT>(state.range(0));
    setting_access::ForEachSetting([](uint32_t id, SettingEntry&) { ApplySettingDefault(id); });
    auto folder = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    if (folder == nullptr) std::abort();
    double ours = 0;
    double tcp = 0;
    for (auto _ : state) {
        ours += IdleBytesPerConnection(transport, folder);
        state.PauseTiming();
        tcp += IdleBytesPerConnection(TRANSPORT_TCP, folder);
        state.ResumeTiming();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["KiB_per_connection"] = ours / runs / 1024;
    state.counters["tcp_KiB_per_connection"] = tcp / runs / 1024;
}

}  // namespace

BENCHMARK(BM_UtpEncryptedLoopbackGiB)
    ->ArgName("transport")
    ->Arg(TRANSPORT_UTP3)
    ->Arg(TRANSPORT_UTP2)
    ->Arg(TRANSPORT_UTP)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

BENCHMARK(BM_UtpIdleConnectionBytes)
    ->ArgName("transport")
    ->Arg(TRANSPORT_UTP3)
    ->Arg(TRANSPORT_UTP2)
    ->Arg(TRANSPORT_UTP)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
