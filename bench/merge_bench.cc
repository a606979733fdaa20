// The merge of two folders of 100,000 entries that differ in 10,000: the
// master walks both trees, asks for what it lacks, and the slave's
// controller applies the 10,000 entries that came in the merge; every
// message travels in its bencoded form, as over a connection. The
// reference, in the same run, is the same 10,000 entries handed to a
// controller of the same folder directly (what the remote-entries benchmark
// measures): the ratio says what the merge adds to applying the entries.
//
// Reported: seconds of the merge (to the entries applied), seconds of the
// direct apply, their ratio, and the messages the merge took.
//
// The second benchmark runs the same merge between two whole folder objects
// joined by a tunnel over an in-process pipe: the folders find each other,
// the one with the greater id merges through its own task and message
// connection, and the time runs until the other's tree equals its own.
// Once the pair is settled it counts what an unchanged pair exchanges when
// the notifying side's state round comes: the connections each side opens
// and the messages each receives, over three notification intervals.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_reference.h"
#include "bench/own_drive_pool.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/core/work/worker_pool.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/encrypt_handler.h"
#include "sync/net/encrypt_handler_factory.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/in_proc_pipe.h"
#include "sync/net/sync_discovery.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/peer_message_connection.h"
#include "sync/transfer/sync_folder.h"
#include "sync/transfer/sync_folder_merge_controller.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/core_threads.h"
#include "tests/mocks/files_controller_listener_stub.h"
#include "tests/transfer/tunnel_discovery.h"

namespace {

// Together the two sets make the 100,000 entries of the full folder: the master starts with both,
// the slave with the 90,000 alone.
constexpr size_t kCommon = 90000;
constexpr size_t kDifferent = 10000;
constexpr size_t kPerFolder = 200;

class Origin : public EntryOrigin {
public:
    explicit Origin(const PeerID& peer) : peer_(peer) {}
    bool IsEncrypted() const override { return false; }
    PeerID GetPeerId() const override { return peer_; }
    SockAddr GetAddress() const override { return SockAddr(0x7F000001, 3838); }

private:
    PeerID peer_;
};

// Counts the controller's callbacks. A waiting thread notes the value of done, hands over work,
// and waits for the value to change, so the counters only ever rise and are atomic. A bad
// signature also ends such a wait, which could otherwise go on for a done that does not come.
class DoneListener : public FilesControllerListenerStub {
public:
    void OnRemoteWorkDone() override { ++done; }
    void OnBadSignature(const PeerID&, SyncFileEntry*, uint32_t) override { ++bad; }
    std::atomic<int> done{0};
    std::atomic<int> bad{0};
};

class BenchCore : public CoreThreads {
public:
    explicit BenchCore(ZuveZoruzedOruruv::Hooks hooks = {})
        : CoreThreads(std::move(hooks), std::make_shared<WorkerPool>(*ProcessGeneralSettings())) {}
    // Callers read variables that the call fills in by reference, so a call that could not be run
    // ends the process instead of leaving them to go on with unset values. The call has finished
    // when this returns.
    void RunOnThread(const std::function<void()>& call) {
        if (!Run(call)) std::abort();
    }
};

std::string Name(const char* prefix, size_t index) {
    std::string name(prefix);
    name.append(std::to_string(index));
    return name;
}

// Folders of `kPerFolder` files each, signed by `owner`, in their peer form;
// names start with `prefix` so that two sets never meet.
std::vector<std::string> MakeWire(FolderKey& key, const std::string& root, const char* prefix,
                                  size_t count, const PeerID& owner) {
    std::vector<std::unique_ptr<SyncFileEntry>> entries;
    // Each folder entry is counted with its 200 files. For 90,000 entries this gives 90000 / 201 =
    // 447 folders and leaves 89,553 files; for 10,000 it gives 49 folders and 9,951 files. The
    // count must be at least 201, because the number of folders is the divisor when files are
    // spread below.
    const size_t folders = count / (kPerFolder + 1);
    // Folders go into the list ahead of the files, so an entry's parent comes before it when the
    // list is applied in order.
    for (size_t f = 0; f < folders; ++f) {
        auto entry = std::make_unique<SyncFileEntry>(key, PathVector(Name(prefix, f), '/'), root,
                                                     kEntryFolder);
        entry->SetMTime(1690000000);
        entry->SetPerm(0755);
        entries.push_back(std::move(entry));
    }
    // Files are dealt out to the folders in turn: with 447 folders, file 446 goes to the last one
    // and file 447 to the first again. The loop ends by the total with the folders included, so
    // the result holds exactly count entries.
    for (size_t i = 0; entries.size() < count; ++i) {
        std::string path = Name(prefix, i % folders);
        path.append("/").append(Name("file-", i));
        // The first two bytes carry the low 16 bits of the index, low byte first: file 258 gets 2
        // and then 1. The pattern repeats after 65,536 files, and the size, which grows with the
        // index, still tells such files apart.
        std::string hash(20, '\x22');
        hash[0] = static_cast<char>(i);
        hash[1] = static_cast<char>(i >> 8);
        auto entry = std::make_unique<SyncFileEntry>(key, PathVector(path, '/'), root,
                                                     ByteVector(hash.data(), hash.size()), 1,
                                                     1000 + static_cast<int64_t>(i), kEntryFile);
        entry->SetMTime(1690000000);
        entry->SetPerm(0644);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> wire;
    wire.reserve(entries.size());
    for (std::unique_ptr<SyncFileEntry>& entry : entries) {
        // Time and owner are in place before SignFile, so the signed entry already has its final
        // values. The fixed times also make every run of the benchmark work on entries of the same
        // age.
        entry->SetTime(1700000000);
        entry->SetOwnerId(owner, key);
        if (!key.SignFile(*entry, false)) std::abort();
        // The entries are kept as bytes so that they are signed once and can then be parsed afresh
        // for each folder and each pass.
        BencodedDict dict;
        entry->ToPeerDict(dict, key.CanEncrypt(), key);
        wire.push_back(dict.SerializeToString());
    }
    return wire;
}

// The entries as a folder at `root` reads them from the wire.
std::vector<std::unique_ptr<SyncFileEntry>> Parse(const FolderKey& key, const std::string& root,
                                                  const std::vector<std::string>& wire) {
    std::vector<std::unique_ptr<SyncFileEntry>> entries;
    entries.reserve(wire.size());
    for (const std::string& bytes : wire) {
        BencodedDict dict(ByteVector(bytes.data(), bytes.size()));
        // Each folder needs entry objects of its own, built with its own root path, since the
        // controller later takes the vector by non-const reference.
        entries.push_back(std::make_unique<SyncFileEntry>(key, root, dict, 0, '/'));
    }
    return entries;
}

// The controller gets a raw pointer to the listener in this struct, and members are destroyed from
// the last to the first, so the listener would go before the controller. Stop therefore drops the
// controller while the struct is still whole.
struct Folder {
    bench::TempDir dir;
    std::shared_ptr<FolderKey> key;
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<SyncFilesController> controller;
    DoneListener listener;
};

// Starts the folder's controller and gives it the entries, waiting until
// they are applied.
bool StartWith(BenchCore& core, Folder& folder, const std::string& secret, const PeerID& self,
               std::vector<std::vector<std::unique_ptr<SyncFileEntry>>*> sets,
               const PeerID& owner) {
    // Every folder makes its own key object from the shared secret, because the folder's own peer
    // id is stored in it; one shared key would end up with the id of whichever folder started
    // last.
    folder.key = FolderKey::CreateFromSecret(secret);
    folder.key->SetPeerId(self);
    folder.settings = std::make_shared<TransferSettings>(core.context->settings);
    bench::UseOwnDrivePool(*folder.settings);
    folder.controller = std::make_shared<SyncFilesController>(folder.settings, core.context);
    if (!folder.controller->Init(folder.dir.Path(), folder.key, {}, false, &folder.listener,
                                 core.disk, nullptr, std::make_shared<JobActivityMonitor>()))
        return false;
    // Init returns before the folder is ready for entries. The state is read on the core thread,
    // and both conditions are needed: the controller may be initialized while jobs still wait in
    // its queue.
    bool ready = false;
    while (!ready) {
        core.RunOnThread([&] {
            ready = folder.controller->IsInitialized() && folder.controller->GetJobQueue().IsIdle();
        });
    }
    // The sets go in one after the other, each waiting for its own completion. The counter is
    // noted before the entries are handed over; noted afterwards, it might already include the
    // callback, and the wait would not end.
    for (auto* set : sets) {
        const int before = folder.listener.done.load();
        // Adding and finishing happen in one call, so no other work of the core thread comes
        // between the entries and the end of their batch.
        core.RunOnThread([&] {
            folder.controller->AddRemoteFiles(*set, std::make_shared<Origin>(owner));
            folder.controller->GetReceivedBatches().Finish();
        });
        while (folder.listener.done.load() == before && folder.listener.bad.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return folder.listener.bad.load() == 0;
}

void Stop(BenchCore& core, Folder& folder) {
    // The controller is stopped on the core thread, but work under way may still hold a reference
    // to it. Waiting until this one is the last means that the reset really destroys the
    // controller, before the listener and the temporary folder it uses are gone.
    core.RunOnThread([&] { folder.controller->Stop(); });
    while (folder.controller.use_count() > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    folder.controller.reset();
}

// Seconds to hand the entries to the folder's controller and have them
// applied: what the merge is measured against.
double ApplyDirectly(BenchCore& core, Folder& folder,
                     std::vector<std::unique_ptr<SyncFileEntry>>& entries, const PeerID& from) {
    // The counter is noted before the clock starts, so the time covers the hop to the core thread,
    // the adding and the wait for the callback.
    const int before = folder.listener.done.load();
    const auto start = std::chrono::steady_clock::now();
    core.RunOnThread([&] {
        folder.controller->AddRemoteFiles(entries, std::make_shared<Origin>(from));
        folder.controller->GetReceivedBatches().Finish();
    });
    // The sleep is as long as the one that ends the merge's measurement, so polling adds the same
    // error to both sides of the ratio.
    while (folder.listener.done.load() == before && folder.listener.bad.load() == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return bench::SecondsSince(start);
}

// Each pass builds three folders: a master with both sets, a slave with the common set, and a
// third that starts like the slave but gets the extra entries directly. The merge controllers of
// the first two are driven by hand, without any connection, by carrying each message from one to
// the other.
void BM_MergeOfTwoFoldersThatDiffer(benchmark::State& state) {
    const std::string secret = SyncSecret::GenerateA();
    const PeerID owner = PeerID::Generate();
    const PeerID other = PeerID::Generate();
    const std::shared_ptr<FolderKey> maker = FolderKey::CreateFromSecret(secret);
    // Making and signing the entries is done once, ahead of the loop; a pass only parses the bytes
    // again.
    const std::vector<std::string> common_wire = MakeWire(*maker, "/", "c", kCommon, owner);
    const std::vector<std::string> extra_wire = MakeWire(*maker, "/", "x", kDifferent, other);
    const PeerID master_id = PeerID::Generate();
    const PeerID slave_id = PeerID::Generate();
    double merge_seconds = 0;
    double direct_seconds = 0;
    size_t messages = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BenchCore core;
        Folder master;
        Folder slave;
        Folder direct;
        auto common = Parse(*maker, master.dir.Path(), common_wire);
        auto extra = Parse(*maker, master.dir.Path(), extra_wire);
        auto common_slave = Parse(*maker, slave.dir.Path(), common_wire);
        auto common_direct = Parse(*maker, direct.dir.Path(), common_wire);
        auto extra_direct = Parse(*maker, direct.dir.Path(), extra_wire);
        // The direct folder starts with the slave's peer id and the same common entries, so both
        // then apply the same 10,000 entries to the same state. The master gets the extra set as a
        // second batch.
        if (!StartWith(core, master, secret, master_id, {&common, &extra}, owner) ||
            !StartWith(core, slave, secret, slave_id, {&common_slave}, owner) ||
            !StartWith(core, direct, secret, slave_id, {&common_direct}, owner)) {
            state.SkipWithError("the folders did not start");
            break;
        }
        state.ResumeTiming();

        // The merge: the slave lacks the 10,000 entries the master has.
        const int slave_before = slave.listener.done.load();
        // The benchmark library's timer runs over the merge and the direct apply together, so each
        // part is measured with a clock of its own and the ratio is built from those.
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<SyncFolderMergeController> master_merge, slave_merge;
        size_t count = 0;
        // The two controllers mirror each other: the fifth argument is true for the side that
        // writes the first request and false for the other, and the last names the opposite peer.
        // The origins are crossed in the same way, since what one side receives comes from the
        // other.
        core.RunOnThread([&] {
            master_merge = std::make_unique<SyncFolderMergeController>(
                master.settings, master.controller, master.controller->GetTree(), false, true,
                master.key, master.dir.Path(), false, ByteVector(), 0x03010002, slave_id);
            slave_merge = std::make_unique<SyncFolderMergeController>(
                slave.settings, slave.controller, slave.controller->GetTree(), false, false,
                slave.key, slave.dir.Path(), false, ByteVector(), 0x03010002, master_id);
            master_merge->set_entry_origin(std::make_shared<Origin>(slave_id));
            slave_merge->set_entry_origin(std::make_shared<Origin>(master_id));
        });
        BencodedDict message;
        core.RunOnThread([&] { master_merge->WriteInitialRequest(message); });
        bool to_slave = true;
        // Messages strictly alternate: the initial request goes to the slave, its reply to the
        // master, and so on, with the direction flipped after each one. A dictionary without "m"
        // means there is nothing more to send and ends the exchange without being counted.
        while (message.Find("m")) {
            ++count;
            // The message becomes bytes here and is parsed again on the core thread, so the
            // receiver shares no object with the sender, and the cost of both conversions falls
            // within the merge time.
            const ByteVector wire = BencEntity::SerializeToByteVector(message);
            BencodedDict reply;
            core.RunOnThread([&] {
                const BencodedDict received(wire);
                SyncFolderMergeController& receiver = to_slave ? *slave_merge : *master_merge;
                // A receiver that wants to stop may have begun a reply, so the reply is emptied;
                // without "m" in it the loop ends.
                const bool go_on = receiver.ProcessRemoteMessage(received, reply, nullptr, nullptr);
                if (!go_on) reply = BencodedDict();
            });
            message = std::move(reply);
            to_slave = !to_slave;
        }
        // The end of the conversation does not mean the entries are in the tree. The slave's open
        // batch is closed here, and the wait below goes on until the listener reports the work
        // done.
        core.RunOnThread([&] { slave.controller->GetReceivedBatches().Finish(); });
        while (slave.listener.done.load() == slave_before && slave.listener.bad.load() == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        merge_seconds += bench::SecondsSince(start);

        // The same entries applied directly.
        direct_seconds += ApplyDirectly(core, direct, extra_direct, master_id);

        state.PauseTiming();
        ByteVector master_hash, slave_hash;
        // The merge controllers were given the folders' controllers, and Stop waits until nobody
        // else holds those, so they are released first, on the core thread where they were made.
        core.RunOnThread([&] {
            master_merge.reset();
            slave_merge.reset();
            master_hash = master.controller->GetTree()->GetTreeHash();
            slave_hash = slave.controller->GetTree()->GetTreeHash();
        });
        // Equal tree hashes show that the slave really ended up with the master's entries;
        // otherwise the time would describe an unfinished merge, and the pass is not counted.
        if (master_hash != slave_hash) {
            state.SkipWithError("the merge left the trees apart");
            break;
        }
        messages += count;
        ++runs;
        for (Folder* folder : {&master, &slave, &direct}) Stop(core, *folder);
        // The next pass begins by pausing the timer, which the library allows only while it is
        // running.
        state.ResumeTiming();
    }
    // A first pass that failed leaves nothing to average, and the divisions below would have zero
    // as divisor.
    if (runs == 0) return;
    state.counters["merge_s"] = merge_seconds / runs;
    state.counters["direct_apply_s"] = direct_seconds / runs;
    // The number of passes cancels out, so the ratio of the sums equals the ratio of the averages.
    state.counters["ratio"] = merge_seconds / direct_seconds;
    state.counters["messages"] = static_cast<double>(messages) / runs;
    // The message count printed here is divided as a whole number: 25 messages over 2 passes print
    // as 12, while the counter above holds 12.5.
    std::printf(
        "merge of %zu differing entries: %.2f s, direct apply %.2f s, ratio %.2f, "
        "%zu messages\n",
        kDifferent, merge_seconds / runs, direct_seconds / runs, merge_seconds / direct_seconds,
        messages / runs);
}

BENCHMARK(BM_MergeOfTwoFoldersThatDiffer)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---------------------------------------------------------------------------
// The same merge between folder objects over a tunnel

class TunnelFolder : public SyncFolder {
public:
    TunnelFolder(std::shared_ptr<RunContext> context,
                 std::shared_ptr<transfertest::TunnelDiscovery> link)
        : SyncFolder(std::move(context)), link_(std::move(link)) {}

    // The connection is counted before the folder handles it, so the count does not depend on what
    // the folder then does with it. The base call must stay, or the folder would not learn of the
    // connection.
    void OnPeerConnected(PeerMessageConnection* connection) override {
        ++opened[connection->name()];
        SyncFolder::OnPeerConnected(connection);
    }
    // Messages are grouped by the text under "m"; those without a kind end up under the empty
    // name, which IdleRound skips.
    void OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override {
        ++received[message.GetText("m")];
        SyncFolder::OnPeerMessage(connection, message);
    }
    // What the folder opened and received, by connection and message kind.
    std::map<std::string, int> opened;
    // The maps have no lock, so they may be touched on the core thread alone; IdleRound reads and
    // clears them there.
    std::map<std::string, int> received;

protected:
    // Handing out the link given at construction makes the folder use the same object in which
    // Connect later places the tunnel.
    std::shared_ptr<FolderPeerDiscovery> CreateDiscovery() override { return link_; }

private:
    std::shared_ptr<transfertest::TunnelDiscovery> link_;
};

// One end of the pair. The link is shared with the folder, so a tunnel set on it after the folder
// has started is seen by the folder too. The second reference to the files controller lets the
// benchmark ask about the tree and, in StopDevice, tell when the folder's work has let go of it.
struct Device {
    bench::TempDir dir;
    PeerID id;
    std::shared_ptr<transfertest::TunnelDiscovery> link;
    std::unique_ptr<TunnelFolder> folder;
    std::shared_ptr<SyncFilesController> files;
};

// A core whose seconds follow the machine's steady clock, as the network
// loop keeps them in a running core.
class TunnelCore : public BenchCore {
public:
    // Hooks is static because it is called for the base class's argument, before any part of this
    // object exists.
    TunnelCore() : BenchCore(Hooks()) {
        context->connection_pool = std::make_shared<ConnectionPool>();
        hashes = std::make_shared<TorrentHashController>(context);
        context->hash_controller = hashes;
        config = DataPipeThreadConfig::ForMessageThread(thread);
        // The callback keeps its own reference to the pool, so it stays usable for whoever holds
        // the config, whether or not this object still exists.
        std::shared_ptr<WorkerPool> workers = pool;
        config->GetCompletionQueue = [workers] { return workers->GetDefaultCompletionQueue(); };
    }
    // This body runs before the members and the base class are destroyed, so the cleanup thread is
    // stopped while the context and the pool it works on are still there.
    ~TunnelCore() {
        context->connection_pool->StopCleanupThread();
        context->hash_controller.reset();
    }
    // Asks something of objects that belong to the core thread. The answer can be a local variable
    // because RunOnThread returns after the question has run, and since a failed call aborts,
    // false is always a real answer.
    bool Ask(const std::function<bool()>& question) {
        bool answer = false;
        RunOnThread([&] { answer = question(); });
        return answer;
    }
    static ZuveZoruzedOruruv::Hooks Hooks() {
        ZuveZoruzedOruruv::Hooks hooks;
        // Each reading first refreshes the cached seconds and then returns them, so code that uses
        // the cached value and code that asks this clock see the same time.
        hooks.clock = [] {
            SetCachedSteadySeconds(GetSteadySeconds());
            return GetCachedSteadySeconds();
        };
        return hooks;
    }

    std::shared_ptr<TorrentHashController> hashes;
    std::shared_ptr<DataPipeThreadConfig> config;
};

// The device's folder, holding the entries once applied.
bool StartDevice(TunnelCore& core, Device& device, const std::string& secret, const PeerID& id,
                 std::vector<std::vector<std::unique_ptr<SyncFileEntry>>*> sets,
                 const PeerID& owner) {
    // The link has to exist before the folder, whose constructor takes it.
    device.id = id;
    device.link = std::make_shared<transfertest::TunnelDiscovery>(core.config, core.context);
    bool made = false;
    core.RunOnThread([&] {
        device.folder = std::make_unique<TunnelFolder>(core.context, device.link);
        // The folders ask each other again a second after a change.
        device.folder->GetSettings()->Set<int>(TS_state_notify_interval, 1);
        // The key gets the device's id before InitFromPath sees it, and the shorter notify
        // interval is likewise set before the folder starts.
        std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(secret);
        key->SetPeerId(id);
        made = device.folder->InitFromPath(device.dir.Path(), key, 0, true) == SE_NO_ERROR;
        device.files = device.folder->GetFilesController();
    });
    if (!made || !device.files) return false;
    while (!core.Ask([&] { return device.files->IsInitialized(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The tree counts one node more than the entries put in: the master waits for 1 + 90,000 +
    // 10,000 = 100,001 nodes, the slave for 90,001.
    size_t expected = 1;
    for (auto* set : sets) {
        // The size is read before the vector is handed over, since AddRemoteFiles may change it.
        expected += set->size();
        core.RunOnThread([&] {
            device.files->AddRemoteFiles(*set, std::make_shared<Origin>(owner));
            device.files->GetReceivedBatches().Finish();
        });
    }
    // No listener reports completion here, so the state is polled. The queue alone could be idle
    // before the entries have begun to go in, and the node count alone could be reached while a
    // job or a batch is still at work; the three conditions together mean that the set is in
    // place.
    while (!core.Ask([&] {
        return device.files->GetTree()->GetNodeCount() >= expected &&
               device.files->GetJobQueue().IsIdle() &&
               !device.files->GetReceivedBatches().IsAdding();
    }))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

// With `key`, the tunnel runs over the connection encryption that devices
// use, keyed with the folder's secret (the accepting side finds the key by
// the share id the other names, as a device does).
void Connect(TunnelCore& core, Device& master, Device& slave,
             const std::shared_ptr<FolderKey>& key) {
    const SockAddr address = SockAddr::FromIPv4(0x7F000001, 3838);
    // The key is registered before the pipes are made, because the accepting side looks it up
    // while the connection is being set up. A null key leaves the pipes unencrypted.
    if (key) {
        core.context->discovery = std::make_shared<SyncDiscovery>();
        core.context->discovery->RegisterShare(key);
    }
    core.RunOnThread([&] {
        // Builds one end from top to bottom: the tunnel, the encryption if there is a key, and the
        // in-process pipe below. The variable below holds whatever the tunnel should sit on, so
        // both cases share the rest. The pool's handle on the tunnel goes into the device's link.
        auto make = [&](Device& self, Device& other, bool incoming) {
            auto* tunnel = new TunnelConnection(core.config, core.context, other.id, self.id,
                                                0x02070000, 0, SockAddr());
            DataPipe* below = new InProcPipe(core.context, address, incoming);
            if (key) {
                // The accepting side chooses its handler from the first bytes.
                std::unique_ptr<EncryptHandler> handler;
                if (!incoming)
                    handler = CreateEncryptHandler(core.context, key, other.id, true,
                                                   EncryptHandler::kRoleConnecting);
                auto* encryption =
                    new EncryptHandlerPipe(core.context, std::move(handler), core.config);
                encryption->SetLower(below);
                below = encryption;
            }
            tunnel->SetLower(below);
            self.link->tunnel = core.context->connection_pool->MakeConnectionInt(tunnel);
            // The callback outlives this function, so it copies the peer's id and holds the folder
            // by raw pointer. The tunnel must therefore be closed before the folder is destroyed,
            // which is the order StopDevice keeps.
            TunnelFolder* folder = self.folder.get();
            const PeerID from = other.id;
            self.link->tunnel->SetIncomingStreamCallback(
                [folder, from](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                    folder->OnIncomingConnection(from, stream);
                });
        };
        // The master's end connects and the slave's accepts. Both are made in one call, so no
        // other work of the core thread runs while just one end exists.
        make(master, slave, false);
        make(slave, master, true);
    });
    // Waiting until both ends are open keeps the setup of the tunnel, including any encryption
    // handshake, out of the merge time.
    while (!core.Ask([&] {
        return master.link->tunnel->state() == DataPipe::OPEN &&
               slave.link->tunnel->state() == DataPipe::OPEN;
    }))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void StopDevice(TunnelCore& core, Device& device) {
    // The tunnel is closed and released first, because its callback points at the folder. The
    // folder then goes on the core thread as well, and the wait that follows lasts until its work
    // has dropped the files controller.
    core.RunOnThread([&] {
        if (device.link->tunnel) device.link->tunnel->Close();
        device.link->tunnel.reset();
    });
    core.RunOnThread([&] { device.folder.reset(); });
    while (device.files.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    device.files.reset();
}

// What a settled pair exchanged in one round.
struct IdleTraffic {
    double notifications = 0;  // "state notify" connections, each received as one message
    double merges = 0;         // merge connections opened by either side
    double other = 0;          // any other connection or message
    // What the others were: "opened <connection>" or "received <message>".
    std::map<std::string, int> other_kinds;
    // Adds up rounds kind by kind: one "a" twice and then "a" and "b" once each give three of "a"
    // and one of "b".
    IdleTraffic& operator+=(const IdleTraffic& more) {
        notifications += more.notifications;
        merges += more.merges;
        other += more.other;
        for (const auto& [kind, count] : more.other_kinds) other_kinds[kind] += count;
        return *this;
    }
    // The total and the breakdown are raised together, so other stays equal to the sum of the
    // counts in other_kinds.
    void AddOther(const std::string& kind, int count) {
        other += count;
        other_kinds[kind] += count;
    }
};

// Lets the pair settle (no merge or notification open for two intervals),
// then runs the notifying side's state round and counts what both sides
// open and receive over the next three intervals.
IdleTraffic IdleRound(TunnelCore& core, Device& master, Device& slave, const PeerID& master_id) {
    // Looks at the peers of both folders, so it must run on the core thread; Ask takes care of
    // that.
    auto busy = [&] {
        for (Device* device : {&master, &slave})
            for (const std::shared_ptr<SyncPeer>& peer : device->folder->GetPeers())
                if (peer->sync_connection() || peer->notify_connection()) return true;
        return false;
    };
    // The start of the quiet time moves forward whenever a connection is seen, so the two seconds
    // must pass without a break: activity last seen at 0.5 s ends the wait at 2.5 s at the
    // earliest. A look every 20 ms can miss a connection that lives for less.
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_since < std::chrono::seconds(2)) {
        if (core.Ask(busy)) quiet_since = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Clearing the counts and scheduling the round in one call leaves no gap in which traffic
    // could be lost or counted twice. If the slave has no such peer or task, nothing is scheduled,
    // and the count shows what the pair does by itself.
    core.RunOnThread([&] {
        for (Device* device : {&master, &slave}) {
            device->folder->opened.clear();
            device->folder->received.clear();
        }
        std::shared_ptr<SyncPeer> peer = slave.folder->FindSyncPeer(master_id);
        if (peer && peer->state_sync_task()) peer->state_sync_task()->Schedule("idle round");
    });
    // The notify interval was set to one second in StartDevice, so this covers three of them; a
    // change there has to be followed here and in the quiet time above.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    IdleTraffic traffic;
    core.RunOnThread([&] {
        // One notification shows up twice, as "state notify" opened by the slave and as
        // "state_notify" received by the master. The message is left out on the master's side, so
        // it adds 1 and not 2; the same message received by the slave would count as other
        // traffic.
        for (Device* device : {&master, &slave}) {
            for (const auto& [name, count] : device->folder->opened) {
                if (name == "state notify") {
                    traffic.notifications += count;
                } else if (name == "outgoing merge") {
                    traffic.merges += count;
                } else {
                    traffic.AddOther("opened " + name, count);
                }
            }
            // A notification counts once, as the connection it came on; a
            // message without a kind is the connection's own notice of its
            // end, which nothing carried.
            for (const auto& [kind, count] : device->folder->received)
                if (!kind.empty() && (kind != "state_notify" || device != &master))
                    traffic.AddOther("received " + kind, count);
        }
    });
    return traffic;
}

// Each pass starts two devices and a direct folder on one core, joins the devices by a tunnel,
// times the merge and the direct apply, and then watches one idle round. The argument chooses the
// plain or the encrypted tunnel.
void BM_MergeOverATunnel(benchmark::State& state) {
    const bool encrypted = state.range(0) != 0;
    const std::string secret = SyncSecret::GenerateA();
    const PeerID owner = PeerID::Generate();
    const PeerID other = PeerID::Generate();
    const std::shared_ptr<FolderKey> maker = FolderKey::CreateFromSecret(secret);
    const std::vector<std::string> common_wire = MakeWire(*maker, "/", "c", kCommon, owner);
    const std::vector<std::string> extra_wire = MakeWire(*maker, "/", "x", kDifferent, other);
    // The master's id is the greater: it merges.
    PeerID master_id = PeerID::Generate();
    PeerID slave_id = PeerID::Generate();
    // Random ids could fall either way round, so the first bytes are fixed: 0xF0 is above 0x10
    // whatever the remaining bytes are, and the roles are the same in every pass.
    master_id.bytes[0] = 0xF0;
    slave_id.bytes[0] = 0x10;
    double merge_seconds = 0;
    double direct_seconds = 0;
    IdleTraffic idle_traffic;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Done before the core and the folders are built, so that they do not start from seconds
        // cached in an earlier pass.
        RefreshCachedClocks();
        TunnelCore core;
        Device master;
        Device slave;
        Folder direct;
        auto common = Parse(*maker, master.dir.Path(), common_wire);
        auto extra = Parse(*maker, master.dir.Path(), extra_wire);
        auto common_slave = Parse(*maker, slave.dir.Path(), common_wire);
        auto common_direct = Parse(*maker, direct.dir.Path(), common_wire);
        auto extra_direct = Parse(*maker, direct.dir.Path(), extra_wire);
        if (!StartDevice(core, master, secret, master_id, {&common, &extra}, owner) ||
            !StartDevice(core, slave, secret, slave_id, {&common_slave}, owner) ||
            !StartWith(core, direct, secret, slave_id, {&common_direct}, owner)) {
            state.SkipWithError("the folders did not start");
            break;
        }
        // The maker key comes from the same secret as the folders' own keys, so it can serve both
        // ends of the encryption.
        Connect(core, master, slave, encrypted ? maker : nullptr);
        ByteVector target;
        // The master already holds both sets, so its hash is what the slave's tree must reach; it
        // is taken before the timer resumes.
        core.RunOnThread([&] { target = master.files->GetTree()->GetTreeHash(); });
        state.ResumeTiming();

        // The two find each other; the master merges until the slave holds
        // what it lacked.
        const auto start = std::chrono::steady_clock::now();
        // Both folders are told in one call, so neither works with the other before the other
        // knows of it. The address is the one given to the pipes.
        core.RunOnThread([&] {
            const SockAddr address = SockAddr::FromIPv4(0x7F000001, 3838);
            master.folder->OnPeerFound(slave_id, address, TRANSPORT_TCP, 0x03010002, ByteVector(),
                                       false);
            slave.folder->OnPeerFound(master_id, address, TRANSPORT_TCP, 0x03010002, ByteVector(),
                                      false);
        });
        // A matching hash is not enough to stop the clock: as in StartDevice, the queue must be
        // idle and no batch may still be adding, so the time includes finishing the work.
        while (!core.Ask([&] {
            return slave.files->GetTree()->GetTreeHash() == target &&
                   slave.files->GetJobQueue().IsIdle() &&
                   !slave.files->GetReceivedBatches().IsAdding();
        }))
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        merge_seconds += bench::SecondsSince(start);

        // The same entries applied directly.
        direct_seconds += ApplyDirectly(core, direct, extra_direct, master_id);

        state.PauseTiming();
        ++runs;
        // The idle round needs the settled pair and its tunnel, so it comes before the devices are
        // stopped, and with the timer paused its seconds of waiting do not count.
        idle_traffic += IdleRound(core, master, slave, master_id);
        StopDevice(core, master);
        StopDevice(core, slave);
        Stop(core, direct);
        // The pool belongs to this pass's core, which is destroyed at the end of the pass, so its
        // connections have to be released by then.
        while (!core.Ask([&] { return core.context->connection_pool->CheckReleased(); }))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
    }
    if (runs == 0) return;
    state.counters["merge_s"] = merge_seconds / runs;
    state.counters["direct_apply_s"] = direct_seconds / runs;
    state.counters["ratio"] = merge_seconds / direct_seconds;
    // The idle figures are sums over the passes and are divided here: two passes with one
    // notification each give 1.0.
    state.counters["idle_notifications"] = idle_traffic.notifications / runs;
    state.counters["idle_merges"] = idle_traffic.merges / runs;
    state.counters["idle_other"] = idle_traffic.other / runs;
    // The article and the adjective share one placeholder: "a%s tunnel" becomes "an encrypted
    // tunnel" or "a tunnel".
    std::printf(
        "merge over a%s tunnel of %zu differing entries: %.2f s, direct apply %.2f s, ratio "
        "%.2f\n",
        encrypted ? "n encrypted" : "", kDifferent, merge_seconds / runs, direct_seconds / runs,
        merge_seconds / direct_seconds);
    std::printf(
        "unchanged pair, per notification round: %.1f notification(s), %.1f merge(s), %.1f other "
        "connection(s) or message(s)\n",
        idle_traffic.notifications / runs, idle_traffic.merges / runs, idle_traffic.other / runs);
    // These are totals and not averages, which is why the number of rounds is printed beside each
    // count.
    for (const auto& [kind, count] : idle_traffic.other_kinds)
        std::printf("  %s: %d in %d round(s)\n", kind.c_str(), count, runs);
}

// 0: over the in-process pipe as it is; 1: encrypted as between devices.
BENCHMARK(BM_MergeOverATunnel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
