#include "sync/core/page_aligned_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sync/util/posix/util_posix.h"

TEST(PageAlignedBuffer, RoundUpToPage) {
    struct Case {
        uint64_t size;
        uint64_t capacity;
    };
    const Case cases[] = {
        {0, 0},
        {1, 4096},
        {4095, 4096},
        {4096, 4096},
        {4097, 8192},
        {8192, 8192},
        {1ull << 40, 1ull << 40},
        {UINT64_MAX - 4095, UINT64_MAX - 4095},
        {UINT64_MAX, 0},  // wraps: nothing can hold it
    };
    for (const Case& c : cases)
        EXPECT_EQ(PageAlignedBuffer::RoundUpToPage(c.size), c.capacity) << c.size;
    static_assert(PageAlignedBuffer::RoundUpToPage(4097) == 8192);
}

TEST(PageAlignedBuffer, AllocateGivesAlignedWholePages) {
    for (uint64_t size : {1ull, 4096ull, 8192ull, 10000ull}) {
        SCOPED_TRACE(size);
        PageAlignedBuffer buffer = PageAlignedBuffer::Allocate(size);
        ASSERT_NE(buffer.GetData(), nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.GetData()) % 4096, 0u);
        EXPECT_EQ(buffer.GetSize(), size);
        EXPECT_EQ(buffer.GetCapacity(), PageAlignedBuffer::RoundUpToPage(size));
        EXPECT_TRUE(buffer.IsOwned());
        // The whole capacity is usable (ASan checks the last byte).
        memset(buffer.GetData(), 0x5A, buffer.GetCapacity());
    }
}

TEST(PageAlignedBuffer, SizesNoAllocationCanHold) {
    PageAlignedBuffer wrapped = PageAlignedBuffer::Allocate(UINT64_MAX - 10);
    EXPECT_EQ(wrapped.GetData(), nullptr);
    EXPECT_TRUE(wrapped.IsOwned());
    PageAlignedBuffer empty = PageAlignedBuffer::Allocate(0);
    EXPECT_EQ(empty.GetCapacity(), 0u);
}

TEST(PageAlignedBuffer, AttachedMemoryStaysTheCallers) {
    void* memory = AlignedAlloc(8192, 4096);
    ASSERT_NE(memory, nullptr);
    {
        PageAlignedBuffer buffer = PageAlignedBuffer::Attach(memory, 5000);
        EXPECT_EQ(buffer.GetData(), memory);
        EXPECT_EQ(buffer.GetCapacity(), 8192u);
        EXPECT_FALSE(buffer.IsOwned());
    }
    // Still ours: writing and freeing it is fine (ASan reports a double free
    // or a use after free otherwise).
    memset(memory, 1, 8192);
    AlignedFree(memory);
}

TEST(PageAlignedBufferDeathTest, AttachRefusesUnalignedMemory) {
    alignas(4096) static uint8_t block[8192];
    EXPECT_DEATH(PageAlignedBuffer::Attach(block + 16, 100), "assert failed");
}
