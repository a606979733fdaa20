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

    std::thread other([] { ExitStatus::Set(0, ""); });
    other.join();
    EXPECT_EQ(ExitStatus::GetCode(), 0);
    EXPECT_EQ(ExitStatus::GetMessage(), "");
}

TEST(ExitStatusTest, MainWindowNameIsFixed) { EXPECT_STREQ(kMainWindowName, "MY_SYNC"); }

}  // namespace
