/*
 * Covers clocks, a seeded random generator, sorting, byte and text conversions, threads and
 * per-thread scratch storage. The cached clock pair, the start time and the generator are shared
 * by the whole process, so the clock test puts back the pair it overwrites and the sequence tests
 * seed before they draw. Where state is shared between threads, tests use it from several at once.
 * The per-thread record is first examined inside a new thread, where its slots must still be
 * empty.
 */
#include "sync/util/util_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sync/util/byte_vector.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/thread_local_state.h"
#include "tests/support/soft_assert.h"

namespace {

// Ordering in the style of qsort for ints. The difference of two comparisons gives -1, 0 or 1,
// whereas x - y could overflow for values far apart, such as INT_MIN and 1.
int CompareInts(const void* a, const void* b) {
    const int x = *static_cast<const int*>(a);
    const int y = *static_cast<const int*>(b);
    return (x > y) - (x < y);
}

// Unix time of a local calendar time.
int64_t Local(int year, int month, int day, int hour = 12) {
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    // -1 lets mktime work out whether summer time applies on that date; a fixed value could move
    // the result by an hour.
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

}  // namespace

TEST(UtilClocks, CachedPairAndConversions) {
    // 0 and -1 come back as they are, without the shift between the two clocks.
    EXPECT_EQ(SteadyToWallSeconds(0), 0);
    EXPECT_EQ(SteadyToWallSeconds(-1), -1);
    // The cached pair outlives this test, so it is kept here and put back at the end.
    const int64_t steady = GetCachedSteadySeconds();
    const int64_t wall = GetCachedWallSeconds();
    SetCachedSteadySeconds(1000);
    SetCachedWallSeconds(50000);
    // 990 lies 10 seconds before the cached steady 1000, so the answer lies 10 seconds before the
    // cached wall time: 50000 - 10 = 49990.
    EXPECT_EQ(SteadyToWallSeconds(990), 49990);
    SetStartSeconds(400);
    EXPECT_EQ(GetStartSeconds(), 400);
    // Measured on the cached steady clock, not a new reading: 1000 - 400 = 600.
    EXPECT_EQ(GetSecondsSinceStart(), 600);
    RefreshCachedClocks();
    // The real clock may pass into the next second after the refresh, hence the allowance of one.
    EXPECT_GE(GetCachedSteadySeconds(), GetSteadySeconds() - 1);
    EXPECT_NEAR(static_cast<double>(GetCachedWallSeconds()), static_cast<double>(time(nullptr)), 2);
    // The steady clock carries its 30-year shift.
    EXPECT_GT(GetSteadySeconds(), int64_t{946080000});
    SetCachedSteadySeconds(steady);
    SetCachedWallSeconds(wall);
    SetStartSeconds(0);
}

TEST(UtilClocks, CachedPairIsSafeAcrossThreads) {
    // Run under the sanitizers: a plain variable here would be a data race.
    std::thread writer([] {
        for (int i = 0; i < 10000; ++i) RefreshCachedClocks();
    });
    int64_t seen = 0;
    for (int i = 0; i < 10000; ++i) seen = std::max(seen, GetCachedSteadySeconds());
    writer.join();
    EXPECT_GT(seen, 0);
}

TEST(UtilClocks, FloorsAndLocalDays) {
    // 7199 is one second short of two hours, so it falls back to the first full hour.
    EXPECT_EQ(FloorToHour(7199), 3600);
    EXPECT_EQ(FloorToDay(86400 * 3 + 5), 86400 * 3);
    const struct {
        const char* what;
        int64_t t1, t2;
        // Calendar days from t2 to t1, negative when t1 is the earlier. The time of day does not
        // count: 01:00 and 23:00 on one date are 0 days apart, and 28 February to 1 March 2024 is
        // 2 because of the 29th.
        int64_t days;
    } cases[] = {
        {"same day", Local(2024, 3, 5, 1), Local(2024, 3, 5, 23), 0},
        {"next day", Local(2024, 3, 6), Local(2024, 3, 5), 1},
        // Day-of-year arithmetic made these two the same day.
        {"leap year end to new year", Local(2025, 1, 1), Local(2024, 12, 31), 1},
        {"year apart", Local(2025, 3, 5), Local(2024, 3, 5), 365},
        {"over a leap day", Local(2024, 3, 1), Local(2024, 2, 28), 2},
        {"backwards", Local(2023, 12, 30), Local(2024, 1, 2), -3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalDaysBetween(c.t1, c.t2), c.days) << c.what;
        EXPECT_EQ(IsOtherLocalDay(c.t1, c.t2), c.days != 0) << c.what;
    }
    const int64_t offset = GetUtcOffsetSeconds();
    // The furthest zone in civil use is 14 hours from UTC.
    EXPECT_LE(std::abs(offset), 14 * 3600);
}

TEST(UtilRandom, GeneratorIsDeterministicPerSeed) {
    // The same seed must replay the same sequence, also past the 624 words of state after which
    // the generator mixes a new batch.
    Mt19937Seed(1234);
    std::vector<uint64_t> first;
    for (int i = 0; i < 700; ++i) first.push_back(Mt19937Next());  // crosses a regeneration
    Mt19937Seed(1234);
    for (int i = 0; i < 700; ++i) ASSERT_EQ(Mt19937Next(), first[i]) << i;
    Mt19937Seed(1235);
    EXPECT_NE(Mt19937Next(), first[0]);
    // The 64-bit cells carry seed bits into the upper halves, so those vary too
    // (a generator kept to 32 bits would leave them all zero).
    std::set<uint64_t> uppers;
    for (uint64_t v : first) uppers.insert(v >> 32);
    EXPECT_GT(uppers.size(), 100u);

    const uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
    Mt19937SeedArray(key, 4);
    // The 4 passed with the key counts elements, not bytes. Seeding again with the same key must
    // bring back the same first draw.
    const uint64_t a = Mt19937Next();
    Mt19937SeedArray(key, 4);
    EXPECT_EQ(Mt19937Next(), a);
}

TEST(UtilRandom, FillTakesEightLittleEndianBytesPerDraw) {
    Mt19937Seed(99);
    const uint64_t d1 = Mt19937Next();
    const uint64_t d2 = Mt19937Next();
    // The two draws above used up the start of the sequence; seeding again lets the fill begin at
    // the same place.
    Mt19937Seed(99);
    uint8_t buffer[11];
    // Eleven bytes need two draws: all eight bytes of d1, then the three lowest of d2.
    FillPseudoRandom(buffer, sizeof(buffer));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], static_cast<uint8_t>(d1 >> (8 * i))) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(buffer[8 + i], static_cast<uint8_t>(d2 >> (8 * i))) << i;
}

TEST(UtilRandom, ConcurrentDrawsAreDistinct) {
    Mt19937Seed(7);
    std::vector<uint64_t> draws[4];
    std::vector<std::thread> threads;
    // Each thread appends to its own vector, so the generator is the one thing they share. Four
    // threads with 2000 draws each must leave 8000 different values in the set.
    for (auto& d : draws) {
        threads.emplace_back([&d] {
            for (int i = 0; i < 2000; ++i) d.push_back(Mt19937Next());
        });
    }
    for (auto& t : threads) t.join();
    std::set<uint64_t> all;
    for (auto& d : draws) all.insert(d.begin(), d.end());
    // A torn state would repeat draws.
    EXPECT_EQ(all.size(), 8000u);
}

TEST(UtilRandom, SecureBytesComeFromTheSystem) {
    uint8_t a[32] = {};
    uint8_t b[32] = {};
    ASSERT_TRUE(FillSecureRandom(a, sizeof(a)));
    ASSERT_TRUE(FillSecureRandom(b, sizeof(b)));
    // Two random blocks of 32 bytes match with a chance of 1 in 2^256, so equality means that the
    // buffers were not filled.
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    SeedRandom();
}

TEST(UtilSort, SortsAndSearches) {
    std::vector<std::vector<int>> inputs = {
        {},
        {1},
        {2, 1},
        {5, 3, 9, 1, 7, 2},
        {3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
        {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, -1, -2},
    };
    std::vector<int> large;
    // The remainder repeats after 1013 steps, so 5000 values hold many duplicates, and taking away
    // 500 spreads them from -500 to 512.
    for (int i = 0; i < 5000; ++i) large.push_back((i * 7919) % 1013 - 500);
    inputs.push_back(large);
    // Iterates by value, because the sort changes v; the first input is empty, and its data() may
    // be null.
    for (auto v : inputs) {
        std::vector<int> want = v;
        std::sort(want.begin(), want.end());
        SortElements(v.data(), v.size(), sizeof(int), CompareInts);
        EXPECT_EQ(v, want);
    }
    const int sorted[] = {1, 3, 3, 7};
    const struct {
        int key;
        // Index of the match, or the bitwise complement of the place where the key would be
        // inserted. 5 belongs at index 3, which gives ~3 = -4. The complement keeps a miss at
        // index 0, which is -1, apart from a hit there. Of the two 3s, the first is expected.
        int64_t want;
    } searches[] = {{5, ~int64_t{3}}, {3, 1}, {0, ~int64_t{0}}, {9, ~int64_t{4}}, {1, 0}};
    for (const auto& s : searches) {
        EXPECT_EQ(BinarySearch(sorted, 4, sizeof(int), &s.key, CompareInts), s.want) << s.key;
    }
    EXPECT_EQ(BinarySearch(sorted, 0, sizeof(int), &sorted[0], CompareInts), ~int64_t{0});
}

TEST(UtilBytes, Helpers) {
    const uint8_t in[] = {0x01, 0xF0, 0xA5};
    uint8_t out[3] = {};
    // Reverses the order of the bits in each byte: 0x01 becomes 0x80 and 0xF0 becomes 0x0F, while
    // 0xA5 reads the same both ways.
    TranslateBytes(out, in, 3);
    EXPECT_EQ(out[0], 0x80);
    EXPECT_EQ(out[1], 0x0F);
    EXPECT_EQ(out[2], 0xA5);

    char buffer[8];
    // Returns the address just past the last byte copied, so that copies can be chained; no
    // terminator is written.
    char* end = static_cast<char*>(MemCopyEnd(buffer, "abc", 3));
    EXPECT_EQ(end, buffer + 3);

    const char x[] = "xxab";
    const char y[] = "yyab";
    // Both pointers stand at the end of the region and the comparison walks backwards. The last
    // two bytes agree; with four, it reaches the differing 'x' and 'y'.
    EXPECT_EQ(ReverseMemCmp(x + 4, y + 4, 2), 0);
    EXPECT_EQ(ReverseMemCmp(x + 4, y + 4, 4), 'x' - 'y');

    size_t position = 99;
    EXPECT_EQ(CompareWithIndex("abcd", "abxd", &position), 'c' - 'x');
    EXPECT_EQ(position, 2u);
    // 0 does not mean equal texts here: the comparison ends where "ab" ends, and position holds
    // that index.
    EXPECT_EQ(CompareWithIndex("ab", "abc", &position), 0);
    EXPECT_EQ(position, 2u);

    // The literal is split because a hex escape takes in all hex digits that follow, so "\x01b"
    // would be read as one character.
    char* printable = CopyPrintable(
        "a\x01"
        "b\n",
        4, '.');
    EXPECT_STREQ(printable, "a.b.");
    // The copy comes from new[], so it must not go to free.
    delete[] printable;

    uint32_t record[3] = {7, 7, 7};
    // Writes the record's size, 12, into its first field and clears the rest; the 7s make a field
    // left alone visible.
    InitSizedRecord(record, sizeof(record));
    EXPECT_EQ(record[0], sizeof(record));
    EXPECT_EQ(record[1], 0u);
    EXPECT_EQ(record[2], 0u);
}

TEST(UtilTexts, UrlEncoding) {
    EXPECT_EQ(UrlEncodeUnreserved(std::string("a b/~")), "a%20b%2F~");
    EXPECT_EQ(UrlEncodeUnreserved("A-z.0_\xC3\xA9"), "A-z.0_%C3%A9");
    // The explicit length carries a NUL that would otherwise end the text at once.
    EXPECT_EQ(UrlEncodeUnreserved("\0x", 2), "%00x");
    const struct {
        const char* in;
        // Unlike UrlDecode, this decoder leaves '+' alone, keeps "%zz" as text, and returns a
        // decoded NUL as an ordinary character.
        std::string want;
    } decodes[] = {
        {"a%2Fb%", "a/b%"}, {"a+b", "a+b"},   {"%41%62", "Ab"},
        {"%4", "%4"},       {"%zz1", "%zz1"}, {"%00", std::string(1, '\0')},
    };
    for (const auto& d : decodes) EXPECT_EQ(UrlPercentDecode(d.in), d.want) << d.in;
}

TEST(UtilTexts, CompactCounts) {
    const struct {
        uint64_t count;
        // Two leading digits, cut rather than rounded, then a power of ten: 12345 is 12E3 and
        // 999999 is 99E4. A zero as second digit moves into the exponent, so 100000 is 1E5, not
        // 10E4. A count of 1 is lifted to 1E3, but 0 stays plain.
        const char* want;
    } cases[] = {
        {0, "0"},        {1, "1E3"},      {1023, "1E3"},    {1024, "1E3"},         {5000, "5E3"},
        {12345, "12E3"}, {100000, "1E5"}, {999999, "99E4"}, {UINT64_MAX, "18E18"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatCompactCount(c.count), c.want) << c.count;
}

TEST(UtilTexts, ConfigConversions) {
    ByteVector bytes;
    // The result counts the bytes added, and new bytes go after those already there, as the check
    // after the next call shows.
    EXPECT_EQ(HexToByteVector("00aBff", bytes), 3u);
    EXPECT_EQ(bytes.ToString(), "00ABFF");
    {
        // An odd length is a caller error: still appends the last digit.
        ExpectSoftAssert odd("sync/util/util_helpers.cc");
        EXPECT_EQ(HexToByteVector("1", bytes), 0u);
    }
    EXPECT_EQ(bytes.ToString(), "00ABFF01");

    const struct {
        const char* in;
        // "true" in either letter case and a number other than 0 give true; "yes" does not.
        bool want;
    } bools[] = {{"TRUE", true}, {"true", true}, {"0", false},
                 {"2", true},    {"yes", false}, {"", false}};
    for (const auto& b : bools) EXPECT_EQ(StrToBool(b.in), b.want) << b.in;

    bool ok = false;
    EXPECT_DOUBLE_EQ(StrToDouble("2.5", &ok), 2.5);
    EXPECT_TRUE(ok);
    EXPECT_EQ(StrToDouble("pear", &ok), 0);
    EXPECT_FALSE(ok);
    // The value is too large for a double, which counts as a failure. 0 is also a valid number, so
    // ok decides.
    EXPECT_EQ(StrToDouble("1e999", &ok), 0);
    EXPECT_FALSE(ok);

    const struct {
        const char* in;
        std::string host;
        // 0 when the port is absent, not a number or above 65535. The split is at the last colon,
        // so "a:b:c" gives host "a:b" and no port, while brackets keep the colons of an IPv6 host
        // together and are removed.
        uint16_t port;
    } splits[] = {
        {"example:80", "example", 80},
        {"host", "host", 0},
        {"host:abc", "host", 0},
        {"host:", "host", 0},
        {"a:b:c", "a:b", 0},
        {":80", "", 80},
        {"", "", 0},
        {"[::1]:8888", "::1", 8888},
        {"[::1]", "::1", 0},
        // Unbracketed IPv6 text splits at its last colon.
        {"::1", ":", 1},
        {"a.example:65535", "a.example", 65535},
        {"a.example:65536", "a.example", 0},
    };
    for (const auto& s : splits) {
        EXPECT_EQ(SplitHostPort(s.in), std::make_pair(s.host, s.port)) << s.in;
    }
    ExpectSoftAssert misplaced("sync/util/util_helpers.cc");
    // Text between the bracket and the colon is reported, yet host and port are still returned.
    EXPECT_EQ(SplitHostPort("[::1]x:5"), std::make_pair(std::string("::1"), uint16_t{5}));
}

TEST(UtilThreads, StartsFunctionsAndDetachedThreads) {
    ThreadHandle handle;
    handle.Init(nullptr);
    std::atomic<int> ran{0};
    // The lambda refers to a local variable, so the join has to come before the test returns.
    ASSERT_TRUE(ThreadHandleStartFunction(handle, [&ran] { ran = 5; }));
    handle.Join();
    EXPECT_EQ(ran.load(), 5);

    // Static, because a detached thread cannot be joined and might still write after this function
    // has returned.
    static std::atomic<bool> detached_ran{false};
    pthread_t thread;
    ASSERT_EQ(StartDetachedThread(
                  [](void* arg) -> void* {
                      static_cast<std::atomic<bool>*>(arg)->store(true);
                      return nullptr;
                  },
                  &detached_ran, &thread),
              0);
    // Waits in steps of a millisecond, up to about two seconds, instead of hanging if the thread
    // never runs.
    for (int i = 0; i < 2000 && !detached_ran; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(detached_ran.load());
    InitCpuSocketAffinity();
    InitCpuSocketAffinity();
}

TEST(ThreadLocalState, SlotsPerThread) {
    // A new thread guarantees a record that no earlier test has filled.
    std::thread([] {
        ThreadLocalState* state = GetThreadLocalState();
        EXPECT_EQ(state->strfmt_text, nullptr);
        EXPECT_EQ(state->text, nullptr);
        EXPECT_EQ(state->strfmt_result, nullptr);
        EXPECT_EQ(state->wide, nullptr);
        EXPECT_EQ(state->multibyte, nullptr);
        EXPECT_EQ(state->copy_length, 0);
        EXPECT_EQ(state->copy_pointer, nullptr);
        EXPECT_EQ(GetThreadLocalState(), state);
        // The sanitizer's leak check catches a first text that is not freed.
        char* first = Strfmt_SetThreadLocal(strdup("one"));
        EXPECT_EQ(state->strfmt_text, first);
        // The setter keeps the pointer it is given and frees the one it replaces, so first must
        // not be read after this call.
        char* second = Strfmt_SetThreadLocal(strdup("two"));
        EXPECT_STREQ(state->strfmt_text, "two");
        EXPECT_EQ(second, state->strfmt_text);
        SetThreadLocalText(strdup("text"));
        EXPECT_STREQ(state->text, "text");
        EXPECT_STREQ(ThreadLocalToMultibyte(L"wide"), "wide");
        EXPECT_STREQ(ThreadLocalToWide("narrow"), L"narrow");
    }).join();
    EXPECT_EQ(GetMaxStackAlloc(), 500000u);
}

TEST(ThreadLocalState, ScratchCopiesShowInTheRecordAndTakeLongTexts) {
    ThreadLocalState* state = GetThreadLocalState();
    {
        ThreadScratchCopy copy("1.2.3.4:80");
        EXPECT_STREQ(copy.data(), "1.2.3.4:80");
        // The length includes the terminator: 10 characters and one more.
        EXPECT_EQ(state->copy_length, 11);
        EXPECT_EQ(state->copy_pointer, copy.data());
        copy.data()[0] = 'x';
        // A text at or above half the scratch bound no longer ends the process.
        const std::string big(300000, 'a');
        // 300000 is above half of the 500000 bound. While this copy lives, the record describes it
        // instead of the outer one.
        ThreadScratchCopy inner(big.c_str());
        EXPECT_EQ(inner.size(), big.size());
        EXPECT_EQ(state->copy_length, 300001);
    }
    EXPECT_EQ(state->copy_length, 0);
    EXPECT_EQ(state->copy_pointer, nullptr);
}
