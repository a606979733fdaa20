// A folder joined through a share link, in a real core: it waits with its
// invitation, keeps it across a restart, and takes the delivered key only
// when it is a usable key of a folder the core does not have yet.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>
#include <vector>

#include "sync/app/sync_manager.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/folder_key.h"
#include "sync/core/global_settings.h"
#include "sync/core/sync_secret.h"
#include "sync/core/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/slave_invite.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "tests/core/core_storage_fixture.h"
#include "tests/core/test_identities.h"
#include "tests/fs/log_lines.h"

namespace {

struct RequestProbe : SyncCoreListener {
    void OnRequestApproved(BaseTransfer*) override { ++approved; }
    void OnRequestRejected(BaseTransfer*) override { ++rejected; }
    void OnRequestExpired(BaseTransfer*) override { ++expired; }
    void OnSyncFolderPermissionChanged(BaseTransfer*) override { ++permission_changed; }
    int approved = 0;
    int rejected = 0;
    int expired = 0;
    int permission_changed = 0;
};

class SyncFolderInvitesTest : public CoreStorageTest {
protected:
    void SetUp() override {
        CoreStorageTest::SetUp();
        folders_ = dir_ + "/Folders";
        ASSERT_EQ(mkdir(folders_.c_str(), 0700), 0);
        previous_folders_ = g_settings.folders_storage_path.Copy();
        g_settings.folders_storage_path.Set(folders_);
    }
    void TearDown() override {
        SyncManager::RemoveListener(&probe_);
        SyncManager::Destroy();
        g_settings.folders_storage_path.Set(previous_folders_);
        CoreStorageTest::TearDown();
    }

    SyncManager* StartWithIdentity() {
        SyncManager* manager = StartCore();
        if (manager == nullptr || manager->SetIdentity(SharedTestIdentity(3)) != SE_NO_ERROR)
            return nullptr;
        SyncManager::AddListener(CoreListenerEntry(&probe_, "probe"));
        return manager;
    }
    std::string Link(const std::string& name) const {
        return "https://link.example/#f=" + name + "&sz=12E4&t=1&s=" + Base32Encode(share_id_) +
               "&i=" + invitation_ + "&p=" + Base32Encode(ByteVector(20, 0x44)) +
               "&e=4102444800&v=3.1&a=3";
    }
    SyncFolder* Join(SyncManager& manager, const std::string& name) {
        SYNC_ERROR error = SE_NO_ERROR;
        auto* folder = dynamic_cast<SyncFolder*>(
            manager.AddFolderFromLink(Link(name), &error, false, "", 0, false));
        EXPECT_EQ(error, SE_NO_ERROR);
        return folder;
    }
    // Runs on the core's thread and waits for it.
    void OnCore(const std::function<void()>& work) {
        std::promise<void> done;
        ASSERT_TRUE(PostToMessageThread([&] {
            work();
            done.set_value();
        }));
        done.get_future().wait();
    }

    const std::string folder_secret_ = SyncSecret::GenerateA();
    const ByteVector share_id_ = FolderKey::CreateFromSecret(folder_secret_)->GetId();
    const std::string invitation_ = SyncSecret::GenerateC();
    std::string folders_;
    std::string previous_folders_;
    RequestProbe probe_;
};

TEST_F(SyncFolderInvitesTest, AJoinedFolderWaitsWithItsInvitationAcrossARestart) {
    SyncManager* manager = StartWithIdentity();
    ASSERT_NE(manager, nullptr);
    SyncFolder* folder = Join(*manager, "Trip");
    ASSERT_NE(folder, nullptr);
    {
        CoreLock lock;
        EXPECT_TRUE(folder->IsWaitingForKey());
        EXPECT_EQ(folder->GetFilesController(), nullptr);
        const std::shared_ptr<SlaveInvite>& invite = folder->GetSlaveInvite();
        ASSERT_NE(invite, nullptr);
        EXPECT_TRUE(invite->IsValid());
        EXPECT_EQ(invite->state(), SlaveInvite::kWaiting);
        EXPECT_EQ(invite->share_id(), share_id_);
        EXPECT_EQ(invite->valid_till(), 4102444800);
        PeerID master;
        ASSERT_TRUE(PeerID::FromBytes(ByteVector(20, 0x44).data(), PeerID::kSize, &master));
        EXPECT_TRUE(invite->master_peer() == master);
        ASSERT_NE(invite->identity(), nullptr);
        EXPECT_EQ(invite->identity()->GetId(), SharedTestIdentity(3)->GetId());
        invite->ProcessAccessReply(
            [] {
                BencodedDict pending;
                pending.SetText("m", "pending");
                return pending;
            }(),
            SockAddr());
    }
    manager->RequestSave();
    SyncManager::RemoveListener(&probe_);
    SyncManager::Destroy();

    manager = StartCore();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->GetFolders().size(), 1u);
    CoreLock lock;
    auto* loaded = dynamic_cast<SyncFolder*>(manager->GetFolders()[0]);
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->IsWaitingForKey());
    const std::shared_ptr<SlaveInvite>& invite = loaded->GetSlaveInvite();
    ASSERT_NE(invite, nullptr);
    EXPECT_EQ(invite->state(), SlaveInvite::kPending);
    EXPECT_EQ(invite->share_id(), share_id_);
    ASSERT_NE(invite->identity(), nullptr);
    EXPECT_TRUE(invite->identity()->HasPrivateKeys());
}

TEST_F(SyncFolderInvitesTest, OnlyAUsableKeyOfANewFolderIsAdopted) {
    SyncManager* manager = StartWithIdentity();
    ASSERT_NE(manager, nullptr);
    // A folder of another secret that the core already has.
    const std::string other = SyncSecret::GenerateA();
    AddFolderParams params;
    params.secret = other;
    params.path = dir_ + "/Other";
    SYNC_ERROR error = SE_NO_ERROR;
    ASSERT_NE(manager->AddFolder(params, &error), nullptr) << error;
    SyncFolder* folder = Join(*manager, "Trip");
    ASSERT_NE(folder, nullptr);

    LogCategoryLines lines(LOG_CORE);
    DebugOptions::Get()->SetDebugLogging(true);
    NewLogLines();
    OnCore([&] {
        folder->OnInviteKeyReceived(nullptr);
        folder->OnInviteKeyReceived(FolderKey::CreateFromSecret(other));
    });
    std::vector<std::string> log = NewLogLines();
    EXPECT_EQ(CountLines(log, "]: Received bad key for folder: " + folder->GetPath()), 1);
    EXPECT_EQ(CountLines(log, "]: Got secret for folder " + folder->GetPath() +
                                  ", but secret already exists - skipping it"),
              1);
    {
        CoreLock lock;
        EXPECT_TRUE(folder->IsWaitingForKey());
        EXPECT_NE(folder->GetSlaveInvite(), nullptr);
    }
    EXPECT_EQ(probe_.approved, 0);

    OnCore([&] { folder->OnInviteKeyReceived(FolderKey::CreateFromSecret(folder_secret_)); });
    log = NewLogLines();
    DebugOptions::Get()->SetDebugLogging(false);
    EXPECT_EQ(CountLines(log, "]: Received key for folder: " + folder->GetPath()), 1);
    for (const std::string& line : log) {
        EXPECT_EQ(line.find(folder_secret_.substr(1, 12)), std::string::npos) << line;
        EXPECT_EQ(line.find(invitation_.substr(1, 12)), std::string::npos) << line;
    }
    CoreLock lock;
    EXPECT_FALSE(folder->IsWaitingForKey());
    EXPECT_EQ(folder->GetSlaveInvite(), nullptr);
    EXPECT_EQ(folder->GetKeyId(), std::string(share_id_.begin(), share_id_.end()));
    EXPECT_NE(folder->GetFilesController(), nullptr);
    EXPECT_EQ(probe_.approved, 1);
    EXPECT_GE(probe_.permission_changed, 1);
    // The device speaks in the folder under the id it had while waiting.
    EXPECT_TRUE(folder->GetKey()->GetPeerId().IsSet());
}

TEST_F(SyncFolderInvitesTest, ARefusalReachesTheListenersAndTheFolderKeepsWaiting) {
    SyncManager* manager = StartWithIdentity();
    ASSERT_NE(manager, nullptr);
    SyncFolder* folder = Join(*manager, "Trip");
    ASSERT_NE(folder, nullptr);
    OnCore([&] {
        BencodedDict rejected;
        rejected.SetText("m", "access");
        rejected.SetText("status", "rejected");
        folder->GetSlaveInvite()->ProcessAccessReply(rejected, SockAddr());
    });
    CoreLock lock;
    EXPECT_EQ(probe_.rejected, 1);
    EXPECT_EQ(folder->GetSlaveInvite()->state(), SlaveInvite::kRefused);
    EXPECT_TRUE(folder->IsWaitingForKey());
}

}  // namespace
