/*
 * Checks how SyncSecret turns a secret text into its access type, share id, weaker forms, keys and
 * signatures. Families builds a table of texts and expected values with the independent keyref
 * functions, and several tests walk it. The leading letter, or its absence in legacy texts,
 * decides which hashes and lengths apply. The remaining tests cover generation, host suffixes,
 * refused texts, the change between read-only and read-write forms, and what may reach the log.
 */
#include "sync/keys/sync_secret.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/util/digest/base_hash.h"
#include "tests/keys/key_reference.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using keyref::Base32;
using keyref::Base64;
using keyref::Bytes;
using keyref::Concat;
using keyref::Cut;
using keyref::Keccak256;
using keyref::Sha1;
using keyref::Sha256;

// Base32 takes 5 bits per character, so 20 bytes give 32 characters and a 33-character text, and
// 32 bytes give 52 and a 53-character text. Create depends on these lengths as well as on the
// letter.
std::string Secret(char letter, const ByteVector& bytes) {
    return std::string(1, letter).append(Base32(bytes));
}

// What a secret text must give, every value computed here from its bytes.
struct Family {
    std::string label;
    std::string text;
    SecretAccessType access;
    ByteVector shareId;
    std::string readOnlyText;   // derived from a read-write secret
    std::string encryptedText;  // family 3 only
    ByteVector encryptionKey;   // "D", "M", "E"
    ByteVector publicKey;       // read-write secrets of families 2-4
    bool encryptedFolder = false;
};

std::vector<Family> Families() {
    std::vector<Family> rows;

    // Family 2: the read-only key is the SHA-1 of the public key.
    const ByteVector seedA = Bytes(20, 1);
    const ByteVector pubA = keyref::Ed25519Public(seedA);
    // Each step is a one-way hash: seed to public key, public key to read-only key, read-only key
    // to share id. A read-only holder can therefore work out the same share id but cannot get back
    // to the seed.
    const ByteVector roA = Sha1(pubA);
    rows.push_back(
        {"A", Secret('A', seedA), ACCESS_READ_WRITE, Sha1(roA), Secret('B', roA), "", {}, pubA});
    rows.push_back({"B", Secret('B', roA), ACCESS_READ_ONLY, Sha1(roA), "", "", {}, {}});
    const ByteVector invite = Bytes(20, 3);
    // An invitation's id is the hash of its own random bytes, so it does not point to the folder
    // of any row above.
    rows.push_back({"C", Secret('C', invite), ACCESS_INVITATION, Sha1(invite), "", "", {}, {}});

    // Family 3: Keccak-256 of the public key and of the seed.
    for (char letter : {'D', 'M'}) {
        // Different seeds make the two letters name different folders, so a value taken from the
        // wrong row cannot match.
        const ByteVector seed = Bytes(20, letter == 'D' ? 4 : 5);
        const ByteVector pub = keyref::Ed25519Public(seed);
        // Derived from the seed, not from the public key, so a holder without the seed cannot
        // compute it and has to be given it inside the read-only text.
        const ByteVector dataKey = Cut(Keccak256(seed), 16);
        // 20 bytes that identify the public key, followed by the 16-byte data key: 36 bytes, which
        // as Base32 with the letter make 59 characters.
        const ByteVector ro = Concat(Cut(Keccak256(pub), 20), dataKey);
        // Drops the data key. What is left still leads to the share id and can prove a public key,
        // but it no longer decrypts.
        const ByteVector peerKey = Cut(ro, 20);
        const ByteVector id = Cut(Keccak256(peerKey), 20);
        rows.push_back({std::string(1, letter), Secret(letter, seed), ACCESS_READ_WRITE, id,
                        Secret('E', ro), Secret('F', peerKey), dataKey, pub, true});
        // The weaker forms are listed once. Those of the 'M' seed use the same letters and are
        // still created from its row by the derivation test.
        if (letter == 'D') {
            rows.push_back({"E",
                            Secret('E', ro),
                            ACCESS_READ_ONLY,
                            id,
                            "",
                            Secret('F', peerKey),
                            dataKey,
                            {},
                            true});
            // This form is its own encrypted text. It belongs to an encrypted folder yet has no
            // encryption key, so IsEncryptedFolder and CanEncrypt give different answers here.
            rows.push_back({"F",
                            Secret('F', peerKey),
                            ACCESS_ENCRYPTED,
                            id,
                            "",
                            Secret('F', peerKey),
                            {},
                            {},
                            true});
        }
    }

    // Family 4: SHA-256 throughout.
    const ByteVector seedG = Bytes(32, 8);
    const ByteVector pubG = keyref::Ed25519Public(seedG);
    // The digest is used at its full 32 bytes, where family 3 cuts its digests to 20.
    const ByteVector roG = Sha256(pubG);
    rows.push_back(
        {"G", Secret('G', seedG), ACCESS_READ_WRITE, Sha256(roG), Secret('H', roG), "", {}, pubG});
    rows.push_back({"H", Secret('H', roG), ACCESS_READ_ONLY, Sha256(roG), "", "", {}, {}});

    // Family 1: the share key of a read-write text is the SHA-256 of its bytes,
    // repeated to their length.
    const ByteVector legacy = Bytes(20, 10);
    // 20 bytes are fewer than the digest's 32, so the key is just the start of the digest; the
    // 40-byte case further down is the one that needs the repetition.
    const ByteVector legacyKey = Cut(Sha256(legacy), 20);
    rows.push_back({"legacy 32",
                    Base32(legacy),
                    ACCESS_READ_WRITE,
                    Sha256(legacyKey),
                    Secret('R', legacyKey),
                    "",
                    {},
                    {}});
    rows.push_back(
        {"legacy R", Secret('R', legacyKey), ACCESS_READ_ONLY, Sha256(legacyKey), "", "", {}, {}});
    // 10 bytes make 16 characters with no letter. Such a text is an invitation, and its id is the
    // hash of the bytes directly, with no share key in between.
    const ByteVector shortLegacy = Bytes(10, 11);
    rows.push_back(
        {"legacy 16", Base32(shortLegacy), ACCESS_INVITATION, Sha256(shortLegacy), "", "", {}, {}});
    const ByteVector longLegacy = Bytes(40, 3);
    const ByteVector digest = Sha256(longLegacy);
    // 40 bytes are more than one digest holds, so the 32-byte digest is followed by its own first
    // 8 bytes.
    const ByteVector longKey = Concat(digest, Cut(digest, 8));
    // The mark is encoded together with the key, so it is visible only after Base64 decoding: 5
    // and 40 bytes make a 60-character text.
    const std::string marked = Base64(Concat(keyref::FromText("RONLY"), longKey));
    rows.push_back({"legacy Base64",
                    Base64(longLegacy),
                    ACCESS_READ_WRITE,
                    Sha256(longKey),
                    marked,
                    "",
                    {},
                    {}});
    rows.push_back({"legacy RONLY", marked, ACCESS_READ_ONLY, Sha256(longKey), "", "", {}, {}});
    return rows;
}

TEST(SyncSecretTest, EveryFamilyDerivesWhatItsBytesDecide) {
    for (const Family& row : Families()) {
        SCOPED_TRACE(row.label);
        std::shared_ptr<SyncSecret> secret = SyncSecret::Create(row.text);
        ASSERT_NE(secret, nullptr);
        EXPECT_EQ(secret->GetAccessType(), row.access);
        EXPECT_STREQ(SecretAccessTypeText(secret->GetAccessType()),
                     SecretAccessTypeText(row.access));
        EXPECT_EQ(secret->GetShareId(), row.shareId);
        EXPECT_EQ(secret->GetSecretText(), row.text);
        EXPECT_EQ(secret->IsEncryptedFolder(), row.encryptedFolder);
        EXPECT_EQ(secret->CanEncrypt(), !row.encryptionKey.empty());
        // The key is asked for only where one is expected; a secret without one is covered by the
        // CanEncrypt check above.
        if (!row.encryptionKey.empty()) {
            EXPECT_EQ(secret->GetEncryptionKey(), row.encryptionKey);
        }
        if (!row.publicKey.empty()) {
            EXPECT_EQ(secret->GetPubKey(), row.publicKey);
        }
        EXPECT_EQ(secret->GetEncryptedSecretText(), row.encryptedText);
        EXPECT_EQ(secret->IsMasterFolderSecret(), row.label == "M");

        // Every derived text names the same folder.
        std::vector<std::string> derived;
        if (row.access == ACCESS_READ_WRITE) {
            EXPECT_EQ(secret->GetReadOnlySecretText(), row.readOnlyText);
            derived.push_back(row.readOnlyText);
        }
        if (!row.encryptedText.empty()) derived.push_back(row.encryptedText);
        for (const std::string& text : derived) {
            std::shared_ptr<SyncSecret> other = SyncSecret::Create(text);
            ASSERT_NE(other, nullptr) << text;
            EXPECT_EQ(other->GetShareId(), row.shareId) << text;
            // A derived text must never give back write access, whichever form it was derived
            // from.
            EXPECT_NE(other->GetAccessType(), ACCESS_READ_WRITE) << text;
        }
    }
}

TEST(SyncSecretTest, GeneratedSecretsHaveTheirLengthsAndAccess) {
    const struct {
        std::string (*generate)();
        char letter;
        size_t length;
        SecretAccessType access;
    } cases[] = {
        {SyncSecret::GenerateA, 'A', 33, ACCESS_READ_WRITE},
        {SyncSecret::GenerateC, 'C', 33, ACCESS_INVITATION},
        {SyncSecret::GenerateD, 'D', 33, ACCESS_READ_WRITE},
        {SyncSecret::GenerateM, 'M', 33, ACCESS_READ_WRITE},
        {SyncSecret::GenerateG, 'G', 53, ACCESS_READ_WRITE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.letter);
        std::set<std::string> seen;
        // Four draws that all differ show that the bytes are drawn afresh on each call.
        for (int i = 0; i < 4; ++i) {
            std::string text = c.generate();
            // Stops here on a wrong length, before the first character is looked at.
            ASSERT_EQ(text.size(), c.length);
            EXPECT_EQ(text[0], c.letter);
            seen.insert(text);
            std::shared_ptr<SyncSecret> secret = SyncSecret::Create(text);
            ASSERT_NE(secret, nullptr);
            EXPECT_EQ(secret->GetAccessType(), c.access);
            EXPECT_EQ(secret->IsMasterFolderSecret(), c.letter == 'M');
        }
        EXPECT_EQ(seen.size(), 4u);
    }
}

// Families 2 and 3 sign the SHA-1 of the data, family 4 the data itself; a
// holder of a read-only or encrypted form verifies once it learned the key.
TEST(SyncSecretTest, SignaturesVerifyWithTheKeyProvedAgainstTheReadOnlyForm) {
    const ByteVector data = keyref::FromText("d4:main5:entrye");
    for (const Family& row : Families()) {
        // Leaves the read-write rows A, D, M and G, the ones with a key pair.
        if (row.publicKey.empty()) continue;
        SCOPED_TRACE(row.label);
        std::shared_ptr<SyncSecret> rw = SyncSecret::Create(row.text);
        ASSERT_NE(rw, nullptr);
        ByteVector signature = rw->Sign(data);
        ASSERT_EQ(signature.size(), 64u);
        const ByteVector signedBytes = row.label == "G" ? data : Sha1(data);
        // Checked by the reference implementation first, so that Sign and Verify cannot agree on a
        // shared mistake.
        EXPECT_TRUE(keyref::Ed25519Verify(row.publicKey, signedBytes, signature));
        EXPECT_TRUE(rw->Verify(data, signature));

        std::vector<std::string> forms = {row.readOnlyText};
        if (!row.encryptedText.empty()) forms.push_back(row.encryptedText);
        for (const std::string& form : forms) {
            std::shared_ptr<SyncSecret> holder = SyncSecret::Create(form);
            ASSERT_NE(holder, nullptr);
            // The holder's own bytes come from a hash of the public key, which lets it recognise a
            // foreign key. That key must be refused and not kept, or signatures by its owner would
            // verify from then on.
            EXPECT_FALSE(holder->SetPubKey(keyref::Ed25519Public(Bytes(20, 99))));
            EXPECT_TRUE(holder->GetPubKey().empty());
            ASSERT_TRUE(holder->SetPubKey(row.publicKey));
            EXPECT_TRUE(holder->Verify(data, signature));
            ByteVector forged = signature;
            // A single flipped bit in one of the 64 bytes has to be enough to refuse the
            // signature.
            forged[10] ^= 1;
            EXPECT_FALSE(holder->Verify(data, forged));
            EXPECT_FALSE(holder->Verify(keyref::FromText("other"), signature));
        }
    }
}

// Legacy secrets have no key pair: no signature can be proved, so none is
// taken; a public key offered to one is answered yes and kept nowhere.
TEST(SyncSecretTest, LegacySecretsRefuseEverySignature) {
    const ByteVector data = keyref::FromText("entry");
    std::shared_ptr<SyncSecret> helper = SyncSecret::Create(Secret('A', Bytes(20, 1)));
    ASSERT_NE(helper, nullptr);
    // A genuine signature under the helper's own key, so a refusal below is due to the legacy
    // secret and not to a malformed signature.
    const ByteVector signature = helper->Sign(data);
    for (const std::string& text : {Base32(Bytes(20, 10)), Secret('R', Bytes(20, 4))}) {
        std::shared_ptr<SyncSecret> legacy = SyncSecret::Create(text);
        ASSERT_NE(legacy, nullptr);
        EXPECT_FALSE(legacy->Verify(data, signature));
        EXPECT_FALSE(legacy->Verify(data, ByteVector(64, 0)));
        // A true result does not mean a key was stored, and even a 5-byte value gets it. Code that
        // needs to know must look at GetPubKey.
        EXPECT_TRUE(legacy->SetPubKey(helper->GetPubKey()));
        EXPECT_TRUE(legacy->SetPubKey(ByteVector(5, 1)));
        EXPECT_TRUE(legacy->GetPubKey().empty());
        EXPECT_FALSE(legacy->Verify(data, signature));
    }
}

TEST(SyncSecretTest, HostPartAndTypingVariantsKeepTheShareId) {
    const std::string text = Secret('A', Bytes(20, 1));
    std::shared_ptr<SyncSecret> plain = SyncSecret::Create(text);
    ASSERT_NE(plain, nullptr);

    std::shared_ptr<SyncSecret> hosted = SyncSecret::Create(text + "@config.example");
    ASSERT_NE(hosted, nullptr);
    // The host is not part of what gets hashed, so both texts name the same folder. It stays in
    // the secret text, though, and is carried over to the read-only text.
    EXPECT_EQ(hosted->GetShareId(), plain->GetShareId());
    EXPECT_EQ(hosted->GetHost(), "config.example");
    EXPECT_FALSE(hosted->HasNoHostSuffix());
    EXPECT_EQ(hosted->GetSecretText(), text + "@config.example");
    EXPECT_EQ(hosted->GetReadOnlySecretText(), plain->GetReadOnlySecretText() + "@config.example");
    // Equality covers the host as well, so two secrets of the same folder can still differ.
    EXPECT_FALSE(*hosted == *plain);
    EXPECT_TRUE(*hosted == *SyncSecret::Create(text + "@config.example"));

    // The letter keeps its case because a lower-case one is refused, as the next test shows; only
    // the Base32 part may be typed either way.
    std::string lower = text.substr(0, 1);
    for (size_t i = 1; i < text.size(); ++i) lower += static_cast<char>(tolower(text[i]));
    std::shared_ptr<SyncSecret> typed = SyncSecret::Create(lower);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->GetShareId(), plain->GetShareId());
}

TEST(SyncSecretTest, TextsThatAreNoSecretGiveNothingAndSayWhy) {
    // The padded rows are built to reach a length that is otherwise accepted, so only the decoded
    // size can refuse them. The short A text is 1, 16 and 16 characters, or 33; the short F text
    // is 1, 8 and 24, again 33; the legacy ones are 12 and 29, and 20 and 21, both 41. The logged
    // part names the first character and the length, not the text.
    const struct {
        std::string label;
        std::string text;
        std::string logged;
    } refused[] = {
        {"empty", "", "Unable to create secret with magic  of len 0"},
        {"12 characters", "ABCDEFGHIJKL", "Unable to create secret with magic A of len 12"},
        {"one too many", Secret('A', Bytes(20, 1)) + "Q", "of len 34"},
        {"unknown letter", Secret('Z', Bytes(20, 1)), "magic Z of len 33"},
        {"lower-case letter", std::string("a").append(Base32(Bytes(20, 1))), "magic a of len 33"},
        {"not Base32", std::string("A").append(32, '!'), "magic A of len 33"},
        // Separators count in the length but decode to nothing: too few bytes.
        {"short A decode", std::string("A").append(Base32(Bytes(10, 1))).append(16, '-'),
         "magic A of len 33"},
        {"short F decode", std::string("F").append(Base32(Bytes(5, 1))).append(24, ' '),
         "magic F of len 33"},
        {"legacy of 9 bytes", Base64(Bytes(9, 1)) + std::string(29, '='), "of len 41"},
        {"marked legacy of 9 bytes",
         Base64(Concat(keyref::FromText("RONLY"), Bytes(9, 1))) + std::string(21, '='),
         "of len 41"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.label);
        // Started for each row and read straight after Create, so a message left by an earlier row
        // cannot satisfy this one.
        CaptureStderr();
        EXPECT_EQ(SyncSecret::Create(c.text), nullptr);
        std::string log = GetCapturedStderr();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

// Long forms whose Base32 decodes short are never taken with a shortened key;
// as Base64 they may still be legacy texts.
TEST(SyncSecretTest, ShortDecodesOfLongFormsMakeNoShortenedKey) {
    // 1, 32 and 26 characters make the 59 of a real E text, but they decode to 20 bytes where 36
    // are needed.
    std::shared_ptr<SyncSecret> e =
        SyncSecret::Create(std::string("E").append(Base32(Bytes(20, 1))).append(26, '-'));
    EXPECT_TRUE(e == nullptr || !e->IsEncryptedFolder());
    // Here 1, 32 and 20 make the 53 of an H text, again with only 20 bytes where 32 are needed.
    // Being read as a legacy text is accepted, being read as read-only is not.
    std::shared_ptr<SyncSecret> h =
        SyncSecret::Create(std::string("H").append(Base32(Bytes(20, 1))).append(20, '-'));
    EXPECT_TRUE(h == nullptr || h->GetAccessType() != ACCESS_READ_ONLY);
}

TEST(SyncSecretTest, FamilyTwoBecomesReadOnlyAndAdoptsItsReadWriteForm) {
    const std::string text = Secret('A', Bytes(20, 1)) + "@host.example";
    std::shared_ptr<SyncSecret> secret = SyncSecret::Create(text);
    ASSERT_NE(secret, nullptr);
    // Taken before the change, because MakeReadOnly alters the object in place and these values
    // are compared afterwards.
    const std::string readOnly = secret->GetReadOnlySecretText();
    const ByteVector id = secret->GetShareId();
    const ByteVector pub = secret->GetPubKey();

    ASSERT_TRUE(secret->MakeReadOnly());
    EXPECT_EQ(secret->GetAccessType(), ACCESS_READ_ONLY);
    EXPECT_EQ(secret->GetSecretText(), readOnly);
    EXPECT_EQ(secret->GetShareId(), id);
    // The public key outlives the seed, so the secret can go on verifying signatures after it has
    // lost write access.
    EXPECT_EQ(secret->GetPubKey(), pub);
    // A second call finds nothing to give up and reports false.
    EXPECT_FALSE(secret->MakeReadOnly());

    std::shared_ptr<SyncSecret> learner = SyncSecret::Create(readOnly);
    ASSERT_NE(learner, nullptr);
    // The learner knows the folder's public key before it adopts the read-write form, as a
    // read-only holder would.
    ASSERT_TRUE(learner->SetPubKey(pub));
    ASSERT_TRUE(learner->AdoptSecret(SyncSecret::Create(text)));
    EXPECT_EQ(learner->GetAccessType(), ACCESS_READ_WRITE);
    EXPECT_EQ(learner->GetSecretText(), text);
    // A signature of full length shows that the adopted seed is in use, beyond the changed access
    // type and text.
    EXPECT_EQ(learner->Sign(keyref::FromText("x")).size(), 64u);
}

TEST(SyncSecretTest, DigestsFollowTheFamily) {
    // Collects the digest sizes in a fixed order, so one vector comparison covers all seven and a
    // mismatch shows its position.
    auto sizes = [](const SyncSecret& s) {
        std::vector<int32_t> out;
        out.push_back(s.CreateHash0()->GetDigestSize());
        out.push_back(s.CreateHash1()->GetDigestSize());
        out.push_back(s.CreateHash2()->GetDigestSize());
        out.push_back(s.CreateHash3()->GetDigestSize());
        out.push_back(s.CreateHash4()->GetDigestSize());
        out.push_back(s.CreateHash5()->GetDigestSize());
        out.push_back(s.CreateHash6()->GetDigestSize());
        return out;
    };
    const std::vector<int32_t> sha1(7, 20);
    // In family 4 the first six digests are 32 bytes long and the last stays at 20. The other
    // families use 20 throughout, including the legacy one, even though its share ids are SHA-256.
    std::vector<int32_t> newest(6, 32);
    newest.push_back(20);
    for (const Family& row : Families()) {
        SCOPED_TRACE(row.label);
        std::shared_ptr<SyncSecret> secret = SyncSecret::Create(row.text);
        ASSERT_NE(secret, nullptr);
        EXPECT_EQ(sizes(*secret), row.label == "G" || row.label == "H" ? newest : sha1);
    }
    // Size alone cannot tell SHA-256 from another 32-byte digest such as Keccak-256, so a known
    // input is hashed too. The secret is a temporary that ends with this statement, which means
    // the hash has to work without it.
    std::unique_ptr<BaseHash> hash = SyncSecret::Create(Secret('G', Bytes(32, 8)))->CreateHash0();
    hash->UpdateVector(keyref::FromText("abc"));
    EXPECT_EQ(hash->Final(), Sha256(keyref::FromText("abc")));
}

TEST(SyncSecretTest, ShortKeyIdIsTheLastTwoShareIdBytes) {
    std::shared_ptr<SyncSecret> secret = SyncSecret::Create(Secret('C', Bytes(20, 3)));
    ASSERT_NE(secret, nullptr);
    const ByteVector id = Sha1(Bytes(20, 3));
    // Room for four hex digits and the terminating zero. The id has 20 bytes, so the last two are
    // at 18 and 19.
    char expected[5];
    snprintf(expected, sizeof expected, "%02X%02X", id[18], id[19]);
    EXPECT_EQ(FormatShortKeyId(*secret), expected);
}

// Refusals are logged, but never with more of the text than its letter.
TEST(SyncSecretTest, SecretTextsNeverReachTheLog) {
    const uint32_t mask = DebugOptions::Get()->GetLogMask();
    // The mask is shared by the process. With every bit set, messages that are normally switched
    // off are searched as well; the old mask is put back before the checks.
    DebugOptions::Get()->SetLogMask(0xFFFFFFFF);
    const std::string hidden = Base32(Bytes(20, 77));
    CaptureStderr();
    // The first two texts are refused, one for its letter and one for its length of 34. The last
    // two are accepted, and their read-only forms are derived so that this path gets a chance to
    // log as well.
    for (const std::string& text :
         {std::string("Q").append(hidden), std::string("A").append(hidden).append("X"),
          std::string("A").append(hidden), std::string("D").append(hidden)}) {
        std::shared_ptr<SyncSecret> secret = SyncSecret::Create(text);
        if (secret) secret->GetReadOnlySecretText();
    }
    std::string log = GetCapturedStderr();
    DebugOptions::Get()->SetLogMask(mask);
    // Proves that logging was captured at all; with an empty log the next check would pass without
    // testing anything.
    EXPECT_NE(log.find("Unable to create secret"), std::string::npos) << log;
    // Searching for just the first eight characters also catches a message that prints a shortened
    // secret.
    EXPECT_EQ(log.find(hidden.substr(0, 8)), std::string::npos) << log;
}

}  // namespace
