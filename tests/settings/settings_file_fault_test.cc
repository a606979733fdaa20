// The settings save on a failing disk, made to fail at each of its steps.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sync/settings/settings_file.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_guard.h"
#include "tests/settings/settings_file_fixture.h"
#include "tests/support/fault_injection_env.h"
#include "tests/support/save_fault_checks.h"

namespace {

using settings_test::SettingsFixture;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Runs the failing saves with one errno value as the parameter. WithParamInterface is mixed in
// because SettingsFixture already derives from testing::Test; TestWithParam would bring in a
// second Test base.
class SettingsSaveFault : public SettingsFixture, public testing::WithParamInterface<int> {
protected:
    // The base set-up must come first, as it sets the storage folder and the core link for the
    // load. Saving rate 1 leaves a good file for the failing saves to endanger.
    void SetUp() override {
        SettingsFixture::SetUp();
        LoadSettings();
        MarkSettingsLoaded();
        ProcessGeneralSettings()->max_ul_rate = 1;
        ASSERT_TRUE(SaveSettings());
    }
    int64_t StoredRate() {
        BencEntity stored;
        EXPECT_EQ(LoadBencodedFile(FilePath().c_str(), &stored), GUARDED_LOAD_OK);
        // -1 marks a file that holds no dictionary; no test here stores that rate.
        return stored.AsDict() ? stored.AsDict()->GetInt("max_ul_rate") : -1;
    }
};

TEST_P(SettingsSaveFault, EveryStepThatFailsKeepsTheLastGoodFileAndRaisesTheError) {
    const int error = GetParam();
    FaultInjectionEnv env(Env::Default());
    // An undisturbed save counts the changing calls, and that count sets how many failure points
    // the loop visits.
    env.Watch(FaultInjectionEnv::kChanges);
    ProcessGeneralSettings()->max_ul_rate = 2;
    ASSERT_TRUE(SaveSettings(env));
    // Removing the leftover, opening, writing, flushing, moving twice.
    const int64_t steps = env.GetCount();
    ASSERT_GE(steps, 6);

    for (int64_t passing = 0; passing < steps; ++passing) {
        SCOPED_TRACE("calls before the failure: " + std::to_string(passing));
        const std::string good = save_fault::Bytes(FilePath());
        // A different rate in each round, 100, 101 and so on, shows that the healed save wrote
        // this round's value.
        ProcessGeneralSettings()->max_ul_rate = static_cast<int32_t>(100 + passing);
        link_.reports.clear();
        env.FailAfter(passing, error, FaultInjectionEnv::kChanges);
        CaptureStderr();
        EXPECT_FALSE(SaveSettings(env));
        const std::string log = GetCapturedStderr();
        // Without an injected failure the round would prove nothing.
        EXPECT_GT(env.GetFailures(), 0);
        EXPECT_EQ(GetSettingsSaveError(), error);
        EXPECT_NE(log.find(strerror(error)), std::string::npos) << log;
        ASSERT_FALSE(link_.reports.empty());
        EXPECT_EQ(link_.reports.back(), std::make_pair(std::string("settings.dat"), false));
        EXPECT_TRUE(save_fault::KeepsLastGood(FilePath(), good));

        env.Heal();
        // The failed value is still in memory, so the repeated save stores it and gives the next
        // round its last good file.
        EXPECT_TRUE(SaveSettings(env));
        EXPECT_TRUE(link_.reports.back().second);
        EXPECT_EQ(StoredRate(), 100 + passing);
    }
}

INSTANTIATE_TEST_SUITE_P(Errors, SettingsSaveFault, testing::Values(ENOSPC, EIO, EACCES),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == ENOSPC ? "FullDisk"
                                                : info.param == EIO  ? "FailingDrive"
                                                                     : "NoAccess");
                         });

}  // namespace
