// 1 GiB through a pair of connected encryption pipes, as two devices in one
// process would send it: TLS with pre-shared keys and SRP with its
// counter-mode stream. Each run also times `openssl speed -evp aes-128-gcm`
// at 16 KiB blocks, the strongest standard tool doing the cipher work of the
// TLS pair, and reports the pair's rate per core of CPU time it used against
// it (vs_openssl_per_core).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/encrypt_handler_factory.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/sync_discovery.h"

namespace {

// A whole number of writes makes up the total: 2^30 / 65536 = 16384, so the written count in
// RunPair ends exactly at kTotal.
constexpr uint64_t kTotal = uint64_t{1} << 30;
constexpr size_t kWriteSize = 64 * 1024;
// Plaintext written but not yet received, at most.
constexpr uint64_t kInFlight = 64 << 20;

// The socket stand-in: keeps what the pipe above writes until the loop hands
// it to the other end.
class LinkBottom : public DataPipe {
public:
    LinkBottom() : DataPipe(SockAddr::FromIPv4(0x7F000001, 4000), TRANSPORT_TCP, false) {}
    // Accepts every span and takes it over by moving, so there is no back pressure from below; the
    // kInFlight window in RunPair is what bounds the queue.
    bool Write(DataPipe* /*source*/, ArenaSpan& span) override {
        out.push_back(std::move(span));
        return true;
    }
    std::deque<ArenaSpan> out;
};

class CountingTop : public DataPipe {
public:
    void DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) override { received += span.size(); }
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override {
        // Sticky, so a failure is still seen when RunPair checks after a round of deliveries.
        failed = failed || state >= FAILED;
        DataPipe::DataPipeOnState(source, state, error);
    }
    uint64_t received = 0;
    bool failed = false;
};

// One end of the link. It has no destructor: the layers are raw pointers that the teardown in
// RunPair has to take down.
struct End {
    CountingTop* top = new CountingTop();
    EncryptHandlerPipe* pipe;
    LinkBottom* bottom = new LinkBottom();
    // A null handler makes this the accepting end, whose encryption is chosen from the first bytes
    // that arrive.
    End(const std::shared_ptr<RunContext>& context, std::unique_ptr<EncryptHandler> handler,
        const std::shared_ptr<DataPipeThreadConfig>& config)
        : pipe(new EncryptHandlerPipe(context, std::move(handler), config)) {
        pipe->SetLower(bottom);
        top->SetLower(pipe);
    }
};

// User plus system time of the whole process, so the pool's worker threads count as well as the
// calling one.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Bytes per second of `openssl speed -evp aes-128-gcm` at 16 KiB on one core.
double OpensslGcmRate() {
    bench::TempDir dir;
    const std::string output = dir.Path() + "/speed.txt";
    const pid_t pid = bench::StartTool(
        {"openssl", "speed", "-evp", "aes-128-gcm", "-bytes", "16384", "-seconds", "2"},
        output.c_str());
    if (pid < 0) std::abort();
    int status = 0;
    // The output is read only after the tool has ended, when the file is complete.
    waitpid(pid, &status, 0);
    std::ifstream in(output);
    std::string line;
    double rate = 0;
    while (std::getline(in, line)) {
        if (line.rfind("AES-128-GCM", 0) != 0 && line.rfind("aes-128-gcm", 0) != 0) continue;
        std::istringstream words(line);
        std::string name, value;
        words >> name >> value;
        // stod stops at the unit suffix: "5000000.00k" gives 5000000, times 1000 is 5e9 bytes per
        // second.
        rate = std::stod(value) * 1000;  // the figures are in 1000s of bytes
    }
    // With no matching line the rate is still 0, and a ratio against it would mean nothing.
    if (rate <= 0) std::abort();
    return rate;
}

// The calling thread plays the message thread for both ends: it writes at the client, runs
// completed jobs and carries ciphertext between the two bottoms until the server's top has counted
// kTotal bytes.
void RunPair(benchmark::State& state, bool srp) {
    auto pool = std::make_shared<WorkerPool>(2);
    // The loop sleeps until a job completes, as the message thread would.
    std::mutex mutex;
    std::condition_variable woken;
    bool completed = false;
    const uint32_t queue = pool->RegisterCompletionQueue([&] {
        std::lock_guard<std::mutex> lock(mutex);
        completed = true;
        woken.notify_one();
    });
    auto context = std::make_shared<RunContext>();
    context->worker_pool = pool;
    context->discovery = std::make_shared<SyncDiscovery>();
    auto config = std::make_shared<DataPipeThreadConfig>();
    config->GetCompletionQueue = [queue] { return static_cast<int32_t>(queue); };
    config->IsRunning = [] { return true; };
    auto folder = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    // Has to come before any transfer, since the accepting end finds the folder through discovery.
    context->discovery->RegisterShare(folder);
    PeerID peer;
    peer.bytes[0] = srp ? 0x10 : 0x20;  // an old peer gets SRP
    std::vector<uint8_t> payload(kWriteSize);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 131);

    double seconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        End client(context, CreateEncryptHandler(context, folder, peer, true, 0), config);
        End server(context, nullptr, config);
        // Both clocks start after the ends are built but before any bytes are carried across, so
        // the handshake exchange is timed and the teardown is not.
        const double cpu_start = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        uint64_t written = 0;
        while (server.top->received < kTotal) {
            // Before anything arrives this lets 64 MiB / 64 KiB = 1024 writes through; later
            // rounds top the window up as the server receives.
            while (written < kTotal && written - server.top->received < kInFlight) {
                // The span points into payload without copying, so payload must stay alive and
                // unchanged while writes are under way.
                ArenaSpan span = ArenaSpan::Borrow(payload.data(), payload.size());
                client.pipe->Write(client.top, span);
                written += payload.size();
            }
            pool->ProcessCompleted(queue);
            bool moved = false;
            // Delivering to one end can queue replies only on that end's own bottom, so the front
            // popped here is still the span just delivered.
            while (!client.bottom->out.empty()) {
                server.pipe->DataPipeOnData(server.bottom, std::move(client.bottom->out.front()));
                client.bottom->out.pop_front();
                moved = true;
            }
            while (!server.bottom->out.empty()) {
                client.pipe->DataPipeOnData(client.bottom, std::move(server.bottom->out.front()));
                server.bottom->out.pop_front();
                moved = true;
            }
            // A failed end would never bring the count to kTotal, and the loop would spin forever.
            if (client.top->failed || server.top->failed) std::abort();
            if (!moved) {
                std::unique_lock<std::mutex> lock(mutex);
                // A completion that came after ProcessCompleted has already set the flag, so the
                // wait returns at once instead of missing it; the 1 ms limit bounds the sleep
                // otherwise.
                woken.wait_for(lock, std::chrono::milliseconds(1), [&] { return completed; });
                completed = false;
            }
        }
        seconds += bench::SecondsSince(start);
        cpu += CpuSeconds() - cpu_start;
        for (End* end : {&client, &server}) {
            end->top->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
            while (end->pipe->HasPendingJobs()) pool->ProcessCompleted(queue);
            DataPipe::CleanupList cleanups;
            DataPipe::Stack stop;
            end->pipe->StopStackWorkers(cleanups, stop);
            while (!stop.empty()) {
                stop.progress = false;
                // Copied out before the call because the loop never pops: the step itself changes
                // the stack it is stored in.
                DataPipe::Stack::Step step = stop.steps.back();
                step();
                // A step without progress is waiting for a job, so completions are run before it
                // is tried again.
                if (!stop.progress) pool->ProcessCompleted(queue);
            }
            end->top->Close();
            delete end->top;
            // Run last, once the workers have stopped and the top is gone.
            for (auto& cleanup : cleanups) cleanup();
        }
    }
    context->discovery->UnregisterShare(folder);
    // Workers stop before the queue is unregistered, as its callback uses the mutex and flag local
    // to this function.
    pool->Stop();
    pool->UnregisterCompletionQueue(queue);

    // Measured after the pool has stopped, so the tool does not compete with the pair for cores.
    const double openssl = OpensslGcmRate();
    const double rate = static_cast<double>(kTotal) * state.iterations() / seconds;
    // For one iteration taking 2 s and 5 s of CPU: 512 MiB/s, 2.5 cores used, 204.8 MiB/s per
    // core. The CPU time covers both encrypting and decrypting.
    const double per_core = static_cast<double>(kTotal) * state.iterations() / cpu;
    state.counters["MiB_per_s"] = rate / (1 << 20);
    state.counters["cores_used"] = cpu / seconds;
    state.counters["MiB_per_s_per_core"] = per_core / (1 << 20);
    state.counters["openssl_gcm16k_MiB_per_s"] = openssl / (1 << 20);
    state.counters["vs_openssl_per_core"] = per_core / openssl;
    state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
}

void BM_PskPair(benchmark::State& state) {
    RunPair(state, false);
}
void BM_SrpPair(benchmark::State& state) {
    RunPair(state, true);
}

// Real time, because much of the work can run on pool threads that the calling thread's CPU time
// would leave out.
BENCHMARK(BM_PskPair)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SrpPair)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
