/*
 * Checks two things that the manager can offer only after something else was set: the identity
 * database, which belongs to the device folder, and the managed client, which needs a
 * configuration. Each test first makes the call too early and expects no object, then sets what
 * was lacking and repeats it. The core is never started.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/core/config_file.h"
#include "sync/core/sync_manager.h"
#include "sync/core/user_identity.h"
#include "sync/hvn/managed_client.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/sync_master_folder.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The 32 bytes count up from the seed, so 7 gives 7 to 38. Equal seeds give equal bytes, and alice
// and bob need different ones to differ in more than their names.
std::shared_ptr<UserIdentity> MakeIdentity(const char* name, uint8_t seed) {
    ByteVector bytes;
    for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<uint8_t>(seed + i));
    return std::make_shared<UserIdentity>(name, bytes);
}

class SyncManagerUserIdentityTest : public testing::Test {
protected:
    void SetUp() override {
        DebugOptions::Create();
        SyncManager::Create();
        manager = SyncManager::GetInstance();
    }
    void TearDown() override { SyncManager::Destroy(); }

    SyncManager* manager = nullptr;
};

TEST_F(SyncManagerUserIdentityTest, IdentitiesGoIntoTheDeviceFoldersDatabaseWhenThereIsOne) {
    auto alice = MakeIdentity("alice", 7);
    // The call returns nothing that could be checked, so the log line has to show the refusal.
    CaptureStderr();
    manager->AddIdentityToDB(alice, true);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Unable to add identity '" + alice->GetUserId() + "' to DB, DB is NULL"),
              std::string::npos)
        << log;
    EXPECT_EQ(manager->GetIdentityDB(), nullptr);

    auto device_folder = std::make_shared<SyncMasterFolder>();
    manager->GetMasterFolderController().SetMasterFolder(device_folder);
    // Comparing addresses shows that the manager hands out the folder's own database and not a
    // copy.
    ASSERT_EQ(manager->GetIdentityDB(), &device_folder->GetIdentityDB());
    manager->AddIdentityToDB(alice, true);
    manager->AddIdentityToDB(MakeIdentity("bob", 9), false);
    manager->AddIdentityToDB(nullptr, false);  // refused
    const auto& entries = device_folder->GetIdentityDB().GetEntries();
    // Four calls leave two entries: the first one for alice came before there was a database and
    // was not kept for later, and the null identity was refused.
    ASSERT_EQ(entries.size(), 2u);
    // Compares the pointers, so the entry must share the very object that was passed in.
    EXPECT_EQ(entries[0].identity, alice);
    EXPECT_TRUE(entries[0].own);
    EXPECT_EQ(entries[1].identity->GetUserName(), "bob");
    EXPECT_FALSE(entries[1].own);
}

TEST_F(SyncManagerUserIdentityTest, ManagedClientIsMadeOnceAndOnlyWithAConfiguration) {
    manager->StartManagedClient();
    EXPECT_EQ(manager->GetManagedClient(), nullptr);

    auto config = std::make_shared<SyncConfig>();
    manager->SetConfig(config);
    manager->StartManagedClient();
    std::shared_ptr<ManagedClient> client = manager->GetManagedClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->GetConfig(), config);
    manager->StartManagedClient();
    // The same pointer as before: a second start keeps the client instead of replacing it.
    EXPECT_EQ(manager->GetManagedClient(), client);
    manager->SetConfig(nullptr);
}

}  // namespace
