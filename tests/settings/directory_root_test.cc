/*
 * Checks which folder paths DirectoryRoot accepts, using real directories made on disk for each
 * test. The fixture lays out a root, a sibling folder outside it and a link from the root to that
 * sibling, so that links and ".." are resolved by the file system. The tests set a root first,
 * then a policy and a whitelist, and ask IsPathAllowed for a verdict and, where wanted, the
 * canonical path. Others cover an object without a root and a SetRoot that fails.
 */
#include "sync/settings/directory_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

class DirectoryRootTest : public testing::Test {
protected:
    // The base goes through realpath because a temporary folder may itself lie behind a link, and
    // the tests compare canonical paths as plain text. Parents stand before their children in the
    // list, as mkdir makes a single level at a time.
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        char* real = realpath(folder_.path().c_str(), nullptr);
        base_ = real;
        free(real);
        root_ = base_ + "/root";
        outside_ = base_ + "/outside";
        for (const std::string& dir :
             {root_, root_ + "/a", root_ + "/a/b", root_ + "/white", outside_})
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
        ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/link").c_str()), 0);
    }

    TempFolder folder_;
    std::string base_;
    std::string root_;
    std::string outside_;
};

struct AllowedCase {
    int32_t policy;
    std::vector<std::string> whitelist;
    std::string path;  // "@" stands for the root, "%" for the folder outside it
    int32_t mode;
    bool allowed;
};

// A match of rfind at position 0 means the text starts with the marker: "@/a" becomes the root
// plus "/a". Text without a marker, such as "a/b", "/" or "white", stays as it is, so relative
// paths reach DirectoryRoot unresolved.
std::string Expand(const std::string& text, const std::string& root, const std::string& outside) {
    if (text.rfind("@", 0) == 0) return root + text.substr(1);
    if (text.rfind("%", 0) == 0) return outside + text.substr(1);
    return text;
}

TEST_F(DirectoryRootTest, PolicyWhitelistAndModesDecideWherFoldersMayLive) {
    using D = DirectoryRoot;
    // Under kBelowRoot the kCreate rows turn on the parent folder: a new folder below "a" or "a/b"
    // passes, one directly in the root or below a missing parent does not.
    const AllowedCase cases[] = {
        {D::kAll, {}, "@", D::kFolder, true},
        {D::kAll, {}, "@/a", D::kFolder, true},
        {D::kAll, {}, "@/new", D::kFolder, true},
        {D::kAll, {}, "%", D::kFolder, false},
        {D::kAll, {}, "@/../outside", D::kFolder, false},
        // A link inside the root that leads out of it does not count as inside.
        {D::kAll, {}, "@/link/x", D::kFolder, false},
        {D::kAll, {}, "a/b", D::kFolder, true},
        {D::kAll, {}, "/", D::kFolder, false},
        {D::kAll, {}, "/", D::kBrowse, true},
        {D::kBelowRoot, {}, "@", D::kFolder, false},
        {D::kBelowRoot, {}, "@/a", D::kFolder, true},
        {D::kBelowRoot, {}, "@", D::kBrowse, true},
        {D::kBelowRoot, {}, "%", D::kBrowse, false},
        {D::kBelowRoot, {}, "@/a/new", D::kCreate, true},
        {D::kBelowRoot, {}, "@/a/b/new", D::kCreate, true},
        {D::kBelowRoot, {}, "@/new", D::kCreate, false},
        {D::kBelowRoot, {}, "@/missing/new", D::kCreate, false},
        {D::kAll, {"white"}, "@/white/x", D::kFolder, true},
        {D::kAll, {"white"}, "@/white", D::kFolder, true},
        {D::kAll, {"white"}, "@/a", D::kFolder, false},
        {D::kAll, {"white"}, "@", D::kBrowse, true},
        {D::kAll, {"white", "%"}, "%/x", D::kFolder, true},
        // Entries that do not exist leave the decision to the policy.
        {D::kAll, {"missing"}, "@/a", D::kFolder, true},
        {D::kBelowRoot, {"missing"}, "@", D::kFolder, false},
    };
    for (const AllowedCase& c : cases) {
        std::string path = Expand(c.path, root_, outside_);
        SCOPED_TRACE(path + " mode " + std::to_string(c.mode) + " policy " +
                     std::to_string(c.policy));
        // Made anew for each row, so no policy or whitelist carries over.
        DirectoryRoot root;
        ASSERT_TRUE(root.SetRoot(root_));
        root.SetPolicy(c.policy);
        std::vector<std::string> whitelist;
        for (const std::string& entry : c.whitelist)
            whitelist.push_back(Expand(entry, root_, outside_));
        root.SetWhitelist(whitelist);
        EXPECT_EQ(root.IsPathAllowed(path, c.mode, nullptr), c.allowed);
    }
}

TEST_F(DirectoryRootTest, WithoutRootEveryPathIsAllowed) {
    DirectoryRoot root;
    for (const char* path : {"/", "/etc", "relative/dir"})
        for (int32_t mode :
             {DirectoryRoot::kFolder, DirectoryRoot::kBrowse, DirectoryRoot::kCreate})
            EXPECT_TRUE(root.IsPathAllowed(path, mode, nullptr)) << path << " " << mode;
    EXPECT_EQ(root.GetDefaultFolderPath(false), "/");
    EXPECT_EQ(root.GetDefaultFolderPath(true), "");
}

TEST_F(DirectoryRootTest, RelativePathsStartAtTheRootAndComeBackCanonical) {
    DirectoryRoot root;
    ASSERT_TRUE(root.SetRoot(root_));
    std::string canonical;
    EXPECT_TRUE(root.IsPathAllowed("a/./b", DirectoryRoot::kFolder, &canonical));
    EXPECT_EQ(canonical, root_ + "/a/b");
    EXPECT_FALSE(root.IsPathAllowed("link", DirectoryRoot::kFolder, &canonical));
    // The canonical path is filled in on refusal too, and shows where the link led.
    EXPECT_EQ(canonical, outside_);
    EXPECT_EQ(root.GetDefaultFolderPath(false), root_);
}

TEST_F(DirectoryRootTest, RootMustBeAnExistingDirectory) {
    DirectoryRoot root;
    ASSERT_TRUE(root.SetRoot(root_));
    // A refused root leaves the earlier one in force, while an empty string clears it.
    EXPECT_FALSE(root.SetRoot(base_ + "/missing"));
    EXPECT_EQ(root.GetRoot(), root_);
    EXPECT_TRUE(root.SetRoot(""));
    EXPECT_EQ(root.GetRoot(), "");
}

}  // namespace
