// Parse and serialise of a bencoded folder tree of about 10 MB: one record per
// file, as folder listings and state files hold them.
#include <benchmark/benchmark.h>

#include <string>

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
        std::string name = "folder" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".dat";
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

void BM_ParseTree(benchmark::State& state) {
    const std::string& bytes = TreeBytes();
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    for (auto _ : state) {
        BencEntity tree;
        const uint8_t* end = BencEntity::Parse(begin, &tree, begin + bytes.size());
        if (end != begin + bytes.size()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(tree);
        // Freeing the tree is measured by BM_FreeTree.
        state.PauseTiming();
        tree.FreeMembers();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseTree)->Unit(benchmark::kMillisecond);

void BM_FreeTree(benchmark::State& state) {
    const std::string& bytes = TreeBytes();
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    for (auto _ : state) {
        state.PauseTiming();
        BencEntity tree;
        BencEntity::Parse(begin, &tree, begin + bytes.size());
        state.ResumeTiming();
        tree.FreeMembers();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FreeTree)->Unit(benchmark::kMillisecond);

void BM_SerializeTree(benchmark::State& state) {
    const std::string& bytes = TreeBytes();
    BencEntity tree;
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    BencEntity::Parse(begin, &tree, begin + bytes.size());
    for (auto _ : state) {
        std::string out = tree.SerializeToString();
        if (out.size() != bytes.size()) state.SkipWithError("size changed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SerializeTree)->Unit(benchmark::kMillisecond);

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
