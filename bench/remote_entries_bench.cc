// A peer's batch of 100,000 signed entries taken by a running files
// controller: the bytes as they come from the wire parsed into entries, every
// signature checked on the core worker pool (sized as the program sizes it,
// from the machine's cores), the entries inserted into the tree in the order
// received and their jobs run through the folder's queue (the folders made on
// disk), until the controller reports its remote work done. The reference is
// the same verify call in a loop on one thread, in the same run: the ratio
// says how many cores' worth of checking the whole path achieves.
//
// Two ways in: the whole batch in one call, and the same entries as a peer
// sends them, a call per merge message of `merge_max_message_files` (1000 by
// default) entries, where the checks of later messages overlap the placing
// of earlier ones.
//
// Reported: entries/s of the whole path, single-thread verifies/s, the ratio,
// the pool's own rate of checking the same entries with nothing else to do
// (what a shared machine's load leaves of the cores), the share of it the
// whole path reaches, and the pool's worker count.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_reference.h"
#include "bench/own_drive_pool.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/core/work/function_job.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "tests/fs/core_threads.h"
#include "tests/mocks/files_controller_listener_stub.h"

namespace {

constexpr size_t kEntries = 100000;
constexpr size_t kPerFolder = 200;
// Verified on one thread for the reference rate.
constexpr size_t kReferenceVerifies = 20000;
// Entries per merge message a peer sends by default.
constexpr int64_t kMergeMessageFiles = 1000;

class PeerOrigin : public EntryOrigin {
public:
    bool IsEncrypted() const override { return false; }
    PeerID GetPeerId() const override { return peer_; }
    SockAddr GetAddress() const override { return SockAddr(0x7F000001, 3838); }

private:
    PeerID peer_ = PeerID::Generate();
};

class DoneListener : public FilesControllerListenerStub {
public:
    void OnRemoteWorkDone() override { ++done; }
    void OnBadSignature(const PeerID&, SyncFileEntry*, uint32_t) override { ++bad; }
    std::atomic<int> done{0};
    std::atomic<int> bad{0};
};

// The core in small, as the program has it for this work: the worker pool
// sized from the machine's cores; a call that cannot be posted ends the run.
class BenchCore : public CoreThreads {
public:
    BenchCore() : CoreThreads({}, std::make_shared<WorkerPool>(*ProcessGeneralSettings())) {}

    void RunOnThread(const std::function<void()>& call) {
        if (!Run(call)) std::abort();
    }
};

// Built by appending: gcc 12 misreads the prefix forms in optimised builds.
std::string Name(const char* prefix, size_t index) {
    std::string name(prefix);
    name.append(std::to_string(index));
    return name;
}

// The batch as it travels: folders first, then files of a few hundred
// kilobytes in them, every entry signed by another device of the folder.
std::vector<std::string> MakeWire(FolderKey& key, const std::string& root) {
    const PeerID owner = PeerID::Generate();
    const size_t folders = kEntries / (kPerFolder + 1);
    std::vector<std::unique_ptr<SyncFileEntry>> entries;
    for (size_t f = 0; f < folders; ++f) {
        auto entry =
            std::make_unique<SyncFileEntry>(key, PathVector(Name("d", f), '/'), root, kEntryFolder);
        entry->SetMTime(1690000000 + static_cast<int64_t>(f));
        entry->SetPerm(0755);
        entries.push_back(std::move(entry));
    }
    for (size_t i = 0; entries.size() < kEntries; ++i) {
        std::string path = Name("d", i % folders);
        path.append("/").append(Name("file-", i)).append(".dat");
        std::string hash(20, '\x11');
        hash[0] = static_cast<char>(i);
        hash[1] = static_cast<char>(i >> 8);
        auto entry = std::make_unique<SyncFileEntry>(key, PathVector(path, '/'), root,
                                                     ByteVector(hash.data(), hash.size()), 3,
                                                     300000 + static_cast<int64_t>(i), kEntryFile);
        entry->SetMTime(1690000000 + static_cast<int64_t>(i));
        entry->SetPerm(0644);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> wire;
    wire.reserve(entries.size());
    for (std::unique_ptr<SyncFileEntry>& entry : entries) {
        entry->SetTime(1700000000);
        entry->SetOwnerId(owner, key);
        if (!key.SignFile(*entry, false)) std::abort();
        BencodedDict dict;
        entry->ToPeerDict(dict, key.CanEncrypt(), key);
        wire.push_back(dict.SerializeToString());
    }
    return wire;
}

std::unique_ptr<SyncFileEntry> Parse(const FolderKey& key, const std::string& root,
                                     const std::string& bytes) {
    BencodedDict dict(ByteVector(bytes.data(), bytes.size()));
    return std::make_unique<SyncFileEntry>(key, root, dict, 0, '/');
}

// The single-thread rate of the verify call the pool makes.
double SingleThreadVerifyRate(const FolderKey& key, const std::string& root,
                              const std::vector<std::string>& wire) {
    std::vector<std::unique_ptr<SyncFileEntry>> entries;
    for (size_t i = 0; i < kReferenceVerifies; ++i) {
        entries.push_back(Parse(key, root, wire[wire.size() - 1 - i]));
    }
    const auto start = std::chrono::steady_clock::now();
    for (const std::unique_ptr<SyncFileEntry>& entry : entries) {
        if (!key.VerifyFileSignature(*entry)) std::abort();
    }
    return static_cast<double>(entries.size()) / bench::SecondsSince(start);
}

// What the pool itself makes of the batch's checks at this moment: every
// entry verified on the core's workers, cut into as many parts as the
// controller cuts a batch into, and nothing else. On a shared machine the
// pool gets what the other programs leave it; this is the ceiling the whole
// path is held to.
double PoolVerifyRate(BenchCore& core, const FolderKey& key,
                      const std::vector<std::unique_ptr<SyncFileEntry>>& entries) {
    const size_t parts = std::max<size_t>(core.pool->GetWorkerCount(), 1) * 4;
    const size_t per_part = (entries.size() + parts - 1) / parts;
    std::atomic<size_t> completed{0};
    std::atomic<bool> all_valid{true};
    const auto start = std::chrono::steady_clock::now();
    size_t queued = 0;
    for (size_t begin = 0; begin < entries.size(); begin += per_part, ++queued) {
        const size_t end = std::min(begin + per_part, entries.size());
        auto job = std::make_unique<FunctionJob>(
            [&, begin, end] {
                for (size_t i = begin; i < end; ++i) {
                    if (!key.VerifyFileSignature(*entries[i])) all_valid = false;
                }
            },
            [&completed] { ++completed; });
        core.pool->QueueJob(std::move(job));
    }
    while (completed.load() < queued) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = bench::SecondsSince(start);
    if (!all_valid.load()) std::abort();
    return static_cast<double>(entries.size()) / seconds;
}

void BM_ApplySignedRemoteBatch(benchmark::State& state) {
    const std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    key->SetPeerId(PeerID::Generate());
    double apply_seconds = 0, verify_rate_sum = 0, pool_rate_sum = 0;
    int64_t applied = 0;
    int runs = 0;
    size_t workers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench::TempDir folder;
        const std::string root = folder.Path();
        const std::vector<std::string> wire = MakeWire(*key, root);
        verify_rate_sum += SingleThreadVerifyRate(*key, root, wire);
        BenchCore core;
        workers = core.pool->GetWorkerCount();
        {
            std::vector<std::unique_ptr<SyncFileEntry>> parsed;
            parsed.reserve(wire.size());
            for (const std::string& bytes : wire) parsed.push_back(Parse(*key, root, bytes));
            pool_rate_sum += PoolVerifyRate(core, *key, parsed);
        }
        auto settings = std::make_shared<TransferSettings>(core.context->settings);
        auto monitor = std::make_shared<JobActivityMonitor>();
        DoneListener listener;
        bench::UseOwnDrivePool(*settings);
        auto controller = std::make_shared<SyncFilesController>(settings, core.context);
        if (!controller->Init(root, key, {}, false, &listener, core.disk, nullptr, monitor)) {
            state.SkipWithError("the controller did not start");
            break;
        }
        bool ready = false;
        while (!ready) {
            core.RunOnThread(
                [&] { ready = controller->IsInitialized() && controller->GetJobQueue().IsIdle(); });
        }
        // The start's own notices are not the batch's.
        const int done_before = listener.done.load();
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<SyncFileEntry>> batch;
        batch.reserve(wire.size());
        for (const std::string& bytes : wire) batch.push_back(Parse(*key, root, bytes));
        auto origin = std::make_shared<PeerOrigin>();
        const size_t per_call = static_cast<size_t>(state.range(0));
        for (size_t first = 0; first < batch.size(); first += per_call) {
            const size_t end = std::min(batch.size(), first + per_call);
            std::vector<std::unique_ptr<SyncFileEntry>> part;
            part.reserve(end - first);
            for (size_t i = first; i < end; ++i) part.push_back(std::move(batch[i]));
            core.RunOnThread([&] { controller->AddRemoteFiles(part, origin); });
        }
        while (listener.done.load() == done_before && listener.bad.load() == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        size_t in_tree = 0;
        core.RunOnThread([&] { in_tree = controller->GetTree()->GetNodeCount(); });
        apply_seconds += bench::SecondsSince(start);

        state.PauseTiming();
        struct stat status;
        if (listener.bad.load() != 0 || in_tree < kEntries ||
            stat((root + "/d0").c_str(), &status) != 0) {
            state.SkipWithError("the batch was not applied");
            break;
        }
        applied += static_cast<int64_t>(kEntries);
        ++runs;
        core.RunOnThread([&] { controller->Stop(); });
        while (controller.use_count() > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        controller.reset();
        state.ResumeTiming();
    }
    if (runs == 0) return;
    const double rate = static_cast<double>(applied) / apply_seconds;
    const double verify_rate = verify_rate_sum / runs;
    const double pool_rate = pool_rate_sum / runs;
    state.counters["entries_per_s"] = rate;
    state.counters["single_thread_verify_per_s"] = verify_rate;
    state.counters["ratio_to_single_verify"] = rate / verify_rate;
    state.counters["pool_verify_per_s"] = pool_rate;
    state.counters["share_of_pool_verify"] = rate / pool_rate;
    state.counters["pool_workers"] = static_cast<double>(workers);
    std::printf(
        "remote batch, %lld entries per call: %.0f entries/s; single-thread verify: %.0f/s; "
        "ratio %.2f; pool verify alone: %.0f/s (%.2f x single), the whole path %.0f%% of it; "
        "%zu workers\n",
        static_cast<long long>(state.range(0)), rate, verify_rate, rate / verify_rate, pool_rate,
        pool_rate / verify_rate, 100.0 * rate / pool_rate, workers);
    state.SetItemsProcessed(applied);
}

BENCHMARK(BM_ApplySignedRemoteBatch)
    ->Arg(static_cast<int64_t>(kEntries))
    ->Arg(kMergeMessageFiles)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
