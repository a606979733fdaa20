#include "sync/fs/fs_path_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "sync/fs/null_sync_files_controller.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/hash_provider.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"
#include "tests/support/temp_folder.h"

namespace {

// A folder at `root` whose tree the test fills; counts the tree lookups.
class TreeController : public NullSyncFilesController {
public:
    TreeController(std::string root, std::unique_ptr<SyncFileEntryTree> tree)
        : root_(std::move(root)) {
        Trees().ReplaceTree(std::move(tree));
    }
    std::string GetRootPath() const override { return root_; }
    SyncFileEntryTree* GetTree() const override { return Trees().Tree(); }
    bool UsesPlaceholders() const override { return placeholders; }
    SyncFileEntry* FindEntryByDiskPath(const PathVector& components) const override {
        ++lookups;
        return SyncFilesController::FindEntryByDiskPath(components);
    }
    bool placeholders = false;
    mutable int lookups = 0;

private:
    std::string root_;
};

class FSPathContextTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        auto tree = std::make_unique<SyncFileEntryTree>(&hashes_, nullptr, '/');
        tree->CreateRoot(dir_);
        tree_ = tree.get();
        controller_ = std::make_unique<TreeController>(dir_, std::move(tree));
    }
    SyncFileEntry* Add(const std::string& path, int32_t type = kEntryFile) {
        return tree_->Insert(SyncFileEntry(*key_, PathVector(path, '/'), dir_, type));
    }

    HashProvider hashes_;
    std::shared_ptr<FolderKey> key_;
    // The controller's, filled by the test.
    SyncFileEntryTree* tree_ = nullptr;
    std::unique_ptr<TreeController> controller_;
};

TEST_F(FSPathContextTest, AFileInTheRootFindsItsParentWithoutATreeLookup) {
    SyncFileEntry* file = Add("a.txt");
    ASSERT_NE(file, nullptr);
    FSPathContext context(dir_ + "/a.txt", *controller_);
    EXPECT_EQ(context.entry, file);
    EXPECT_EQ(context.parent, nullptr);
    EXPECT_EQ(controller_->lookups, 0);
    EXPECT_EQ(context.components, PathVector("a.txt", '/'));
}

TEST_F(FSPathContextTest, NestedPathsFindEntryAndParentOrNothing) {
    SyncFileEntry* folder = Add("docs", kEntryFolder);
    SyncFileEntry* file = Add("docs/b.txt");
    ASSERT_NE(file, nullptr);

    FSPathContext found(dir_ + "/docs/b.txt", *controller_);
    EXPECT_EQ(found.entry, file);
    EXPECT_EQ(found.parent, folder);
    EXPECT_EQ(controller_->lookups, 1);

    FSPathContext unknownName(dir_ + "/docs/c.txt", *controller_);
    EXPECT_EQ(unknownName.entry, nullptr);
    EXPECT_EQ(unknownName.parent, folder);

    FSPathContext unknownFolder(dir_ + "/other/b.txt", *controller_);
    EXPECT_EQ(unknownFolder.entry, nullptr);
    EXPECT_EQ(unknownFolder.parent, nullptr);

    FSPathContext outside("/elsewhere/b.txt", *controller_);
    EXPECT_TRUE(outside.components.empty());
    EXPECT_EQ(outside.entry, nullptr);

    FSPathContext root(dir_, *controller_);
    EXPECT_EQ(root.entry, nullptr);
    EXPECT_EQ(root.parent, nullptr);
}

TEST_F(FSPathContextTest, APlaceholderNameFindsThePlainFileOnlyInPlaceholderFolders) {
    SyncFileEntry* file = Add("photo.jpg");
    const std::string name = std::string("photo.jpg").append(".vtls");
    ASSERT_TRUE(HasPlaceholderExtension(name));
    const std::string placeholder = std::string(dir_).append("/").append(name);

    FSPathContext plain(placeholder, *controller_);
    EXPECT_EQ(plain.entry, nullptr);
    EXPECT_EQ(plain.components.back(), name);

    controller_->placeholders = true;
    FSPathContext selective(placeholder, *controller_);
    EXPECT_EQ(selective.entry, file);
    EXPECT_EQ(selective.components.back(), "photo.jpg");
}

TEST_F(FSPathContextTest, AChildSpelledOtherwiseOnDiskIsFoundByItsDiskName) {
    SyncFileEntry* file = Add("Report.txt");
    ASSERT_FALSE(tree_->HasNamesOnDisk());
    FSPathContext before(dir_ + "/REPORT.TXT", *controller_);
    EXPECT_EQ(before.entry, nullptr);

    file->GetNode()->SetNameOnDisk("REPORT.TXT");
    ASSERT_TRUE(tree_->HasNamesOnDisk());
    FSPathContext byDisk(dir_ + "/REPORT.TXT", *controller_);
    EXPECT_EQ(byDisk.entry, file);
    // The synced spelling no longer matches what is on disk.
    FSPathContext bySynced(dir_ + "/Report.txt", *controller_);
    EXPECT_EQ(bySynced.entry, nullptr);
}

TEST_F(FSPathContextTest, AnEntrysContextNeedsNoLookupAndFileInformationIsLoadedOnDemand) {
    Add("docs", kEntryFolder);
    SyncFileEntry* file = Add("docs/b.txt");
    std::filesystem::create_directory(dir_ + "/docs");
    Put(dir_ + "/docs/b.txt", "12345");

    FSPathContext context(file, *controller_);
    EXPECT_EQ(context.path, dir_ + "/docs/b.txt");
    EXPECT_EQ(context.entry, file);
    EXPECT_EQ(context.parent, file->GetParent());
    EXPECT_EQ(context.components, PathVector("docs/b.txt", '/'));
    EXPECT_EQ(controller_->lookups, 0);
    EXPECT_EQ(context.info, nullptr);

    EXPECT_EQ(context.LoadFileInfo(0).GetSize(), 5u);
    Put(dir_ + "/docs/b.txt", "1234567");
    EXPECT_EQ(context.LoadFileInfo(0).GetSize(), 7u);

    // From file information and a relative text, by synced names.
    auto info = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(dir_ + "/docs/b.txt"));
    FSPathContext fromInfo(info, "docs/b.txt", *controller_, false);
    EXPECT_EQ(fromInfo.entry, file);
    EXPECT_EQ(fromInfo.info, info);
    EXPECT_EQ(controller_->lookups, 0);
    FSPathContext fromInfoByDisk(info, *controller_);
    EXPECT_EQ(fromInfoByDisk.entry, file);
    EXPECT_EQ(controller_->lookups, 1);
}

}  // namespace
