/*
 * Checks an untyped growable array, a text buffer and a pool of fixed-size elements. RawArray
 * counts in elements but does not know their size, so most calls are given it, and the tests pass
 * the same size throughout. Elements normally start at index 0; the centred queue instead starts
 * at a head index that the caller keeps. Storage can be handed over by Detach and taken in by
 * Attach, and requests out of range raise a soft assert and change nothing.
 */
#include "sync/util/raw_array.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/soft_assert.h"

namespace {

constexpr size_t kInt = sizeof(int);

// Right only while the elements start at index 0; a centred queue needs Live.
std::vector<int> Ints(const RawArray& a) {
    const int* p = static_cast<const int*>(a.data);
    return std::vector<int>(p, p + a.count);
}

// head counts elements, not bytes, because the cast to int comes before the addition.
std::vector<int> Live(const RawArray& a, int64_t head) {
    const int* p = static_cast<const int*>(a.data) + head;
    return std::vector<int>(p, p + a.count);
}

void AppendInts(RawArray& a, std::initializer_list<int> values) {
    // The value is written at once through the returned address, since the next append may move
    // the storage.
    for (int v : values) *static_cast<int*>(a.AppendNew(kInt)) = v;
}

}  // namespace

// The wanted capacity is the largest of 16, double the old capacity and the count needed. 10
// elements sit in 16: adding 40 needs 50, more than 32, and gives exactly 50, while adding 10
// needs 20 and gives 32.
TEST(RawArray, GrowthRules) {
    const int many[40] = {};
    const struct {
        const char* what;
        int64_t start_count;
        int64_t append;
        bool one_by_one;
        int64_t want_capacity;
    } cases[] = {
        {"first element", 0, 1, false, 16},
        {"n elements beyond double", 10, 40, false, 50},
        {"n elements within double", 10, 10, false, 32},
        {"one element on a full array", 16, 1, true, 32},
        {"one element on an empty array", 0, 1, true, 16},
    };
    for (const auto& c : cases) {
        RawArray a;
        if (c.start_count > 0) a.Append(many, c.start_count, kInt);
        if (c.one_by_one) {
            for (int64_t i = 0; i < c.append; ++i) a.AppendNew(kInt);
        } else {
            a.Append(many, c.append, kInt);
        }
        EXPECT_EQ(a.capacity, c.want_capacity) << c.what;
        EXPECT_EQ(a.count, c.start_count + c.append) << c.what;
    }
}

TEST(RawArray, CapacityOperations) {
    RawArray a;
    a.SetCapacity(5, kInt);
    EXPECT_EQ(a.capacity, 16);
    AppendInts(a, {1, 2, 3});
    // Reserve names a total, not an addition: 10 already fits in 16, so nothing changes, while 100
    // makes the storage grow and must carry the three values over.
    a.Reserve(10, kInt);
    EXPECT_EQ(a.capacity, 16);
    a.Reserve(100, kInt);
    EXPECT_EQ(a.capacity, 100);
    EXPECT_EQ(Ints(a), (std::vector<int>{1, 2, 3}));
    // Capacity 0 gives the storage back and drops the elements with it.
    a.SetCapacity(0, kInt);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.capacity, 0);
    EXPECT_EQ(a.count, 0);
}

TEST(RawArray, InsertRemoveAndSwap) {
    RawArray a;
    AppendInts(a, {1, 2, 3});
    *static_cast<int*>(a.InsertAt(1, kInt)) = 9;
    EXPECT_EQ(Ints(a), (std::vector<int>{1, 9, 2, 3}));
    *static_cast<int*>(a.InsertAt(4, kInt)) = 7;
    // Index 4 was equal to count, so that insert worked as an append.
    EXPECT_EQ(Ints(a), (std::vector<int>{1, 9, 2, 3, 7}));
    a.RemoveAt(1, 2, kInt);
    EXPECT_EQ(Ints(a), (std::vector<int>{1, 3, 7}));
    // True means the last element was moved into the gap, so 7 takes the place of 1. Removing the
    // last element itself moves nothing and gives false.
    EXPECT_TRUE(a.RemoveAtSwap(0, kInt));
    EXPECT_EQ(Ints(a), (std::vector<int>{7, 3}));
    EXPECT_FALSE(a.RemoveAtSwap(1, kInt));
    EXPECT_EQ(Ints(a), (std::vector<int>{7}));
    a.PopBack();
    EXPECT_EQ(a.count, 0);
    // Out-of-range requests are caller errors, refused rather than touching
    // memory.
    ExpectSoftAssert out_of_range("sync/util/raw_array.cc");
    a.RemoveAt(0, 1, kInt);
    a.PopBack();
    EXPECT_FALSE(a.RemoveAtSwap(3, kInt));
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(out_of_range.count(), 3);
}

TEST(RawArray, FindCopyAttachDetach) {
    RawArray a;
    AppendInts(a, {4, 8, 15, 16});
    int wanted = 15;
    // The wanted value travels through context, so changing the variable changes what the same
    // callback looks for.
    auto equals = [](void* context, const void* element) {
        return *static_cast<const int*>(element) == *static_cast<int*>(context);
    };
    EXPECT_EQ(a.FindIf(&wanted, equals, kInt), 2);
    wanted = 42;
    EXPECT_EQ(a.FindIf(&wanted, equals, kInt), -1);

    RawArray b;
    b.CopyFrom(a, kInt);
    EXPECT_EQ(Ints(b), Ints(a));
    EXPECT_NE(b.data, a.data);
    // Copying onto itself must keep the elements; releasing the target first would destroy the
    // source.
    b.CopyFrom(b, kInt);
    EXPECT_EQ(Ints(b), Ints(a));
    RawArray empty;
    b.CopyFrom(empty, kInt);
    EXPECT_EQ(b.data, nullptr);

    int64_t count = 0;
    // The storage now belongs to the caller, and a is empty, until Attach passes it on to c.
    void* raw = a.Detach(&count);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.count, 0);
    RawArray c;
    // The length is in bytes, 4 * kInt for four elements. The capacity is then exactly 4, without
    // the minimum of 16 that growth applies.
    c.Attach(raw, 4 * kInt, kInt);
    EXPECT_EQ(Ints(c), (std::vector<int>{4, 8, 15, 16}));
    EXPECT_EQ(c.capacity, 4);
    c.Swap(b);
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(b.count, 4);
}

TEST(RawArray, CenteredQueueKeepsOrder) {
    // Pushes in front also meet a full front with a single free element left;
    // that is ordinary use, not a caller error.
    RawArray a;
    // Index of the first live element. The array does not store it, and calls that shift elements
    // or add in front update it, so an older copy goes stale.
    int64_t head = 0;
    for (int i = 0; i < 20; ++i) {
        *static_cast<int*>(a.PushBackCentered(head, kInt)) = i;
        *static_cast<int*>(a.PushFrontCentered(head, kInt)) = -i - 1;
    }
    // Pass i puts i at the back and -i - 1 in front, so the queue reads -20 to -1, then 0 to 19:
    // 40 elements.
    std::vector<int> want;
    for (int i = 20; i >= 1; --i) want.push_back(-i);
    for (int i = 0; i < 20; ++i) want.push_back(i);
    EXPECT_EQ(Live(a, head), want);
    EXPECT_GE(head, 0);
    EXPECT_LE(head + a.count, a.capacity);

    a.Recenter(head, kInt);
    EXPECT_EQ(head, (a.capacity - a.count) / 2);
    EXPECT_EQ(Live(a, head), want);
    a.ShrinkToFit(head, kInt);
    // Shrinking leaves room for just the 40 live elements, so they must start at 0.
    EXPECT_EQ(head, 0);
    EXPECT_EQ(a.capacity, 40);
    EXPECT_EQ(Live(a, head), want);
}

TEST(StringBuffer, BuildsTexts) {
    StringBuffer s;
    s.AppendString("ab");
    EXPECT_STREQ(s.CStr(), "ab");
    // The closing zero is not counted.
    EXPECT_EQ(s.count, 2);
    s.AppendChar('c');
    s.AppendBytes("de", 2);
    s.AppendFormat("-%d-%s", 42, "x");
    EXPECT_EQ(std::string(s.CStr()), "abcde-42-x");
    // The caller owns the detached text and releases it with free.
    char* text = s.Detach();
    EXPECT_STREQ(text, "abcde-42-x");
    free(text);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.data, nullptr);
    // An empty buffer still gives an allocated text, not null, so the result can be read and freed
    // in the same way.
    char* empty = s.Detach();
    EXPECT_STREQ(empty, "");
    free(empty);
}

TEST(StringBuffer, AppendFormatStopsAtItsScratchSize) {
    StringBuffer s;
    const std::string big(40000, 'q');
    s.AppendFormat("%s", big.c_str());
    // The formatted text is cut without an error: 32767 of the 40000 characters are kept.
    EXPECT_EQ(s.count, 32767);
}

TEST(FixedPool, HandsOutAndReusesElements) {
    // Three elements to a block, each the size of two pointers, so the fourth Alloc needs another
    // block.
    FixedPool pool(sizeof(void*) * 2, 3);
    char* a = static_cast<char*>(pool.Alloc());
    char* b = static_cast<char*>(pool.Alloc());
    char* c = static_cast<char*>(pool.Alloc());
    // One block, handed out in address order.
    EXPECT_EQ(b - a, static_cast<ptrdiff_t>(sizeof(void*) * 2));
    EXPECT_EQ(c - b, static_cast<ptrdiff_t>(sizeof(void*) * 2));
    void* d = pool.Alloc();  // a second block
    EXPECT_NE(d, a);
    EXPECT_NE(d, b);
    EXPECT_NE(d, c);
    memset(d, 0x5A, sizeof(void*) * 2);
    // The freed element is handed out next, although the second block still has two unused ones.
    pool.Free(b);
    EXPECT_EQ(pool.Alloc(), b);
}
