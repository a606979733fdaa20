// The full rescan of a piece transfer whose older local file is the new
// version of 1 GiB shifted by 100 bytes: the transfer checks its local
// files, reads the older file block by block on the drive's disk worker,
// finds every piece through the rolling search on the worker pool and
// copies each into the suffix file. What is timed is what a user pays from
// the start of the check until the transfer knows what it holds. Every
// iteration also runs `openssl dgst -sha1` over the same older file; the
// counters give both times and their ratio (rescan_vs_openssl: the rescan's
// time over openssl's, lower is better) and the pieces found, which must be
// every piece.
//
// The file stays in the page cache: it is written just before the runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_reference.h"
#include "bench/torrent_bench.h"
#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/torrent_file.h"
#include "sync/util/base64.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kSize = 1024 * kMiB;
constexpr uint64_t kShift = 100;

using benchtorrent::BenchFolder;
using benchtorrent::Drain;

void BM_RescanShiftedFile(benchmark::State& state) {
    bench::TempDir dir;
    const std::string root = dir.Path() + "/folder";
    std::filesystem::create_directories(root);
    RefreshCachedClocks();
    auto context = std::make_shared<RunContext>();
    auto settings = std::make_shared<TransferSettings>(context->settings);
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(
        std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x09').data(), 20))));
    BenchFolder folder(settings, context);
    if (!key || !folder.SetUpAt(root, key)) std::abort();
    const std::shared_ptr<SyncFilesController>& controller = folder.controller;
    Drain drain;
    HandedJobPools& pools = folder.pools;
    pools.disk = std::make_shared<DiskIO>(std::weak_ptr<RunContext>{});
    pools.completion_queue =
        static_cast<int32_t>(pools.disk->RegisterCompletionQueue(drain.Wake()));
    pools.disk->SetCoreCompletionQueue(pools.completion_queue);
    pools.drive = pools.disk->AddDrive(root, 1);
    folder.UsePool(std::make_shared<WorkerPool>(2));
    const uint32_t pool_queue = folder.pool->RegisterCompletionQueue(drain.Wake());
    folder.pool->SetDefaultCompletionQueue(static_cast<int32_t>(pool_queue));

    const std::string original = root + "/big.bin";
    ByteVector metadata, hash;
    uint64_t pieces = 0;
    // The older file: kShift other bytes, then the new version.
    benchtorrent::WriteRandomFile(original, key, kSize, kShift, 80, &metadata, &hash, &pieces);
    SyncFileEntry entry(*key, PathVector("big.bin"), root, hash, static_cast<uint32_t>(pieces),
                        static_cast<int64_t>(kSize), kEntryFile);
    entry.SetState(SyncFileEntry::kStateCreated);
    entry.SetSelectedForDownload(true);
    entry.SetPVInfo(
        SyncFileEntry::PVInfo(SyncFileInfo(original, 0), controller->Policy().GetPosixAclMode()));

    double rescan_seconds = 0, openssl_seconds = 0;
    uint64_t found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto file = std::make_shared<TorrentFile>(settings);
        file->Init(entry, controller, nullptr, {}, nullptr);
        // An empty partial download: the rescan reads it, then the older
        // file.
        const std::string suffix = file->GetFileStorage()->GetPath(kFileStorageSuffix);
        std::filesystem::create_directories(std::filesystem::path(suffix).parent_path());
        bench::WriteWholeFile(suffix, "", 0);
        file->SetMetadata(metadata);
        if (!file->ApplyMetadata()) std::abort();
        state.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        file->OnMetadataLoaded();
        drain.Until(folder, pool_queue, [&] {
            return file->GetFsRefs() == 0 && file->GetStateValue() >= BaseTorrentFile::DOWNLOAD;
        });
        rescan_seconds += bench::SecondsSince(start);
        found += file->GetHaveCount();

        start = std::chrono::steady_clock::now();
        bench::RunOpensslSha1({original});
        openssl_seconds += bench::SecondsSince(start);

        state.PauseTiming();
        file->Remove("benchmark over");
        drain.Until(folder, pool_queue, [&] { return file->GetFsRefs() == 0; });
        file.reset();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["rescan_s"] = rescan_seconds / runs;
    state.counters["openssl_sha1_s"] = openssl_seconds / runs;
    state.counters["rescan_vs_openssl"] = rescan_seconds / openssl_seconds;
    state.counters["pieces_found"] = static_cast<double>(found) / runs;
    state.counters["pieces"] = static_cast<double>(pieces);
    pools.disk->Stop();
    folder.pool->Stop();
}

}  // namespace

BENCHMARK(BM_RescanShiftedFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
