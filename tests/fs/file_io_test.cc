/*
 * Checks on a real temporary directory that DirectoryExists does not follow symlinks and that
 * DeleteDirectoryTree unlinks them without touching their targets.
 */
#include "sync/fs/util/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/fs/temp_dir_fixture.h"

namespace {

using FileIoTest = TempDirTest;

TEST_F(FileIoTest, DirectoryExistsLooksAtThePathItself) {
    const std::string sub = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::ofstream(dir_ + "/file") << "x";
    ASSERT_EQ(symlink(sub.c_str(), (dir_ + "/link").c_str()), 0);
    EXPECT_TRUE(DirectoryExists(sub));
    EXPECT_FALSE(DirectoryExists(dir_ + "/file"));
    // The link leads to a real directory, so a check that followed it, as stat does, would return
    // true here.
    EXPECT_FALSE(DirectoryExists(dir_ + "/link"));
    EXPECT_FALSE(DirectoryExists(dir_ + "/missing"));
    // Nothing is created for this path, yet the answer is true.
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
    // A walk that skipped dot names would leave this file, and rmdir fails on a non-empty
    // directory.
    std::ofstream(tree + "/.hidden") << "x";
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/to-outside").c_str()), 0);

    DeleteDirectoryTree(tree);
    struct stat info;
    EXPECT_NE(lstat(tree.c_str(), &info), 0);
    EXPECT_EQ(stat((outside + "/keep.txt").c_str(), &info), 0);
}

}  // namespace
