// The end of the start tells the running core whether the settings file is
// usable: read or not there yet counts as usable, anything else keeps the
// settings-file error raised.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <string>

#include "sync/core/core_message_thread.h"
#include "sync/core/storage_paths.h"
#include "sync/core/sync_manager.h"
#include "sync/core/wndmain.h"
#include "sync/fs/util/file_guard.h"
#include "sync/logging/pnlog.h"

namespace {

class SettingsReportTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vudi_settings_report.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        previous_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(dir_));
        DebugOptions::Create();
    }
    void TearDown() override {
        SyncManager::Destroy();
        SetStoragePath(previous_);
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    std::string dir_;
    std::string previous_;
};

struct ReportCase {
    int load_result;
    bool error_raised;
};

TEST_F(SettingsReportTest, OnlyAReadOrMissingFileCountsAsUsable) {
    testing::internal::CaptureStderr();
    SyncManager::Create();
    SyncManager* manager = SyncManager::GetInstance();
    manager->SetShutdownLimits(1, std::chrono::milliseconds(2000));
    ASSERT_TRUE(manager->Start(nullptr));
    std::promise<bool> loaded;
    PostToMessageThread([&] { loaded.set_value(SyncManager::IsStateLoaded()); });
    ASSERT_TRUE(loaded.get_future().get());

    // In order: each case starts from the state the one before left.
    const ReportCase cases[] = {
        {GUARDED_LOAD_DAMAGED, true}, {GUARDED_LOAD_OK, false},      {GUARDED_LOAD_REFUSED, true},
        {GUARDED_LOAD_MISSING, false}, {-1, true},                   {GUARDED_LOAD_MISSING, false},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.load_result);
        ReportSettingsFileAtStart(c.load_result);
        std::promise<bool> raised;
        PostToMessageThread([&] {
            raised.set_value(manager->GetCoreState().HasError(SE_SETTINGS_NO_ACCESS, true));
        });
        EXPECT_EQ(raised.get_future().get(), c.error_raised);
    }
    SyncManager::Destroy();
    testing::internal::GetCapturedStderr();
}

}  // namespace
