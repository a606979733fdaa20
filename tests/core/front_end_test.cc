#include "sync/desktop/front_end.h"

#include <gtest/gtest.h>

#include <vector>

#include "sync/app/program_platform.h"
#include "sync/desktop/app_command.h"
#include "sync/desktop/linux_platform.h"
#include "sync/logging/pnlog.h"
#include "sync/util/exit_status.h"

namespace {

TEST(FrontEndTest, EndingTheApplicationRecordsTheStatusAndAsksTheLoopToShutDown) {
    DebugOptions::Create();
    TakePostedAppCommands();
    char name[] = "vudi";
    char* argv[] = {name, nullptr};
    MakeProgramPlatform(1, argv, nullptr)->TerminateApplication(4, "restart for the update");
    EXPECT_EQ(ExitStatus::GetCode(), 4);
    EXPECT_EQ(ExitStatus::GetMessage(), "restart for the update");
    std::vector<PostedAppCommand> posted = TakePostedAppCommands();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].command, 259u);
    ExitStatus::Set(0, "");
}

TEST(FrontEndTest, CommandsGoToTheLoopWhileItTakesThem) {
    TakePostedAppCommands();
    std::vector<uint32_t> taken;
    SetAppCommandSink([&](uint32_t command, void*) { taken.push_back(command); });
    PostAppCommand(260, nullptr);
    SetAppCommandSink(nullptr);
    PostAppCommand(262, nullptr);
    EXPECT_EQ(taken, std::vector<uint32_t>{260});
    std::vector<PostedAppCommand> recorded = TakePostedAppCommands();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].command, 262u);
}

}  // namespace
