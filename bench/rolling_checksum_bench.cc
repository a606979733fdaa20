// The rolling checksum over 64 MiB of random bytes: sliding the window one
// byte at a time (the search for shifted data), for windows from 64 bytes to
// 1 MiB, which must all run at the same speed since a slide costs the same
// whatever the window; and summing whole blocks. Every value a slide produces
// is read, as the search reads it: one slide at a time (Roll), in batches
// (Slide, the search's form), and in batches each looked up in a filter of
// block sums, as the search does before comparing digests. zlib's adler32
// (the same family of sums, tuned by its authors) runs over the same bytes in
// the same run as the reference for block sums.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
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

// One slide at a time, the value read after each.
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
            seen ^= sum.GetValue();
        }
        benchmark::DoNotOptimize(seen);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(slides));
}
BENCHMARK(BM_Roll)->Arg(64)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Slides in batches of 4,096 values, each batch read by `read` before the
// next is made.
template <typename Read>
void SlideAndRead(benchmark::State& state, size_t window, Read&& read) {
    const std::vector<uint8_t>& data = Data();
    const size_t slides = data.size() - window;
    std::vector<uint32_t> values(4096);
    for (auto _ : state) {
        RollingChecksum sum(data.data(), window);
        for (size_t i = 0; i < slides; i += values.size()) {
            const size_t n = std::min(values.size(), slides - i);
            sum.Slide(data.data() + i, n, values.data());
            read(values.data(), n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(slides));
}

void BM_Slide(benchmark::State& state) {
    uint32_t seen = 0;
    SlideAndRead(state, static_cast<size_t>(state.range(0)), [&](const uint32_t* v, size_t n) {
        for (size_t i = 0; i < n; ++i) seen ^= v[i];
    });
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_Slide)->Arg(64)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The search itself: each value is tested against a 64 Kbit filter holding
// the sums of the other side's 4 KiB blocks; offsets that pass are counted
// (a real search would compare digests there).
void BM_SlideAndMatch(benchmark::State& state) {
    constexpr size_t kBlock = 4096;
    const std::vector<uint8_t>& data = Data();
    std::vector<uint64_t> filter(65536 / 64);
    auto slot = [](uint32_t value) { return (value ^ value >> 16) & 0xFFFF; };
    // The other side's blocks: the same bytes shifted by a third of a block.
    for (size_t at = kBlock / 3; at + kBlock <= data.size(); at += kBlock) {
        const uint32_t s = slot(RollingChecksum(data.data() + at, kBlock).GetValue());
        filter[s / 64] |= uint64_t{1} << (s % 64);
    }
    size_t hits = 0;
    SlideAndRead(state, kBlock, [&](const uint32_t* v, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const uint32_t s = slot(v[i]);
            hits += (filter[s / 64] >> (s % 64)) & 1;
        }
    });
    state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SlideAndMatch)->Unit(benchmark::kMillisecond);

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
