// The end of the start tells the running core whether the settings file is
// usable: read or not there yet counts as usable, anything else keeps the
// settings-file error raised.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "sync/app/sync_manager.h"
#include "sync/app/wndmain.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/core_state.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/file_guard.h"
#include "tests/core/core_storage_fixture.h"

namespace {

using SettingsReportTest = CoreStorageTest;

struct ReportCase {
    int load_result;
    bool error_raised;
};

TEST_F(SettingsReportTest, OnlyAReadOrMissingFileCountsAsUsable) {
    testing::internal::CaptureStderr();
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);

    // In order: each case starts from the state the one before left.
    const ReportCase cases[] = {
        {GUARDED_LOAD_DAMAGED, true},
        {GUARDED_LOAD_OK, false},
        {GUARDED_LOAD_REFUSED, true},
        {GUARDED_LOAD_MISSING, false},
        {-1, true},
        {GUARDED_LOAD_MISSING, false},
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
