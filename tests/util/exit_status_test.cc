/*
 * Exercises an exit code and message held in process-wide static state, where Set replaces both
 * and SetFailure takes effect over code 0 but leaves an earlier nonzero code and message alone.
 */
#include "sync/util/exit_status.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(ExitStatusTest, KeepsTheLastCodeAndACopyOfItsMessage) {
    std::string reason = "restart requested";
    ExitStatus::Set(ExitStatus::kRestartCode, reason);
    reason = "changed by the caller afterwards";
    EXPECT_EQ(ExitStatus::GetCode(), 4);
    EXPECT_EQ(ExitStatus::GetMessage(), "restart requested");

    // The status is shared between threads, not kept per thread; the join makes the write finish
    // before the reads.
    std::thread other([] { ExitStatus::Set(0, ""); });
    other.join();
    EXPECT_EQ(ExitStatus::GetCode(), 0);
    EXPECT_EQ(ExitStatus::GetMessage(), "");
}

TEST(ExitStatusTest, AFailureWhileStoppingNeverHidesAnEarlierCode) {
    ExitStatus::Set(0, "");
    ExitStatus::SetFailure(1, "Can't save the settings file");
    EXPECT_EQ(ExitStatus::GetCode(), 1);
    EXPECT_EQ(ExitStatus::GetMessage(), "Can't save the settings file");
    // A second failure keeps the first cause.
    ExitStatus::SetFailure(1, "Can't save the state file");
    EXPECT_EQ(ExitStatus::GetMessage(), "Can't save the settings file");

    ExitStatus::Set(ExitStatus::kRestartCode, "restart requested");
    ExitStatus::SetFailure(1, "Can't save the settings file");
    EXPECT_EQ(ExitStatus::GetCode(), ExitStatus::kRestartCode);
    // Clears the shared state, which would otherwise carry the restart code into later tests.
    ExitStatus::Set(0, "");
}

}  // namespace
