/*
 * Checks identities from key to database: the id recomputed from the saved public keys with
 * separate helpers, saving and reloading, rejection of incomplete records, and the hiding of
 * secrets in log text. These tests work on the saved record of a shared identity and load new
 * objects from it, so the shared one stays unchanged. The last two tests hold a CoreLock and
 * follow trust, lookup and change notices in the identity database.
 */
#include "sync/keys/user_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/core/core_lock.h"
#include "sync/crypto/ed25519_private_key.h"
#include "sync/mydevices/identity_db.h"
#include "sync/util/base64.h"
#include "sync/util/benc_parser.h"
#include "tests/keys/key_reference.h"
#include "tests/keys/test_identities.h"

namespace {

// Encodes one dictionary entry as two length-prefixed strings: the key "file" with a 32-byte value
// gives "4:file32:" and then the raw 32 bytes.
ByteVector Bencoded(const std::string& key, const ByteVector& value) {
    std::string head = std::to_string(key.size()) + ":" + key + std::to_string(value.size()) + ":";
    return keyref::Concat(keyref::FromText(head), value);
}

// Uses EXPECT because ASSERT returns without a value, which a function with a result cannot do;
// after a failed save the caller goes on with whatever was stored.
BencodedDict Stored(const UserIdentity& identity) {
    BencodedDict stored;
    EXPECT_TRUE(identity.Save(stored));
    return stored;
}

TEST(UserIdentityTest, IdIsTheDigestOfTheBencodedPublicKeys) {
    std::shared_ptr<UserIdentity> identity = SharedTestIdentity(0);
    ASSERT_TRUE(identity->IsValid());
    ASSERT_TRUE(identity->HasPrivateKeys());
    BencodedDict stored = Stored(*identity);
    const BencodedDict* keys = stored.GetDict("public_keys");
    const BencodedDict* secrets = stored.GetDict("private_keys");
    ASSERT_TRUE(keys && secrets);

    // Each public key belongs to its private key, derived here by OpenSSL.
    EXPECT_EQ(keys->GetByteVector("access"),
              keyref::RsaPublicOfPrivate(secrets->GetByteVector("access")));
    EXPECT_EQ(keys->GetByteVector("authority"),
              keyref::RsaPublicOfPrivate(secrets->GetByteVector("authority")));
    // One RSA pair used for both roles would pass the two checks above.
    EXPECT_NE(keys->GetByteVector("access"), keys->GetByteVector("authority"));
    ASSERT_EQ(secrets->GetByteVector("file").size(), 32u);
    EXPECT_EQ(keys->GetByteVector("file"), keyref::Ed25519Public(secrets->GetByteVector("file")));

    // Bencoding wants dictionary keys in sorted order, so access, authority and file must be
    // appended in this sequence; another order gives another digest.
    ByteVector encoded = keyref::FromText("d");
    encoded = keyref::Concat(encoded, Bencoded("access", keys->GetByteVector("access")));
    encoded = keyref::Concat(encoded, Bencoded("authority", keys->GetByteVector("authority")));
    encoded = keyref::Concat(encoded, Bencoded("file", keys->GetByteVector("file")));
    encoded = keyref::Concat(encoded, keyref::FromText("e"));
    EXPECT_EQ(identity->GetId(), keyref::Keccak256(encoded));
    EXPECT_EQ(identity->GetUserId(), keyref::Base32(identity->GetId()));
    // The digest has 256 bits and a Base32 character holds 5, so 51.2 rounds up to 52 characters,
    // without padding.
    EXPECT_EQ(identity->GetUserId().size(), 52u);
}

TEST(UserIdentityTest, ReloadsWithTheSameIdAndShowsOnlyPublicKeys) {
    std::shared_ptr<UserIdentity> identity = SharedTestIdentity(0);
    BencodedDict stored = Stored(*identity);
    EXPECT_EQ(stored.GetText("name"), "user0");

    UserIdentity loaded(stored);
    EXPECT_TRUE(loaded.IsValid());
    EXPECT_TRUE(loaded.HasPrivateKeys());
    EXPECT_EQ(loaded.GetId(), identity->GetId());
    EXPECT_TRUE(loaded.IsSameAs(*identity));
    // Compares whole records, so a loss that leaves the id alone, such as in a private key, is
    // noticed too.
    EXPECT_TRUE(BencEntity::SerializeToByteVector(Stored(loaded)) ==
                BencEntity::SerializeToByteVector(stored));

    BencodedDict shown;
    ASSERT_TRUE(identity->SavePublic(shown));
    EXPECT_EQ(shown.Find("private_keys"), nullptr);
    // These are the name and the public keys, the parts a record needs to load as valid.
    EXPECT_EQ(shown.GetCount(), 2u);
    const std::string bytes = BencEntity::SerializeToByteVector(shown).to_hex_string<std::string>();
    const ByteVector seed = stored.GetDict("private_keys")->GetByteVector("file");
    // Searching the whole record as hex finds the seed under any key, not just under
    // "private_keys".
    EXPECT_EQ(bytes.find(seed.to_hex_string<std::string>()), std::string::npos);

    UserIdentity learned(shown);
    EXPECT_TRUE(learned.IsValid());
    EXPECT_FALSE(learned.HasPrivateKeys());
    EXPECT_EQ(learned.GetId(), identity->GetId());
    BencodedDict again;
    ASSERT_TRUE(learned.Save(again));
    // With no private keys to write, the full Save leaves the dictionary out, so the record still
    // loads as a public one.
    EXPECT_EQ(again.Find("private_keys"), nullptr);
}

TEST(UserIdentityTest, TheNameTakesNoPartInTheId) {
    std::shared_ptr<UserIdentity> renamed = RenamedTestIdentity(0, "someone else");
    ASSERT_TRUE(renamed && renamed->IsValid());
    EXPECT_EQ(renamed->GetId(), SharedTestIdentity(0)->GetId());
    // IsSameAs looks at more than the id: equal keys under another name are not the same.
    EXPECT_FALSE(renamed->IsSameAs(*SharedTestIdentity(0)));
    EXPECT_NE(SharedTestIdentity(1)->GetId(), SharedTestIdentity(0)->GetId());
}

// Each case damages one part of a good record. The constructor still has to finish, and IsValid is
// what tells the caller that the record was bad.
TEST(UserIdentityTest, IncompleteRecordsLoadAsInvalidIdentities) {
    const BencodedDict good = Stored(*SharedTestIdentity(0));
    const struct {
        const char* label;
        void (*spoil)(BencodedDict&);
    } cases[] = {
        {"no public keys", [](BencodedDict& d) { d.Erase("public_keys"); }},
        {"public keys not a dictionary",
         [](BencodedDict& d) {
             d.Erase("public_keys");
             d.SetText("public_keys", "x");
         }},
        {"no file key", [](BencodedDict& d) { d.GetDict("public_keys")->Erase("file"); }},
        {"file key of another type",
         [](BencodedDict& d) {
             d.GetDict("public_keys")->Erase("file");
             d.GetDict("public_keys")->SetInt("file", 3);
         }},
        {"short file key",
         [](BencodedDict& d) {
             // One byte short of the 32 that an Ed25519 public key has.
             d.GetDict("public_keys")->Erase("file");
             d.GetDict("public_keys")->SetByteVector("file", keyref::Bytes(31, 1));
         }},
        {"undecodable access key",
         [](BencodedDict& d) {
             d.GetDict("public_keys")->Erase("access");
             d.GetDict("public_keys")->SetByteVector("access", keyref::Bytes(40, 1));
         }},
        {"no authority key", [](BencodedDict& d) { d.GetDict("public_keys")->Erase("authority"); }},
        {"undecodable private key",
         [](BencodedDict& d) {
             // The public keys are intact here, so this record must not pass as a public-only
             // identity.
             d.GetDict("private_keys")->Erase("authority");
             d.GetDict("private_keys")->SetByteVector("authority", keyref::Bytes(40, 1));
         }},
        {"private keys not a dictionary",
         [](BencodedDict& d) {
             // A record without this entry is valid, but one whose entry has the wrong type is
             // not.
             d.Erase("private_keys");
             d.SetInt("private_keys", 1);
         }},
        {"no name", [](BencodedDict& d) { d.Erase("name"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BencodedDict stored;
        // Every case spoils its own copy, so damage does not carry over into the next one.
        stored.CopyFrom(good);
        c.spoil(stored);
        UserIdentity loaded(stored);
        EXPECT_FALSE(loaded.IsValid());
    }
    EXPECT_FALSE(UserIdentity(BencodedDict()).IsValid());
}

// The log form of a stored identity and of a stored folder key shows neither
// the private keys nor more of a secret than its first letter.
TEST(UserIdentityTest, TheLogFormOfStoredRecordsHidesTheirSecrets) {
    BencodedDict stored = Stored(*SharedTestIdentity(0));
    // Base32 turns 20 bytes into 32 characters, so with the leading "A" the secret has 33.
    const std::string secret = std::string("A").append(keyref::Base32(keyref::Bytes(20, 5)));
    stored.SetText("secret", secret);
    const std::string shown = DebugBencodedEmitter(&stored).ToString();
    const BencodedDict* keys = stored.GetDict("private_keys");
    for (const char* name : {"access", "authority", "file"}) {
        const ByteVector key = keys->GetByteVector(name);
        SCOPED_TRACE(name);
        // Looks for bytes 8 to 19 as raw text, then for the same twelve as hex, which are the 24
        // digits from digit 16. An inner piece also catches a key that is printed cut short after
        // it.
        EXPECT_EQ(shown.find(std::string(key.begin() + 8, key.begin() + 20)), std::string::npos);
        EXPECT_EQ(shown.find(key.to_hex_string<std::string>().substr(16, 24)), std::string::npos);
    }
    EXPECT_NE(
        shown.find(R"("private_keys": { "access": "***", "authority": "***", "file": "***" })"),
        std::string::npos)
        << shown;
    EXPECT_NE(shown.find(R"("secret": "A***")"), std::string::npos) << shown;
    // Starts at the second character because the first is allowed to show.
    EXPECT_EQ(shown.find(secret.substr(1, 8)), std::string::npos);
}

// Counts change notices by record kind. The kind's number is the index, so it must be below 8.
class Sink : public MdDirtySink {
public:
    void OnRecordKindDirty(MdRecordKind kind) override { ++calls[static_cast<int>(kind)]; }
    int calls[8] = {};
};

// The steps build on each other: each expected count and trust state includes what the earlier
// calls did.
TEST(IdentityDBTest, TrustOnlyRisesAndTheFirstObjectStays) {
    CoreLock lock;
    Sink sink;
    IdentityDB db(&sink);
    std::shared_ptr<UserIdentity> first = SharedTestIdentity(0);
    db.AddIdentity(first, false);
    EXPECT_EQ(sink.calls[3], 1);
    EXPECT_EQ(db.GetIdentity(first->GetId(), false), first);
    // Passing true limits the lookup to trusted identities, so the record just found with false is
    // not returned.
    EXPECT_EQ(db.GetIdentity(first->GetId(), true), nullptr);

    // Equal keys give an equal id, so this call raises the trust of the existing record and the
    // new object is dropped in favour of the first.
    std::shared_ptr<UserIdentity> same_keys = RenamedTestIdentity(0, "renamed");
    db.AddIdentity(same_keys, true);
    EXPECT_EQ(db.GetCount(), 1u);
    EXPECT_EQ(db.GetIdentity(first->GetId(), true), first);
    EXPECT_TRUE(db.GetRecord(first->GetId())->IsTrusted());
    EXPECT_EQ(sink.calls[3], 2);

    db.AddIdentity(first, false);
    EXPECT_TRUE(db.GetRecord(first->GetId())->IsTrusted());
    // Adding it as untrusted changes nothing, so no third notice is sent.
    EXPECT_EQ(sink.calls[3], 2);

    std::string text = first->GetUserId();
    // Text lookup has to accept an id typed in lower case.
    for (char& c : text) c = static_cast<char>(tolower(c));
    EXPECT_EQ(db.GetIdentityByText(text, true), first);
    EXPECT_EQ(db.GetIdentityByText("not base32!", false), nullptr);
    EXPECT_EQ(db.GetIdentity(SharedTestIdentity(1)->GetId(), false), nullptr);

    db.Clear();
    EXPECT_EQ(db.GetCount(), 0u);
    EXPECT_EQ(db.GetIdentity(first->GetId(), false), nullptr);
    // Clear empties the database without sending a notice.
    EXPECT_EQ(sink.calls[3], 2);
}

TEST(IdentityDBTest, RecordsAreMarkedChangedAndKeepNoStoredFormOfTheirOwn) {
    CoreLock lock;
    // Built without a sink: adding must still work and mark the record as changed.
    IdentityDB db;
    db.AddIdentity(SharedTestIdentity(1), true);
    const IdentityDB::IdentityDbRecord* record = db.GetRecord(SharedTestIdentity(1)->GetId());
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->IsDirty());
    EXPECT_EQ(record->GetKind(), MdRecordKind::Identities);
}

}  // namespace
