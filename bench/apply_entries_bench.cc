// Applying a peer's entries to disk: 10,000 entries (100 folders, and in them
// empty files and symbolic links) go through the folder's job queue, each
// inserted into the tree, made on a disk thread with its time and mode, and
// completed on the controller thread. The reference is `cp -a` of a tree of
// the same shape in the same run (the same folders, empty files and links,
// with times and modes kept). Reported: entries/s of both and their ratio.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/fs/jobs/file_entry_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/hash_provider.h"
#include "sync/keys/sync_secret.h"
#include "sync/util/files/folder_root.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/jobs/job_role_fakes.h"

namespace {

constexpr int kFolders = 100;
constexpr int kPerFolder = 99;  // half empty files, half links: 100 + 100 * 99 = 10,000

class PeerOrigin : public EntryOrigin {
public:
    bool IsEncrypted() const override { return false; }
    PeerID GetPeerId() const override { return PeerID(); }
    SockAddr GetAddress() const override { return SockAddr(); }
};

// Counts the jobs that are done.
class CountedJob : public FileEntryJob {
public:
    CountedJob(std::atomic<int>& done, EntryJobController& controller, const SyncFileEntry& entry)
        : FileEntryJob(controller, entry, std::make_shared<PeerOrigin>()), done_(done) {}
    ~CountedJob() override { ++done_; }

private:
    std::atomic<int>& done_;
};

// Built by appending: gcc 12 misreads the prefix forms in optimised builds.
std::string ChildName(int index) {
    std::string name(index % 2 == 0 ? "e" : "l");
    name.append(std::to_string(index));
    return name;
}

std::string FolderName(int index) {
    std::string name("d");
    name.append(std::to_string(index));
    return name;
}

// The same tree made by hand, for cp to copy.
void MakeSourceTree(const std::string& root) {
    for (int f = 0; f < kFolders; ++f) {
        std::string folder = root;
        folder.append("/").append(FolderName(f));
        if (mkdir(folder.c_str(), 0755) != 0) std::abort();
        for (int i = 0; i < kPerFolder; ++i) {
            std::string path = folder;
            path.append("/").append(ChildName(i));
            if (i % 2 == 0) {
                bench::WriteWholeFile(path, "", 0);
            } else if (symlink("e0", path.c_str()) != 0) {
                std::abort();
            }
        }
    }
}

void BM_ApplyRemoteEntries(benchmark::State& state) {
    std::shared_ptr<FolderKey> key = entrytest::KeyOf(SyncSecret::GenerateA());
    HashProvider hashes;
    double apply_seconds = 0, cp_seconds = 0;
    int64_t entries = 0;
    for (auto _ : state) {
        bench::TempDir folder;
        bench::TempDir reference;
        JobTestCore core(2);
        auto controller = std::make_shared<FakeEntryJobController>(core);
        controller->key = key;
        controller->MakeTree(&hashes, folder.Path());
        controller->root = FolderRoot::Open(folder.Path());
        controller->Make<FakeFolderPolicy>();
        controller->Make<FakeStoreTraits>();
        controller->Make<FakeFolderDisk>();
        controller->Make<FakeTreeChanges>();
        controller->Make<FakeScanFeedback>();
        controller->Make<FakeJobReports>();
        std::vector<SyncFileEntry> folders, children;
        for (int f = 0; f < kFolders; ++f) {
            const std::string name = FolderName(f);
            SyncFileEntry entry(*key, PathVector(name, '/'), folder.Path(), kEntryFolder);
            entry.SetMTime(1500000000 + f);
            entry.SetPerm(0755);
            folders.push_back(entry);
            for (int i = 0; i < kPerFolder; ++i) {
                const bool link = i % 2 != 0;
                std::string child_path = name;
                child_path.append("/").append(ChildName(i));
                SyncFileEntry child(*key, PathVector(child_path, '/'), folder.Path(),
                                    link ? kEntrySymlink : kEntryFile);
                child.SetMTime(1500000000 + i);
                child.SetPerm(0644);
                if (link) child.SetLinkContent("e0");
                children.push_back(child);
            }
        }
        std::atomic<int> done{0};
        auto apply = [&](const std::vector<SyncFileEntry>& batch) {
            const int target = done.load() + static_cast<int>(batch.size());
            core.RunOnThread([&] {
                for (const SyncFileEntry& entry : batch) {
                    controller->GetJobQueue().QueueEntryJob(
                        std::make_unique<CountedJob>(done, *controller, entry));
                }
            });
            while (done.load() < target)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        };
        const auto start = std::chrono::steady_clock::now();
        // Folders first: a child's job needs its folder on disk.
        apply(folders);
        apply(children);
        core.RunOnThread([&] { controller->tree.reset(); });
        apply_seconds += bench::SecondsSince(start);

        struct stat status;
        if (lstat((folder.Path() + "/d99/l97").c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            state.SkipWithError("entries were not applied");
            break;
        }
        MakeSourceTree(reference.Path());
        const std::string copy = reference.Path() + "_copy";
        const auto cp_start = std::chrono::steady_clock::now();
        bench::RunTool({"cp", "-a", reference.Path(), copy});
        cp_seconds += bench::SecondsSince(cp_start);
        bench::RunTool({"rm", "-rf", copy});
        entries += kFolders * (kPerFolder + 1);
    }
    state.counters["entries_per_s"] = static_cast<double>(entries) / apply_seconds;
    state.counters["cp_entries_per_s"] = static_cast<double>(entries) / cp_seconds;
    state.counters["ratio_to_cp"] = cp_seconds / apply_seconds;
    state.SetItemsProcessed(entries);
}

BENCHMARK(BM_ApplyRemoteEntries)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
