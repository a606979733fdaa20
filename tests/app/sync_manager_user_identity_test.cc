/*
 * Checks how the core installs, replaces and clears the user's identity, and how that reaches the
 * listeners, the device folder's identity database, the transfers and the access requests. The
 * fixture creates a core but does not start it; a test opens the way for SetIdentity by sending
 * the notification that precedes folder loading, and attaches a device folder where a database is
 * needed. Calls run on the test thread, with the core lock taken around direct looks into the
 * database. The last test covers the managed client, which depends on a configuration.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/app/config_file.h"
#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/keys/access_request.h"
#include "sync/keys/access_request_host.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/management/managed_client.h"
#include "sync/mydevices/identity_db.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/base64.h"
#include "tests/keys/test_identities.h"
#include "tests/mocks/fake_folder.h"
#include "tests/support/soft_assert.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A transfer of the kind with a managed key, or an unmanaged one of the family.
FakeFolder* KeyedTransfer(int32_t kind, char family, bool managed) {
    // Returned as a raw pointer so that tests can compare it later; registering it hands ownership
    // to the manager.
    auto* transfer = new FakeFolder;
    transfer->kind = kind;
    if (managed) {
        transfer->folder_key =
            std::make_shared<ManagedFolderKey>(SharedTestIdentity(0), nullptr, nullptr);
    } else {
        // Twenty bytes are 160 bits, exactly 32 base32 characters, so the key text is the family
        // letter plus 32 characters without padding.
        ByteVector bytes(20, 9);
        transfer->folder_key = std::make_shared<UnmanagedFolderKey>(
            std::string(1, family).append(Base32Encode(bytes)));
    }
    return transfer;
}

// Identities 0 to 2 of the shared test identities, under the given name.
std::shared_ptr<UserIdentity> MakeIdentity(const char* name, int index) {
    return RenamedTestIdentity(index, name);
}

// A folder (kind 0) or transfer job (kind 1) added with the given key.
struct UserIdentityProbe : SyncCoreListener {
    void OnIdentityChanged() override { ++changes; }
    // Goes up both when an identity is installed and when it is cleared; refused or repeated
    // identities must leave it alone.
    int changes = 0;
};

// Keeps one unstarted core and one registered probe per test. The probe is a member, so it must
// leave the process-wide listener list before the fixture is destroyed.
class SyncManagerUserIdentityTest : public testing::Test {
protected:
    void SetUp() override {
        DebugOptions::Create();
        DebugOptions::Get()->SetDebugLogging(true);
        // Leaves the core in the state before folder loading, in which SetIdentity is refused;
        // tests that need more call ReachFolders.
        manager = SyncManager::Create();
        SyncManager::AddListener(CoreListenerEntry(&probe, "probe"));
    }
    void TearDown() override {
        SyncManager::RemoveListener(&probe);
        SyncManager::Destroy();
        DebugOptions::Get()->SetDebugLogging(false);
    }
    // What loading the state file announces before the first folder.
    void ReachFolders() {
        // The notification is sent under the core lock, and the scope of the helper releases it
        // before the test calls the manager.
        CoreLock lock;
        GetCoreListenerList().Notify(&SyncCoreListener::OnBeforeFoldersLoaded);
    }
    // Sets the ready flag before attaching, so the manager never sees the folder in another state.
    // The returned pointer lets a test change the flag later.
    std::shared_ptr<SyncMasterFolder> AttachDeviceFolder(bool ready) {
        auto folder = std::make_shared<SyncMasterFolder>();
        folder->SetReady(ready);
        manager->GetMasterFolderController().SetMasterFolder(folder);
        return folder;
    }

    // Borrowed from the process-wide instance and dangling once TearDown has destroyed it.
    SyncManager* manager = nullptr;
    UserIdentityProbe probe;
};

// Walks through the refusals by removing one obstacle at a time: folders not reached, device
// folder not ready, then identities that are themselves invalid. The closing checks cover all of
// them together.
TEST_F(SyncManagerUserIdentityTest, RefusalsChangeNothing) {
    auto alice = MakeIdentity("alice", 0);
    EXPECT_EQ(manager->SetIdentity(alice), SE_SM_NOT_INITIALIZED);

    ReachFolders();
    auto device_folder = AttachDeviceFolder(false);
    // An attached device folder that is not ready blocks the change, whereas having no device
    // folder at all does not.
    EXPECT_EQ(manager->SetIdentity(alice), SE_OPERATION_DENIED);

    device_folder->SetReady(true);
    // An empty user name makes the identity invalid even though its keys are those of a valid test
    // identity.
    EXPECT_EQ(manager->SetIdentity(MakeIdentity("", 0)), SE_SM_INVALID_IDENTITY);
    EXPECT_EQ(manager->SetIdentity(std::make_shared<UserIdentity>(BencodedDict())),
              SE_SM_INVALID_IDENTITY);

    EXPECT_EQ(manager->GetIdentity(), nullptr);
    EXPECT_EQ(probe.changes, 0);
    // Taken after the last SetIdentity call, to cover just the reading of the database.
    CoreLock lock;
    EXPECT_EQ(device_folder->GetIdentityDB().GetCount(), 0u);
}

TEST_F(SyncManagerUserIdentityTest, NewIdentityIsStoredAnnouncedAndCounted) {
    ReachFolders();
    auto device_folder = AttachDeviceFolder(true);
    auto alice = MakeIdentity("alice", 0);
    // A baseline, so that the test counts the events of its own calls and nothing earlier.
    const uint64_t events = manager->GetRunContext()->stat->GetEventsSent();

    CaptureStderr();
    EXPECT_EQ(manager->SetIdentity(alice), SE_NO_ERROR);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Set new identity: " + alice->GetUserId()), std::string::npos) << log;
    EXPECT_EQ(manager->GetIdentity(), alice);
    EXPECT_EQ(probe.changes, 1);
    EXPECT_EQ(manager->GetRunContext()->stat->GetEventsSent(), events + 1);
    {
        CoreLock lock;
        ASSERT_EQ(device_folder->GetIdentityDB().GetCount(), 1u);
        // The database holds the very object that was set, and asking with true finds it, which
        // matches how AddIdentityToDB stores entries given true.
        EXPECT_EQ(device_folder->GetIdentityDB().GetIdentity(alice->GetId(), true), alice);
    }

    // The same user and keys again: reported, and nothing happens.
    {
        // Expects the soft assertion raised from the named source file, limited to this scope; the
        // call still returns success.
        ExpectSoftAssert same_identity("sync/app/sync_manager_user_identity.cc");
        EXPECT_EQ(manager->SetIdentity(MakeIdentity("alice", 0)), SE_NO_ERROR);
    }
    // The object installed first stays in place, so pointers held to it remain the current
    // identity.
    EXPECT_EQ(manager->GetIdentity(), alice);
    EXPECT_EQ(probe.changes, 1);

    // Clearing is announced but counted as no identity set.
    CaptureStderr();
    EXPECT_EQ(manager->SetIdentity(nullptr), SE_NO_ERROR);
    log = GetCapturedStderr();
    EXPECT_NE(log.find("Set new identity: NULL"), std::string::npos) << log;
    EXPECT_EQ(manager->GetIdentity(), nullptr);
    EXPECT_EQ(probe.changes, 2);
    // Still one above the baseline: clearing raised the listener count to 2 but not the event
    // count.
    EXPECT_EQ(manager->GetRunContext()->stat->GetEventsSent(), events + 1);
}

// Covers which transfers survive a new identity. Those with managed keys go, whether folder or
// job, and so does the folder with a 'C' key; the unmanaged 'A' folder and 'B' job stay. An access
// request disappears along with its folder.
TEST_F(SyncManagerUserIdentityTest, ReplacingTheIdentityRemovesFoldersBoundToTheOldOne) {
    ReachFolders();
    AttachDeviceFolder(true);
    auto* ordinary = KeyedTransfer(0, 'A', false);
    auto* managed = KeyedTransfer(0, 'A', true);
    auto* invited = KeyedTransfer(0, 'C', false);
    auto* managed_job = KeyedTransfer(1, 'A', true);
    auto* job = KeyedTransfer(1, 'B', false);
    // The casts give the list a single element type. Registration order matters, since the
    // remaining transfers are compared in that order.
    for (BaseTransfer* transfer :
         {static_cast<BaseTransfer*>(ordinary), static_cast<BaseTransfer*>(managed),
          static_cast<BaseTransfer*>(invited), static_cast<BaseTransfer*>(managed_job),
          static_cast<BaseTransfer*>(job)})
        manager->RegisterTransfer(std::unique_ptr<BaseTransfer>(transfer));
    AccessRequestList& requests = manager->GetAccessRequests();
    // One request for a folder that will go and one for a folder that will stay, so that the
    // clean-up can be seen to be selective.
    for (BaseTransfer* folder :
         {static_cast<BaseTransfer*>(invited), static_cast<BaseTransfer*>(ordinary)})
        requests.Add(std::make_shared<AccessRequest>(
            requests.GetHost(), folder, SharedTestIdentity(1), 2, 2, SockAddr(), "invite"));

    ASSERT_EQ(manager->SetIdentity(MakeIdentity("alice", 0)), SE_NO_ERROR);
    // Ownership lies with the manager, so the pointers to the three removed transfers must not be
    // used from here on.
    EXPECT_EQ(manager->GetAllTransfers(), (std::vector<BaseTransfer*>{ordinary, job}));
    // An ASSERT, because the next line indexes the first element.
    ASSERT_EQ(manager->GetAccessRequests().GetRequests().size(), 1u);
    EXPECT_EQ(manager->GetAccessRequests().GetRequests()[0]->GetFolder(), ordinary);
}

// A missing database is logged and does not stop the installation, so the call still succeeds and
// the identity is current although it was stored nowhere.
TEST_F(SyncManagerUserIdentityTest, WithoutDeviceFolderTheIdentityIsStillInstalled) {
    ReachFolders();
    auto alice = MakeIdentity("alice", 1);
    CaptureStderr();
    EXPECT_EQ(manager->SetIdentity(alice), SE_NO_ERROR);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Unable to add identity '" + alice->GetUserId() + "' to DB, DB is NULL"),
              std::string::npos)
        << log;
    EXPECT_EQ(manager->GetIdentity(), alice);
    EXPECT_EQ(manager->GetIdentityDB(), nullptr);
}

// AddIdentityToDB works without ReachFolders, unlike SetIdentity. Without a device folder it logs
// and stores nothing; once one is attached, the same call stores the identity.
TEST_F(SyncManagerUserIdentityTest, IdentitiesGoIntoTheDeviceFoldersDatabaseWhenThereIsOne) {
    auto alice = MakeIdentity("alice", 1);
    CaptureStderr();
    manager->AddIdentityToDB(alice, true);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Unable to add identity '" + alice->GetUserId() + "' to DB, DB is NULL"),
              std::string::npos)
        << log;
    EXPECT_EQ(manager->GetIdentityDB(), nullptr);

    auto device_folder = std::make_shared<SyncMasterFolder>();
    manager->GetMasterFolderController().SetMasterFolder(device_folder);
    // Comparing addresses shows that the manager hands out the device folder's own database and
    // not a copy.
    ASSERT_EQ(manager->GetIdentityDB(), &device_folder->GetIdentityDB());
    manager->AddIdentityToDB(alice, true);
    manager->AddIdentityToDB(MakeIdentity("bob", 2), false);
    {
        ExpectSoftAssert no_identity("sync/app/sync_manager_user_identity.cc");
        // A null identity raises the soft assertion and adds no entry, which the count of 2 below
        // confirms.
        manager->AddIdentityToDB(nullptr, false);  // refused
    }
    CoreLock lock;
    const IdentityDB& database = device_folder->GetIdentityDB();
    ASSERT_EQ(database.GetCount(), 2u);
    EXPECT_EQ(database.GetIdentity(alice->GetId(), true), alice);
    // Renaming changes the user name and not the id, so the shared identity's id finds the entry
    // named bob.
    const ByteVector bob = SharedTestIdentity(2)->GetId();
    EXPECT_EQ(database.GetIdentity(bob, false)->GetUserName(), "bob");
    // The flag given when adding matters for lookup: bob was added with false, so a lookup with
    // true does not find him, while one with false does.
    EXPECT_EQ(database.GetIdentity(bob, true), nullptr);
}

// What access requests ask of the manager: the device folder's identity
// database and the folders by key.
TEST_F(SyncManagerUserIdentityTest, AccessRequestsKnowIdentitiesThroughTheDeviceFolder) {
    auto* folder = KeyedTransfer(0, 'A', false);
    const ByteVector folder_id = folder->folder_key->GetId();
    // The folder's key is the raw bytes of its id, zero bytes included, which is why the string is
    // built from iterators. It is set before registration so that the lookup by id can match it.
    folder->key = std::string(folder_id.begin(), folder_id.end());
    manager->RegisterTransfer(std::unique_ptr<BaseTransfer>(folder));
    AccessRequestList& requests = manager->GetAccessRequests();
    AccessRequestHost& host = requests.GetHost();
    EXPECT_EQ(host.FindFolderById(folder_id), folder);
    EXPECT_EQ(host.GetFolderId(folder), folder_id);
    EXPECT_EQ(host.FindFolderById(ByteVector(20, 1)), nullptr);

    auto bob = MakeIdentity("bob", 1);
    // Builds a fresh request every time, because what is known about the identity is looked up
    // while a request is being constructed.
    auto ask_known = [&] {
        return std::make_shared<AccessRequest>(host, folder, bob, 3, 1, SockAddr(), "invite");
    };
    // No device folder: nobody is known, and a grant is only logged.
    EXPECT_FALSE(ask_known()->IsDecided());
    auto device_folder = AttachDeviceFolder(true);
    // A device folder alone is not enough: its database is still empty, so bob remains unknown.
    EXPECT_FALSE(ask_known()->IsDecided());

    auto request = requests.Add(ask_known());
    CaptureStderr();
    // Granting does two things: it decides the waiting request and records bob in the device
    // folder's database, where a lookup with true finds him.
    requests.UpdateRequest(folder, bob->GetId(), 3);
    // Ends the capture begun for the grant and drops the text, which is not checked.
    GetCapturedStderr();
    EXPECT_TRUE(request->IsGranted());
    {
        CoreLock lock;
        EXPECT_NE(device_folder->GetIdentityDB().GetIdentity(bob->GetId(), true), nullptr);
    }
    // Known now: the next request of that identity is granted at once.
    auto again = std::make_shared<AccessRequest>(host, folder, bob, 3, 1, SockAddr(), "other");
    // Granted by the constructor, with the permissions 3 given above and without being added to
    // the list.
    EXPECT_EQ(again->GetGrantedPermissions(), 3);
    // The first request was decided by the grant and the later one never joined the list, so
    // nothing is left waiting.
    EXPECT_EQ(requests.CountPending(), 0u);
}

// Starting without a configuration is a quiet no-op, so the call may come before one is set. With
// one, the first call makes the client and a repeated call keeps the same object.
TEST_F(SyncManagerUserIdentityTest, ManagedClientIsMadeOnceAndOnlyWithAConfiguration) {
    manager->StartManagedClient();
    EXPECT_EQ(manager->GetManagedClient(), nullptr);

    auto config = std::make_shared<SyncConfig>();
    manager->SetConfig(config);
    manager->StartManagedClient();
    std::shared_ptr<ManagedClient> client = manager->GetManagedClient();
    ASSERT_NE(client, nullptr);
    // The client works with the management server part of the configuration, not with the whole of
    // it.
    EXPECT_EQ(client->GetConfig(), config->management_server);
    manager->StartManagedClient();
    EXPECT_EQ(manager->GetManagedClient(), client);
    manager->SetConfig(nullptr);
}

}  // namespace
