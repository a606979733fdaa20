/*
 * Checks how a user's access level is read from the entries of a folder's list and how changing
 * the level adds, revokes or restores those entries. Each fixture test gets a fresh list with
 * identity 0 as owner and identities 2 and 3 as readers, while the certificates come from one
 * Folder shared by the suite. The list is the state that lasts through a test; controllers are
 * rebuilt around it, so each level is read back from the entries. The closing tests leave the
 * fixture aside and create a managed folder through the production call.
 */
#include "sync/keys/acl_users.h"

#include <gtest/gtest.h>

#include "sync/core/core_listener_list.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "tests/keys/acl_test_support.h"
#include "tests/keys/key_reference.h"
#include "tests/keys/test_identities.h"

namespace {

using acltest::Folder;

// Counts access change notices, so tests can tell one notice per accepted request from one per
// changed entry, and none for a refused one.
class AccessEvents : public SyncCoreListener {
public:
    void OnUserAccessChanged(BaseTransfer*) override { ++count; }
    int count = 0;
};

// Identity 0 created the folder; identity 2 and 3 read it.
class FolderUsersTest : public testing::Test {
protected:
    // Made once for the suite, so tests share the root certificate; whatever a test changes
    // belongs in its own list.
    static void SetUpTestSuite() { folder_ = new Folder(); }
    static void TearDownTestSuite() { delete folder_; }

    void SetUp() override {
        acl_ = std::shared_ptr<FolderACL>(folder_->NewList());
        ASSERT_NE(acl_, nullptr);
        for (int i : {2, 3}) {
            acl_->AddEntry(AccessACLEntry::Create(RenamedTestIdentity(i, "reader"),
                                                  *folder_->Root(), PeerID(), 0));
        }
        // The key holds the same list object as acl_, so what a controller changes through the key
        // is visible to direct checks on acl_.
        owner_ = folder_->Key(0, acl_);
        ASSERT_TRUE(owner_->IsValid());
        GetCoreListenerList().Add(CoreListenerEntry(&events_, "access events"));
    }
    // The listener list was given the address of a fixture member, and googletest destroys the
    // fixture after each test, so the registration has to end here.
    void TearDown() override { GetCoreListenerList().Remove(&events_); }

    // A fresh controller (as each request builds one) and its record of the
    // identity.
    std::shared_ptr<FolderUser> User(int index) {
        // Replaces the previous controller. Records handed out earlier stay alive through their
        // shared_ptr, but users_ now means the new controller.
        users_ = std::make_unique<FolderUsersController>(owner_);
        return users_->FindUser(SharedTestIdentity(index)->GetId());
    }
    // Also false when the list has no such user, so a false result alone does not show that the
    // controller refused the change.
    bool Set(int index, int type) {
        std::shared_ptr<FolderUser> user = User(index);
        return user && users_->SetUserAccessType(*user, type);
    }

    static Folder* folder_;
    std::shared_ptr<FolderACL> acl_;
    std::shared_ptr<ManagedFolderKey> owner_;
    std::unique_ptr<FolderUsersController> users_;
    AccessEvents events_;
};
Folder* FolderUsersTest::folder_ = nullptr;

TEST_F(FolderUsersTest, TheCreatorIsAnOwnerAndReadersReadOnly) {
    FolderUsersController users(owner_);
    EXPECT_TRUE(users.IsOwner());
    // The creator and the two readers; the creator's several entries make one user.
    EXPECT_EQ(users.GetUsers().size(), 3u);
    std::shared_ptr<FolderUser> creator = users.FindUser(SharedTestIdentity(0)->GetId());
    ASSERT_NE(creator, nullptr);
    // The controller keeps a separate record for its own user, so the same person appears as two
    // objects and must be compared by id, not by pointer.
    EXPECT_NE(creator, users.GetOwnUser());
    EXPECT_EQ(creator->GetAccessType(), FolderUsersController::kOwner);
    EXPECT_EQ(users.GetOwnUser()->GetAccessType(), FolderUsersController::kOwner);
    EXPECT_EQ(users.FindUser(SharedTestIdentity(2)->GetId())->GetAccessType(),
              FolderUsersController::kReadOnly);
    // Identity 1 has no entry in this list, unlike a withdrawn user, who is still found.
    EXPECT_EQ(users.FindUser(SharedTestIdentity(1)->GetId()), nullptr);
    EXPECT_EQ(FolderUser().GetAccessType(), FolderUsersController::kNoUser);
}

TEST_F(FolderUsersTest, UsersAreFoundByTheirTypedIds) {
    FolderUsersController users(owner_);
    const std::string text = keyref::Base32(SharedTestIdentity(2)->GetId());
    std::string lower, spaced;
    for (char c : text) lower.push_back(static_cast<char>(tolower(c)));
    for (size_t i = 0; i < text.size(); ++i) {
        // A separator goes before every fourth character, hyphen and space in turn: a hyphen at 4,
        // a space at 8, a hyphen at 12, giving the shape XXXX-XXXX XXXX-XXXX.
        if (i > 0 && i % 4 == 0) spaced.append(i % 8 == 0 ? " " : "-");
        spaced.push_back(text[i]);
    }
    for (const std::string& typed : {text, lower, spaced}) {
        SCOPED_TRACE(typed);
        ASSERT_NE(users.FindUserByText(typed), nullptr);
        EXPECT_EQ(users.FindUserByText(typed)->access->GetId(), SharedTestIdentity(2)->GetId());
    }
    // A character outside the Base32 alphabet fails the whole lookup; it is not skipped as the
    // separators are.
    EXPECT_EQ(users.FindUserByText(text + "!"), nullptr);
    EXPECT_EQ(users.FindUserByText(""), nullptr);
}

TEST_F(FolderUsersTest, AccessTypesChangeThroughSignedEntries) {
    const ByteVector reader = SharedTestIdentity(2)->GetId();
    // 2 -> 3: exactly one new write entry.
    size_t count = acl_->GetCount();
    // The count starts at 5, three entries of the new list and two readers, and the steps below
    // take it to 6, 7 and 8. Revoked entries stay in the list and keep counting.
    EXPECT_TRUE(Set(2, FolderUsersController::kReadWrite));
    EXPECT_EQ(acl_->GetCount(), count + 1);
    WriteACLEntry* first = acl_->FindValidWriteEntry(reader);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(acl_->VerifyEntrySignature(*first));
    EXPECT_EQ(User(2)->GetAccessType(), FolderUsersController::kReadWrite);
    // 3 -> 2 revokes it; 2 -> 3 again makes another one.
    EXPECT_TRUE(Set(2, FolderUsersController::kReadOnly));
    // Revoking changes the entry in place, so the pointer taken before still shows the new state.
    EXPECT_EQ(first->GetState(), BaseACLEntry::kRevoked);
    EXPECT_EQ(User(2)->GetAccessType(), FolderUsersController::kReadOnly);
    EXPECT_TRUE(Set(2, FolderUsersController::kReadWrite));
    EXPECT_EQ(acl_->GetCount(), count + 2);
    // A revoked write entry is not made valid again; regaining write access takes a new entry
    // beside the old one.
    EXPECT_NE(acl_->FindValidWriteEntry(reader), first);
    // 3 -> 4: only the certificate and authority entry are added.
    EXPECT_TRUE(Set(2, FolderUsersController::kOwner));
    // One more than before: the write entry stays as it was, which is why the withdrawal below has
    // three entries to revoke.
    EXPECT_EQ(acl_->GetCount(), count + 3);
    AuthorityACLEntry* authority = acl_->FindAuthorityEntry(reader);
    ASSERT_NE(authority, nullptr);
    EXPECT_TRUE(authority->GetCertificate()->IsIssuedBy(*folder_->Root()));
    EXPECT_TRUE(acl_->VerifyEntrySignature(*authority));
    EXPECT_EQ(User(2)->GetAccessType(), FolderUsersController::kOwner);
    // 4 -> 1: authority, write and access revoked.
    std::shared_ptr<FolderUser> user = User(2);
    // The record was taken before the change, and its pointers lead to the entries being revoked,
    // so their states can be read from it afterwards.
    EXPECT_TRUE(users_->SetUserAccessType(*user, FolderUsersController::kWithdrawn));
    EXPECT_EQ(user->authority->GetState(), BaseACLEntry::kRevoked);
    EXPECT_EQ(user->write->GetState(), BaseACLEntry::kRevoked);
    EXPECT_EQ(user->access->GetState(), BaseACLEntry::kRevoked);
    // The otimes must rise strictly from authority to write to access; equal values would fail
    // too.
    EXPECT_LT(user->authority->GetOTime(), user->write->GetOTime());
    EXPECT_LT(user->write->GetOTime(), user->access->GetOTime());
    EXPECT_EQ(User(2)->GetAccessType(), FolderUsersController::kWithdrawn);
    EXPECT_TRUE(acl_->IsAccessRevoked(reader));
    // 1 -> 2 restores the access entry.
    EXPECT_TRUE(Set(2, FolderUsersController::kReadOnly));
    EXPECT_TRUE(acl_->HasValidAccess(reader));
    // One notice for each of the six accepted changes: 2 to 3, 3 to 2, 2 to 3, 3 to 4, 4 to 1 and
    // 1 to 2. The withdrawal revokes three entries but still counts once.
    EXPECT_EQ(events_.count, 6);
    std::vector<std::shared_ptr<BaseACLEntry>> removed;
    EXPECT_TRUE(acl_->Verify(&removed));
}

TEST_F(FolderUsersTest, RequestsThatCannotBeCarriedOutAreRefused) {
    // Compared again at the end: an equal hash shows that no refused request left a trace in the
    // list.
    const ByteVector hash = acl_->GetHash();
    // The type the user has, and types outside 1..4.
    for (int type : {static_cast<int>(FolderUsersController::kReadOnly), 0, 5, -1}) {
        SCOPED_TRACE(type);
        EXPECT_FALSE(Set(2, type));
    }
    FolderUser noAccess;
    // Called to set up users_ for the next line; the record it returns is not needed.
    User(2);
    EXPECT_FALSE(users_->SetUserAccessType(noAccess, FolderUsersController::kReadWrite));
    // A reader's device is no owner.
    auto readerKey = folder_->Key(2, acl_);
    FolderUsersController asReader(readerKey);
    EXPECT_FALSE(asReader.IsOwner());
    // Identity 3 already has type 2, so that round would be refused for an owner as well; 1, 3 and
    // 4 are the ones that depend on the caller being no owner.
    for (int type = 1; type <= 4; ++type) {
        EXPECT_FALSE(
            asReader.SetUserAccessType(*asReader.FindUser(SharedTestIdentity(3)->GetId()), type));
    }
    EXPECT_EQ(acl_->GetHash(), hash);
    EXPECT_EQ(events_.count, 0);
}

}  // namespace

// The level follows the first rule that holds: no access entry, a valid
// authority entry, a valid write entry, a valid access entry.
TEST_F(FolderUsersTest, AccessLevelsFollowTheFirstRuleThatHolds) {
    ASSERT_TRUE(Set(2, FolderUsersController::kWithdrawn));
    ASSERT_TRUE(Set(3, FolderUsersController::kReadWrite));
    // Built after both changes, so the records show identity 2 withdrawn and identity 3 writing.
    FolderUsersController users(owner_);
    std::shared_ptr<FolderUser> creator = users.FindUser(SharedTestIdentity(0)->GetId());
    std::shared_ptr<FolderUser> withdrawn = users.FindUser(SharedTestIdentity(2)->GetId());
    std::shared_ptr<FolderUser> writer = users.FindUser(SharedTestIdentity(3)->GetId());
    ASSERT_TRUE(creator && withdrawn && writer);
    // These guard the table below. With a null authority, for example, the first case would still
    // give 0 but would no longer show that a valid authority entry is ignored without an access
    // entry.
    ASSERT_NE(withdrawn->access->GetState(), BaseACLEntry::kValid);
    ASSERT_NE(creator->authority, nullptr);
    ASSERT_NE(writer->write, nullptr);
    // Each user lists access, write and authority in that order, mixing entries of different
    // identities, since the level depends on which are present and valid. In the second case the
    // access entry is revoked, but the write rule comes before the access rule, so the level is 3.
    // With no valid entry at all, as in the third, it is 1.
    const struct {
        const char* label;
        FolderUser user;
        int level;
    } cases[] = {
        {"valid authority, no access entry", {nullptr, nullptr, creator->authority}, 0},
        {"withdrawn access, valid write", {withdrawn->access, writer->write, nullptr}, 3},
        {"withdrawn access alone", {withdrawn->access, nullptr, nullptr}, 1},
        {"valid authority over withdrawn access",
         {withdrawn->access, nullptr, creator->authority},
         4},
        {"valid access alone", {creator->access, nullptr, nullptr}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.user.GetAccessType(), c.level);
    }
}

namespace {

// A folder made on this device is its identity's: the identity owns and
// writes it, every certificate and entry checks out against the folder's
// own root, and the key comes back whole from its stored form.
TEST(NewManagedFolderKeyTest, TheCreatingIdentityOwnsAndWritesIt) {
    const std::shared_ptr<UserIdentity> creator = SharedTestIdentity(1);
    std::shared_ptr<ManagedFolderKey> key = ManagedFolderKey::CreateForNewFolder(creator);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->IsValid());
    EXPECT_TRUE(key->CanWrite());
    EXPECT_EQ(key->GetId().size(), 32u);
    const std::shared_ptr<X509SyncCertificate>& root = key->GetRootCertificate();
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->IsSelfSigned());
    EXPECT_EQ(root->GetSubjectId(), creator->GetId());
    EXPECT_TRUE(key->GetAccessCertificate()->IsIssuedBy(*root));
    EXPECT_EQ(key->GetAccessCertificate()->GetSubjectId(), creator->GetId());

    const std::shared_ptr<FolderACL>& acl = key->GetFolderACL();
    ASSERT_NE(acl, nullptr);
    // The same three entries a new list starts with; they all belong to the creator, which is why
    // GetUsers below returns one user.
    EXPECT_EQ(acl->GetEntrySet().entries().size(), 3u);
    for (const auto& [id, entry] : acl->GetEntrySet().entries()) {
        EXPECT_EQ(entry->GetState(), BaseACLEntry::kValid);
        EXPECT_TRUE(acl->GetEntrySet().VerifyEntrySignature(*entry)) << entry->GetType();
    }
    FolderUsersController users(key);
    EXPECT_TRUE(users.IsOwner());
    EXPECT_EQ(users.GetOwnUser()->GetAccessType(), FolderUsersController::kOwner);
    ASSERT_EQ(users.GetUsers().size(), 1u);
    EXPECT_EQ(users.GetUsers()[0]->GetAccessType(), FolderUsersController::kOwner);

    // Two folders of one identity are two folders.
    EXPECT_NE(ManagedFolderKey::CreateForNewFolder(creator)->GetId(), key->GetId());
    BencodedDict stored;
    ASSERT_TRUE(key->Save(stored, false));
    std::shared_ptr<FolderKey> loaded = FolderKey::Load(creator, stored);
    // Checked as a fatal assertion because the next line dereferences the loaded key.
    ASSERT_TRUE(loaded && loaded->IsManaged());
    EXPECT_EQ(loaded->GetId(), key->GetId());
}

TEST(NewManagedFolderKeyTest, AnIdentityWithoutItsPrivateKeysMakesNone) {
    BencodedDict public_form;
    ASSERT_TRUE(SharedTestIdentity(1)->SavePublic(public_form));
    auto public_only = std::make_shared<UserIdentity>(public_form);
    // The identity is valid without private keys, so the null result below comes from the missing
    // keys and not from a broken identity.
    ASSERT_TRUE(public_only->IsValid());
    EXPECT_EQ(ManagedFolderKey::CreateForNewFolder(public_only), nullptr);
    EXPECT_EQ(ManagedFolderKey::CreateForNewFolder(nullptr), nullptr);
}

}  // namespace
