// A download whose file is already on this device: a piece transfer of a
// 1 GiB file asks the global index of local files, which finds an identical
// file in another folder; the copy is read block by block on its drive, each
// block hashed and checked against its piece hash, and written into the
// transfer's suffix file, until the transfer hands the finished file to its
// files controller. What is timed is what a user pays from the lookup until
// the hand-over. Every iteration also runs `cp` of the same file followed by
// `openssl dgst -sha1` of the copy, which is what copying it and checking it
// costs with the standard tools; the counters give both times and their
// ratio (copy_vs_cp_sha1: the copy's time over the tools', lower is better)
// and the pieces the transfer held at the hand-over, which must be every
// piece.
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
#include "sync/fs/disk_io.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/storage/global_file_storage.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/torrent_file.h"
#include "sync/transfer/file_index_folders.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"
#include "tests/mocks/fake_folder.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kSize = 1024 * kMiB;

using benchtorrent::BenchFolder;
using benchtorrent::Drain;

std::unique_ptr<BenchFolder> MakeFolder(const std::string& root,
                                        const std::shared_ptr<FolderKey>& key,
                                        const std::shared_ptr<DiskIO>& disk, int32_t queue) {
    std::filesystem::create_directories(root);
    auto context = std::make_shared<RunContext>();
    auto settings = std::make_shared<TransferSettings>(context->settings);
    auto folder = std::make_unique<BenchFolder>(settings, context);
    if (!folder->SetUpAt(root, key)) std::abort();
    folder->pools.disk = disk;
    folder->pools.completion_queue = queue;
    folder->pools.drive = disk->AddDrive(root, 1);
    folder->entry_jobs->drop = true;
    return folder;
}

SyncFileEntry MakeEntry(const FolderKey& key, const std::string& root, const char* name,
                        const ByteVector& hash, uint64_t pieces) {
    SyncFileEntry entry(key, PathVector(name), root, hash, static_cast<uint32_t>(pieces),
                        static_cast<int64_t>(kSize), kEntryFile);
    entry.SetState(SyncFileEntry::kStateCreated);
    entry.SetSelectedForDownload(true);
    return entry;
}

void BM_GlobalCacheCopy(benchmark::State& state) {
    bench::TempDir dir;
    RefreshCachedClocks();
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(
        std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x0b').data(), 20))));
    if (!key) std::abort();
    Drain drain;
    auto disk = std::make_shared<DiskIO>(std::weak_ptr<RunContext>{});
    const uint32_t queue = disk->RegisterCompletionQueue(drain.Wake());
    disk->SetCoreCompletionQueue(static_cast<int32_t>(queue));

    // The folder that holds the file and the folder that wants it.
    const std::string source_root = dir.Path() + "/holder";
    const std::string target_root = dir.Path() + "/wanter";
    std::unique_ptr<BenchFolder> source =
        MakeFolder(source_root, key, disk, static_cast<int32_t>(queue));
    std::unique_ptr<BenchFolder> target =
        MakeFolder(target_root, key, disk, static_cast<int32_t>(queue));
    const std::string original = source_root + "/big.bin";
    ByteVector metadata, hash;
    uint64_t pieces = 0;
    benchtorrent::WriteRandomFile(original, key, kSize, 0, 114, &metadata, &hash, &pieces);
    SyncFileEntry held = MakeEntry(*key, source_root, "big.bin", hash, pieces);
    if (!held.SetHavePieces(static_cast<uint32_t>(pieces), nullptr)) std::abort();
    FakeFolder holder;
    holder.SetTransferId(7);
    holder.SetFilesController(source->controller);

    GlobalFileStorage::Environment env;
    env.path = dir.Path() + "/storage.db";
    env.now = [] { return GetSteadySeconds(); };
    env.completion_queue = [queue] { return static_cast<int32_t>(queue); };
    SetFileIndexFolderQueries(env);
    env.find_transfer = [&holder](uint64_t id) -> BaseTransfer* {
        return id == 7 ? &holder : nullptr;
    };
    env.find_entry = [&held](BaseTransfer*, const std::string& path) -> const SyncFileEntry* {
        return path == "big.bin" ? &held : nullptr;
    };
    std::shared_ptr<GlobalFileStorage> storage;
    {
        CoreLock lock;
        storage = std::make_shared<GlobalFileStorage>(env, disk);
        storage->OnFileAdded(&holder, "big.bin", hash, kSize);
    }
    const SyncFileEntry wanted = MakeEntry(*key, target_root, "copy.bin", hash, pieces);
    const std::string reference = target_root + "/reference.bin";

    double copy_seconds = 0, tools_seconds = 0;
    uint64_t held_pieces = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto file = std::make_shared<TorrentFile>(target->controller->GetSettings());
        file->Init(wanted, target->controller, nullptr, {}, nullptr, storage);
        const std::string suffix = file->GetFileStorage()->GetPath(kFileStorageSuffix);
        std::filesystem::create_directories(std::filesystem::path(suffix).parent_path());
        std::filesystem::remove(suffix);
        file->SetMetadata(metadata);
        if (!file->ApplyMetadata()) std::abort();
        const int handed_before = target->entry_jobs->handed_over;
        state.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        {
            CoreLock lock;
            file->EnterState(BaseTorrentFile::LOOKUP_LOCAL_COPY);
        }
        drain.Until(*target, -1, [&] {
            return target->entry_jobs->handed_over > handed_before && file->GetFsRefs() == 0;
        });
        copy_seconds += bench::SecondsSince(start);
        held_pieces += file->GetHaveCount();

        start = std::chrono::steady_clock::now();
        bench::RunTool({"cp", original, reference});
        bench::RunOpensslSha1({reference});
        tools_seconds += bench::SecondsSince(start);

        state.PauseTiming();
        std::filesystem::remove(reference);
        std::filesystem::remove(suffix);
        file.reset();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["copy_s"] = copy_seconds / runs;
    state.counters["cp_then_sha1_s"] = tools_seconds / runs;
    state.counters["copy_vs_cp_sha1"] = copy_seconds / tools_seconds;
    state.counters["pieces_held"] = static_cast<double>(held_pieces) / runs;
    state.counters["pieces"] = static_cast<double>(pieces);
    {
        CoreLock lock;
        storage->Stop();
    }
    std::weak_ptr<GlobalFileStorage> gone = storage;
    storage.reset();
    drain.Until(*target, -1, [&] { return gone.expired(); });
    disk->Stop();
}

}  // namespace

BENCHMARK(BM_GlobalCacheCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
