// Loading a large folder database: every row of a table of entry records
// (path text, record blob of 100 to 300 bytes; 1,000,000 rows by default,
// VUDI_BENCH_SQLITE_ROWS to change it) read in path order into memory, as a
// folder does at start. Opened normally, and preloaded through the read-only
// in-memory file system. The sqlite3 command-line program reading the same
// rows of the same file (output thrown away) runs first in the same run as
// the reference; the two loads report their speed as a ratio to it
// ("vs_sqlite3"). The file stays in the page cache between runs, so these are
// warm-cache figures: the preload's sequential read gains most on a cold
// disk, which a shared machine cannot give reliably.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/core/sqlite/sqlite.h"
#include "sync/core/sqlite/sqlite_vfs.h"

extern char** environ;

namespace {

const char kSelect[] = "SELECT path, data FROM files ORDER BY path";

int64_t RowCount() {
    const char* text = getenv("VUDI_BENCH_SQLITE_ROWS");
    const long long rows = text ? atoll(text) : 0;
    return rows > 0 ? rows : 1000000;
}

// The database, made once per run in a fresh temporary folder and removed at
// exit.
const std::string& DatabasePath() {
    static const std::string path = [] {
        char pattern[] = "/tmp/vudi_sqlite_bench.XXXXXX";
        const std::string dir = mkdtemp(pattern) ? pattern : "/tmp";
        const std::string file = dir + "/entries.files.db";
        SQLiteDB db(file);
        db.Open();
        db.Exec("PRAGMA journal_mode=WAL");
        db.Exec("CREATE TABLE files(path TEXT PRIMARY KEY, data BLOB)");
        {
            SQLiteTransaction transaction(&db);
            SQLiteStatement insert(&db, "INSERT INTO files(path, data) VALUES(?,?)");
            ByteVector record;
            std::string path;
            uint64_t state = 1;
            for (int64_t i = 0; i < RowCount(); ++i) {
                state = state * 6364136223846793005u + 1442695040888963407u;
                path = "folder" + std::to_string(i % 997) + "/sub" + std::to_string(i % 31) +
                       "/file-" + std::to_string(state >> 40) + "-" + std::to_string(i) + ".dat";
                record.resize(100 + (state >> 33) % 200);
                for (size_t b = 0; b < record.size(); ++b)
                    record[b] = static_cast<uint8_t>(state >> (b % 56));
                insert.Bind(path).Bind(record).Execute();
            }
        }
        if (db.HasError()) fprintf(stderr, "making the database failed: %d\n", db.GetLastResult());
        db.Close();
        std::atexit([] {
            std::filesystem::remove_all(std::filesystem::path(DatabasePath()).parent_path());
        });
        return file;
    }();
    return path;
}

double& Sqlite3RowsPerSecond() {
    static double rate = 0;
    return rate;
}

int64_t PeakRssKiB() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// What a folder keeps of each row while it builds its entries.
struct Row {
    std::string path;
    ByteVector data;
};

int64_t LoadAll(SQLiteDB* db, std::vector<Row>* rows) {
    rows->clear();
    rows->reserve(static_cast<size_t>(RowCount()));
    for (SQLiteQuery q(db, kSelect); q != SQLiteQuery::End(); q.Next()) {
        rows->emplace_back();
        q.Row() >> rows->back().path >> rows->back().data;
    }
    return static_cast<int64_t>(rows->size());
}

void Report(benchmark::State& state, int64_t rows) {
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024.0;
    state.SetBytesProcessed(static_cast<int64_t>(std::filesystem::file_size(DatabasePath())) *
                            state.iterations());
}

// Reported as the ratio of this load's rows/s to the command-line program's,
// measured by wall clock over the same iterations.
void ReportRatio(benchmark::State& state, int64_t rows, double seconds) {
    if (Sqlite3RowsPerSecond() > 0 && seconds > 0) {
        state.counters["vs_sqlite3"] =
            static_cast<double>(rows) * state.iterations() / seconds / Sqlite3RowsPerSecond();
    }
}

void BM_Sqlite3Program(benchmark::State& state) {
    const std::string& file = DatabasePath();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("sqlite3"),   const_cast<char*>("-batch"),
                    const_cast<char*>("-readonly"), const_cast<char*>(file.c_str()),
                    const_cast<char*>(kSelect),     nullptr};
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("the sqlite3 program is not installed");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    posix_spawn_file_actions_destroy(&actions);
    if (seconds > 0)
        Sqlite3RowsPerSecond() = static_cast<double>(RowCount()) * state.iterations() / seconds;
    state.counters["rows/s"] = benchmark::Counter(
        static_cast<double>(RowCount()) * state.iterations(), benchmark::Counter::kIsRate);
}

template <bool kPreload>
void BM_Load(benchmark::State& state) {
    const std::string& file = DatabasePath();
    if (kPreload && SQLiteVFS::Init() != SQLITE_OK) {
        state.SkipWithError("registering the file system failed");
        return;
    }
    std::vector<Row> rows;
    int64_t count = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        SQLiteDB db(file);
        const bool opened =
            kPreload ? db.OpenV2(SQLITE_OPEN_READONLY, SQLiteVFS::kName) : db.Open();
        if (!opened) {
            state.SkipWithError("open failed");
            break;
        }
        count = LoadAll(&db, &rows);
        if (db.HasError() || count != RowCount()) {
            state.SkipWithError("load failed");
            break;
        }
        db.Close();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        rows = std::vector<Row>();
        state.ResumeTiming();
    }
    Report(state, count);
    ReportRatio(state, count, seconds);
}

BENCHMARK(BM_Sqlite3Program)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Load<false>)
    ->Name("BM_LoadPlain")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Load<true>)
    ->Name("BM_LoadPreloaded")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
