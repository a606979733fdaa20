/*
 * Checks that names resolved through a FolderRoot stay beneath its folder, even when links inside
 * it point elsewhere. SetUp builds a folder with ordinary entries and two links to a sibling
 * folder, then opens the root on it. The tests act through root_ with relative names and verify
 * the outcome by full path, on both sides of the boundary. The choice of resolution method is set
 * on the class and not on an object, so TearDown has to put it back.
 */
#include "sync/util/files/folder_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "tests/support/temp_folder.h"

namespace {

// Every case runs twice: through openat2 and through the component walk of
// kernels without it.
class FolderRootTest : public TempFolderTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // Set before Open, so that the root is opened and used under the same setting.
        FolderRoot::SetUseOpenat2ForTesting(GetParam());
        outside_ = dir_ + "/outside";
        ASSERT_EQ(mkdir(outside_.c_str(), 0700), 0);
        Put(outside_ + "/secret", "outside data");
        folder_ = dir_ + "/folder";
        ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((folder_ + "/docs").c_str(), 0700), 0);
        Put(folder_ + "/docs/a.txt", "inside");
        Put(folder_ + "/plain", "file");
        // What a peer can sync: links that lead out of the folder.
        ASSERT_EQ(symlink(outside_.c_str(), (folder_ + "/hostile").c_str()), 0);
        // This link is the last component of a path, while the one above stands in the middle of
        // one; the two cases need separate checks.
        ASSERT_EQ(symlink((outside_ + "/secret").c_str(), (folder_ + "/hostile-file").c_str()), 0);
        root_ = FolderRoot::Open(folder_);
        ASSERT_NE(root_, nullptr);
    }
    void TearDown() override {
        FolderRoot::SetUseOpenat2ForTesting(true);
        // The root is released before the base class tears down the folder it was opened on.
        root_.reset();
        TempFolderTest::TearDown();
    }
    static bool Exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    std::string outside_, folder_;
    std::unique_ptr<FolderRoot> root_;
};

TEST_P(FolderRootTest, EntriesInsideTheFolderWork) {
    int fd = root_->OpenFile("docs/a.txt", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    char buffer[16] = {};
    // "inside" is 6 bytes long; the zero-filled buffer ends the string for the comparison below.
    EXPECT_EQ(read(fd, buffer, sizeof buffer), 6);
    close(fd);
    EXPECT_EQ(std::string(buffer), "inside");

    fd = root_->OpenFile("docs/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "n", 1), 1);
    close(fd);
    EXPECT_EQ(Get(folder_ + "/docs/new.txt"), "n");

    EXPECT_EQ(root_->MakeDirectory("docs/sub", 0700), 0);
    EXPECT_EQ(root_->Rename("docs/new.txt", "docs/sub/moved.txt"), 0);
    EXPECT_EQ(Get(folder_ + "/docs/sub/moved.txt"), "n");
    struct stat st;
    EXPECT_EQ(root_->Lstat("docs/sub/moved.txt", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(root_->RemoveFile("docs/sub/moved.txt"), 0);
    // Works only because the file moved into this folder was removed just before: a directory must
    // be empty to be removed.
    EXPECT_EQ(root_->RemoveDirectory("docs/sub"), 0);
    EXPECT_FALSE(Exists(folder_ + "/docs/sub"));

    // Links are entries of their own: made and read, never followed.
    EXPECT_EQ(root_->CreateSymlink("../../elsewhere", "docs/link"), 0);
    // The target text leads out of the folder and is still accepted, since making a link stores
    // the text without resolving it.
    int error = 0;
    EXPECT_EQ(root_->ReadSymlink("docs/link", &error), "../../elsewhere");
    EXPECT_EQ(root_->Lstat("hostile", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(root_->ReadSymlink("hostile", &error), outside_);
    EXPECT_EQ(root_->RemoveFile("hostile"), 0);  // the link goes, not its target
    EXPECT_TRUE(Exists(outside_ + "/secret"));
}

TEST_P(FolderRootTest, AHostileLinkNeverLeadsOutOfTheFolder) {
    struct Case {
        const char* label;
        std::string relative;
        int error;
    } cases[] = {
        {"through a linked folder", "hostile/secret", ELOOP},
        {"new entry in a linked folder", "hostile/planted", ELOOP},
        {"deeper below a linked folder", "hostile/x/y", ELOOP},
        {"the link itself as a file", "hostile-file", ELOOP},
        {"below a file", "plain/x", ENOTDIR},
        {"up and out", "../outside/secret", EINVAL},
        {"dot component", "docs/./a.txt", EINVAL},
        {"absolute", "/etc/passwd", EXDEV},
        {"nothing", "", EINVAL},
    };
    // Both runs share the expected codes, so the two ways of resolving must agree on errno and not
    // just on the refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        errno = 0;
        // O_CREAT makes an escape visible: "hostile/planted" would appear in the outside folder,
        // which is checked at the end.
        EXPECT_EQ(root_->OpenFile(c.relative, O_RDWR | O_CREAT, 0600), -1);
        EXPECT_EQ(errno, c.error);
        struct stat st;
        errno = 0;
        // Lstat on a link as the last component describes the link itself and rightly succeeds, so
        // this row applies to OpenFile only.
        if (c.relative != "hostile-file") {
            EXPECT_EQ(root_->Lstat(c.relative, &st), -1);
            EXPECT_EQ(errno, c.error);
        }
    }
    EXPECT_EQ(root_->MakeDirectory("hostile/made", 0700), -1);
    EXPECT_EQ(root_->CreateSymlink("x", "hostile/link"), -1);
    EXPECT_EQ(root_->RemoveFile("hostile/secret"), -1);
    // Both directions are tried, since the source and the destination of a rename each have a path
    // to resolve.
    EXPECT_EQ(root_->Rename("docs/a.txt", "hostile/stolen"), -1);
    EXPECT_EQ(root_->Rename("hostile/secret", "docs/taken"), -1);

    EXPECT_EQ(Get(outside_ + "/secret"), "outside data");
    EXPECT_FALSE(Exists(outside_ + "/planted"));
    EXPECT_FALSE(Exists(outside_ + "/made"));
    EXPECT_FALSE(Exists(outside_ + "/link"));
    EXPECT_FALSE(Exists(outside_ + "/stolen"));
    EXPECT_EQ(Get(folder_ + "/docs/a.txt"), "inside");
}

// A plain rename() would silently replace b.txt and lose "other", so the call has to refuse an
// existing destination.
TEST_P(FolderRootTest, RenameNeverReplaces) {
    Put(folder_ + "/docs/b.txt", "other");
    errno = 0;
    EXPECT_EQ(root_->Rename("docs/a.txt", "docs/b.txt"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Get(folder_ + "/docs/a.txt"), "inside");
    EXPECT_EQ(Get(folder_ + "/docs/b.txt"), "other");
}

// Links are refused only below the root. The path given to Open may itself be a link, as when a
// user keeps the folder elsewhere.
TEST_P(FolderRootTest, TheRootMayBeReachedThroughALink) {
    const std::string linked = dir_ + "/linked-root";
    ASSERT_EQ(symlink(folder_.c_str(), linked.c_str()), 0);
    std::unique_ptr<FolderRoot> root = FolderRoot::Open(linked);
    ASSERT_NE(root, nullptr);
    struct stat st;
    EXPECT_EQ(root->Lstat("docs/a.txt", &st), 0);
    // Opening a regular file as a root fails with a null pointer and leaves the reason in errno.
    EXPECT_EQ(FolderRoot::Open(folder_ + "/plain"), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
}

INSTANTIATE_TEST_SUITE_P(Resolution, FolderRootTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             // The returned word ends the test name, as in
                             // Resolution/FolderRootTest.RenameNeverReplaces/ComponentWalk, so a
                             // failure shows which way of resolving broke.
                             return info.param ? "Openat2" : "ComponentWalk";
                         });

}  // namespace
