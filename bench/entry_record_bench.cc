// File entries to and from their database record, one core: the codec's
// share of saving and loading a folder of a million files. Entries are
// typical files (content hash, pieces, owner, signature, times, a disk
// description, three folders deep). Each run writes or reads the records of
// a million distinct entries; items/s is entries per second. The memcpy of the same
// record bytes is the floor any codec pays for touching them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_entries.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/util/file_kinds.h"

namespace {

constexpr size_t kEntries = kBenchFolderEntries;

struct Folder {
    std::shared_ptr<FolderKey> key;
    std::vector<std::unique_ptr<SyncFileEntry>> entries;
    std::vector<ByteVector> records;
    size_t bytes = 0;
};

Folder& TheFolder() {
    static Folder folder;
    if (folder.key) return folder;
    folder.key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    folder.key->SetPeerId(PeerID::Generate());
    for (size_t i = 0; i < kEntries; ++i) {
        auto entry = MakeBenchEntry(*folder.key, i);
        entry->SetSig(ByteVector(64, 0x5c));
        SyncFileEntry::PVInfo pvi(kEntryFile, 300000 + static_cast<int64_t>(i),
                                  1690000000 + static_cast<int64_t>(i));
        pvi.ctime = 1680000000;
        entry->SetPVInfo(pvi);
        ByteVector record;
        entry->Serialize(record);
        folder.bytes += record.size();
        folder.records.push_back(std::move(record));
        folder.entries.push_back(std::move(entry));
    }
    return folder;
}

void BM_WriteRecords(benchmark::State& state) {
    Folder& folder = TheFolder();
    ByteVector out;
    for (auto _ : state) {
        for (const auto& entry : folder.entries) {
            entry->Serialize(out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * folder.bytes));
}
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);

void BM_ReadRecords(benchmark::State& state) {
    Folder& folder = TheFolder();
    ByteVector nodeHash;
    for (auto _ : state) {
        for (const ByteVector& record : folder.records) {
            SyncFileEntry entry;
            const bool ok = entry.Construct(record.data(), record.size(), 1, &nodeHash, nullptr);
            if (!ok) state.SkipWithError("a record did not load");
            benchmark::DoNotOptimize(&entry);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * folder.bytes));
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

// The floor: copying the same record bytes one record at a time.
void BM_CopyRecordBytes(benchmark::State& state) {
    Folder& folder = TheFolder();
    ByteVector out;
    for (auto _ : state) {
        for (const ByteVector& record : folder.records) {
            out.resize(record.size());
            memcpy(out.data(), record.data(), record.size());
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * folder.bytes));
}
BENCHMARK(BM_CopyRecordBytes)->Unit(benchmark::kMillisecond);

}  // namespace
