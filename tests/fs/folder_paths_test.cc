// A folder's paths on their own, with a fake folder whose reported root may
// differ from the one it was set up with: absolute paths are read below the
// reported root, folder-relative ones are placed below the set-up one, and
// neither lets a path leave the folder.
#include "sync/fs/folder_paths.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/fs/fixed_root_paths.h"

class FolderPathsTest : public ::testing::Test {
protected:
    static std::unique_ptr<FixedRootPaths> MakeHost() {
        auto made = std::make_unique<FixedRootPaths>();
        made->reported = "/srv/reported";
        made->set_up = "/srv/folder";
        return made;
    }

    std::unique_ptr<FixedRootPaths> host_ = MakeHost();
    FixedRootPaths* folder_ = host_.get();
    FolderPaths paths_{std::move(host_)};
};

TEST_F(FolderPathsTest, AbsolutePathsAreReadBelowTheReportedRootAndPlacedBelowTheSetUpOne) {
    struct Case {
        std::string path;
        std::string local;
    };
    const Case cases[] = {
        {"/srv/reported/a/b", "a/b"}, {"/srv/reported", ""},
        {"/srv/reported/", ""},       {"/srv/reportedx/a", ""},
        {"/srv/folder/a", ""},        {"/srv/reported/a/../../x", ""},
        {"/srv/reported/a//b", ""},   {std::string("/srv/reported/a\0b", 17), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paths_.ToLocalPath(c.path).ToString(), c.local) << c.path;
    }
    EXPECT_EQ(paths_.ToTreePath("a/b.txt"), "/srv/folder/a/b.txt");
    for (const char* refused : {"", "../x", "a/./b", "a//b", "/a"}) {
        EXPECT_EQ(paths_.ToTreePath(refused), "") << refused;
    }
    // A root that ends with the separator gets no second one.
    folder_->set_up = "/";
    EXPECT_EQ(paths_.ToTreePath("a"), "/a");
    // Without a root nothing is placed or read.
    folder_->set_up.clear();
    folder_->reported.clear();
    EXPECT_EQ(paths_.ToTreePath("a"), "");
    EXPECT_TRUE(paths_.ToLocalPath("/a").empty());
}
