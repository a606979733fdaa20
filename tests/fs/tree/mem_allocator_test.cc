#include "sync/fs/tree/mem_allocator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sync/fs/tree/tree_memory_reserve.h"

struct MemAllocatorTestPeer {
    template <typename A>
    static void SetDiscarding(A& allocator, bool on) {
        allocator.SetDiscarding(on);
    }
};

namespace {

template <typename A>
uint32_t BlockSize(const void* pointer) {
    uint32_t header[2];
    std::memcpy(header, static_cast<const uint8_t*>(pointer) - 8, sizeof(header));
    EXPECT_EQ(header[0], A::kMarker);
    return header[1];
}

TEST(MemAllocatorTest, RequestsFallIntoTheirSizeClasses) {
    const struct {
        size_t request;
        uint32_t block;
    } big[] = {{0, 32},    {24, 32},   {25, 64},   {56, 64},    {57, 96},
               {344, 352}, {504, 512}, {505, 544}, {2008, 2016}};
    TreeAllocator allocator;
    for (const auto& row : big) {
        SCOPED_TRACE(row.request);
        void* p = allocator.Alloc(row.request);
        EXPECT_EQ(BlockSize<TreeAllocator>(p), row.block);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        // The usable bytes are writable up to the block's end (ASan watches).
        std::memset(p, 0xAB, row.block - 8);
    }
    const struct {
        size_t request;
        uint32_t block;
    } small[] = {{88, 96}, {96, 128}, {120, 128}, {121, 160}};
    TrashTreeAllocator trash;
    for (const auto& row : small) {
        SCOPED_TRACE(row.request);
        EXPECT_EQ(BlockSize<TrashTreeAllocator>(trash.Alloc(row.request)), row.block);
    }
}

TEST(MemAllocatorTest, FreedBlocksServeTheirClassLastInFirstOut) {
    TreeAllocator allocator;
    void* a = allocator.Alloc(344);
    void* b = allocator.Alloc(320);
    allocator.Free(a);
    allocator.Free(b);
    EXPECT_EQ(allocator.GetFreeCount(TreeAllocator::ClassOf(352)), 2u);
    // Another class does not take them.
    void* other = allocator.Alloc(100);
    EXPECT_NE(other, a);
    EXPECT_NE(other, b);
    EXPECT_EQ(allocator.Alloc(313), b);
    EXPECT_EQ(allocator.Alloc(344), a);
    EXPECT_NE(allocator.Alloc(330), a);
    allocator.Free(nullptr);
}

TEST(MemAllocatorTest, LargeBlocksComeBackAsLargestClassPiecesAndATail) {
    TreeAllocator allocator;
    void* p = allocator.Alloc(2008);  // 2016 bytes
    ASSERT_EQ(BlockSize<TreeAllocator>(p), 2016u);
    allocator.Free(p);
    EXPECT_EQ(allocator.GetFreeCount(15), 3u);
    EXPECT_EQ(allocator.GetFreeCount(14), 1u);
    // The pieces are handed out again in their own class, with fresh headers.
    uint8_t* block = static_cast<uint8_t*>(p) - 8;
    EXPECT_EQ(allocator.Alloc(470), block + 3 * 512 + 8);
    EXPECT_EQ(allocator.Alloc(500), block + 2 * 512 + 8);

    TrashTreeAllocator trash;
    void* q = trash.Alloc(150);  // 160 bytes
    trash.Free(q);
    EXPECT_EQ(trash.GetFreeCount(3), 1u);
    EXPECT_EQ(trash.GetFreeCount(0), 1u);
}

TEST(MemAllocatorTest, ANewChunkStartsWhenTheRestIsExactlyTheRequest) {
    TreeAllocator allocator;
    allocator.SetChunkSize(1024);
    EXPECT_EQ(allocator.GetChunkCount(), 0u);
    allocator.Alloc(504);  // 512
    allocator.Alloc(248);  // 256: 768 used
    EXPECT_EQ(allocator.GetChunkCount(), 1u);
    allocator.Alloc(248);  // exactly 256 left: a new chunk
    EXPECT_EQ(allocator.GetChunkCount(), 2u);
    // The chunk size is fixed once memory was handed out.
    allocator.SetChunkSize(4096);
    EXPECT_EQ(allocator.GetChunkSize(), 1024u);
}

// A tree that outgrew its first chunk takes the next ones from big slabs
// aligned for huge pages; blocks there behave as any other.
TEST(MemAllocatorTest, ChunksAfterTheFirstComeFromSlabs) {
    TreeAllocator allocator;
    allocator.SetChunkSize(64 * 1024);
    std::vector<uint8_t*> blocks;
    for (int i = 0; i < 1000; ++i) {  // 1000 x 512 bytes: eight chunks
        blocks.push_back(static_cast<uint8_t*>(allocator.Alloc(500)));
        std::memset(blocks.back(), i & 0xFF, 500);
    }
    EXPECT_EQ(allocator.GetChunkCount(), 8u);
    EXPECT_EQ(allocator.GetSlabCount(), 1u);
    // The second chunk starts the slab, on a 2 MiB boundary, and the next
    // ones follow it.
    const uintptr_t second = reinterpret_cast<uintptr_t>(blocks[127]) - 8;
    EXPECT_EQ(second % (2u << 20), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[254]) - 8, second + 64 * 1024);
    for (int i = 0; i < 1000; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(blocks[i][0], i & 0xFF);
        ASSERT_EQ(blocks[i][499], i & 0xFF);
    }
    allocator.Free(blocks[500]);
    EXPECT_EQ(allocator.Alloc(480), blocks[500]);
}

// The advice flags ("VmFlags") of the mapping that holds `address`.
std::string MappingFlags(const void* address) {
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    while (std::getline(maps, line)) {
        unsigned long long begin = 0, end = 0;
        if (sscanf(line.c_str(), "%llx-%llx ", &begin, &end) == 2) {
            inside = at >= begin && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return std::string();
}

// Huge pages only for a reserve, which is taken for a tree known to be large:
// a tree growing entry by entry would hold 2 MiB for its first few entries
// and zero them on the thread that places them.
TEST(MemAllocatorTest, OnlyReservedSlabsAskForHugePages) {
    TreeAllocator grown;
    grown.SetChunkSize(64 * 1024);
    void* in_slab = nullptr;
    while (grown.GetChunkCount() < 2) in_slab = grown.Alloc(500);
    const std::string grown_flags = MappingFlags(in_slab);
    ASSERT_FALSE(grown_flags.empty());
    EXPECT_EQ(grown_flags.find(" hg"), std::string::npos) << grown_flags;

    TreeAllocator reserved;
    reserved.Alloc(100);
    const auto stretches = reserved.Reserve(1);
    ASSERT_FALSE(stretches.empty());
    const std::string reserved_flags = MappingFlags(stretches[0].first);
    ASSERT_FALSE(reserved_flags.empty());
    // Kernels without transparent huge pages refuse the advice.
    if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) == 0) {
        EXPECT_NE(reserved_flags.find(" hg"), std::string::npos) << reserved_flags;
    }
    reserved.ReleaseReserve();
}

TEST(MemAllocatorTest, ReservedSlabsServeTheNextChunksAndTheUnusedOnesAreReleased) {
    TreeAllocator allocator;
    void* first = allocator.Alloc(100);  // the first chunk, from the heap
    const auto stretches = allocator.Reserve(70u << 20);
    ASSERT_EQ(stretches.size(), 3u);  // 32 MiB slabs
    size_t total = 0;
    for (const auto& [start, length] : stretches) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(start) % (2u << 20), 0u);
        EXPECT_EQ(length, 32u << 20);
        total += length;
    }
    EXPECT_GE(total, 70u << 20);
    EXPECT_EQ(allocator.GetSlabCount(), 3u);

    // Filling the first chunk, then the next one comes from the first
    // reserved slab, and the one after from the same slab.
    uint8_t* next = nullptr;
    while (allocator.GetChunkCount() < 2) next = static_cast<uint8_t*>(allocator.Alloc(504));
    EXPECT_EQ(next - 8, stretches[0].first);
    while (allocator.GetChunkCount() < 3) next = static_cast<uint8_t*>(allocator.Alloc(504));
    EXPECT_EQ(next - 8, static_cast<uint8_t*>(stretches[0].first) + allocator.GetChunkSize());

    allocator.ReleaseReserve();
    EXPECT_EQ(allocator.GetSlabCount(), 1u);
    // Growing on maps a new slab as needed; the blocks handed out stay.
    std::memset(next, 0x5A, 504);
    while (allocator.GetChunkCount() < 40) allocator.Alloc(504);
    EXPECT_EQ(allocator.GetSlabCount(), 2u);
    EXPECT_EQ(next[503], 0x5A);
    allocator.Free(first);
}

// Room faulted in behind the owner's back: the owner takes chunks from it
// while the helpers work, and finishing stops them and unmaps only the slabs
// no chunk came from.
TEST(TreeMemoryReserveTest, TheOwnerFillsABackgroundReserveAndFinishingKeepsOnlyWhatItUsed) {
    TreeAllocator allocator;
    allocator.Alloc(100);  // the first chunk, from the heap
    std::unique_ptr<TreeMemoryReserve> reserve =
        TreeMemoryReserve::InBackground(&allocator, 70u << 20, 2);
    ASSERT_TRUE(reserve);
    EXPECT_EQ(allocator.GetSlabCount(), 3u);
    std::vector<uint8_t*> blocks;
    while (allocator.GetChunkCount() < 6) {
        blocks.push_back(static_cast<uint8_t*>(allocator.Alloc(504)));
        std::memset(blocks.back(), static_cast<int>(blocks.size() & 0xFF), 504);
    }
    reserve->Finish();
    EXPECT_EQ(allocator.GetSlabCount(), 1u);
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(blocks[i][0], (i + 1) & 0xFF);
        ASSERT_EQ(blocks[i][503], (i + 1) & 0xFF);
    }
    // Finishing again, as the destructor does, changes nothing.
    reserve.reset();
    EXPECT_EQ(allocator.GetSlabCount(), 1u);

    // A reservation dropped at once, its helpers barely started, leaves
    // nothing mapped behind.
    reserve = TreeMemoryReserve::InBackground(&allocator, 200u << 20, 4);
    ASSERT_TRUE(reserve);
    EXPECT_GT(allocator.GetSlabCount(), 1u);
    reserve.reset();
    EXPECT_EQ(allocator.GetSlabCount(), 1u);

    EXPECT_FALSE(TreeMemoryReserve::InBackground(nullptr, 1u << 20, 2));
    EXPECT_FALSE(TreeMemoryReserve::InBackground(&allocator, 0, 2));
}

TEST(MemAllocatorTest, AReserveBeforeTheFirstChunkKeepsThatChunkOnTheHeap) {
    TreeAllocator allocator;
    const auto stretches = allocator.Reserve(1);
    ASSERT_EQ(stretches.size(), 1u);
    uint8_t* p = static_cast<uint8_t*>(allocator.Alloc(40));
    EXPECT_FALSE(p >= stretches[0].first &&
                 p < static_cast<uint8_t*>(stretches[0].first) + stretches[0].second);
    allocator.ReleaseReserve();
    EXPECT_EQ(allocator.GetSlabCount(), 0u);
    EXPECT_TRUE(allocator.Reserve(0).empty());
}

TEST(MemAllocatorTest, ReallocKeepsTheContents) {
    TreeAllocator allocator;
    char* p = static_cast<char*>(allocator.Realloc(nullptr, 10));
    std::memcpy(p, "0123456789", 10);
    char* q = static_cast<char*>(allocator.Realloc(p, 300));
    EXPECT_EQ(std::memcmp(q, "0123456789", 10), 0);
    char* r = static_cast<char*>(allocator.Realloc(q, 4));
    EXPECT_EQ(std::memcmp(r, "0123", 4), 0);
    EXPECT_EQ(allocator.Realloc(r, 0), nullptr);
    EXPECT_EQ(allocator.GetFreeCount(TreeAllocator::ClassOf(32)), 1u);
}

TEST(MemAllocatorTest, FreeingWhileDiscardingDoesNothing) {
    TreeAllocator allocator;
    void* p = allocator.Alloc(40);
    MemAllocatorTestPeer::SetDiscarding(allocator, true);
    allocator.Free(p);
    EXPECT_EQ(allocator.GetFreeCount(TreeAllocator::ClassOf(64)), 0u);
}

TEST(MemAllocatorDeathTest, ForeignPointersAndOversizedRequestsStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TreeAllocator allocator;
            uint8_t* p = static_cast<uint8_t*>(allocator.Alloc(40));
            p[-8] = 0;  // the marker overwritten
            allocator.Free(p);
        },
        "assert failed");
    EXPECT_DEATH(
        {
            TreeAllocator allocator;
            allocator.SetChunkSize(1024);
            allocator.Alloc(1020);
        },
        "assert failed");
}

}  // namespace
