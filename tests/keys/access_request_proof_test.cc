/*
 * Checks that an access proof is a signature over a fixed byte layout and that a change to its
 * inputs makes it fail. The tests sign with a full identity and mostly verify with a copy rebuilt
 * from its serialized public form, or with an independent verifier, so signing and checking can't
 * share one mistake unnoticed. The last test takes the proof through a request dictionary, where
 * the nonce travels next to the signature.
 */
#include "sync/keys/access_request_proof.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/keys/user_identity.h"
#include "tests/keys/key_reference.h"
#include "tests/keys/test_identities.h"

namespace {

// Goes through serialized bytes, not a copied object, so the result can hold only what SavePublic
// writes.
ByteVector PublicForm(const UserIdentity& identity) {
    BencodedDict stored;
    EXPECT_TRUE(identity.SavePublic(stored));
    return BencEntity::SerializeToByteVector(stored);
}

std::shared_ptr<UserIdentity> PublicOnly(const UserIdentity& identity) {
    BencodedDict stored(PublicForm(identity));
    return std::make_shared<UserIdentity>(stored);
}

TEST(AccessRequestProofTest, SignsLabelNonceInviteAndIdentityWithTheFileKey) {
    auto own = SharedTestIdentity(0);
    ByteVector nonce = keyref::Bytes(32, 7);
    ByteVector invite = keyref::Bytes(20, 90);
    ByteVector proof = SignAccessProof(*own, nonce, invite);
    ASSERT_EQ(proof.size(), kAccessProofBytes);

    // The signed bytes written out by hand, checked by an independent verifier.
    ByteVector expected = keyref::FromText("invite access proof");
    // A zero byte ends the label: 19 characters and the zero make 20 bytes, then 32 of nonce and
    // 20 of invitation id, so the identity's id starts at offset 72.
    expected.push_back(0);
    expected =
        keyref::Concat(keyref::Concat(keyref::Concat(expected, nonce), invite), own->GetId());
    EXPECT_EQ(MakeAccessProofMessage(nonce, invite, own->GetId()), expected);
    BencodedDict stored;
    ASSERT_TRUE(own->SavePublicKeys(stored));
    EXPECT_TRUE(keyref::Ed25519Verify(stored.GetByteVector("file"), expected, proof));

    // The inviting side only has the public form.
    EXPECT_TRUE(VerifyAccessProof(*PublicOnly(*own), nonce, invite, proof));
}

TEST(AccessRequestProofTest, AProofForAnythingElseDoesNotVerify) {
    auto own = SharedTestIdentity(0);
    auto other = SharedTestIdentity(1);
    ByteVector nonce = keyref::Bytes(32, 7);
    ByteVector invite = keyref::Bytes(20, 90);
    ByteVector proof = SignAccessProof(*own, nonce, invite);
    ByteVector flipped = proof;
    // One flipped bit keeps the length right, so this case reaches the signature check and not
    // just a size check.
    flipped[10] ^= 1;
    struct Case {
        const char* label;
        const UserIdentity* identity;
        ByteVector nonce, invite, proof;
    } cases[] = {
        {"another nonce", own.get(), keyref::Bytes(32, 8), invite, proof},
        {"another invitation", own.get(), nonce, keyref::Bytes(20, 91), proof},
        {"another identity", other.get(), nonce, invite, proof},
        {"a changed signature", own.get(), nonce, invite, flipped},
        {"a short signature", own.get(), nonce, invite, keyref::Cut(proof, 63)},
        {"a short nonce", own.get(), keyref::Cut(nonce, 31), invite, proof},
        {"no invitation id", own.get(), nonce, ByteVector(), proof},
        {"no signature", own.get(), nonce, invite, ByteVector()},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(VerifyAccessProof(*c.identity, c.nonce, c.invite, c.proof)) << c.label;
}

TEST(AccessRequestProofTest, OnlyAnIdentityWithItsPrivateKeysCanProve) {
    auto own = SharedTestIdentity(2);
    ByteVector nonce = MakeAccessProofNonce();
    ASSERT_EQ(nonce.size(), kAccessProofNonceBytes);
    // Two calls must differ, as a repeated nonce would let an old proof pass again.
    EXPECT_NE(MakeAccessProofNonce(), nonce);
    ByteVector invite = keyref::Bytes(20, 1);

    BencodedDict request;
    request.SetText("m", "get_access");
    // Without private keys neither field is written, so the request never carries a nonce without
    // its proof.
    AddAccessProof(request, *PublicOnly(*own), nonce, invite);
    EXPECT_EQ(request.Find(kAccessProofKey), nullptr);
    EXPECT_EQ(request.Find(kAccessProofNonceKey), nullptr);
    AddAccessProof(request, *own, ByteVector(), invite);  // no nonce received yet
    EXPECT_EQ(request.Find(kAccessProofKey), nullptr);

    // The same dictionary is used again, which shows that the two refused calls left it fit for a
    // real proof.
    AddAccessProof(request, *own, nonce, invite);
    EXPECT_EQ(request.GetByteVector(kAccessProofNonceKey), nonce);
    EXPECT_TRUE(VerifyAccessProof(*own, nonce, invite, request.GetByteVector(kAccessProofKey)));
}

}  // namespace
