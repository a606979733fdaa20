// The facts of the machine that a core reports (to a management server, in
// feedback, in its memory check) come from the platform services on its run
// context: a core given none has the null services and names no machine,
// and a core given its own reports exactly what those answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "sync/app/managed_client_host.h"
#include "sync/app/manager_feedback_host.h"
#include "sync/core/core_state.h"
#include "sync/core/run_context.h"
#include "sync/util/platform/platform_services.h"
#include "tests/core/own_core_fixture.h"

namespace {

// Answers names of a machine no test host has.
class NamedMachinePlatform : public NullPlatformServices {
public:
    std::string GetOSName() override { return "testos"; }
    std::string GetOSVersion() override { return "4.5"; }
    std::string GetVersionString() override { return "9.8.7"; }
    std::string GetComputerName() override { return "machine-of-the-test"; }
    uint64_t GetTotalMemory() override { return uint64_t{1} << 33; }
    uint64_t GetProcessMemoryUsage() override { return uint64_t{1} << 24; }
    bool CanRestart() override { return true; }
};

class CorePlatformTest : public OwnCoreTest {};

TEST_F(CorePlatformTest, ACoreReportsTheMachineOnlyThroughItsPlatformServices) {
    StartOwnCore();
    const std::shared_ptr<RunContext>& context = core_->GetRunContext();
    ASSERT_TRUE(context->platform);
    const PlatformServices& given = *context->platform;
    EXPECT_EQ(typeid(given), typeid(NullPlatformServices));
    SyncManagerClientHost managed(core_.get());
    ManagerFeedbackHost feedback(core_.get());
    CoreState::Environment env = CoreState::Environment::Live([context] { return context.get(); });

    // The null services: no name, no version, no memory, no restart.
    ManagedDeviceFacts device = managed.DescribeDevice();
    EXPECT_EQ(device.os, "");
    EXPECT_EQ(device.hostname, "");
    EXPECT_EQ(device.ui_version, "");
    EXPECT_FALSE(device.can_restart);
    FeedbackDeviceFacts facts = feedback.GetDeviceFacts();
    EXPECT_EQ(facts.os_name, "");
    EXPECT_EQ(facts.computer_name, "");
    EXPECT_EQ(facts.ui_version, "");
    EXPECT_EQ(env.total_memory(), 0u);
    EXPECT_EQ(env.process_memory(), 0u);

    // Services handed in: their answers, and nothing of this host.
    context->platform = std::make_shared<NamedMachinePlatform>();
    device = managed.DescribeDevice();
    EXPECT_EQ(device.os, "testos");
    EXPECT_EQ(device.os_version, "4.5");
    EXPECT_EQ(device.hostname, "machine-of-the-test");
    EXPECT_EQ(device.ui_version, "9.8.7");
    EXPECT_TRUE(device.can_restart);
    facts = feedback.GetDeviceFacts();
    EXPECT_EQ(facts.os_name, "testos");
    EXPECT_EQ(facts.os_version, "4.5");
    EXPECT_EQ(facts.computer_name, "machine-of-the-test");
    EXPECT_EQ(facts.ui_version, "9.8.7");
    EXPECT_EQ(env.total_memory(), uint64_t{1} << 33);
    EXPECT_EQ(env.process_memory(), uint64_t{1} << 24);
    feedback.Detach();
}

}  // namespace
