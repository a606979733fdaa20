// Entries signed and verified with the key of a folder secret.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/util/file_kinds.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"

namespace {

using entrytest::Bytes;
using entrytest::Dict;
using entrytest::KeyOf;

const char kSigningRoot[] = "/folder";

std::unique_ptr<SyncFileEntry> MakeFile(const FolderKey& key) {
    const std::string hash(20, '\x61');
    auto entry = std::make_unique<SyncFileEntry>(
        key, PathVector(std::vector<std::string>{"dir", "file.bin"}, '/'), kSigningRoot,
        ByteVector(hash.data(), hash.size()), 2, 40000, kEntryFile);
    entry->SetTime(1700000000);
    entry->SetMTime(1690000000);
    entry->SetPerm(0600);
    entry->SetOTime(9);
    return entry;
}

std::string Wire(const SyncFileEntry& entry, const FolderKey& key) {
    BencodedDict dict;
    entry.ToPeerDict(dict, key.CanEncrypt(), key);
    return Bytes(dict);
}

class EntrySigningTest : public testing::Test {
protected:
    static void SetUpTestSuite() { StartTestLog(); }
};

TEST_F(EntrySigningTest, ReadWriteKeySignsAndEveryReaderVerifies) {
    const std::string secrets[] = {SyncSecret::GenerateA(), SyncSecret::GenerateG(),
                                   SyncSecret::GenerateD()};
    for (const std::string& text : secrets) {
        SCOPED_TRACE(text.substr(0, 1));
        std::shared_ptr<FolderKey> key = KeyOf(text);
        std::unique_ptr<SyncFileEntry> entry = MakeFile(*key);
        entry->SetFlag(SyncFileEntry::kChangedSinceSaved, false);
        EXPECT_FALSE(key->VerifyFileSignature(*entry));
        const int64_t before = GetCachedWallSeconds();
        ASSERT_TRUE(key->SignFile(*entry, false));
        EXPECT_TRUE(entry->IsSigned());
        EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kChangedSinceSaved));
        EXPECT_GE(key->GetSignTime(), before);
        EXPECT_TRUE(key->VerifyFileSignature(*entry));

        // A read-only holder verifies once it learned the folder's public key.
        std::shared_ptr<FolderKey> reader =
            KeyOf(SyncSecret::Create(text)->GetReadOnlySecretText());
        ASSERT_TRUE(reader);
        std::unique_ptr<SyncFileEntry> got = std::make_unique<SyncFileEntry>(
            *reader, kSigningRoot, Dict(Wire(*entry, *key)), 1, '/');
        ASSERT_EQ(got->GetState(), 1u);
        {
            ExpectSoftAssert no_public_key("sync/keys/sync_secret.cc");
            EXPECT_FALSE(reader->VerifyFileSignature(*got));
        }
        ASSERT_TRUE(reader->GetSecret()->SetPubKey(key->GetSecret()->GetPubKey()));
        EXPECT_TRUE(reader->VerifyFileSignature(*got));
        // It cannot sign, and a failed signing leaves the entry as it was.
        const std::string before_sign = Wire(*got, *reader);
        {
            ExpectSoftAssert cannot_sign("sync/keys/sync_secret.cc");
            EXPECT_FALSE(reader->SignFile(*got, false));
        }
        EXPECT_EQ(Wire(*got, *reader), before_sign);

        // A change after signing no longer verifies.
        entry->SetSize(40001);
        EXPECT_FALSE(key->VerifyFileSignature(*entry));
        // Another folder's key does not verify it either.
        std::unique_ptr<SyncFileEntry> other = MakeFile(*key);
        ASSERT_TRUE(key->SignFile(*other, false));
        EXPECT_FALSE(KeyOf(SyncSecret::GenerateA())->VerifyFileSignature(*other));
    }
}

TEST_F(EntrySigningTest, RefreshingTheOTimeStampsTheEntryFromTheEventCounter) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    static int64_t next = 500;
    SyncFileEntry::SetEventIdSource([]() -> int64_t { return ++next; });
    std::unique_ptr<SyncFileEntry> entry = MakeFile(*key);
    ASSERT_TRUE(key->SignFile(*entry, true));
    EXPECT_EQ(entry->GetOTime(), 501);
    EXPECT_TRUE(key->VerifyFileSignature(*entry));
    ASSERT_TRUE(key->SignFile(*entry, true));
    EXPECT_EQ(entry->GetOTime(), 502);
    SyncFileEntry::SetEventIdSource(nullptr);
}

// Every single changed byte of the signed "main" part makes the dictionary
// unreadable or the signature fail, wherever the device keeps what it got. A
// device that decrypts rebuilds the clear fields that mirror the encrypted
// part (type, permission bits, spare bits of the Base32 names); a change
// there may verify, but only as the very entry the owner signed.
TEST_F(EntrySigningTest, AnyFlippedByteOfTheSignedPartFails) {
    const std::string encrypted = SyncSecret::GenerateD();
    std::shared_ptr<FolderKey> storage =
        KeyOf(SyncSecret::Create(encrypted)->GetEncryptedSecretText());
    std::shared_ptr<FolderKey> owners[] = {KeyOf(SyncSecret::GenerateA()), KeyOf(encrypted),
                                           KeyOf(encrypted)};
    std::shared_ptr<FolderKey> readers[] = {owners[0], owners[1], storage};
    ASSERT_TRUE(storage->GetSecret()->SetPubKey(owners[1]->GetSecret()->GetPubKey()));
    // A flip inside a key's name makes a key this version does not know, which
    // is kept and reported as a soft assertion.
    ExpectSoftAssert renamed_keys("sync/fs/sync_file_entry_peer.cc");
    for (size_t k = 0; k < 3; ++k) {
        FolderKey& owner = *owners[k];
        const FolderKey& reader = *readers[k];
        SCOPED_TRACE(k);
        std::unique_ptr<SyncFileEntry> entry = MakeFile(owner);
        ASSERT_TRUE(owner.SignFile(*entry, false));
        const std::string wire = Wire(*entry, owner);
        BencodedDict dict = Dict(wire);
        const std::string main = Bytes(*dict.GetDict("main"));
        const size_t at = wire.find(main);
        ASSERT_NE(at, std::string::npos);
        ASSERT_TRUE(reader.VerifyFileSignature(SyncFileEntry(reader, kSigningRoot, dict, 1, '/')));
        for (size_t i = at; i < at + main.size(); ++i) {
            std::string flipped = wire;
            flipped[i] = static_cast<char>(flipped[i] ^ 0x04);
            BencodedDict changed = Dict(flipped);
            if (!changed.IsDict()) continue;
            SyncFileEntry got(reader, kSigningRoot, changed, 1, '/');
            if (got.GetState() == 0 || !reader.VerifyFileSignature(got)) continue;
            EXPECT_TRUE(reader.CanEncrypt()) << "byte " << i - at << " changed and verifies";
            EXPECT_EQ(Wire(got, reader), wire) << "byte " << i - at;
        }
    }
}

}  // namespace
