/*
 * Checks that a folder's tick compares its current error with the one last told and calls the
 * listeners only on a difference. Errors are added and removed by scope between ticks, and a probe
 * collects the codes, with 0 for none.
 */
#include "sync/transfer/base_transfer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "sync/core/core_listener_list.h"
#include "sync/core/sync_core_listener.h"
#include "sync/folder_status/transfer_error.h"
#include "tests/mocks/fake_folder.h"

namespace {

class FolderErrorProbe : public SyncCoreListener {
public:
    void OnFolderError(BaseTransfer*, int32_t error) override { told.push_back(error); }
    std::vector<int32_t> told;
};

// The listeners hear of the folder's error when it changes, not at every
// tick, and hear again once it is gone.
TEST(BaseTransferTest, TheListenersAreToldOfTheFoldersErrorWhenItChanges) {
    FakeFolder folder("a");
    FolderErrorProbe probe;
    folder.AddListener(CoreListenerEntry(&probe, "probe"));

    folder.SecondsTick();
    EXPECT_TRUE(probe.told.empty()) << "no error, nothing to tell";

    folder.GetFolderState().AddError(
        std::make_shared<TransferCriticalError>(kDatabaseErrorScope, SE_FS_DATABASE_ERROR, ""));
    folder.SecondsTick();
    // The error is unchanged since the tick before, so this one must add nothing.
    folder.SecondsTick();
    EXPECT_EQ(probe.told, (std::vector<int32_t>{SE_FS_DATABASE_ERROR}));

    // The newest error is the folder's error.
    folder.GetFolderState().AddError(
        std::make_shared<TransferCriticalError>(kLocationErrorScope, SE_FS_NO_PERMISSIONS, ""));
    folder.SecondsTick();
    folder.GetFolderState().RemoveErrors(kLocationErrorScope);
    // Both scopes are emptied before the next tick, so the database error is not told a second
    // time.
    folder.GetFolderState().RemoveErrors(kDatabaseErrorScope);
    folder.SecondsTick();
    EXPECT_EQ(probe.told, (std::vector<int32_t>{SE_FS_DATABASE_ERROR, SE_FS_NO_PERMISSIONS, 0}));
    // The probe is destroyed before the folder, which must not keep its pointer.
    folder.RemoveListener(&probe);
}

}  // namespace
