#include "sync/fs/util/file_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

class FileIoTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vudi_file_io.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    std::string dir_;
};

TEST_F(FileIoTest, DirectoryExistsLooksAtThePathItself) {
    const std::string sub = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::ofstream(dir_ + "/file") << "x";
    ASSERT_EQ(symlink(sub.c_str(), (dir_ + "/link").c_str()), 0);
    EXPECT_TRUE(DirectoryExists(sub));
    EXPECT_FALSE(DirectoryExists(dir_ + "/file"));
    EXPECT_FALSE(DirectoryExists(dir_ + "/link"));
    EXPECT_FALSE(DirectoryExists(dir_ + "/missing"));
    EXPECT_TRUE(DirectoryExists("cloud:/s3/acct/bucket"));
}

TEST_F(FileIoTest, DeletingATreeRemovesLinksButNeverWhatTheyPointAt) {
    const std::string outside = dir_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    std::ofstream(outside + "/keep.txt") << "keep";
    const std::string tree = dir_ + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/a/b").c_str(), 0700), 0);
    std::ofstream(tree + "/a/b/file") << "x";
    std::ofstream(tree + "/.hidden") << "x";
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/to-outside").c_str()), 0);

    DeleteDirectoryTree(tree);
    struct stat info;
    EXPECT_NE(lstat(tree.c_str(), &info), 0);
    EXPECT_EQ(stat((outside + "/keep.txt").c_str(), &info), 0);
}

}  // namespace
