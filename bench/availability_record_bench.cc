// The availability record of the newest version over a folder tree of a
// million files (40 top-level folders of 100 subfolders, 250 files each):
// building it from the tree, reading it back against the tree into a peer's
// records, and asking the tree for it again without a change (its cached
// record) and after one (built anew).
//
// The reference, timed in the same run over the same tree, is one plain
// pre-order walk that reads the fields every item is made from (type, flags,
// pieces held and total). Each figure is the median of five runs, in thread
// CPU time, which a busy machine disturbs less than wall time; the ratios to
// the walk are what the counters report.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/folder_status/files_availability.h"
#include "sync/fs/availability_records.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"

namespace {

constexpr int kTop = 40;
constexpr int kSub = 100;
constexpr int kFiles = 250;
constexpr uint32_t kPieces = 40;
constexpr int kRuns = 5;

double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double MedianCpuSeconds(const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const double start = CpuSeconds();
        work();
        times.push_back(CpuSeconds() - start);
    }
    std::sort(times.begin(), times.end());
    return times[kRuns / 2];
}

struct Folder {
    HashProvider hashes;
    std::shared_ptr<FolderKey> key;
    std::unique_ptr<SyncFileEntryTree> tree;
    size_t entries = 0;
};

// Every hundredth file is held in part, with a bitmap; the rest are complete.
Folder& BigFolder() {
    static Folder folder;
    if (folder.tree) return folder;
    folder.key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    folder.key->SetPeerId(PeerID::Generate());
    folder.tree = std::make_unique<SyncFileEntryTree>(&folder.hashes, nullptr, '/');
    folder.tree->CreateRoot("/data/folder");
    SyncFileEntry file(*folder.key, PathVector("x", '/'), "/data/folder", ByteVector(20, 0x11),
                       kPieces, 40 * 65536, kEntryFile);
    SyncFileEntry dir(*folder.key, PathVector("x", '/'), "/data/folder", kEntryFolder);
    ByteVector half(SyncFileEntry::GetPieceBitmapSize(kPieces), 0x55);
    int64_t n = 0;
    auto place = [&](SyncFileEntry& entry, std::vector<std::string> parts) {
        entry.GetOrCreateExtra().own_path = PathVector(parts, '/');
        entry.SetOTime(++n);
        ++folder.entries;
        return folder.tree->Insert(entry);
    };
    for (int t = 0; t < kTop; ++t) {
        const std::string top = "top " + std::to_string(t);
        place(dir, {top});
        for (int s = 0; s < kSub; ++s) {
            const std::string sub = "sub folder " + std::to_string(s);
            place(dir, {top, sub});
            for (int f = 0; f < kFiles; ++f) {
                SyncFileEntry* placed = place(file, {top, sub, "file " + std::to_string(f)});
                if (f % 100 == 7) {
                    placed->SetHavePieces(kPieces / 2, &half);
                } else {
                    placed->SetHavePieces(kPieces, nullptr);
                }
            }
        }
    }
    folder.tree->GetTreeHash();
    return folder;
}

void BM_AvailabilityRecordOfAMillionFiles(benchmark::State& state) {
    Folder& folder = BigFolder();
    SyncFileEntryTree& tree = *folder.tree;
    uint64_t sink = 0;
    const double walk = MedianCpuSeconds([&] {
        for (SyncNode::_d_iterator it(tree.GetRoot()); !it.AtEnd(); ++it) {
            const SyncFileEntry* entry = it->GetEntry();
            sink += static_cast<uint64_t>(entry->GetType()) + entry->GetFlags() +
                    entry->GetHaveCount() + entry->GetTotalPieces();
        }
    });
    std::unique_ptr<AvailabilityInfo> record;
    const double build =
        MedianCpuSeconds([&] { record = BuildAvailabilityInfo(4, tree, nullptr); });
    FilesAvailability availability;
    bool read_ok = true;
    const double read = MedianCpuSeconds([&] {
        availability = FilesAvailability();
        read_ok = ReadPeerAvailability(*record, tree, 0, availability, nullptr) && read_ok;
    });

    // The tree's cache: the same record until the tree changes. One file
    // then loses half its pieces, which its item must show.
    AvailabilityInfo* first = tree.GetAvailabilityInfo(0x03010002);
    const ByteVector before = first->GetData();
    const double cached = MedianCpuSeconds([&] { tree.GetAvailabilityInfo(0x03010002); });
    const bool kept = tree.GetAvailabilityInfo(0x03010002) == first;
    SyncNode* changed = tree.GetRoot()->GetChild(0)->GetChild(0)->GetChild(0);
    const ByteVector other_half(SyncFileEntry::GetPieceBitmapSize(kPieces), 0x0F);
    changed->GetEntry()->SetHavePieces(kPieces / 2, &other_half);
    changed->SetChanged();
    const double before_change = CpuSeconds();
    AvailabilityInfo* after = tree.GetAvailabilityInfo(0x03010002);
    const double rebuilt = CpuSeconds() - before_change;
    const bool rebuilt_once = after->GetData() != before;

    for (auto _ : state) benchmark::DoNotOptimize(sink);
    if (!read_ok) state.SkipWithError("the record did not read back");
    state.counters["entries"] = static_cast<double>(folder.entries);
    state.counters["record_bytes"] = static_cast<double>(record->GetData().size());
    state.counters["walk_cpu_s"] = walk;
    state.counters["build_cpu_s"] = build;
    state.counters["read_cpu_s"] = read;
    state.counters["build_to_walk"] = build / walk;
    state.counters["read_to_walk"] = read / walk;
    state.counters["cached_ask_to_walk"] = cached / walk;
    state.counters["ask_after_one_change_to_walk"] = rebuilt / walk;
    state.counters["same_record_without_change"] = kept ? 1 : 0;
    state.counters["new_record_after_change"] = rebuilt_once ? 1 : 0;
}
BENCHMARK(BM_AvailabilityRecordOfAMillionFiles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
