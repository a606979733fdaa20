// A folder's set-up refuses a place the running user cannot use: a
// directory it cannot list (its emptiness unknown) and one it cannot make
// are both "no permissions" (101), and nothing is made or changed there. A
// folder of one file takes only a regular file that is there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "sync/core/run_context.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "tests/support/as_stranger.h"
#include "tests/support/temp_folder.h"

namespace {

class SyncFolderInitTest : public TempFolderTest {};

TEST_F(SyncFolderInitTest, APlaceTheUserCannotListOrMakeIsRefusedWithNoPermissions) {
    // The stranger may pass through the test's folder but not into these.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const std::string closed = dir_ + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    const std::string locked_parent = dir_ + "/locked";
    ASSERT_EQ(mkdir(locked_parent.c_str(), 0755), 0);
    auto context = std::make_shared<RunContext>();
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {
        {"a directory it cannot list", closed},
        {"a directory it cannot make", locked_parent + "/new/deeper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SYNC_ERROR result = SE_NO_ERROR;
        const bool ran = testsupport::RunAsStranger([&] {
            std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(
                "A" + Base32Encode(ByteVector(std::string(20, '\x44').data(), 20)));
            ASSERT_NE(key, nullptr);
            SyncFolder folder(context);
            result = folder.InitFromPath(c.path, key);
        });
        if (!ran) GTEST_SKIP() << "cannot take another user's rights here";
        EXPECT_EQ(result, SE_FS_NO_PERMISSIONS);
    }
    struct stat status;
    EXPECT_NE(lstat((locked_parent + "/new").c_str(), &status), 0);
    EXPECT_NE(lstat((closed + "/.sync").c_str(), &status), 0);
}

// A folder of one file takes the file itself as its place: a regular file
// that is there already. A link, a directory or a missing path is no such
// place, and nothing is made for it.
TEST_F(SyncFolderInitTest, AFolderOfOneFileTakesOnlyARegularFileThatIsThere) {
    const std::string file = dir_ + "/one.bin";
    std::ofstream(file) << "data";
    ASSERT_EQ(symlink(file.c_str(), (dir_ + "/link.bin").c_str()), 0);
    ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0700), 0);
    auto context = std::make_shared<RunContext>();
    const struct {
        const char* what;
        std::string path;
        SYNC_ERROR result;
    } cases[] = {
        {"a regular file", file, SE_NO_ERROR},
        {"a link to it", dir_ + "/link.bin", SE_FS_NO_FOLDER},
        {"a directory", dir_ + "/folder", SE_FS_NO_FOLDER},
        {"a missing file", dir_ + "/missing.bin", SE_FS_NO_FOLDER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(
            "A" + Base32Encode(ByteVector(std::string(20, '\x45').data(), 20)));
        ASSERT_NE(key, nullptr);
        SyncFolder folder(context);
        folder.SetFilesControllerType(SyncFolder::kOneFileControllerType);
        EXPECT_EQ(folder.InitFromPath(c.path, key), c.result);
        if (c.result == SE_NO_ERROR) {
            EXPECT_EQ(folder.GetPath(), c.path);
        }
    }
    struct stat status;
    EXPECT_NE(lstat((dir_ + "/missing.bin").c_str(), &status), 0);
    EXPECT_NE(lstat((dir_ + "/.sync").c_str(), &status), 0);
    EXPECT_NE(lstat((dir_ + "/folder/.sync").c_str(), &status), 0);
}

}  // namespace
