// 1 GiB through a pair of pre-shared-key TLS handlers on one thread: the
// connecting handler seals 1 MiB writes, the accepting handler opens the
// records and hands the plaintext up, as the encryption jobs of the two ends
// of a connection do. Each iteration makes both handlers, runs their
// handshake (the accepting side finds the folder by its id), moves the bytes
// and destroys both; the time is all of that.
//
// In the same iteration `openssl speed -evp aes-128-gcm -bytes 16384` gives
// the machine's figure for sealing alone. The pair does both sealing and
// opening on one core, so a ratio of 0.5 would mean TLS costs nothing beyond
// the cipher; the counters give both rates and the ratio (pair / openssl).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/core/folder_key.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_secret.h"
#include "sync/net/folder_encryption_key.h"
#include "sync/net/sync_discovery.h"
#include "sync/net/tls_encrypt_handlers.h"

namespace {

constexpr uint64_t kTotal = uint64_t{1} << 30;
constexpr size_t kWriteSize = size_t{1} << 20;

// Keeps the wire bytes for the other side and only counts the plaintext.
class BufferSink : public EncryptHandlerReturnPipe {
public:
    void WriteEncrypted(const uint8_t* data, size_t length) override {
        wire.insert(wire.end(), data, data + length);
    }
    void WriteDecrypted(const uint8_t* data, size_t length) override {
        plain_bytes += length;
        checksum += data[0];
    }
    void RaiseError() override { failed = true; }

    // Gives the wire bytes to `other`, as a socket would.
    void DeliverTo(EncryptHandler& other, BufferSink& other_sink) {
        if (wire.empty()) return;
        size_t length = wire.size();
        other.Decrypt(wire.data(), &length, &other_sink);
        wire.clear();
    }

    std::vector<uint8_t> wire;
    uint64_t plain_bytes = 0;
    uint64_t checksum = 0;
    bool failed = false;
};

// `openssl speed -evp aes-128-gcm` at 16 KiB, in bytes per second; aborts
// when the tool did not give a figure.
double OpenSslGcmRate() {
    const std::string output = "/tmp/tls_psk_pair_bench_speed.txt";
    pid_t pid = bench::StartTool(
        {"openssl", "speed", "-evp", "aes-128-gcm", "-bytes", "16384", "-seconds", "3"},
        output.c_str());
    if (pid < 0) std::abort();
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream file(output);
    std::string line;
    double rate = 0;
    while (std::getline(file, line)) {
        if (line.rfind("AES-128-GCM", 0) != 0) continue;
        std::istringstream fields(line.substr(11));
        std::string value;
        fields >> value;
        rate = std::strtod(value.c_str(), nullptr) * 1000.0;  // "k": 1000 bytes
    }
    std::remove(output.c_str());
    if (rate <= 0) std::abort();
    return rate;
}

void BM_PskPairBesideOpenSsl(benchmark::State& state) {
    auto context = std::make_shared<RunContext>();
    context->discovery = std::make_shared<SyncDiscovery>();
    std::shared_ptr<FolderKey> folder = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    context->discovery->RegisterShare(folder);
    std::vector<uint8_t> source(kWriteSize);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + 7);

    double pair_seconds = 0;
    double reference_rate = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        BufferSink client_sink, server_sink;
        {
            PSKEncryptHandler client(context, std::make_shared<FolderEncryptionKey>(folder, 0),
                                     PeerID());
            PSKEncryptHandler server(context);
            client.SetRole(0);
            server.SetRole(1);
            client.Handshake(&client_sink);
            for (int round = 0; round < 8 && !client.Handshake(&client_sink); ++round) {
                client_sink.DeliverTo(server, server_sink);
                server_sink.DeliverTo(client, client_sink);
            }
            for (uint64_t written = 0; written < kTotal; written += kWriteSize) {
                client.Encrypt(source.data(), source.size(), &client_sink);
                client_sink.DeliverTo(server, server_sink);
            }
        }
        double seconds = bench::SecondsSince(start);
        if (server_sink.plain_bytes != kTotal || client_sink.failed || server_sink.failed) {
            state.SkipWithError("the pair did not carry every byte");
            break;
        }
        benchmark::DoNotOptimize(server_sink.checksum);
        state.SetIterationTime(seconds);
        pair_seconds += seconds;
        reference_rate += OpenSslGcmRate();
    }
    context->discovery->UnregisterShare(folder);
    if (pair_seconds <= 0) return;
    const double iterations = static_cast<double>(state.iterations());
    const double pair_rate = kTotal * iterations / pair_seconds;
    reference_rate /= iterations;
    state.SetBytesProcessed(static_cast<int64_t>(kTotal * state.iterations()));
    state.counters["pair_MBps"] = pair_rate / 1e6;
    state.counters["openssl_gcm_MBps"] = reference_rate / 1e6;
    state.counters["ratio"] = pair_rate / reference_rate;
}

}  // namespace

BENCHMARK(BM_PskPairBesideOpenSsl)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
