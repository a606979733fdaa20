// The stop signals reach the program through its waiting thread whatever
// the other threads wait on, a second one of a kind ends the process as its
// default does, and a program it starts inherits none of its blocked or
// ignored signals. Each case runs in a process of its own: the mask, the
// dispositions and the waiting thread are the process's.
#include "sync/util/posix/stop_signals.h"

#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace {

sem_t g_stop_heard;
std::atomic<int> g_stops_heard_mask{0};

void HearStop(int signal_number) {
    g_stops_heard_mask.fetch_or(1 << signal_number);
    sem_post(&g_stop_heard);
}

// False when no stop came within a minute.
bool WaitForHeardStop() {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 60;
    while (sem_timedwait(&g_stop_heard, &deadline) != 0)
        if (errno != EINTR) return false;
    return true;
}

// Exit codes of the case below: which step did not hold.
enum StopCaseStep : int {
    kFirstStopNotHeard = 3,
    kSecondKindNotHeard = 4,
    kSecondOfAKindDidNotEnd = 5,
};

// The main thread waits for a lock another thread holds for good, as a
// start waits for the core lock a long adding of folders holds.
[[noreturn]] void StopWhileTheMainThreadWaitsForAHeldLock() {
    sem_init(&g_stop_heard, 0, 0);
    BlockStopSignals();
    if (!StartStopSignalThread(HearStop)) _exit(2);
    std::mutex held;
    held.lock();
    std::thread([] {
        kill(getpid(), SIGTERM);
        if (!WaitForHeardStop()) _exit(kFirstStopNotHeard);
        kill(getpid(), SIGINT);
        if (!WaitForHeardStop()) _exit(kSecondKindNotHeard);
        if (g_stops_heard_mask.load() != ((1 << SIGTERM) | (1 << SIGINT)))
            _exit(kSecondKindNotHeard);
        // A second SIGTERM ends the process as the signal's default does.
        kill(getpid(), SIGTERM);
        sleep(60);
        _exit(kSecondOfAKindDidNotEnd);
    }).detach();
    held.lock();
    _exit(1);
}

TEST(StopSignalsDeathTest, TheWaitingThreadHearsStopsWhileTheMainThreadWaitsForALock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StopWhileTheMainThreadWaitsForAHeldLock(), testing::KilledBySignal(SIGTERM), "");
}

// What the shell the way under test starts finds it was given: exit 0 when
// nothing is blocked and none of the signals this program ignores or takes
// is ignored. The shell reads its own status line before it runs anything.
constexpr char kChildSignalCheck[] =
    "blocked=$(sed -n 's/^SigBlk:\\t*//p' /proc/$$/status); "
    "ignored=$(sed -n 's/^SigIgn:\\t*//p' /proc/$$/status); "
    "[ \"$blocked\" = 0000000000000000 ] || exit 10; "
    // SIGHUP 1, SIGINT 2, SIGPIPE 13, SIGTERM 15.
    "[ $(( 0x$ignored & 0x5003 )) -eq 0 ] || exit 11; exit 0";

// As the program runs: the stop signals blocked, SIGHUP ignored.
void TakeTheProgramsSignals() {
    BlockStopSignals();
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

[[noreturn]] void SpawnTheCheck() {
    TakeTheProgramsSignals();
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (SetChildSignalsToDefault(&attributes, POSIX_SPAWN_SETSID) != 0) _exit(2);
    const char* argv[] = {"/bin/sh", "-c", kChildSignalCheck, nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], nullptr, &attributes, const_cast<char**>(argv), environ) != 0)
        _exit(3);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) _exit(4);
    // The flags asked for beside the signals' are kept: a session of its own.
    _exit(WEXITSTATUS(status));
}

[[noreturn]] void ExecTheCheck() {
    TakeTheProgramsSignals();
    ResetSignalsBeforeExec();
    execl("/bin/sh", "sh", "-c", kChildSignalCheck, static_cast<char*>(nullptr));
    _exit(3);
}

TEST(StopSignalsDeathTest, AProgramStartedOrExecutedGetsNoBlockedOrIgnoredSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(SpawnTheCheck(), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(ExecTheCheck(), testing::ExitedWithCode(0), "");
}

// Without the reset a spawned child keeps what this process blocks and
// ignores: the check above would see it.
[[noreturn]] void SpawnTheCheckAsIs() {
    TakeTheProgramsSignals();
    const char* argv[] = {"/bin/sh", "-c", kChildSignalCheck, nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        _exit(3);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) _exit(4);
    _exit(WEXITSTATUS(status));
}

TEST(StopSignalsDeathTest, TheCheckSeesASpawnWithoutTheReset) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(SpawnTheCheckAsIs(), testing::ExitedWithCode(10), "");
}

}  // namespace
