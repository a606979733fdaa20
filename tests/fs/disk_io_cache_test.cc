#include "sync/fs/disk_io_cache.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/util/util_helpers.h"

namespace disk_io_cache_test {
namespace {

// Restores working allocations however the test ends.
class FailingAllocations {
public:
    FailingAllocations() { AlignedBuf::FailAllocationsForTesting(true); }
    ~FailingAllocations() { AlignedBuf::FailAllocationsForTesting(false); }
};

char g_owner_a;
char g_owner_b;

// Runs a script of cache calls for owner A (B for "b" steps): "G5" GetPiece,
// "F5" Find, "A2-6" AddPieces 2..5, "I5" Invalidate, "R5" Remove, "O" drop
// owner A, "b5" GetPiece of owner B. Answers the keys from least to most
// recently used, e.g. "2 3 b5".
std::string RunScript(DiskIOCache& cache, const std::string& script, uint64_t piece_size) {
    std::istringstream steps(script);
    std::string step;
    while (steps >> step) {
        const char op = step[0];
        const uint64_t n = step.size() > 1 ? std::stoull(step.substr(1)) : 0;
        switch (op) {
            case 'G':
                cache.GetPiece(&g_owner_a, n, piece_size);
                break;
            case 'b':
                cache.GetPiece(&g_owner_b, n, piece_size);
                break;
            case 'F':
                cache.Find(&g_owner_a, n);
                break;
            case 'I':
                cache.Invalidate(&g_owner_a, n);
                break;
            case 'R':
                cache.Remove(&g_owner_a, n);
                break;
            case 'O':
                cache.RemoveOwner(&g_owner_a);
                break;
            case 'A': {
                const uint64_t last = std::stoull(step.substr(step.find('-') + 1));
                EXPECT_TRUE(cache.AddPieces(&g_owner_a, n, last, piece_size));
                break;
            }
            default:
                ADD_FAILURE() << "bad step " << step;
        }
    }
    std::string keys;
    for (const auto& piece : cache.GetLruOrder()) {
        if (!keys.empty()) keys += ' ';
        if (piece->GetOwner() == &g_owner_b) keys += 'b';
        keys += std::to_string(piece->GetIndex());
    }
    return keys;
}

TEST(DiskIOCacheTest, LruEvictionAndPinningFollowTheirRules) {
    const uint64_t p = 100000;
    const struct {
        const char* label;
        uint64_t limit;
        const char* script;
        const char* keys;
        int64_t size;
    } cases[] = {
        // The eleventh piece tips the cache over: down to 90 % of the limit.
        {"eleventh evicts two", 1000000, "G0 G1 G2 G3 G4 G5 G6 G7 G8 G9 G10", "2 3 4 5 6 7 8 9 10",
         9 * p},
        {"found pieces go last", 1000000, "G0 G1 G2 G3 G4 G5 G6 G7 G8 G9 F0 G10",
         "3 4 5 6 7 8 9 0 10", 9 * p},
        {"a second get is a find", 1000000, "G0 G1 G0", "1 0", 2 * p},
        {"limit 0 keeps nothing unpinned", 0, "G1 G2", "", 0},
        {"limit 0 keeps pinned runs", 0, "A0-8", "0 1 2 3 4 5 6 7", 8 * p},
        // Unpinning one piece of a run frees the whole run for eviction.
        {"invalidate unpins the run", 0, "A0-8 I3 G9", "", 0},
        {"pinned over the limit pass", 300000, "A0-5 G5", "0 1 2 3 4", 5 * p},
        {"run keeps cached pieces", 1000000, "G2 A0-4", "2 0 1 3", 4 * p},
        {"remove one", 1000000, "G0 G1 G2 R1 R7", "0 2", 2 * p},
        {"remove owner", 1000000, "G0 b0 G1 b1 O", "b0 b1", 2 * p},
        {"invalidate absent", 1000000, "G0 I5", "0", p},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DiskIOCache cache(c.limit);
        EXPECT_EQ(RunScript(cache, c.script, p), c.keys);
        EXPECT_EQ(cache.GetSize(), c.size);
        EXPECT_EQ(cache.GetCount(), cache.GetLruOrder().size());
    }
}

TEST(DiskIOCacheTest, APieceEvictedAtOnceStaysUsableThroughItsReference) {
    DiskIOCache cache(0);
    std::shared_ptr<CachePiece> piece = cache.GetPiece(&g_owner_a, 4, 65536);
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(cache.GetCount(), 0u);
    EXPECT_EQ(cache.Find(&g_owner_a, 4), nullptr);
    uint8_t* at = piece->MarkWritten(0, 65536);
    ASSERT_NE(at, nullptr);
    std::memset(at, 0x5A, 65536);
    EXPECT_TRUE(piece->IsComplete());
    EXPECT_EQ(piece->GetIfComplete(65535, 1)[0], 0x5A);
}

TEST(DiskIOCacheTest, PiecesOfARunShareOnePageAlignedBuffer) {
    DiskIOCache cache;
    EXPECT_EQ(cache.GetLimit(), 524288000u);
    ASSERT_TRUE(cache.AddPieces(&g_owner_a, 10, 13, 16384));
    std::shared_ptr<CachePiece> first = cache.Find(&g_owner_a, 10);
    std::shared_ptr<CachePiece> third = cache.Find(&g_owner_a, 12);
    ASSERT_TRUE(first && third);
    EXPECT_EQ(first->GetBuffer(), third->GetBuffer());
    EXPECT_TRUE(first->IsPinned());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first->GetBuffer()->GetMemory()) % 4096, 0u);
    EXPECT_EQ(third->MarkWritten(0, 1), first->GetBuffer()->GetMemory() + 2 * 16384);
    EXPECT_FALSE(cache.AddPieces(&g_owner_a, 5, 5, 16384));  // an empty run reserves nothing
}

TEST(DiskIOCacheTest, BlocksTrackWhatHoldsData) {
    const struct {
        uint64_t size;
        uint64_t block_size;
        size_t blocks;
    } shapes[] = {{65536, 32768, 2}, {16384, 16384, 1}, {2097152, 32768, 64}, {0, 0, 0}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.size);
        CachePiece piece(&g_owner_a, 0, s.size, std::make_shared<AlignedBuf>(s.size), 0);
        EXPECT_EQ(piece.GetBlockSize(), s.block_size);
        EXPECT_EQ(piece.GetBlockCount(), s.blocks);
        EXPECT_EQ(piece.IsComplete(), s.size == 0);
    }

    CachePiece piece(&g_owner_a, 0, 65536, std::make_shared<AlignedBuf>(65536), 0);
    ASSERT_NE(piece.MarkWritten(0, 100), nullptr);  // block 0 only
    EXPECT_EQ(piece.GetIfComplete(0, 65536), nullptr);
    EXPECT_NE(piece.GetIfComplete(0, 32768), nullptr);
    EXPECT_EQ(piece.GetIfComplete(32768, 1), nullptr);
    EXPECT_NE(piece.GetIfComplete(40000, 0), nullptr);  // checks no block
    // Caller errors mark nothing.
    EXPECT_EQ(piece.MarkWritten(100, 10), nullptr);
    EXPECT_EQ(piece.MarkWritten(32768, 32769), nullptr);
    EXPECT_FALSE(piece.IsComplete());
    ASSERT_NE(piece.MarkWritten(32768, 32768), nullptr);
    EXPECT_TRUE(piece.IsComplete());
    EXPECT_EQ(piece.GetIfComplete(0, 65536), piece.GetBuffer()->GetMemory());
}

TEST(DiskIOCacheTest, AFailedAllocationHandsOutNothingToWriteThrough) {
    DiskIOCache cache(1000000);
    {
        FailingAllocations failing;
        EXPECT_EQ(cache.GetPiece(&g_owner_a, 1, 65536), nullptr);
        EXPECT_FALSE(cache.AddPieces(&g_owner_a, 0, 4, 65536));
        // A piece over a buffer without memory refuses to give an address.
        CachePiece piece(&g_owner_a, 0, 65536, std::make_shared<AlignedBuf>(65536), 0);
        EXPECT_EQ(piece.MarkWritten(0, 65536), nullptr);
        EXPECT_EQ(piece.GetIfComplete(0, 0), nullptr);
    }
    EXPECT_EQ(cache.GetCount(), 0u);
    EXPECT_EQ(cache.GetSize(), 0);
    EXPECT_NE(cache.GetPiece(&g_owner_a, 1, 65536), nullptr);
}

// A cache left unused gives back every piece it may: not before its idle
// time, and never the pinned ones a reader still needs.
TEST(DiskIOCacheTest, AnIdleCacheGivesBackItsUnpinnedPieces) {
    DiskIOCache cache(100 * 65536);
    const std::string keys = RunScript(cache, "G1 G2 A4-6 b7", 65536);
    ASSERT_EQ(keys, "1 2 4 5 b7");
    const int64_t used = GetCachedSteadySeconds();
    EXPECT_EQ(cache.ReleaseIdle(used + DiskIOCache::kIdleSeconds - 1), 0u);
    EXPECT_EQ(cache.GetCount(), 5u);
    EXPECT_EQ(cache.ReleaseIdle(used + DiskIOCache::kIdleSeconds), 3u * 65536);
    EXPECT_EQ(RunScript(cache, "", 65536), "4 5");
    EXPECT_EQ(cache.GetSize(), 2 * 65536);
    // Unpinned, the run goes too; an empty cache has nothing to give.
    cache.Invalidate(&g_owner_a, 4);
    EXPECT_EQ(cache.ReleaseIdle(GetCachedSteadySeconds() + DiskIOCache::kIdleSeconds), 2u * 65536);
    EXPECT_EQ(cache.GetCount(), 0u);
    EXPECT_EQ(cache.ReleaseIdle(GetCachedSteadySeconds() + DiskIOCache::kIdleSeconds), 0u);
}

// Whether the page at `address` is mapped in this process.
bool Mapped(void* address) {
    return msync(address, 4096, MS_ASYNC) == 0 || errno != ENOMEM;
}

// A piece's memory goes back to the system with its buffer, however the
// allocator would have kept freed blocks of that size for later: the first
// buffer of a size, once freed, teaches a heap to keep the next ones.
TEST(DiskIOCacheTest, APiecesMemoryGoesBackToTheSystemWithItsBuffer) {
    for (uint64_t size : {uint64_t{1} << 20, uint64_t{1} << 20, uint64_t{4} << 20}) {
        SCOPED_TRACE(size);
        uint8_t* memory = nullptr;
        {
            AlignedBuf buffer(size);
            memory = buffer.GetMemory();
            ASSERT_NE(memory, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % AlignedBuf::kPageSize, 0u);
            memset(memory, 0x5A, size);
            EXPECT_TRUE(Mapped(memory));
        }
        EXPECT_FALSE(Mapped(memory));
    }
    // Small buffers come from the heap, page-aligned all the same.
    AlignedBuf small(5000);
    ASSERT_NE(small.GetMemory(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small.GetMemory()) % AlignedBuf::kPageSize, 0u);
    EXPECT_EQ(small.GetCapacity(), 8192u);
}

// A large transfer replaces its pieces as fast as they are verified: the
// mapping of a piece that went serves the next piece of its size, so that a
// new piece does not fault in every page again; what the pool keeps stays
// within its limit, whichever thread frees the buffer, and goes back to the
// system with the idle release.
TEST(DiskIOCacheTest, APiecesMappingServesTheNextPieceAndGoesBackWhenIdle) {
    const uint64_t mib = uint64_t{1} << 20;
    DiskIOCache cache(4 * mib);
    ASSERT_EQ(cache.GetBufferPool()->GetLimit(), 4 * mib);
    uint8_t* first = nullptr;
    {
        std::shared_ptr<CachePiece> piece = cache.GetPiece(&g_owner_a, 0, mib);
        ASSERT_NE(piece, nullptr);
        first = piece->MarkWritten(0, mib);
        ASSERT_NE(first, nullptr);
        memset(first, 0x5A, mib);
        cache.Remove(&g_owner_a, 0);
    }
    EXPECT_EQ(cache.GetBufferPool()->GetKeptBytes(), mib);
    EXPECT_TRUE(Mapped(first));
    // Another size takes a mapping of its own; the same size takes the kept one.
    std::shared_ptr<CachePiece> other = cache.GetPiece(&g_owner_a, 1, 2 * mib);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other->MarkWritten(0, 0), first);
    std::shared_ptr<CachePiece> next = cache.GetPiece(&g_owner_a, 2, mib);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->MarkWritten(0, 0), first);
    EXPECT_EQ(cache.GetBufferPool()->GetKeptBytes(), 0u);
    other.reset();
    next.reset();
    cache.RemoveOwner(&g_owner_a);
    EXPECT_EQ(cache.GetBufferPool()->GetKeptBytes(), 3 * mib);
    EXPECT_EQ(cache.GetBufferPool()->Release(), 3 * mib);

    // Many buffers freed at once, on another thread: the pool keeps the
    // latest its limit allows and unmaps the rest.
    std::vector<std::unique_ptr<AlignedBuf>> buffers;
    std::vector<uint8_t*> memories;
    for (int i = 0; i < 8; ++i) {
        buffers.push_back(std::make_unique<AlignedBuf>(mib, false, cache.GetBufferPool()));
        ASSERT_NE(buffers.back()->GetMemory(), nullptr);
        memories.push_back(buffers.back()->GetMemory());
    }
    std::thread([&buffers] { buffers.clear(); }).join();
    EXPECT_LE(cache.GetBufferPool()->GetKeptBytes(), 4 * mib);
    EXPECT_EQ(cache.GetBufferPool()->GetKeptBytes(), 4 * mib);
    for (size_t i = 0; i < memories.size(); ++i) EXPECT_EQ(Mapped(memories[i]), i >= 4) << i;
    // A mapping larger than the pool's limit is never kept.
    uint8_t* large = nullptr;
    {
        AlignedBuf buffer(8 * mib, false, cache.GetBufferPool());
        large = buffer.GetMemory();
        ASSERT_NE(large, nullptr);
    }
    EXPECT_FALSE(Mapped(large));
    EXPECT_EQ(cache.GetBufferPool()->GetKeptBytes(), 4 * mib);

    // Idle, the cache gives the kept mappings back.
    const uint64_t kept = cache.GetBufferPool()->GetKeptBytes();
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(cache.ReleaseIdle(GetCachedSteadySeconds() + DiskIOCache::kIdleSeconds - 1), 0u);
    EXPECT_EQ(cache.ReleaseIdle(GetCachedSteadySeconds() + DiskIOCache::kIdleSeconds), kept);
    EXPECT_EQ(cache.GetBufferPool()->GetKeptBytes(), 0u);
    for (uint8_t* memory : memories) EXPECT_FALSE(Mapped(memory));
}

// A cache that may keep nothing keeps no mapping either.
TEST(DiskIOCacheTest, ACacheWithoutRoomKeepsNoMapping) {
    DiskIOCache cache(0);
    uint8_t* memory = nullptr;
    {
        AlignedBuf buffer(1 << 20, false, cache.GetBufferPool());
        memory = buffer.GetMemory();
        ASSERT_NE(memory, nullptr);
    }
    EXPECT_EQ(cache.GetBufferPool()->GetKeptBytes(), 0u);
    EXPECT_FALSE(Mapped(memory));
}

TEST(DiskIOCacheTest, TheLimitFollowsTheSettingAndTheMachine) {
    const uint64_t gib = 1073741824;
    const struct {
        uint64_t setting_mib;
        uint64_t memory;
        uint64_t limit;
    } cases[] = {
        {500, 16 * gib, 524288000},                                         // the setting
        {500, gib, static_cast<uint64_t>(0.2 * static_cast<double>(gib))},  // a fifth of memory
        {500, 100 * 1048576, 52428800},                                     // never below 50 MiB
        {20, 100 * 1048576, 20 * 1048576},                                  // unless set lower
        {0, 16 * gib, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiskIOCache::LimitFor(c.setting_mib, c.memory), c.limit) << c.setting_mib;
    }
    EXPECT_EQ(AlignedBuf::RoundToPages(1), 4096u);
    EXPECT_EQ(AlignedBuf::RoundToPages(4096), 4096u);
    EXPECT_EQ(AlignedBuf::RoundToPages(4097), 8192u);
    EXPECT_EQ(AlignedBuf::RoundToPages(0), 4096u);
}

}  // namespace
}  // namespace disk_io_cache_test
