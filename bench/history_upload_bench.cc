// The managed agent's history on its way out, beside the standard tools in
// the same run:
//  - BM_UploadToEventsServer: 100,000 history records through the filter,
//    the events cache and the upload to a local events server over TLS
//    (tests/program/events_server.py, which confirms every batch), beside
//    curl posting the same JSON batches to the same server, once over one
//    kept connection and once with a connection per batch as the agent's
//    HTTP client makes them. `ours_rps` / `curl_rps` / `curl_close_rps` are
//    records a second; `ratio_to_curl` ours over curl's (aim: at least 0.8).
//  - BM_MillionUnconfirmedRecords: 1,000,000 records held while no server
//    takes them. `idle_kib` is the resident memory of the idle agent,
//    `two_files_kib` the growth once two cache files' worth of records are
//    held in memory, `million_kib` the growth with the million held;
//    `ratio_to_two_files` the last over the second (aim: at most 1), and
//    `files_in_memory` the cache files then loaded.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/core/http/pooled_http_connection.h"
#include "sync/http/pipe_http_client.h"
#include "sync/management/mc_event_handler.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/dns_resolver.h"
#include "sync/net/network_thread.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_json.h"
#include "tests/fs/core_threads.h"
#include "tests/http/http_test_servers.h"

namespace {

constexpr int kUploadRecords = 100000;
constexpr int kHeldRecords = 1000000;
constexpr int64_t kHistoryStart = 1797760800;

// The agent's side of the host: one device, no transfers, the process's
// HTTP client.
class UploadBenchHost : public NullMCEventHost {
public:
    explicit UploadBenchHost(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}
    bool IsCoreLockHeld() override { return true; }
    std::string DeviceName() override { return "bench agent"; }
    std::string PeerIdBase32() override { return "AOMZ7NQ5UH4KVQ3OQLXH2DGVH5N3QF2Z"; }
    std::shared_ptr<PooledHttpConnection> MakeHttpConnection() override {
        return CreateHttpClientConnection(client_);
    }

private:
    std::shared_ptr<HttpClient> client_;
};

// A record as a folder reports a downloaded file.
std::shared_ptr<HistoryEvent> UploadBenchRecord(int i) {
    BencodedDict data;
    data.SetText("path", "projects/report " + std::to_string(i % 977) + ".docx");
    data.SetInt64("size", static_cast<int64_t>(i) * 7919 % 100000000);
    auto event = std::make_shared<HistoryEvent>(33, kHistoryStart + i / 50, 3, 0, "File downloaded",
                                                "Projects", data);
    event->tick = i;
    return event;
}

// The core's network side with the process's HTTP client on its message
// thread, as the program makes it.
struct UploadBenchCore {
    UploadBenchCore() {
        core.context->connection_pool = pool;
        core.context->network_thread = network;
        pool->Enable(true);
        network->Start();
        std::shared_ptr<DataPipeThreadConfig> config =
            DataPipeThreadConfig::ForMessageThread(core.thread);
        std::weak_ptr<WorkerPool> workers = core.pool;
        config->GetCompletionQueue = [workers] {
            std::shared_ptr<WorkerPool> live = workers.lock();
            return live ? live->GetDefaultCompletionQueue() : -1;
        };
        client = std::make_shared<PipeHttpClient>(core.context, config);
        core.context->http_client = client;
    }
    ~UploadBenchCore() {
        core.Run([this] { handler.reset(); });
        for (int i = 0; i < 2000 && !pool->CheckReleased(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pool->StopCleanupThread();
        network->Stop();
    }

    std::shared_ptr<MCEventHandler> MakeHandler(const std::string& storage) {
        MCEventHandler::Services services;
        services.settings = core.context->settings;
        services.disk_io = core.disk;
        services.storage_path = storage;
        services.host = std::make_shared<UploadBenchHost>(client);
        handler = std::make_shared<MCEventHandler>(std::move(services));
        handler->Init();
        while (!handler->IsInitialized()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        handler->Start();
        return handler;
    }

    CoreThreads core;
    std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();
    std::shared_ptr<NetworkThread> network =
        std::make_shared<NetworkThread>(std::make_shared<DnsResolver>());
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<MCEventHandler> handler;
};

// tests/program/events_server.py over TLS in `dir`; its address.
class UploadBenchServer {
public:
    explicit UploadBenchServer(const std::string& dir) {
        if (!httptest::MakeTestCertificates(dir)) std::abort();
        const std::string script = std::string(VUDI_SOURCE_DIR) + "/tests/program/events_server.py";
        pid_ = bench::StartTool({"python3", script, dir, dir + "/server.pem", dir + "/server.key"},
                                "/dev/null");
        if (pid_ < 0) std::abort();
        for (int i = 0; i < 6000 && bench::ReadWholeFile(dir + "/port").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        url_ = "https://127.0.0.1:" + bench::ReadWholeFile(dir + "/port") + "/events";
    }
    ~UploadBenchServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& url() const { return url_; }

private:
    pid_t pid_ = -1;
    std::string url_;
};

// The batches the agent posts, as JSON files, and a curl configuration that
// posts each once (each on a connection of its own with `close`).
std::string WriteCurlBatches(const std::string& dir, const std::string& url, bool close) {
    const std::string config = dir + (close ? "/curl_close.cfg" : "/curl.cfg");
    std::FILE* out = std::fopen(config.c_str(), "w");
    if (out == nullptr) std::abort();
    constexpr int kPerBatch = 30;
    for (int first = 0, batch = 0; first < kUploadRecords; first += kPerBatch, ++batch) {
        const std::string body = dir + "/batch" + std::to_string(batch) + ".json";
        if (!close) {
            BencodedDict post;
            post.SetText("agent_name", "bench agent");
            BencodedList* events = post.AddList("events")->AsList();
            for (int i = first; i < first + kPerBatch && i < kUploadRecords; ++i) {
                const std::shared_ptr<HistoryEvent> event = UploadBenchRecord(i);
                BencodedDict* record = events->AppendDict();
                record->InsertCopy("data", event->data);
                record->SetText("e", event->message);
                record->SetInt("eid", event->type);
                record->SetInt64("id", i);
                record->SetText("src", event->source);
                record->SetInt("t", event->level);
                record->SetInt("tick", event->tick);
                record->SetInt64("ts", event->seconds);
            }
            post.SetText("peer", "AOMZ7NQ5UH4KVQ3OQLXH2DGVH5N3QF2Z");
            const std::string json = BencEntity::ToJsonString(post);
            bench::WriteWholeFile(body, json.data(), json.size());
        }
        std::fprintf(out,
                     "%surl = \"%s\"\ndata-binary = \"@%s\"\nheader = \"Content-Type: "
                     "application/json\"\n%scacert = \"%s/ca.pem\"\noutput = \"/dev/null\"\n",
                     batch == 0 ? "" : "next\n", url.c_str(), body.c_str(),
                     close ? "header = \"Connection: close\"\n" : "", dir.c_str());
    }
    std::fclose(out);
    return config;
}

void BM_UploadToEventsServer(benchmark::State& state) {
    bench::TempDir dir;
    const std::string server_dir = dir.Path() + "/server";
    mkdir(server_dir.c_str(), 0700);
    UploadBenchServer server(server_dir);
    const std::string kept = WriteCurlBatches(server_dir, server.url(), false);
    const std::string closed = WriteCurlBatches(server_dir, server.url(), true);
    double ours = 0, curl = 0, curl_close = 0;
    for (auto _ : state) {
        const std::string storage = dir.Path() + "/agent" + std::to_string(state.iterations());
        mkdir(storage.c_str(), 0700);
        UploadBenchCore agent;
        agent.core.context->settings->Set<std::string>(TS_net_http_ca_file, server_dir + "/ca.pem");
        std::shared_ptr<MCEventHandler> handler = agent.MakeHandler(storage);
        handler->SetEventsServer(server.url());
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kUploadRecords; ++i) handler->HandleEvent(UploadBenchRecord(i), 0);
        // The core's once-a-second upkeep loads the next files; the next
        // batch goes as soon as one is confirmed.
        auto tick = std::chrono::steady_clock::now();
        while (handler->GetCachedEventsCount(false) > 0) {
            if (std::chrono::steady_clock::now() - tick > std::chrono::seconds(1)) {
                agent.core.Run([&] { handler->OnSecondsTick(0); });
                tick = std::chrono::steady_clock::now();
            }
            if (!handler->IsBatchInFlight())
                agent.core.Run([&] { handler->SendEvents(); });
            else
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ours += bench::SecondsSince(start);
        agent.core.Run([&] { handler.reset(); });

        start = std::chrono::steady_clock::now();
        bench::RunTool({"curl", "-s", "-f", "-K", kept});
        curl += bench::SecondsSince(start);
        start = std::chrono::steady_clock::now();
        bench::RunTool({"curl", "-s", "-f", "-K", closed});
        curl_close += bench::SecondsSince(start);
    }
    const double records = static_cast<double>(kUploadRecords) * state.iterations();
    state.counters["ours_rps"] = records / ours;
    state.counters["curl_rps"] = records / curl;
    state.counters["curl_close_rps"] = records / curl_close;
    state.counters["ratio_to_curl"] = curl / ours;
    state.counters["ratio_to_curl_close"] = curl_close / ours;
}

int64_t ResidentKib() {
    long pages = 0, resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_MillionUnconfirmedRecords(benchmark::State& state) {
    bench::TempDir dir;
    for (auto _ : state) {
        UploadBenchCore agent;
        std::shared_ptr<MCEventHandler> handler = agent.MakeHandler(dir.Path());
        auto upkeep = [&] {
            agent.core.Run([&] { handler->OnSecondsTick(0); });
            // The saves the upkeep started, then the unloads they allow.
            agent.core.Run([] {});
            agent.core.Run([&] { handler->OnSecondsTick(0); });
        };
        malloc_trim(0);
        const int64_t idle = ResidentKib();
        const int per_file = static_cast<int>(EventsCacheLists::kEventsPerFile);
        for (int i = 0; i < 2 * per_file; ++i) handler->HandleEvent(UploadBenchRecord(i), 0);
        upkeep();
        const int64_t two_files = ResidentKib() - idle;
        for (int i = 2 * per_file; i < kHeldRecords; ++i) {
            handler->HandleEvent(UploadBenchRecord(i), 0);
            if (i % per_file == 0) upkeep();
        }
        for (int i = 0; i < 20; ++i) {
            upkeep();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const int64_t million = ResidentKib() - idle;
        if (handler->GetCachedEventsCount(false) != static_cast<uint64_t>(kHeldRecords))
            state.SkipWithError("records were lost");
        state.counters["idle_kib"] = static_cast<double>(idle);
        state.counters["two_files_kib"] = static_cast<double>(two_files);
        state.counters["million_kib"] = static_cast<double>(million);
        // The files the cache keeps loaded: the two oldest of the list, next
        // to be sent, and the newest, being filled.
        size_t loaded = 0;
        {
            std::lock_guard<std::recursive_mutex> hold(handler->GetMutex());
            for (const auto& cache : handler->GetLists().GetList(0))
                if (cache->IsInMemory()) ++loaded;
        }
        state.counters["files_in_memory"] = static_cast<double>(loaded);
        state.counters["ratio_to_two_files"] =
            static_cast<double>(million) / static_cast<double>(std::max<int64_t>(two_files, 1));
        agent.core.Run([&] { handler.reset(); });
    }
}

}  // namespace

BENCHMARK(BM_UploadToEventsServer)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MillionUnconfirmedRecords)->Unit(benchmark::kMillisecond)->Iterations(1);
