/*
 * Checks how a folder key is built, compared, logged, stored and allowed to write. The first tests
 * make keys from a secret text and expect key type 0; the ManagedKeyTest fixture makes them from a
 * root and an access certificate and expects type 1. Most values travel one path: a BencodedDict
 * is filled by hand, FolderKey::Load reads it, and Save writes it back for comparison. The fixture
 * creates its certificates once in SetUpTestSuite and shares them, while Stored() gives each
 * caller a new dictionary that it may change freely.
 */
#include "sync/keys/folder_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <thread>

#include "sync/crypto/rsa_key.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/util/util_helpers.h"
#include "tests/keys/key_reference.h"
#include "tests/keys/test_identities.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using keyref::Base32;
using keyref::Bytes;

// Builds a repeatable secret: the family letter, then the Base32 of `size` patterned bytes. The
// default 20 bytes give 160 / 5 = 32 characters after the letter, and 32 bytes give 52. A
// different `first` changes every byte, so two calls that differ only there give different
// secrets.
std::string SecretText(char family, uint8_t first, size_t size = 20) {
    return std::string(1, family).append(Base32(Bytes(size, first)));
}

TEST(FolderKeyTest, IdsAndTheirTextsFollowTheSecret) {
    const struct {
        std::string text;
        // Two hex digits for each id byte: 40 stands for a 20-byte id, 64 for a 32-byte id.
        size_t digits;
    } cases[] = {{SecretText('A', 5), 40}, {SecretText('G', 5, 32), 64}, {SecretText('D', 5), 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(c.text);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->GetKeyType(), 0);
        EXPECT_EQ(key->GetId(), SyncSecret::Create(c.text)->GetShareId());
        EXPECT_EQ(key->GetIdHex(), keyref::LowerHex(key->GetId()));
        EXPECT_EQ(key->GetIdHex().size(), c.digits);
        // The part from "@" on is no part of the folder's identity, so neither comparison may be
        // affected by it. A text that is no secret at all must compare as unequal rather than
        // fail.
        EXPECT_TRUE(key->CompareWithSecret(c.text + "@host.example"));
        EXPECT_FALSE(key->CompareWithSecret(SecretText('A', 6)));
        EXPECT_FALSE(key->CompareWithSecret("no secret"));
        EXPECT_TRUE(key->IsSameFolder(*FolderKey::CreateFromSecret(c.text + "@host.example")));
    }
    EXPECT_EQ(FolderKey::CreateFromSecret("no secret"), nullptr);
}

TEST(FolderKeyTest, LogTextNamesTheKeyIdAndPeerTagsOnly) {
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(SecretText('A', 5));
    ASSERT_TRUE(key);
    const ByteVector& id = key->GetId();
    char expected[16];
    // Only the last two bytes of the id are shown, in upper case. The zeros after the colon are
    // what a key without a peer id prints.
    snprintf(expected, sizeof expected, "%02X%02X:0000", id[id.size() - 2], id[id.size() - 1]);
    EXPECT_EQ(key->ToTString(), expected);
    PeerID peer;
    // The last two of the 20 bytes are the ones the log text shows, so setting just these is
    // enough to see ":ABCD" after the four id digits.
    peer.bytes[18] = 0xAB;
    peer.bytes[19] = 0xCD;
    key->SetPeerId(peer);
    EXPECT_EQ(key->ToTString().substr(4), ":ABCD");
    EXPECT_EQ(key->ToString(), key->ToTString());
    EXPECT_EQ(FolderKey::LogStub().ToTString(), "0000:0000");
}

// The core gives a folder's key its peer id on the core thread while the
// folder's workers name the key in their log lines and compare entries'
// owners with the id: every reader sees a whole id, the old or the new one.
TEST(FolderKeyTest, APeerIdSetOnAnotherThreadIsReadWhole) {
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(SecretText('A', 5));
    ASSERT_TRUE(key);
    PeerID first;
    PeerID second;
    std::fill(std::begin(first.bytes), std::end(first.bytes), 0x11);
    std::fill(std::begin(second.bytes), std::end(second.bytes), 0x22);
    // The four id digits and the colon do not change while the thread runs, so each legal text is
    // this prefix plus four digits for the peer id.
    const std::string prefix = key->ToTString().substr(0, 5);

    std::atomic<bool> done{false};
    std::thread setter([&] {
        // Even rounds set `first` and odd rounds `second`. The last round is 19999, which is odd,
        // so the key must end with `second`; the final expectation relies on that.
        for (int i = 0; i < 20000; ++i) key->SetPeerId(i % 2 == 0 ? first : second);
        done.store(true);
    });
    // Mismatches are counted and checked after the join. A fatal assertion inside the loop would
    // return while the thread is still joinable, and destroying such a std::thread terminates the
    // program.
    int torn_ids = 0;
    int torn_texts = 0;
    int reads = 0;
    // The second condition forces at least one read even if the setter finishes before this loop
    // starts; otherwise the test could pass without having looked at anything.
    while (!done.load() || reads == 0) {
        const PeerID seen = key->GetPeerId();
        // The empty id is allowed because a read may come before the first set. Anything else that
        // is neither 0x11 nor 0x22 throughout is a mix of two writes.
        if (seen != PeerID() && seen != first && seen != second) ++torn_ids;
        // This is a separate read, and the setter may have run since `seen` was taken. The text is
        // therefore checked against all three legal values, not against `seen`.
        const std::string text = key->ToTString();
        if (text != prefix + "0000" && text != prefix + "1111" && text != prefix + "2222")
            ++torn_texts;
        ++reads;
    }
    setter.join();
    EXPECT_EQ(torn_ids, 0);
    EXPECT_EQ(torn_texts, 0);
    EXPECT_EQ(key->GetPeerId(), second);
}

TEST(FolderKeyTest, StoredFormRoundTripsAndTheShareableFormIsThisDevicesOwnFree) {
    BencodedDict stored;
    stored.SetText("secret", SecretText('A', 5) + "@host.example");
    stored.SetInt64("sign_time", 1700000000);
    const PeerID peer = PeerID::Generate();
    stored.SetString("peerid", peer.bytes, PeerID::kSize);
    std::shared_ptr<FolderKey> key = FolderKey::Load(nullptr, stored);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetPeerId(), peer);
    EXPECT_EQ(key->GetSignTime(), 1700000000);
    EXPECT_TRUE(key->CanWrite());

    BencodedDict full;
    ASSERT_TRUE(key->Save(full, false));
    // Comparing the serialized bytes also catches a key that was added or dropped, not just a
    // changed value.
    EXPECT_EQ(BencEntity::SerializeToByteVector(full), BencEntity::SerializeToByteVector(stored));
    EXPECT_EQ(full.Find("pub_key"), nullptr);

    BencodedDict shared;
    // With true, Save leaves out what belongs to this device, the signing time and the peer id,
    // but keeps the secret with its host part.
    ASSERT_TRUE(key->Save(shared, true));
    EXPECT_EQ(shared.Find("sign_time"), nullptr);
    EXPECT_EQ(shared.Find("peerid"), nullptr);
    EXPECT_EQ(shared.GetText("secret"), SecretText('A', 5) + "@host.example");

    // A clone is the same folder without this device's own values, just like the shareable form
    // above.
    std::shared_ptr<FolderKey> clone = key->Clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_TRUE(clone->IsSameFolder(*key));
    EXPECT_FALSE(clone->GetPeerId().IsSet());
    EXPECT_EQ(clone->GetSignTime(), 0);
}

TEST(FolderKeyTest, ALearnedPublicKeyIsStoredAndReloaded) {
    std::shared_ptr<SyncSecret> rw = SyncSecret::Create(SecretText('A', 5));
    ASSERT_NE(rw, nullptr);
    // The read-only text cannot write and has to be told the public key. The second secret can
    // write, so it takes the other branch and must store no pub_key.
    for (const std::string& text : {rw->GetReadOnlySecretText(), SecretText('A', 9)}) {
        SCOPED_TRACE(text);
        std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(text);
        ASSERT_NE(key, nullptr);
        const bool learns = !key->CanWrite();
        if (learns) {
            ASSERT_TRUE(key->GetSecret()->SetPubKey(rw->GetPubKey()));
        }
        BencodedDict stored;
        // Saved in the shareable form on purpose: a learned public key has to survive there too,
        // unlike the peer id and the signing time.
        ASSERT_TRUE(key->Save(stored, true));
        EXPECT_EQ(stored.Find("pub_key") != nullptr, learns);
        std::shared_ptr<FolderKey> loaded = FolderKey::Load(nullptr, stored);
        ASSERT_NE(loaded, nullptr);
        if (learns) {
            EXPECT_EQ(loaded->GetSecret()->GetPubKey(), rw->GetPubKey());
        }
    }
}

TEST(FolderKeyTest, BadStoredValuesAreIgnoredOrRefused) {
    const struct {
        const char* label;
        void (*fill)(BencodedDict&);
        // True where only an optional value is bad: it is dropped and the key still loads. False
        // where no usable secret or certificate pair is left.
        bool loads;
    } cases[] = {
        {"19-byte peerid", [](BencodedDict& d) { d.SetByteVector("peerid", Bytes(19, 1)); }, true},
        {"integer peerid", [](BencodedDict& d) { d.SetInt("peerid", 20); }, true},
        {"pub_key that proves nothing",
         [](BencodedDict& d) { d.SetByteVector("pub_key", Bytes(32, 1)); }, true},
        {"pub_key of 31 bytes", [](BencodedDict& d) { d.SetByteVector("pub_key", Bytes(31, 1)); },
         true},
        {"no secret", [](BencodedDict& d) { d.Erase("secret"); }, false},
        {"secret that is none",
         [](BencodedDict& d) {
             d.Erase("secret");
             d.SetText("secret", "ABCDEFGHIJKL");
         },
         false},
        {"undecodable certificates",
         [](BencodedDict& d) {
             d.Erase("secret");
             d.SetByteVector("access_cert", Bytes(40, 1));
             d.SetByteVector("root_cert", Bytes(40, 2));
         },
         false},
    };
    // A read-only secret gets its public key from outside, so an empty GetPubKey() after loading
    // shows that the bad pub_key was not taken over.
    const std::string readOnly = SyncSecret::Create(SecretText('A', 5))->GetReadOnlySecretText();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BencodedDict stored;
        stored.SetText("secret", readOnly);
        c.fill(stored);
        // Keeps what the loads print out of the test output; the captured text is discarded.
        CaptureStderr();
        std::shared_ptr<FolderKey> key = FolderKey::Load(SharedTestIdentity(0), stored);
        GetCapturedStderr();
        // Has to be fatal: if a key that should load came back null, the test must stop here
        // instead of skipping the checks below.
        ASSERT_EQ(key != nullptr, c.loads);
        if (!key) continue;
        EXPECT_FALSE(key->GetPeerId().IsSet());
        EXPECT_TRUE(key->GetSecret()->GetPubKey().empty());
    }
    EXPECT_EQ(FolderKey::Load(nullptr, BencodedDict()), nullptr);
}

// ---- managed keys --------------------------------------------------------------------

// A root certificate and an access certificate for identity 0, made with
// OpenSSL directly; the access certificate holds the identity's access key.
class ManagedKeyTest : public testing::Test {
protected:
    // Runs once before the suite's tests, as making an RSA key is slow. The access certificate is
    // built from the public half found in the identity's public form; the private half stays with
    // the identity, and Load has to join the two.
    static void SetUpTestSuite() {
        EVP_PKEY* rootKey = keyref::NewRsaKey();
        BencodedDict stored;
        ASSERT_TRUE(SharedTestIdentity(0)->SavePublic(stored));
        EVP_PKEY* accessKey =
            keyref::RsaPublicKey(stored.GetDict("public_keys")->GetByteVector("access"));
        ASSERT_TRUE(rootKey && accessKey);
        // Subject and issuer are the same key and name, which makes the root self-signed.
        root_ = new ByteVector(keyref::MakeCertificate(rootKey, "root", rootKey, "root", true));
        unsigned char* der = nullptr;
        const int length = i2d_PrivateKey(rootKey, &der);
        // i2d_PrivateKey returns a negative length on failure; clamping it to 0 gives an empty
        // vector instead of a reversed range.
        rootPrivate_ = new ByteVector(der, der + (length > 0 ? length : 0));
        OPENSSL_free(der);
        // The access certificate names its user by the Base32 of the identity's id, as its
        // commonName.
        const std::string userId = Base32(SharedTestIdentity(0)->GetId());
        access_ =
            new ByteVector(keyref::MakeCertificate(accessKey, userId, rootKey, "root", false));
        EVP_PKEY_free(rootKey);
        EVP_PKEY_free(accessKey);
    }
    static void TearDownTestSuite() {
        delete root_;
        delete access_;
        delete rootPrivate_;
    }

    // Holds no "secret", so a key loaded from it can come from the certificates alone. Tests that
    // need a fallback add a secret themselves.
    static BencodedDict Stored() {
        BencodedDict stored;
        stored.SetByteVector("root_cert", *root_);
        stored.SetByteVector("access_cert", *access_);
        return stored;
    }

    // The root certificate with its private key, to sign list entries.
    static std::shared_ptr<X509SyncCertificate> SigningRoot() {
        auto root = std::make_shared<X509SyncCertificate>(*root_);
        root->SetPrivateKey(std::make_shared<RSAPrivateKey>(*rootPrivate_));
        return root;
    }

    static ByteVector* root_;
    static ByteVector* access_;
    static ByteVector* rootPrivate_;
};
ByteVector* ManagedKeyTest::rootPrivate_ = nullptr;
ByteVector* ManagedKeyTest::root_ = nullptr;
ByteVector* ManagedKeyTest::access_ = nullptr;

TEST_F(ManagedKeyTest, TheRootCertificateNamesTheFolder) {
    std::shared_ptr<FolderKey> key = FolderKey::Load(SharedTestIdentity(0), Stored());
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->GetKeyType(), 1);
    EXPECT_TRUE(key->IsManaged());
    // The id is the Keccak-256 digest of the whole root certificate in DER: 32 bytes, hence 64 hex
    // digits.
    EXPECT_EQ(key->GetId(), keyref::Keccak256(*root_));
    EXPECT_EQ(key->GetIdHex(), keyref::LowerHex(keyref::Keccak256(*root_)));
    EXPECT_EQ(key->GetIdHex().size(), 64u);
    EXPECT_EQ(key->GetSecret(), nullptr);
    EXPECT_FALSE(key->IsInvitation());
    EXPECT_FALSE(key->CanEncrypt());
    EXPECT_EQ(key->GetHashProvider().CreateHash0()->GetDigestSize(), 20);
    auto* managed = dynamic_cast<ManagedFolderKey*>(key.get());
    ASSERT_NE(managed, nullptr);
    // Ready for the folder's TLS connections.
    EXPECT_EQ(managed->GetAccessCertificate()->GetPrivateKey(),
              SharedTestIdentity(0)->GetAccessPrivateKey());
}

TEST_F(ManagedKeyTest, AnotherIdentityGetsTheUnmanagedKeyOrNothing) {
    BencodedDict stored = Stored();
    EXPECT_EQ(FolderKey::Load(SharedTestIdentity(1), stored), nullptr);
    EXPECT_EQ(FolderKey::Load(nullptr, stored), nullptr);
    // The public form of the right identity has no private keys to act with.
    BencodedDict shown;
    ASSERT_TRUE(SharedTestIdentity(0)->SavePublic(shown));
    EXPECT_EQ(FolderKey::Load(std::make_shared<UserIdentity>(shown), stored), nullptr);

    // With a secret beside the certificates, an identity they do not fit gets the unmanaged key,
    // type 0. The matching identity still gets type 1, so the certificates take precedence over
    // the secret.
    stored.SetText("secret", SecretText('A', 5));
    std::shared_ptr<FolderKey> fallback = FolderKey::Load(SharedTestIdentity(1), stored);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->GetKeyType(), 0);
    EXPECT_EQ(FolderKey::Load(SharedTestIdentity(0), stored)->GetKeyType(), 1);
}

TEST_F(ManagedKeyTest, StoredFormRoundTripsAndCloneKeepsTheList) {
    BencodedDict stored = Stored();
    stored.SetInt64("sign_time", 42);
    stored.SetInt("force_ro", 1);
    const PeerID peer = PeerID::Generate();
    stored.SetString("peerid", peer.bytes, PeerID::kSize);
    std::shared_ptr<FolderKey> key = FolderKey::Load(SharedTestIdentity(0), stored);
    ASSERT_NE(key, nullptr);
    BencodedDict full;
    ASSERT_TRUE(key->Save(full, false));
    EXPECT_EQ(BencEntity::SerializeToByteVector(full), BencEntity::SerializeToByteVector(stored));
    BencodedDict shared;
    ASSERT_TRUE(key->Save(shared, true));
    // Five values were stored; the signing time, the peer id and the read-only flag are gone,
    // which leaves the two certificates.
    EXPECT_EQ(shared.GetCount(), 2u);
    EXPECT_EQ(shared.GetByteVector("root_cert"), *root_);

    auto* managed = dynamic_cast<ManagedFolderKey*>(key.get());
    auto rootCert = std::make_shared<X509SyncCertificate>(*root_);
    auto acl = std::make_shared<FolderACL>(rootCert);
    // Gives the list some content, so that the equal hashes below say more than that two empty
    // lists are alike.
    acl->AddEntry(WriteACLEntry::Create(*SharedTestIdentity(0), *SigningRoot(), PeerID()));
    managed->SetFolderACL(acl);
    std::shared_ptr<FolderKey> clone = key->Clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_TRUE(clone->IsSameFolder(*key));
    auto* cloned = dynamic_cast<ManagedFolderKey*>(clone.get());
    ASSERT_NE(cloned, nullptr);
    const std::shared_ptr<FolderACL>& copied = cloned->GetFolderACL();
    ASSERT_NE(copied, nullptr);
    // The clone needs a list object of its own, tied to its own root certificate. A shared list
    // would let a change through one key show up in the other.
    EXPECT_NE(copied, acl);
    EXPECT_EQ(copied->GetRoot(), cloned->GetRootCertificate());
    EXPECT_EQ(copied->GetHash(), acl->GetHash());
}

TEST_F(ManagedKeyTest, WritingNeedsAWriteEntryInForceAndNoReadOnlyFlag) {
    std::shared_ptr<FolderKey> key = FolderKey::Load(SharedTestIdentity(0), Stored());
    ASSERT_NE(key, nullptr);
    auto* managed = dynamic_cast<ManagedFolderKey*>(key.get());
    // No list at all and, below, a list without entries both mean no right to write.
    EXPECT_FALSE(key->CanWrite());
    auto acl = std::make_shared<FolderACL>(std::make_shared<X509SyncCertificate>(*root_));
    managed->SetFolderACL(acl);
    EXPECT_FALSE(key->CanWrite());

    // A write entry that comes into force later (as a peer may send one).
    std::unique_ptr<WriteACLEntry> write =
        WriteACLEntry::Create(*SharedTestIdentity(0), *SigningRoot(), PeerID());
    ASSERT_NE(write, nullptr);
    BencodedDict full;
    write->Serialize(full, true);
    full.GetDict("main")->Erase("time");
    // A start 100 seconds ahead leaves ample room for the test to finish before the entry comes
    // into force. The copy is taken from `write` while the test still owns it, since AddEntry
    // receives it by move later.
    full.GetDict("main")->SetInt64("time", GetCachedWallSeconds() + 100);
    std::unique_ptr<BaseACLEntry> later = BaseACLEntry::Build(full, nullptr);
    ASSERT_NE(later, nullptr);
    acl->AddEntry(std::move(later));
    EXPECT_FALSE(key->CanWrite());
    // This entry still has the time it was created with, so it is already in force and grants what
    // the later one could not.
    acl->AddEntry(std::move(write));
    EXPECT_TRUE(key->CanWrite());
    // The flag wins over a valid write entry.
    managed->SetForceReadOnly(true);
    EXPECT_FALSE(key->CanWrite());
}

// What a folder key logs names its folder by "%04X:%04X" only.
TEST_F(ManagedKeyTest, KeysAndPrivateKeysNeverReachTheLog) {
    const uint32_t mask = DebugOptions::Get()->GetLogMask();
    // Sets every bit of the mask so that no log category is filtered out of the captured text. The
    // old mask is put back below because DebugOptions is shared with the other tests.
    DebugOptions::Get()->SetLogMask(0xFFFFFFFF);
    BencodedDict stored = Stored();
    const std::string secret = SecretText('A', 77);
    stored.SetText("secret", secret);
    BencodedDict identity;
    ASSERT_TRUE(SharedTestIdentity(0)->Save(identity));
    const ByteVector seed = identity.GetDict("private_keys")->GetByteVector("file");
    CaptureStderr();
    // Three paths that handle key material: the fallback to the secret, a load with an access
    // certificate that cannot be decoded, and an identity read with its private keys.
    FolderKey::Load(SharedTestIdentity(1), stored);
    stored.Erase("access_cert");
    stored.SetByteVector("access_cert", Bytes(30, 1));
    FolderKey::Load(SharedTestIdentity(0), stored);
    UserIdentity reloaded(identity);
    std::string log = GetCapturedStderr();
    DebugOptions::Get()->SetLogMask(mask);
    // Skips the family letter and looks for ten characters only, so a shortened secret or one
    // printed without its letter is found too. The seed is searched for in the same way, by its
    // first 8 bytes in hex and its first 12 Base32 characters.
    EXPECT_EQ(log.find(secret.substr(1, 10)), std::string::npos) << log;
    EXPECT_EQ(log.find(seed.to_hex_string<std::string>().substr(0, 16)), std::string::npos);
    EXPECT_EQ(log.find(Base32(seed).substr(0, 12)), std::string::npos);
}

}  // namespace
