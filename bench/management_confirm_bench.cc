// Confirmed messages over the agent's connection: 10,000 messages of the
// size of an events batch, each asking for a delivery confirmation, sent by
// the management client over its TLS connection to the tests' management
// server, which confirms each at once; the time until the last confirmation
// came back. Beside it, in the same run, `openssl s_client` moving the same
// frames to `openssl s_server` on loopback (one way only, so the reference
// does less than the agent). Printed: both rates in messages per second and
// their ratio, ours over theirs (aim: at least 0.5).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bench/bench_reference.h"
#include "sync/core/core_lock.h"
#include "sync/management/managed_client.h"
#include "sync/management/tls_management_connector.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/dns_resolver.h"
#include "sync/net/network_thread.h"
#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/core_threads.h"
#include "tests/management/test_management_server.h"

namespace {

constexpr int kMessages = 10000;

// A core with its message thread and its network thread, as the agent runs
// in one.
class AgentCore : public CoreThreads {
public:
    AgentCore() : CoreThreads(Hooks(), std::make_shared<WorkerPool>(*ProcessGeneralSettings())) {
        context->connection_pool = std::make_shared<ConnectionPool>();
        context->connection_pool->Enable(true);
        context->network_thread = std::make_shared<NetworkThread>(std::make_shared<DnsResolver>());
        context->network_thread->Start();
        config = DataPipeThreadConfig::ForMessageThread(thread);
        std::shared_ptr<WorkerPool> workers = pool;
        config->GetCompletionQueue = [workers] { return workers->GetDefaultCompletionQueue(); };
    }
    ~AgentCore() {
        context->connection_pool->StopCleanupThread();
        context->network_thread->Stop();
    }
    static ZuveZoruzedOruruv::Hooks Hooks() {
        ZuveZoruzedOruruv::Hooks hooks;
        hooks.clock = [] {
            SetCachedSteadySeconds(GetSteadySeconds());
            return GetCachedSteadySeconds();
        };
        return hooks;
    }
    void RunOnThread(const std::function<void()>& call) {
        if (!Run(call)) std::abort();
    }
    std::shared_ptr<DataPipeThreadConfig> config;
};

// An events batch of a few records, as the uploader sends them.
BencodedDict MakeBatch() {
    BencodedDict batch;
    batch.SetText("m", "events");
    BencodedList* events = batch.AddList("events")->AsList();
    for (int i = 0; i < 3; ++i) {
        BencodedDict* event = events->AppendDict();
        event->SetInt64("type", 32);
        event->SetInt64("level", 5);
        event->SetText("message", "Added file \"report-" + std::to_string(i) + ".pdf\"");
        event->SetText("source", "Projects");
    }
    return batch;
}

bool WaitFor(const std::function<bool()>& done, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// Whether something listens on 127.0.0.1:port, from the kernel's table: a
// probe connection would take s_server's only accept.
bool ConfirmBenchListening(int port) {
    char wanted[32];
    snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

// Seconds for s_client to move the frames file to s_server, counted until
// the server has written every byte out; a negative figure when the
// reference never moved them all.
double OpensslSeconds(const std::string& dir, const management_test::ServerCertificate& certificate,
                      const std::string& frames, off_t bytes) {
    const std::string port = std::to_string(40000 + getpid() % 20000);
    const std::string out = dir + "/received";
    const pid_t server = fork();
    if (server == 0) {
        // Its own group, so that the pipeline goes as a whole; its input
        // stays open, or it stops reading when it sees the end of it.
        setpgid(0, 0);
        execlp("sh", "sh", "-c",
               ("sleep 600 | openssl s_server -quiet -naccept 1 -accept 127.0.0.1:" + port +
                " -cert " + certificate.cert_path + " -key " + certificate.key_path + " > " + out +
                " 2>/dev/null")
                   .c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // A loaded machine may take longer than a fixed pause to start it.
    WaitFor([&] { return ConfirmBenchListening(std::stoi(port)); }, 30);
    const auto start = std::chrono::steady_clock::now();
    const pid_t client = fork();
    if (client == 0) {
        execlp("sh", "sh", "-c",
               ("exec openssl s_client -quiet -connect 127.0.0.1:" + port + " < " + frames +
                " > /dev/null 2>&1")
                   .c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    const bool moved = WaitFor(
        [&] {
            struct stat info {};
            return stat(out.c_str(), &info) == 0 && info.st_size >= bytes;
        },
        120);
    const double seconds = moved ? bench::SecondsSince(start) : -1;
    kill(client, SIGTERM);
    kill(-server, SIGTERM);
    waitpid(client, nullptr, 0);
    waitpid(server, nullptr, 0);
    return seconds;
}

void BM_ConfirmedMessages(benchmark::State& state) {
    bench::TempDir dir;
    const management_test::ServerCertificate certificate =
        management_test::MakeServerCertificate(dir.Path(), "server");
    management_test::TestManagementServer server;
    if (!server.Start(certificate)) {
        state.SkipWithError("the management server did not start");
        return;
    }
    server.SetAutoConfirm(true);
    AgentCore core;
    std::shared_ptr<ManagedClient> client;
    core.RunOnThread([&] {
        ManagedClient::Services services;
        services.connector = std::make_shared<TlsManagementConnector>(core.context, core.config);
        client = std::make_shared<ManagedClient>(core.context, std::move(services));
        auto config = std::make_shared<ManagementServerConfig>();
        config->host = server.address();
        client->Init(nullptr, config);
        client->CheckConnection(true);
    });
    if (!server.Expect("id", 30)) {
        state.SkipWithError("no registration reached the server");
        return;
    }
    server.Approve();
    const auto connected = [&] {
        bool yes = false;
        core.RunOnThread([&] { yes = client->GetState() == ManagedClient::kConnected; });
        return yes;
    };
    if (!WaitFor(connected, 30)) {
        state.SkipWithError("the agent was not approved");
        return;
    }
    const BencodedDict batch = MakeBatch();
    double ours = 0;
    std::atomic<int> confirmed{0};
    std::atomic<int> lost{0};
    for (auto _ : state) {
        confirmed = 0;
        const auto start = std::chrono::steady_clock::now();
        core.RunOnThread([&] {
            for (int i = 0; i < kMessages; ++i)
                client->SendWithConfirmation(
                    batch, [&](const BencodedDict*) { ++confirmed; }, [&] { ++lost; });
        });
        if (!WaitFor([&] { return confirmed.load() + lost.load() >= kMessages; }, 300)) {
            state.SkipWithError("confirmations did not come back");
            return;
        }
        ours = bench::SecondsSince(start);
    }
    core.RunOnThread([&] {
        client->Disconnect("done");
        client.reset();
    });
    server.Stop();
    if (lost.load() > 0) {
        state.SkipWithError("a confirmation timed out");
        return;
    }

    // The same frames as the agent wrote them, for the reference to move.
    std::string text;
    for (const minijson::Value& message : server.All()) {
        if (message["m"].text != "events") continue;
        text = minijson::ToText(message);
        break;
    }
    const std::string frames = dir.Path() + "/frames";
    {
        std::ofstream out(frames, std::ios::binary);
        std::string frame(4, '\0');
        for (int i = 0; i < 4; ++i)
            frame[static_cast<size_t>(i)] = static_cast<char>(text.size() >> (24 - 8 * i));
        frame += text;
        for (int i = 0; i < kMessages; ++i) out << frame;
    }
    const off_t bytes = static_cast<off_t>((text.size() + 4) * kMessages);
    const double theirs = OpensslSeconds(dir.Path(), certificate, frames, bytes);
    if (theirs <= 0) {
        state.SkipWithError("the openssl reference did not move the frames");
        return;
    }
    state.counters["msgs_per_s"] = kMessages / ours;
    state.counters["openssl_msgs_per_s"] = kMessages / theirs;
    state.counters["ratio"] = theirs / ours;
}

BENCHMARK(BM_ConfirmedMessages)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
