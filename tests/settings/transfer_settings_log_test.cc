// What the settings chain writes to the log when it refuses a change.
#include <gtest/gtest.h>

#include <string>

#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_settings.h"
#include "tests/support/soft_assert.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Builds a chain of three layers, root to core to folder, with debug logging switched on before
// the first layer exists.
class TransferSettingsLog : public testing::Test {
protected:
    void SetUp() override {
        DebugOptions::Create();
        InitLogFile();
        DebugOptions::Get()->SetDebugLogging(true);
        root_ = std::make_shared<TransferSettings>();
        TransferSettings::InitDefinitions(root_);
        core_ = std::make_shared<TransferSettings>(root_);
        folder_ = std::make_shared<TransferSettings>(core_);
    }
    // The options are reached through a static accessor, so the flag would otherwise stay on for
    // tests that run later.
    void TearDown() override { DebugOptions::Get()->SetDebugLogging(false); }

    std::shared_ptr<TransferSettings> root_, core_, folder_;
};

// Counts occurrences, not lines; callers add the newline to the text where the end of the line
// matters.
size_t CountLogLines(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// async_io is refused although no layer here has locked it, while pause_if becomes read-only
// through the third argument of Set.
TEST_F(TransferSettingsLog, ReadOnlyRefusalsNameTheKey) {
    CaptureStderr();
    EXPECT_FALSE(folder_->SetFromText(TS_async_io, "true"));
    std::string out = GetCapturedStderr();
    EXPECT_EQ(CountLogLines(out, "Settings: \"async_io\" is RO, has not been changed\n"), 1u)
        << out;

    // Runs before the capture starts, so the log holds just the two refusals that follow: the
    // folder's Set and the core's Reset of its own locked value.
    ASSERT_TRUE(core_->Set<std::string>(TS_pause_if, "secret-looking value", true));
    CaptureStderr();
    EXPECT_FALSE(folder_->Set<std::string>(TS_pause_if, "other"));
    core_->Reset(TS_pause_if);
    out = GetCapturedStderr();
    EXPECT_EQ(CountLogLines(out, "Settings: \"pause_if\" is RO, has not been changed\n"), 1u)
        << out;
    EXPECT_EQ(CountLogLines(out, "Settings: \"pause_if\" is RO, has not been reset\n"), 1u) << out;
    // Only keys are logged, never values.
    EXPECT_EQ(out.find("secret-looking value"), std::string::npos) << out;
    EXPECT_EQ(out.find("other"), std::string::npos) << out;
}

TEST_F(TransferSettingsLog, AcceptedChangesAndResetsWriteNothing) {
    CaptureStderr();
    EXPECT_TRUE(folder_->SetFromText(TS_tunnel_protocols, "tcp"));
    folder_->Reset(TS_tunnel_protocols);
    // By now there is no own value left, and a Reset with nothing to remove must stay silent too.
    folder_->Reset(TS_tunnel_protocols);
    std::string out = GetCapturedStderr();
    EXPECT_EQ(out.find("Settings:"), std::string::npos) << out;
    EXPECT_EQ(out.find("assert failed"), std::string::npos) << out;
}

TEST_F(TransferSettingsLog, WrongTypeAndUnknownIdReportTheAssertion) {
    CaptureStderr();
    ExpectSoftAssert reported("sync/core/TransferSettings");
    EXPECT_FALSE(folder_->Set<int>(TS_lazy_indexing, 1));
    // kTransferSettingCount is one past the last valid id.
    EXPECT_FALSE(folder_->SetFromText(kTransferSettingCount, "1"));
    std::string out = GetCapturedStderr();
    // Neither failure stops the process: both calls return false, and each adds one report.
    EXPECT_EQ(reported.count(), 2);
    EXPECT_EQ(CountLogLines(out, "assert failed sync/core/TransferSettings:324"), 1u) << out;
    EXPECT_EQ(CountLogLines(out, "assert failed sync/core/TransferSettings:218"), 1u) << out;
}

}  // namespace
