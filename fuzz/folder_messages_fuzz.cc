// Feeds arbitrary bytes, as a known peer's tunnel carries them, to a shared
// folder with its files controller running on a small indexed folder: every
// stream the peer opens is sorted by the folder (message connection or piece
// transfer), its messages framed, inflated and handed to the folder, which
// takes "id", "state_notify", "bad_signature" and the merge messages, merges
// with a merge controller of its own and hands the entries it takes to the
// files controller, which checks their signatures. The first byte is the size
// of the pieces the bytes arrive in (times 13, plus 1).
//
// The folder and its controller run on their own core thread, as in the
// program; each input gets a new tunnel, closed at its end, and the input
// ends when the controller has applied what the merge took.
//
// It runs at some 25 inputs a second, below the other targets: an input is
// several hops to the core thread and back and waits for the controller's
// jobs on the worker pool, which is what sets the folder apart from the
// merge target (which takes the same messages at some 1,000 a second). Its
// folder on disk and its refused entries carry over from input to input as
// a device's do from merge to merge, so a run does not repeat exactly.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/support/fixed_keys.h"
#include "fuzz/support/reached.h"
#include "fuzz/support/scratch.h"
#include "sync/core/core_state.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_log_controller.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/peer_message_connection.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/core_threads.h"
#include "tests/net/pipe_test_support.h"
#include "tests/transfer/tunnel_discovery.h"

namespace {

fuzz_reach::Path g_message("folder message reached the folder");

const SockAddr kPeerAddress = SockAddr::FromIPv4(0x7F000001, 3838);
constexpr uint32_t kTunnelVersion = 0x02070000;

PeerID Device(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x20;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

// Its folder outlives the run's inputs and goes when the run ends.
fuzz_scratch::Folder& Scratch() {
    static fuzz_scratch::Folder scratch;
    return scratch;
}

class FuzzFolder : public SyncFolder {
public:
    FuzzFolder(std::shared_ptr<RunContext> context,
               std::shared_ptr<transfertest::TunnelDiscovery> link)
        : SyncFolder(std::move(context)), link_(std::move(link)) {}
    void OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override {
        if (message.Find("m")) g_message.Hit();
        SyncFolder::OnPeerMessage(connection, message);
    }

protected:
    std::shared_ptr<FolderPeerDiscovery> CreateDiscovery() override { return link_; }

private:
    std::shared_ptr<transfertest::TunnelDiscovery> link_;
};

// The core, the folder of three files and a subfolder, indexed, and the
// peer the folder knows.
class Fixture {
public:
    Fixture() : core_(Hooks()) {
        SyncFileEntry::SetEventIdSource([]() -> int64_t {
            static std::atomic<int64_t> next{0};
            return ++next;
        });
        context_ = core_.context;
        context_->connection_pool = std::make_shared<ConnectionPool>();
        hash_ = std::make_shared<TorrentHashController>(context_);
        context_->hash_controller = hash_;
        config_ = DataPipeThreadConfig::ForMessageThread(core_.thread);
        std::shared_ptr<WorkerPool> pool = core_.pool;
        config_->GetCompletionQueue = [pool] { return pool->GetDefaultCompletionQueue(); };
        CoreState::Environment environment;
        environment.run_on_core_thread = [](std::function<void()> step) { step(); };
        environment.general_settings =
            [general = context_->general_settings]() -> const GeneralSettings& { return *general; };
        core_state_ = std::make_shared<CoreState>(std::move(environment));
        context_->core_state = core_state_;
        SyncLogController::Options options;
        options.path = Scratch().Path() + "/history.dat";
        history_ = std::make_shared<SyncLogController>(context_->settings, options);
        context_->history = history_;

        root_ = Scratch().Path() + "/folder";
        mkdir(root_.c_str(), 0755);
        mkdir((root_ + "/docs").c_str(), 0755);
        std::ofstream(root_ + "/docs/a.txt") << "the first file";
        std::ofstream(root_ + "/notes.txt") << "notes";
        std::ofstream(root_ + "/old.txt") << "old";
        link_ = std::make_shared<transfertest::TunnelDiscovery>(config_, context_);
        bool started = false;
        Run([&] {
            folder_ = std::make_unique<FuzzFolder>(context_, link_);
            folder_->SetDeviceName("fuzz device");
            std::shared_ptr<FolderKey> key =
                FolderKey::CreateFromSecret(fuzz_keys::Secret('A', 0x31));
            key->SetPeerId(Device(1));
            started = folder_->InitFromPath(root_, key, 0, true) == SE_NO_ERROR;
            files_ = folder_->GetFilesController();
        });
        if (!started || !files_) __builtin_trap();
        if (!WaitUntil([&] { return files_->IsInitialized(); }, 2000)) __builtin_trap();
        Run([&] { files_->StartPeriodicScan(); });
        if (!WaitUntil([&] { return Idle(); }, 2000)) __builtin_trap();
        Run([&] {
            folder_->OnPeerFound(Device(2), kPeerAddress, TRANSPORT_TCP, PeerVersion::Make(3, 1, 2),
                                 ByteVector(), false);
        });
    }

    // One input's tunnel: the bytes arrive from below in pieces, then the
    // tunnel closes and the controller applies what the merges took.
    void Feed(const uint8_t* data, size_t size, size_t piece) {
        pipetest::RecordingBottom* bottom = nullptr;
        Run([&] {
            auto* tunnel = new TunnelConnection(config_, context_, Device(2), Device(1),
                                                kTunnelVersion, 0, kPeerAddress);
            bottom = new pipetest::RecordingBottom();
            tunnel->SetLower(bottom);
            link_->tunnel = context_->connection_pool->MakeConnectionInt(tunnel);
            FuzzFolder* folder = folder_.get();
            link_->tunnel->SetIncomingStreamCallback(
                [folder](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                    folder->OnIncomingConnection(Device(2), stream);
                });
            bottom->Report(DataPipe::OPEN);
        });
        for (size_t at = 0; at < size; at += piece) {
            const size_t take = size - at < piece ? size - at : piece;
            const std::string bytes(reinterpret_cast<const char*>(data + at), take);
            Run([&] {
                if (link_->tunnel && link_->tunnel->state() == DataPipe::OPEN) bottom->Send(bytes);
            });
        }
        // What the merge took is applied before the tunnel goes, as a
        // peer that stays connected would see.
        WaitUntil([&] { return Idle(); }, 500);
        Run([&] {
            if (link_->tunnel) link_->tunnel->Close();
            link_->tunnel.reset();
        });
        WaitUntil([&] { return Idle(); }, 500);
    }

private:
    static ZuveZoruzedOruruv::Hooks Hooks() {
        ZuveZoruzedOruruv::Hooks hooks;
        hooks.clock = [] {
            SetCachedSteadySeconds(GetSteadySeconds());
            return GetCachedSteadySeconds();
        };
        return hooks;
    }
    void Run(const std::function<void()>& call) {
        if (!core_.Run(call)) __builtin_trap();
    }
    bool WaitUntil(const std::function<bool()>& question, int tries) {
        for (int i = 0; i < tries; ++i) {
            bool answer = false;
            Run([&] { answer = question(); });
            if (answer) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Called on the core thread.
    bool Idle() {
        return !files_->IsScanInProgress() && files_->GetJobQueue().IsIdle() &&
               files_->GetReceivedBatches().Pending().size() == 0 &&
               !files_->GetReceivedBatches().IsAdding();
    }

    CoreThreads core_;
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<TorrentHashController> hash_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    std::shared_ptr<CoreState> core_state_;
    std::shared_ptr<SyncLogController> history_;
    std::string root_;
    std::shared_ptr<transfertest::TunnelDiscovery> link_;
    std::unique_ptr<FuzzFolder> folder_;
    std::shared_ptr<SyncFilesController> files_;
};

}  // namespace

int FolderMessagesFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The program's own: made once, kept to the end of the run.
    static Fixture* fixture = new Fixture();
    fixture->Feed(data + 1, size - 1, size_t{data[0]} * 13 + 1);
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FolderMessagesFuzzOne(data, size);
}
#endif
