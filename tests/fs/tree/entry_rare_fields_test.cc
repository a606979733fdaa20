// The fields few entries hold (a managed user's identity, local times that
// differ from the synced ones, another placeholder extension) live apart from
// the entry's fixed part: they, and the signature beside them, must still
// travel with every copy, be cleared by an assignment from an entry without
// them, and survive the database record.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/keys/sync_secret.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"

using entrytest::KeyOf;

namespace {

class RareFieldsTest : public testing::Test {
protected:
    void SetUp() override { key_ = KeyOf(SyncSecret::GenerateA()); }
    SyncFileEntry Plain(const std::string& path) {
        return SyncFileEntry(*key_, PathVector(path, '/'), "/root", ByteVector(20, 0x42), 3, 300000,
                             kEntryFile);
    }
    SyncFileEntry Rare(const std::string& path) {
        SyncFileEntry entry = Plain(path);
        entry.SetSig(ByteVector(SyncFileEntry::kSigSize, 0x5A));
        entry.SetRMTime(1111);
        entry.SetRCTime(2222);
        entry.SetPlaceholderExtension(".vtlsq");
        return entry;
    }
    static void ExpectRare(const SyncFileEntry& entry) {
        EXPECT_TRUE(entry.IsSigned());
        EXPECT_EQ(ByteVector(entry.GetSig(), SyncFileEntry::kSigSize),
                  ByteVector(SyncFileEntry::kSigSize, 0x5A));
        EXPECT_EQ(entry.GetRMTime(), 1111);
        EXPECT_EQ(entry.GetRCTime(), 2222);
        EXPECT_EQ(entry.GetRealMTime(), 1111);
        EXPECT_EQ(entry.GetPlaceholderExtension(), ".vtlsq");
        EXPECT_FALSE(entry.HasDefaultPlaceholderExtension());
    }
    static void ExpectDefaults(const SyncFileEntry& entry) {
        EXPECT_FALSE(entry.IsSigned());
        EXPECT_FALSE(entry.HasUser());
        EXPECT_EQ(ByteVector(entry.GetUser(), SyncFileEntry::kUserSize),
                  ByteVector(SyncFileEntry::kUserSize, 0));
        EXPECT_EQ(entry.GetRMTime(), -1);
        EXPECT_EQ(entry.GetRCTime(), -1);
        EXPECT_EQ(entry.GetRealCTime(), entry.GetCTime());
        EXPECT_EQ(entry.GetPlaceholderExtension(), ".vtls");
        EXPECT_TRUE(entry.HasDefaultPlaceholderExtension());
    }
    std::shared_ptr<FolderKey> key_;
};

TEST_F(RareFieldsTest, TheyTravelWithCopiesAndIntoTheTree) {
    const SyncFileEntry rare = Rare("a");
    ExpectRare(rare);
    ExpectDefaults(Plain("b"));
    const SyncFileEntry copy(rare);
    ExpectRare(copy);

    HashProvider hashes;
    SyncFileEntryTree tree(&hashes, nullptr, '/');
    tree.CreateRoot("/root");
    SyncFileEntry* placed = tree.Insert(rare);
    ASSERT_NE(placed, nullptr);
    ExpectRare(*placed);
    EXPECT_EQ(placed->GetPlaceholderPath(), "/root/a.vtlsq");
}

TEST_F(RareFieldsTest, AnAssignmentFromAnEntryWithoutThemClearsThem) {
    SyncFileEntry target = Rare("a");
    target = Plain("a");
    ExpectDefaults(target);
    // And the other way round, onto an entry that never had them.
    SyncFileEntry plain = Plain("a");
    plain = Rare("a");
    ExpectRare(plain);
    // A wrong-length signature clears it.
    plain.SetSig(ByteVector(3, 1));
    EXPECT_FALSE(plain.IsSigned());
}

TEST_F(RareFieldsTest, TheyRoundTripThroughTheDatabaseRecord) {
    ByteVector record;
    Rare("dir/a").Serialize(record);
    SyncFileEntry back;
    ASSERT_TRUE(back.Construct(record.data(), record.size(), 0, nullptr, nullptr));
    ExpectRare(back);

    Plain("dir/b").Serialize(record);
    SyncFileEntry plain;
    ASSERT_TRUE(plain.Construct(record.data(), record.size(), 0, nullptr, nullptr));
    ExpectDefaults(plain);
}

TEST_F(RareFieldsTest, LocalTimesFollowTheirSetters) {
    SyncFileEntry entry = Plain("a");
    entry.SetFlag(SyncFileEntry::kChangedSinceSaved, false);
    entry.SetRMTime(-1);  // the default: no change
    EXPECT_FALSE(entry.HasFlag(SyncFileEntry::kChangedSinceSaved));
    entry.SetRCTime(5);
    EXPECT_TRUE(entry.HasFlag(SyncFileEntry::kChangedSinceSaved));
    EXPECT_EQ(entry.GetRealCTime(), 5);
    EXPECT_EQ(entry.GetRMTime(), -1);
}

}  // namespace
