// The tree of files that a folder warning carries: its pages for the user
// interface, its stored form, and moving parts of it out and in.
#include "sync/folder_status/files_tree.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/util/benc_entity.h"
#include "sync/util/files/path_vector.h"
#include "tests/support/soft_assert.h"

namespace {

// A missing list and an empty one both give an empty vector, so a test that must tell them apart
// checks the list pointer as well.
std::vector<std::string> Texts(const BencodedList* list) {
    std::vector<std::string> texts;
    if (list == nullptr) return texts;
    for (size_t i = 0; i < list->GetCount(); ++i) texts.push_back(list->GetTextAt(i));
    return texts;
}

// Folders b and a (each with a file inside), files z and y.
std::shared_ptr<FilesTree> LevelOfFour() {
    // Names go in out of order so that the pages can show the sorting. Finalize comes after the
    // last addition, before the tree is paged.
    auto tree = std::make_shared<FilesTree>();
    tree->GetOrAddFolder("b")->AddFile("b1");
    tree->GetOrAddFolder("a")->AddFile("a1");
    tree->AddFile("z");
    tree->AddFile("y");
    tree->Finalize();
    return tree;
}

// Positions run over the sorted folders and then the sorted files: a is 0, b is 1, y is 2, z is 3.
// A count of 0 means no limit. So first 1 with count 2 gives b and y, and first 9 is past the end
// but still writes an empty files list.
TEST(FilesTreeTest, APageListsFoldersThenFilesFromFirstUpToCount) {
    struct Row {
        uint64_t first;
        uint64_t count;
        std::vector<std::string> folders;
        bool has_files;
        std::vector<std::string> files;
    };
    const Row rows[] = {
        {0, 3, {"a", "b"}, true, {"y"}},
        {1, 2, {"b"}, true, {"y"}},
        {3, 0, {}, true, {"z"}},
        // A page that the folders fill ends without a files list.
        {0, 2, {"a", "b"}, false, {}},
        {0, 0, {"a", "b"}, true, {"y", "z"}},
        {2, 1, {}, true, {"y"}},
        {9, 0, {}, true, {}},
    };
    std::shared_ptr<FilesTree> tree = LevelOfFour();
    for (const Row& row : rows) {
        BencodedDict page;
        tree->ToDict(page, false, row.first, row.count);
        const std::string label = std::to_string(row.first) + "/" + std::to_string(row.count);
        EXPECT_EQ(Texts(page.GetList("folders")), row.folders) << label;
        // Texts cannot show whether the list was left out, so its presence is checked separately.
        EXPECT_EQ(page.GetList("files") != nullptr, row.has_files) << label;
        EXPECT_EQ(Texts(page.GetList("files")), row.files) << label;
    }
}

// In the expanded form a folder is a dictionary with its name and its own tree instead of a plain
// name. The count of 1 does not cut the folders, so both are written and the limit falls on the
// files, leaving y and dropping z.
TEST(FilesTreeTest, AnExpandedPageWritesWholeFoldersAndCountsOnlyFiles) {
    std::shared_ptr<FilesTree> tree = LevelOfFour();
    BencodedDict page;
    tree->ToDict(page, true, 0, 1);
    const BencodedList* folders = page.GetList("folders");
    ASSERT_NE(folders, nullptr);
    ASSERT_EQ(folders->GetCount(), 2u);
    const BencodedDict* first = folders->GetDictAt(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetText("name"), "a");
    ASSERT_NE(first->GetDict("tree"), nullptr);
    EXPECT_EQ(Texts(first->GetDict("tree")->GetList("files")), std::vector<std::string>{"a1"});
    EXPECT_EQ(Texts(page.GetList("files")), std::vector<std::string>{"y"});
}

TEST(FilesTreeTest, TheStoredFormLoadsBackWithItsCounts) {
    auto tree = std::make_shared<FilesTree>();
    tree->AddEntry(PathVector("docs/2023/report.txt", '/'));
    tree->AddEntry(PathVector("docs/notes.txt", '/'));
    tree->AddEntry(PathVector("top.txt", '/'));
    tree->Finalize();
    // Totals count files at every depth and leave folders out: docs and docs/2023 add nothing.
    EXPECT_EQ(tree->GetTotal(), 3);
    BencodedDict stored;
    // Storing uses the expanded form without a limit; a page of bare folder names would lose what
    // is inside them.
    tree->ToDict(stored, true, 0, 0);
    // The loaded tree has its counts straight from the constructor, with no Finalize call.
    FilesTree loaded(stored);
    EXPECT_EQ(loaded.GetTotal(), 3);
    EXPECT_TRUE(loaded.ContainsEntry(PathVector("docs/2023/report.txt", '/')));
    EXPECT_TRUE(loaded.ContainsEntry(PathVector("top.txt", '/')));
    // Only files count as entries, so the path of an existing folder is not found.
    EXPECT_FALSE(loaded.ContainsEntry(PathVector("docs/2023", '/')));
    EXPECT_FALSE(loaded.ContainsEntry(PathVector("nowhere/top.txt", '/')));
    EXPECT_EQ(loaded.GetFirstFileName(), "top.txt");
    EXPECT_EQ(loaded.FindFolder("docs")->GetFirstFileName(), "notes.txt");
}

TEST(FilesTreeTest, BrokenPartsOfAStoredTreeAreSkipped) {
    // A folder item that is no dictionary, one without a name, one without
    // a tree, a file that is no text and an empty file name.
    const std::string text =
        "d5:filesli5e0:4:goode7:foldersl3:abcd4:treed5:filesl1:xeeed4:name0:4:treed5:filesl1:xee"
        "ed4:name4:bare"
        "eee";
    FilesTree loaded(BencodedDict(ByteVector(text.begin(), text.end())));
    // The two files named x lie in folders with a missing or an empty name and are dropped with
    // them, so they do not reach the total.
    EXPECT_EQ(loaded.GetTotal(), 1);
    EXPECT_EQ(loaded.GetFileNames(), std::vector<std::string>{"good"});
    EXPECT_TRUE(loaded.GetFolderNames().empty());
}

TEST(FilesTreeTest, AFolderNamedTwiceMergesIntoOne) {
    const std::string text =
        "d7:foldersld4:name1:f4:treed5:filesl1:aeeed4:name1:f4:treed5:filesl1:beeeee";
    // The repeated name is expected to raise a soft assert, yet neither subtree is lost: f ends up
    // with both a and b. The guard must exist before the constructor runs.
    ExpectSoftAssert expected("files_tree.cc");
    FilesTree loaded(BencodedDict(ByteVector(text.begin(), text.end())));
    EXPECT_EQ(loaded.GetTotal(), 2);
    EXPECT_EQ(loaded.GetFolderNames(), std::vector<std::string>{"f"});
}

TEST(FilesTreeTest, ExtractMovesAPathOutUnderTheSamePath) {
    auto tree = std::make_shared<FilesTree>();
    tree->AddEntry(PathVector("x/y", '/'));
    tree->AddEntry(PathVector("w/v", '/'));
    tree->Finalize();
    // The moved tree gets its own folder x around y, so the path stays valid in it. The source
    // drops the emptied x and has its total right without another Finalize.
    std::shared_ptr<FilesTree> moved = tree->Extract({"x", "y"});
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(moved->ContainsEntry(PathVector("x/y", '/')));
    EXPECT_EQ(moved->GetTotal(), 1);
    EXPECT_EQ(tree->FindFolder("x"), nullptr) << "x held nothing else";
    EXPECT_EQ(tree->GetTotal(), 1);
    BencodedDict page;
    moved->ToDict(page, false, 0, 0);  // finalized: no assertion
    EXPECT_EQ(Texts(page.GetList("folders")), std::vector<std::string>{"x"});

    // A whole folder, and a file of the top level.
    std::shared_ptr<FilesTree> folder = tree->Extract({"w"});
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->GetTotal(), 1);
    EXPECT_EQ(tree->GetTotal(), 0);
    tree->AddFile("t");
    tree->Finalize();
    // A path of one name may mean a folder, as with w above, or a file of the top level, as here.
    ASSERT_NE(tree->Extract({"t"}), nullptr);
    EXPECT_TRUE(tree->IsEmpty());
}

TEST(FilesTreeTest, ExtractOfWhatIsNotThereFindsNothing) {
    auto tree = std::make_shared<FilesTree>();
    tree->AddEntry(PathVector("x/y", '/'));
    tree->AddEntry(PathVector("x/z", '/'));
    tree->Finalize();
    EXPECT_EQ(tree->Extract({}), nullptr);
    // A missing folder on the way gives null without a soft assert. Below, folder x exists and
    // only the last name is missing, which is expected to raise one.
    EXPECT_EQ(tree->Extract({"q", "y"}), nullptr);
    {
        ExpectSoftAssert expected("files_tree.cc");
        EXPECT_EQ(tree->Extract({"x", "nothing"}), nullptr);
    }
    // The failed attempts left both files in place.
    EXPECT_EQ(tree->GetTotal(), 2);
    // Taking one of two files keeps the folder.
    ASSERT_NE(tree->Extract({"x", "y"}), nullptr);
    EXPECT_EQ(tree->GetTotal(), 1);
    EXPECT_NE(tree->FindFolder("x"), nullptr);
}

TEST(FilesTreeTest, RemovingTheLastFileOfADeepFolderErasesTheEmptiedFolders) {
    FilesTree tree;
    tree.AddEntry(PathVector("a/b/c/file", '/'));
    tree.AddEntry(PathVector("a/keep", '/'));
    tree.Finalize();
    // Removing the file leaves c and then b without content, so both go, while a stays because it
    // still holds keep.
    EXPECT_TRUE(tree.RemoveEntry(PathVector("a/b/c/file", '/')));
    tree.Finalize();
    ASSERT_NE(tree.FindFolder("a"), nullptr);
    EXPECT_EQ(tree.FindFolder("a")->FindFolder("b"), nullptr);
    EXPECT_EQ(tree.GetTotal(), 1);
    EXPECT_TRUE(tree.RemoveEntry(PathVector("a/keep", '/')));
    tree.Finalize();
    EXPECT_TRUE(tree.IsEmpty()) << "a went; the level itself stays";
    // A path whose folder has gone and a file name that was not there both answer false.
    EXPECT_FALSE(tree.RemoveEntry(PathVector("a/keep", '/')));
    EXPECT_FALSE(tree.RemoveEntry(PathVector("top", '/')));
}

TEST(FilesTreeTest, MergeJoinsFoldersAndFilesAndRecounts) {
    auto mine = std::make_shared<FilesTree>();
    mine->AddEntry(PathVector("a/1", '/'));
    mine->Finalize();
    auto theirs = std::make_shared<FilesTree>();
    theirs->AddEntry(PathVector("a/2", '/'));
    theirs->AddEntry(PathVector("b/3", '/'));
    theirs->AddEntry(PathVector("4", '/'));
    theirs->AddEntry(PathVector("a/1", '/'));
    theirs->Finalize();
    // The entry a/1 is in both trees and counts once, so 1 + 4 files become 4. The counts are
    // current straight after the merge, and no change is left pending for Finalize.
    mine->Merge(*theirs);
    EXPECT_EQ(mine->GetTotal(), 4);
    EXPECT_EQ(mine->GetFolderNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(mine->FindFolder("a")->GetFileNames(), (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(mine->HasChangesBelow());
}

TEST(FilesTreeTest, TheFirstFileIsFoundDepthFirstWithALevelsFilesFirst) {
    FilesTree tree;
    EXPECT_EQ(tree.GetFirstFileName(), "");
    tree.AddEntry(PathVector("b/deep", '/'));
    tree.AddEntry(PathVector("a/c/deeper", '/'));
    tree.Finalize();
    // Folders are searched in name order, not by depth or order of adding: a/c/deeper wins over
    // b/deep. Once z exists at the top level it comes first, as a level's own files precede its
    // folders.
    EXPECT_EQ(tree.GetFirstFileName(), "deeper");
    tree.AddEntry(PathVector("z", '/'));
    tree.Finalize();
    EXPECT_EQ(tree.GetFirstFileName(), "z");
}

TEST(FilesTreeTest, TheRootAddsAndFindsNothing) {
    FilesTree tree;
    // One guard covers the three calls with an empty path. Each raises its own soft assert, which
    // the count of 3 confirms, and the tree stays empty.
    ExpectSoftAssert expected("files_tree.cc");
    tree.AddEntry(PathVector());
    EXPECT_FALSE(tree.ContainsEntry(PathVector()));
    EXPECT_FALSE(tree.RemoveEntry(PathVector()));
    EXPECT_EQ(expected.count(), 3);
    EXPECT_TRUE(tree.IsEmpty());
}

}  // namespace
