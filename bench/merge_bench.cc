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
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/core/folder_key.h"
#include "sync/core/peer_id.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_secret.h"
#include "sync/core/transfer_settings.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/transfer/sync_folder_merge_controller.h"
#include "sync/util/benc_entity.h"
#include "tests/fs/core_threads.h"

namespace {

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

class DoneListener : public FilesControllerListenerStub {
public:
    void OnRemoteWorkDone() override { ++done; }
    void OnBadSignature(const PeerID&, SyncFileEntry*, uint32_t) override { ++bad; }
    std::atomic<int> done{0};
    std::atomic<int> bad{0};
};

class BenchController : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    void SetupDiskIO() override { folder_drive_id_ = disk_io_ ? disk_io_->AddVirtualDrive(2) : -1; }
};

class BenchCore : public CoreThreads {
public:
    BenchCore() : CoreThreads({}, std::make_shared<WorkerPool>()) {}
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
    const size_t folders = count / (kPerFolder + 1);
    for (size_t f = 0; f < folders; ++f) {
        auto entry = std::make_unique<SyncFileEntry>(key, PathVector(Name(prefix, f), '/'), root,
                                                     kEntryFolder);
        entry->SetMTime(1690000000);
        entry->SetPerm(0755);
        entries.push_back(std::move(entry));
    }
    for (size_t i = 0; entries.size() < count; ++i) {
        std::string path = Name(prefix, i % folders);
        path.append("/").append(Name("file-", i));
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
        entry->SetTime(1700000000);
        entry->SetOwnerId(owner, key);
        if (!key.SignFile(*entry, false)) std::abort();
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
        entries.push_back(std::make_unique<SyncFileEntry>(key, root, dict, 0, '/'));
    }
    return entries;
}

struct Folder {
    bench::TempDir dir;
    std::shared_ptr<FolderKey> key;
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<BenchController> controller;
    DoneListener listener;
};

// Starts the folder's controller and gives it the entries, waiting until
// they are applied.
bool StartWith(BenchCore& core, Folder& folder, const std::string& secret, const PeerID& self,
               std::vector<std::vector<std::unique_ptr<SyncFileEntry>>*> sets,
               const PeerID& owner) {
    folder.key = FolderKey::CreateFromSecret(secret);
    folder.key->SetPeerId(self);
    folder.settings = std::make_shared<TransferSettings>(core.context->settings);
    folder.controller = std::make_shared<BenchController>(folder.settings, core.context);
    if (!folder.controller->Init(folder.dir.Path(), folder.key, {}, true, false, &folder.listener,
                                 core.disk, nullptr, std::make_shared<JobActivityMonitor>()))
        return false;
    bool ready = false;
    while (!ready) {
        core.RunOnThread([&] {
            ready = folder.controller->IsInitialized() && folder.controller->GetJobQueue().IsIdle();
        });
    }
    for (auto* set : sets) {
        const int before = folder.listener.done.load();
        core.RunOnThread([&] {
            folder.controller->AddRemoteFiles(*set, std::make_shared<Origin>(owner));
            folder.controller->FinishRemoteFiles();
        });
        while (folder.listener.done.load() == before && folder.listener.bad.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return folder.listener.bad.load() == 0;
}

void Stop(BenchCore& core, Folder& folder) {
    core.RunOnThread([&] { folder.controller->Stop(); });
    while (folder.controller.use_count() > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    folder.controller.reset();
}

void BM_MergeOfTwoFoldersThatDiffer(benchmark::State& state) {
    const std::string secret = SyncSecret::GenerateA();
    const PeerID owner = PeerID::Generate();
    const PeerID other = PeerID::Generate();
    const std::shared_ptr<FolderKey> maker = FolderKey::CreateFromSecret(secret);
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
        if (!StartWith(core, master, secret, master_id, {&common, &extra}, owner) ||
            !StartWith(core, slave, secret, slave_id, {&common_slave}, owner) ||
            !StartWith(core, direct, secret, slave_id, {&common_direct}, owner)) {
            state.SkipWithError("the folders did not start");
            break;
        }
        state.ResumeTiming();

        // The merge: the slave lacks the 10,000 entries the master has.
        const int slave_before = slave.listener.done.load();
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<SyncFolderMergeController> master_merge, slave_merge;
        size_t count = 0;
        core.RunOnThread([&] {
            master_merge = std::make_unique<SyncFolderMergeController>(
                master.settings, master.controller, master.controller->GetTree(), false, true,
                master.key, master.dir.Path(), false, ByteVector(), 0x03010002, slave_id);
            slave_merge = std::make_unique<SyncFolderMergeController>(
                slave.settings, slave.controller, slave.controller->GetTree(), false, false,
                slave.key, slave.dir.Path(), false, ByteVector(), 0x03010002, master_id);
        });
        BencodedDict message;
        core.RunOnThread([&] { master_merge->WriteInitialRequest(message); });
        bool to_slave = true;
        while (message.Find("m")) {
            ++count;
            const ByteVector wire = BencEntity::SerializeToByteVector(message);
            BencodedDict reply;
            core.RunOnThread([&] {
                const BencodedDict received(wire);
                SyncFolderMergeController& receiver = to_slave ? *slave_merge : *master_merge;
                Folder& folder = to_slave ? slave : master;
                const bool go_on = receiver.ProcessRemoteMessage(received, reply, nullptr, nullptr);
                auto& taken = receiver.received_entries();
                if (!taken.empty()) {
                    folder.controller->AddRemoteFiles(
                        taken, std::make_shared<Origin>(to_slave ? master_id : slave_id));
                    taken.clear();
                }
                if (!go_on) reply = BencodedDict();
            });
            message = std::move(reply);
            to_slave = !to_slave;
        }
        core.RunOnThread([&] { slave.controller->FinishRemoteFiles(); });
        while (slave.listener.done.load() == slave_before && slave.listener.bad.load() == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        merge_seconds += bench::SecondsSince(start);

        // The same entries applied directly.
        const int direct_before = direct.listener.done.load();
        const auto direct_start = std::chrono::steady_clock::now();
        core.RunOnThread([&] {
            direct.controller->AddRemoteFiles(extra_direct, std::make_shared<Origin>(master_id));
            direct.controller->FinishRemoteFiles();
        });
        while (direct.listener.done.load() == direct_before && direct.listener.bad.load() == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        direct_seconds += bench::SecondsSince(direct_start);

        state.PauseTiming();
        ByteVector master_hash, slave_hash;
        core.RunOnThread([&] {
            master_merge.reset();
            slave_merge.reset();
            master_hash = master.controller->GetTree()->GetTreeHash();
            slave_hash = slave.controller->GetTree()->GetTreeHash();
        });
        if (master_hash != slave_hash) {
            state.SkipWithError("the merge left the trees apart");
            break;
        }
        messages += count;
        ++runs;
        for (Folder* folder : {&master, &slave, &direct}) Stop(core, *folder);
        state.ResumeTiming();
    }
    if (runs == 0) return;
    state.counters["merge_s"] = merge_seconds / runs;
    state.counters["direct_apply_s"] = direct_seconds / runs;
    state.counters["ratio"] = merge_seconds / direct_seconds;
    state.counters["messages"] = static_cast<double>(messages) / runs;
    std::printf(
        "merge of %zu differing entries: %.2f s, direct apply %.2f s, ratio %.2f, "
        "%zu messages\n",
        kDifferent, merge_seconds / runs, direct_seconds / runs, merge_seconds / direct_seconds,
        messages / runs);
}

BENCHMARK(BM_MergeOfTwoFoldersThatDiffer)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
