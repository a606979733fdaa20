// The rolling checksum over 64 MiB of random bytes: sliding the window one
// byte at a time (the search for shifted data), for windows from 64 bytes to
// 1 MiB, which must all run at the same speed since a slide costs the same
// whatever the window; and summing whole blocks. zlib's adler32 (the same
// family of sums, tuned by its authors) runs over the same bytes in the same
// run as the reference.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sync/util/rolling_checksum.h"

namespace {

constexpr size_t kBytes = 64 << 20;

const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(kBytes);
        std::mt19937_64 random(1);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            const uint64_t word = random();
            for (size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
        }
        return bytes;
    }();
    return data;
}

// Slides a window over the whole buffer. Alone, every slide still depends on
// the one before, so none is skipped although only the last value is read;
// reading the value at every offset is what a search for matching blocks
// does before its table lookup.
template <bool kReadEveryValue>
void BM_Roll(benchmark::State& state) {
    const std::vector<uint8_t>& data = Data();
    const size_t window = static_cast<size_t>(state.range(0));
    const size_t slides = data.size() - window;
    for (auto _ : state) {
        // A copy whose address is never taken stays in registers: the byte
        // loads cannot alias it.
        const RollingChecksum start(data.data(), window);
        RollingChecksum sum = start;
        uint32_t seen = 0;
        for (size_t i = 0; i < slides; ++i) {
            sum.Roll(data[i], data[i + window]);
            if (kReadEveryValue) seen ^= sum.GetValue();
        }
        benchmark::DoNotOptimize(seen ^ sum.GetValue());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(slides));
}
BENCHMARK(BM_Roll<false>)->Name("BM_Roll")->Arg(64)->Arg(4096)->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Roll<true>)->Name("BM_RollAndRead")->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_Update(benchmark::State& state) {
    const std::vector<uint8_t>& data = Data();
    for (auto _ : state) {
        RollingChecksum sum(data.data(), data.size());
        benchmark::DoNotOptimize(sum.GetValue());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Update)->Unit(benchmark::kMillisecond);

void BM_ZlibAdler32(benchmark::State& state) {
    const std::vector<uint8_t>& data = Data();
    for (auto _ : state) {
        uLong sum = adler32_z(adler32(0, nullptr, 0), data.data(), data.size());
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ZlibAdler32)->Unit(benchmark::kMillisecond);

}  // namespace
