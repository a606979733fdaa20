/*
 * Checks how SyncSecret::Create reads a text: which forms it accepts, which access they give, and
 * which different texts lead to the same share id. Bytes makes a fixed key pattern and Secret puts
 * a letter before its Base32 form, so most texts are built rather than written out. For the
 * read-only counterparts the tests derive the key themselves, with the hash and key pair
 * functions, and compare the ids.
 */
#include "sync/core/sync_secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "sync/crypto/base_hash.h"
#include "sync/crypto/ed25519.h"
#include "sync/util/base64.h"

namespace {

// The sum is cut to 8 bits. Bytes(3, 1) gives 1, 8, 15, and the last byte of Bytes(40, 3) is 276 -
// 256 = 20.
ByteVector Bytes(size_t count, uint8_t first) {
    ByteVector bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + 7 * i);
    return bytes;
}

// 20 bytes are 160 bits and make 32 Base32 characters, so such a text has 33 with its letter.
std::string Secret(char magic, const ByteVector& bytes) {
    return std::string(1, magic).append(Base32Encode(bytes));
}

ByteVector Sha1(const ByteVector& bytes) {
    auto hash = CreateSha1();
    hash->UpdateVector(bytes);
    return hash->Final();
}

ByteVector Sha256(const ByteVector& bytes) {
    auto hash = CreateSha2();
    hash->UpdateVector(bytes);
    return hash->Final();
}

struct FormCase {
    std::string text;
    SecretAccessType access;
    size_t shareIdSize;
};

TEST(SyncSecretTest, EveryFamilyRecognisesItsForms) {
    // Two rows have no letter in front: 20 bytes make a text of 32 characters with read-write
    // access, 10 bytes one of 16 characters that is an invitation.
    const FormCase cases[] = {
        {Secret('A', Bytes(20, 1)), ACCESS_READ_WRITE, 20},
        {Secret('B', Bytes(20, 2)), ACCESS_READ_ONLY, 20},
        {Secret('C', Bytes(20, 3)), ACCESS_INVITATION, 20},
        {Secret('D', Bytes(20, 4)), ACCESS_READ_WRITE, 20},
        {Secret('M', Bytes(20, 5)), ACCESS_READ_WRITE, 20},
        {Secret('E', Bytes(36, 6)), ACCESS_READ_ONLY, 20},
        {Secret('F', Bytes(20, 7)), ACCESS_ENCRYPTED, 20},
        {Secret('G', Bytes(32, 8)), ACCESS_READ_WRITE, 32},
        {Secret('H', Bytes(32, 9)), ACCESS_READ_ONLY, 32},
        {Base32Encode(Bytes(20, 10)), ACCESS_READ_WRITE, 32},
        {Base32Encode(Bytes(10, 11)), ACCESS_INVITATION, 32},
        {Secret('R', Bytes(20, 12)), ACCESS_READ_ONLY, 32},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::shared_ptr<SyncSecret> secret = SyncSecret::Create(c.text);
        ASSERT_NE(secret, nullptr);
        EXPECT_EQ(secret->GetAccessType(), c.access);
        EXPECT_EQ(secret->GetShareId().size(), c.shareIdSize);
        EXPECT_EQ(secret->GetSecretText(), c.text);
    }
}

TEST(SyncSecretTest, TextsThatAreNoSecretGiveNothing) {
    // Several texts are wrong in a single point. The ones with 'Z', "a" and '!' have the usual 33
    // characters, so their length gives no reason to refuse them; the added "Q" makes 34.
    const std::string refused[] = {
        "",
        "ABCDEFGHIJKL",                    // 12 characters
        Secret('A', Bytes(20, 1)) + "Q",   // one too many
        Secret('Z', Bytes(20, 1)),         // 33 characters, unknown letter
        std::string("a").append(Base32Encode(Bytes(20, 1))),  // the letter must be upper case
        std::string("A").append(32, '!'),                     // not Base32
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SyncSecret::Create(text), nullptr);
    }
}

TEST(SyncSecretTest, HostPartAndTypingVariantsKeepTheShareId) {
    std::string text = Secret('A', Bytes(20, 1));
    std::shared_ptr<SyncSecret> plain = SyncSecret::Create(text);
    ASSERT_NE(plain, nullptr);

    std::shared_ptr<SyncSecret> hosted = SyncSecret::Create(text + "@config.example");
    ASSERT_NE(hosted, nullptr);
    // The part from '@' on is kept as the host and in the secret text, but has no influence on the
    // share id.
    EXPECT_EQ(hosted->GetShareId(), plain->GetShareId());
    EXPECT_EQ(hosted->GetHost(), "config.example");
    EXPECT_EQ(hosted->GetSecretText(), text + "@config.example");

    // The first letter keeps its case because a lower case one is refused. The rest may be typed
    // in either case.
    std::string lower = text.substr(0, 1);
    for (size_t i = 1; i < text.size(); ++i) lower += static_cast<char>(tolower(text[i]));
    std::shared_ptr<SyncSecret> typed = SyncSecret::Create(lower);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->GetShareId(), plain->GetShareId());
}

TEST(SyncSecretTest, ReadOnlyFormsNameTheSameFolder) {
    // "A" and its "B" form: the read-only key is the SHA-1 of the public key.
    ByteVector seed = Bytes(20, 1);
    uint8_t publicKey[32];
    uint8_t keyPair[64];
    // The 20 bytes of the "A" text are the seed. The SHA-1 of the 32-byte public key is again 20
    // bytes long, which is what a "B" text holds.
    ASSERT_TRUE(Ed25519CreateKeyPair(seed.data(), seed.size(), publicKey, keyPair));
    std::string readOnly = Secret('B', Sha1(ByteVector(publicKey, 32)));
    auto rw = SyncSecret::Create(Secret('A', seed));
    auto ro = SyncSecret::Create(readOnly);
    ASSERT_TRUE(rw && ro);
    EXPECT_EQ(rw->GetShareId(), ro->GetShareId());
    // Changing the letter alone does not make the read-only form: the same bytes behind a "B" name
    // another folder.
    EXPECT_NE(rw->GetShareId(), SyncSecret::Create(Secret('B', seed))->GetShareId());

    // An "E" text and the "F" text of its first 20 bytes.
    ByteVector readOnlyKey = Bytes(36, 6);
    auto e = SyncSecret::Create(Secret('E', readOnlyKey));
    auto f = SyncSecret::Create(Secret('F', ByteVector(readOnlyKey.data(), 20)));
    ASSERT_TRUE(e && f);
    // The ids agree although the "F" text lacks the last 16 of the 36 bytes, so those have no part
    // in the share id.
    EXPECT_EQ(e->GetShareId(), f->GetShareId());

    // A legacy 32-character secret and its "R" form: the share key is the
    // SHA-256 of the legacy bytes, cut to their length.
    ByteVector legacy = Bytes(20, 10);
    ByteVector digest = Sha256(legacy);
    auto legacyRw = SyncSecret::Create(Base32Encode(legacy));
    // The digest has 32 bytes, of which the first 20 are taken because the legacy secret has 20.
    auto legacyRo = SyncSecret::Create(Secret('R', ByteVector(digest.data(), 20)));
    ASSERT_TRUE(legacyRw && legacyRo);
    EXPECT_EQ(legacyRw->GetShareId(), legacyRo->GetShareId());
    // The id is one more hash, taken over the 20-byte share key and not over the legacy bytes.
    // This is why it has 32 bytes.
    EXPECT_EQ(legacyRo->GetShareId(), Sha256(ByteVector(digest.data(), 20)));
}

TEST(SyncSecretTest, LongLegacySecretsReadTheirBase64Mark) {
    ByteVector legacy = Bytes(40, 3);
    std::string readWrite = Base64EncodeToString(legacy);
    // The length of 5 leaves out the literal's closing zero, which would otherwise become part of
    // the key. The mark goes before the raw bytes and is encoded with them, so it cannot be read
    // directly in the text.
    ByteVector marked(reinterpret_cast<const uint8_t*>("RONLY"), 5);
    marked.insert(marked.end(), legacy.begin(), legacy.end());
    std::string readOnly = Base64EncodeToString(marked);
    auto rw = SyncSecret::Create(readWrite);
    auto ro = SyncSecret::Create(readOnly);
    ASSERT_TRUE(rw && ro);
    EXPECT_EQ(rw->GetAccessType(), ACCESS_READ_WRITE);
    EXPECT_EQ(ro->GetAccessType(), ACCESS_READ_ONLY);
    // The mark is taken off before hashing: only the 40 bytes behind it count.
    EXPECT_EQ(ro->GetShareId(), Sha256(legacy));
}

}  // namespace
