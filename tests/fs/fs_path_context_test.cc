/*
 * Checks how an FSPathContext turns a path, file information or an entry into components below the
 * root, the entry and its parent. The fixture builds a real entry tree under a temporary root and
 * gives it to a small folder, which the context queries through FolderPathLookup. Most cases need
 * entries in the tree only; the last one also puts a file on disk to read its size. Lookups by
 * disk spelling are counted, so the tests can tell when the context did without them.
 */
#include "sync/fs/fs_path_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_path_lookup.h"
#include "sync/fs/folder_paths.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/hash_provider.h"
#include "sync/util/file_kinds.h"
#include "sync/util/string_serializable.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/fixed_root_paths.h"
#include "tests/support/temp_folder.h"

namespace {

// A folder at `root` whose tree the test fills, looked up as the folder's
// own tree store does; counts the lookups by disk spelling.
class TreeFolder final : public FolderPathLookup {
public:
    TreeFolder(const std::string& root, std::unique_ptr<SyncFileEntryTree> tree)
        : paths_(RootedAt(root)), trees_(std::make_unique<PlainTreeHost>()) {
        // The store takes ownership of the tree, so a raw pointer to it is good only as long as
        // this folder lives.
        trees_.ReplaceTree(std::move(tree));
    }
    PathVector ToLocalPath(const std::string& path) const override {
        return paths_.ToLocalPath(path);
    }
    PathVector ParseLocalPath(const std::string& text) const override {
        return PathVector(text, '/');
    }
    SyncFileEntryTree* GetTree() const override { return trees_.Tree(); }
    SyncFileEntry* FindEntryByPathVector(const PathVector& components) const override {
        return trees_.FindEntryByPathVector(components);
    }
    SyncFileEntry* FindEntryByDiskPath(const PathVector& components) const override {
        // Only this lookup is counted; the one by synced names above is not. A count of zero
        // therefore says nothing about that one.
        ++lookups;
        return trees_.FindEntryByDiskPath(components);
    }
    bool UsesPlaceholders() const override { return placeholders; }

    bool placeholders = false;
    mutable int lookups = 0;

private:
    // Both roots get the same value, so it makes no difference which of them the path conversion
    // asks for.
    static std::unique_ptr<FolderPaths::Host> RootedAt(const std::string& root) {
        auto host = std::make_unique<FixedRootPaths>();
        host->reported = root;
        host->set_up = root;
        return host;
    }
    struct LogKey : StringSerializable {
        std::string ToTString() const override { return "folder"; }
    };
    struct PlainTreeHost : FolderEntryTrees::Host {
        LogKey key;
        const StringSerializable& GetLogKey() const override { return key; }
        bool UsesFileIDs() const override { return false; }
    };
    FolderPaths paths_;
    FolderEntryTrees trees_;
};

class FSPathContextTest : public TempFolderTest {
protected:
    void SetUp() override {
        // Comes first because dir_, the root of the tree built below, belongs to the base class.
        TempFolderTest::SetUp();
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        auto tree = std::make_unique<SyncFileEntryTree>(&hashes_, nullptr, '/');
        tree->CreateRoot(dir_);
        // Kept before the tree is moved into the folder, so that tests can go on adding entries to
        // it.
        tree_ = tree.get();
        folder_ = std::make_unique<TreeFolder>(dir_, std::move(tree));
    }
    // Takes a path relative to the root and returns the entry as it sits in the tree, so tests can
    // compare pointers with what a context found.
    SyncFileEntry* Add(const std::string& path, int32_t type = kEntryFile) {
        return tree_->Insert(SyncFileEntry(*key_, PathVector(path, '/'), dir_, type));
    }

    // The tree is given a pointer to this, so it is declared before folder_ and destroyed after
    // it.
    HashProvider hashes_;
    std::shared_ptr<FolderKey> key_;
    // The folder's, filled by the test.
    SyncFileEntryTree* tree_ = nullptr;
    std::unique_ptr<TreeFolder> folder_;
};

TEST_F(FSPathContextTest, AFileInTheRootFindsItsParentWithoutATreeLookup) {
    SyncFileEntry* file = Add("a.txt");
    ASSERT_NE(file, nullptr);
    FSPathContext context(dir_ + "/a.txt", *folder_);
    EXPECT_EQ(context.entry, file);
    // For an item directly in the root the parent is null although the entry was found, so a null
    // parent alone does not mean an unknown path.
    EXPECT_EQ(context.parent, nullptr);
    EXPECT_EQ(folder_->lookups, 0);
    EXPECT_EQ(context.components, PathVector("a.txt", '/'));
}

TEST_F(FSPathContextTest, NestedPathsFindEntryAndParentOrNothing) {
    SyncFileEntry* folder = Add("docs", kEntryFolder);
    SyncFileEntry* file = Add("docs/b.txt");
    ASSERT_NE(file, nullptr);

    FSPathContext found(dir_ + "/docs/b.txt", *folder_);
    EXPECT_EQ(found.entry, file);
    EXPECT_EQ(found.parent, folder);
    // A single lookup by disk spelling is enough for both the entry and its parent.
    EXPECT_EQ(folder_->lookups, 1);

    // An unknown name in a known folder still gives the parent, while an unknown folder, as in the
    // next case, gives neither.
    FSPathContext unknownName(dir_ + "/docs/c.txt", *folder_);
    EXPECT_EQ(unknownName.entry, nullptr);
    EXPECT_EQ(unknownName.parent, folder);

    FSPathContext unknownFolder(dir_ + "/other/b.txt", *folder_);
    EXPECT_EQ(unknownFolder.entry, nullptr);
    EXPECT_EQ(unknownFolder.parent, nullptr);

    FSPathContext outside("/elsewhere/b.txt", *folder_);
    EXPECT_TRUE(outside.components.empty());
    EXPECT_EQ(outside.entry, nullptr);

    // The root itself has no entry and no parent here, the same two nulls as for a path in an
    // unknown folder.
    FSPathContext root(dir_, *folder_);
    EXPECT_EQ(root.entry, nullptr);
    EXPECT_EQ(root.parent, nullptr);
}

TEST_F(FSPathContextTest, APlaceholderNameFindsThePlainFileOnlyInPlaceholderFolders) {
    SyncFileEntry* file = Add("photo.jpg");
    const std::string name = std::string("photo.jpg").append(".vtls");
    ASSERT_TRUE(HasPlaceholderExtension(name));
    const std::string placeholder = std::string(dir_).append("/").append(name);

    // Without placeholders the name is taken literally, suffix and all, and no such entry exists.
    FSPathContext plain(placeholder, *folder_);
    EXPECT_EQ(plain.entry, nullptr);
    EXPECT_EQ(plain.components.back(), name);

    folder_->placeholders = true;
    // Now "photo.jpg.vtls" is looked up as "photo.jpg", and the components carry the plain name as
    // well.
    FSPathContext selective(placeholder, *folder_);
    EXPECT_EQ(selective.entry, file);
    EXPECT_EQ(selective.components.back(), "photo.jpg");
}

TEST_F(FSPathContextTest, AChildSpelledOtherwiseOnDiskIsFoundByItsDiskName) {
    SyncFileEntry* file = Add("Report.txt");
    ASSERT_FALSE(tree_->HasNamesOnDisk());
    FSPathContext before(dir_ + "/REPORT.TXT", *folder_);
    EXPECT_EQ(before.entry, nullptr);

    // From here on the entry is matched by this spelling. No file is created in this test; the
    // tree alone decides.
    file->GetNode()->SetNameOnDisk("REPORT.TXT");
    ASSERT_TRUE(tree_->HasNamesOnDisk());
    FSPathContext byDisk(dir_ + "/REPORT.TXT", *folder_);
    EXPECT_EQ(byDisk.entry, file);
    // The synced spelling no longer matches what is on disk.
    FSPathContext bySynced(dir_ + "/Report.txt", *folder_);
    EXPECT_EQ(bySynced.entry, nullptr);
}

TEST_F(FSPathContextTest, AnEntrysContextNeedsNoLookupAndFileInformationIsLoadedOnDemand) {
    Add("docs", kEntryFolder);
    SyncFileEntry* file = Add("docs/b.txt");
    std::filesystem::create_directory(dir_ + "/docs");
    Put(dir_ + "/docs/b.txt", "12345");

    FSPathContext context(file, *folder_);
    EXPECT_EQ(context.path, dir_ + "/docs/b.txt");
    EXPECT_EQ(context.entry, file);
    EXPECT_EQ(context.parent, file->GetParent());
    EXPECT_EQ(context.components, PathVector("docs/b.txt", '/'));
    EXPECT_EQ(folder_->lookups, 0);
    // Building a context from an entry does not touch the file information; it stays null until it
    // is asked for.
    EXPECT_EQ(context.info, nullptr);

    EXPECT_EQ(context.LoadFileInfo(0).GetSize(), 5u);
    Put(dir_ + "/docs/b.txt", "1234567");
    // The second call reads the disk again: it gives the 7 bytes just written and not the 5 seen
    // before.
    EXPECT_EQ(context.LoadFileInfo(0).GetSize(), 7u);

    // From file information and a relative text, by synced names.
    auto info = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(dir_ + "/docs/b.txt"));
    // With false as the last argument the text is matched by synced names, so the count stays at
    // zero. The form without a text, below, goes by disk spelling and adds one.
    FSPathContext fromInfo(info, "docs/b.txt", *folder_, false);
    EXPECT_EQ(fromInfo.entry, file);
    EXPECT_EQ(fromInfo.info, info);
    EXPECT_EQ(folder_->lookups, 0);
    FSPathContext fromInfoByDisk(info, *folder_);
    EXPECT_EQ(fromInfoByDisk.entry, file);
    EXPECT_EQ(folder_->lookups, 1);
}

}  // namespace
