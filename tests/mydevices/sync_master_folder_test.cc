// The device folder is one of the application's service folders: it takes
// the service folders' fixed settings and says what it is in its record.
#include "sync/mydevices/sync_master_folder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/core/folder_key.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_error.h"
#include "sync/core/sync_secret.h"
#include "sync/core/transfer_setting_id.h"
#include "sync/core/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "tests/support/temp_folder.h"
#include "tests/transfer/folder_record_support.h"

namespace {

using SyncMasterFolderTest = TempFolderTest;

TEST_F(SyncMasterFolderTest, TheDeviceFolderIsAServiceFolderOfItsOwnType) {
    SyncMasterFolder folder(std::make_shared<RunContext>());
    EXPECT_TRUE(folder.IsServiceFolder());
    EXPECT_EQ(folder.GetFolderType(), 1);
    ASSERT_EQ(folder.InitFromPath(dir_ + "/devices",
                                  FolderKey::CreateFromSecret(SyncSecret::GenerateA())),
              SE_NO_ERROR);
    EXPECT_FALSE(folder.GetSettings()->Get<bool>(TS_lazy_indexing));
    EXPECT_FALSE(folder.GetSettings()->Set<bool>(TS_lazy_indexing, true));
    const BencodedDict saved = transfertest::Saved(folder);
    EXPECT_EQ(saved.GetInt64("folder_type", -1), 1);
    EXPECT_EQ(saved.GetInt64("service_folder", -1), 1);
}

}  // namespace
