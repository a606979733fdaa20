// The typical file entry the entry benchmarks share: a file of a few hundred
// kilobytes three folders deep, with a content hash, pieces, owner and times
// that differ by index, so records and peer forms are realistic in size.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/util/file_kinds.h"

// As many entries as a large real folder holds: each benchmark walks them all
// once, so no entry is served from a cache warmed by an earlier iteration.
constexpr size_t kBenchFolderEntries = 1000000;

inline std::unique_ptr<SyncFileEntry> MakeBenchEntry(FolderKey& key, size_t i) {
    std::string hash(20, '\x11');
    hash[0] = static_cast<char>(i);
    hash[1] = static_cast<char>(i >> 8);
    const std::vector<std::string> names = {"Projects", "batch-" + std::to_string(i / 64),
                                            "file-" + std::to_string(i) + ".dat"};
    auto entry = std::make_unique<SyncFileEntry>(key, PathVector(names, '/'), "/data/folder",
                                                 ByteVector(hash.data(), hash.size()), 3,
                                                 300000 + static_cast<int64_t>(i), kEntryFile);
    entry->SetTime(1700000000 + static_cast<int64_t>(i));
    entry->SetMTime(1690000000 + static_cast<int64_t>(i));
    entry->SetCTime(1680000000);
    entry->SetPerm(0644);
    entry->SetOTime(1000 + static_cast<int64_t>(i));
    entry->SetHaveCount(3, 0);
    return entry;
}
