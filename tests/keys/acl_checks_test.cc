// The list's checks against forged input: certificates, keys and chains made
// here with OpenSSL under names the list knows.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "sync/crypto/rsa_key.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/user_identity.h"
#include "tests/keys/acl_test_support.h"
#include "tests/keys/test_identities.h"

namespace {

using acltest::Certificate;
using acltest::Folder;
using acltest::FreshKey;
using Chain = std::vector<std::shared_ptr<X509SyncCertificate>>;

// Identity 0 created the folder; identity 1 holds an authority issued by the
// root; identity 2 was given access by identity 1, with an access
// certificate issued by identity 1's authority.
class ACLChecksTest : public testing::Test {
protected:
    // Made once and shared by all tests of the suite, so a test must not change them. What tests
    // do change is the list, which SetUp makes anew each time.
    static void SetUpTestSuite() {
        folder_ = new Folder();
        forger_ = new FreshKey();
    }
    static void TearDownTestSuite() {
        delete folder_;
        delete forger_;
    }

    void SetUp() override {
        acl_ = folder().NewList();
        ASSERT_NE(acl_, nullptr);
        authority_ = IssuedByRoot(1, 3001, true);
        // The authority needs its private key attached before it can sign the access and write
        // entries below. The certificate alone is enough only for checking.
        authority_->SetPrivateKey(SharedTestIdentity(1)->GetAuthorityPrivateKey());
        // The fixture keeps plain pointers to the entries and never deletes them; they are usable
        // only while the list holds those entries. The order matters too, as the authority is
        // entered before what it signs.
        authorityEntry_ = static_cast<AuthorityACLEntry*>(
            acl_->AddEntry(AuthorityACLEntry::Create(authority_, *folder().Root(), PeerID(), 0)));
        ASSERT_NE(authorityEntry_, nullptr);
        access2_ = static_cast<AccessACLEntry*>(acl_->AddEntry(
            AccessACLEntry::Create(SharedTestIdentity(2), *authority_, PeerID(), 0)));
        write2_ = static_cast<WriteACLEntry*>(
            acl_->AddEntry(WriteACLEntry::Create(*SharedTestIdentity(2), *authority_, PeerID())));
        ASSERT_TRUE(access2_ && write2_);
        leaf2_ = Leaf(2, authority_, SharedTestIdentity(1)->GetAuthorityPrivateKey());
    }

    static const Folder& folder() { return *folder_; }

    // identity's CA (authority key) or access certificate issued by the root.
    static std::shared_ptr<X509SyncCertificate> IssuedByRoot(int identity, uint64_t serial,
                                                             bool ca) {
        const UserIdentity& user = *SharedTestIdentity(identity);
        // A CA certificate carries the user's authority key, which signs entries and other
        // certificates; a leaf carries the access key. Both arms are cast to RSAKey because a
        // conditional expression needs one common type.
        EVP_PKEY* subject =
            acltest::KeyOf(ca ? static_cast<const RSAKey&>(*user.GetAuthorityPublicKey())
                              : static_cast<const RSAKey&>(*user.GetAccessPublicKey()));
        EVP_PKEY* root = acltest::KeyOf(*SharedTestIdentity(0)->GetAuthorityPrivateKey());
        auto certificate = Certificate(subject, user.GetId(), serial, root,
                                       SharedTestIdentity(0)->GetId(), Folder::kRootSerial, ca);
        // Each key from KeyOf is released here by the caller, once the certificate has been built.
        EVP_PKEY_free(subject);
        EVP_PKEY_free(root);
        return certificate;
    }
    // identity's access certificate issued under `issuer`'s name with
    // `signing_key`.
    static std::shared_ptr<X509SyncCertificate> Leaf(
        int identity, const std::shared_ptr<X509SyncCertificate>& issuer,
        const std::shared_ptr<RSAPrivateKey>& signing_key) {
        const UserIdentity& user = *SharedTestIdentity(identity);
        EVP_PKEY* subject = acltest::KeyOf(*user.GetAccessPublicKey());
        EVP_PKEY* signer = acltest::KeyOf(*signing_key);
        // The issuer name is taken from the certificate passed in, while the signing key is a
        // separate argument. That lets a test claim one issuer and sign with another's key.
        const ByteVector& issuerSubject = issuer->GetSubject();
        // The issuer's name: its id and serial number as the subject gives them.
        ByteVector issuerId(issuerSubject.begin(), issuerSubject.end() - 8);
        uint64_t issuerSerial = 0;
        // The last 8 bytes of the subject are the serial number, highest byte first. For 3001 they
        // end in 0b b9, and 0x0b << 8 | 0xb9 gives 3001 again.
        for (size_t i = issuerSubject.size() - 8; i < issuerSubject.size(); ++i)
            issuerSerial = issuerSerial << 8 | issuerSubject[i];
        // The serial number follows from the identity, so identity 2 gets 4002. Two leaves made
        // for one identity differ only in issuer and signing key.
        auto certificate = Certificate(subject, user.GetId(), 4000 + identity, signer, issuerId,
                                       issuerSerial, false);
        EVP_PKEY_free(subject);
        EVP_PKEY_free(signer);
        return certificate;
    }

    static Folder* folder_;
    static FreshKey* forger_;
    std::unique_ptr<FolderACL> acl_;
    std::shared_ptr<X509SyncCertificate> authority_;
    AuthorityACLEntry* authorityEntry_ = nullptr;
    AccessACLEntry* access2_ = nullptr;
    WriteACLEntry* write2_ = nullptr;
    std::shared_ptr<X509SyncCertificate> leaf2_;
};
Folder* ACLChecksTest::folder_ = nullptr;
FreshKey* ACLChecksTest::forger_ = nullptr;

TEST_F(ACLChecksTest, EntriesLeadThroughAuthoritiesToTheRoot) {
    for (const auto& [id, entry] : acl_->GetEntrySet().entries()) {
        EXPECT_TRUE(acl_->VerifyEntrySignature(*entry));
    }
    std::vector<std::shared_ptr<BaseACLEntry>> removed;
    EXPECT_TRUE(acl_->Verify(&removed));
    EXPECT_TRUE(removed.empty());

    // An entry signed by the root with no authority entry for the root is
    // checked with the root certificate itself.
    FolderACL bare(folder().Root());
    bare.AddEntry(WriteACLEntry::Create(*SharedTestIdentity(3), *folder().Root(), PeerID()));
    EXPECT_TRUE(bare.VerifyEntrySignature(*bare.GetEntrySet().entries().begin()->second));
    // An end-entity certificate may not sign entries.
    auto endEntity = IssuedByRoot(3, 3003, false);
    // Signing works with the access key, so a finished entry exists and the refusal below comes
    // from the certificate not being a CA.
    endEntity->SetPrivateKey(SharedTestIdentity(3)->GetAccessPrivateKey());
    std::unique_ptr<WriteACLEntry> bySigner =
        WriteACLEntry::Create(*SharedTestIdentity(3), *endEntity, PeerID());
    ASSERT_NE(bySigner, nullptr);
    EXPECT_FALSE(acl_->VerifyEntrySignature(*bySigner));
}

TEST_F(ACLChecksTest, VerifyRemovesABrokenAuthorityAndEverythingItSigned) {
    // The authority's entry changed after signing: its signature breaks.
    acl_->AddEntry(acltest::Tampered(*authorityEntry_, [](BencodedDict& main) {
        acltest::Put(main, "time", main.GetInt64("time") + 1);
    }));
    const ByteVector authorityId = authority_->GetSubject();
    const ByteVector user2 = SharedTestIdentity(2)->GetId();
    std::vector<std::shared_ptr<BaseACLEntry>> removed;
    EXPECT_FALSE(acl_->Verify(&removed));
    // The three are the authority's entry and identity 2's access and write entries. The authority
    // comes first because the other two fail only as a result of it. The three entries left are
    // those the list started with.
    ASSERT_EQ(removed.size(), 3u);
    EXPECT_EQ(removed[0]->GetId(), authorityId);
    EXPECT_EQ(acl_->FindEntry(authorityId), nullptr);
    EXPECT_EQ(acl_->FindAccessEntry(user2), nullptr);
    EXPECT_EQ(acl_->FindValidWriteEntry(user2), nullptr);
    EXPECT_EQ(acl_->GetCount(), 3u);
}

TEST_F(ACLChecksTest, ARevokedAuthorityVouchesOnlyForWhatItSignedBefore) {
    AuthorityACLEntry* root = acl_->FindAuthorityEntry(SharedTestIdentity(0)->GetId());
    // The revocation is made in the name of the root's own authority entry, which the list has to
    // hold already.
    ASSERT_TRUE(acl_->RevokeAuthority(*root, *authorityEntry_, 0));
    EXPECT_TRUE(acl_->VerifyEntrySignature(*access2_));
    // Something the revoked authority signs afterwards is refused.
    std::unique_ptr<WriteACLEntry> later =
        WriteACLEntry::Create(*SharedTestIdentity(2), *authority_, PeerID());
    ASSERT_NE(later, nullptr);
    // The entry is well formed and signed with the right key; only the revocation before it makes
    // it fail.
    EXPECT_FALSE(acl_->VerifyEntrySignature(*later));
    // Revoking leaves the authority's own entry correctly signed, so the revocation itself can
    // still be checked against the root.
    EXPECT_TRUE(authorityEntry_->VerifyWithCertificate(*folder().Root()));
}

// Issuer names come from peers: authorities that name each other in a circle
// end every walk as a failure.
TEST_F(ACLChecksTest, ACircleOfIssuersEndsAsFailure) {
    FreshKey other;
    const ByteVector x(32, 0x11), y(32, 0x22);
    // X with serial 1 names Y with serial 2 as its issuer, and Y names X with serial 1. Both
    // signatures are genuine, so a walk finds no bad link to stop at and would go from X to Y and
    // back without end unless it is bounded.
    auto certX = Certificate(forger_->pkey, x, 1, other.pkey, y, 2, true);
    auto certY = Certificate(other.pkey, y, 2, forger_->pkey, x, 1, true);
    AuthorityACLEntry* entryX = static_cast<AuthorityACLEntry*>(
        acl_->AddEntry(AuthorityACLEntry::Create(certX, *folder().Root(), PeerID(), 0)));
    acl_->AddEntry(AuthorityACLEntry::Create(certY, *folder().Root(), PeerID(), 0));
    ASSERT_NE(entryX, nullptr);
    EXPECT_FALSE(acl_->VerifyEntrySignature(*entryX));
    std::vector<std::shared_ptr<BaseACLEntry>> removed;
    EXPECT_FALSE(acl_->Verify(&removed));
    // Only the two entries of the circle go; the entries set up by the fixture still lead to the
    // root and stay.
    EXPECT_EQ(removed.size(), 2u);
}

TEST_F(ACLChecksTest, APeersChainMustBeVouchedForCertificateByCertificate) {
    auto root = folder().Root();
    FreshKey& forger = *forger_;
    // Same names as identity 1's authority, another key.
    const ByteVector& rootId = SharedTestIdentity(0)->GetId();
    // Subject, serial number and issuer name all equal those of the listed authority, so comparing
    // names can't tell them apart. Only the key and the signature differ.
    auto forgedAuthority = Certificate(forger.pkey, SharedTestIdentity(1)->GetId(), 3001,
                                       forger.pkey, rootId, Folder::kRootSerial, true);
    // Correctly signed by the forged authority, so the links within that chain agree with each
    // other. The chain must fail on its authority.
    auto forgedLeaf = Leaf(2, forgedAuthority, forger.privateKey);
    // A real authority of the root that the list never held.
    auto unlisted = IssuedByRoot(3, 3333, true);
    auto leafOfUnlisted = Leaf(2, unlisted, SharedTestIdentity(3)->GetAuthorityPrivateKey());
    // A leaf claiming the root as issuer, signed by another key.
    auto rootNamedLeaf = Leaf(2, root, forger.privateKey);
    // A genuine certificate from the root for identity 3, who has no access entry. A valid
    // signature proves who the user is, not that access was given.
    auto stranger = IssuedByRoot(3, 5003, false);

    const struct {
        const char* name;
        Chain chain;
        bool expected;
    } cases[] = {
        {"the real chain", {root, authority_, leaf2_}, true},
        {"starting below the root", {authority_, leaf2_}, true},
        {"empty", {}, false},
        {"first not issued by the root", {leaf2_}, false},
        {"forged authority under known names", {root, forgedAuthority, forgedLeaf}, false},
        {"real leaf behind a forged authority", {root, forgedAuthority, leaf2_}, false},
        {"authority the list does not hold", {root, unlisted, leafOfUnlisted}, false},
        {"leaf not issued by the root's key", {root, rootNamedLeaf}, false},
        {"user without an access entry", {root, stranger}, false},
    };
    // The trace puts the case's name into the failure message, since the expectation is the same
    // line for all cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acl_->CheckCertificatesChain(c.chain), c.expected);
    }
}

TEST_F(ACLChecksTest, RevokedUsersAndAuthoritiesLoseTheirChains) {
    const Chain chain{folder().Root(), authority_, leaf2_};
    ASSERT_TRUE(acl_->CheckCertificatesChain(chain));
    EXPECT_TRUE(acl_->VerifyAccessCertificate(*leaf2_));
    // Only the access entry's state changes; the certificates stay as they were. The answer must
    // therefore come from the list at the time of each check, not from an earlier result.
    ASSERT_TRUE(access2_->SetState(BaseACLEntry::kRevoked, *folder().Root(), PeerID(), 0));
    EXPECT_FALSE(acl_->CheckCertificatesChain(chain));
    EXPECT_FALSE(acl_->VerifyAccessCertificate(*leaf2_));
    // Access is restored first, so that the failure after the next revocation can only come from
    // the authority.
    ASSERT_TRUE(access2_->SetState(BaseACLEntry::kValid, *folder().Root(), PeerID(), 0));
    EXPECT_TRUE(acl_->CheckCertificatesChain(chain));
    AuthorityACLEntry* root = acl_->FindAuthorityEntry(SharedTestIdentity(0)->GetId());
    ASSERT_TRUE(acl_->RevokeAuthority(*root, *authorityEntry_, 0));
    EXPECT_FALSE(acl_->CheckCertificatesChain(chain));
    // No entry is no access.
    EXPECT_FALSE(acl_->VerifyAccessCertificate(*IssuedByRoot(3, 5003, false)));
}

}  // namespace
