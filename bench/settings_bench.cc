// Reading per-folder settings on hot paths: Get<T> through a chain as deep as
// the running system builds (root, configuration file, core, job, folder).
// The "allocs" counter is the number of heap allocations per read.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Counts every allocation of the program; the replacement pairs malloc with
// free, which the compiler cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

struct Chain {
    Chain() {
        root = std::make_shared<TransferSettings>();
        TransferSettings::InitDefinitions(root);
        config = std::make_shared<TransferSettings>(root);
        core = std::make_shared<TransferSettings>(config);
        job = std::make_shared<TransferSettings>(core);
        folder = std::make_shared<TransferSettings>(job);
        folder->Set<int>(TS_db_save_interval, 60);
    }
    std::shared_ptr<TransferSettings> root, config, core, job, folder;
};

template <class T>
void ReadThroughChain(benchmark::State& state, uint64_t id) {
    Chain chain;
    const uint64_t before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(chain.folder->Get<T>(id));
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                           static_cast<double>(state.iterations()));
}

// Held by the folder layer itself: one slot test.
void BM_GetIntOwnValue(benchmark::State& state) {
    ReadThroughChain<int>(state, TS_db_save_interval);
}
// Held only by the root: a walk over all five layers.
void BM_GetIntFromRoot(benchmark::State& state) {
    ReadThroughChain<int>(state, TS_peer_data_timeout);
}
void BM_GetBoolFromRoot(benchmark::State& state) {
    ReadThroughChain<bool>(state, TS_lazy_indexing);
}
void BM_GetDoubleFromRoot(benchmark::State& state) {
    ReadThroughChain<double>(state, TS_peer_pending_lowat);
}
void BM_GetMillisecondsFromRoot(benchmark::State& state) {
    ReadThroughChain<TransferSettings::Milliseconds>(state, TS_net_utp3_nagle_delay_max);
}
// For comparison: a text is copied under its value's read hold.
void BM_GetStringFromRoot(benchmark::State& state) {
    ReadThroughChain<std::string>(state, TS_tunnel_ciphers);
}

// General integer settings are read straight from their record's atomics.
void BM_GlobalIntRead(benchmark::State& state) {
    const GeneralSettings& general = *ProcessGeneralSettings();
    for (auto _ : state) benchmark::DoNotOptimize(general.max_dl_rate.load());
}

BENCHMARK(BM_GetIntOwnValue);
BENCHMARK(BM_GetIntFromRoot);
BENCHMARK(BM_GetBoolFromRoot);
BENCHMARK(BM_GetDoubleFromRoot);
BENCHMARK(BM_GetMillisecondsFromRoot);
BENCHMARK(BM_GetStringFromRoot);
BENCHMARK(BM_GlobalIntRead);

}  // namespace
