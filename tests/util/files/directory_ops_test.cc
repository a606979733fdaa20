/*
 * Exercises removing, listing, creating, measuring and copying folders on a real temporary tree.
 * Removal gets the most attention: links go but their targets stay, a very deep tree must work
 * with few open descriptors, and one stuck file must not stop the rest. Listing results are
 * compared with a direct read of the same folder, because the system's order is not predictable.
 * Some tests change state of the whole process, such as the descriptor limit, the umask and the
 * way folders are opened, and put it back before they end.
 */
#include "sync/util/files/directory_ops.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "sync/util/files/file_io.h"
#include "sync/util/files/folder_root.h"
#include "tests/support/temp_folder.h"

namespace {

using Names = std::vector<std::string>;

class DirectoryOpsTest : public TempFolderTest {
protected:
    // lstat looks at the name itself, so a link counts as existing even when its target is gone.
    // With stat, a leftover dangling link would pass as removed.
    static bool Exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    // The names in the order the system lists them.
    static Names Listed(const std::string& path) {
        Names names;
        DIR* dir = opendir(path.c_str());
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // Hidden names stay in; only the two entries for the folder itself and its parent are
            // left out. Callers filter further where they need to.
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
        return names;
    }
};

TEST_F(DirectoryOpsTest, DeletingATreeRemovesLinksButNeverWhatTheyPointAt) {
    // The folder to protect lies beside the tree and is reached only through links, so losing
    // keep.txt would mean that a link was followed.
    const std::string outside = dir_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    Put(outside + "/keep.txt", "keep");
    const std::string tree = dir_ + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/a/b").c_str(), 0700), 0);
    Put(tree + "/a/b/file", "x");
    Put(tree + "/.hidden", "x");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/to-outside").c_str()), 0);

    EXPECT_TRUE(DeleteDirectoryTree(tree));
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(Get(outside + "/keep.txt"), "keep");

    // A link given as the tree itself goes alone.
    ASSERT_EQ(symlink(outside.c_str(), tree.c_str()), 0);
    EXPECT_TRUE(DeleteDirectoryTree(tree));
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(Get(outside + "/keep.txt"), "keep");

    EXPECT_FALSE(DeleteDirectoryTree(dir_ + "/missing"));
}

// Lowers the soft limit of open descriptors so that exactly `free` more can
// be opened; the old limit comes back with the scope.
class ScopedDescriptorLimit {
public:
    explicit ScopedDescriptorLimit(rlim_t free) {
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can
        // raise the soft one again without special rights.
        struct rlimit lowered = saved_;
        lowered.rlim_cur = LimitLeaving(free);
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~ScopedDescriptorLimit() { EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved_), 0); }
    ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
    ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

private:
    // New descriptors take the lowest free numbers below the limit, and the
    // open ones need not be packed at the bottom.
    static rlim_t LimitLeaving(rlim_t free) {
        // Collects the descriptor numbers in use. They may have gaps, so setting the limit to
        // their count plus the free ones could leave the wrong number available.
        std::set<rlim_t> open;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            // The listing's own descriptor is closed again by now.
            std::error_code error;
            // Reading the folder needs a descriptor too, and its link leads to a path such as
            // /proc/1234/fd. It is recognised by that beginning and ending, since counting it
            // would mark a free number as taken.
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (target.rfind("/proc/", 0) == 0 && target.size() > 3 &&
                target.compare(target.size() - 3, 3, "/fd") == 0) {
                continue;
            }
            open.insert(std::stoul(entry.path().filename().string()));
        }
        // Walks up from 0 until enough unused numbers are found. With 0, 1, 2 and 5 open and three
        // wanted, it passes 3, 4 and 6 and returns 7, because the limit is one above the highest
        // number allowed.
        rlim_t limit = 0;
        for (rlim_t found = 0; found < free; ++limit) {
            if (open.count(limit) == 0) ++found;
        }
        return limit;
    }

    struct rlimit saved_ {};
};

TEST_F(DirectoryOpsTest, ATreeDeeperThanTheDescriptorLimitIsRemovedWhole) {
    const std::string outside = dir_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    Put(outside + "/keep.txt", "keep");
    // Both ways of reaching a folder by its path below the levels held.
    for (const bool openat2 : {true, false}) {
        SCOPED_TRACE(openat2 ? "openat2" : "component walk");
        const std::string tree = dir_ + "/tree";
        std::string path = tree;
        // Builds a chain of 300 nested folders with a file at every fiftieth level and, halfway
        // down, a link to the outside folder, so files and links are met both near the top and far
        // below it.
        for (int depth = 0; depth < 300; ++depth) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << depth;
            if (depth % 50 == 0) Put(path + "/file", "x");
            if (depth == 150) {
                ASSERT_EQ(symlink(outside.c_str(), (path + "/to-outside").c_str()), 0);
            }
            path += "/d";
        }
        // The switch is static and outlives this test. The assertions that could leave the test
        // early all come before it, so it is always set back to true below.
        FolderRoot::SetUseOpenat2ForTesting(openat2);
        bool removed;
        {
            // The removal's 64, and a few for the sanitizers' own checks
            // (a pipe each); a descriptor per level would need 300.
            ScopedDescriptorLimit limit(64 + 4);
            // The result is kept and judged after the scope has ended, so that the checks and any
            // failure report run with the normal limit.
            removed = DeleteDirectoryTree(tree);
        }
        FolderRoot::SetUseOpenat2ForTesting(true);
        EXPECT_TRUE(removed);
        EXPECT_FALSE(Exists(tree));
        EXPECT_EQ(Get(outside + "/keep.txt"), "keep");
        // Clears whatever a failed removal left behind; otherwise the second round would stop at
        // its first mkdir because the folder already exists.
        std::filesystem::remove_all(tree);
    }
}

TEST_F(DirectoryOpsTest, DeletingATreeReportsARemovalThatFailed) {
    const std::string tree = dir_ + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    const std::string stuck = tree + "/stuck";
    Put(stuck, "x");
    Put(tree + "/other", "x");
    // A file that can't be deleted is needed to reach the failure path. Where the flag can't be
    // set, the test is skipped, as there would be nothing to check.
    if (!SetImmutable(stuck, true)) GTEST_SKIP() << "no way to make a removal fail here";
    EXPECT_FALSE(DeleteDirectoryTree(tree));
    EXPECT_TRUE(Exists(stuck));
    EXPECT_FALSE(Exists(tree + "/other"));  // the rest went
    // The flag has to go before the tree can be removed, both for the second attempt and for
    // cleaning up the temporary folder.
    ASSERT_TRUE(SetImmutable(stuck, false));
    EXPECT_TRUE(DeleteDirectoryTree(tree));
}

TEST_F(DirectoryOpsTest, EmptinessIgnoresHiddenNamesAndReportsFailures) {
    Put(dir_ + "/.DS_Store", "x");
    ASSERT_EQ(mkdir((dir_ + "/.sync").c_str(), 0700), 0);
    // Starting from -1 shows that success really writes 0 and doesn't just leave the variable
    // alone.
    int error = -1;
    EXPECT_TRUE(IsDirectoryEmpty(dir_, &error));
    EXPECT_EQ(error, 0);

    Put(dir_ + "/visible", "x");
    error = -1;
    EXPECT_FALSE(IsDirectoryEmpty(dir_, &error));
    EXPECT_EQ(error, 0);

    // False has two meanings: with error 0 the folder has visible entries, otherwise it could not
    // be read. A caller that passes no error pointer can't tell them apart.
    EXPECT_FALSE(IsDirectoryEmpty(dir_ + "/missing", &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(IsDirectoryEmpty(dir_ + "/visible", &error));
    EXPECT_EQ(error, ENOTDIR);
    EXPECT_FALSE(IsDirectoryEmpty(dir_ + "/missing"));
}

TEST_F(DirectoryOpsTest, ListingsAndWildcards) {
    for (const char* name : {"a.txt", "b.log", ".hidden.txt", "c.txt"}) Put(dir_ + "/" + name, "x");
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
    // Taken once after all entries exist and used as the reference for order below; sorted names
    // would not match what the functions return.
    const Names order = Listed(dir_);

    Names visible;
    EXPECT_EQ(ListDirectory(&visible, dir_, false), 0);
    Names expected;
    for (const std::string& name : order) {
        if (name[0] != '.') expected.push_back(name);
    }
    EXPECT_EQ(visible, expected);
    Names all;
    EXPECT_EQ(ListDirectory(&all, dir_, true), 0);
    EXPECT_EQ(all, order);

    Names found;
    EXPECT_TRUE(FindFiles(&found, dir_, "*.txt"));
    Names reversed;
    // Builds the expected matches by walking the reference backwards, testing the ending by hand
    // instead of with a pattern.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (it->size() > 4 && it->compare(it->size() - 4, 4, ".txt") == 0) reversed.push_back(*it);
    }
    EXPECT_EQ(found, reversed);  // hidden names included, last listed first
    Names one;
    EXPECT_TRUE(FindFiles(&one, dir_, "?.log"));
    EXPECT_EQ(one, Names{"b.log"});

    // A failed listing or search must leave the output as it was, so earlier contents survive.
    Names untouched{"keep"};
    EXPECT_EQ(ListDirectory(&untouched, dir_ + "/missing", true), ENOENT);
    EXPECT_FALSE(FindFiles(&untouched, dir_ + "/missing", "*"));
    EXPECT_EQ(untouched, Names{"keep"});
}

TEST_F(DirectoryOpsTest, MakingDirectories) {
    // The mask is fixed so that the mode can be predicted: 0777 without 022 is 0755. CaptureUmask
    // follows each change of the mask, here and at the end of the test.
    const mode_t previous = umask(022);
    CaptureUmask();
    // The form that resolves the path and the one given it resolved.
    using Make = int (*)(const std::string&, mode_t, bool);
    // Both functions have the same signature and must behave alike, so one loop runs them on two
    // separate folders.
    for (Make make : {Make(&MakeDirectory), Make(&MakeResolvedDirectory)}) {
        const std::string made = dir_ + (make == &MakeDirectory ? "/made" : "/made-resolved");
        SCOPED_TRACE(made);
        EXPECT_EQ(make(made, 0777, false), 0);
        struct stat st;
        ASSERT_EQ(stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(make(made, 0777, false), -1);
        EXPECT_EQ(errno, EEXIST);
        // The last argument accepts a folder that is already there. It does not create missing
        // parents, as the next call shows with the same argument.
        EXPECT_EQ(make(made, 0777, true), 0);
        // Cleared so that a value left by an earlier call can't satisfy the check below.
        errno = 0;
        EXPECT_EQ(make(made + "/missing/inner", 0777, true), -1);
        EXPECT_EQ(errno, ENOENT);
        // The mount point of a volume that is not mounted is never made.
        if (!Exists("/Volumes/vudi-no-such-volume")) {
            errno = 0;
            EXPECT_EQ(make("/Volumes/vudi-no-such-volume", 0777, false), -1);
            EXPECT_EQ(errno, ENOENT);
            EXPECT_FALSE(Exists("/Volumes/vudi-no-such-volume"));
        }
    }
    // This folder is left over from the first round of the loop, so CreateDirectory meets an
    // existing one and returns false.
    const std::string path = dir_ + "/made";
    EXPECT_FALSE(CreateDirectory(path));
    EXPECT_TRUE(CreateDirectory(path + "/inner"));
    // Unlike CreateDirectory, this form makes the missing parents x and y as well.
    EXPECT_TRUE(CreateDirectoryPath(dir_ + "/x/y/z"));
    EXPECT_TRUE(Exists(dir_ + "/x/y/z"));
    EXPECT_TRUE(DeleteDirectory(dir_ + "/x/y/z"));
    EXPECT_FALSE(DeleteDirectory(dir_ + "/x"));  // not empty
    // The mask belongs to the whole process, so the old one is put back for later tests.
    umask(previous);
    CaptureUmask();
}

TEST_F(DirectoryOpsTest, CopiedTreesAndTheirSize) {
    const std::string source = dir_ + "/source";
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((source + "/sub").c_str(), 0750), 0);
    Put(source + "/a", "12345");
    Put(source + "/sub/b", "123");
    Put(source + "/.hidden", "12");
    ASSERT_EQ(symlink("/etc/passwd", (source + "/link").c_str()), 0);
    // 5, 3 and 2 bytes add up to 10: subfolders and hidden files count, the link adds nothing. A
    // path that is a file gives 0 rather than its own size.
    EXPECT_EQ(GetDirectorySize(source), 10u);
    EXPECT_EQ(GetDirectorySize(source + "/a"), 0u);

    // The parent folder deep does not exist yet, so the copy has to create it along with the
    // target.
    const std::string copy = dir_ + "/deep/copy";
    EXPECT_TRUE(CopyDirectoryTree(source, copy));
    EXPECT_EQ(Get(copy + "/a"), "12345");
    EXPECT_EQ(Get(copy + "/sub/b"), "123");
    EXPECT_EQ(Get(copy + "/.hidden"), "12");
    EXPECT_FALSE(Exists(copy + "/link"));  // neither copied nor followed
    EXPECT_EQ(GetDirectorySize(copy), 10u);

    EXPECT_FALSE(CopyDirectoryTree(dir_ + "/missing", copy));
    EXPECT_FALSE(CopyDirectoryTree(source, ""));
}

}  // namespace
