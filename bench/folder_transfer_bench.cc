// Files made in one folder reaching another folder of the same share in the
// same process, as two devices sync them: the folders index their files,
// meet over a tunnel on an in-process pipe, merge, and the receiving
// folder's connect task downloads each file it lacks through the core's
// per-file transfers (whole-file for the small files, pieces for the large
// one) into place. A run's time goes from the two folders finding each other
// to the last byte in place.
//
// Alongside, in the same run: `cp -r` of the same small files (`cp_ratio`
// is our time over cp's), and for the large file the encrypted stack's own
// figure from the encrypted loopback benchmark next to this one
// (`stack_ratio` is our throughput over that stack's). VUDI_BENCH_LOG in
// the environment turns the process log on.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/core/run_context.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/in_proc_pipe.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_access.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/torrent_controller_impl.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/core_threads.h"
#include "tests/fs/log_lines.h"
#include "tests/transfer/tunnel_discovery.h"

namespace {

// Connect passes this to OnPeerFound in both directions, so each folder is told that the other is
// a 3.1.2 peer.
constexpr uint32_t kVersion = PeerVersion::Make(3, 1, 2);
const SockAddr kTunnelAddress = SockAddr::FromIPv4(0x7F000001, 3838);

// Ids made here differ only in the last byte, so two devices of a pair need different `last`
// values. Start and Connect each rebuild the id from Device::id, and so agree on it without
// storing a PeerID.
PeerID MakePeer(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x51;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

// A folder whose discovery is made by the caller. FolderPair keeps the same link in Device::link,
// which lets Connect put a tunnel into it after the folder has been initialized.
class BenchFolder : public SyncFolder {
public:
    BenchFolder(std::shared_ptr<RunContext> context,
                std::shared_ptr<transfertest::TunnelDiscovery> link)
        : SyncFolder(std::move(context)), link_(std::move(link)) {}

protected:
    std::shared_ptr<FolderPeerDiscovery> CreateDiscovery() override { return link_; }

private:
    std::shared_ptr<transfertest::TunnelDiscovery> link_;
};

// One side of the pair. `link` is shared with the folder and `files` comes from it, so both can
// outlive `folder`; the destructor of FolderPair relies on that to let them go one at a time.
struct Device {
    uint8_t id = 0;
    std::string root;
    std::shared_ptr<transfertest::TunnelDiscovery> link;
    std::unique_ptr<BenchFolder> folder;
    std::shared_ptr<SyncFilesController> files;
};

// Two folders of one share on one core with the core's transfers.
class FolderPair {
public:
    explicit FolderPair(const std::string& storage) {
        // The settings as a fresh start has them, before anything reads one.
        setting_access::ForEachSetting([](uint32_t id, SettingEntry&) { ApplySettingDefault(id); });
        // The process log on standard error, when asked for.
        if (getenv("VUDI_BENCH_LOG") != nullptr) {
            StartTestLog();
            DebugOptions::Get()->SetLogMask(0xFFFFFFFF);
        }
        ZuveZoruzedOruruv::Hooks hooks;
        // Each call refreshes the cached seconds and returns the value just stored, so code that
        // reads the cache and code that asks the hook see the same time.
        hooks.clock = [] {
            SetCachedSteadySeconds(GetSteadySeconds());
            return GetCachedSteadySeconds();
        };
        core_ = std::make_unique<CoreThreads>(std::move(hooks));
        context_ = core_->context;
        context_->connection_pool = std::make_shared<ConnectionPool>();
        hash_ = std::make_shared<TorrentHashController>(context_);
        context_->hash_controller = hash_;
        context_->storage_path = storage;
        context_->settings->Set<bool>(TS_lazy_indexing, false);
        context_->settings->Set<int>(TS_state_notify_interval, 1);
        config_ = DataPipeThreadConfig::ForMessageThread(core_->thread);
        std::shared_ptr<WorkerPool> pool = core_->pool;
        // The queue is looked up on each call, not once here. The captured pointer also keeps the
        // pool object alive until the config is gone, which is after the destructor has reset
        // `core_`.
        config_->GetCompletionQueue = [pool] { return pool->GetDefaultCompletionQueue(); };
        torrents_ = std::make_shared<TorrentControllerImpl>(context_);
        context_->torrents = torrents_;
        // Fixed bytes, so that both devices build their key from the same secret and belong to one
        // share. Twenty bytes are 160 bits, which Base32 writes as 32 characters without padding;
        // with the leading letter the string has 33.
        secret_ =
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x48').data(), 20)));
        // Set before the thread starts; otherwise the loop could read false and end at once.
        ticking_ = true;
        // Calls ForceUnload on the core thread about five times a second, also during the timed
        // part. Run aborts when the core refuses a call, so this thread has to be joined before
        // the core goes away.
        ticker_ = std::thread([this] {
            while (ticking_) {
                Run([&] { torrents_->ForceUnload(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    // The order matters: the ticker ends first because it uses `core_` and `torrents_`, then
    // tunnels close and torrents unload, then the folders go, then the shared services. `core_` is
    // reset last, since every Run before it needs the core.
    ~FolderPair() {
        ticking_ = false;
        ticker_.join();
        Run([&] {
            for (Device* device : {&a, &b})
                if (device->link && device->link->tunnel) device->link->tunnel->Close();
            torrents_->UnloadAll();
        });
        // With the ticker gone, ForceUnload has to be called from here. 500 rounds with 20 ms
        // between them give the torrents about 10 s to empty; after that the teardown goes on
        // either way.
        for (int i = 0; i < 500; ++i) {
            bool empty = false;
            Run([&] {
                torrents_->ForceUnload();
                empty = torrents_->IsEmpty();
            });
            if (empty) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (Device* device : {&a, &b}) {
            Run([&] {
                // Released on the core thread, folder before tunnel. A stream that arrives in
                // between finds `folder` null in the callback and is dropped there.
                device->folder.reset();
                if (device->link) device->link->tunnel.reset();
            });
            // A count of 1 means that only the device still holds the controller, so the reset
            // below destroys it. The wait is bounded at about 5 s, and is skipped for a device
            // that was never started.
            for (int i = 0; i < 500 && device->files && device->files.use_count() > 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            device->files.reset();
        }
        Run([&] { context_->torrents.reset(); });
        context_->connection_pool->StopCleanupThread();
        context_->hash_controller.reset();
        hash_.reset();
        torrents_.reset();
        core_.reset();
    }

    // Callers capture locals by reference and read them right after, as WaitUntil does with
    // `answer`, so the call must have finished by the time this returns.
    void Run(const std::function<void()>& call) {
        if (!core_->Run(call)) std::abort();
    }
    // Asks on the core thread, where the state it reads is also changed by Start and Connect, and
    // sleeps 20 ms between questions. An answer can therefore be noticed some 20 ms late, and that
    // delay is part of a measured time. Returns false when time runs out; with `seconds` at 0 the
    // question is never asked.
    bool WaitUntil(const std::function<bool()>& question, double seconds) {
        const auto start = std::chrono::steady_clock::now();
        while (bench::SecondsSince(start) < seconds) {
            bool answer = false;
            Run([&] { answer = question(); });
            if (answer) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The device's folder on `root`, indexed.
    void Start(Device& device, const std::string& root, uint8_t id) {
        // Connect derives the tunnel and peer ids from this, so Start must have run for both
        // devices before Connect.
        device.id = id;
        device.root = root;
        // Made before the folder, because BenchFolder only hands out the link it was given.
        device.link = std::make_shared<transfertest::TunnelDiscovery>(config_, context_);
        Run([&] {
            device.folder = std::make_unique<BenchFolder>(context_, device.link);
            std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(secret_);
            // Must be the id that Connect later announces to the other side for this device.
            key->SetPeerId(MakePeer(id));
            if (device.folder->InitFromPath(root, key, 0, true) != SE_NO_ERROR) std::abort();
            device.files = device.folder->GetFilesController();
        });
        if (!WaitUntil([&] { return device.files->IsInitialized(); }, 60)) std::abort();
        Run([&] { device.files->StartPeriodicScan(); });
        // The end of the scan alone is not enough: queued jobs and received batches may still be
        // pending, and their work would then fall into the measured time.
        if (!WaitUntil(
                [&] {
                    return !device.files->IsScanInProgress() &&
                           device.files->GetJobQueue().IsIdle() &&
                           device.files->GetReceivedBatches().Pending().empty();
                },
                3600))
            std::abort();
    }
    void Connect() {
        Run([&] {
            auto make = [&](Device& self, Device& other, bool incoming) {
                // The other side's id comes first and the own id second, so the two calls build
                // mirrored ends: with ids 9 and 3, the end of `a` gets (3, 9) and the end of `b`
                // gets (9, 3).
                auto* tunnel = new TunnelConnection(config_, context_, MakePeer(other.id),
                                                    MakePeer(self.id), 0x02070000, 0, SockAddr());
                tunnel->SetLower(new InProcPipe(context_, kTunnelAddress, incoming));
                self.link->tunnel = context_->connection_pool->MakeConnectionInt(tunnel);
                // Points at the member `a` or `b`, not at anything local to this lambda, so the
                // callback may keep it after Connect returns. `from` is copied for the same
                // reason.
                Device* me = &self;
                const PeerID from = MakePeer(other.id);
                self.link->tunnel->SetIncomingStreamCallback(
                    [me, from](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                        // The destructor resets the folder before the tunnel, so a late stream can
                        // find no folder.
                        if (me->folder) me->folder->OnIncomingConnection(from, stream);
                    });
            };
            make(a, b, false);
            make(b, a, true);
        });
        // Both ends must be open before either folder hears of its peer, so that neither begins on
        // a half-open tunnel.
        if (!WaitUntil(
                [&] {
                    return a.link->tunnel->state() == DataPipe::OPEN &&
                           b.link->tunnel->state() == DataPipe::OPEN;
                },
                60))
            std::abort();
        // Each folder is told about the other, in one call on the core thread.
        Run([&] {
            for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}})
                self->folder->OnPeerFound(MakePeer(other->id), kTunnelAddress, TRANSPORT_TCP,
                                          kVersion, ByteVector(), false);
        });
    }
    // Whether the device holds `files` files of `bytes` bytes in all.
    bool Holds(Device& device, uint64_t files, uint64_t bytes, double seconds) {
        // Both figures must be reached: the count alone says nothing about the bytes, and the
        // bytes alone nothing about how many files carry them.
        return WaitUntil(
            [&] {
                uint64_t count = 0, size = 0;
                device.files->GetTransferGate().GetLocalFilesStats(&count, &size);
                return count >= files && size >= bytes;
            },
            seconds);
    }

    // The stream callbacks keep pointers to these two, so they must stay in place while a tunnel
    // can still deliver a stream.
    Device a;
    Device b;

private:
    std::unique_ptr<CoreThreads> core_;
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<TorrentHashController> hash_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    std::shared_ptr<TorrentControllerImpl> torrents_;
    std::string secret_;
    // Atomic because the destructor clears it on one thread while the ticker reads it on another.
    std::atomic<bool> ticking_{false};
    std::thread ticker_;
};

// A linear congruential generator: the same size and seed give the same bytes, so a received file
// can be checked by generating it again. Seed 0 starts at state 1, steps to 0x41C67EA6 and gives
// 0xC6 as its first byte.
std::string Payload(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after very few steps.
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

// The number the encrypted loopback benchmark beside this one reports as
// its stack's throughput (bytes per second); 0 when it gave none.
double EncryptedStackBytesPerSecond(const std::string& out_dir) {
    char self[4096];
    // readlink writes no terminator, so one byte of the buffer is kept back for it.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 0;
    self[length] = '\0';
    std::string path(self);
    // Keeps everything up to and including the last slash, which names a program in the same
    // directory as this one.
    path = path.substr(0, path.rfind('/') + 1) + "bench_encrypted_loopback_bench";
    const std::string json = out_dir + "/stack.json";
    bench::RunTool({path, "--benchmark_filter=BM_EncryptedLoopbackGiB",
                    "--benchmark_out_format=json", "--benchmark_out=" + json});
    const std::string text = bench::ReadWholeFile(json);
    // The first match counts. The searched text is 8 characters long, so the number starts at `at
    // + 8`; a value of 1.5 there returns 1.5e9.
    const size_t at = text.find("\"GBps\": ");
    if (at == std::string::npos) {
        fprintf(stderr, "no encrypted stack figure from %s\n", path.c_str());
        return 0;
    }
    return atof(text.c_str() + at + 8) * 1e9;
}

void BM_SmallFiles(benchmark::State& state) {
    const int kFiles = static_cast<int>(state.range(0));
    constexpr size_t kSize = 10 * 1024;
    double ours = 0, cp = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench::TempDir dir;
        const std::string a = dir.Path() + "/a", b = dir.Path() + "/b";
        mkdir(a.c_str(), 0755);
        mkdir(b.c_str(), 0755);
        mkdir((dir.Path() + "/storage").c_str(), 0700);
        // The count has to be a multiple of 100. With 250, only 200 files would be planted, and
        // Holds would wait for 50 that never come.
        for (int d = 0; d < kFiles / 100; ++d) {
            const std::string sub = a + "/d" + std::to_string(d);
            mkdir(sub.c_str(), 0755);
            for (int f = 0; f < 100; ++f) {
                // The seed is the file's running number, so the contents differ between files and
                // the check below can rebuild any of them.
                const std::string bytes = Payload(kSize, static_cast<uint32_t>(d * 100 + f));
                bench::WriteWholeFile(sub + "/f" + std::to_string(f), bytes.data(), bytes.size());
            }
        }
        {
            // The inner scope ends the pair, with its waits, while the timer is paused. Indexing
            // in Start is kept out of `ours` as well.
            FolderPair pair(dir.Path() + "/storage");
            pair.Start(pair.a, a, 9);
            pair.Start(pair.b, b, 3);
            state.ResumeTiming();
            const auto start = std::chrono::steady_clock::now();
            pair.Connect();
            const uint64_t files = static_cast<uint64_t>(kFiles);
            // For 10,000 files this waits until `b` holds 102,400,000 bytes.
            if (!pair.Holds(pair.b, files, files * kSize, 3600)) std::abort();
            ours += bench::SecondsSince(start);
            state.PauseTiming();
        }
        // File 42 of folder 0 was planted with seed 0 * 100 + 42.
        if (bench::ReadWholeFile(b + "/d0/f42") != Payload(kSize, 42)) std::abort();
        const auto copy = std::chrono::steady_clock::now();
        bench::RunTool({"cp", "-r", a, dir.Path() + "/copy"});
        cp += bench::SecondsSince(copy);
        state.ResumeTiming();
    }
    state.counters["ours_s"] = ours / state.iterations();
    state.counters["cp_s"] = cp / state.iterations();
    // Taken from the totals; both cover the same iterations, so the ratio equals that of the
    // averages.
    state.counters["cp_ratio"] = cp > 0 ? ours / cp : 0;
}

void BM_LargeFile(benchmark::State& state) {
    constexpr size_t kSize = size_t{1} << 30;
    double ours = 0;
    std::string out_dir;
    for (auto _ : state) {
        state.PauseTiming();
        bench::TempDir dir;
        const std::string a = dir.Path() + "/a", b = dir.Path() + "/b";
        mkdir(a.c_str(), 0755);
        mkdir(b.c_str(), 0755);
        mkdir((dir.Path() + "/storage").c_str(), 0700);
        {
            const std::string block = Payload(size_t{1} << 20, 7);
            FILE* file = fopen((a + "/large.bin").c_str(), "wb");
            // 2^30 / 2^20 makes 1024 chunks, each the same block with its own index written over
            // the first bytes.
            for (size_t i = 0; i < kSize / block.size(); ++i) {
                // Each MiB differs, so that no piece repeats another.
                std::string chunk = block;
                memcpy(chunk.data(), &i, sizeof i);
                fwrite(chunk.data(), 1, chunk.size(), file);
            }
            fclose(file);
        }
        {
            FolderPair pair(dir.Path() + "/storage");
            pair.Start(pair.a, a, 9);
            pair.Start(pair.b, b, 3);
            state.ResumeTiming();
            const auto start = std::chrono::steady_clock::now();
            pair.Connect();
            if (!pair.Holds(pair.b, 1, kSize, 3600)) std::abort();
            ours += bench::SecondsSince(start);
            state.PauseTiming();
        }
        // Asks the file system, not the gate's counts, whether the file stands under its own name
        // at full size.
        struct stat got {};
        if (stat((b + "/large.bin").c_str(), &got) != 0 ||
            static_cast<size_t>(got.st_size) != kSize)
            std::abort();
        state.ResumeTiming();
    }
    // Bytes per second over all iterations. One pass in 2 s gives 536,870,912, reported as about
    // 0.537 GBps, since the counter divides by 1e9 and not by 2^30.
    const double rate = static_cast<double>(kSize) * state.iterations() / ours;
    state.counters["GBps"] = rate / 1e9;
    bench::TempDir scratch;
    // Runs after the loop, so it adds nothing to `ours`. A result of 0 leaves both stack counters
    // out and avoids dividing by it.
    const double stack = EncryptedStackBytesPerSecond(scratch.Path());
    if (stack > 0) {
        state.counters["stack_GBps"] = stack / 1e9;
        state.counters["stack_ratio"] = rate / stack;
    }
}

}  // namespace

// Real time, because the transfer runs on other threads while this one mostly sleeps in WaitUntil;
// its CPU time would say little.
BENCHMARK(BM_SmallFiles)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LargeFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
