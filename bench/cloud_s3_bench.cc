// What the S3 requests cost against s3rver on loopback: one object of 1 GiB
// uploaded as a multipart upload of 16 MiB parts and read back by ranges, and
// 1,000 objects of 64 KiB put and read, 8 requests at a time (the blocking way
// on 8 threads for the big object, the futures for the small ones), read from
// and written to files as the cloud folders do. In the same run boto3 does
// the same work against the same server (bench/cloud_s3_boto3.py, its
// transfer manager at the same part size and width); `*_boto3_MBps` are its
// figures and `*_ratio` ours over its (aim: at least 1). The two take turns
// for VUDI_BENCH_ROUNDS rounds (3 unless set), each round opening with the
// other side; the figures are the medians over the rounds and the ratio the
// median of each round's own ratio, since the machines are shared and the
// load moves between two runs. `load` is the median one-minute load average
// at the rounds' starts.
//
// Needs node with s3rver installed (npm ci in tests/cloud/s3rver) and
// python3-boto3.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/cloud/s3/requests/s3_multipart_requests.h"
#include "sync/cloud/s3/requests/s3_object_requests.h"
#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/http/http_connection_pool.h"
#include "sync/net/connection_pool.h"
#include "sync/net/dns_resolver.h"
#include "sync/net/network_thread.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/util_helpers.h"

namespace {

// Times one S3 workload twice per round, once through the project's own S3 connection and once in
// a boto3 child process, against a local s3rver. Setup holds the threads, pools and temporary
// folder our side runs on, and S3rver owns the server process, which serves both sides. OurRun and
// Boto3Run each fill a Figures with elapsed seconds, one slot per round. Only when every round has
// succeeded are those seconds turned into rates and ratios; a failure on either side ends the
// benchmark with an error and no counters.
constexpr uint64_t kBigBytes = 1ull << 30;
constexpr uint64_t kPartBytes = 16ull << 20;
constexpr int kWidth = 8;
constexpr int kSmallCount = 1000;
constexpr uint64_t kSmallBytes = 64 << 10;

// What our side needs to run, brought up in the constructor and taken down in a set order. The
// HTTP pool starts empty: the benchmark makes it from `context` once the server is up, and keeps
// it here so that the destructor can let it go first.
struct Setup {
    Setup() {
        context->worker_pool = workers;
        context->connection_pool = std::make_shared<ConnectionPool>();
        context->connection_pool->Enable(true);
        context->network_thread = std::make_shared<NetworkThread>(std::make_shared<DnsResolver>());
        context->network_thread->Start();
        context->settings->Set<int>(TS_disk_worker_pool_size, kWidth / 2);
        RefreshCachedClocks();
    }
    // Goes from users to what they use: the HTTP pool is dropped while the network thread and the
    // workers still run, and only then are those stopped. The members go after this body, in
    // reverse order of declaration.
    ~Setup() {
        pool.reset();
        context->connection_pool->StopCleanupThread();
        context->network_thread->Stop();
        workers->Stop();
    }

    // Declared first, so it is destroyed last: the folder is removed only after the threads are
    // stopped and the other members are gone.
    bench::TempDir dir;
    std::shared_ptr<WorkerPool> workers = std::make_shared<WorkerPool>(2);
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    std::shared_ptr<HttpConnectionPool> pool;
};

// s3rver with its documented key pair, ended with its owner.
class S3rver {
public:
    // Returns once the server listens or after about 30 s (3,000 waits of 10 ms). Nothing is
    // thrown on failure, so the caller must ask ok() before use. When node cannot be started,
    // `pid_` is -1 and the wait is skipped.
    S3rver(const std::string& dir, const std::string& bucket) {
        port_ = bench::FreeLoopbackPort();
        const std::string script =
            std::string(VUDI_SOURCE_DIR) + "/tests/cloud/s3rver/node_modules/s3rver/bin/s3rver.js";
        pid_ = bench::StartTool({"node", script, "--silent", "-d", dir, "-a", "127.0.0.1", "-p",
                                 std::to_string(port_), "--configure-bucket", bucket},
                                "/dev/null");
        for (int i = 0; i < 3000 && pid_ > 0; ++i) {
            if (bench::LoopbackPortListening(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Waits for the process to end after the signal, so it no longer writes to its data folder
    // when that is deleted, and no zombie is left.
    ~S3rver() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // Probes the port anew at each call, so it tells the state now and not the one the constructor
    // saw.
    bool ok() const { return pid_ > 0 && bench::LoopbackPortListening(port_); }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

S3Credentials Credentials(const S3rver& server) {
    S3Credentials credentials;
    credentials.access_id = "S3RVER";
    credentials.access_secret = "S3RVER";
    // Must be the bucket given to S3rver's constructor and to the boto3 script, since nothing here
    // creates one.
    credentials.bucket = "bench";
    credentials.region = "us-east-1";
    credentials.endpoint = server.Endpoint();
    credentials.protocol = "http";
    return credentials;
}

// Writes 1,024 blocks of 1 MiB; kBigBytes must stay a multiple of the block, or the file comes out
// longer than the parts cover.
void WriteBigFile(const std::string& path) {
    std::string block(1 << 20, '\0');
    std::FILE* file = std::fopen(path.c_str(), "wb");
    for (uint64_t written = 0; written < kBigBytes; written += block.size()) {
        // Changes every eighth byte to the block's number XOR its offset, cut to 8 bits: in block
        // 3 the byte at offset 8 becomes 3 ^ 8 = 11. Neighbouring blocks thus differ, and the
        // pattern comes round again after 256 blocks.
        for (size_t i = 0; i < block.size(); i += 8)
            block[i] = static_cast<char>(written >> 20 ^ i);
        std::fwrite(block.data(), 1, block.size(), file);
    }
    std::fclose(file);
}

// Runs `work(index)` for every index below `count` on kWidth threads.
template <typename Work>
bool OnThreads(int count, const Work& work) {
    // The shared counter hands each index to one thread, so a slow part holds up only its own
    // thread. After a failure no new index is started, but work already under way is finished
    // before the join.
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWidth; ++t) {
        threads.emplace_back([&] {
            for (int i = next++; i < count && ok.load(); i = next++) {
                if (!work(i)) ok = false;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    return ok.load();
}

// Elapsed seconds of the four steps, not rates: smaller is better.
struct Figures {
    double big_put = 0, big_get = 0, small_put = 0, small_get = 0;
};

// Runs the four steps in order, since each read needs the objects put before it. Returns false at
// the first step that fails; the figures of later steps then stay unset.
bool OurRun(S3Connection& connection, const std::string& big, Figures* out) {
    // 1 GiB / 16 MiB = 64 parts. The division must be exact, as a remainder would not be uploaded.
    const int parts = static_cast<int>(kBigBytes / kPartBytes);
    const int input = open(big.c_str(), O_RDONLY);
    auto start = std::chrono::steady_clock::now();
    auto init = std::static_pointer_cast<S3InitMultipartUploadRequest>(
        connection.Request(std::make_shared<S3InitMultipartUploadRequest>("ours/big.bin")));
    const std::string upload = init->response.upload_id;
    // Sized beforehand so that each thread writes only its own slot and no lock is needed; it also
    // leaves the parts in ascending order, as S3 wants them on completion.
    std::vector<S3PartInfo> uploaded(parts);
    // An empty upload id means the start failed, and no part is sent.
    bool ok = !upload.empty() && OnThreads(parts, [&](int i) {
        ByteVector data(kPartBytes);
        // pread takes its own offset, so the threads can share one descriptor without moving each
        // other's position.
        if (pread(input, data.data(), kPartBytes, static_cast<off_t>(i * kPartBytes)) !=
            static_cast<ssize_t>(kPartBytes))
            return false;
        // S3 numbers parts from 1: index 0 goes up as part 1, index 63 as part 64.
        auto part = std::static_pointer_cast<S3UploadPartRequest>(connection.Request(
            std::make_shared<S3UploadPartRequest>("ours/big.bin", i + 1, upload, std::move(data))));
        uploaded[i] = part->response.part;
        return !part->response.IsError();
    });
    close(input);
    auto complete = std::static_pointer_cast<S3CompleteMultipartUploadRequest>(connection.Request(
        std::make_shared<S3CompleteMultipartUploadRequest>("ours/big.bin", upload, uploaded)));
    if (!ok || complete->response.IsError()) return false;
    // The time spans the start request, the file reads, all parts and the completion.
    out->big_put = bench::SecondsSince(start);

    const int output = open((big + ".ours").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    start = std::chrono::steady_clock::now();
    ok = OnThreads(parts, [&](int i) {
        auto get = std::static_pointer_cast<S3GetObjectRequest>(connection.Request(
            std::make_shared<S3GetObjectRequest>("ours/big.bin", i * kPartBytes, kPartBytes)));
        const ByteVector& data = get->response.data;
        // A short range counts as a failure, so the rate is never made from fewer bytes than
        // kBigBytes.
        return !get->response.IsError() && data.size() == kPartBytes &&
               pwrite(output, data.data(), data.size(), static_cast<off_t>(i * kPartBytes)) ==
                   static_cast<ssize_t>(kPartBytes);
    });
    close(output);
    unlink((big + ".ours").c_str());
    if (!ok) return false;
    out->big_get = bench::SecondsSince(start);

    ByteVector small(kSmallBytes);
    // Values run from 0 to 250 and repeat every 251 bytes: index 1 gives 7, index 36 gives 252 %
    // 251 = 1.
    for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i * 7 % 251);
    start = std::chrono::steady_clock::now();
    std::vector<std::future<std::shared_ptr<S3PutObjectRequest>>> puts;
    for (int i = 0; i < kSmallCount; ++i) {
        char key[32];
        snprintf(key, sizeof(key), "ours/small/%04d", i);
        // Queues every request before waiting for one; this loop itself sets no limit on how many
        // run at once.
        puts.push_back(connection.RequestAsync(std::make_shared<S3PutObjectRequest>(key, small)));
    }
    // get() stands before `ok` so that it is called for each future even after a failure; the
    // other way round, the first error would leave the rest unawaited.
    for (auto& put : puts) ok = !put.get()->response.IsError() && ok;
    if (!ok) return false;
    out->small_put = bench::SecondsSince(start);
    start = std::chrono::steady_clock::now();
    std::vector<std::future<std::shared_ptr<S3GetObjectRequest>>> gets;
    for (int i = 0; i < kSmallCount; ++i) {
        char key[32];
        snprintf(key, sizeof(key), "ours/small/%04d", i);
        // Offset 0 and length 0 have to bring the whole object: the check below takes any size but
        // 65,536 bytes as a failure.
        gets.push_back(connection.RequestAsync(std::make_shared<S3GetObjectRequest>(key, 0, 0)));
    }
    for (auto& get : gets) {
        auto done = get.get();
        ok = !done->response.IsError() && done->response.data.size() == kSmallBytes && ok;
    }
    out->small_get = bench::SecondsSince(start);
    return ok;
}

// Debian's python with Debian's boto3: another python found first on PATH
// may bring a boto3 of another age.
bool Boto3Run(const S3rver& server, const std::string& big, Figures* out) {
    const std::string output = big + ".boto3.txt";
    const pid_t pid = bench::StartTool(
        {"/usr/bin/python3", std::string(VUDI_SOURCE_DIR) + "/bench/cloud_s3_boto3.py",
         server.Endpoint(), "bench", big, std::to_string(kPartBytes), std::to_string(kWidth),
         std::to_string(kSmallCount), std::to_string(kSmallBytes)},
        output.c_str());
    if (pid <= 0) return false;
    int status = 0;
    // The output is read only after the script has ended, when it is complete. Its error output is
    // not redirected, so messages there cannot mix with the figures.
    waitpid(pid, &status, 0);
    std::istringstream in(bench::ReadWholeFile(output));
    std::string name;
    double seconds = 0;
    int read = 0;
    // Expects pairs of a name and seconds, and stops at the first text that does not fit. Success
    // is judged by having read exactly four pairs, so a script that broke off early is refused.
    while (in >> name >> seconds) {
        if (name == "big_put") out->big_put = seconds;
        if (name == "big_get") out->big_get = seconds;
        if (name == "small_put") out->small_put = seconds;
        if (name == "small_get") out->small_get = seconds;
        ++read;
    }
    return read == 4;
}

int Rounds() {
    const char* text = std::getenv("VUDI_BENCH_ROUNDS");
    const int rounds = text != nullptr ? std::atoi(text) : 3;
    // Text that is no number reads as 0 and becomes 1; 500 becomes 99. At least one round is
    // needed, as Median() must not get an empty list.
    return std::clamp(rounds, 1, 99);
}

double OneMinuteLoad() {
    // Stays 0 when /proc/loadavg cannot be read; otherwise the file's first field is taken.
    double load = 0;
    std::istringstream(bench::ReadWholeFile("/proc/loadavg")) >> load;
    return load;
}

// Sorts its own copy, so the caller's order is kept. {3, 1, 2} gives 2 and {4, 1, 3, 2} gives (2 +
// 3) / 2 = 2.5. The list must not be empty.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_S3AgainstBoto3(benchmark::State& state) {
    Setup setup;
    // Declared after `setup`, so on every return the server is stopped before the temporary folder
    // holding its data is removed.
    S3rver server(setup.dir.Path() + "/s3rver", "bench");
    if (!server.ok()) {
        state.SkipWithError("s3rver did not start (npm ci in tests/cloud/s3rver)");
        return;
    }
    const std::string big = setup.dir.Path() + "/big.bin";
    WriteBigFile(big);
    setup.pool = std::make_shared<HttpConnectionPool>(setup.context);
    auto connection = std::make_shared<S3Connection>(Credentials(server), setup.pool);
    const int rounds = Rounds();
    std::vector<Figures> ours(rounds), theirs(rounds);
    std::vector<double> loads;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            loads.push_back(OneMinuteLoad());
            for (int side = 0; side < 2; ++side) {
                // Round 0 runs ours and then boto3, round 1 boto3 and then ours.
                if ((round + side) % 2 == 0) {
                    if (!OurRun(*connection, big, &ours[round])) {
                        state.SkipWithError("our run failed");
                        return;
                    }
                } else if (!Boto3Run(server, big, &theirs[round])) {
                    state.SkipWithError("the boto3 run failed (python3-boto3)");
                    return;
                }
            }
            std::fprintf(stderr,
                         "round %d (load %.1f) seconds, ours / boto3: big put %.2f / %.2f, big "
                         "get %.2f / %.2f, small put %.2f / %.2f, small get %.2f / %.2f\n",
                         round + 1, loads.back(), ours[round].big_put, theirs[round].big_put,
                         ours[round].big_get, theirs[round].big_get, ours[round].small_put,
                         theirs[round].small_put, ours[round].small_get, theirs[round].small_get);
        }
    }
    connection.reset();
    // In units of 2^20 bytes: 1,024 for the big object and 65,536 * 1,000 / 2^20 = 62.5 for the
    // small ones.
    const double big_mb = static_cast<double>(kBigBytes) / (1 << 20);
    const double small_mb = static_cast<double>(kSmallBytes * kSmallCount) / (1 << 20);
    // The member pointer picks which of the four times to report, so one body serves them all.
    auto report = [&](const char* name, double mb, double Figures::*field) {
        std::vector<double> our_seconds, their_seconds, ratios;
        for (int round = 0; round < rounds; ++round) {
            our_seconds.push_back(ours[round].*field);
            their_seconds.push_back(theirs[round].*field);
            // Their seconds over ours, so 4 s against our 2 s gives 2, and above 1 means ours was
            // faster. It need not equal the quotient of the two medians: ours {1, 2, 3} and theirs
            // {3, 1, 2} have equal medians, yet the ratios 3, 0.5 and 0.67 have the median 0.67.
            ratios.push_back(their_seconds.back() / our_seconds.back());
        }
        const double our_median = Median(our_seconds);
        const double their_median = Median(their_seconds);
        state.counters[std::string(name) + "_MBps"] = mb / our_median;
        state.counters[std::string(name) + "_boto3_MBps"] = mb / their_median;
        // Each round's two sides ran under the same load: the ratio is the
        // median of the rounds' own.
        state.counters[std::string(name) + "_ratio"] = Median(ratios);
    };
    report("big_put", big_mb, &Figures::big_put);
    report("big_get", big_mb, &Figures::big_get);
    report("small_put", small_mb, &Figures::small_put);
    report("small_get", small_mb, &Figures::small_get);
    state.counters["load"] = Median(loads);
}

// One iteration, because the rounds inside do the repeating and a second would overwrite the
// first's figures. Wall time is used since the work runs on other threads and in other processes,
// which the main thread's CPU time would not show.
BENCHMARK(BM_S3AgainstBoto3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
