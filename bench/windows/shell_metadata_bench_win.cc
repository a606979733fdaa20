// The Windows half of the shell metadata benchmark, run under wine by
// bench/shell_metadata_bench.cc: walks the fixture given as its argument
// (a Windows path) a number of times and prints
// "<seconds per walk> <status sum> <roots found>".
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/shell_metadata_walk.h"
#include "sync/shell/win_metadata_disk.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const int rounds = argc > 2 ? _wtoi(argv[2]) : 3;
    const auto items = shell_bench::FixtureItems(argv[1], L'\\');
    shell::WinMetadataDisk disk;
    shell_bench::WalkResult result = shell_bench::Walk(disk, items);  // warm the caches
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) result = shell_bench::Walk(disk, items);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
    printf("%.6f %lld %lld\n", seconds, static_cast<long long>(result.status_sum),
           static_cast<long long>(result.roots_found));
    return 0;
}
