// Parse and serialise of a bencoded folder tree of about 10 MB: one record per
// file, as folder listings and state files hold them. Each iteration pays for
// all it makes: a parsed tree is freed and a written string released inside
// the timed part. Every iteration also copies the same bytes into fresh
// memory (the floor any reader or writer of them pays: allocation, page
// faults, the copy, the free), timed beside it; "copy_MB/s" gives its rate
// and "x_copy" how many times longer the work took than the copy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/bench_reference.h"
#include "sync/util/benc_entity.h"
#include "sync/util/benc_json.h"
#include "sync/util/benc_parser.h"

namespace {

// Binary hashes make the tree unfit for JSON (not UTF-8): the JSON case uses
// hex text instead.
BencodedDict MakeTree(size_t target_bytes, bool binary = true) {
    BencodedDict root;
    root.SetText("version", "3");
    BencodedList* files = root.AddList("files")->AsList();
    std::string hash(20, binary ? '\0' : '0');
    size_t approx = 0;
    for (int i = 0; approx < target_bytes; ++i) {
        BencodedDict* f = files->AppendDict();
        std::string name =
            "folder" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".dat";
        f->SetText("name", name.c_str());
        f->SetInt64("size", 1000003LL * i);
        f->SetInt64("mtime", 1700000000LL + i);
        hash[0] = binary ? static_cast<char>(i) : static_cast<char>('a' + i % 26);
        hash[1] = binary ? static_cast<char>(i >> 8) : 'b';
        f->SetString("hash", hash.data(), hash.size());
        f->SetInt("type", i % 3);
        BencodedList* pieces = f->AddList("pieces")->AsList();
        pieces->AppendString(hash.data(), hash.size());
        approx += 110 + name.size();
    }
    return root;
}

const std::string& TreeBytes() {
    static const std::string bytes = MakeTree(10 << 20).SerializeToString();
    return bytes;
}

// Copies the bytes into fresh memory and frees it; the seconds it took.
double TimeCopy(const std::string& bytes) {
    const auto start = std::chrono::steady_clock::now();
    {
        std::string copy(bytes);
        benchmark::DoNotOptimize(copy.data());
    }
    return bench::SecondsSince(start);
}

// Runs the work once per iteration, each time followed by a copy of the
// same bytes; `work` returns the seconds it took, which are the iteration's.
template <typename Work>
void RunBesideCopy(benchmark::State& state, const std::string& bytes, Work&& work) {
    double total = 0, copy = 0;
    for (auto _ : state) {
        const double seconds = work();
        state.SetIterationTime(seconds);
        total += seconds;
        copy += TimeCopy(bytes);
    }
    const double processed =
        static_cast<double>(bytes.size()) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(processed));
    state.counters["copy_MB/s"] = processed / copy / 1e6;
    state.counters["x_copy"] = total / copy;
}

BencEntity ParsedTree() {
    const std::string& bytes = TreeBytes();
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    BencEntity tree;
    BencEntity::Parse(begin, &tree, begin + bytes.size());
    return tree;
}

// Parse, then free the tree: what reading a record costs its reader.
void BM_ParseAndFreeTree(benchmark::State& state) {
    const std::string& bytes = TreeBytes();
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    RunBesideCopy(state, bytes, [&] {
        const auto start = std::chrono::steady_clock::now();
        {
            BencEntity tree;
            const uint8_t* end = BencEntity::Parse(begin, &tree, begin + bytes.size());
            if (end != begin + bytes.size()) state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(tree);
        }
        return bench::SecondsSince(start);
    });
}
BENCHMARK(BM_ParseAndFreeTree)->Unit(benchmark::kMillisecond)->UseManualTime();

// The share of BM_ParseAndFreeTree spent freeing.
void BM_FreeTree(benchmark::State& state) {
    const std::string& bytes = TreeBytes();
    for (auto _ : state) {
        BencEntity tree = ParsedTree();
        const auto start = std::chrono::steady_clock::now();
        tree.FreeMembers();
        state.SetIterationTime(bench::SecondsSince(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FreeTree)->Unit(benchmark::kMillisecond)->UseManualTime();

// Serialise into a new string and release it, as a one-off save or message.
void BM_SerializeTree(benchmark::State& state) {
    const std::string& bytes = TreeBytes();
    const BencEntity tree = ParsedTree();
    RunBesideCopy(state, bytes, [&] {
        auto start = std::chrono::steady_clock::now();
        std::string out = tree.SerializeToString();
        benchmark::DoNotOptimize(out.data());
        double seconds = bench::SecondsSince(start);
        if (out != bytes) state.SkipWithError("bytes changed");
        start = std::chrono::steady_clock::now();
        std::string().swap(out);
        return seconds + bench::SecondsSince(start);
    });
}
BENCHMARK(BM_SerializeTree)->Unit(benchmark::kMillisecond)->UseManualTime();

// Serialise into one string that is cleared and reused, as a writer that
// sends record after record does.
void BM_SerializeTreeReused(benchmark::State& state) {
    const std::string& bytes = TreeBytes();
    const BencEntity tree = ParsedTree();
    std::string out;
    RunBesideCopy(state, bytes, [&] {
        const auto start = std::chrono::steady_clock::now();
        out.clear();
        WriteBencodeTo(&out, tree);
        benchmark::DoNotOptimize(out.data());
        const double seconds = bench::SecondsSince(start);
        if (out != bytes) state.SkipWithError("bytes changed");
        return seconds;
    });
}
BENCHMARK(BM_SerializeTreeReused)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_JsonReadTree(benchmark::State& state) {
    const std::string json = BencEntity::ToJsonString(MakeTree(10 << 20, false));
    for (auto _ : state) {
        BencJson reader(json.data(), json.size());
        if (!reader.Succeeded()) state.SkipWithError("JSON read failed");
        benchmark::DoNotOptimize(reader);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_JsonReadTree)->Unit(benchmark::kMillisecond);

// A million folder entries, as a large folder's tree holds them.
void BM_ParseMillionEntries(benchmark::State& state) {
    static const std::string bytes = MakeTree(140u << 20).SerializeToString();
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    for (auto _ : state) {
        BencEntity tree;
        BencEntity::Parse(begin, &tree, begin + bytes.size());
        state.counters["entries"] =
            static_cast<double>(tree.AsDict()->GetList("files")->GetCount());
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseMillionEntries)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
