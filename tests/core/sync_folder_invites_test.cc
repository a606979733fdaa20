// A folder joined through a share link, in a real core: it waits with its
// invitation, keeps it across a restart, and takes the delivered key only
// when it is a usable key of a folder the core does not have yet.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sync/app/sync_manager.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_link.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/transfer/master_invite.h"
#include "sync/transfer/slave_invite.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"
#include "tests/core/folders_storage_fixture.h"
#include "tests/fs/log_lines.h"
#include "tests/keys/test_identities.h"
#include "tests/support/soft_assert.h"

namespace {

// Drives the invitation side of a folder through a live SyncManager, with no remote peer: replies
// and keys are handed straight to the folder or its invitation. SyncFolderInvitesTest builds its
// links from one generated secret, so the share id in a link and the key delivered later belong
// together, while RequestProbe counts what the listeners hear. SyncFolderLinkGenerationTest
// inherits all of this and turns to the sharing side, adding a real directory and parsing the
// links made for it. Replies and keys reach the folder either through OnCore or under a CoreLock
// held by the test thread.
struct RequestProbe : SyncCoreListener {
    void OnRequestApproved(BaseTransfer*) override { ++approved; }
    void OnRequestRejected(BaseTransfer*) override { ++rejected; }
    void OnRequestExpired(BaseTransfer*) override { ++expired; }
    void OnSyncFolderPermissionChanged(BaseTransfer*) override { ++permission_changed; }
    // Plain ints are enough because the tests read them only after OnCore has returned, and its
    // promise orders everything done in the posted work before the read.
    int approved = 0;
    int rejected = 0;
    int expired = 0;
    int permission_changed = 0;
};

class SyncFolderInvitesTest : public FoldersStorageTest {
protected:
    // The probe is a member of this fixture, so the static listener list has to let go of it
    // before it is destroyed. After Restart, or when StartWithIdentity failed early, this asks to
    // remove a listener that is not registered.
    void TearDown() override {
        SyncManager::RemoveListener(&probe_);
        FoldersStorageTest::TearDown();
    }

    // Null stands for a core that did not start as well as for a refused identity, so a test needs
    // one assertion. The probe is added last and hears nothing of the set-up.
    SyncManager* StartWithIdentity() {
        SyncManager* manager = StartCore();
        if (manager == nullptr || manager->SetIdentity(SharedTestIdentity(3)) != SE_NO_ERROR)
            return nullptr;
        SyncManager::AddListener(CoreListenerEntry(&probe_, "probe"));
        return manager;
    }
    // Writes the link by hand rather than through GenerateLink, so joining is tested on its own.
    // The name goes in unescaped: pass only names that need no escaping. The expiry 4102444800 is
    // the start of the year 2100 in UTC, which keeps the invitation from running out during a
    // test.
    std::string Link(const std::string& name) const {
        return "https://link.example/#f=" + name + "&sz=12E4&t=1&s=" + Base32Encode(share_id_) +
               "&i=" + invitation_ + "&p=" + Base32Encode(ByteVector(20, 0x44)) +
               "&e=4102444800&v=3.1&a=3";
    }
    // The cast gives null for a failed join as well as for a transfer of another type. The error
    // is recorded without ending the test, so callers must check the pointer before using it.
    SyncFolder* Join(SyncManager& manager, const std::string& name) {
        SYNC_ERROR error = SE_NO_ERROR;
        auto* folder = dynamic_cast<SyncFolder*>(
            manager.AddFolderFromLink(Link(name), &error, false, "", 0, false));
        EXPECT_EQ(error, SE_NO_ERROR);
        return folder;
    }
    // Saves, stops the core and starts the next one: its one folder, or null.
    SyncFolder* Restart(SyncManager& manager) {
        // The save has to come before Destroy, since the next core knows the folder only from what
        // was stored. The manager and folder pointers of the first core must not be used after
        // this.
        manager.RequestSave();
        SyncManager::RemoveListener(&probe_);
        SyncManager::Destroy();
        // No identity is set on the new core here and the probe is not added again. What the
        // loaded invitation knows of its identity therefore does not come from a second
        // SetIdentity call.
        SyncManager* next = StartCore();
        if (next == nullptr || next->GetFolders().size() != 1) return nullptr;
        // The lock ends with the return, so the caller takes its own before reading the folder.
        CoreLock lock;
        return dynamic_cast<SyncFolder*>(next->GetFolders()[0]);
    }
    // Runs on the core's thread and waits for it.
    void OnCore(const std::function<void()>& work) {
        std::promise<void> done;
        // The lambda may capture by reference because OnCore does not return before it has run. If
        // posting fails, the assertion leaves OnCore before the wait, which would otherwise never
        // end; the calling test itself goes on.
        ASSERT_TRUE(PostToMessageThread([&] {
            work();
            done.set_value();
        }));
        done.get_future().wait();
    }

    // Keep this order: members are initialised as declared, and share_id_ is computed from
    // folder_secret_. Each test gets a new fixture and with it new secrets.
    const std::string folder_secret_ = SyncSecret::GenerateA();
    const ByteVector share_id_ = FolderKey::CreateFromSecret(folder_secret_)->GetId();
    const std::string invitation_ = SyncSecret::GenerateC();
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
        // There is no controller before the key is adopted; the adoption test checks that one
        // exists afterwards.
        EXPECT_EQ(folder->GetFilesController(), nullptr);
        const std::shared_ptr<SlaveInvite>& invite = folder->GetSlaveInvite();
        ASSERT_NE(invite, nullptr);
        EXPECT_TRUE(invite->IsValid());
        EXPECT_EQ(invite->state(), SlaveInvite::kWaiting);
        EXPECT_EQ(invite->share_id(), share_id_);
        EXPECT_EQ(invite->valid_till(), 4102444800);
        PeerID master;
        // The link's p parameter is the Base32 text of these same 20 bytes, so parsing it must
        // give back this peer.
        ASSERT_TRUE(PeerID::FromBytes(ByteVector(20, 0x44).data(), PeerID::kSize, &master));
        EXPECT_TRUE(invite->master_peer() == master);
        ASSERT_NE(invite->identity(), nullptr);
        EXPECT_EQ(invite->identity()->GetId(), SharedTestIdentity(3)->GetId());
        // Moves the invitation from kWaiting to kPending before the restart. A loaded invitation
        // that had merely been rebuilt from the link would be back at kWaiting, so the later check
        // shows that the state itself was saved.
        invite->ProcessAccessReply(
            [] {
                BencodedDict pending;
                pending.SetText("m", "pending");
                return pending;
            }(),
            SockAddr());
    }
    SyncFolder* loaded = Restart(*manager);
    ASSERT_NE(loaded, nullptr);
    CoreLock lock;
    EXPECT_TRUE(loaded->IsWaitingForKey());
    const std::shared_ptr<SlaveInvite>& invite = loaded->GetSlaveInvite();
    ASSERT_NE(invite, nullptr);
    EXPECT_EQ(invite->state(), SlaveInvite::kPending);
    EXPECT_EQ(invite->share_id(), share_id_);
    ASSERT_NE(invite->identity(), nullptr);
    // An identity object could come back with its public part only, hence the separate check for
    // the private keys.
    EXPECT_TRUE(invite->identity()->HasPrivateKeys());
}

// One waiting folder is offered three keys in turn: none at all, the key of a folder already
// present, and its own. The first two must leave the invitation in place, or the third could not
// be taken.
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
    // Discards the lines logged so far, so that the counts of 1 below concern the two deliveries
    // alone.
    NewLogLines();
    OnCore([&] {
        folder->OnInviteKeyReceived(nullptr);
        folder->OnInviteKeyReceived(FolderKey::CreateFromSecret(other));
    });
    std::vector<std::string> log = NewLogLines();
    // Both refusals leave the folder in the same state, so only the log tells which reason was
    // applied to which key.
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
    // Looks at the lines logged since the previous read, those of the adoption. Searching for 12
    // characters after the first one also catches a secret logged without its leading letter or
    // with its tail cut off.
    for (const std::string& line : log) {
        EXPECT_EQ(line.find(folder_secret_.substr(1, 12)), std::string::npos) << line;
        EXPECT_EQ(line.find(invitation_.substr(1, 12)), std::string::npos) << line;
    }
    CoreLock lock;
    EXPECT_FALSE(folder->IsWaitingForKey());
    EXPECT_EQ(folder->GetSlaveInvite(), nullptr);
    // The key id is held as raw bytes in a string, so the share id is copied byte by byte and not
    // encoded.
    EXPECT_EQ(folder->GetKeyId(), std::string(share_id_.begin(), share_id_.end()));
    EXPECT_NE(folder->GetFilesController(), nullptr);
    EXPECT_EQ(probe_.approved, 1);
    // The test leaves open how often the change is reported during an adoption, so this is a lower
    // bound, unlike the approval, which must be heard exactly once.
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
        // The decision sits in status here, with m naming only the kind of reply; a pending
        // answer, as in the restart test, is told by m itself.
        rejected.SetText("m", "access");
        rejected.SetText("status", "rejected");
        folder->GetSlaveInvite()->ProcessAccessReply(rejected, SockAddr());
    });
    CoreLock lock;
    EXPECT_EQ(probe_.rejected, 1);
    EXPECT_EQ(folder->GetSlaveInvite()->state(), SlaveInvite::kRefused);
    EXPECT_TRUE(folder->IsWaitingForKey());
}

// A folder that already has its key takes none, but hears that its access
// may have changed.
TEST_F(SyncFolderInvitesTest, AKeyForAFolderThatIsNotWaitingInstallsNothing) {
    SyncManager* manager = StartWithIdentity();
    ASSERT_NE(manager, nullptr);
    AddFolderParams params;
    // Added by its secret, the folder has its key from the start and no request is open that could
    // be approved.
    params.secret = folder_secret_;
    params.path = dir_ + "/Mine";
    SYNC_ERROR error = SE_NO_ERROR;
    auto* folder = dynamic_cast<SyncFolder*>(manager->AddFolder(params, &error));
    ASSERT_NE(folder, nullptr) << error;
    const std::string key_id = folder->GetKeyId();
    // The delivered key comes from a newly generated secret, so installing it by mistake would
    // show as a changed key id.
    OnCore(
        [&] { folder->OnInviteKeyReceived(FolderKey::CreateFromSecret(SyncSecret::GenerateA())); });
    CoreLock lock;
    EXPECT_EQ(folder->GetKeyId(), key_id);
    EXPECT_EQ(probe_.approved, 0);
    EXPECT_EQ(probe_.permission_changed, 1);
}

// The second argument of RemoveFolder decides: with true the directory goes only if nothing of the
// user's is in it, with false it goes with its files. All three joins use the same share id, so
// each folder is removed before the next one joins.
TEST_F(SyncFolderInvitesTest, RemovingAWaitingFolderTakesItsDirectoryOnlyWhenEmpty) {
    SyncManager* manager = StartWithIdentity();
    ASSERT_NE(manager, nullptr);
    SyncFolder* empty = Join(*manager, "Empty");
    ASSERT_NE(empty, nullptr);
    const std::string empty_path = empty->GetPath();
    struct stat info;
    // The directory has to be there first, or its absence after the removal would prove nothing.
    ASSERT_EQ(stat(empty_path.c_str(), &info), 0);
    EXPECT_TRUE(manager->RemoveFolder(empty, true, false));
    EXPECT_NE(stat(empty_path.c_str(), &info), 0);
    // Removed with its files, as the user may ask: nothing stays behind.
    SyncFolder* gone = Join(*manager, "Gone");
    ASSERT_NE(gone, nullptr);
    const std::string gone_path = gone->GetPath();
    EXPECT_TRUE(manager->RemoveFolder(gone, false, false));
    EXPECT_NE(stat(gone_path.c_str(), &info), 0);

    SyncFolder* used = Join(*manager, "Used");
    ASSERT_NE(used, nullptr);
    const std::string kept = used->GetPath() + "/mine.txt";
    std::ofstream(kept) << "the user's";
    // The same arguments as for the empty folder, but now a file of the user's keeps the
    // directory. The folder still leaves the core's list.
    EXPECT_TRUE(manager->RemoveFolder(used, true, false));
    EXPECT_EQ(stat(kept.c_str(), &info), 0);
    EXPECT_TRUE(manager->GetFolders().empty());
}

// A folder of this device with files, to share.
class SyncFolderLinkGenerationTest : public SyncFolderInvitesTest {
protected:
    SyncFolder* AddShared(SyncManager& manager, const std::string& name, size_t bytes) {
        const std::string path = dir_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        // The temporary stream is closed at the end of this statement, so the whole file is
        // written before the core is given the directory.
        std::ofstream(path + "/a.txt") << std::string(bytes, 'a');
        AddFolderParams params;
        params.secret = folder_secret_;
        params.path = path;
        // The files are the user's, to be shared.
        params.force = true;
        SYNC_ERROR error = SE_NO_ERROR;
        auto* folder = dynamic_cast<SyncFolder*>(manager.AddFolder(params, &error));
        EXPECT_EQ(error, SE_NO_ERROR);
        return folder;
    }
    // The folder's files indexed and nothing left for its controller to do.
    static bool WaitIndexed(SyncFolder& folder, uint32_t nodes) {
        // Polls every 20 ms for at most 60 seconds. The lock lives in an inner scope and is
        // released before the sleep, so the core is not held up by the waiting.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            {
                CoreLock lock;
                const std::shared_ptr<SyncFilesController>& controller =
                    folder.GetFilesController();
                // Both conditions are needed: a controller may be idle before its scan has begun,
                // and the count may be reached while it still has work.
                if (controller && controller->GetTree() &&
                    controller->GetTree()->GetNodeCount() >= nodes && controller->IsIdle())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_F(SyncFolderLinkGenerationTest, AWebLinkNamesTheFolderItsSizeAndAFreshInvitation) {
    SyncManager* manager = StartWithIdentity();
    ASSERT_NE(manager, nullptr);
    SyncFolder* folder = AddShared(*manager, "My Docs", 1000);
    ASSERT_NE(folder, nullptr);
    // The link states the folder's size, so indexing must be finished first. The 1000 bytes of
    // a.txt then appear as 1E3, which the parser turns back into 1000.
    ASSERT_TRUE(WaitIndexed(*folder, 2));
    const std::string link = folder->GenerateLink(3, 0, 0, 0, 0, false, "");
    const std::string base = manager->GetGeneralSettings().share_link_server.Copy();
    // rfind from position 0 is a test for a prefix. It stops after the invitation's first letter
    // because the rest is random.
    ASSERT_EQ(link.rfind(base + "#f=My%20Docs&sz=1E3&t=1&s=" + Base32Encode(share_id_) + "&i=C", 0),
              0u)
        << link;
    const size_t secret_at = link.find("&i=") + 3;
    const size_t secret_end = link.find('&', secret_at);
    EXPECT_EQ(secret_end - secret_at, 33u);
    // The whole tail is compared, so an unlimited link must carry no e parameter; the parser
    // reports that as expiry 0.
    EXPECT_EQ(link.substr(secret_end), "&v=3.1&a=3");

    const SyncLink parsed(link);
    ASSERT_TRUE(parsed.IsValid());
    EXPECT_EQ(parsed.share_id, share_id_);
    EXPECT_EQ(parsed.size, 1000u);
    EXPECT_EQ(parsed.name, "My Docs");
    EXPECT_EQ(parsed.permissions, 3);
    EXPECT_EQ(parsed.expiry, 0);
    CoreLock lock;
    // Generating the link also leaves an invitation with the folder, under the very secret that
    // the link carries.
    ASSERT_EQ(folder->GetMasterInvites().size(), 1u);
    const std::shared_ptr<MasterInvite>& invite = folder->GetMasterInvites()[0];
    EXPECT_EQ(invite->secret(), parsed.secret);
    EXPECT_EQ(invite->access_permissions(), 3);
    EXPECT_FALSE(invite->IsStopped());
}

TEST_F(SyncFolderLinkGenerationTest, ValidityFormAndApprovalModeShapeTheLink) {
    SyncManager* manager = StartWithIdentity();
    ASSERT_NE(manager, nullptr);
    SyncFolder* folder = AddShared(*manager, "Docs", 10);
    ASSERT_NE(folder, nullptr);

    // The expiry is the current time plus the validity, and the clock may tick during the call.
    // With readings of 100 before and 101 after, 3700 and 3701 are both right.
    const int64_t before = GetCachedWallSeconds();
    const std::string expiring = folder->GenerateLink(2, 3600, 1, 2, 0, false, "Given name");
    const int64_t after = GetCachedWallSeconds();
    const SyncLink parsed(expiring);
    ASSERT_TRUE(parsed.IsValid()) << expiring;
    EXPECT_EQ(parsed.name, "Given name");
    EXPECT_GE(parsed.expiry, before + 3600);
    EXPECT_LE(parsed.expiry, after + 3600);
    EXPECT_NE(expiring.find("&e=" + std::to_string(parsed.expiry) + "&v=3.1&a=2"),
              std::string::npos)
        << expiring;

    // A fifth argument of 1 gives the app form, which names no web server. The size is left out of
    // the comparison because this test does not wait for indexing.
    const std::string app = folder->GenerateLink(3, 0, 0, 0, 1, false, "");
    EXPECT_EQ(app.rfind("vtlsync://f=Docs&sz=", 0), 0u) << app;
    EXPECT_EQ(app.find(manager->GetGeneralSettings().share_link_server.Copy()), std::string::npos);

    {
        // Without the device folder nobody knows which devices are new.
        ExpectSoftAssert no_device_folder("sync_folder_invites.cc");
        EXPECT_EQ(folder->GenerateLink(3, 0, 0, 1, 0, false, ""), "");
    }
    CoreLock lock;
    // One invitation for each of the two links made; the refused third call must not leave one
    // behind.
    EXPECT_EQ(folder->GetMasterInvites().size(), 2u);
}

TEST_F(SyncFolderLinkGenerationTest, InvitationsAreKeptAcrossARestartAndAnUnusableOneIsNeverAdded) {
    SyncManager* manager = StartWithIdentity();
    ASSERT_NE(manager, nullptr);
    SyncFolder* folder = AddShared(*manager, "Docs", 10);
    ASSERT_NE(folder, nullptr);
    const std::string link = folder->GenerateLink(3, 0, 0, 0, 0, false, "");
    ASSERT_FALSE(link.empty());
    {
        CoreLock lock;
        // One stored with a secret that makes no key.
        BencodedDict broken;
        broken.SetText("invite", "not a secret");
        // This is 2147483646, in January 2038, so the secret and not the expiry is what makes the
        // invitation unusable.
        broken.SetInt64("valid_till", 0x7FFFFFFE);
        auto unusable = std::make_shared<MasterInvite>(manager->GetRunContext(), folder, broken,
                                                       nullptr, nullptr);
        EXPECT_FALSE(folder->AddInvite(unusable));
        EXPECT_EQ(folder->GetMasterInvites().size(), 1u);
    }
    SyncFolder* loaded = Restart(*manager);
    ASSERT_NE(loaded, nullptr);
    CoreLock lock;
    ASSERT_EQ(loaded->GetMasterInvites().size(), 1u);
    // The first core's folder is gone by now, so the expected secret is taken from the link text,
    // which outlives it.
    EXPECT_EQ(loaded->GetMasterInvites()[0]->secret(), SyncLink(link).secret);
}

}  // namespace
