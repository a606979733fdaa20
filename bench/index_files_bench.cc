// Indexing local files into a folder tree through the real new-entry jobs:
// each file is read on the drive's disk pool, hashed piece by piece on the
// worker pool, built into a signed entry and inserted into the tree; the
// clock stops when the last entry is in the tree and the jobs are gone.
//
// References, run in the same process over the same warm files:
// - 10,000 files of 10 KiB: `find <dir> -type f -print0 | xargs -0 -P<cores>
//   -n 256 openssl dgst -sha1`;
// - one file of 1 GiB: one `openssl dgst -sha1` (one core) and OpenSSL's
//   SHA-1 in this process over the same bytes (the floor for one core).
// Memory: the heap still in use after indexing, less what a tree of the same
// entries holds on its own, per file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/core/run_context.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "tests/fs/jobs/job_role_fakes.h"

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1048576;
constexpr int kSmallCount = 10000;
constexpr uint64_t kSmallSize = 10 * kKiB;
constexpr uint64_t kLargeSize = 1024 * kMiB;

void WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed) {
    std::mt19937_64 generator(seed);
    std::vector<uint64_t> block(std::min<uint64_t>(size, 4 * kMiB) / 8 + 1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (uint64_t left = size; left > 0;) {
        for (uint64_t& word : block) word = generator();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, (block.size() - 1) * 8));
        if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
        left -= n;
    }
    close(fd);
}

size_t HeapInUse() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

// Indexed entries go into the controller's tree; a file the job could not
// index is scanned again, which counts it as failed here.
class IndexingChanges : public FakeTreeChanges {
public:
    explicit IndexingChanges(FakeEntryJobController& host) : FakeTreeChanges(host), host_(host) {}

    void ProcessNewEntry(const NewEntryRecord& record) override {
        host_.tree->Insert(*record.entry);
        ++indexed;
    }

    std::atomic<int> indexed{0};

private:
    FakeEntryJobController& host_;
};

class IndexingScans : public FakeScanFeedback {
public:
    using FakeScanFeedback::FakeScanFeedback;

    void ScanPath(const std::string&, uint32_t) override { ++failed; }

    std::atomic<int> failed{0};
};

class Indexer {
public:
    // Without a count of disk workers, the folder setting's default, as a
    // folder gets unless its user changed it.
    explicit Indexer(const std::string& root, uint64_t disk_workers = 0) : core_(0) {
        context_ = core_.MakeRunContext();
        controller_ = std::make_shared<FakeEntryJobController>(core_);
        policy_ = &controller_->Make<FakeFolderPolicy>();
        controller_->Make<FakeStoreTraits>();
        disk_ = &controller_->Make<FakeFolderDisk>();
        changes_ = &controller_->Make<IndexingChanges>();
        scans_ = &controller_->Make<IndexingScans>();
        controller_->Make<FakeJobReports>();
        policy_->settings = std::make_shared<TransferSettings>(context_->settings);
        if (disk_workers == 0) {
            disk_workers = static_cast<uint64_t>(
                std::max(policy_->settings->Get<int>(TS_disk_worker_pool_size), 1));
        }
        disk_workers_ = disk_workers;
        controller_->key = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x07').data(), 20))));
        controller_->key->SetPeerId(PeerID::Generate());
        controller_->root_path = root;
        disk_->hash_controller = std::make_shared<TorrentHashController>(context_, 128 * kMiB);
        controller_->drive_id = core_.Disk()->AddDrive(root, disk_workers);
        controller_->disk_worker_pool_size = static_cast<int32_t>(disk_workers);
    }
    ~Indexer() {
        core_.RunOnThread([&] { controller_->tree.reset(); });
    }

    // Indexes the files (names directly in the root) into a fresh tree; the
    // number of entries that reached it.
    int Index(const std::vector<std::string>& names) {
        core_.RunOnThread([&] { controller_->MakeTree(&hashes_, controller_->root_path); });
        changes_->indexed = 0;
        scans_->failed = 0;
        const int total = static_cast<int>(names.size());
        core_.RunOnThread([&] {
            for (const std::string& name : names) {
                FSPathContext context(controller_->root_path + "/" + name, PathVector(name, '/'));
                context.info = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(context.path));
                controller_->GetJobQueue().QueueEntryJob(std::make_unique<NewEntryJob>(
                    *controller_, context, context.info->GetEntryType(), ScanRequest{}));
            }
        });
        while (changes_->indexed.load() + scans_->failed.load() < total ||
               controller_->indexing_jobs.load() != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return changes_->indexed.load();
    }
    // A tree of the same entries made without the jobs.
    void CopyTreeInto(std::unique_ptr<SyncFileEntryTree>& copy) {
        core_.RunOnThread([&] {
            copy = std::make_unique<SyncFileEntryTree>(&hashes_, nullptr, '/',
                                                       SyncFileEntryTree::Memory::kHeap);
            copy->CreateRoot(controller_->root_path);
            const SyncNode* root = controller_->tree->GetRoot();
            for (uint32_t i = 0; i < root->GetChildCount(); ++i)
                copy->Insert(*root->GetChild(i)->GetEntry());
        });
    }
    void DropTree() {
        core_.RunOnThread([&] { controller_->tree.reset(); });
    }
    uint64_t GetDiskWorkers() const { return disk_workers_; }

private:
    ScopedEventIds event_ids_;
    JobTestCore core_;
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<FakeEntryJobController> controller_;
    // Owned by the controller.
    FakeFolderPolicy* policy_ = nullptr;
    FakeFolderDisk* disk_ = nullptr;
    IndexingChanges* changes_ = nullptr;
    IndexingScans* scans_ = nullptr;
    HashProvider hashes_;
    uint64_t disk_workers_ = 0;
};

class Files {
public:
    static const Files& Get() {
        static const Files files;
        return files;
    }
    const std::string& SmallDir() const { return small_dir_; }
    const std::string& LargeDir() const { return large_dir_; }
    const std::vector<std::string>& SmallNames() const { return small_names_; }

private:
    Files() {
        small_dir_ = dir_.Path() + "/small";
        large_dir_ = dir_.Path() + "/large";
        std::filesystem::create_directory(small_dir_);
        std::filesystem::create_directory(large_dir_);
        for (int i = 0; i < kSmallCount; ++i) {
            small_names_.push_back(std::string("f").append(std::to_string(i)));
            WriteRandomFile(small_dir_ + "/" + small_names_.back(), kSmallSize,
                            static_cast<uint32_t>(100 + i));
        }
        WriteRandomFile(large_dir_ + "/big", kLargeSize, 1);
    }

    bench::TempDir dir_;
    std::string small_dir_, large_dir_;
    std::vector<std::string> small_names_;
};

double InProcessSha1(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> buffer(2 * kMiB);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0) std::abort();
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
    }
    close(fd);
    uint8_t digest[20];
    EVP_DigestFinal_ex(ctx, digest, nullptr);
    benchmark::DoNotOptimize(digest);
    EVP_MD_CTX_free(ctx);
    return bench::SecondsSince(start);
}

void BM_Index_10000_Files_Of_10KiB(benchmark::State& state) {
    const Files& files = Files::Get();
    const std::string cores = std::to_string(std::thread::hardware_concurrency());
    const std::vector<std::string> xargs = {
        "sh", "-c",
        "find \"$0\" -type f -print0 | xargs -0 -P\"$1\" -n 256 openssl dgst -sha1 >/dev/null",
        files.SmallDir(), cores};
    Indexer indexer(files.SmallDir(), static_cast<uint64_t>(state.range(0)));
    // Warm: the files in the page cache, the pools started.
    indexer.Index(files.SmallNames());
    bench::RunTool(xargs);
    double mine = 0, tool = 0, memory = 0;
    for (auto _ : state) {
        indexer.DropTree();
        const size_t before = HeapInUse();
        auto start = std::chrono::steady_clock::now();
        if (indexer.Index(files.SmallNames()) != kSmallCount) state.SkipWithError("not indexed");
        const double took = bench::SecondsSince(start);
        mine += took;
        state.SetIterationTime(took);
        const size_t with_jobs = HeapInUse() - before;
        std::unique_ptr<SyncFileEntryTree> copy;
        const size_t before_copy = HeapInUse();
        indexer.CopyTreeInto(copy);
        const size_t tree_only = HeapInUse() - before_copy;
        memory += (static_cast<double>(with_jobs) - static_cast<double>(tree_only)) / kSmallCount;
        copy.reset();

        start = std::chrono::steady_clock::now();
        bench::RunTool(xargs);
        tool += bench::SecondsSince(start);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["files/s"] = kSmallCount * iterations / mine;
    state.counters["xargs_openssl_files/s"] = kSmallCount * iterations / tool;
    state.counters["vs_xargs"] = tool / mine;
    state.counters["bytes_per_file_beyond_tree"] = memory / iterations;
    state.counters["disk_workers"] = static_cast<double>(indexer.GetDiskWorkers());
}

void BM_Index_One_File_Of_1GiB(benchmark::State& state) {
    const Files& files = Files::Get();
    const std::string path = files.LargeDir() + "/big";
    Indexer indexer(files.LargeDir());
    indexer.Index({"big"});
    bench::RunOpensslSha1({path});
    double mine = 0, tool = 0, here = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (indexer.Index({"big"}) != 1) state.SkipWithError("not indexed");
        const double took = bench::SecondsSince(start);
        mine += took;
        state.SetIterationTime(took);

        start = std::chrono::steady_clock::now();
        bench::RunOpensslSha1({path});
        tool += bench::SecondsSince(start);
        here += InProcessSha1(path);
    }
    const double bytes = static_cast<double>(kLargeSize) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["openssl_dgst_MB/s"] = bytes / tool / 1e6;
    state.counters["openssl_inproc_MB/s"] = bytes / here / 1e6;
    state.counters["vs_dgst"] = tool / mine;
    state.counters["vs_inproc"] = here / mine;
    state.counters["disk_workers"] = static_cast<double>(indexer.GetDiskWorkers());
}

// Run with --benchmark_repetitions to see the spread on a shared machine.
// Argument 0 is the default pool of disk workers; 4 shows what more give.
BENCHMARK(BM_Index_10000_Files_Of_10KiB)
    ->Arg(0)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_Index_One_File_Of_1GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
