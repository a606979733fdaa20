// A folder's restart: a files controller whose folder database holds
// 1,000,000 typical entries (VUDI_BENCH_RESTART_ENTRIES to change it) in
// folders of 64, from its construction to "init complete" (the databases
// opened, every row decoded in batches on the core's worker pool and placed
// into the tree in table order), and the same with the controller's
// destruction included ("with_teardown_seconds"), which a user pays too.
//
// The database is written once per run by the store the controller's saves
// use, in a child process, so that the restart's memory is its own.
//
// Reference in the same run on the same file: the sqlite3 command-line
// program reading every record in path order (output thrown away);
// "vs_sqlite3" is the restart's entries/s over the program's rows/s. The
// file stays in the page cache, so these are warm-cache figures. Both also
// give the processor time they took ("cpu_seconds..."), which a busy
// machine changes less than the wall time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_entries.h"
#include "bench/bench_reference.h"
#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_db_store.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/transfer_settings.h"

namespace {

int64_t EntryCount() {
    const char* text = getenv("VUDI_BENCH_RESTART_ENTRIES");
    const long long count = text ? atoll(text) : 0;
    return count > 0 ? count : 1000000;
}

// Made before any fork; removed at exit by the process that made it.
const std::string& Dir() {
    static const std::string& dir = *[] {
        char pattern[] = "/tmp/vudi_restart_bench.XXXXXX";
        const bool made = mkdtemp(pattern) != nullptr;
        const pid_t owner = getpid();
        if (made) {
            static pid_t s_owner = owner;
            std::atexit([] {
                if (getpid() == s_owner) std::filesystem::remove_all(Dir());
            });
        }
        return new std::string(made ? pattern : "/tmp");
    }();
    return dir;
}

std::string Storage() {
    return Dir() + "/storage";
}
std::string Root() {
    return Dir() + "/folder";
}

std::shared_ptr<FolderKey> Key() {
    static const std::string secret = SyncSecret::GenerateA();
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(secret);
    key->SetPeerId(PeerID::Generate());
    return key;
}

std::string DbPath(const FolderKey& key) {
    return FolderDbStore::MakeDbPath(Storage(), key, 1);
}

// The folder as a save leaves it; true when every entry was written.
bool WriteDatabase() {
    mkdir(Storage().c_str(), 0700);
    mkdir(Root().c_str(), 0755);
    auto settings = std::make_shared<TransferSettings>();
    TransferSettings::InitDefinitions(settings);
    std::shared_ptr<FolderKey> key = Key();
    FolderDbStore store(key, settings);
    store.InitDB(DbPath(*key), std::weak_ptr<ErrorHandler>());
    SyncFileEntryTree tree(&key->GetHashProvider(), nullptr, '/');
    tree.CreateRoot(Root());
    if (!store.ReadDB(tree, 0)) return false;
    SyncFileEntry folder(*key, PathVector("Projects", '/'), Root(), kEntryFolder);
    tree.Insert(folder);
    for (int64_t i = 0; i < EntryCount(); ++i) {
        if (i % 64 == 0) {
            SyncFileEntry batch(*key, PathVector("Projects/batch-" + std::to_string(i / 64), '/'),
                                Root(), kEntryFolder);
            tree.Insert(batch);
        }
        std::unique_ptr<SyncFileEntry> entry = MakeBenchEntry(*key, static_cast<size_t>(i));
        entry->SetSig(ByteVector(64, 0x5c));
        tree.Insert(*entry);
    }
    return store.SaveFiles(tree, true, 0, 0) &&
           store.GetEntriesSaved() >= static_cast<uint64_t>(EntryCount());
}

bool EnsureDatabase() {
    static const bool written = [] {
        Dir();
        Key();
        const pid_t pid = fork();
        if (pid == 0) _exit(WriteDatabase() ? 0 : 1);
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }();
    return written;
}

// User and system time so far of every thread of this process, or of the
// child processes waited for.
double CpuSeconds(int who = RUSAGE_SELF) {
    struct rusage usage {};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double& SqliteRate() {
    static double rate = 0;
    return rate;
}

void BM_Sqlite3ReadAll(benchmark::State& state) {
    if (!EnsureDatabase()) {
        state.SkipWithError("no database");
        return;
    }
    const std::string files = SyncDb::GetFilesDbName(DbPath(*Key()));
    for (auto _ : state) {
        const double cpu_before = CpuSeconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        bench::RunTool(
            {"sqlite3", "-batch", "-readonly", files, "SELECT data FROM files ORDER BY path"});
        const double seconds = bench::SecondsSince(start);
        state.counters["cpu_seconds"] = CpuSeconds(RUSAGE_CHILDREN) - cpu_before;
        state.SetIterationTime(seconds);
        SqliteRate() = static_cast<double>(EntryCount()) / seconds;
        state.counters["rows/s"] = SqliteRate();
    }
}
BENCHMARK(BM_Sqlite3ReadAll)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ControllerRestart(benchmark::State& state) {
    if (!EnsureDatabase()) {
        state.SkipWithError("no database");
        return;
    }
    for (auto _ : state) {
        auto context = std::make_shared<RunContext>();
        context->storage_path = Storage();
        auto pool = std::make_shared<WorkerPool>(0);
        // The core's pool hands finished jobs to the core thread's queue;
        // here they are let go after the restart.
        const uint32_t queue = pool->RegisterCompletionQueue([] {});
        pool->SetDefaultCompletionQueue(static_cast<int32_t>(queue));
        context->worker_pool = pool;
        auto settings = std::make_shared<TransferSettings>(context->settings);
        std::shared_ptr<FolderKey> key = Key();
        BencodedDict saved;
        const std::string path = DbPath(*key);
        saved.SetText("db_name", path.substr(path.rfind('/') + 1));

        const double cpu_before = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        double to_init = 0;
        double cpu_to_init = 0;
        size_t entries = 0;
        {
            auto controller = std::make_shared<SyncFilesController>(settings, context);
            const bool started = controller->InitFromState(
                Root(), key, {}, saved, false, nullptr, nullptr,
                [&] {
                    to_init = bench::SecondsSince(start);
                    cpu_to_init = CpuSeconds() - cpu_before;
                },
                {}, false);
            if (!started || to_init == 0 || !controller->Databases().IsLoaded()) {
                state.SkipWithError("the controller did not start");
                return;
            }
            for (SyncNode* node = controller->GetTree()->begin(); node; node = node->GetNext())
                ++entries;
            controller->Stop();
        }
        const double with_teardown = bench::SecondsSince(start);
        pool->ProcessCompleted(queue);
        pool->Stop();
        pool->UnregisterCompletionQueue(queue);
        state.SetIterationTime(to_init);
        state.counters["entries"] = static_cast<double>(entries);
        state.counters["seconds_to_init_complete"] = to_init;
        state.counters["with_teardown_seconds"] = with_teardown;
        // What the restart cost the machine, all threads: on a shared, busy
        // machine the wall time above also holds the waits for a core.
        state.counters["cpu_seconds_to_init_complete"] = cpu_to_init;
        state.counters["workers"] = static_cast<double>(pool->GetWorkerCount());
        if (SqliteRate() > 0) {
            state.counters["vs_sqlite3"] = static_cast<double>(entries) / to_init / SqliteRate();
        }
    }
}
BENCHMARK(BM_ControllerRestart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
