#include "sync/util/memory_populator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// An anonymous mapping of its own, unmapped at the end.
class Mapping {
public:
    explicit Mapping(size_t length, int extra_flags = 0) : length_(length) {
        void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
        data_ = at == MAP_FAILED ? nullptr : static_cast<uint8_t*>(at);
    }
    ~Mapping() {
        if (data_) munmap(data_, length_);
    }
    uint8_t* data() const { return data_; }

    // Pages of [start, start + length) that are in memory.
    static size_t Resident(const uint8_t* start, size_t length) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const uintptr_t first = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
        const size_t pages =
            (reinterpret_cast<uintptr_t>(start) + length - first + page - 1) / page;
        std::vector<unsigned char> in(pages);
        if (mincore(reinterpret_cast<void*>(first), pages * page, in.data()) != 0) return 0;
        size_t resident = 0;
        for (unsigned char flag : in) resident += flag & 1;
        return resident;
    }

private:
    uint8_t* data_ = nullptr;
    size_t length_;
};

size_t Page() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Stretches over several steps, one of them not on a page boundary, are
// faulted in whole, and what the memory held stays.
TEST(MemoryPopulatorTest, FaultsInEveryPageAndKeepsTheContents) {
    const size_t length = (9u << 20) + 3 * Page();
    Mapping first(length);
    Mapping second(4 * Page());
    ASSERT_NE(first.data(), nullptr);
    ASSERT_NE(second.data(), nullptr);
    // Written before: must survive the faulting in.
    std::memset(first.data() + (5u << 20), 0xA5, 100);
    second.data()[Page()] = 0x3C;
    ASSERT_LT(Mapping::Resident(first.data(), length), length / Page());

    // The second stretch starts past the page boundary: its first partial
    // page is left, the whole pages after it are faulted in.
    MemoryPopulator populator({{first.data(), length}, {second.data() + 10, 4 * Page() - 10}}, 3);
    populator.Wait();
    EXPECT_EQ(Mapping::Resident(first.data(), length), length / Page());
    EXPECT_EQ(Mapping::Resident(second.data() + Page(), 3 * Page()), 3u);
    EXPECT_EQ(first.data()[(5u << 20) + 99], 0xA5);
    EXPECT_EQ(first.data()[(5u << 20) + 100], 0);
    EXPECT_EQ(second.data()[Page()], 0x3C);
}

TEST(MemoryPopulatorTest, NothingToDoOrNoThreadsReturnsAtOnce) {
    Mapping memory(4 * Page());
    ASSERT_NE(memory.data(), nullptr);
    MemoryPopulator none({{memory.data(), 4 * Page()}}, 0);
    none.Wait();
    EXPECT_EQ(Mapping::Resident(memory.data(), 4 * Page()), 0u);
    MemoryPopulator empty({}, 4);
    empty.Wait();
    empty.Stop();
}

// A stop leaves the steps not begun: far less than 4 GiB of address space
// (never backed: MAP_NORESERVE) is faulted in.
TEST(MemoryPopulatorTest, AStopLeavesTheRest) {
    const size_t length = size_t{4} << 30;
    Mapping huge(length, MAP_NORESERVE);
    if (!huge.data()) GTEST_SKIP() << "no address space for the test";
    {
        MemoryPopulator populator({{huge.data(), length}}, 2);
        populator.Stop();
    }
    EXPECT_LT(Mapping::Resident(huge.data(), length), length / Page() / 2);
}

}  // namespace
