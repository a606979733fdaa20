// What going through a synced folder's held root costs: a folder's files
// moved into its trash one by one (each move asks whether the name is free in
// the trash, renames, and stamps the trash time), and the same files' status
// read, once with the folder's root registered (every path below it resolved
// from the root's descriptor, no link followed) and once without (by path, as
// before the root was held).
//
// Alongside, in the same run: `mv` moving the same number of files into a
// folder (the standard tool for the disk work of a move). Each iteration
// plants the files first (not timed), then times the trash's moves and the
// status reads, with the trash's teardown. A row's time is the trash's;
// `mv_seconds` is mv's and `ratio` the trash's time over mv's; the
// `through_root` row against the `by_path` row is the root's cost. Folders
// live in $VUDI_BENCH_DIR, else in the current folder.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/trash/sync_trash_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 2000;

std::string BenchFolder() {
    const char* dir = getenv("VUDI_BENCH_DIR");
    std::string base = dir && *dir ? dir : ".";
    std::string pattern = base + "/vudi_held_root_bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// kFiles small files in folder/docs/<group>/, 100 to a group.
std::vector<std::string> Plant(const std::string& folder) {
    std::vector<std::string> relatives;
    const std::string bytes(512, 'v');
    for (int i = 0; i < kFiles; ++i) {
        const std::string group = "docs/g" + std::to_string(i / 100);
        if (i % 100 == 0) std::filesystem::create_directories(folder + "/" + group);
        relatives.push_back(group + "/file" + std::to_string(i) + ".txt");
        bench::WriteWholeFile(folder + "/" + relatives.back(), bytes.data(), bytes.size());
    }
    return relatives;
}

void BM_TrashMoves(benchmark::State& state) {
    const bool through_root = state.range(0) != 0;
    const std::string base = BenchFolder();
    double mv_seconds = 0;
    double trash_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = base + "/folder";
        const std::string reference = base + "/reference";
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(reference);
        std::filesystem::create_directories(folder + "/.sync");
        std::filesystem::create_directories(reference + "/to");
        const std::vector<std::string> relatives = Plant(folder);
        std::vector<std::string> mv = {"mv", "-t", reference + "/to"};
        const std::string bytes(512, 'v');
        for (int i = 0; i < kFiles; ++i) {
            mv.push_back(reference + "/f" + std::to_string(i));
            bench::WriteWholeFile(mv.back(), bytes.data(), bytes.size());
        }
        const Clock::time_point mv_start = Clock::now();
        bench::RunTool(mv);
        mv_seconds += bench::SecondsSince(mv_start);
        std::unique_ptr<FolderRootRegistration> registration;
        if (through_root) registration = RegisterFolderRoot(folder);
        state.ResumeTiming();

        const Clock::time_point start = Clock::now();
        auto trash = std::make_unique<SyncTrashFolder>(folder, true, 1);
        trash->SetPath(folder + "/.sync", nullptr);
        for (const std::string& relative : relatives) {
            struct stat status {};
            if (EntryLocation(folder + "/" + relative).Lstat(&status) != 0) std::abort();
            std::string moved;
            if (!trash->MoveFileToTrash(relative, ByteVector(), -1, &moved, true)) std::abort();
        }
        trash.reset();
        trash_seconds += bench::SecondsSince(start);
        registration.reset();
    }
    std::filesystem::remove_all(base);
    state.counters["mv_seconds"] =
        benchmark::Counter(mv_seconds, benchmark::Counter::kAvgIterations);
    state.counters["files"] = kFiles;
    state.SetLabel(through_root ? "through_root" : "by_path");
    state.counters["ratio"] = mv_seconds > 0 ? trash_seconds / mv_seconds : 0;
}

}  // namespace

BENCHMARK(BM_TrashMoves)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);
