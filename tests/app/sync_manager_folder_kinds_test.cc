// The core makes each folder of its state by the folder's type: a user's
// folder, the agent's folder and the device folder load as their kinds, and
// the device folder is attached to its controller.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_state.h"
#include "sync/folder_status/folder_state.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/keys/sync_secret.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/transfer/service_folder.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/files/file_guard.h"
#include "tests/core/core_storage_fixture.h"

namespace {

// Writes one bencoded string: the byte count in decimal, a colon, then the bytes, so "path"
// becomes 4:path. The count has to match the bytes exactly, since a bencode reader finds the end
// of the string by it alone.
std::string B(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

// Builds one folder's bencoded dictionary, opened by d and closed by e. Type 3 starts as
// d11:folder_typei3e. Bencoding wants dictionary keys in sorted order, so a new key has to go in
// at its sorted place.
std::string FolderRecord(int type, const std::string& path, const std::string& secret) {
    return "d" + B("folder_type") + "i" + std::to_string(type) + "e" + B("path") + B(path) +
           B("secret") + B(secret) + "e";
}

using SyncManagerFolderKindsTest = CoreStorageTest;

TEST_F(SyncManagerFolderKindsTest, EachStoredFolderLoadsAsTheKindItsTypeNames) {
    const std::string user_secret = SyncSecret::GenerateA();
    const std::string agent_secret = SyncSecret::GenerateA();
    const std::string device_secret = SyncSecret::GenerateM();
    // The first "e" closes the folder list and the last one the whole dictionary. The records
    // stand in the order 0, 3, 1, so the device folder comes last.
    const std::string state =
        "d" + B("folders") + "l" + FolderRecord(0, dir_ + "/user", user_secret) +
        FolderRecord(3, dir_ + "/agent", agent_secret) +
        FolderRecord(1, dir_ + "/devices", device_secret) + "e" + B("version") + B("3.1.2") + "e";
    // The state has to be on disk before StartCore, which loads the folders from it.
    ASSERT_TRUE(WriteGuardedFile((store_ + "/sync.dat").c_str(),
                                 reinterpret_cast<const uint8_t*>(state.data()), state.size()));
    testing::internal::CaptureStderr();
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    int agents = 0;
    int users = 0;
    int devices = 0;
    for (BaseTransfer* transfer : manager->GetFolders()) {
        auto* folder = dynamic_cast<SyncFolder*>(transfer);
        ASSERT_NE(folder, nullptr);
        // The two special kinds are tried first because the last branch takes whatever is left.
        // The type check there catches a folder that loaded as the wrong kind.
        if (auto* device_folder = dynamic_cast<SyncMasterFolder*>(folder)) {
            ++devices;
            EXPECT_EQ(folder->GetFolderType(), 1);
            EXPECT_EQ(manager->GetMasterFolderController().GetMasterFolder(), device_folder);
            // It lists the user's folder from the core, not the service kinds.
            ASSERT_EQ(device_folder->GetFolders().size(), 1u);
            EXPECT_EQ(device_folder->GetFolders()[0].GetName(), "user");
        } else if (dynamic_cast<HalvernCpuSyncFolder*>(folder) != nullptr) {
            ++agents;
            EXPECT_EQ(folder->GetFolderType(), 3);
            EXPECT_EQ(folder->GetPath(), dir_ + "/agent");
        } else {
            ++users;
            EXPECT_EQ(folder->GetFolderType(), 0);
        }
    }
    // The loop above would pass on an empty list. These counts prove that no record was dropped or
    // loaded twice.
    EXPECT_EQ(agents, 1);
    EXPECT_EQ(users, 1);
    EXPECT_EQ(devices, 1);
    ASSERT_TRUE(manager->SaveStateFile());
    SyncManager::Destroy();
    testing::internal::GetCapturedStderr();

    std::ifstream in(store_ + "/sync.dat", std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searching for the secret with its length prefix matches a whole bencoded string, not a
    // stretch of some longer one.
    EXPECT_NE(saved.find(B(device_secret)), std::string::npos);
    EXPECT_NE(saved.find(B(agent_secret)), std::string::npos);
}

// A device folder whose records cannot be written (a full disk) shows as the
// core's warning of the device folder and as its own full-disk error, until
// the device folder's error goes.
TEST_F(SyncManagerFolderKindsTest, TheDeviceFoldersErrorsAreTheCores) {
    // The device folder is the only one stored, so no other folder's errors can reach the core's
    // state.
    const std::string state = "d" + B("folders") + "l" +
                              FolderRecord(1, dir_ + "/devices", SyncSecret::GenerateM()) + "e" +
                              B("version") + B("3.1.2") + "e";
    ASSERT_TRUE(WriteGuardedFile((store_ + "/sync.dat").c_str(),
                                 reinterpret_cast<const uint8_t*>(state.data()), state.size()));
    testing::internal::CaptureStderr();
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    {
        // The lock covers each look at the folder's and the core's errors. Its block ends before
        // Destroy, so the core is not torn down with the lock held here.
        CoreLock lock;
        SyncMasterFolder* device_folder = manager->GetMasterFolderController().GetMasterFolder();
        ASSERT_NE(device_folder, nullptr);
        CoreState& errors = manager->GetCoreState();
        // Checked before the error is added, so that the same check turning true later can only
        // come from AddError.
        EXPECT_FALSE(errors.HasError(SE_MASTER_FOLDER_ERROR, true));
        // One error added to the folder's own state has to show in the core under two codes: the
        // general device folder one and the disk-space one.
        device_folder->GetFolderState().AddError(std::make_shared<TransferError>(
            kFolderErrorScope, SE_FS_NOT_ENOUGH_FREE_SPACE, "No space left on device"));
        EXPECT_TRUE(errors.HasError(SE_MASTER_FOLDER_ERROR, true));
        EXPECT_TRUE(errors.HasError(SE_FS_NOT_ENOUGH_FREE_SPACE, false));
        // Removal names the same scope and code the error was added with, and both of the core's
        // entries have to go with it.
        device_folder->GetFolderState().RemoveError(kFolderErrorScope, SE_FS_NOT_ENOUGH_FREE_SPACE);
        EXPECT_FALSE(errors.HasError(SE_MASTER_FOLDER_ERROR, true));
        EXPECT_FALSE(errors.HasError(SE_FS_NOT_ENOUGH_FREE_SPACE, false));
    }
    SyncManager::Destroy();
    testing::internal::GetCapturedStderr();
}

}  // namespace
