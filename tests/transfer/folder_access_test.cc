// What a folder does when its access list or a user's rights change, the
// identities of its peers, and the checks of a place for a new folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/keys/acl_users.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/user_identity.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"
#include "sync/util/byte_vector.h"
#include "tests/keys/acl_test_support.h"
#include "tests/keys/test_identities.h"
#include "tests/support/as_stranger.h"
#include "tests/support/temp_folder.h"
#include "tests/transfer/test_folder.h"

namespace {

using acltest::Folder;

// The scope under which the revoked-access error is set and read back in these tests.
constexpr int32_t kAccessScope = 2;

// Ids with the same first byte that differ in the last, so one small number names a peer.
PeerID MakeAccessPeer(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x61;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

// Remembers the peers the folder tells it to drop.
class DroppingDiscovery : public NullFolderPeerDiscovery {
public:
    void RemovePeer(const PeerID& peer) override { dropped.push_back(peer); }
    std::vector<PeerID> dropped;
};

// A folder whose surroundings are plain fields: key, context and whether its files controller
// counts as loaded. The protected hooks only count or record, so a test sees what the base class
// reports to the kind of folder.
class AccessFolder : public TestFolder {
public:
    std::shared_ptr<FolderKey> GetSharedFolderKey() const override { return key; }
    bool IsFilesControllerLoaded() const override { return loaded; }

    // The folder hands out this same object in CreateDiscovery and keeps its own pointer to it, so
    // the dropped peers can still be read after StopDiscovery.
    std::shared_ptr<DroppingDiscovery> discovery = std::make_shared<DroppingDiscovery>();
    std::shared_ptr<RunContext> context;
    bool loaded = true;
    int expired_invite_checks = 0;
    int regained = 0;
    std::vector<std::vector<int>> access_changes;

protected:
    const RunContext* GetRunContext() const override { return context.get(); }
    std::shared_ptr<FolderPeerDiscovery> CreateDiscovery() override { return discovery; }
    void RemoveExpiredInvites() override { ++expired_invite_checks; }
    void NotifyAccessRegained() override { ++regained; }
    void NotifyUserAccessChanged(const std::shared_ptr<UserIdentity>& identity, int old_type,
                                 int new_type) override {
        // An identity is recorded only as present (1) or missing (0), followed by the old and the
        // new type.
        access_changes.push_back({identity ? 1 : 0, old_type, new_type});
    }
};

// Identity 0 made the folder; identities 2 and 3 read it.
class FolderAccessTest : public ::testing::Test {
protected:
    // The folder is made once for the suite. Each SetUp asks it for a list and adds the readers,
    // so a right withdrawn in one test is set up again for the next.
    static void SetUpTestSuite() { folder_ = new Folder(); }
    static void TearDownTestSuite() { delete folder_; }

    void SetUp() override {
        acl_ = std::shared_ptr<FolderACL>(folder_->NewList());
        ASSERT_NE(acl_, nullptr);
        for (int i : {2, 3})
            acl_->AddEntry(AccessACLEntry::Create(RenamedTestIdentity(i, "reader"),
                                                  *folder_->Root(), PeerID(), 0));
        owner_ = folder_->Key(0, acl_);
        ASSERT_TRUE(owner_->IsValid());
        context_ = std::make_shared<RunContext>();
        // Stands in for the store of identities: the ids are written down in the order they
        // arrive, with an empty id for a null identity.
        context_->add_identity = [this](std::shared_ptr<UserIdentity> identity) {
            kept_.push_back(identity ? identity->GetId() : ByteVector());
        };
        // Only identity 2 is on record. Identity 3 is a valid reader without a record, which gives
        // the tests a peer whose user cannot be found.
        context_->find_identity = [](const ByteVector& id) -> std::shared_ptr<UserIdentity> {
            return id == SharedTestIdentity(2)->GetId() ? SharedTestIdentity(2) : nullptr;
        };
    }

    // A folder on this device under the key of identity `index`.
    std::unique_ptr<AccessFolder> MakeFolder(int index) {
        auto made = std::make_unique<AccessFolder>();
        // Identity 0 gets the owner's key itself, the others a key of their own over the same
        // list. A right changed through the owner is therefore seen by a reader's folder as well.
        made->key = index == 0 ? std::shared_ptr<FolderKey>(owner_)
                               : std::shared_ptr<FolderKey>(folder_->Key(index, acl_));
        // The device's own id starts at 0x90, well away from the small numbers used for found
        // peers, so the two cannot be mixed up.
        made->key->SetPeerId(MakeAccessPeer(0x90 + static_cast<uint8_t>(index)));
        made->context = context_;
        made->StartDiscovery();
        return made;
    }
    // Announces a peer with the user id of the given identity. That id is what ties a peer to a
    // user when access is withdrawn.
    void Found(AccessFolder& target, uint8_t last, int identity) {
        target.OnPeerFound(MakeAccessPeer(last), SockAddr::FromIPv4(0x0A000000 + last, 4000),
                           TRANSPORT_TCP, 0x03010002, SharedTestIdentity(identity)->GetId(), false);
    }
    static ByteVector IdOf(int identity) { return SharedTestIdentity(identity)->GetId(); }
    bool AccessRevokedError(AccessFolder& target) const {
        return target.GetFolderState().GetScopeErrorCode(kAccessScope) == SE_FS_ACCESS_REVOKED;
    }

    static Folder* folder_;
    CoreLock lock_;
    std::shared_ptr<FolderACL> acl_;
    std::shared_ptr<ManagedFolderKey> owner_;
    std::shared_ptr<RunContext> context_;
    std::vector<ByteVector> kept_;
};
Folder* FolderAccessTest::folder_ = nullptr;

TEST_F(FolderAccessTest, RevokingAUserDropsThatUserSPeersOnlyAndTellsTheFolderKind) {
    std::unique_ptr<AccessFolder> shared = MakeFolder(0);
    // Without this the change of a right below would not reach the folder by itself, and the test
    // would have to call OnACLChanged.
    shared->ListenToAccessList();
    // Peers 1 and 3 belong to user 2 and peer 2 to user 3. Peer 3 is lost again, so only one peer
    // of user 2 is online when the right is withdrawn.
    Found(*shared, 1, 2);
    Found(*shared, 2, 3);
    Found(*shared, 3, 2);
    shared->OnPeerLost(MakeAccessPeer(3));

    std::shared_ptr<FolderUsersController> users = shared->GetUsersController();
    ASSERT_TRUE(users);
    std::shared_ptr<FolderUser> reader = users->FindUser(IdOf(2));
    ASSERT_TRUE(reader);
    ASSERT_TRUE(shared->SetUserPermission(*reader, FolderUsersController::kWithdrawn));
    EXPECT_EQ(shared->access_changes,
              (std::vector<std::vector<int>>{
                  {1, FolderUsersController::kReadOnly, FolderUsersController::kWithdrawn}}));
    // The list told the folder: the online peer of the revoked user goes, the
    // one without an address has nothing to drop.
    EXPECT_EQ(shared->discovery->dropped, std::vector<PeerID>{MakeAccessPeer(1)});
    // At least one, as the test does not fix how many times a single change of the list is
    // announced.
    EXPECT_GE(shared->expired_invite_checks, 1);

    // The same type again changes nothing and reports nothing.
    const size_t dropped = shared->discovery->dropped.size();
    ASSERT_FALSE(
        shared->SetUserPermission(*users->FindUser(IdOf(2)), FolderUsersController::kWithdrawn));
    EXPECT_EQ(shared->access_changes.size(), 1u);
    // Called by hand, since the refused change did not touch the list. The folder does not
    // remember whom it dropped: it goes through the revoked users anew each time.
    shared->OnACLChanged();
    EXPECT_EQ(shared->discovery->dropped.size(), dropped + 1) << "still revoked, dropped again";

    // Without discovery nothing is dropped; invitations are still looked at.
    shared->StopDiscovery();
    const int checks = shared->expired_invite_checks;
    shared->OnACLChanged();
    EXPECT_EQ(shared->discovery->dropped.size(), dropped + 1);
    EXPECT_EQ(shared->expired_invite_checks, checks + 1);
}

TEST_F(FolderAccessTest, ChangedEntriesKeepIdentitiesAndClearARevokedAccessThatCameBack) {
    // The folder as seen on the device of identity 2, who only reads. It does not listen to the
    // list, so each change is passed to it by hand.
    std::unique_ptr<AccessFolder> reader = MakeFolder(2);
    reader->ErSetError(kAccessScope, SE_FS_ACCESS_REVOKED, false, std::string());
    ASSERT_TRUE(AccessRevokedError(*reader));

    // Another user's entries: only the identity is kept.
    reader->OnACLUsersChanged(ACLIdSet{IdOf(3), ByteVector(std::string(32, '\x77').data(), 32)});
    EXPECT_EQ(kept_, std::vector<ByteVector>{IdOf(3)}) << "a user without an entry is skipped";
    EXPECT_TRUE(AccessRevokedError(*reader));
    EXPECT_EQ(reader->regained, 0);

    // This device's access is withdrawn: the error stays.
    FolderUsersController owner_users(owner_);
    ASSERT_TRUE(owner_users.SetUserAccessType(*owner_users.FindUser(IdOf(2)),
                                              FolderUsersController::kWithdrawn));
    reader->OnACLUsersChanged(ACLIdSet{IdOf(2)});
    EXPECT_TRUE(AccessRevokedError(*reader));
    EXPECT_EQ(reader->regained, 0);

    // Before the files controller is loaded nothing is looked at.
    FolderUsersController again(owner_);
    ASSERT_TRUE(
        again.SetUserAccessType(*again.FindUser(IdOf(2)), FolderUsersController::kReadOnly));
    // The right is already back in the list at this point, so only the unloaded files controller
    // keeps the error in place.
    reader->loaded = false;
    // Forgets the identities kept so far, so the next two checks see only what the calls below
    // add.
    kept_.clear();
    reader->OnACLUsersChanged(ACLIdSet{IdOf(2)});
    EXPECT_TRUE(kept_.empty());
    EXPECT_TRUE(AccessRevokedError(*reader));

    // Restored: the error goes and the folder kind hears of it.
    reader->loaded = true;
    // The same call as before with the controller loaded. It clears the error, reports the
    // regained access once and keeps the identity it had passed over.
    reader->OnACLUsersChanged(ACLIdSet{IdOf(2)});
    EXPECT_FALSE(AccessRevokedError(*reader));
    EXPECT_EQ(reader->regained, 1);
    EXPECT_EQ(kept_, std::vector<ByteVector>{IdOf(2)});
}

TEST_F(FolderAccessTest, PeerIdentitiesComeFromTheKeyOrTheIdentityRecords) {
    std::unique_ptr<AccessFolder> shared = MakeFolder(0);
    Found(*shared, 1, 2);
    Found(*shared, 2, 3);
    // This is the folder's own peer id, 0x90 + 0, which is answered from the key without asking
    // the records.
    EXPECT_EQ(shared->GetPeerIdentity(MakeAccessPeer(0x90)), owner_->GetIdentity())
        << "this device";
    EXPECT_EQ(shared->GetPeerIdentity(MakeAccessPeer(1)), SharedTestIdentity(2));
    // The peer is known and has a user id, but find_identity returns null for identity 3.
    EXPECT_EQ(shared->GetPeerIdentity(MakeAccessPeer(2)), nullptr) << "not in the records";
    EXPECT_EQ(shared->GetPeerIdentity(MakeAccessPeer(9)), nullptr) << "not a peer of the folder";
    // With no context there is nobody to ask, so a peer that was found a moment ago no longer has
    // an identity.
    shared->context = nullptr;
    EXPECT_EQ(shared->GetPeerIdentity(MakeAccessPeer(1)), nullptr) << "no records at all";

    // A folder of a plain secret has no users.
    AccessFolder plain;
    plain.key = FolderKey::CreateFromSecret(
        std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x44').data(), 20))));
    ASSERT_TRUE(plain.key);
    EXPECT_EQ(plain.GetUsersController(), nullptr);
    FolderUser nobody;
    EXPECT_FALSE(plain.SetUserPermission(nobody, FolderUsersController::kReadOnly));
    // Without a list there are no revoked users, so the call has to pass without dropping anyone.
    plain.OnACLChanged();
    EXPECT_EQ(plain.discovery->dropped.size(), 0u);
}

class StoragePathTest : public TempFolderTest {
protected:
    // Starts with no default place and no path rule; the tests fill in the callbacks they need.
    RunContext context_;
};

TEST_F(StoragePathTest, APlaceIsCheckedAllowedReadableAndMadeOnlyWithoutADefaultPlace) {
    EXPECT_EQ(BaseTransfer::CheckStoragePath(dir_, nullptr), SE_NO_ERROR);
    EXPECT_EQ(BaseTransfer::CheckStoragePath(dir_, &context_), SE_NO_ERROR);

    // Missing: made with its parents.
    const std::string deep = dir_ + "/a/b/c";
    EXPECT_EQ(BaseTransfer::CheckStoragePath(deep, &context_), SE_NO_ERROR);
    struct stat status;
    EXPECT_EQ(stat(deep.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));

    // A file where a directory must go cannot be made.
    const std::string file = dir_ + "/file";
    Put(file, "x");
    // The parent of this path is a regular file, so creating the directory fails, and that is
    // reported as missing permissions.
    EXPECT_EQ(BaseTransfer::CheckStoragePath(file + "/under", &context_), SE_FS_NO_PERMISSIONS);

    // A configured default place: a missing folder is reported, not made.
    context_.default_folder_path = [this] { return dir_; };
    const std::string other = dir_ + "/other";
    EXPECT_EQ(BaseTransfer::CheckStoragePath(other, &context_), SE_FS_NO_FOLDER);
    // The failing stat shows that the check left the missing folder alone.
    EXPECT_NE(stat(other.c_str(), &status), 0);
    // An empty default place counts as none, so the same path that was just refused is now made.
    context_.default_folder_path = [] { return std::string(); };
    EXPECT_EQ(BaseTransfer::CheckStoragePath(other, &context_), SE_NO_ERROR);

    // The core's rules decide first, and resolve a relative path.
    std::string asked;
    // A rule that allows only "inside" and turns it into a full path. Everything else is refused,
    // even dir_, which passed before the rule was set.
    context_.is_path_allowed = [&](const std::string& path, int32_t, std::string* canonical) {
        asked = path;
        if (path == "inside") {
            *canonical = dir_ + "/inside";
            return true;
        }
        return false;
    };
    EXPECT_EQ(BaseTransfer::CheckStoragePath(dir_, &context_), SE_FS_RESTRICTED_AREA);
    EXPECT_EQ(asked, dir_);
    EXPECT_EQ(BaseTransfer::CheckStoragePath("inside", &context_), SE_NO_ERROR);
    EXPECT_EQ(stat((dir_ + "/inside").c_str(), &status), 0) << "made where the rules resolved it";
}

TEST_F(StoragePathTest, AnUnwritablePlaceIsRefusedToAUserWithoutRights) {
    const std::string locked = dir_ + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    // The other user has to be able to enter the parent. Otherwise the refusal could come from
    // there and would say nothing about the locked folder.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    SYNC_ERROR existing = SE_NO_ERROR;
    SYNC_ERROR missing = SE_NO_ERROR;
    const bool ran = testsupport::RunAsStranger([&] {
        existing = BaseTransfer::CheckStoragePath(locked, nullptr);
        // The place does not exist and its parent cannot be written to, so this reaches the same
        // error by failing to create it.
        missing = BaseTransfer::CheckStoragePath(locked + "/new", nullptr);
    });
    if (!ran) GTEST_SKIP() << "no unprivileged user to run as";
    EXPECT_EQ(existing, SE_FS_NO_PERMISSIONS);
    EXPECT_EQ(missing, SE_FS_NO_PERMISSIONS);
}

TEST_F(StoragePathTest, AFolderPathResolvesItsPatternsToACanonicalPlace) {
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    AccessFolder folder;
    folder.SetPathPatterns({{"%PROJECT%", dir_}});
    // The expected value is resolved as well, because the temporary directory's own path may run
    // through a symbolic link.
    const std::string canonical = BaseTransfer::ResolveFolderPath(dir_, nullptr);
    ASSERT_FALSE(canonical.empty());
    // The macro becomes dir_, and "/sub/.." leads back to it, so the result equals dir_ in its
    // canonical form. The directory sub was made above so that this step exists on the disk.
    EXPECT_EQ(BaseTransfer::ResolveFolderPath("%PROJECT%/sub/..", &folder), canonical);
    EXPECT_NE(BaseTransfer::ResolveFolderPath("%PROJECT%/sub/..", nullptr), canonical)
        << "another folder's patterns are not this one's";
    AccessFolder unset;
    unset.SetPathPatterns({{"%PROJECT%", ""}});
    EXPECT_EQ(BaseTransfer::ResolveFolderPath("%PROJECT%/sub/..", &unset), "")
        << "a macro without a value leaves the path unresolved";
    EXPECT_EQ(BaseTransfer::ResolveFolderPath("", &folder), "");
    // The macro is replaced here too, but the result is compared with dir_ as it was given: no
    // canonical place is looked up for a cloud path.
    EXPECT_EQ(BaseTransfer::ResolveFolderPath("cloud:bucket/%PROJECT%", &folder),
              "cloud:bucket/" + dir_)
        << "a cloud path is taken as expanded";
}

}  // namespace
