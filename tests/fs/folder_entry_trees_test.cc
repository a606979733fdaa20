// The entry store on its own, with a fake folder: entries found by path, by
// their spelling on disk and by digest, unclean paths finding nothing, the
// file-id map kept right as entries take, lose and hand on identifiers, and
// its diagnostic walk reporting each kind of breach.
#include "sync/fs/folder_entry_trees.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/fs/file_hash.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_encrypted_file_tree.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"

namespace {

constexpr char kRoot[] = "/data/folder";

struct FolderEntryTreesLogKey : StringSerializable {
    std::string ToTString() const override { return "trees"; }
};

struct FolderEntryTreesFakeFolder : FolderEntryTrees::Host {
    FolderEntryTreesLogKey key_text;
    bool ids_in_use = true;
    const StringSerializable& GetLogKey() const override { return key_text; }
    bool UsesFileIDs() const override { return ids_in_use; }
};

std::shared_ptr<TransferSettings> FolderEntryTreesMakeSettings() {
    auto made = std::make_shared<TransferSettings>();
    TransferSettings::InitDefinitions(made);
    return made;
}

class FolderEntryTreesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto host = std::make_unique<FolderEntryTreesFakeFolder>();
        folder_ = host.get();
        trees_ = std::make_unique<FolderEntryTrees>(std::move(host));
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        ASSERT_TRUE(key_);
        trees_->Create(*key_, FolderEntryTreesMakeSettings(), '/', kRoot);
        ASSERT_NE(trees_->Tree(), nullptr);
        RefreshCachedClocks();
    }

    // An entry of the folder tree; `present`: it is on this device.
    SyncFileEntry* Add(const std::string& path, int32_t type, bool present = true) {
        SyncFileEntry entry(*key_, PathVector(path, '/'), kRoot, type);
        entry.SetExistsOnDisk(present);
        entry.SetMTime(GetCachedWallSeconds() - 10);
        return trees_->Tree()->Insert(entry);
    }

    ControllerLines lines_;
    FolderEntryTreesFakeFolder* folder_ = nullptr;
    std::unique_ptr<FolderEntryTrees> trees_;
    std::shared_ptr<FolderKey> key_;
};

TEST_F(FolderEntryTreesTest, EntriesAreFoundByPathByDiskSpellingAndByDigest) {
    SyncFileEntry* folder = Add("d", kEntryFolder);
    SyncFileEntry* clash = Add("d/a", kEntryFile);
    SyncFileEntry* plain = Add("d/b", kEntryFile);
    ASSERT_NE(folder, nullptr);
    ASSERT_NE(clash, nullptr);
    ASSERT_NE(plain, nullptr);
    clash->SetNameOnDisk("a.Conflict");

    EXPECT_EQ(trees_->FindEntry("d/a"), clash);
    EXPECT_EQ(trees_->LookupEntry("d/b"), plain);
    EXPECT_EQ(trees_->FindEntry("d/c"), nullptr);

    // On disk the clashing entry is spelled otherwise; its synced name does
    // not find it there.
    EXPECT_EQ(trees_->FindEntryByDiskPath(PathVector("d/a.Conflict", '/')), clash);
    EXPECT_EQ(trees_->FindEntryByDiskPath(PathVector("d/a", '/')), nullptr);
    EXPECT_EQ(trees_->FindEntryByDiskPath(PathVector("d/b", '/')), plain);
    EXPECT_EQ(trees_->FindEntryByPathVector(PathVector("d/a", '/')), clash);

    EXPECT_EQ(trees_->FindParentNode(PathVector("d/a", '/')), folder->GetNode());
    EXPECT_EQ(trees_->FindParentNode(PathVector("d", '/')), trees_->Tree()->GetRoot());
    EXPECT_EQ(trees_->FindParentNode(PathVector("x/a", '/')), nullptr);

    FileHash hash;
    const ByteVector digest(std::string(20, '\x3c').data(), 20);
    hash.Assign(digest);
    plain->SetFileHash(hash);
    EXPECT_EQ(trees_->FindEntryByFileHash(digest), plain);
    EXPECT_EQ(trees_->FindEntryByFileHash(ByteVector(std::string(20, '\x3d').data(), 20)), nullptr);
    EXPECT_EQ(trees_->FindEntryByFileHash(ByteVector()), nullptr);
    clash->CalcInfoHash(*key_);
    const FileHash& info = clash->GetInfoHash();
    ASSERT_FALSE(info.IsEmpty());
    EXPECT_EQ(trees_->FindEntryByInfoHash(ByteVector(info.data(), info.size())), clash);
}

TEST_F(FolderEntryTreesTest, AnUncleanPathFindsNothing) {
    ASSERT_NE(Add("d", kEntryFolder), nullptr);
    ASSERT_NE(Add("d/a", kEntryFile), nullptr);
    for (const std::string& bad :
         {std::string(), std::string("."), std::string(".."), std::string("/"),
          std::string("d/../d/a"), std::string("d//a"), std::string("/d/a"), std::string("d/a/"),
          std::string("d/a\0b", 5), std::string("./d/a")}) {
        EXPECT_EQ(trees_->FindEntry(bad), nullptr) << bad;
        EXPECT_EQ(trees_->LookupEntry(bad), nullptr) << bad;
    }
    // Components given one by one are checked the same way.
    const std::vector<std::vector<std::string>> components = {
        {"d", "..", "d", "a"}, {".."}, {"d", "."}, {"d", std::string("a\0b", 3)}};
    for (const std::vector<std::string>& bad : components) {
        EXPECT_EQ(trees_->FindEntryByPathVector(PathVector(bad, '/')), nullptr);
        EXPECT_EQ(trees_->FindEntryByDiskPath(PathVector(bad, '/')), nullptr);
        EXPECT_EQ(trees_->FindParentNode(PathVector(bad, '/')), nullptr);
    }
}

TEST_F(FolderEntryTreesTest, TheFileIdMapFollowsEntriesAsTheyComeAndGo) {
    SyncFileEntry* first = Add("one", kEntryFile);
    SyncFileEntry* second = Add("two", kEntryFile);
    SyncFileEntry* stream = Add("two/user.tag", kEntryStream);
    ASSERT_NE(stream, nullptr);
    const SyncFileInfo::FileID id(3, 77);

    // An invalid identifier changes nothing.
    trees_->AssignFileID(first, SyncFileInfo::FileID());
    EXPECT_FALSE(first->GetFileId().IsValid());
    EXPECT_EQ(trees_->GetFileIDCount(), 0u);

    trees_->AssignFileID(first, id);
    EXPECT_EQ(first->GetFileId(), id);
    EXPECT_EQ(trees_->FindEntryByFileID(id), first);
    EXPECT_TRUE(LogHasLine("assign file_id"));
    // Taken by another entry, the identifier names the new one.
    trees_->AssignFileID(second, id);
    EXPECT_EQ(trees_->FindEntryByFileID(id), second);
    // A stream keeps its file's identifier but is never what it names.
    trees_->AssignFileID(stream, id);
    EXPECT_EQ(stream->GetFileId(), id);
    EXPECT_EQ(trees_->FindEntryByFileID(id), second);
    // Erasing the first one's stale identifier leaves the map to the second.
    trees_->EraseFileID(first);
    EXPECT_FALSE(first->GetFileId().IsValid());
    EXPECT_EQ(trees_->FindEntryByFileID(id), second);
    trees_->EraseFileID(second);
    EXPECT_EQ(trees_->FindEntryByFileID(id), nullptr);
    EXPECT_EQ(trees_->GetFileIDCount(), 0u);

    // An entry read from the database comes with its identifier; one
    // without an identifier is not mapped.
    const SyncFileInfo::FileID loaded_id(3, 78);
    first->SetFileID(loaded_id);
    trees_->MapLoadedEntry(first);
    trees_->MapLoadedEntry(second);
    EXPECT_EQ(trees_->FindEntryByFileID(loaded_id), first);
    EXPECT_EQ(trees_->GetFileIDCount(), 1u);
    // A file whose item is gone from disk lets go of its identifier.
    trees_->ForgetFileID(loaded_id);
    EXPECT_EQ(trees_->FindEntryByFileID(loaded_id), nullptr);
    trees_->ForgetFileID(SyncFileInfo::FileID());
    EXPECT_EQ(trees_->GetFileIDCount(), 0u);
}

TEST_F(FolderEntryTreesTest, TheFileIdMapCheckReportsEachKindOfBreach) {
    SyncFileEntry* sound = Add("sound", kEntryFolder);
    SyncFileEntry* stale = Add("stale", kEntryFolder);
    SyncFileEntry* without = Add("without", kEntryFolder);
    SyncFileEntry* absent = Add("absent", kEntryFolder, false);
    SyncFileEntry* shared = Add("shared", kEntryFolder);
    trees_->AssignFileID(sound, SyncFileInfo::FileID(1, 1));
    EXPECT_EQ(trees_->CheckFileIdMap(), 3);  // stale, without and shared have none
    trees_->AssignFileID(stale, SyncFileInfo::FileID(1, 2));
    stale->SetFileID(SyncFileInfo::FileID(1, 3));
    absent->SetFileID(SyncFileInfo::FileID(1, 4));
    trees_->AssignFileID(shared, SyncFileInfo::FileID(1, 5));
    shared->SetFileID(SyncFileInfo::FileID(1, 1));
    (void)without;
    NewLogLines();
    // Map to stale (its id moved on), stale and shared point at ids the map
    // sends elsewhere, without has none, absent has one it should not.
    EXPECT_EQ(trees_->CheckFileIdMap(), 6);
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "FC[trees]: Sanity assertion"), 6);
    EXPECT_EQ(CountLines(lines, "has an outdated file_id reference"), 2);
    EXPECT_EQ(CountLines(lines, "exists locally or is a placeholder but has an invalid file_id"),
              1);
    EXPECT_EQ(CountLines(lines, "in map, but map points to entry"), 2);
    EXPECT_EQ(CountLines(lines, "does not exists locally neither is a placeholder but has"), 1);

    // A folder that does not read identifiers owes none: only the map's own
    // breaches and the identifier of an absent entry are left.
    folder_->ids_in_use = false;
    EXPECT_EQ(trees_->CheckFileIdMap(), 3);
}

TEST_F(FolderEntryTreesTest, TheEncryptedTreeIsKeptOnlyWhereTheKeyCanEncrypt) {
    EXPECT_EQ(trees_->EncryptedTree(), nullptr);
    ASSERT_NE(trees_->LocalTree(), nullptr);

    std::shared_ptr<FolderKey> encrypting = entrytest::KeyOf(SyncSecret::GenerateD());
    ASSERT_TRUE(encrypting);
    ASSERT_TRUE(encrypting->CanEncrypt());
    trees_->Create(*encrypting, FolderEntryTreesMakeSettings(), '/', kRoot);
    ASSERT_NE(trees_->EncryptedTree(), nullptr);

    // The root moves with every tree.
    trees_->SetRootPath("/data/moved");
    EXPECT_STREQ(trees_->Tree()->GetRoot()->GetName(), "/data/moved");
    EXPECT_STREQ(trees_->LocalTree()->GetRoot()->GetName(), "/data/moved");
    EXPECT_STREQ(trees_->EncryptedTree()->GetRoot()->GetName(), "/data/moved");
}

TEST_F(FolderEntryTreesTest, AReplacedTreeIsHandedBackWithItsEntries) {
    SyncFileEntry* kept = Add("kept", kEntryFile);
    auto empty = std::make_unique<SyncFileEntryTree>(&key_->GetHashProvider(), nullptr, '/');
    empty->CreateRoot(kRoot);
    std::unique_ptr<SyncFileEntryTree> taken = trees_->ReplaceTree(std::move(empty));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(trees_->FindEntry("kept"), nullptr);
    trees_->ReplaceTree(std::move(taken));
    EXPECT_EQ(trees_->FindEntry("kept"), kept);
}

}  // namespace
