// "get_folders_list" of a directory with 100,000 subdirectories, from the
// request's dispatch to the reply handed to the connection, beside
// `find DIR -mindepth 1 -maxdepth 1 -type d` over the same directory in the
// same run. Counter "ratio": ours over theirs (aim: at most 2).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_reference.h"
#include "sync/management/managed_client.h"
#include "sync/management/management_actions.h"
#include "sync/util/benc_json.h"
#include "tests/fs/core_threads.h"

namespace {

constexpr int kFolders = 100000;

// Counts the replies the client sends; the reply is all the server needs.
class CountingLink : public ManagementLink {
public:
    explicit CountingLink(std::atomic<size_t>* bytes) : bytes_(bytes) {}
    void Send(const std::string& payload) override {
        // Other messages the client sends leave the counter alone. A match means the payload has
        // at least the 12 characters searched for, so the stored size is above zero and also
        // serves as the sign that the reply has come.
        if (payload.find("\"m\":\"action\"") != std::string::npos) bytes_->store(payload.size());
    }
    void Close() override {}
    void SetTimeout(uint32_t) override {}
    int64_t GetLastSendTime() const override { return 0; }
    // The same 32 bytes are set as cert_authority_fingerprint in the benchmark's config, so a
    // comparison of the two finds them equal.
    std::shared_ptr<ByteVector> GetPeerFingerprint() const override {
        return std::make_shared<ByteVector>(32, 0xAB);
    }
    SockAddr GetLocalAddress() const override { return SockAddr(); }
    SockAddr GetRemoteAddress() const override { return SockAddr(); }

private:
    std::atomic<size_t>* bytes_;
};

class CountingConnector : public ManagementConnector {
public:
    std::unique_ptr<ManagementLink> Open(const ManagementLinkRequest&,
                                         ManagementLinkEvents*) override {
        // The raw pointer is taken before ownership goes to the caller, and it is good only while
        // the caller keeps the link. The link writes into this connector's counter, so the
        // connector has to outlive it.
        auto link = std::make_unique<CountingLink>(&reply_bytes);
        current = link.get();
        return link;
    }
    std::atomic<size_t> reply_bytes{0};
    ManagementLink* current = nullptr;
};

void BM_FolderList(benchmark::State& state) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/folder-list-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string dir = pattern;
    for (int i = 0; i < kFolders; ++i) mkdir((dir + "/folder-" + std::to_string(i)).c_str(), 0700);

    CoreThreads core;
    const int64_t drive = core.disk->AddVirtualDrive(1);
    auto connector = std::make_shared<CountingConnector>();
    std::shared_ptr<ManagementActions> actions;
    std::shared_ptr<ManagedClient> client;
    // The receiver needs the actions and the client needs the receiver, so the actions get their
    // client afterwards through SetClient. The connector's current link is null until Open has
    // run, which is why the link is reported as established last.
    core.Run([&] {
        actions = std::make_shared<ManagementActions>(core.disk, drive, nullptr);
        ManagedClient::Services services;
        services.connector = connector;
        services.receiver = std::make_shared<ManagementActionsReceiver>(actions, nullptr);
        client = std::make_shared<ManagedClient>(std::weak_ptr<RunContext>(), services);
        actions->SetClient(client);
        auto config = std::make_shared<ManagementServerConfig>();
        config->host = "127.0.0.1:8444";
        config->cert_authority_fingerprint = std::make_shared<ByteVector>(32, 0xAB);
        client->Init(nullptr, config);
        client->CheckConnection(true);
        client->OnLinkEstablished(connector->current);
    });
    const std::string request =
        "{\"m\":\"action\",\"action\":\"get_folders_list\",\"token\":\"b\","
        "\"path\":\"" +
        dir + "\"}";
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        // The size from the previous pass would end the wait below at once, so it is cleared
        // before the clock starts.
        connector->reply_bytes.store(0);
        const auto start = std::chrono::steady_clock::now();
        core.Run([&] { client->OnLinkMessage(connector->current, request); });
        // The reply may be sent after Run has returned, so the counter is polled; the 200
        // microsecond sleep bounds the precision of the measurement.
        while (connector->reply_bytes.load() == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ours += bench::SecondsSince(start);
        const auto tool = std::chrono::steady_clock::now();
        bench::RunTool({"find", dir, "-mindepth", "1", "-maxdepth", "1", "-type", "d"});
        theirs += bench::SecondsSince(tool);
    }
    state.counters["reply_bytes"] = static_cast<double>(connector->reply_bytes.load());
    // This divides the summed times, so a slow pass weighs by its length: 1.0 s against 0.5 s in
    // total gives 2.
    state.counters["ratio"] = ours / theirs;
    core.Run([&] {
        client.reset();
        actions.reset();
    });
    bench::RunTool({"rm", "-rf", dir});
}

BENCHMARK(BM_FolderList)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
