// File entries to and from the peer form, one core: what a folder of a
// million files costs to send and to receive. Entries are signed; the plain
// form (a read-write secret) and the encrypted form (an encrypted folder's
// read-write secret) are measured apart. Signing and verifying are measured
// on their own, since the exchange itself only carries the signature.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/folder_key.h"
#include "sync/core/peer_id.h"
#include "sync/core/sync_secret.h"
#include "sync/fs/sync_file_entry.h"
#include "bench/bench_entries.h"
#include "sync/util/benc_entity.h"
#include "sync/util/file_kinds.h"

namespace {

constexpr size_t kEntries = 4096;

struct Folder {
    std::shared_ptr<FolderKey> key;
    std::vector<std::unique_ptr<SyncFileEntry>> entries;
    std::vector<BencodedDict> dicts;
    std::vector<std::string> wire;
};

// Files of a few hundred kilobytes, three folders deep, each signed.
Folder& FolderOf(bool encrypted) {
    static Folder folders[2];
    Folder& folder = folders[encrypted];
    if (folder.key) return folder;
    folder.key =
        FolderKey::CreateFromSecret(encrypted ? SyncSecret::GenerateD() : SyncSecret::GenerateA());
    folder.key->SetPeerId(PeerID::Generate());
    for (size_t i = 0; i < kEntries; ++i) {
        auto entry = MakeBenchEntry(*folder.key, i);
        folder.key->SignFile(*entry, false);
        BencodedDict dict;
        entry->ToPeerDict(dict, folder.key->CanEncrypt(), *folder.key);
        folder.wire.push_back(dict.SerializeToString());
        folder.dicts.push_back(std::move(dict));
        folder.entries.push_back(std::move(entry));
    }
    return folder;
}

void Count(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["entries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Entry -> peer dictionary.
void BM_EntryToPeerDict(benchmark::State& state) {
    Folder& folder = FolderOf(state.range(0) != 0);
    size_t i = 0;
    for (auto _ : state) {
        BencodedDict dict;
        folder.entries[i]->ToPeerDict(dict, folder.key->CanEncrypt(), *folder.key);
        benchmark::DoNotOptimize(dict);
        i = (i + 1) % kEntries;
    }
    Count(state);
}
BENCHMARK(BM_EntryToPeerDict)->ArgName("encrypted")->Arg(0)->Arg(1);

// Entry -> peer dictionary -> the bytes on the wire.
void BM_EntryToPeerBytes(benchmark::State& state) {
    Folder& folder = FolderOf(state.range(0) != 0);
    size_t i = 0;
    for (auto _ : state) {
        BencodedDict dict;
        folder.entries[i]->ToPeerDict(dict, folder.key->CanEncrypt(), *folder.key);
        std::string bytes = dict.SerializeToString();
        benchmark::DoNotOptimize(bytes);
        i = (i + 1) % kEntries;
    }
    Count(state);
}
BENCHMARK(BM_EntryToPeerBytes)->ArgName("encrypted")->Arg(0)->Arg(1);

// Peer dictionary -> entry.
void BM_PeerDictToEntry(benchmark::State& state) {
    Folder& folder = FolderOf(state.range(0) != 0);
    size_t i = 0;
    for (auto _ : state) {
        SyncFileEntry entry(*folder.key, "/data/folder", folder.dicts[i], 0, '/');
        if (entry.GetState() == 0) state.SkipWithError("entry rejected");
        benchmark::DoNotOptimize(entry);
        i = (i + 1) % kEntries;
    }
    Count(state);
}
BENCHMARK(BM_PeerDictToEntry)->ArgName("encrypted")->Arg(0)->Arg(1);

// The bytes on the wire -> peer dictionary -> entry.
void BM_PeerBytesToEntry(benchmark::State& state) {
    Folder& folder = FolderOf(state.range(0) != 0);
    size_t i = 0;
    for (auto _ : state) {
        const std::string& bytes = folder.wire[i];
        BencodedDict dict(ByteVector(bytes.data(), bytes.size()));
        SyncFileEntry entry(*folder.key, "/data/folder", dict, 0, '/');
        if (entry.GetState() == 0) state.SkipWithError("entry rejected");
        benchmark::DoNotOptimize(entry);
        i = (i + 1) % kEntries;
    }
    Count(state);
}
BENCHMARK(BM_PeerBytesToEntry)->ArgName("encrypted")->Arg(0)->Arg(1);

void BM_SignEntry(benchmark::State& state) {
    Folder& folder = FolderOf(state.range(0) != 0);
    size_t i = 0;
    for (auto _ : state) {
        if (!folder.key->SignFile(*folder.entries[i], false)) state.SkipWithError("not signed");
        i = (i + 1) % kEntries;
    }
    Count(state);
}
BENCHMARK(BM_SignEntry)->ArgName("encrypted")->Arg(0)->Arg(1);

void BM_VerifyEntry(benchmark::State& state) {
    Folder& folder = FolderOf(state.range(0) != 0);
    size_t i = 0;
    for (auto _ : state) {
        if (!folder.key->VerifyFileSignature(*folder.entries[i]))
            state.SkipWithError("not verified");
        i = (i + 1) % kEntries;
    }
    Count(state);
}
BENCHMARK(BM_VerifyEntry)->ArgName("encrypted")->Arg(0)->Arg(1);

}  // namespace
