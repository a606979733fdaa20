// The folder tree at a million entries, one core: building it and computing
// its tree hash, rehashing after one change and after 1,000 scattered changes,
// and looking paths up. The tree has the shape of a large real folder: 40
// top-level folders of 100 subfolders each (4,040 folders), 250 files in each
// subfolder, names of 5 to 40 bytes.
//
// Memory is the process's resident size before and after building, per
// entry, less the names' own bytes. For scale, the same number of bytes that
// the tree hash digests is hashed in one piece with the same SHA-1 and by the
// sha1sum tool (the ratio is what the tree's structure costs beyond the
// digest itself). Times are given as wall time and as the CPU time of the
// building thread, which a busy machine disturbs less.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/util/benc_entity.h"
#include "sync/util/file_kinds.h"

namespace {

constexpr int kTop = 40;
constexpr int kSub = 100;
constexpr int kFiles = 250;

size_t ResidentBytes() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double ChildrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string Name(std::mt19937& random, const std::string& suffix) {
    static const char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -_";
    const size_t length = 5 + random() % 36 - suffix.size();
    std::string name;
    for (size_t i = 0; i < length; ++i) name += kChars[random() % (sizeof(kChars) - 1)];
    return name + suffix;
}

struct BigTree {
    HashProvider hashes;
    std::shared_ptr<FolderKey> key;
    std::unique_ptr<SyncFileEntryTree> tree;
    std::vector<std::string> paths;  // every file's path
    std::vector<SyncFileEntry*> files;
    size_t entries = 0;
    size_t nameBytes = 0;
    double buildSeconds = 0;
    double hashSeconds = 0;
    double buildCpuSeconds = 0;
    double hashCpuSeconds = 0;
    double bytesPerEntry = 0;
    double hashedBytes = 0;
};

BigTree& Tree() {
    static BigTree big;
    if (big.tree) return big;
    big.key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    big.key->SetPeerId(PeerID::Generate());
    std::mt19937 random(7);

    // The names first, so that memory measured is the tree's.
    std::vector<std::vector<std::string>> components;
    components.reserve(kTop * (kSub + 1) + kTop * kSub * kFiles + kTop);
    std::vector<int32_t> types;
    for (int t = 0; t < kTop; ++t) {
        const std::string top = Name(random, std::string("-").append(std::to_string(t)));
        components.push_back({top});
        types.push_back(kEntryFolder);
        for (int s = 0; s < kSub; ++s) {
            const std::string sub = Name(random, std::string("_").append(std::to_string(s)));
            components.push_back({top, sub});
            types.push_back(kEntryFolder);
            for (int f = 0; f < kFiles; ++f) {
                components.push_back(
                    {top, sub, Name(random, std::string(".").append(std::to_string(f)))});
                types.push_back(kEntryFile);
            }
        }
    }
    for (const auto& parts : components) big.nameBytes += parts.back().size() + 1;
    SyncFileEntry fileTemplate(*big.key, PathVector("x", '/'), "/data/folder", ByteVector(20, 0x11),
                               3, 300000, kEntryFile);
    fileTemplate.SetMTime(1690000000);
    SyncFileEntry folderTemplate(*big.key, PathVector("x", '/'), "/data/folder", kEntryFolder);

    // The input: one detached entry per kind, given each path in turn, as a
    // scanner or a reader hands its entries to the tree (Insert copies what
    // it is given). The paths are made beforehand, so that what is timed and
    // measured is the tree's own work and memory.
    std::vector<PathVector> inputPaths;
    inputPaths.reserve(components.size());
    for (const auto& parts : components) inputPaths.emplace_back(parts, '/');
    SyncFileEntry fileInput(fileTemplate);
    SyncFileEntry folderInput(folderTemplate);

    // The benchmark's own list of files is not the tree's memory.
    big.files.reserve(static_cast<size_t>(kTop) * kSub * kFiles);
    const size_t before = ResidentBytes();
    const double cpuStart = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    big.tree = std::make_unique<SyncFileEntryTree>(&big.hashes, nullptr, '/');
    big.tree->CreateRoot("/data/folder");
    int64_t n = 0;
    for (size_t i = 0; i < components.size(); ++i) {
        SyncFileEntry& entry = types[i] == kEntryFile ? fileInput : folderInput;
        entry.GetOrCreateExtra().own_path = std::move(inputPaths[i]);
        entry.SetSize(types[i] == kEntryFile ? 1000 + n : 0);
        entry.SetOTime(++n);
        SyncFileEntry* placed = big.tree->Insert(entry);
        if (types[i] == kEntryFile) big.files.push_back(placed);
    }
    const auto built = std::chrono::steady_clock::now();
    const double cpuBuilt = ThreadCpuSeconds();
    big.tree->GetTreeHash();
    const auto hashed = std::chrono::steady_clock::now();
    big.buildCpuSeconds = cpuBuilt - cpuStart;
    big.hashCpuSeconds = ThreadCpuSeconds() - cpuBuilt;
    big.entries = components.size();
    big.buildSeconds = std::chrono::duration<double>(built - start).count();
    big.hashSeconds = std::chrono::duration<double>(hashed - built).count();
    const size_t after = ResidentBytes();
    big.bytesPerEntry = (static_cast<double>(after - before) - static_cast<double>(big.nameBytes)) /
                        static_cast<double>(big.entries);

    // What the tree hash digests: every entry's form, and every node hash.
    for (size_t i = 0; i < big.files.size(); i += 1000) {
        BencodedDict main;
        big.files[i]->SerializeMain(main, false, nullptr);
        big.hashedBytes += static_cast<double>(main.SerializeToString().size()) * 1000;
    }
    big.hashedBytes += static_cast<double>(big.entries) * 20;
    for (const auto& parts : components)
        if (parts.size() == 3) big.paths.push_back(parts[0] + "/" + parts[1] + "/" + parts[2]);
    return big;
}

void BM_BuildAndHashMillionEntries(benchmark::State& state) {
    BigTree& big = Tree();
    for (auto _ : state) benchmark::DoNotOptimize(big.tree.get());
    state.counters["entries"] = static_cast<double>(big.entries);
    state.counters["build_s"] = big.buildSeconds;
    state.counters["hash_s"] = big.hashSeconds;
    state.counters["total_s"] = big.buildSeconds + big.hashSeconds;
    state.counters["build_cpu_s"] = big.buildCpuSeconds;
    state.counters["hash_cpu_s"] = big.hashCpuSeconds;
    state.counters["total_cpu_s"] = big.buildCpuSeconds + big.hashCpuSeconds;
    state.counters["rss_bytes_per_entry_beyond_name"] = big.bytesPerEntry;
    state.counters["allocator_bytes_per_entry"] =
        static_cast<double>(big.tree->GetAllocatedBytes()) / static_cast<double>(big.entries);
    state.counters["sizeof_entry"] = sizeof(SyncFileEntry);
    state.counters["sizeof_node"] = sizeof(SyncNode);
}
BENCHMARK(BM_BuildAndHashMillionEntries)->Iterations(1)->Unit(benchmark::kMillisecond);

// The digest alone over as many bytes as the full tree hash reads.
void BM_Sha1OfTheSameBytes(benchmark::State& state) {
    BigTree& big = Tree();
    const ByteVector block(1 << 20, 0x5A);
    for (auto _ : state) {
        std::unique_ptr<BaseHash> digest = CreateSha1();
        for (double done = 0; done < big.hashedBytes; done += static_cast<double>(block.size()))
            digest->UpdateVector(block);
        benchmark::DoNotOptimize(digest->Final());
    }
    state.counters["bytes"] = big.hashedBytes;
    state.counters["tree_hash_s"] = big.hashSeconds;
}
BENCHMARK(BM_Sha1OfTheSameBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

// The standard tool over the same number of bytes, fed through a pipe.
void BM_Sha1sumToolOfTheSameBytes(benchmark::State& state) {
    BigTree& big = Tree();
    const std::string block(1 << 20, 'Z');
    double wall = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpuBefore = ChildrenCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        FILE* tool = popen("sha1sum > /dev/null", "w");
        if (!tool) {
            state.SkipWithError("sha1sum cannot be started");
            return;
        }
        for (double done = 0; done < big.hashedBytes; done += static_cast<double>(block.size()))
            fwrite(block.data(), 1, block.size(), tool);
        const int status = pclose(tool);
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = ChildrenCpuSeconds() - cpuBefore;
        if (status != 0) state.SkipWithError("sha1sum failed");
    }
    state.counters["bytes"] = big.hashedBytes;
    state.counters["sha1sum_s"] = wall;
    state.counters["sha1sum_cpu_s"] = cpu;
    state.counters["tree_hash_s"] = big.hashSeconds;
    state.counters["tree_hash_cpu_s"] = big.hashCpuSeconds;
    state.counters["tree_hash_to_sha1sum_cpu"] = cpu > 0 ? big.hashCpuSeconds / cpu : 0;
    state.counters["build_and_hash_to_sha1sum_cpu"] =
        cpu > 0 ? (big.buildCpuSeconds + big.hashCpuSeconds) / cpu : 0;
}
BENCHMARK(BM_Sha1sumToolOfTheSameBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RehashAfterOneChange(benchmark::State& state) {
    BigTree& big = Tree();
    std::mt19937 random(11);
    int64_t size = 5000000;
    for (auto _ : state) {
        big.files[random() % big.files.size()]->SetSize(++size);
        benchmark::DoNotOptimize(big.tree->GetTreeHash());
    }
}
BENCHMARK(BM_RehashAfterOneChange)->Unit(benchmark::kMicrosecond);

void BM_RehashAfterThousandChanges(benchmark::State& state) {
    BigTree& big = Tree();
    std::mt19937 random(13);
    int64_t size = 9000000;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 1000; ++i) big.files[random() % big.files.size()]->SetSize(++size);
        state.ResumeTiming();
        benchmark::DoNotOptimize(big.tree->GetTreeHash());
    }
}
BENCHMARK(BM_RehashAfterThousandChanges)->Unit(benchmark::kMillisecond);

void BM_MillionPathLookups(benchmark::State& state) {
    BigTree& big = Tree();
    std::vector<size_t> order(1000000);
    std::mt19937 random(17);
    for (size_t& i : order) i = random() % big.paths.size();
    for (auto _ : state) {
        size_t found = 0;
        for (size_t i : order) found += big.tree->FindNode(big.paths[i]) != nullptr;
        if (found != order.size()) state.SkipWithError("a path was not found");
    }
    state.counters["lookups"] = 1000000;
}
BENCHMARK(BM_MillionPathLookups)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
