// Helpers of the folder tree tests: trees are tested both in their allocator
// and on the general heap.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sync/fs/tree/sync_file_entry_tree.h"

namespace treetest {

inline const auto kBothMemories =
    testing::Values(SyncFileEntryTree::Memory::kAllocator, SyncFileEntryTree::Memory::kHeap);

inline std::string MemoryName(const testing::TestParamInfo<SyncFileEntryTree::Memory>& info) {
    return info.param == SyncFileEntryTree::Memory::kAllocator ? "Allocator" : "Heap";
}

}  // namespace treetest
