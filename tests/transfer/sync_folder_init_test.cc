// A folder's set-up refuses a place the running user cannot use: a
// directory it cannot list (its emptiness unknown) and one it cannot make
// are both "no permissions" (101), and nothing is made or changed there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
