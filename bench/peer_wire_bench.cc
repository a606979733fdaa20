// A 1 GiB file from a seeding piece transfer to a downloading one over the
// peer wire, through a stream of a tunnel over an encrypted loopback
// connection, as two devices of one folder move a file: the downloader
// requests blocks, receives them into the piece cache, writes them to its
// suffix file on its drive's pool and hashes every piece on its worker
// pool; the seeder reads the blocks from its file. Each end runs in a
// process of its own, as two peers do; a run's time goes from starting the
// two processes to the last piece verified.
//
// Alongside, in the same run: the same processes and stack (encryption
// pipe, thread hop, TCP socket, tunnel, one stream) moving 1 GiB of raw
// bytes, the sender keeping at most 16 MiB on its way to the kernel and
// the receiver dropping what arrives; and `openssl dgst -sha1` of the file.
// `stack_ratio` is the transfer's throughput over the raw stack's,
// `sha1_ratio` over openssl's hashing of the file.
//
// Memory: the downloader's peak resident size (`peak_rss_MiB`) beside the
// raw receiver's (`stack_rss_MiB`) and the piece cache's limit from the
// disk-cache setting (`cache_limit_MiB`); `rss_over_cache` is the
// downloader's growth over the raw receiver's, as a share of that limit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_reference.h"
#include "bench/encrypted_stack.h"
#include "sync/core/core_lock.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/disk_io_cache.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/network_thread.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/torrent_file.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/platform/system_stats.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/handed_job_pools.h"
#include "tests/fs/kept_entry_jobs.h"
#include "tests/net/message_loop.h"

namespace {

using pipetest::MessageLoop;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr size_t kWriteSize = 256 * 1024;
constexpr uint64_t kInFlight = 16 << 20;
constexpr uint32_t kTunnelVersion = 0x03010002;
constexpr const char* kFileName = "payload.bin";

PeerID Peer(uint8_t first) {
    PeerID id;
    id.bytes[0] = first;
    id.bytes[19] = first;
    return id;
}
const PeerID kListener = Peer(0x21);
const PeerID kConnector = Peer(0x22);

// The file both ends name: its metadata and hash as the folder's builder
// makes them.
struct SharedFile {
    std::string dir;
    std::string path;
    std::shared_ptr<FolderKey> folder;
    ByteVector metadata;
    ByteVector hash;
    uint64_t pieces = 0;
    uint64_t piece_length = 0;
    // The general settings both ends' cores run on.
    std::shared_ptr<GeneralSettings> general = std::make_shared<GeneralSettings>();
};

// One end's transfer of the file on its loop: the folder's drive pool, its
// controller and the piece transfer.
struct Folder {
    Folder(MessageLoop& loop, const SharedFile& file, const std::string& root, bool local) {
        context = std::make_shared<RunContext>();
        context->general_settings = file.general;
        settings = std::make_shared<TransferSettings>(context->settings);
        // A files controller on a root of its own, as a folder's; its entry
        // jobs are kept, never run: the benchmark stops before the finished
        // file moves.
        controller = std::make_shared<SyncFilesController>(settings, context);
        KeptEntryJobs::On(*controller);
        HandedJobPools& pools = HandedJobPools::On(*controller);
        {
            CoreLock lock;
            if (!controller->SetUpBare(root, file.folder)) std::abort();
        }
        disk = std::make_shared<DiskIO>(std::weak_ptr<RunContext>{});
        queue = disk->RegisterCompletionQueue([&loop] { loop.Wake(); });
        disk->SetCoreCompletionQueue(static_cast<int32_t>(queue));
        pools.disk = disk;
        pools.completion_queue = static_cast<int32_t>(queue);
        pools.drive = disk->AddDrive(root, 1);
        loop.pool()->SetDefaultCompletionQueue(loop.config->GetCompletionQueue());
        pools.worker_pool = loop.pool();
        entry = std::make_unique<SyncFileEntry>(*file.folder, PathVector(kFileName), root,
                                                file.hash, static_cast<uint32_t>(file.pieces),
                                                static_cast<int64_t>(kGiB), kEntryFile);
        entry->SetState(SyncFileEntry::kStateCreated);
        entry->SetSelectedForDownload(true);
        if (local && !entry->SetHavePieces(entry->GetTotalPieces(), nullptr)) std::abort();
        transfer = std::make_shared<TorrentFile>(settings);
        if (!local) {
            const uint64_t configured = static_cast<uint64_t>(
                std::max<int64_t>(0, context->general_settings->diskio_cache_limit.load()));
            cache =
                std::make_shared<DiskIOCache>(DiskIOCache::LimitFor(configured, GetTotalMemory()));
            transfer->SetDiskCache(cache);
        }
        transfer->Init(*entry, controller, nullptr, std::weak_ptr<TorrentFolderListener>(),
                       nullptr);
        // Both ends have the metadata: the seeder made it, the downloader
        // had it with the entry.
        transfer->SetMetadata(file.metadata);
        if (!transfer->ApplyMetadata()) std::abort();
        if (local) {
            transfer->EnterState(BaseTorrentFile::SEED);
        } else {
            // Where the suffix file goes: the folder's own preferences.
            mkdir((root + "/.sync").c_str(), 0755);
            transfer->EnterState(BaseTorrentFile::DOWNLOAD);
        }
    }
    void Drain() { disk->ProcessCompleted(queue); }

    std::shared_ptr<RunContext> context;
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<SyncFilesController> controller;
    std::shared_ptr<DiskIO> disk;
    std::shared_ptr<DiskIOCache> cache;
    uint32_t queue = 0;
    std::unique_ptr<SyncFileEntry> entry;
    std::shared_ptr<TorrentFile> transfer;
};

TunnelConnection* MakeTunnel(const MessageLoop& loop, const std::shared_ptr<RunContext>& context,
                             const PeerID& local, const PeerID& remote, DataPipe* stack) {
    auto* tunnel =
        new TunnelConnection(loop.config, context, remote, local, kTunnelVersion, 0, SockAddr());
    tunnel->SetLower(stack);
    return tunnel;
}

PeerWirePeer WirePeer(const PeerID& id) {
    PeerWirePeer peer;
    peer.id = id;
    peer.version = PeerVersion::Make(2, 7, 0);
    return peer;
}

// What the receiving end reports once everything is in: its peak
// resident size.
struct Report {
    int64_t max_rss_kib = 0;
};

[[noreturn]] void Finish(int done) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const Report result{usage.ru_maxrss};
    _exit(write(done, &result, sizeof(result)) == sizeof(result) ? 0 : 1);
}

// The pipes of one run: the listening end's port, the receiving end's
// report, and the parent's end of run (closed).
struct Pipes {
    int port[2] = {-1, -1};
    int done[2] = {-1, -1};
    int control[2] = {-1, -1};
};

// Until the parent closes its end of the control pipe.
[[noreturn]] void WaitForEnd(const Pipes& pipes) {
    char byte = 0;
    while (read(pipes.control[0], &byte, 1) > 0) {
    }
    _exit(0);
}

// Counts and drops what arrives on a stream.
class Dropping : public TunnelledSocket::Listener {
public:
    explicit Dropping(uint64_t* received) : received_(received) {}
    void OnDataReceived(TunnelledSocket* socket) override {
        const uint64_t n = socket->received().size();
        socket->received().Skip(n);
        *received_ += n;
    }
    void OnStateChanged(TunnelledSocket*) override {}

private:
    uint64_t* received_;
};

// One end of a run in a forked child. In both runs the bytes go from the
// connecting end, which opens the stream, to the listening end, which
// accepts the encrypted connection, its tunnel and the stream. Raw bytes
// are paced by what the sender's socket has handed to the kernel and
// dropped on arrival; the file goes from the seeder, which connects, to
// the downloader, which listens.
class End {
public:
    End(const SharedFile& file, const Pipes& pipes, bool listening, bool raw, std::string root)
        : file_(file),
          pipes_(pipes),
          listening_(listening),
          raw_(raw),
          root_(std::move(root)),
          payload_(bench::MakePayload(kWriteSize)),
          dropping_(&received_),
          loop_([this] { Idle(); }) {
        // A benchmark stopped midway leaves no peer behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The end of the run is the parent's closing its end alone.
        ::close(pipes_.control[1]);
        context_ = bench::MakeEncryptedContext(loop_, file_.folder);
        network_.Start();
        if (!raw_)
            loop_.RunAndWait(
                [this] { folder_ = std::make_unique<Folder>(loop_, file_, root_, !listening_); });
    }

    [[noreturn]] void Listen() {
        const uint16_t port =
            bench::ListenEncrypted(network_, loop_, context_, [this](DataPipe* stack) {
                tunnel_ = MakeTunnel(loop_, context_, Self(), Other(), stack);
                tunnel_->SetIncomingStreamCallback(
                    [this](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& incoming) {
                        Accept(incoming);
                    });
            });
        if (port == 0 || write(pipes_.port[1], &port, sizeof(port)) != sizeof(port)) _exit(1);
        WaitForEnd(pipes_);
    }

    [[noreturn]] void Connect(uint16_t port) {
        loop_.RunAndWait([this, port] {
            DataPipe* stack = bench::ConnectEncrypted(network_, loop_, context_, file_.folder,
                                                      Other(), port, &flushed_);
            tunnel_ = MakeTunnel(loop_, context_, Self(), Other(), stack);
        });
        WaitForEnd(pipes_);
    }

private:
    PeerID Self() const { return listening_ ? kListener : kConnector; }
    PeerID Other() const { return listening_ ? kConnector : kListener; }

    void Accept(const std::shared_ptr<TunnelledSocket>& incoming) {
        stream_ = incoming;
        if (raw_) {
            stream_->SetListener(&dropping_);
            dropping_.OnDataReceived(stream_.get());
            return;
        }
        connection_ = std::make_shared<PeerConnection>();
        TorrentFile* transfer = folder_->transfer.get();
        connection_->AcceptIncoming(
            WirePeer(Other()), incoming,
            [transfer](const std::shared_ptr<PeerConnection>& c) { c->OnTorrentLoaded(transfer); });
    }

    // On the loop after each round.
    void Idle() {
        RefreshCachedClocks();
        if (raw_) {
            if (listening_) {
                if (received_ >= kGiB) Finish(pipes_.done[1]);
            } else {
                SendRaw();
            }
            return;
        }
        if (!folder_) return;
        folder_->Drain();
        TorrentFile& transfer = *folder_->transfer;
        if (listening_) {
            if (transfer.GetHaveCount() == file_.pieces) Finish(pipes_.done[1]);
        } else if (tunnel_ != nullptr && !connection_ && tunnel_->state() == DataPipe::OPEN) {
            stream_ = std::make_shared<TunnelledSocket>(loop_.config, context_);
            connection_ = std::make_shared<PeerConnection>();
            connection_->StartOutgoing(WirePeer(Other()), stream_, &transfer);
            tunnel_->OpenStream(stream_);
            connection_->Pump();
        }
        // The core's once-a-second pass.
        if (connection_ && GetCachedSteadySeconds() != last_tick_) {
            last_tick_ = GetCachedSteadySeconds();
            connection_->OnTick();
            folder_->transfer->OnTick();
        }
    }

    // Writes while less than the window is on its way to the kernel.
    void SendRaw() {
        if (tunnel_ == nullptr || tunnel_->state() != DataPipe::OPEN) return;
        if (!stream_) {
            stream_ = std::make_shared<TunnelledSocket>(loop_.config, context_);
            tunnel_->OpenStream(stream_);
        }
        while (sent_ < kGiB && sent_ < flushed_.load(std::memory_order_relaxed) + kInFlight) {
            const uint64_t n = std::min<uint64_t>(kGiB - sent_, payload_.size());
            stream_->Send(ArenaSpan::Borrow(payload_.data(), n));
            sent_ += n;
        }
    }

    const SharedFile& file_;
    const Pipes& pipes_;
    const bool listening_;
    const bool raw_;
    const std::string root_;
    const std::vector<uint8_t> payload_;
    uint64_t received_ = 0;
    uint64_t sent_ = 0;
    Dropping dropping_;
    std::atomic<uint64_t> flushed_{0};
    std::unique_ptr<Folder> folder_;
    TunnelConnection* tunnel_ = nullptr;
    std::shared_ptr<TunnelledSocket> stream_;
    std::shared_ptr<PeerConnection> connection_;
    int64_t last_tick_ = 0;
    // Last: the loop's thread runs Idle, which uses everything above.
    MessageLoop loop_;
    std::shared_ptr<RunContext> context_;
    NetworkThread network_;
};

struct RunResult {
    double seconds = 0;
    double rss_mib = 0;
};

pid_t Spawn(const std::function<void()>& body) {
    const pid_t child = fork();
    if (child < 0) std::abort();
    if (child == 0) {
        body();
        _exit(1);
    }
    return child;
}

// One transfer between two fresh processes.
RunResult TransferOnce(const SharedFile& file, bool raw) {
    const std::string root = file.dir + "/downloader";
    mkdir(root.c_str(), 0755);
    Pipes pipes;
    for (int* pipe : {pipes.port, pipes.done, pipes.control})
        if (pipe2(pipe, O_CLOEXEC) != 0) std::abort();
    const auto start = std::chrono::steady_clock::now();
    // The seeder serves the file from its folder, the downloader fills one
    // of its own.
    const pid_t listener = Spawn([&] {
        End end(file, pipes, true, raw, root);
        end.Listen();
    });
    uint16_t port = 0;
    if (!bench::ReadFull(pipes.port[0], &port, sizeof(port))) std::abort();
    const pid_t connector = Spawn([&] {
        End end(file, pipes, false, raw, file.dir);
        end.Connect(port);
    });
    Report result;
    if (!bench::ReadFull(pipes.done[0], &result, sizeof(result))) std::abort();
    RunResult run;
    run.seconds = bench::SecondsSince(start);
    run.rss_mib = static_cast<double>(result.max_rss_kib) / 1024.0;
    for (int* pipe : {pipes.port, pipes.done, pipes.control}) {
        ::close(pipe[0]);
        ::close(pipe[1]);
    }
    for (pid_t child : {listener, connector}) {
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    }
    bench::RunTool({"rm", "-rf", root});
    return run;
}

// Every setting at its default, as in a first start (the request window
// reads its floor from them).
void ApplyDefaultSettings() {
    for (uint32_t table = 0;; ++table) {
        const SettingsTable* settings = GetSettingsTable(table);
        if (!settings) break;
        for (uint32_t index = 0; settings->entries[index].key; ++index)
            ApplySettingDefault((table << 16) | index);
    }
}

// The 1 GiB file and its metadata, made once.
SharedFile MakeSharedFile() {
    SharedFile file;
    char dir[] = "/tmp/peer_wire_bench.XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    file.dir = dir;
    file.path = file.dir + "/" + kFileName;
    file.folder = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    if (!file.folder) std::abort();
    auto context = std::make_shared<RunContext>();
    TransferSettings settings(context->settings);
    file.piece_length = CalcPieceLengthFor(&settings, kGiB);
    TorrentHasher hasher(nullptr, file.folder, kGiB, file.piece_length);
    std::vector<uint8_t> chunk(16 << 20);
    const int fd = ::open(file.path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (uint64_t at = 0; at < kGiB; at += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            memcpy(&chunk[i], &state, 8);
        }
        if (!hasher.HashBuffer(chunk.data(), chunk.size(), at)) std::abort();
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            std::abort();
    }
    ::close(fd);
    if (!hasher.BuildMetadata(&file.metadata, &file.hash)) std::abort();
    file.pieces = hasher.GetPieceCount();
    return file;
}

// `cache_mib`: the disk-cache setting in MiB; 0 keeps its default.
void RunPeerWire(benchmark::State& state, int64_t cache_mib) {
    ApplyDefaultSettings();
    const SharedFile file = MakeSharedFile();
    if (cache_mib > 0) file.general->diskio_cache_limit = cache_mib;
    double ours = 0;
    double stack = 0;
    double peak = 0;
    double stack_peak = 0;
    // Alternated, so that a busy spell of the machine hits both alike.
    for (auto _ : state) {
        const RunResult transfer = TransferOnce(file, false);
        const RunResult raw = TransferOnce(file, true);
        ours += static_cast<double>(kGiB) / transfer.seconds;
        stack += static_cast<double>(kGiB) / raw.seconds;
        peak = std::max(peak, transfer.rss_mib);
        stack_peak = std::max(stack_peak, raw.rss_mib);
    }
    const double n = static_cast<double>(state.iterations());
    ours /= n;
    stack /= n;
    const auto sha_start = std::chrono::steady_clock::now();
    bench::RunOpensslSha1({file.path});
    const double sha1 = static_cast<double>(kGiB) / bench::SecondsSince(sha_start);
    const uint64_t configured =
        static_cast<uint64_t>(std::max<int64_t>(0, file.general->diskio_cache_limit.load()));
    const double limit_mib =
        static_cast<double>(DiskIOCache::LimitFor(configured, GetTotalMemory())) / 1048576.0;
    state.SetBytesProcessed(static_cast<int64_t>(kGiB) * state.iterations());
    state.counters["transfer_GBps"] = ours / 1e9;
    state.counters["stack_GBps"] = stack / 1e9;
    state.counters["stack_ratio"] = ours / stack;
    state.counters["sha1_GBps"] = sha1 / 1e9;
    state.counters["sha1_ratio"] = ours / sha1;
    state.counters["peak_rss_MiB"] = peak;
    state.counters["stack_rss_MiB"] = stack_peak;
    state.counters["cache_limit_MiB"] = limit_mib;
    state.counters["rss_over_cache"] = (peak - stack_peak) / limit_mib;
    bench::RunTool({"rm", "-rf", file.dir});
}

// The default setting (500 MiB).
void BM_PeerWireGiB(benchmark::State& state) {
    RunPeerWire(state, 0);
}

// A cache of 64 MiB: the downloader's memory follows the setting.
void BM_PeerWireGiBSmallCache(benchmark::State& state) {
    RunPeerWire(state, 64);
}

}  // namespace

BENCHMARK(BM_PeerWireGiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PeerWireGiBSmallCache)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
