// What the HTTP client costs against nginx on loopback: 1 GiB downloaded as
// 16 replies of 64 MiB over one kept connection of the connection pool, plain
// and over TLS, and 10,000 small replies on kept connections with the pool's
// requests in flight (8). Alongside, in the same run, curl does the same work
// against the same server: the 16 downloads on one connection, and the small
// requests with --parallel at the same width. `curl_MBps` / `curl_rps` are its
// figures and `ratio` ours over its (aims: at least 0.8 for the downloads,
// at least 1 for the small requests).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/http/http_connection_pool.h"
#include "sync/net/connection_pool.h"
#include "sync/net/dns_resolver.h"
#include "sync/net/network_thread.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "tests/http/http_test_servers.h"

namespace {

// Times an HTTP client against curl on the same local nginx server, and reports both rates and
// their ratio. Each benchmark builds a Setup, which writes the served files and starts the workers
// and the network thread, and then starts nginx on that directory. It sends its requests through a
// pool made from the Setup's context and afterwards runs curl on the same URLs. The two sides run
// one after the other, so they do not compete for the machine.
constexpr uint64_t kFileBytes = 64ull << 20;
constexpr int kDownloads = 16;
constexpr int kSmallRequests = 10000;
constexpr int kWidth = 8;

struct Setup {
    Setup() {
        httptest::Run("mkdir -p " + dir.Path() + "/www");
        std::string block(1 << 20, '\0');
        // Keeps the low byte of i * 7919 / 8, so the block is not one repeated value: i = 1 gives
        // 989, stored as 221, and i = 2 gives 1979, stored as 187. The same block is written 64
        // times to make the 64 MiB file.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7919 >> 3);
        std::FILE* file = std::fopen((dir.Path() + "/www/big.bin").c_str(), "wb");
        for (uint64_t written = 0; written < kFileBytes; written += block.size())
            std::fwrite(block.data(), 1, block.size(), file);
        std::fclose(file);
        httptest::WriteFile(dir.Path() + "/www/small.txt", "small reply");
        httptest::MakeTestCertificates(dir.Path());
        context->worker_pool = workers;
        context->connection_pool = std::make_shared<ConnectionPool>();
        context->connection_pool->Enable(true);
        context->network_thread = std::make_shared<NetworkThread>(std::make_shared<DnsResolver>());
        context->network_thread->Start();
        context->settings->Set<std::string>(TS_net_http_ca_file, dir.Path() + "/ca.pem");
        // Comes to 4, half of kWidth, while curl gets the whole of kWidth as --parallel-max.
        // Deriving both from one constant makes them change together.
        context->settings->Set<int>(TS_disk_worker_pool_size, kWidth / 2);
    }
    // Runs before any member is destroyed, so the threads are stopped while the context and the
    // worker pool still exist.
    ~Setup() {
        context->connection_pool->StopCleanupThread();
        context->network_thread->Stop();
        workers->Stop();
    }

    // Declared first and so destroyed last: the directory outlives the context and the workers.
    bench::TempDir dir;
    std::shared_ptr<WorkerPool> workers = std::make_shared<WorkerPool>(2);
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
};

// The figure covers the whole curl run, including starting the process.
double CurlSeconds(const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    bench::RunTool(args);
    return bench::SecondsSince(start);
}

void Download(benchmark::State& state, bool tls) {
    Setup setup;
    httptest::Nginx nginx(setup.dir.Path(), tls ? "server" : "");
    const std::string url = std::string(tls ? "https" : "http") +
                            "://localhost:" + std::to_string(nginx.port()) + "/big.bin";
    double ours = 0;
    for (auto _ : state) {
        auto pool = std::make_shared<HttpConnectionPool>(setup.context);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kDownloads; ++i) {
            HttpClientResponse response = pool->SendRequest(HttpRequest(HTTP_GET, url));
            // The size is checked as well as the error, so a short body cannot pass for a fast
            // download.
            if (response.error != 0 || response.body.size() != kFileBytes) {
                state.SkipWithError(("download failed: " + response.error_text).c_str());
                return;
            }
        }
        ours = bench::SecondsSince(start);
    }
    // curl gets the same CA file as the client. Each URL needs its own -o, and one process fetches
    // them all so that it can reuse its connection.
    std::vector<std::string> curl = {"curl", "-s", "--cacert", setup.dir.Path() + "/ca.pem"};
    for (int i = 0; i < kDownloads; ++i) {
        curl.push_back("-o");
        curl.push_back("/dev/null");
        curl.push_back(url);
    }
    const double theirs = CurlSeconds(curl);
    const double megabytes = static_cast<double>(kFileBytes * kDownloads) / (1 << 20);
    state.counters["MBps"] = megabytes / ours;
    state.counters["curl_MBps"] = megabytes / theirs;
    // Both sides move the same bytes, so dividing the times this way gives our rate over curl's:
    // 0.8 s for curl and 1.0 s for ours is 0.8.
    state.counters["ratio"] = theirs / ours;
}

void BM_DownloadPlain(benchmark::State& state) {
    Download(state, false);
}
void BM_DownloadTls(benchmark::State& state) {
    Download(state, true);
}

void BM_SmallRequests(benchmark::State& state) {
    Setup setup;
    httptest::Nginx nginx(setup.dir.Path());
    const std::string url = "http://localhost:" + std::to_string(nginx.port()) + "/small.txt";
    double ours = 0;
    for (auto _ : state) {
        auto pool = std::make_shared<HttpConnectionPool>(setup.context);
        std::promise<void> done;
        std::atomic<int> answered{0};
        std::atomic<int> failed{0};
        const auto start = std::chrono::steady_clock::now();
        // Queued beyond the in-flight limit; each completion starts the next.
        pool->thread().Post([&] {
            for (int i = 0; i < kSmallRequests; ++i) {
                pool->SendRequest(
                    HttpRequest(HTTP_GET, url),
                    [&](HttpClientResponse&& response) {
                        // Failures are counted before the answer is, so the count is complete when
                        // the last callback releases the waiter. A failed request still counts as
                        // answered, and only the increment that reaches kSmallRequests sets the
                        // promise, which may be set just once.
                        if (response.status != 200) ++failed;
                        if (++answered == kSmallRequests) done.set_value();
                    },
                    false);
            }
        });
        // The callbacks hold references to this iteration's locals, so the wait must end before
        // they go out of scope.
        done.get_future().wait();
        ours = bench::SecondsSince(start);
        if (failed.load() != 0) state.SkipWithError("small requests failed");
    }
    const std::string list = setup.dir.Path() + "/urls.txt";
    std::string lines;
    // One url and output pair per request goes into a config file, which keeps 10,000 of them off
    // the command line.
    for (int i = 0; i < kSmallRequests; ++i) lines += "url = \"" + url + "\"\noutput = /dev/null\n";
    httptest::WriteFile(list, lines);
    const double theirs = CurlSeconds(
        {"curl", "-s", "--parallel", "--parallel-max", std::to_string(kWidth), "-K", list});
    state.counters["rps"] = kSmallRequests / ours;
    state.counters["curl_rps"] = kSmallRequests / theirs;
    state.counters["ratio"] = theirs / ours;
}

// One iteration, because `ours` is overwritten by each pass rather than summed. Real time is used
// because the work happens on other threads and in curl's process, which this thread's CPU time
// would not show.
BENCHMARK(BM_DownloadPlain)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DownloadTls)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SmallRequests)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
