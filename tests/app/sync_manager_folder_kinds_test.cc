// The core makes each folder of its state by the folder's type: a user's
// folder, the agent's folder and the device folder load as their kinds, and
// the device folder is attached to its controller.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sync/app/sync_manager.h"
#include "sync/core/sync_secret.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/transfer/service_folder.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/files/file_guard.h"
#include "tests/core/core_storage_fixture.h"

namespace {

std::string B(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

std::string FolderRecord(int type, const std::string& path, const std::string& secret) {
    return "d" + B("folder_type") + "i" + std::to_string(type) + "e" + B("path") + B(path) +
           B("secret") + B(secret) + "e";
}

using SyncManagerFolderKindsTest = CoreStorageTest;

TEST_F(SyncManagerFolderKindsTest, EachStoredFolderLoadsAsTheKindItsTypeNames) {
    const std::string user_secret = SyncSecret::GenerateA();
    const std::string agent_secret = SyncSecret::GenerateA();
    const std::string device_secret = SyncSecret::GenerateM();
    const std::string state =
        "d" + B("folders") + "l" + FolderRecord(0, dir_ + "/user", user_secret) +
        FolderRecord(3, dir_ + "/agent", agent_secret) +
        FolderRecord(1, dir_ + "/devices", device_secret) + "e" + B("version") + B("3.1.2") + "e";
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
    EXPECT_EQ(agents, 1);
    EXPECT_EQ(users, 1);
    EXPECT_EQ(devices, 1);
    ASSERT_TRUE(manager->SaveStateFile());
    SyncManager::Destroy();
    testing::internal::GetCapturedStderr();

    std::ifstream in(store_ + "/sync.dat", std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find(B(device_secret)), std::string::npos);
    EXPECT_NE(saved.find(B(agent_secret)), std::string::npos);
}

}  // namespace
