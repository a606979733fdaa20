#include "sync/fs/fs_bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "sync/fs/opp_lock.h"
#include "sync/util/files/cloud_back_end.h"
#include "tests/mocks/fake_back_end.h"
#include "tests/support/temp_folder.h"

namespace fs_bridge_test {
namespace {

TEST(FSBridge, TheLocalBridgeAnswersItsCapabilitiesAndLimits) {
    std::shared_ptr<FSBridgeImplBase> bridge = FSBridge::Create("/srv/folder");
    ASSERT_NE(bridge, nullptr);
    auto local = std::dynamic_pointer_cast<FSBridgeImpl>(bridge);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->GetRoot(), "/srv/folder");

    EXPECT_FALSE(bridge->IsCloud());
    EXPECT_TRUE(bridge->IsFileSystem());
    EXPECT_FALSE(bridge->IgnoresPathConflicts());
    EXPECT_TRUE(bridge->CanListFolders());
    EXPECT_TRUE(bridge->SupportsSymlinks());
    EXPECT_TRUE(bridge->SupportsFileIds());
    EXPECT_FALSE(bridge->CanFindPathByFileId());  // no lookup by file id on this platform
    EXPECT_TRUE(bridge->SupportsFinalPathByHandle());
    EXPECT_TRUE(bridge->SupportsAcl());
    EXPECT_TRUE(bridge->SupportsExtendedAttributes());
    EXPECT_TRUE(bridge->CanRename());
    EXPECT_FALSE(bridge->UploadsInParts());
    EXPECT_FALSE(bridge->RequiresPreallocation());
    EXPECT_TRUE(bridge->SupportsFileTimes());
    EXPECT_EQ(bridge->GetMinPartSize(), 1);
    EXPECT_EQ(bridge->GetMaxPartSize(), -1);
    EXPECT_EQ(bridge->GetMaxPartCount(), -1);
    EXPECT_EQ(bridge->GetPathSeparator(), '/');
    EXPECT_EQ(bridge->GetMaxPathLength(), 1024);
    EXPECT_EQ(bridge->GetMaxNameLength(), 255);
}

TEST(FSBridge, AnOverLongNameIsShortenedKeepingItsExtension) {
    std::shared_ptr<FSBridgeImplBase> bridge = FSBridge::Create("/srv/folder");
    const std::string long_name = std::string(296, 'n').append(".txt");
    const std::string sanitized = bridge->SanitizeFileName(long_name);
    EXPECT_EQ(sanitized, std::string(241, 'n').append(".txt"));
    EXPECT_EQ(sanitized.size(), 245u);
    for (const std::string& name :
         {std::string(245, 'k'), std::string("short.doc"), std::string()}) {
        EXPECT_EQ(bridge->SanitizeFileName(name), name);
    }
}

class FSBridgeDirectoriesTest : public TempFolderTest {};

TEST_F(FSBridgeDirectoriesTest, CreateDirectoriesMakesEveryLevelOrReportsWhy) {
    std::shared_ptr<FSBridgeImplBase> bridge = FSBridge::Create(dir_);
    int error = 0;
    EXPECT_TRUE(bridge->CreateDirectories(dir_ + "/a/b/c", &error));
    struct stat st;
    EXPECT_EQ(stat((dir_ + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(bridge->CreateDirectories(dir_ + "/a/b/c", nullptr));

    Put(dir_ + "/file", "x");
    EXPECT_FALSE(bridge->CreateDirectories(dir_ + "/file/below", &error));
    EXPECT_EQ(error, ENOTDIR);
    EXPECT_FALSE(bridge->CreateDirectories(dir_ + "/file/below", nullptr));
}

TEST(FSBridge, EachCloudStoreKindGetsItsOwnBridge) {
    struct Case {
        const char* root;
        bool (*is_kind)(const std::shared_ptr<FSBridgeImplBase>&);
        bool file_system;
    };
    const Case cases[] = {
        {"cloud:/s3/account/bucket",
         [](const std::shared_ptr<FSBridgeImplBase>& b) {
             return std::dynamic_pointer_cast<S3FSBridgeImpl>(b) != nullptr;
         },
         false},
        {"cloud:/azure/account/container",
         [](const std::shared_ptr<FSBridgeImplBase>& b) {
             return std::dynamic_pointer_cast<AzFSBridgeImpl>(b) != nullptr;
         },
         false},
        {"cloud:/af/account/share",
         [](const std::shared_ptr<FSBridgeImplBase>& b) {
             return std::dynamic_pointer_cast<AfFSBridgeImpl>(b) != nullptr;
         },
         true},
        {"cloud:/gs/account/bucket/sub",
         [](const std::shared_ptr<FSBridgeImplBase>& b) {
             return std::dynamic_pointer_cast<GSFSBridgeImpl>(b) != nullptr;
         },
         false},
    };
    for (const Case& c : cases) {
        std::shared_ptr<FSBridgeImplBase> bridge = FSBridge::Create(c.root);
        ASSERT_NE(bridge, nullptr) << c.root;
        EXPECT_TRUE(c.is_kind(bridge)) << c.root;
        EXPECT_EQ(std::dynamic_pointer_cast<CloudFSBridgeImpl>(bridge)->GetRoot(), c.root);
        EXPECT_TRUE(bridge->IsCloud()) << c.root;
        EXPECT_EQ(bridge->IsFileSystem(), c.file_system) << c.root;
        EXPECT_EQ(bridge->GetPathSeparator(), '/');
        // Nothing is tried that the store may not do.
        EXPECT_FALSE(bridge->SupportsSymlinks());
        EXPECT_FALSE(bridge->SupportsExtendedAttributes());
        EXPECT_FALSE(bridge->SupportsAcl());
    }
}

TEST(FSBridge, ARegisteredStoreSuppliesItsOwnBridge) {
    auto back_end = std::make_shared<FakeBackEnd>();
    back_end->bridge = [](const std::string& root) { return std::make_shared<FSBridgeImpl>(root); };
    RegisterCloudBackEnd("gs", back_end);
    std::shared_ptr<FSBridgeImplBase> bridge = FSBridge::Create("cloud:/gs/account/bucket");
    RegisterCloudBackEnd("gs", nullptr);
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<FSBridgeImpl>(bridge)->GetRoot(),
              "cloud:/gs/account/bucket");
}

TEST(FSBridgeDeathTest, AnUnknownCloudStoreStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(FSBridge::Create("cloud:/ftp/account/share"), "assert failed");
}

TEST(OppLock, EveryLockIsGrantedAndNeedsNoHandleLocking) {
    for (const char* path : {"/srv/folder/file", "/does/not/exist", ""}) {
        std::shared_ptr<OppLock> lock = OppLock::Create(path, nullptr);
        ASSERT_NE(lock, nullptr);
        EXPECT_EQ(lock->GetResult(), 0u);
        EXPECT_FALSE(lock->NeedsHandleLocking());
        EXPECT_EQ(lock->GetPath(), path);
        EXPECT_NE(std::dynamic_pointer_cast<StubOppLock>(lock), nullptr);
        lock->Release();
    }
}

}  // namespace
}  // namespace fs_bridge_test
