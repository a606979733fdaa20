// A start whose configuration file lists many shared folders, as a user pays
// for it: the file is read, the core starts, loads its (empty) state and adds
// every folder of the file (each folder made on the disk, checked against the
// others and registered), and the core is then stopped and its state with all
// the folders saved. Every iteration starts from no storage and no folders.
//
// Alongside, in the same run: `mkdir -p` making the same folders (the
// standard tool for the part of the work that touches the disk). A row's time
// is the core's, split into `read_seconds` (the file and its secrets),
// `add_seconds` (the start with every folder added) and `stop_seconds`;
// `mkdir_seconds` is mkdir's and `ratio` the core's time over mkdir's.
// `keys_seconds` is what making the file's secrets alone takes (a key pair
// each, part of the reading): the share of the time that no faster adding
// can take away.
// Folders live in $VUDI_BENCH_DIR, else in the current folder.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "sync/app/config_file.h"
#include "sync/app/sync_manager.h"
#include "sync/core/core_message_thread.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/settings_file.h"
#include "sync/util/base64.h"
#include "sync/util/byte_vector.h"
#include "sync/util/files/storage_paths.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string BenchFolder() {
    const char* dir = getenv("VUDI_BENCH_DIR");
    std::string base = dir && *dir ? dir : ".";
    std::string pattern = base + "/vudi_folders_bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return std::string();
    return pattern;
}

std::string FolderSecret(int number) {
    ByteVector bytes(20, 0x3c);
    bytes[0] = static_cast<uint8_t>(number >> 16);
    bytes[1] = static_cast<uint8_t>(number >> 8);
    bytes[2] = static_cast<uint8_t>(number);
    return std::string("A").append(Base32Encode(bytes));
}

bool Run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Remove(const std::string& path) {
    Run({"rm", "-rf", path});
}

// Seconds the secrets take to make, each with its key pair; negative when one
// is refused.
double TimeSecrets(const std::vector<std::string>& secrets) {
    auto start = Clock::now();
    for (const std::string& text : secrets) {
        std::shared_ptr<SyncSecret> secret = SyncSecret::Create(text);
        if (!secret) return -1.0;
        benchmark::DoNotOptimize(secret->GetShareId().data());
    }
    std::chrono::duration<double> took = Clock::now() - start;
    return took.count();
}

// Seconds mkdir takes to make the folders; negative when it failed.
double TimeMkdir(const std::vector<std::string>& folders) {
    std::vector<std::string> arguments = {"mkdir", "-p"};
    arguments.insert(arguments.end(), folders.begin(), folders.end());
    auto start = Clock::now();
    bool ok = Run(arguments);
    std::chrono::duration<double> took = Clock::now() - start;
    return ok ? took.count() : -1.0;
}

// The core's part, in seconds: reading the file (with its secrets), the
// start until every folder is added, and the stop. Negative total when a
// folder is missing.
struct CoreTimes {
    double read = 0;
    double add = 0;
    double stop = 0;
    double total = -1;
};

CoreTimes TimeCore(const std::string& config_path, const std::string& storage, size_t count) {
    CoreTimes times;
    auto start = Clock::now();
    auto seconds_since = [](Clock::time_point from) {
        return std::chrono::duration<double>(Clock::now() - from).count();
    };
    auto config = std::make_shared<SyncConfig>();
    if (!config->ParseFile(config_path) || !SetStoragePath(storage)) return times;
    times.read = seconds_since(start);
    auto started = Clock::now();
    MarkSettingsLoaded();
    config->Apply(true);
    SyncManager* manager = SyncManager::Create();
    if (!manager->Start(config)) return times;
    // Runs after the state load, which adds the file's folders.
    std::promise<size_t> added;
    PostToMessageThread([&] { added.set_value(manager->GetFolders().size()); });
    size_t folders = added.get_future().get();
    times.add = seconds_since(started);
    auto stopping = Clock::now();
    SyncManager::Destroy();
    times.stop = seconds_since(stopping);
    if (folders == count) times.total = seconds_since(start);
    return times;
}

void BM_StartWithConfiguredFolders(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    DebugOptions::Create();
    InitLogFile();
    CoreTimes sum;
    sum.total = 0;
    double mkdir_total = 0;
    double keys_total = 0;
    int round = 0;
    for (auto _ : state) {
        const std::string dir = BenchFolder();
        if (dir.empty()) {
            state.SkipWithError("no bench folder");
            break;
        }
        std::vector<std::string> folders;
        std::vector<std::string> secrets;
        std::string entries;
        for (size_t i = 0; i < count; ++i) {
            folders.push_back(dir + "/folders/" + std::to_string(i));
            secrets.push_back(FolderSecret(static_cast<int>(i)));
            if (i != 0) entries += ",\n";
            entries +=
                "{\"secret\": \"" + secrets.back() + "\", \"dir\": \"" + folders.back() + "\"}";
        }
        const std::string config = dir + "/sync.conf";
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"shared_folders\": [\n"
                              << entries << "]}\n";
        const std::string storage = dir + "/storage";
        const std::string mkdir_dir = dir + "/mkdir";
        mkdir(storage.c_str(), 0700);
        std::vector<std::string> mkdir_folders;
        for (size_t i = 0; i < count; ++i)
            mkdir_folders.push_back(mkdir_dir + "/" + std::to_string(i));

        // Taking turns at going first, so that both meet the same machine.
        CoreTimes core;
        double mkdir_seconds = 0;
        if (round++ % 2 == 0) {
            core = TimeCore(config, storage, count);
            mkdir_seconds = TimeMkdir(mkdir_folders);
        } else {
            mkdir_seconds = TimeMkdir(mkdir_folders);
            core = TimeCore(config, storage, count);
        }
        SetStoragePath("");
        Remove(dir);
        const double keys_seconds = TimeSecrets(secrets);
        if (core.total < 0 || mkdir_seconds < 0 || keys_seconds < 0) {
            state.SkipWithError("a folder was not made");
            break;
        }
        state.SetIterationTime(core.total);
        sum.read += core.read;
        sum.add += core.add;
        sum.stop += core.stop;
        sum.total += core.total;
        mkdir_total += mkdir_seconds;
        keys_total += keys_seconds;
    }
    if (round > 0 && mkdir_total > 0) {
        state.counters["read_seconds"] = sum.read / round;
        state.counters["add_seconds"] = sum.add / round;
        state.counters["stop_seconds"] = sum.stop / round;
        state.counters["mkdir_seconds"] = mkdir_total / round;
        state.counters["keys_seconds"] = keys_total / round;
        state.counters["ratio"] = sum.total / mkdir_total;
    }
}

BENCHMARK(BM_StartWithConfiguredFolders)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
