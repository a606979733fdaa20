/*
 * Checks how SortDroppedPaths splits the paths of a drag into folders and files, using real
 * entries in a temporary folder. The fixture builds two folders, two files and a link to a folder,
 * and the tests pass absolute paths below it, or malformed lists, and compare both output lists.
 */
#include "sync/desktop/dropped_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

class DroppedPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into this buffer, so it has to be a writable array.
        char pattern[] = "/tmp/dropped-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_EQ(mkdir((root_ + "/photos").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root_ + "/music").c_str(), 0700), 0);
        std::ofstream(root_ + "/a.txt") << "a";
        std::ofstream(root_ + "/b.txt") << "b";
        ASSERT_EQ(symlink((root_ + "/photos").c_str(), (root_ + "/link").c_str()), 0);
    }
    void TearDown() override {
        // Entries go before their parent, since rmdir removes empty folders only. Unlinking the
        // link leaves the folder it points to in place.
        unlink((root_ + "/link").c_str());
        unlink((root_ + "/a.txt").c_str());
        unlink((root_ + "/b.txt").c_str());
        rmdir((root_ + "/photos").c_str());
        rmdir((root_ + "/music").c_str());
        rmdir(root_.c_str());
    }
    std::string root_;
};

TEST_F(DroppedPathsTest, FoldersAndFilesKeepTheDragsOrderAndAMissingPathRefusesIt) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        bool accepted;
        std::vector<std::string> folders;
        std::vector<std::string> files;
    };
    // Sorting stops at the first missing path: with a.txt, gone, photos the call fails, a.txt is
    // already in the files list and photos is not reached. After a refusal the lists may therefore
    // be partly filled. An empty drag is refused too.
    const Case cases[] = {
        {"a mixture",
         {"b.txt", "photos", "a.txt", "music"},
         true,
         {"photos", "music"},
         {"b.txt", "a.txt"}},
        {"one folder", {"photos"}, true, {"photos"}, {}},
        // The user dragged the link: the folder it names is what the page gets.
        {"a link to a folder", {"link"}, true, {"link"}, {}},
        {"a path gone since", {"a.txt", "gone", "photos"}, false, {}, {"a.txt"}},
        {"nothing", {}, false, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> paths;
        for (const std::string& name : c.names) paths.push_back(root_ + "/" + name);
        std::vector<std::string> folders, files;
        EXPECT_EQ(SortDroppedPaths(paths, &folders, &files), c.accepted) << c.what;
        std::vector<std::string> want_folders, want_files;
        for (const std::string& name : c.folders) want_folders.push_back(root_ + "/" + name);
        for (const std::string& name : c.files) want_files.push_back(root_ + "/" + name);
        EXPECT_EQ(folders, want_folders) << c.what;
        EXPECT_EQ(files, want_files) << c.what;
    }
}

TEST_F(DroppedPathsTest, RelativeAndOversizedDragsAreRefused) {
    std::vector<std::string> folders, files;
    EXPECT_FALSE(SortDroppedPaths({"photos"}, &folders, &files));
    EXPECT_FALSE(SortDroppedPaths({""}, &folders, &files));
    // One path more than the bound, each naming an existing file, so the count alone is the ground
    // for refusal. The empty lists below show that it is checked before sorting starts.
    const std::vector<std::string> many(kMaxDroppedPaths + 1, root_ + "/a.txt");
    EXPECT_FALSE(SortDroppedPaths(many, &folders, &files));
    EXPECT_TRUE(folders.empty());
    EXPECT_TRUE(files.empty());
}

}  // namespace
