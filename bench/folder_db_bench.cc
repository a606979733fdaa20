// Saving and loading a whole folder through its databases, as a folder does at
// its first save and at every restart: 1,000,000 typical file entries by
// default (VUDI_BENCH_FOLDER_ENTRIES to change it) in folders of 64, written
// by one forced save into a new database, then read back into a new tree with
// the entry database preloaded into memory and opened plainly.
//
// Each phase runs in a child process of its own, so that its peak resident
// memory (ru_maxrss) is its own: "peak_rss_MiB" is the whole phase, tree
// included; "tree_rss_MiB" (save) is the process after building the tree,
// before the save. "entries/s" counts the phase's timed part only (the save
// pass, or the whole ReadDB: open, read, adopt, reopen).
//
// Reference in the same run on the same file: the sqlite3 command-line
// program reading every record in path order (output thrown away) and
// counting the rows, and cat of the entry database file; "vs_sqlite3_read"
// is the phase's entries/s over the program's rows/s. The file stays in the
// page cache, so these are warm-cache figures. "cpu_seconds" is the phase's
// own processor time (user and system, of every thread: a load reads its
// records on a second thread), which a loaded machine inflates less than
// the wall time. "page_faults" counts the timed part's minor page faults:
// on a virtual machine each costs microseconds, so filling fresh memory is a
// large share of a load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_entries.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/folder_db_store.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/strfmt.h"

extern char** environ;

namespace {

int64_t EntryCount() {
    const char* text = getenv("VUDI_BENCH_FOLDER_ENTRIES");
    const long long count = text ? atoll(text) : 0;
    return count > 0 ? count : 1000000;
}

const std::string& Dir() {
    // Never destroyed: a static name would be gone before the removal at exit
    // (its destructor is registered after, so it runs first), which would
    // then leave every run's databases behind. Only a folder made here is
    // removed.
    static const std::string& dir = *[] {
        char pattern[] = "/tmp/vudi_folder_db_bench.XXXXXX";
        const bool made = mkdtemp(pattern) != nullptr;
        if (made) std::atexit([] { std::filesystem::remove_all(Dir()); });
        return new std::string(made ? pattern : "/tmp");
    }();
    return dir;
}

const std::string& Secret() {
    static const std::string secret = SyncSecret::GenerateA();
    return secret;
}

std::string DbPath() {
    return Dir() + "/folder.1.db";
}

struct Phase {
    double seconds = 0;
    double cpuSeconds = 0;
    int64_t faults = 0;
    int64_t entries = 0;
    int64_t treeRssKiB = 0;
    int64_t peakRssKiB = 0;
    bool ok = false;
};

// User and system time of this process.
double CpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int64_t MinorFaults() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

int64_t PeakRssKiB() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::unique_ptr<SyncFileEntryTree> NewTree(const FolderKey& key) {
    auto tree = std::make_unique<SyncFileEntryTree>(&key.GetHashProvider(), nullptr, '/');
    tree->CreateRoot("/data/folder");
    return tree;
}

std::shared_ptr<FolderKey> Key() {
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(Secret());
    key->SetPeerId(PeerID::Generate());
    return key;
}

std::unique_ptr<FolderDbStore> NewStore(const std::shared_ptr<FolderKey>& key,
                                        const std::shared_ptr<TransferSettings>& settings,
                                        int preload_mode) {
    settings->Set<int>(TS_db_preload_on_startup_mode, preload_mode);
    auto store = std::make_unique<FolderDbStore>(key, settings);
    store->InitDB(DbPath(), std::weak_ptr<ErrorHandler>());
    return store;
}

// The folder's first save: every entry of a new folder into a new database.
Phase SavePhase() {
    Phase phase;
    std::filesystem::remove(DbPath());
    std::filesystem::remove(SyncDb::GetFilesDbName(DbPath()));
    auto settings = std::make_shared<TransferSettings>();
    TransferSettings::InitDefinitions(settings);
    std::shared_ptr<FolderKey> key = Key();
    std::unique_ptr<SyncFileEntryTree> tree = NewTree(*key);
    std::unique_ptr<FolderDbStore> store = NewStore(key, settings, 0);
    if (!store->ReadDB(*tree, 1)) return phase;

    const int64_t count = EntryCount();
    SyncFileEntry folder(*key, PathVector("Projects", '/'), "/data/folder", kEntryFolder);
    tree->Insert(folder);
    for (int64_t i = 0; i < count; ++i) {
        if (i % 64 == 0) {
            SyncFileEntry batch(*key, PathVector("Projects/batch-" + std::to_string(i / 64), '/'),
                                "/data/folder", kEntryFolder);
            tree->Insert(batch);
        }
        std::unique_ptr<SyncFileEntry> entry = MakeBenchEntry(*key, static_cast<size_t>(i));
        entry->SetSig(ByteVector(64, 0x5c));
        tree->Insert(*entry);
    }
    tree->UpdateHashes();
    phase.treeRssKiB = PeakRssKiB();

    const auto start = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds();
    const int64_t faults = MinorFaults();
    phase.ok = store->SaveFiles(*tree, true, 0, 0);
    phase.faults = MinorFaults() - faults;
    phase.cpuSeconds = CpuSeconds() - cpu;
    phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    phase.entries = static_cast<int64_t>(store->GetEntriesSaved());
    phase.peakRssKiB = PeakRssKiB();
    return phase;
}

// A restart: every record read back into a new tree.
Phase LoadPhase(bool preload) {
    Phase phase;
    auto settings = std::make_shared<TransferSettings>();
    TransferSettings::InitDefinitions(settings);
    std::shared_ptr<FolderKey> key = Key();
    std::unique_ptr<SyncFileEntryTree> tree = NewTree(*key);
    std::unique_ptr<FolderDbStore> store = NewStore(key, settings, preload ? 1 : 0);
    phase.treeRssKiB = PeakRssKiB();
    const auto start = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds();
    const int64_t faults = MinorFaults();
    phase.ok = store->ReadDB(*tree, 1) && store->ReadPreloaded() == preload;
    phase.faults = MinorFaults() - faults;
    phase.cpuSeconds = CpuSeconds() - cpu;
    phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    phase.entries = static_cast<int64_t>(store->GetRecordsRead());
    phase.peakRssKiB = PeakRssKiB();
    return phase;
}

// Runs the phase in a child process and hands back what it measured.
template <typename Fn>
Phase InChild(Fn fn) {
    // Made before the fork, so that every phase uses the same files.
    Dir();
    Secret();
    int fds[2];
    Phase phase;
    if (pipe(fds) != 0) return phase;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const Phase done = fn();
        const ssize_t written = write(fds[1], &done, sizeof(done));
        _exit(written == sizeof(done) ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0) {
        if (read(fds[0], &phase, sizeof(phase)) != sizeof(phase)) phase = Phase();
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(fds[0]);
    return phase;
}

// Seconds the program takes, or a negative value when it failed.
double TimeProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    double seconds = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    posix_spawn_file_actions_destroy(&actions);
    return seconds;
}

bool& Saved() {
    static bool saved = false;
    return saved;
}

double& SaveRate() {
    static double rate = 0;
    return rate;
}

double& SqliteReadRate() {
    static double rate = 0;
    return rate;
}

void Report(benchmark::State& state, const Phase& phase) {
    state.SetIterationTime(phase.seconds);
    state.counters["entries"] = static_cast<double>(phase.entries);
    state.counters["entries/s"] = phase.seconds > 0 ? phase.entries / phase.seconds : 0;
    state.counters["seconds"] = phase.seconds;
    // The machines are shared: the process's own processor time shows what
    // waiting for a processor added to the wall time.
    state.counters["cpu_seconds"] = phase.cpuSeconds;
    state.counters["page_faults"] = static_cast<double>(phase.faults);
    state.counters["peak_rss_MiB"] = static_cast<double>(phase.peakRssKiB) / 1024.0;
    if (phase.treeRssKiB)
        state.counters["tree_rss_MiB"] = static_cast<double>(phase.treeRssKiB) / 1024.0;
    if (SqliteReadRate() > 0 && phase.seconds > 0)
        state.counters["vs_sqlite3_read"] = phase.entries / phase.seconds / SqliteReadRate();
}

bool EnsureSaved() {
    if (!Saved()) Saved() = InChild(SavePhase).ok;
    return Saved();
}

void BM_SaveFolder(benchmark::State& state) {
    for (auto _ : state) {
        const Phase phase = InChild(SavePhase);
        if (!phase.ok || phase.entries < EntryCount()) {
            state.SkipWithError("the save failed");
            return;
        }
        Saved() = true;
        SaveRate() = static_cast<double>(phase.entries) / phase.seconds;
        Report(state, phase);
    }
}

// The standard tools on the entry database the save made.
void BM_Sqlite3ReadAll(benchmark::State& state) {
    if (!EnsureSaved()) {
        state.SkipWithError("no database");
        return;
    }
    const std::string files = SyncDb::GetFilesDbName(DbPath());
    for (auto _ : state) {
        const double read = TimeProgram(
            {"sqlite3", "-batch", "-readonly", files, "SELECT data FROM files ORDER BY path"});
        const double count =
            TimeProgram({"sqlite3", "-batch", "-readonly", files, "SELECT count(*) FROM files"});
        const double cat = TimeProgram({"cat", files});
        if (read <= 0 || count <= 0 || cat <= 0) {
            state.SkipWithError("the sqlite3 program or cat failed");
            return;
        }
        state.SetIterationTime(read);
        SqliteReadRate() = static_cast<double>(EntryCount()) / read;
        state.counters["rows/s"] = SqliteReadRate();
        state.counters["count_seconds"] = count;
        state.counters["cat_seconds"] = cat;
        state.counters["file_MiB"] =
            static_cast<double>(std::filesystem::file_size(files)) / 1048576.0;
    }
}

// The write reference: the sqlite3 program copies every row of the entry
// database the save made, in path order, into a new database of the same
// table, page size and settings (exclusive locking, synchronous 2,
// write-ahead log) in one transaction. It does the save's database work
// without making the records; "save_vs_sqlite3" is the save's entries/s over
// the program's rows/s.
void BM_Sqlite3Copy(benchmark::State& state) {
    if (!EnsureSaved()) {
        state.SkipWithError("no database");
        return;
    }
    const std::string files = SyncDb::GetFilesDbName(DbPath());
    int32_t pageSize = 0;
    int64_t rows = 0;
    {
        SQLiteDB saved(files);
        SQLiteDB* db = saved.Open() ? &saved : nullptr;
        SQLiteStatement(db, "PRAGMA page_size").Step() >> pageSize;
        SQLiteStatement(db, "SELECT count(*) FROM files").Step() >> rows;
    }
    const std::string copy = Dir() + "/copy.db";
    const std::string sql = Strfmt_String(
        "PRAGMA locking_mode=EXCLUSIVE; PRAGMA page_size=%d; PRAGMA synchronous=2; "
        "PRAGMA journal_mode=WAL; CREATE TABLE files(path TEXT NOT NULL PRIMARY "
        "KEY, data BLOB NOT NULL) WITHOUT ROWID; ATTACH '%s' AS saved; INSERT OR "
        "REPLACE INTO files SELECT path, data FROM saved.files ORDER BY path;",
        pageSize, files.c_str());
    for (auto _ : state) {
        for (const char* suffix : {"", "-wal", "-journal"})
            std::filesystem::remove(std::string(copy).append(suffix));
        const double seconds = TimeProgram({"sqlite3", "-batch", copy, sql});
        if (seconds <= 0 || pageSize <= 0 || rows <= 0) {
            state.SkipWithError("the sqlite3 program failed");
            return;
        }
        state.SetIterationTime(seconds);
        const double rate = static_cast<double>(rows) / seconds;
        state.counters["rows/s"] = rate;
        state.counters["page_size"] = pageSize;
        if (SaveRate() > 0) state.counters["save_vs_sqlite3"] = SaveRate() / rate;
    }
    for (const char* suffix : {"", "-wal", "-journal"})
        std::filesystem::remove(std::string(copy).append(suffix));
}

template <bool kPreload>
void BM_LoadFolder(benchmark::State& state) {
    if (!EnsureSaved()) {
        state.SkipWithError("no database");
        return;
    }
    for (auto _ : state) {
        const Phase phase = InChild([] { return LoadPhase(kPreload); });
        if (!phase.ok || phase.entries < EntryCount()) {
            state.SkipWithError("the load failed");
            return;
        }
        Report(state, phase);
    }
}

BENCHMARK(BM_SaveFolder)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3ReadAll)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3Copy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFolder<true>)
    ->Name("BM_LoadFolderPreloaded")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFolder<false>)
    ->Name("BM_LoadFolderPlain")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
