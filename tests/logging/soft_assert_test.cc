// The logger's soft assertion hook, and what the test programs build on it: a
// failed soft assertion fails the running test unless the test expects it.
#include "tests/support/soft_assert.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"

namespace {

using testing::HasSubstr;

// A hook can be called from several threads at once, so entries are pushed under the mutex. The
// test itself clears and reads the list without it, at points where none of its own workers is
// running.
std::mutex g_heard_mutex;
std::vector<std::pair<std::string, int>> g_heard;

void Hear(const char* path, int line) {
    std::lock_guard<std::mutex> lock(g_heard_mutex);
    g_heard.emplace_back(path, line);
}

TEST(SoftAssertHook, HearsEveryFailureWithItsPlaceOnAnyThreadWithoutALog) {
    DebugOptions::Create();
    // The log is closed so that what Hear receives cannot depend on an open one. InitLogFile
    // further down sets it up again once the former hook is back.
    GetProcessLog().Close();
    g_heard.clear();
    SoftAssertHook previous = SetSoftAssertHook(&Hear);
    ASSERT_NE(previous, nullptr);  // the test program's own
    SOFT_ASSERT(1 + 1 == 2);
    // Taken one line above the assertion, so nothing may be put between the two: the expected
    // entry is this number with __FILE__.
    const int line = __LINE__ + 1;
    SOFT_ASSERT(1 + 1 == 3);
    std::thread([] { LogAssertFailed("other/place.cc", 12); }).join();
    // Setting a hook returns the one it replaces. That both proves Hear was still installed and
    // puts the test program's own hook back before the results are compared.
    EXPECT_EQ(SetSoftAssertHook(previous), &Hear);
    InitLogFile();
    EXPECT_EQ(g_heard,
              (std::vector<std::pair<std::string, int>>{{__FILE__, line}, {"other/place.cc", 12}}));
}

TEST(SoftAssertHook, WithoutAHookAFailureOnlyLogs) {
    DebugOptions::Create();
    InitLogFile();
    // The test program's own hook has to be out of the way here: it would count the failure below
    // as unexpected and fail this test. It is put back before the expectation runs.
    SoftAssertHook previous = SetSoftAssertHook(nullptr);
    testing::internal::CaptureStderr();
    LogAssertFailed("some/file.cc", 9);
    std::string out = testing::internal::GetCapturedStderr();
    SetSoftAssertHook(previous);
    EXPECT_THAT(out, HasSubstr("assert failed some/file.cc:9"));
}

TEST(ExpectSoftAssert, CountsTheFailuresOfEveryThreadFromItsFile) {
    ExpectSoftAssert expected("tests/logging/soft_assert_test.cc");
    const int line = __LINE__ + 1;
    // Lambda and assertion share one line because the line number expected below is computed from
    // the line before it.
    std::thread([] { SOFT_ASSERT(false); }).join();
    EXPECT_EQ(expected.count(), 1);
    EXPECT_EQ(expected.last_line(), line);
    SOFT_ASSERT(false);
    EXPECT_EQ(expected.count(), 2);
}

// An empty name matches every file, and part of a path is enough for a match. Of the two failures
// below, the first goes to `inner` and stops there. The second matches `other_file`, which is off,
// so it passes on to `outer`, the next guard that fits.
TEST(ExpectSoftAssert, InnermostMatchingGuardCounts) {
    ExpectSoftAssert outer("");
    {
        ExpectSoftAssert inner("soft_assert_test.cc");
        ExpectSoftAssert other_file("sync/util/elsewhere.cc", false);
        SOFT_ASSERT(false);
        EXPECT_EQ(inner.count(), 1);
        LogAssertFailed("sync/util/elsewhere.cc", 5);  // the off guard takes nothing
        EXPECT_EQ(inner.count(), 1);
    }
    // One and not two: the failure `inner` counted was not passed outwards as well.
    EXPECT_EQ(outer.count(), 1);
}

// Failures reported while `body` runs, intercepted so they do not fail this
// test.
template <typename Body>
std::vector<testing::TestPartResult> FailuresOf(Body body) {
    // The reporter puts the former one back when its block ends, so the results are read after
    // that. Failures are intercepted on the current thread alone, hence `body` must report on the
    // thread that called it.
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter intercept(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        body();
    }
    std::vector<testing::TestPartResult> failures;
    for (int i = 0; i < results.size(); ++i) failures.push_back(results.GetTestPartResult(i));
    return failures;
}

TEST(SoftAssertReport, AnUnexpectedFailureFailsTheTestAtItsPlace) {
    int line = 0;
    std::thread([&line] {
        line = __LINE__ + 1;  // the assertion's own line
        SOFT_ASSERT(false);
    }).join();
    // The join above comes first for two reasons: `line` is written by the worker, and the failure
    // must be on record before it is asked for.
    const auto failures = FailuresOf([] { ReportUnexpectedSoftAsserts(); });
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].nonfatally_failed());
    EXPECT_STREQ(failures[0].file_name(), __FILE__);
    EXPECT_EQ(failures[0].line_number(), line);
    EXPECT_THAT(failures[0].message(), HasSubstr("soft assertion failed on another thread"));
    // Reported once.
    EXPECT_TRUE(FailuresOf([] { ReportUnexpectedSoftAsserts(); }).empty());
}

TEST(SoftAssertReport, AGuardThatSawNoneFailsTheTestWhereItWasMade) {
    int guard_line = 0;
    const auto failures = FailuresOf([&guard_line] {
        {
            guard_line = __LINE__ + 1;
            ExpectSoftAssert elsewhere("sync/util/elsewhere.cc");
            LogAssertFailed("sync/util/other.cc", 21);  // not the guard's file
        }
        ReportUnexpectedSoftAsserts();
    });
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].line_number(), guard_line);
    EXPECT_THAT(failures[0].message(),
                HasSubstr("expected a soft assertion in sync/util/elsewhere.cc to fail, none did"));
    EXPECT_STREQ(failures[1].file_name(), "sync/util/other.cc");
    EXPECT_EQ(failures[1].line_number(), 21);
    EXPECT_THAT(failures[1].message(), HasSubstr("soft assertion failed"));
}

// ---- the whole path, in a child run of this program ----
//
// The planted tests exist only in a child started with kPlantVariable set:
// they fail on purpose, which only the parent's checks of the child's output
// may see.

constexpr char kPlantVariable[] = "VUDI_PLANT_SOFT_ASSERT_TESTS";

class Planted : public testing::Test {
public:
    explicit Planted(void (*body)()) : body_(body) {}
    void TestBody() override { body_(); }

private:
    void (*body_)();
};

// The lambda's return type is spelled out because GoogleTest takes the fixture class from it, and
// all tests of one suite must have the same. GoogleTest owns the object the lambda makes.
void Plant(const char* name, void (*body)()) {
    testing::RegisterTest("SoftAssertPlanted", name, nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> testing::Test* { return new Planted(body); });
}

// Runs during static initialisation, before main, because tests have to be registered before
// RUN_ALL_TESTS. Without the variable nothing is registered and the value is false.
const bool kPlanted = [] {
    if (getenv(kPlantVariable) == nullptr) return false;
    Plant("FiresOnTheTestThread", [] { SOFT_ASSERT(2 + 2 == 5); });
    Plant("FiresOnAWorkerThread", [] { std::thread([] { SOFT_ASSERT(2 + 2 == 5); }).join(); });
    Plant("ExpectsWhatFires", [] {
        ExpectSoftAssert expected("soft_assert_test.cc");
        std::thread([] { SOFT_ASSERT(2 + 2 == 5); }).join();
    });
    Plant("ExpectsButNoneFires", [] { ExpectSoftAssert expected("soft_assert_test.cc"); });
    Plant("FiresNothing", [] { SOFT_ASSERT(2 + 2 == 4); });
    return true;
}();

// Runs this program's planted tests alone and returns the exit status and
// the output.
std::pair<int, std::string> RunPlanted() {
    char program[PATH_MAX];
    // readlink writes no terminating zero, so one byte is kept back for it.
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0) return {-1, "this program's path is unreadable"};
    program[length] = '\0';
    // Unsharded, so the child runs every planted test.
    const std::string command = std::string("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX ")
                                    .append(kPlantVariable)
                                    .append("=1 '")
                                    .append(program)
                                    .append("' --gtest_filter='SoftAssertPlanted.*'")
                                    .append(" --gtest_color=no 2>&1");
    // The child's stderr is merged into the pipe, and colour is off so that a result tag and the
    // test name after it stand in the output as one unbroken text.
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return {-1, "popen failed"};
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, child)) > 0) out.append(buffer, got);
    const int status = pclose(child);
    // A child that did not exit by itself gives -1, which cannot be mistaken for the status 1
    // GoogleTest programs return after a failed test.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(SoftAssertInAChild, AnUnexpectedFailureFailsItsTestAndTheProgram) {
    ASSERT_FALSE(kPlanted);  // the planted tests never run in this process
    const auto [status, out] = RunPlanted();
    EXPECT_EQ(status, 1) << out;
    const struct {
        const char* test;
        bool fails;
    } cases[] = {
        {"FiresOnTheTestThread", true}, {"FiresOnAWorkerThread", true}, {"ExpectsWhatFires", false},
        {"ExpectsButNoneFires", true},  {"FiresNothing", false},
    };
    for (const auto& c : cases) {
        const std::string name = std::string("SoftAssertPlanted.").append(c.test);
        EXPECT_THAT(
            out, HasSubstr(std::string(c.fails ? "[  FAILED  ] " : "[       OK ] ").append(name)))
            << out;
    }
    EXPECT_THAT(out, HasSubstr("soft_assert_test.cc"));
    EXPECT_THAT(out, HasSubstr("soft assertion failed on another thread"));
    EXPECT_THAT(out,
                HasSubstr("expected a soft assertion in soft_assert_test.cc to fail, none did"));
}

}  // namespace
