/*
 * Exercises the platform layer against the running system: clocks, threads, random data, the time
 * zone, paths, file writes and size limits. Thread tests call Init on a ThreadHandle, start a
 * function or an AlertableThread on it, and end with Join or Stop before the locals the thread
 * uses go out of scope. The time zone, umask and file size limit belong to the whole process, so
 * the tests that change them put them back for those that follow.
 */
#include "sync/util/posix/thrsync_posix.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "sync/util/util_helpers.h"
#include "tests/support/temp_folder.h"

namespace {

// A path that stat cannot query, such as a missing one, counts as no directory.
bool IsDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(ThrsyncPosixTest, TickCountsAreMonotonicAndShareOneBase) {
    uint64_t t1 = GetTickCount();
    uint64_t us1 = GetMicroseconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t t2 = GetTickCount64();
    uint64_t us2 = GetMicroseconds();
    // One millisecond of slack allows for rounding. There is no upper bound, since a busy machine
    // may sleep far longer than asked.
    EXPECT_GE(t2 - t1, 19u);
    EXPECT_GE(us2 - us1, 19000u);
    // Same base: a millisecond reading lies between the microsecond readings
    // taken around it, divided down.
    for (int i = 0; i < 100; ++i) {
        const uint64_t before = GetMicroseconds();
        const uint64_t ms = GetTickCount();
        const uint64_t after = GetMicroseconds();
        // Readings of 5999 and 6001 around the call, for example, allow 5 or 6.
        ASSERT_LE(before / 1000, ms);
        ASSERT_LE(ms, after / 1000);
    }
}

// Carries the thread's findings back to the test. Both flags start false, so a function that never
// ran fails the checks.
struct StartProbe {
    ThreadHandle* handle;
    std::atomic<bool> saw_running{false};
    std::atomic<bool> saw_thread{false};
};

void* ProbeStart(void* raw) {
    auto* probe = static_cast<StartProbe*>(raw);
    // The record must be complete before the function runs.
    probe->saw_running = probe->handle->running;
    // A new thread can run before pthread_create has stored its id for the creator, so this
    // catches a handle filled in too late.
    probe->saw_thread = pthread_equal(probe->handle->GetThread(), pthread_self()) != 0;
    return nullptr;
}

TEST(ThrsyncPosixTest, StartedFunctionSeesItsCompleteHandle) {
    // Repeated because a mistake in the start order shows only under some thread schedules.
    for (int i = 0; i < 20; ++i) {
        ThreadHandle handle;
        handle.Init(nullptr);
        StartProbe probe{&handle};
        pthread_t id{};
        EXPECT_TRUE(handle.Start(ProbeStart, &probe, &id));
        EXPECT_TRUE(pthread_equal(id, handle.GetThread()));
        // The thread writes to probe until it returns, so the join must come before the flags are
        // read and probe goes out of scope.
        handle.Join();
        EXPECT_TRUE(probe.saw_running);
        EXPECT_TRUE(probe.saw_thread);
        EXPECT_FALSE(handle.running);
        EXPECT_FALSE(handle.keepRunning);
    }
}

// The callback receives only the handle, which leaves no place for a test's own counter; hence a
// global, reset by the test.
int g_alerts = 0;
void CountAlert(ThreadHandle*) {
    ++g_alerts;
}

// Ends only when keepRunning is cleared, so Join has to clear it before waiting or it would wait
// forever.
void* SpinUntilJoined(void* raw) {
    auto* handle = static_cast<ThreadHandle*>(raw);
    while (handle->keepRunning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return nullptr;
}

TEST(ThrsyncPosixTest, AlertOnlyWhileRunning) {
    g_alerts = 0;
    ThreadHandle handle;
    handle.Init(CountAlert);
    // Not started yet, so the callback must not be called; the same holds after the join below.
    handle.Alert();
    EXPECT_EQ(g_alerts, 0);
    handle.Start(SpinUntilJoined, &handle);
    handle.Alert();
    EXPECT_EQ(g_alerts, 1);
    handle.Join();
    handle.Alert();
    EXPECT_EQ(g_alerts, 1);
    handle.Join();  // joining an idle handle only clears the flag
}

TEST(ThrsyncPosixTest, RandomBytesVary) {
    unsigned char a[32] = {}, b[32] = {};
    EXPECT_EQ(GetRandomBytes(a, sizeof a), 32u);
    EXPECT_EQ(GetRandomBytes(b, sizeof b), 32u);
    // Two honest draws of 32 bytes agree with a chance of 1 in 2^256.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

// The seconds since the local midnight follow the time zone: POSIX zone
// texts with fixed offsets make the expected value plain arithmetic on the
// Unix time.
TEST(ThrsyncPosixTest, LocalSecondsOfDayFollowTheTimeZone) {
    const char* saved = getenv("TZ");
    // Copied because the text from getenv may not survive the setenv calls below. The empty
    // optional keeps an unset TZ apart from an empty one.
    const std::optional<std::string> saved_zone =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    // POSIX zone texts count hours west of UTC, so their sign is the reverse of offset: XST-5 lies
    // 5 hours east, and YST+3:30 is -12600 seconds.
    struct Case {
        const char* zone;
        int64_t offset;  // seconds east of UTC
    } cases[] = {{"UTC0", 0}, {"XST-5", 5 * 3600}, {"YST+3:30", -(3 * 3600 + 1800)}};
    auto local_seconds = [](time_t now, int64_t offset) {
        // The remainder of a negative number is negative in C++, so a day is added and the
        // remainder taken again. Time 0 at offset -12600 gives 73800, or 20:30 of the previous
        // day.
        return static_cast<int32_t>(((static_cast<int64_t>(now) + offset) % 86400 + 86400) % 86400);
    };
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        // Makes the C library read the changed TZ again.
        tzset();
        const time_t before = time(nullptr);
        const int32_t got = GetLocalSecondsOfDay();
        const time_t after = time(nullptr);
        // The second may turn (and the day with it) during the call.
        EXPECT_TRUE(got == local_seconds(before, c.offset) || got == local_seconds(after, c.offset))
            << c.zone << ": " << got;
    }
    if (saved_zone) {
        setenv("TZ", saved_zone->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(ThrsyncPosixTest, CreateDirectoriesOnlyForComponentsFollowedBySlash) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::string root = folder.path();
    // The last component has no slash after it, so c is not created; a file's path can thus be
    // passed to prepare its parent folders.
    EXPECT_TRUE(CreateDirectoriesForPath((root + "/a/b/c").c_str()));
    EXPECT_TRUE(IsDirectory(root + "/a/b"));
    EXPECT_FALSE(IsDirectory(root + "/a/b/c"));
    EXPECT_TRUE(CreateDirectoriesForPath((root + "/a/b/c/").c_str()));
    EXPECT_TRUE(IsDirectory(root + "/a/b/c"));
    EXPECT_TRUE(CreateDirectoriesForPath("cloud:bucket/x/"));

    // A file in the way is a failure.
    std::string blocker = root + "/file";
    fclose(fopen(blocker.c_str(), "w"));
    EXPECT_FALSE(CreateDirectoriesForPath((blocker + "/sub/").c_str()));
}

TEST(ThrsyncPosixTest, AbsolutePaths) {
    // The cloud: prefix counts as absolute only with its colon, so cloudy/x stays relative.
    struct Case {
        const char* path;
        bool absolute;
    } cases[] = {{"/x", true}, {"cloud:b/k", true}, {"x/y", false},
                 {"", false},  {nullptr, false},    {"cloudy/x", false}};
    for (const auto& c : cases)
        EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << (c.path ? c.path : "null");
}

TEST(ThrsyncPosixTest, WriteAllWritesEverything) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Five bytes fit in the pipe's buffer, so the write finishes though nobody is reading yet.
    EXPECT_EQ(WriteAll(fds[1], "hello", 5), 0);
    char buffer[8] = {};
    EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 5);
    close(fds[0]);
    close(fds[1]);
    // Failure is reported as the errno value itself, where success gives 0.
    EXPECT_EQ(WriteAll(fds[1], "x", 1), EBADF);
}

TEST(ThrsyncPosixTest, MmapAllocGivesWritableMemory) {
    MmapAlloc alloc;
    auto* p = static_cast<char*>(alloc.Alloc(1 << 20));
    ASSERT_NE(p, nullptr);
    // Touching the first and last byte shows that the whole range is mapped and writable.
    p[0] = 1;
    p[(1 << 20) - 1] = 2;
    alloc.Free(p, 1 << 20);
    EXPECT_GT(GetMaxFileSize("/tmp"), 0xFFFFFFFFull);
}

// Makes one pass for each return from the wait. The wait has no time limit, so Run can end only if
// stop_ is set and the event also wakes it.
class CountingThread : public AlertableThread {
public:
    int Run() override {
        while (!stop_) {
            passes++;
            WaitForEvent(event_, kWaitForever);
        }
        return 7;
    }
    // Atomic because the test polls it while the thread runs.
    std::atomic<int> passes{0};
};

TEST(ThrsyncPosixTest, AlertableThreadStopsPromptly) {
    CountingThread thread;
    ThreadHandle handle;
    handle.Init(nullptr);
    thread.Stop(&handle);  // never started: nothing happens
    thread.Start(&handle);
    while (thread.passes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    thread.Wake();
    auto start = std::chrono::steady_clock::now();
    // The thread may be deep in its unlimited wait, so Stop must wake it as well as set the flag.
    // The five seconds are a generous bound for slow machines.
    thread.Stop(&handle);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(handle.running);
    thread.Stop(&handle);  // a second stop is harmless
}

}  // namespace

namespace {

TEST(ThrsyncPosixTest, RandomSeedGivesFreshSequences) {
    EXPECT_TRUE(InitRandomSeed());
    uint64_t a[4];
    for (auto& x : a) x = Mt19937Next();
    // A seed that repeated would replay the same four numbers and make the arrays equal.
    EXPECT_TRUE(InitRandomSeed());
    uint64_t b[4];
    for (auto& x : b) x = Mt19937Next();
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

TEST(ThrsyncPosixTest, WriteFileAllAtReplacesTheFile) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::string path = folder.Path("f");
    ASSERT_TRUE(WriteFileAllAt(path.c_str(), "first content", 13));
    // Shorter than the first content, so any bytes left from the earlier write would show in the
    // count read.
    ASSERT_TRUE(WriteFileAllAt(path.c_str(), "abc", 3));
    // Zero filled, so the three bytes read form a terminated string for the comparison.
    char buffer[32] = {};
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(buffer, 1, sizeof buffer, f), 3u);
    fclose(f);
    EXPECT_STREQ(buffer, "abc");
    // umask can only be read by setting it, so it is set to 0 and restored at once.
    mode_t mask = umask(0);
    umask(mask);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // With a mask of 022, for example, the file gets mode 0644.
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);
    // A missing parent folder is a failure; it is not created on the way.
    EXPECT_FALSE(WriteFileAllAt(folder.Path("missing/f").c_str(), "x", 1));
}

}  // namespace

namespace {

TEST(ThrsyncPosixTest, MaxFileSizeFollowsTheSoftLimit) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit lowered = saved;
    lowered.rlim_cur = rlim_t{1} << 40;
    // A soft limit may not exceed the hard one, so with a lower hard limit setrlimit would refuse
    // the probe value.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < lowered.rlim_cur) {
        GTEST_SKIP() << "hard file size limit below the probe";
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    uint64_t limited = GetMaxFileSize("/tmp");
    // Restored before the result is checked, so the lowered limit covers only the one call.
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(limited, uint64_t{1} << 40);
    // A path that cannot be queried gives the unlimited value.
    EXPECT_EQ(GetMaxFileSize("/no/such/path/anywhere"), 0xFFFFFFFFFFFFFFFEull);
}

}  // namespace
