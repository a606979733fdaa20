// The shell libraries' metadata readers over 10,000 items in 100 sync
// folders: each item's status record and the sync folder that holds it, as
// an Explorer view asks for them. The program's Linux build of the readers
// (extended attributes) is timed beside the Windows build of the same
// readers under wine (NTFS streams through wine's file calls) on the same
// fixture, in the same run; "wine_x_linux" is how many times longer the
// Windows walk took. The Windows half is build/windows-x86_64/
// shell_metadata_bench.exe (scripts/run-windows-tests.sh builds it), or
// VUDI_SHELL_BENCH_EXE; without it or wine64 that case is skipped.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_reference.h"
#include "bench/shell_metadata_walk.h"
#include "sync/shell/posix_metadata_disk.h"

namespace {

// The fixture: folderN/.sync/ID, folderN/.sync/FolderType and the items in
// folderN/sub, each with its status both as the attribute the Linux build
// reads and as the file wine keeps an NTFS stream in.
struct Fixture {
    std::string root;
    std::vector<std::wstring> items;

    Fixture() {
        char pattern[] = "/tmp/vudi_shell_bench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        root = pattern;
        for (int f = 0; f < shell_bench::kFolders; ++f) {
            const std::string folder = root + "/folder" + std::to_string(f);
            std::filesystem::create_directories(folder + "/.sync");
            std::filesystem::create_directories(folder + "/sub");
            std::ofstream(folder + "/.sync/ID") << "id";
            std::ofstream(folder + "/.sync/FolderType") << "d4:typei2ee";
            for (int i = 0; i < shell_bench::kItemsPerFolder; ++i) {
                const std::string item = folder + "/sub/item" + std::to_string(i) + ".dat";
                const std::string record = "d10:pns_statusi" + std::to_string(i % 21 * 5) + "ee";
                std::ofstream(item) << "data";
                std::ofstream(item + ":com.vantrel.Vudi") << record;
                if (setxattr(item.c_str(), "user.com.vantrel.Vudi", record.data(), record.size(),
                             0) != 0)
                    std::abort();
            }
        }
        items = shell_bench::FixtureItems(shell::Utf8ToWidePosix(root), L'/');
    }
    ~Fixture() { std::filesystem::remove_all(root); }
};

Fixture& SharedFixture() {
    static Fixture fixture;
    return fixture;
}

double TimeLinuxWalk(const Fixture& fixture, shell_bench::WalkResult* result) {
    shell::PosixMetadataDisk disk;
    const auto start = std::chrono::steady_clock::now();
    *result = shell_bench::Walk(disk, fixture.items);
    return bench::SecondsSince(start);
}

void BM_ShellMetadataLinux(benchmark::State& state) {
    Fixture& fixture = SharedFixture();
    shell_bench::WalkResult result;
    for (auto _ : state) {
        TimeLinuxWalk(fixture, &result);
        benchmark::DoNotOptimize(result.status_sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fixture.items.size()));
    state.counters["roots"] = static_cast<double>(result.roots_found);
}
BENCHMARK(BM_ShellMetadataLinux)->Unit(benchmark::kMillisecond);

// Runs a program with WINEPREFIX set and its output in `output`; its exit status.
int RunWithPrefix(const std::vector<std::string>& args, const std::string& prefix,
                  const std::string& output) {
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    unsetenv("DISPLAY");
    pid_t pid = 0;
    if (bench::SpawnTool(args, output.c_str(), false, &pid) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_ShellMetadataWine(benchmark::State& state) {
    const char* configured = getenv("VUDI_SHELL_BENCH_EXE");
    const std::string program =
        configured != nullptr
            ? configured
            : std::string(VUDI_SOURCE_DIR) + "/build/windows-x86_64/shell_metadata_bench.exe";
    const std::string wine = "/usr/lib/wine/wine64";
    if (!std::filesystem::exists(program) || !std::filesystem::exists(wine)) {
        state.SkipWithError("no Windows build of the benchmark or no wine64");
        for (auto _ : state) {
        }
        return;
    }
    Fixture& fixture = SharedFixture();
    char pattern[] = "/tmp/vudi_shell_bench_wine.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    const std::string prefix = pattern;
    const std::string output = prefix + ".out";
    RunWithPrefix({wine, "wineboot", "-i"}, prefix, "/dev/null");
    // Wine's Z: drive is the Linux root.
    std::string windows_root = "Z:" + fixture.root;
    for (char& c : windows_root)
        if (c == '/') c = '\\';
    double wine_seconds = 0;
    double linux_seconds = 0;
    shell_bench::WalkResult linux_result;
    long long wine_sum = 0, wine_roots = 0;
    for (auto _ : state) {
        if (RunWithPrefix({wine, program, windows_root, "3"}, prefix, output) != 0) {
            state.SkipWithError("the Windows walk failed");
            break;
        }
        std::ifstream(output) >> wine_seconds >> wine_sum >> wine_roots;
        state.SetIterationTime(wine_seconds);
        TimeLinuxWalk(fixture, &linux_result);  // warm, then timed
        linux_seconds = TimeLinuxWalk(fixture, &linux_result);
    }
    if (wine_sum != linux_result.status_sum || wine_roots != linux_result.roots_found)
        state.SkipWithError("the two builds read different answers");
    state.counters["linux_ms"] = linux_seconds * 1000;
    state.counters["wine_ms"] = wine_seconds * 1000;
    state.counters["wine_x_linux"] = linux_seconds > 0 ? wine_seconds / linux_seconds : 0;
    RunWithPrefix({"/usr/lib/wine/wineserver", "-k"}, prefix, "/dev/null");
    std::filesystem::remove_all(prefix);
    std::filesystem::remove(output);
}
BENCHMARK(BM_ShellMetadataWine)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
