// File entries to and from the peer form, one core: what a folder of a
// million files costs to send and to receive. Every benchmark walks a million
// distinct entries once (one entry per iteration), as a folder's exchange
// does, so entries come from memory rather than a cache warmed by a few
// thousand reused ones. Entries are signed; the plain form (a read-write
// secret) and the encrypted form (an encrypted folder's read-write secret)
// are measured apart, one folder in memory at a time. Signing and verifying
// are measured on their own, since the exchange itself only carries the
// signature. Each iteration pays for what it makes: dictionaries, bytes and
// entries are freed inside the timed loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_entries.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/util/benc_entity.h"
#include "sync/util/file_kinds.h"

namespace {

constexpr size_t kEntries = kBenchFolderEntries;

struct Folder {
    bool encrypted = false;
    std::shared_ptr<FolderKey> key;
    std::vector<std::unique_ptr<SyncFileEntry>> entries;
    // The peer form of each entry as it travels.
    std::vector<std::string> wire;
};

// Files of a few hundred kilobytes, three folders deep, each signed. Only one
// folder is kept: a million entries with their peer bytes take gigabytes.
Folder& FolderOf(bool encrypted) {
    static std::unique_ptr<Folder> folder;
    if (folder && folder->encrypted == encrypted) return *folder;
    folder.reset();
    folder = std::make_unique<Folder>();
    folder->encrypted = encrypted;
    folder->key =
        FolderKey::CreateFromSecret(encrypted ? SyncSecret::GenerateD() : SyncSecret::GenerateA());
    folder->key->SetPeerId(PeerID::Generate());
    folder->entries.reserve(kEntries);
    folder->wire.reserve(kEntries);
    for (size_t i = 0; i < kEntries; ++i) {
        auto entry = MakeBenchEntry(*folder->key, i);
        folder->key->SignFile(*entry, false);
        BencodedDict dict;
        entry->ToPeerDict(dict, folder->key->CanEncrypt(), *folder->key);
        folder->wire.push_back(dict.SerializeToString());
        folder->entries.push_back(std::move(entry));
    }
    return *folder;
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

// Peer dictionary -> entry. The dictionaries are parsed from the wire bytes
// untimed, a slice at a time (a million parsed at once would take gigabytes).
void BM_PeerDictToEntry(benchmark::State& state) {
    constexpr size_t kSlice = 65536;
    Folder& folder = FolderOf(state.range(0) != 0);
    std::vector<BencodedDict> dicts;
    size_t i = 0;
    for (auto _ : state) {
        if (i % kSlice == 0) {
            state.PauseTiming();
            dicts.clear();
            for (size_t k = i; k < std::min(i + kSlice, kEntries); ++k)
                dicts.emplace_back(ByteVector(folder.wire[k].data(), folder.wire[k].size()));
            state.ResumeTiming();
        }
        SyncFileEntry entry(*folder.key, "/data/folder", dicts[i % kSlice], 0, '/');
        if (entry.GetState() == 0) state.SkipWithError("entry rejected");
        benchmark::DoNotOptimize(entry);
        i = (i + 1) % kEntries;
    }
    Count(state);
}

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

void BM_SignEntry(benchmark::State& state) {
    Folder& folder = FolderOf(state.range(0) != 0);
    size_t i = 0;
    for (auto _ : state) {
        if (!folder.key->SignFile(*folder.entries[i], false)) state.SkipWithError("not signed");
        i = (i + 1) % kEntries;
    }
    Count(state);
}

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

// Every plain benchmark first, then every encrypted one, so each folder is
// built once. One pass over all entries each.
void Register(int encrypted) {
    const auto iterations = static_cast<benchmark::IterationCount>(kEntries);
    for (auto [name, fn] :
         {std::pair{"BM_EntryToPeerDict", &BM_EntryToPeerDict},
          std::pair{"BM_EntryToPeerBytes", &BM_EntryToPeerBytes},
          std::pair{"BM_PeerDictToEntry", &BM_PeerDictToEntry},
          std::pair{"BM_PeerBytesToEntry", &BM_PeerBytesToEntry},
          std::pair{"BM_SignEntry", &BM_SignEntry}, std::pair{"BM_VerifyEntry", &BM_VerifyEntry}}) {
        benchmark::RegisterBenchmark(name, fn)
            ->ArgName("encrypted")
            ->Arg(encrypted)
            ->Iterations(iterations);
    }
}

[[maybe_unused]] const bool kRegistered = [] {
    Register(0);
    Register(1);
    return true;
}();

}  // namespace
