// Two folders of one secret with two peer ids, each a whole folder object
// with its own files controller, on one core, joined by a real tunnel over
// an in-process pipe: the folders find each other, notify, merge and end
// their state syncs through their own tasks and message connections, as
// they do between devices.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/base_error.h"
#include "sync/core/core_state.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_log_controller.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/in_proc_pipe.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/direct_torrent.h"
#include "sync/torrent/torrent_controller_impl.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/peer_message_connection.h"
#include "sync/transfer/sync_folder.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_core.h"
#include "tests/fs/jobs/entry_job_fixture.h"
#include "tests/fs/log_lines.h"
#include "tests/support/temp_folder.h"
#include "tests/transfer/merge_test_support.h"
#include "tests/transfer/tunnel_discovery.h"

namespace {

constexpr uint32_t kVersion = PeerVersion::Make(3, 1, 2);
const SockAddr kTunnelAddress = SockAddr::FromIPv4(0x7F000001, 3838);

PeerID FolderPairMakePeer(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x50;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

using transfertest::TunnelDiscovery;

// A shared folder whose discovery is the tunnel, counting the message
// connections it opens by what they are for.
class PairFolder : public SyncFolder {
public:
    PairFolder(std::shared_ptr<RunContext> context, std::shared_ptr<TunnelDiscovery> link)
        : SyncFolder(std::move(context)), link_(std::move(link)) {}
    void OnPeerConnected(PeerMessageConnection* connection) override {
        if (connection->name() == "outgoing merge") ++merges_started;
        if (connection->name() == "state notify") ++notifications_sent;
        SyncFolder::OnPeerConnected(connection);
    }

    int merges_started = 0;
    int notifications_sent = 0;
    // Seconds the clock jumps as the next merge request arrives here: the
    // two sides then read each other's times that far apart.
    int64_t clock_jump = 0;

protected:
    std::shared_ptr<FolderPeerDiscovery> CreateDiscovery() override { return link_; }
    void ProcessStateSyncExtra(const std::shared_ptr<SyncPeer>& peer, const BencodedDict& extra,
                               bool* end) override {
        if (clock_jump != 0) SetCachedWallSeconds(GetCachedWallSeconds() + clock_jump);
        clock_jump = 0;
        SyncFolder::ProcessStateSyncExtra(peer, extra, end);
    }

private:
    std::shared_ptr<TunnelDiscovery> link_;
};

struct Device {
    uint8_t id = 0;
    std::string root;
    std::shared_ptr<TunnelDiscovery> link;
    std::unique_ptr<PairFolder> folder;
    std::shared_ptr<SyncFilesController> files;
    // Streams the peer opened; while `answering` is off they are held
    // unread, as by a device that stopped answering.
    bool answering = true;
    std::vector<std::shared_ptr<TunnelledSocket>> unanswered;
};

class FolderPairTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        StartTestLog();
        saved_mask_ = DebugOptions::Get()->GetLogMask();
        DebugOptions::Get()->SetLogMask(saved_mask_ | LOG_CORE | LOG_MERGE | LOG_FS | LOG_DETAIL3);
        // The core's seconds follow the machine's steady clock, as the
        // network loop keeps them in a running core; the wall clock stays the
        // test's.
        ZuveZoruzedOruruv::Hooks hooks;
        hooks.clock = [] {
            SetCachedSteadySeconds(GetSteadySeconds());
            return GetCachedSteadySeconds();
        };
        core_ = std::make_unique<ControllerCore>(std::move(hooks));
        context_ = core_->context;
        // The core's general settings are its own: what a test sets there
        // reaches neither the process's nor the next test.
        context_->general_settings = std::make_shared<GeneralSettings>();
        context_->connection_pool = std::make_shared<ConnectionPool>();
        hash_ = std::make_shared<TorrentHashController>(context_);
        context_->hash_controller = hash_;
        config_ = DataPipeThreadConfig::ForMessageThread(core_->thread);
        std::shared_ptr<WorkerPool> pool = core_->pool;
        config_->GetCompletionQueue = [pool] { return pool->GetDefaultCompletionQueue(); };
        // The folders ask each other again a second after a change.
        ASSERT_TRUE(context_->settings->Set<int>(TS_state_notify_interval, 1));
        secret_ =
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x47').data(), 20)));
        // The core's own errors and its history, as the manager gives them to
        // its folders.
        CoreState::Environment environment;
        environment.run_on_core_thread = [](std::function<void()> step) { step(); };
        environment.general_settings =
            [general = context_->general_settings]() -> const GeneralSettings& { return *general; };
        core_state_ = std::make_shared<CoreState>(std::move(environment));
        context_->core_state = core_state_;
        SyncLogController::Options options;
        options.path = dir_ + "/history.dat";
        history_ = std::make_shared<SyncLogController>(context_->settings, options);
        context_->history = history_;
        RefreshCachedClocks();
    }
    void TearDown() override {
        core_->RunOnThread([&] {
            for (Device* device : {&a_, &b_}) {
                device->unanswered.clear();
                if (device->link && device->link->tunnel) device->link->tunnel->Close();
                if (device->link) device->link->tunnel.reset();
            }
        });
        for (Device* device : {&a_, &b_}) {
            core_->RunOnThread([&] { device->folder.reset(); });
            if (device->files) {
                EXPECT_TRUE(core_->WaitUntil([&] { return device->files.use_count() == 1; }));
                // The last holder may still be a message that locked it just
                // now: the folders go only once the controller is gone.
                const int64_t live = SyncFilesController::GetLiveCount();
                device->files.reset();
                EXPECT_TRUE(
                    core_->WaitUntil([&] { return SyncFilesController::GetLiveCount() < live; }));
            }
        }
        EXPECT_TRUE(core_->WaitUntil([&] { return context_->connection_pool->CheckReleased(); }));
        history_.reset();
        core_state_.reset();
        context_->connection_pool->StopCleanupThread();
        context_->hash_controller.reset();
        hash_.reset();
        context_.reset();
        core_.reset();
        DebugOptions::Get()->SetLogMask(saved_mask_);
        TempFolderTest::TearDown();
    }

    // The device's folder with `files` (a name ending in "/" is a folder),
    // indexed.
    void Start(Device& device, const std::string& name, uint8_t id,
               const std::vector<std::pair<std::string, std::string>>& files) {
        device.id = id;
        device.root = dir_ + "/" + name;
        ASSERT_EQ(mkdir(device.root.c_str(), 0755), 0);
        for (const auto& [path, content] : files) Write(device, path, content);
        device.link = std::make_shared<TunnelDiscovery>(config_, context_);
        core_->RunOnThread([&] {
            device.folder = std::make_unique<PairFolder>(context_, device.link);
            device.folder->SetDeviceName("device " + name);
            std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(secret_);
            ASSERT_TRUE(key);
            key->SetPeerId(FolderPairMakePeer(id));
            ASSERT_EQ(device.folder->InitFromPath(device.root, key, 0, true), SE_NO_ERROR);
            device.files = device.folder->GetFilesController();
        });
        ASSERT_TRUE(device.files);
        ASSERT_TRUE(core_->WaitUntil([&] { return device.files->IsInitialized(); }));
        Scan(device);
    }
    static void Write(const Device& device, const std::string& path, const std::string& content) {
        const std::string full = device.root + "/" + path;
        if (!path.empty() && path.back() == '/') {
            ASSERT_EQ(mkdir(full.c_str(), 0755), 0) << full;
            return;
        }
        FILE* file = fopen(full.c_str(), "wb");
        ASSERT_NE(file, nullptr) << full;
        fwrite(content.data(), 1, content.size(), file);
        fclose(file);
    }
    // A scan of the folder, waited for.
    void Scan(Device& device) {
        core_->RunOnThread([&] { device.files->StartPeriodicScan(); });
        ASSERT_TRUE(core_->WaitUntil([&] {
            return !device.files->IsScanInProgress() && device.files->GetJobQueue().IsIdle() &&
                   device.files->GetReceivedBatches().Pending().size() == 0;
        }));
    }

    // The tunnel between the two, and each folder told of the other.
    void Connect() {
        core_->RunOnThread([&] {
            auto make = [&](Device& self, Device& other, bool incoming) {
                auto* tunnel =
                    new TunnelConnection(config_, context_, FolderPairMakePeer(other.id),
                                         FolderPairMakePeer(self.id), 0x02070000, 0, SockAddr());
                tunnel->SetLower(new InProcPipe(context_, kTunnelAddress, incoming));
                self.link->tunnel = context_->connection_pool->MakeConnectionInt(tunnel);
                Device* me = &self;
                const PeerID from = FolderPairMakePeer(other.id);
                self.link->tunnel->SetIncomingStreamCallback(
                    [me, from](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                        if (!me->answering) {
                            me->unanswered.push_back(stream);
                            return;
                        }
                        if (me->folder) me->folder->OnIncomingConnection(from, stream);
                    });
            };
            make(a_, b_, false);
            make(b_, a_, true);
        });
        ASSERT_TRUE(core_->WaitUntil([&] {
            return a_.link->tunnel->state() == DataPipe::OPEN &&
                   b_.link->tunnel->state() == DataPipe::OPEN;
        }));
        core_->RunOnThread([&] {
            for (auto [self, other] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
                ASSERT_TRUE(self->folder->HasDiscovery());
                self->folder->OnPeerFound(FolderPairMakePeer(other->id), kTunnelAddress,
                                          TRANSPORT_TCP, kVersion, ByteVector(), false);
            }
        });
    }

    ByteVector TreeHash(Device& device) {
        ByteVector hash;
        core_->RunOnThread([&] { hash = device.files->GetTree()->GetTreeHash(); });
        return hash;
    }
    bool Converged() {
        return core_->WaitUntil(
            [&] {
                return a_.files->GetTree()->GetTreeHash() == b_.files->GetTree()->GetTreeHash() &&
                       a_.files->GetJobQueue().IsIdle() && b_.files->GetJobQueue().IsIdle() &&
                       !a_.files->GetReceivedBatches().IsAdding() &&
                       !b_.files->GetReceivedBatches().IsAdding();
            },
            3000);
    }
    // The entry at the path: its state, owner and size; "" when missing.
    std::string Describe(Device& device, const std::string& path) {
        std::string out;
        core_->RunOnThread([&] { out = mergetest::DescribeEntry(*device.files->GetTree(), path); });
        return out;
    }
    // What the folder opened so far: merges (true) or notifications.
    int Opened(Device& device, bool merges) {
        int count = 0;
        core_->RunOnThread([&] {
            count = merges ? device.folder->merges_started : device.folder->notifications_sent;
        });
        return count;
    }
    std::shared_ptr<SyncPeer> PeerOf(Device& device, const Device& other) {
        std::shared_ptr<SyncPeer> peer;
        core_->RunOnThread(
            [&] { peer = device.folder->FindSyncPeer(FolderPairMakePeer(other.id)); });
        return peer;
    }

    uint32_t saved_mask_ = 0;
    // Indexed entries are stamped with event numbers.
    ScopedEventIds event_ids_;
    std::unique_ptr<ControllerCore> core_;
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<TorrentHashController> hash_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    std::string secret_;
    std::shared_ptr<CoreState> core_state_;
    std::shared_ptr<SyncLogController> history_;
    // A's id is the greater: A merges, B notifies.
    Device a_;
    Device b_;
};

TEST_F(FolderPairTest, TheGreaterIdMergesTheOtherNotifiesAndBothConverge) {
    Start(a_, "a", 9, {{"docs/", ""}, {"docs/one.txt", "one"}, {"shared.txt", "first"}});
    Start(b_, "b", 3,
          {{"b.txt", "bee"}, {"pics/", ""}, {"pics/deep/", ""}, {"pics/deep/p.txt", "p"}});
    Connect();
    ASSERT_TRUE(Converged());
    EXPECT_EQ(Describe(b_, "/docs/one.txt"), "created by 9 size 3");
    EXPECT_EQ(Describe(a_, "/pics/deep/p.txt"), "created by 3 size 1");
    struct stat made;
    ASSERT_EQ(stat((a_.root + "/pics/deep").c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    // With equal trees the master took the other's availability records.
    std::shared_ptr<SyncPeer> b_at_a = PeerOf(a_, b_);
    ASSERT_NE(b_at_a, nullptr);
    ASSERT_TRUE(core_->WaitUntil([&] { return !b_at_a->last_have_pieces_hash().empty(); }));
    EXPECT_GT(Opened(a_, true), 0);
    EXPECT_EQ(Opened(b_, true), 0);
    // Each side told the history the name the other gave itself.
    EXPECT_EQ(history_->GetPeerName(FolderPairMakePeer(b_.id).ToByteVector(), false), "device b");
    EXPECT_EQ(history_->GetPeerName(FolderPairMakePeer(a_.id).ToByteVector(), false), "device a");

    // A change on the side that only notifies reaches the other through a
    // notification and the merge it causes.
    const int notified = Opened(b_, false);
    const int merged = Opened(a_, true);
    SetCachedWallSeconds(GetCachedWallSeconds() + 100);
    Write(b_, "pics/deep/new.txt", "brand new");
    ASSERT_EQ(rename((b_.root + "/b.txt").c_str(), (b_.root + "/b2.txt").c_str()), 0);
    Write(b_, "shared.txt", "changed on b, later");
    Scan(b_);
    ASSERT_TRUE(Converged());
    EXPECT_GT(Opened(b_, false), notified);
    EXPECT_GT(Opened(a_, true), merged);
    EXPECT_EQ(Opened(b_, true), 0);
    EXPECT_EQ(Describe(a_, "/pics/deep/new.txt"), "created by 3 size 9");
    EXPECT_EQ(Describe(a_, "/b.txt").substr(0, 7), "deleted");
    EXPECT_EQ(Describe(a_, "/b2.txt"), "created by 3 size 3");
    EXPECT_EQ(Describe(a_, "/shared.txt"), "created by 3 size 19");

    // A deletion on the merging side goes the other way.
    SetCachedWallSeconds(GetCachedWallSeconds() + 100);
    ASSERT_EQ(unlink((a_.root + "/docs/one.txt").c_str()), 0);
    Scan(a_);
    ASSERT_TRUE(Converged());
    EXPECT_EQ(Describe(b_, "/docs/one.txt").substr(0, 7), "deleted");
    EXPECT_EQ(Opened(b_, true), 0);
    int32_t error = -1;
    core_->RunOnThread([&] { error = b_at_a->error(); });
    EXPECT_EQ(error, 0);
}

TEST_F(FolderPairTest, APeerThatStopsAnsweringLosesItsStreamAndTheNextSyncFollows) {
    // Streams that carry nothing for two seconds end.
    ASSERT_TRUE(context_->settings->Set<int>(TS_net_tunnel_timeout, 2));
    Start(a_, "a", 9, {{"a.txt", "a"}});
    Start(b_, "b", 3, {{"b.txt", "b"}});
    b_.answering = false;
    Connect();
    std::shared_ptr<SyncPeer> b_at_a = PeerOf(a_, b_);
    ASSERT_NE(b_at_a, nullptr);
    // The first attempt hangs on the silent peer until its stream times
    // out, which ends the state sync; the next attempt follows on its own.
    ASSERT_TRUE(core_->WaitUntil([&] { return a_.folder->merges_started >= 2; }, 2000));
    EXPECT_NE(TreeHash(a_), TreeHash(b_));
    bool held = false;
    core_->RunOnThread([&] {
        held = !b_.unanswered.empty();
        // The attempt that hung ended: no state sync is left waiting on it
        // beyond the one now running.
        EXPECT_LE(b_at_a->open_connections().size(), 1u);
    });
    EXPECT_TRUE(held);

    core_->RunOnThread([&] { b_.answering = true; });
    ASSERT_TRUE(Converged());
    EXPECT_EQ(Describe(a_, "/b.txt"), "created by 3 size 1");
    EXPECT_EQ(Describe(b_, "/a.txt"), "created by 9 size 1");
}

TEST_F(FolderPairTest, AClockDifferenceEndsTheMergeOnBothSidesWithAWarningUntilTheClocksAgree) {
    context_->general_settings->sync_max_time_diff = 600;
    Start(a_, "a", 9, {{"a.txt", "a"}});
    Start(b_, "b", 3, {{"b.txt", "b"}});
    // B's clock is 700 seconds ahead when A's first request reaches it.
    core_->RunOnThread([&] { b_.folder->clock_jump = 700; });
    Connect();
    auto result = [&](Device& device, const Device& other, int32_t* code, bool* warned) {
        core_->RunOnThread([&] {
            std::shared_ptr<SyncPeer> peer =
                device.folder->FindSyncPeer(FolderPairMakePeer(other.id));
            *code = peer ? peer->error() : -1;
            const FolderState& state = device.folder->GetFolderState();
            *warned = state.FindWarning(kWarningPeerTimeDiff) < state.GetRecords().size();
        });
    };
    int32_t at_a = 0, at_b = 0;
    bool warned_a = false, warned_b = false;
    ASSERT_TRUE(core_->WaitUntil([&] {
        std::shared_ptr<SyncPeer> a_peer = a_.folder->FindSyncPeer(FolderPairMakePeer(b_.id));
        std::shared_ptr<SyncPeer> b_peer = b_.folder->FindSyncPeer(FolderPairMakePeer(a_.id));
        return a_peer && b_peer && a_peer->error() == SE_MC_EXCESSIVE_TIME_DIFF &&
               b_peer->error() == SE_MC_EXCESSIVE_TIME_DIFF;
    }));
    result(a_, b_, &at_a, &warned_a);
    result(b_, a_, &at_b, &warned_b);
    EXPECT_TRUE(warned_a);
    EXPECT_TRUE(warned_b);
    EXPECT_NE(TreeHash(a_), TreeHash(b_));
    // The core checked its own clock, which the tracker found right.
    bool core_error = true;
    core_->RunOnThread(
        [&] { core_error = core_state_->HasError(SE_MC_EXCESSIVE_TIME_DIFF, false); });
    EXPECT_FALSE(core_error);

    // The clocks now agree: the next merge goes through and the warnings go.
    ASSERT_TRUE(Converged());
    ASSERT_TRUE(core_->WaitUntil([&] {
        std::shared_ptr<SyncPeer> a_peer = a_.folder->FindSyncPeer(FolderPairMakePeer(b_.id));
        return a_peer->error() == 0;
    }));
    result(a_, b_, &at_a, &warned_a);
    EXPECT_FALSE(warned_a);
}

TEST_F(FolderPairTest, AClockDifferenceWhileTheCoreSClockIsOffBlamesNoPeer) {
    GeneralSettings& general = *context_->general_settings;
    // The tracker reported a time 700 seconds away while no limit applied.
    general.sync_max_time_diff = 0;
    core_->RunOnThread([&] { core_state_->SetTimeDifference(ErrorClock::UnixNow() - 700); });
    general.sync_max_time_diff = 600;
    Start(a_, "a", 9, {{"a.txt", "a"}});
    Start(b_, "b", 3, {{"b.txt", "b"}});
    core_->RunOnThread([&] {
        ASSERT_FALSE(core_state_->HasError(SE_MC_EXCESSIVE_TIME_DIFF, false));
        b_.folder->clock_jump = 700;
    });
    Connect();
    ASSERT_TRUE(core_->WaitUntil([&] {
        std::shared_ptr<SyncPeer> a_peer = a_.folder->FindSyncPeer(FolderPairMakePeer(b_.id));
        std::shared_ptr<SyncPeer> b_peer = b_.folder->FindSyncPeer(FolderPairMakePeer(a_.id));
        return a_peer && b_peer && a_peer->error() == SE_MC_EXCESSIVE_TIME_DIFF &&
               b_peer->error() == SE_MC_EXCESSIVE_TIME_DIFF;
    }));
    // The merge's end had the core check its clock, which raised the core's
    // error; with it, neither folder warns of its peer.
    core_->RunOnThread([&] {
        EXPECT_TRUE(core_state_->HasError(SE_MC_EXCESSIVE_TIME_DIFF, false));
        for (Device* device : {&a_, &b_}) {
            const FolderState& state = device->folder->GetFolderState();
            EXPECT_EQ(state.FindWarning(kWarningPeerTimeDiff), state.GetRecords().size());
        }
    });
}

}  // namespace

namespace {

// The same pair with the core's per-file transfers: files made on one side
// reach the other one's disk. The controller's once-a-second pass runs as
// in a core.
class FolderFlowTest : public FolderPairTest {
protected:
    void SetUp() override {
        FolderPairTest::SetUp();
        DebugOptions::Get()->SetLogMask(DebugOptions::Get()->GetLogMask() | LOG_FS);
        // Files are hashed as they are indexed, so that each side names its
        // versions by their content from the start.
        ASSERT_TRUE(context_->settings->Set<bool>(TS_lazy_indexing, false));
        // The folders keep their databases (and the files' metadata) there.
        context_->storage_path = dir_ + "/storage";
        ASSERT_EQ(mkdir(context_->storage_path.c_str(), 0700), 0);
        torrents_ = std::make_shared<TorrentControllerImpl>(context_);
        context_->torrents = torrents_;
        ticking_ = true;
        ticker_ = std::thread([this] {
            while (ticking_) {
                core_->RunOnThread([&] { torrents_->ForceUnload(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    void TearDown() override {
        ticking_ = false;
        ticker_.join();
        core_->RunOnThread([&] { torrents_->UnloadAll(); });
        EXPECT_TRUE(core_->WaitUntil([&] {
            torrents_->ForceUnload();
            return torrents_->IsEmpty();
        }));
        core_->RunOnThread([&] { context_->torrents.reset(); });
        FolderPairTest::TearDown();
        torrents_.reset();
    }
    static std::string Content(size_t size, char seed) {
        std::string bytes(size, '\0');
        uint32_t state = static_cast<uint8_t>(seed) * 2654435761u + 1;
        for (char& byte : bytes) {
            state = state * 1103515245u + 12345u;
            byte = static_cast<char>(state >> 16);
        }
        return bytes;
    }
    static std::string Read(const std::string& path) {
        std::string bytes;
        FILE* file = fopen(path.c_str(), "rb");
        if (file == nullptr) return bytes;
        char buffer[65536];
        size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
        fclose(file);
        return bytes;
    }
    // Waits until the file at the device's path holds the bytes.
    bool Arrives(const Device& device, const std::string& path, const std::string& bytes,
                 int tries = 1000) {
        for (int i = 0; i < tries; ++i) {
            // The log's ring is read as it goes, before later lines push
            // these out.
            for (std::string& line : NewLogLines()) seen_.push_back(std::move(line));
            if (Read(device.root + "/" + path) == bytes) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Log lines read while waiting that hold the text.
    int Seen(const std::string& text) const { return CountLines(seen_, text); }

    std::shared_ptr<TorrentControllerImpl> torrents_;
    std::vector<std::string> seen_;
    std::atomic<bool> ticking_{false};
    std::thread ticker_;
};

TEST_F(FolderFlowTest, FilesMadeOnOneSideArriveOnTheOtherByteIdentical) {
    const std::string small = Content(10 * 1024, 's');
    const std::string exact = Content(1048576, 'e');
    const std::string over = Content(1048577, 'o');
    const std::string large = Content(3 * 1048576 + 12345, 'l');
    NewLogLines();
    Start(a_, "a", 9,
          {{"small.txt", small}, {"docs/", ""}, {"docs/exact.bin", exact}, {"over.bin", over}});
    Start(b_, "b", 3, {{"large.bin", large}});
    Connect();
    ASSERT_TRUE(Converged());
    EXPECT_TRUE(Arrives(a_, "large.bin", large));
    EXPECT_TRUE(Arrives(b_, "small.txt", small));
    EXPECT_TRUE(Arrives(b_, "docs/exact.bin", exact));
    EXPECT_TRUE(Arrives(b_, "over.bin", over));
    // With no speed measured yet a file of up to 1 MiB travels whole and a
    // larger one in pieces. The 1 MiB file races the large one going the
    // other way: once that one has measured a speed, the 1 MiB file may go
    // in pieces too, so it must have gone one way or the other, once.
    EXPECT_EQ(Seen(b_.root + "/docs/exact.bin]: removing direct torrent for file: work complete") +
                  Seen(b_.root + "/docs/exact.bin]: removing torrent for file: work complete"),
              1);
    EXPECT_EQ(Seen(b_.root + "/small.txt]: removing direct torrent for file: work complete"), 1);
    EXPECT_EQ(Seen(b_.root + "/over.bin]: removing torrent for file: work complete"), 1);
    EXPECT_EQ(Seen(a_.root + "/large.bin]: removing torrent for file: work complete"), 1);

    // A file made later on one side follows.
    const std::string later = Content(200 * 1024, 'n');
    SetCachedWallSeconds(GetCachedWallSeconds() + 100);
    Write(b_, "later.bin", later);
    Scan(b_);
    EXPECT_TRUE(Arrives(a_, "later.bin", later));
    ASSERT_TRUE(Converged());
}

// Many files that each travel whole, more than the bound on what whole-file
// downloads hold: the bytes in flight stay within the bound all the way, and
// every file still arrives.
TEST_F(FolderFlowTest, WholeFileDownloadsInFlightHoldNoMoreThanTheirBound) {
    constexpr int kFiles = 24;
    constexpr size_t kSize = 256 * 1024;
    constexpr uint64_t kBound = 1 << 20;
    ASSERT_TRUE(
        context_->settings->Set<int>(TS_direct_torrent_mem_limit, static_cast<int>(kBound)));
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < kFiles; ++i)
        files.emplace_back("f" + std::to_string(i) + ".bin", Content(kSize, static_cast<char>(i)));
    NewLogLines();
    Start(a_, "a", 9, files);
    Start(b_, "b", 3, {});
    std::atomic<uint64_t> peak{0};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            const uint64_t held = torrents_->GetDirectMemoryHeld();
            if (held > peak) peak = held;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    Connect();
    for (const auto& [path, bytes] : files) EXPECT_TRUE(Arrives(b_, path, bytes)) << path;
    sampling = false;
    sampler.join();
    ASSERT_TRUE(Converged());
    // Enough files went whole to fill the bound several times over, so the
    // bound was what held them back. A file the peer's measured rate would
    // bring in more than a second goes in pieces instead, as it should: on a
    // loaded machine some do.
    int whole = 0;
    for (const auto& file : files) {
        const int seen =
            Seen(b_.root + "/" + file.first + "]: removing direct torrent for file: work complete");
        EXPECT_LE(seen, 1) << file.first;
        whole += seen;
    }
    EXPECT_GE(whole, static_cast<int>(2 * kBound / kSize)) << "of " << kFiles;
    EXPECT_GT(peak.load(), kSize);
    // The bound, and what a header may add to it beyond its file.
    EXPECT_LE(peak.load(), kBound + DirectTorrent::kPayloadSlack);
}

}  // namespace

namespace {

// The receiving folder on a small file system of its own.
class FolderFullDiskTest : public FolderFlowTest {
protected:
    void SetUp() override {
        FolderFlowTest::SetUp();
        mount_ = dir_ + "/mnt";
        ASSERT_EQ(mkdir(mount_.c_str(), 0755), 0);
        if (mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        // Detached at once: the folder still open on it lets go as it stops,
        // and the test's folder can then be removed.
        if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
        FolderFlowTest::TearDown();
    }
    // Records of the disk-space error of the folder (on the core thread).
    static size_t DiskErrors(Device& device) {
        size_t count = 0;
        for (const auto& record : device.folder->GetFolderState().GetRecords()) {
            auto* error = dynamic_cast<TransferError*>(record.get());
            if (error && error->GetScope() == kDiskSpaceErrorScope &&
                error->GetCode() == SE_FS_NOT_ENOUGH_FREE_SPACE)
                ++count;
        }
        return count;
    }

    std::string mount_;
    bool mounted_ = false;
};

TEST_F(FolderFullDiskTest, AFullDiskIsRecordedOnceUploadsGoOnAndItClearsWhenSpaceReturns) {
    const std::string big = Content(2 * 1048576, 'b');
    const std::string up = Content(10 * 1024, 'u');
    Start(a_, "a", 9, {{"big.bin", big}});
    Start(b_, "mnt/b", 3, {{"up.txt", up}});
    Connect();
    ASSERT_TRUE(Converged());
    ASSERT_TRUE(core_->WaitUntil([&] { return DiskErrors(b_) != 0; }, 1000));
    // Uploads go on meanwhile.
    EXPECT_TRUE(Arrives(a_, "up.txt", up));
    core_->RunOnThread([&] {
        EXPECT_EQ(DiskErrors(b_), 1u);
        EXPECT_FALSE(b_.folder->GetFolderState().CanDownload());
        EXPECT_TRUE(b_.folder->GetFolderState().CanTransfer());
    });
    EXPECT_TRUE(Read(b_.root + "/big.bin").empty());

    // Room again: the next disk check clears the error and the file comes.
    ASSERT_EQ(mount("tmpfs", mount_.c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0)
        << strerror(errno);
    core_->RunOnThread([&] { b_.folder->CheckDiskSpace(); });
    EXPECT_TRUE(core_->WaitUntil([&] { return DiskErrors(b_) == 0; }, 500));
    EXPECT_TRUE(Arrives(b_, "big.bin", big));
}

}  // namespace
