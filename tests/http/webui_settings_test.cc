#include "sync/http/webui_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/http/webui_server_settings.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_texts.h"

namespace {

// Puts the test process's own record back under the settings file.
class BoundWebuiRecordTest : public testing::Test {
protected:
    void TearDown() override { BindSettingsFileWebui(process_record_.get()); }

    const std::shared_ptr<WebuiSettings> process_record_ = SettingsFileWebui();
};

TEST(WebuiSettingsRecord, ANewRecordHoldsTheDefaults) {
    WebuiSettings record;
    EXPECT_EQ(record.enable.load(), 0);
    EXPECT_TRUE(record.token_auth.load());
    EXPECT_EQ(record.username.Copy(), "admin");
    EXPECT_EQ(record.port.load(), 8888);
    EXPECT_EQ(record.only_localhost.load(), 1);
    EXPECT_EQ(record.GetListen(), "127.0.0.1:8888");
    EXPECT_TRUE(record.GetAllowEmptyPassword());
    EXPECT_TRUE(record.GetContext().empty());
    EXPECT_FALSE(HasStoredWebuiPassword(record));
    EXPECT_TRUE(WebuiPasswordMatches(record, ""));
}

TEST_F(BoundWebuiRecordTest, SettingsByKeyReachOnlyTheBoundRecordUntilItGoes) {
    ASSERT_NE(process_record_, nullptr);
    auto bound = std::make_shared<WebuiSettings>();
    WebuiSettings apart;
    BindSettingsFileWebui(bound.get());
    EXPECT_EQ(SettingsFileWebui(), bound);

    const uint32_t port = FindSettingId("webui.port");
    ASSERT_NE(port, kSettingIdNotFound);
    EXPECT_TRUE(SetSettingFromText(port, "9100"));
    EXPECT_EQ(bound->port.load(), 9100);
    EXPECT_EQ(apart.port.load(), 8888);
    EXPECT_EQ(process_record_->port.load(), 8888);
    // The password goes through the bound record's store: only a digest.
    EXPECT_TRUE(SetSettingFromText(FindSettingId("webui.password"), "typed secret"));
    EXPECT_TRUE(WebuiPasswordMatches(*bound, "typed secret"));
    EXPECT_TRUE(bound->password.Copy().empty());
    EXPECT_FALSE(HasStoredWebuiPassword(apart));

    // A record that goes takes its table with it: the keys are unknown, not
    // a way into freed memory.
    bound.reset();
    EXPECT_EQ(SettingsFileWebui(), nullptr);
    EXPECT_EQ(FindSettingId("webui.port"), kSettingIdNotFound);
}

}  // namespace
