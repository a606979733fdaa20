/*
 * Checks a folder's access list as a store and as a signed set: how entries are made, hashed,
 * saved, loaded, looked up, renamed and revoked. Most tests take a new list from one shared
 * folder, whose root certificate signs the entries, then either change the saved dictionary and
 * load it or call methods on the entries. The results are read from entry counts, from the two
 * levels of hashes (one for each entry, one over the list) and from a listener that counts
 * changes. A load takes the saved hashes as they are, while a change to an entry signs it again
 * and rehashes the list.
 */
#include <gtest/gtest.h>

#include "sync/crypto/x509_certificate.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/user_identity.h"
#include "sync/util/util_helpers.h"
#include "tests/keys/acl_test_support.h"
#include "tests/keys/key_reference.h"
#include "tests/keys/test_identities.h"
#include "tests/support/soft_assert.h"

namespace {

using acltest::Folder;

// The folder is made once for the suite and shared through a static pointer. Tests reach it by a
// const reference and build their own lists from it, so what one test does to its list does not
// reach the next.
class ACLListTest : public testing::Test {
protected:
    static void SetUpTestSuite() { folder_ = new Folder(); }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static const Folder& folder() { return *folder_; }

    // Uses EXPECT because a gtest ASSERT can only return from a void function. If Serialize fails,
    // the test is marked failed but still runs on with whatever the dictionary holds.
    static BencodedDict Stored(const FolderACL& acl) {
        BencodedDict stored;
        EXPECT_TRUE(acl.Serialize(stored));
        return stored;
    }
    static Folder* folder_;
};
Folder* ACLListTest::folder_ = nullptr;

TEST_F(ACLListTest, ANewFolderListHoldsTheCreatorsThreeEntries) {
    // Read before the list is made, so that it is a lower bound for the access entry's time
    // without the test having to know the exact second.
    const int64_t before = GetCachedWallSeconds();
    std::unique_ptr<FolderACL> acl = folder().NewList();
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl->GetCount(), 3u);
    const ByteVector creator = SharedTestIdentity(0)->GetId();
    AccessACLEntry* access = acl->FindAccessEntry(creator);
    WriteACLEntry* write = acl->FindValidWriteEntry(creator);
    AuthorityACLEntry* authority = acl->FindAuthorityEntry(creator);
    ASSERT_TRUE(access && write && authority);
    // The authority entry is found by the user's id, but its own id is the subject of the root
    // certificate. The access entry's id is the user's id, and a write entry has an 8-byte id of
    // its own.
    EXPECT_EQ(authority->GetId(), folder().Root()->GetSubject());
    // A write entry admits signatures from its own time on, so time 0 covers the creator's files
    // from the start of the clock.
    EXPECT_EQ(write->GetTime(), 0);
    EXPECT_EQ(write->GetId().size(), 8u);
    EXPECT_GE(access->GetTime(), before);
    for (const auto& [id, entry] : acl->GetEntrySet().entries()) {
        EXPECT_EQ(entry->GetState(), BaseACLEntry::kValid);
        EXPECT_FALSE(entry->GetOwner().IsSet());
        // An otime of 0 is refused when an entry is built from its stored form, so a new entry
        // that had it would be lost at the next load.
        EXPECT_NE(entry->GetOTime(), 0u);
        EXPECT_EQ(entry->GetIssuer(), folder().Root()->GetSubject());
        EXPECT_EQ(entry->GetHash().size(), 20u);
        EXPECT_TRUE(acl->VerifyEntrySignature(*entry));
    }
    EXPECT_TRUE(acl->HasValidAccess(creator));
    EXPECT_FALSE(acl->IsAccessRevoked(creator));
    // The access entry carries the identity's public form only.
    BencodedDict main;
    ASSERT_TRUE(access->SerializeMain(main));
    EXPECT_EQ(main.Find("private_keys"), nullptr);
    EXPECT_NE(main.GetDict("public_keys"), nullptr);
}

TEST_F(ACLListTest, TheListHashIsSha1OfTheEntryHashesInIdOrder) {
    std::unique_ptr<FolderACL> acl = folder().NewList();
    ByteVector joined;
    // The map runs in id order, and that order is part of the list hash: three entries give 3 x 20
    // = 60 joined bytes. The same entries joined in another order would give another hash.
    for (const auto& [id, entry] : acl->GetEntrySet().entries()) {
        joined.insert(joined.end(), entry->GetHash().begin(), entry->GetHash().end());
        BencodedDict full;
        // With true, Serialize gives the form whose bytes the entry's own hash is taken over.
        entry->Serialize(full, true);
        EXPECT_EQ(entry->GetHash(), keyref::Sha1(BencEntity::SerializeToByteVector(full)));
    }
    EXPECT_EQ(acl->GetHash(), keyref::Sha1(joined));
    // A list that was only constructed has no hash at all. After UpdateHash it has the SHA-1 of
    // zero bytes, so "not hashed yet" and "hashed while empty" can be told apart.
    FolderACL empty(folder().Root());
    EXPECT_TRUE(empty.GetHash().empty());
    empty.UpdateHash();
    EXPECT_EQ(empty.GetHash(), keyref::Sha1(ByteVector()));
}

TEST_F(ACLListTest, TheStoredFormRoundTripsWithAnEqualHash) {
    std::unique_ptr<FolderACL> acl = folder().NewList();
    acltest::CountingListener listener;
    const BencodedDict stored = Stored(*acl);
    EXPECT_EQ(stored.GetByteVector("hash"), acl->GetHash());
    std::unique_ptr<FolderACL> loaded = FolderACL::Load(folder().Root(), stored, &listener);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetHash(), acl->GetHash());
    EXPECT_EQ(loaded->GetCount(), 3u);
    // The bytes are compared too, because a load copies the hashes from the store: equal hashes
    // alone would not show that the fields of the entries came through.
    EXPECT_EQ(BencEntity::SerializeToByteVector(Stored(*loaded)),
              BencEntity::SerializeToByteVector(stored));
    // Changes of a loaded entry rehash the list and tell its listener.
    const ByteVector user = SharedTestIdentity(0)->GetId();
    EXPECT_TRUE(
        loaded->FindAccessEntry(user)->SetUserName("renamed-copy", *folder().Root(), PeerID(), 0));
    EXPECT_GE(listener.changed, 1);
    EXPECT_NE(loaded->GetHash(), acl->GetHash());
}

// A store with no list of entries is refused (the owner keeps it aside)
// rather than read as an empty list.
TEST_F(ACLListTest, StoresWithoutAListOfEntriesAreRefused) {
    std::unique_ptr<FolderACL> acl = folder().NewList();
    const BencodedDict good = Stored(*acl);
    const std::string text = good.SerializeToString();
    // Both forms parse as dictionaries, so the refusal is due to "entries" alone: the first has no
    // such key, the second has the integer 3 under it.
    for (const char* bytes : {"d4:hash20:aaaaaaaaaaaaaaaaaaaae", "d7:entriesi3e4:hash0:e"}) {
        SCOPED_TRACE(bytes);
        const std::string form(bytes);
        BencodedDict stored(ByteVector(form.begin(), form.end()));
        ASSERT_TRUE(stored.IsDict());
        EXPECT_EQ(FolderACL::Load(folder().Root(), stored, nullptr), nullptr);
    }
    // A cut of the good form holds no more than the good form held.
    for (size_t cut = 1; cut < text.size(); cut += 97) {
        BencodedDict stored(ByteVector(text.begin(), text.begin() + cut));
        // A cut may fail to parse or fail to load, and either is fine. Only a cut that loads is
        // looked into: each of its entries must be in the full list under the same id and with the
        // same hash.
        if (!stored.IsDict()) continue;
        std::unique_ptr<FolderACL> loaded = FolderACL::Load(folder().Root(), stored, nullptr);
        if (!loaded) continue;
        for (const auto& [id, entry] : loaded->GetEntrySet().entries()) {
            ASSERT_NE(acl->FindEntry(id), nullptr);
            EXPECT_EQ(entry->GetHash(), acl->FindEntry(id)->GetHash());
        }
    }
}

// A stored element that builds no entry costs only itself: the others load
// with their stored hashes and the list is rehashed over what remains.
TEST_F(ACLListTest, OneStoredElementThatDoesNotBuildDropsOnlyItself) {
    std::unique_ptr<FolderACL> acl = folder().NewList();
    const ByteVector creator = SharedTestIdentity(0)->GetId();
    const ByteVector spoiledId = creator;  // the access entry's id
    // Each case spoils the access element in one place: the main part as a whole, one of its
    // fields, the hash or the signature. The write and authority elements stay as they were saved.
    const struct {
        const char* name;
        void (*spoil)(BencodedDict& element);
    } cases[] = {
        {"no main part", [](BencodedDict& e) { e.Erase("main"); }},
        {"unknown type", [](BencodedDict& e) { acltest::Put(*e.GetDict("main"), "type", 7); }},
        {"otime 0", [](BencodedDict& e) { acltest::Put(*e.GetDict("main"), "otime", 0); }},
        {"no hash", [](BencodedDict& e) { e.Erase("hash"); }},
        {"empty hash",
         [](BencodedDict& e) {
             // Here the key is present with no bytes, unlike the case before, where the key itself
             // is gone. Both must drop the element.
             e.Erase("hash");
             e.SetString("hash", "", 0);
         }},
        {"nameless identity", [](BencodedDict& e) { e.GetDict("main")->Erase("name"); }},
        {"no signature value", [](BencodedDict& e) { e.GetDict("signature")->Erase("value"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict stored = Stored(*acl);
        BencodedList* entries = stored.GetList("entries");
        for (size_t i = 0; i < entries->GetCount(); ++i) {
            BencodedDict* element = entries->GetDictAt(i);
            // The access element is picked by its type, not its position, so the test does not
            // depend on where the list stores it.
            if (element->GetDict("main")->GetInt("type") == BaseACLEntry::kAccess)
                c.spoil(*element);
        }
        acltest::CountingListener listener;
        std::unique_ptr<FolderACL> loaded = FolderACL::Load(folder().Root(), stored, &listener);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->GetCount(), 2u);
        EXPECT_EQ(loaded->FindEntry(spoiledId), nullptr);
        ByteVector joined;
        for (const auto& [id, entry] : loaded->GetEntrySet().entries()) {
            // The two entries that remain keep their saved hashes; only the list hash is made
            // again, now over 2 x 20 = 40 bytes.
            EXPECT_EQ(entry->GetHash(), acl->FindEntry(id)->GetHash());
            joined.insert(joined.end(), entry->GetHash().begin(), entry->GetHash().end());
        }
        EXPECT_EQ(loaded->GetHash(), keyref::Sha1(joined));
        // The load itself reports the change, once, because the list in memory no longer matches
        // what was stored.
        EXPECT_EQ(listener.changed, 1);
        EXPECT_NE(loaded->FindValidWriteEntry(creator), nullptr);
        EXPECT_NE(loaded->FindAuthorityEntry(creator), nullptr);
    }
    // Elements that are not dictionaries are passed over: nothing was lost,
    // so the stored hash stands.
    BencodedDict stored = Stored(*acl);
    stored.GetList("entries")->AppendInt(3);
    stored.GetList("entries")->AppendText("entry");
    acltest::CountingListener listener;
    std::unique_ptr<FolderACL> loaded = FolderACL::Load(folder().Root(), stored, &listener);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetCount(), 3u);
    EXPECT_EQ(loaded->GetHash(), acl->GetHash());
    EXPECT_EQ(listener.changed, 0);
    // A list hash that is missing, no string or empty is made afresh.
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE(form);
        // Form 0 leaves the hash out, form 1 stores an integer and form 2 an empty string. The
        // entries and their hashes are untouched, so the hash made afresh must equal the one that
        // was erased.
        BencodedDict unhashed = Stored(*acl);
        unhashed.Erase("hash");
        if (form == 1) unhashed.SetInt("hash", 1);
        if (form == 2) unhashed.SetText("hash", "");
        loaded = FolderACL::Load(folder().Root(), unhashed, nullptr);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->GetCount(), 3u);
        EXPECT_EQ(loaded->GetHash(), acl->GetHash());
    }
}

TEST_F(ACLListTest, EntriesWithBadFieldsDoNotBuild) {
    std::unique_ptr<FolderACL> acl = folder().NewList();
    const BaseACLEntry& write = *acl->FindValidWriteEntry(SharedTestIdentity(0)->GetId());
    const BaseACLEntry& access = *acl->FindAccessEntry(SharedTestIdentity(0)->GetId());
    // Fields such as otime, state, owner and type are tried on the write entry. The keys are tried
    // on the access entry, which carries the user's identity. The kind of a value counts as well
    // as its content: a state given as the text "1" is refused.
    const struct {
        const char* name;
        const BaseACLEntry* entry;
        void (*change)(BencodedDict&);
    } cases[] = {
        {"otime 0", &write, [](BencodedDict& m) { acltest::Put(m, "otime", 0); }},
        {"state 0", &write, [](BencodedDict& m) { acltest::Put(m, "state", 0); }},
        {"state 3", &write, [](BencodedDict& m) { acltest::Put(m, "state", 3); }},
        {"state text", &write,
         [](BencodedDict& m) {
             m.Erase("state");
             m.SetText("state", "1");
         }},
        {"short owner", &write,
         [](BencodedDict& m) {
             m.Erase("owner");
             m.SetString("owner", "abc", 3);
         }},
        {"type 4", &write, [](BencodedDict& m) { acltest::Put(m, "type", 4); }},
        {"write without user", &write, [](BencodedDict& m) { m.Erase("user"); }},
        {"signatures not strings", &write,
         [](BencodedDict& m) {
             m.Erase("valid_signatures");
             m.AddList("valid_signatures")->AsList()->AppendInt(1);
         }},
        {"identity without keys", &access, [](BencodedDict& m) { m.Erase("public_keys"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acltest::Tampered(*c.entry, c.change), nullptr);
    }
    BencodedDict full;
    // The signature lies beside the main part, and the changes in the table reach only the main
    // part, so it is spoiled here on the full form: first with an empty value, then with the whole
    // signature removed.
    write.Serialize(full, false);
    full.GetDict("signature")->Erase("value");
    full.GetDict("signature")->SetString("value", "", 0);
    EXPECT_EQ(BaseACLEntry::Build(full, nullptr), nullptr);
    full.Erase("signature");
    EXPECT_EQ(BaseACLEntry::Build(full, nullptr), nullptr);
    // The untouched form builds the same entry.
    BencodedDict same;
    write.Serialize(same, false);
    std::unique_ptr<BaseACLEntry> rebuilt = BaseACLEntry::Build(same, nullptr);
    ASSERT_NE(rebuilt, nullptr);
    // The counterpart to the refusals above: the same steps without a change do build an entry, so
    // it was the changed fields that were refused and not the way the form was made.
    EXPECT_EQ(rebuilt->GetHash(), write.GetHash());
}

// A list loads as it was saved: the hashes it was saved with are taken as
// they stand, so that a peer comparing lists sees what this device saw.
TEST_F(ACLListTest, StoredHashesAreTakenAsTheyStand) {
    std::unique_ptr<FolderACL> acl = folder().NewList();
    BencodedDict stored = Stored(*acl);
    // The two made-up hashes, 20 bytes of 0xAB for the first element and 20 bytes of 0xCD for the
    // list, match no content. Had the load computed either one again, the value would be gone. The
    // first stored element is also the first in the id-ordered map, which is why begin() is looked
    // at below.
    BencodedDict* first = stored.GetList("entries")->GetDictAt(0);
    first->Erase("hash");
    first->SetByteVector("hash", ByteVector(20, 0xAB));
    stored.Erase("hash");
    stored.SetByteVector("hash", ByteVector(20, 0xCD));
    acltest::CountingListener listener;
    std::unique_ptr<FolderACL> loaded = FolderACL::Load(folder().Root(), stored, &listener);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetCount(), 3u);
    EXPECT_EQ(loaded->GetHash(), ByteVector(20, 0xCD));
    EXPECT_EQ(loaded->GetEntrySet().entries().begin()->second->GetHash(), ByteVector(20, 0xAB));
    // Taking the hashes over counts as no change, so the listener stays silent, and the next save
    // writes the same bytes back.
    EXPECT_EQ(listener.changed, 0);
    EXPECT_EQ(BencEntity::SerializeToByteVector(Stored(*loaded)),
              BencEntity::SerializeToByteVector(stored));
}

// Whether an authority's certificate is valid now depends on this device's
// clock; a restart must not decide what the list keeps. A certificate not yet
// valid here (this clock behind the issuer's) and one that has run out both
// stay, with the users they added, and the next save writes them back.
TEST_F(ACLListTest, StoredEntriesStayWhateverTheClockSaysOfTheirCertificates) {
    constexpr long kYear = 365L * 86400;
    // The offsets are seconds from now: the first certificate becomes valid in 3600 seconds, an
    // hour ahead, and the second ran out 86400 seconds, one day, ago.
    const struct {
        const char* name;
        acltest::Validity validity;
    } cases[] = {
        {"not yet valid", {3600, 10 * kYear}},
        {"expired", {-10 * kYear, -86400}},
    };
    const X509SyncCertificate& root = *folder().Root();
    const UserIdentity& member = *SharedTestIdentity(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FolderACL> acl = folder().NewList();
        auto certificate = folder().AuthorityCertificate(1, 4001, c.validity);
        // The root signs this authority's entry, and the authority's certificate then signs the
        // member's two entries, so all three hang on a certificate outside its dates. AddEntry
        // still takes them, although VerifyEntrySignature refuses the authority.
        AuthorityACLEntry* authority = static_cast<AuthorityACLEntry*>(
            acl->AddEntry(AuthorityACLEntry::Create(certificate, root, PeerID(), 0)));
        ASSERT_NE(authority, nullptr);
        // The member this authority added.
        ASSERT_NE(
            acl->AddEntry(AccessACLEntry::Create(SharedTestIdentity(2), *certificate, PeerID(), 0)),
            nullptr);
        ASSERT_NE(acl->AddEntry(WriteACLEntry::Create(member, *certificate, PeerID())), nullptr);
        // The certificate really fails the chain check on this clock.
        EXPECT_FALSE(acl->VerifyEntrySignature(*authority));

        const BencodedDict stored = Stored(*acl);
        acltest::CountingListener listener;
        std::unique_ptr<FolderACL> loaded = FolderACL::Load(folder().Root(), stored, &listener);
        ASSERT_NE(loaded, nullptr);
        // Three entries of the creator, one authority, and the member's access and write entries:
        // 3 + 1 + 2 = 6. A load that checked the dates would lose some of them.
        EXPECT_EQ(loaded->GetCount(), 6u);
        EXPECT_EQ(loaded->GetHash(), stored.GetByteVector("hash"));
        EXPECT_EQ(listener.changed, 0);
        EXPECT_NE(loaded->FindAuthorityEntry(SharedTestIdentity(1)->GetId()), nullptr);
        EXPECT_TRUE(loaded->HasValidAccess(member.GetId()));
        EXPECT_NE(loaded->FindValidWriteEntry(member.GetId()), nullptr);
        EXPECT_EQ(BencEntity::SerializeToByteVector(Stored(*loaded)),
                  BencEntity::SerializeToByteVector(stored));
    }
}

// An identity without a name is not valid: renaming a user to nothing would
// make the entry, and the user's access, drop out at the next load.
TEST_F(ACLListTest, AnEmptyUserNameIsRefused) {
    std::unique_ptr<FolderACL> acl = folder().NewList();
    // The entry works on this identity object itself, and a rename writes through to it, so the
    // test does not use one of the shared identities that other tests read.
    auto identity = RenamedTestIdentity(1, "named");
    AccessACLEntry* access = static_cast<AccessACLEntry*>(
        acl->AddEntry(AccessACLEntry::Create(identity, *folder().Root(), PeerID(), 0)));
    ASSERT_NE(access, nullptr);
    acltest::CountingListener listener;
    // Set only after the entry was added, so the count starts at zero and the check below sees
    // nothing but the refused rename.
    acl->SetListener(&listener);
    const ByteVector hash = acl->GetHash();
    const uint64_t otime = access->GetOTime();
    EXPECT_FALSE(access->SetUserName("", *folder().Root(), PeerID(), 0));
    EXPECT_EQ(identity->GetUserName(), "named");
    EXPECT_EQ(access->GetOTime(), otime);
    EXPECT_EQ(acl->GetHash(), hash);
    EXPECT_EQ(listener.changed, 0);
    // The listener is declared after the list and so is destroyed first. Taking it off here keeps
    // the list from holding a pointer to a dead object.
    acl->SetListener(nullptr);
    std::unique_ptr<FolderACL> loaded = FolderACL::Load(folder().Root(), Stored(*acl), nullptr);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetCount(), 4u);
    EXPECT_TRUE(loaded->HasValidAccess(identity->GetId()));
}

TEST_F(ACLListTest, LookUpsByUserFollowStateTimeAndIdOrder) {
    // Starts without the creator's entries, so the look-ups have only this user's entries to
    // choose from. One user may have several write entries at once, each under its own id.
    FolderACL acl(folder().Root());
    const UserIdentity& user = *SharedTestIdentity(1);
    for (int i = 0; i < 2; ++i) {
        acl.AddEntry(WriteACLEntry::Create(user, *folder().Root(), PeerID()));
    }
    ASSERT_EQ(acl.GetCount(), 2u);
    // Equal times: the smaller id.
    BaseACLEntry* first = acl.GetEntrySet().entries().begin()->second.get();
    EXPECT_EQ(acl.FindEntryByUserId(user.GetId()), first);
    EXPECT_EQ(acl.FindValidWriteEntry(user.GetId()), first);
    // The time of 5000 is later than that of the write entries, so the look-up by user now prefers
    // this entry, whatever the order of the ids.
    acl.AddEntry(AccessACLEntry::Create(SharedTestIdentity(1), *folder().Root(), PeerID(), 5000));
    EXPECT_EQ(acl.FindEntryByUserId(user.GetId())->GetType(), BaseACLEntry::kAccess);
    // This id does belong to an entry, but to a write entry: a look-up for one type must not hand
    // out an entry of another.
    EXPECT_EQ(acl.FindAccessEntry(first->GetId()), nullptr);
    EXPECT_EQ(acl.FindAuthorityEntry(user.GetId()), nullptr);
    EXPECT_EQ(acl.FindEntryByUserId(SharedTestIdentity(2)->GetId()), nullptr);
}

// Plays the folder's files for the list. It returns the same signatures whatever it is asked and
// notes the question, in mutable fields because the interface's methods are const. askedFrom
// starts at -1, so a question from time 0 differs from no question at all.
class FakeFiles : public ACLFileSource {
public:
    PeerID GetFolderPeerId() const override { return peer; }
    std::vector<ByteVector> CollectUserSignatures(const ByteVector& user,
                                                  int64_t from) const override {
        askedUser = user;
        askedFrom = from;
        return signatures;
    }
    PeerID peer = PeerID::Generate();
    std::vector<ByteVector> signatures;
    mutable ByteVector askedUser;
    mutable int64_t askedFrom = -1;
};

TEST_F(ACLListTest, RevokingAWriteEntryKeepsTheUsersSignaturesOnce) {
    std::unique_ptr<FolderACL> acl = folder().NewList();
    auto files = std::make_shared<FakeFiles>();
    files->signatures = {ByteVector(64, 1), ByteVector(64, 2)};
    acl->SetOwner(files);
    EXPECT_EQ(acl->GetOwnerPeerId(), files->peer);
    const ByteVector user = SharedTestIdentity(0)->GetId();
    WriteACLEntry* write = acl->FindValidWriteEntry(user);
    AuthorityACLEntry* root = acl->FindAuthorityEntry(user);
    const ByteVector hash = acl->GetHash();
    ASSERT_TRUE(acl->RevokeWrite(*root, *write, 777));
    EXPECT_EQ(files->askedUser, user);
    // The question uses the entry's time from before the revocation, 0, and not the new time 777.
    // Asked from 777 on, the user's earlier files would be left out of the kept signatures.
    EXPECT_EQ(files->askedFrom, 0);
    EXPECT_EQ(write->GetState(), BaseACLEntry::kRevoked);
    EXPECT_EQ(write->GetTime(), 777);
    EXPECT_EQ(write->GetOwner(), files->peer);
    EXPECT_EQ(write->GetValidSignatures(), files->signatures);
    EXPECT_NE(acl->GetHash(), hash);
    EXPECT_TRUE(acl->VerifyEntrySignature(*write));
    // Once the entry is revoked, time no longer counts, only the kept signatures: one of them
    // passes even with time -5, while an unknown one fails even with a late time.
    EXPECT_TRUE(write->AcceptsSignature(-5, ByteVector(64, 2)));
    EXPECT_FALSE(write->AcceptsSignature(999999, ByteVector(64, 3)));
    EXPECT_EQ(acl->FindValidWriteEntry(user), nullptr);

    // Once revoked, always refused: a soft assertion, nothing changes.
    const ByteVector after = acl->GetHash();
    EXPECT_FALSE(acl->RevokeWrite(*root, *write, 0));
    {
        // The call straight on the entry goes past RevokeWrite and is the one expected to raise
        // the soft assertion. The block ends the expectation right after it.
        ExpectSoftAssert twice("sync/keys/folder_acl.cc");
        EXPECT_FALSE(write->Revoke(*folder().Root(), PeerID(), {}, 0));
    }
    EXPECT_EQ(acl->GetHash(), after);
    // Without the folder's files nothing stays acceptable.
    files.reset();
    // The list does not keep the files alive, so dropping the test's pointer was enough to take
    // them away. Revoking still succeeds then, but with no signatures kept, although the fake
    // would have returned two.
    WriteACLEntry* another = static_cast<WriteACLEntry*>(
        acl->AddEntry(WriteACLEntry::Create(*SharedTestIdentity(0), *folder().Root(), PeerID())));
    ASSERT_TRUE(acl->RevokeWrite(*root, *another, 0));
    EXPECT_TRUE(another->GetValidSignatures().empty());
}

TEST_F(ACLListTest, RevokingAnAuthorityKeepsWhatItSigned) {
    std::unique_ptr<FolderACL> acl = folder().NewList();
    const ByteVector user = SharedTestIdentity(0)->GetId();
    AuthorityACLEntry* root = acl->FindAuthorityEntry(user);
    // Collected in id order, which the comparison below relies on, and before the revocation,
    // which gives the root's own entry a new signature.
    std::vector<ByteVector> signedByRoot;
    for (const auto& [id, entry] : acl->GetEntrySet().entries())
        signedByRoot.push_back(entry->GetSignatureValue());
    // The root is both the signer and the entry revoked, so a list's authority can withdraw
    // itself. It keeps the signatures of all three entries, its own former one included.
    ASSERT_TRUE(acl->RevokeAuthority(*root, *root, 0));
    // The root's own entry was re-signed after the values were taken.
    EXPECT_EQ(root->GetValidSignatures(), signedByRoot);
    EXPECT_FALSE(acl->RevokeAuthority(*root, *root, 0));
    EXPECT_EQ(acl->FindAuthorityEntry(user), nullptr);
}

// The version order of two entries under one id.
TEST_F(ACLListTest, VersionOrderTable) {
    const ByteVector low(20, 1), high(20, 2);
    PeerID a = PeerID::Generate(), b = PeerID::Generate();
    struct Version {
        PeerID owner;
        uint64_t otime;
        int64_t time;
        ByteVector hash;
    };
    // With the same owner only otime decides: 5 beats 4 although the other's time is 9, and equal
    // otimes make neither newer. With different owners otime is ignored: time 9 beats time 1
    // despite otimes of 1 and 9. Equal times fall to the hash, compared byte by byte, so 19 bytes
    // of 2 come before 20 bytes of 2.
    const struct {
        const char* name;
        Version x, y;
        bool xNewer, yNewer;
    } cases[] = {
        {"same owner, greater otime", {a, 5, 1, low}, {a, 4, 9, high}, true, false},
        {"same owner, equal otime", {a, 5, 1, low}, {a, 5, 9, high}, false, false},
        {"other owners, later time", {a, 1, 9, low}, {b, 9, 1, high}, true, false},
        {"other owners, equal time, greater hash", {a, 1, 5, high}, {b, 9, 5, low}, true, false},
        {"equal time and hash", {a, 1, 5, low}, {b, 9, 5, low}, false, false},
        {"empty hash is never newer", {a, 1, 5, {}}, {b, 9, 5, low}, false, true},
        {"prefix hash comes first", {a, 1, 5, ByteVector(19, 2)}, {b, 1, 5, high}, false, true},
    };
    // Deriving gives access to the protected fields. Only the four that the order depends on are
    // set; the probe has no user and no signature, so it is fit for IsNewerThan alone.
    struct Probe : WriteACLEntry {
        explicit Probe(const Version& v) {
            owner_ = v.owner;
            otime_ = v.otime;
            time_ = v.time;
            hash_ = v.hash;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe x(c.x), y(c.y);
        // Asked in both directions, because false one way can mean either older or equal; two
        // versions that tie must answer false both ways.
        EXPECT_EQ(x.IsNewerThan(y), c.xNewer);
        EXPECT_EQ(y.IsNewerThan(x), c.yNewer);
    }
}

TEST_F(ACLListTest, SetStateAndRenameResignAndRehash) {
    std::unique_ptr<FolderACL> acl = folder().NewList();
    acltest::CountingListener listener;
    acl->SetListener(&listener);
    acl->SetLogName("ABCD:0000");
    auto identity = RenamedTestIdentity(1, "before");
    AccessACLEntry* access = static_cast<AccessACLEntry*>(
        acl->AddEntry(AccessACLEntry::Create(identity, *folder().Root(), PeerID(), 0)));
    ASSERT_NE(access, nullptr);
    // The entry was created without a log name and takes the list's name when it is added.
    EXPECT_EQ(access->GetLogName(), "ABCD:0000");
    const uint64_t otime = access->GetOTime();
    // Adding the entry may already have called the listener, so the calls are counted from here.
    const int calls = listener.changed;
    EXPECT_TRUE(access->SetState(BaseACLEntry::kRevoked, *folder().Root(), PeerID(), 1234));
    EXPECT_EQ(access->GetTime(), 1234);
    // otime has to grow with a change: between versions of one owner it alone decides which is
    // newer, so an unchanged otime would leave the revocation no newer than the entry it replaces.
    EXPECT_GT(access->GetOTime(), otime);
    EXPECT_TRUE(acl->IsAccessRevoked(identity->GetId()));
    EXPECT_TRUE(acl->VerifyEntrySignature(*access));
    EXPECT_EQ(listener.changed, calls + 1);
    // The same state changes nothing.
    const ByteVector hash = acl->GetHash();
    // Asking for the state the entry already has succeeds without signing it again, so the new
    // time of 99 does not reach the list hash.
    EXPECT_TRUE(access->SetState(BaseACLEntry::kRevoked, *folder().Root(), PeerID(), 99));
    EXPECT_EQ(acl->GetHash(), hash);
    EXPECT_TRUE(access->SetUserName("after", *folder().Root(), PeerID(), 0));
    EXPECT_EQ(identity->GetUserName(), "after");
    EXPECT_NE(acl->GetHash(), hash);
    EXPECT_TRUE(acl->VerifyEntrySignature(*access));
    // Signing needs the signer's private key: nothing changes without it.
    X509SyncCertificate publicOnly(folder().Root()->GetX509(), true);
    EXPECT_FALSE(access->SetState(BaseACLEntry::kValid, publicOnly, PeerID(), 0));
    // The refused change must leave no trace: the state is still the revoked one, not the valid
    // one that could not be signed.
    EXPECT_EQ(access->GetState(), BaseACLEntry::kRevoked);
    EXPECT_EQ(AccessACLEntry::Create(identity, publicOnly, PeerID(), 0), nullptr);
    // As the listener goes out of scope before the list does, it is taken off first.
    acl->SetListener(nullptr);
}

}  // namespace
