/*
 * Tests the bridge that FSBridge::Create picks for a root: a plain path gets the local one, while
 * a "cloud:/" root gets one chosen by the store name after the prefix, unless a back end
 * registered under that name supplies its own. Capabilities, limits and name rules are compared
 * with fixed values, and folders are made on disk or through a back end that records them.
 * Registrations are shared by the whole process, so a test that makes one passes nullptr for the
 * same name before it ends. The last test covers the locks that OppLock hands out.
 */
#include "sync/fs/fs_bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/handles/file_handle.h"
#include "sync/fs/opp_lock.h"
#include "sync/util/files/cloud_back_end.h"
#include "tests/mocks/fake_back_end.h"
#include "tests/support/temp_folder.h"

namespace fs_bridge_test {
namespace {

// A folder handle that records each folder made; one named "fail" is
// refused with 403.
class RecordingFolder : public FileHandle {
public:
    RecordingFolder(const std::string& path, std::vector<std::string>* made)
        : FileHandle(path), made_(made) {}
    bool Create(bool) override {
        // Noted before the result is reported, so a refused folder is in the list too and a test
        // can see that nothing below it was tried.
        made_->push_back(GetPath());
        return Report(GetName() == "fail" ? 403 : 0, nullptr);
    }

private:
    std::vector<std::string>* made_;
};

TEST(FSBridge, TheLocalBridgeAnswersItsCapabilitiesAndLimits) {
    std::shared_ptr<FSBridgeImplBase> bridge = FSBridge::Create("/srv/folder");
    ASSERT_NE(bridge, nullptr);
    // The cast proves which concrete type was made and gives access to GetRoot.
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
    // 296 letters and ".txt" make 300 characters. They come back as 245, that is 241 letters and
    // the four of the extension, so the cut lies ten below the 255 that GetMaxNameLength answers.
    const std::string long_name = std::string(296, 'n').append(".txt");
    const std::string sanitized = bridge->SanitizeFileName(long_name);
    EXPECT_EQ(sanitized, std::string(241, 'n').append(".txt"));
    EXPECT_EQ(sanitized.size(), 245u);
    // Names that need no cut come back unchanged, among them one of exactly 245 characters and the
    // empty one.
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
    // Folders that already exist count as success, and the caller may pass no place for the error.
    EXPECT_TRUE(bridge->CreateDirectories(dir_ + "/a/b/c", nullptr));

    // A plain file in the middle of the path stops the walk. The local bridge reports this as an
    // errno value, unlike the 403 of a store further down.
    Put(dir_ + "/file", "x");
    EXPECT_FALSE(bridge->CreateDirectories(dir_ + "/file/below", &error));
    EXPECT_EQ(error, ENOTDIR);
    EXPECT_FALSE(bridge->CreateDirectories(dir_ + "/file/below", nullptr));
}

TEST(FSBridge, EachCloudStoreKindGetsItsOwnBridge) {
    struct Case {
        const char* root;
        // A lambda without captures converts to this plain function pointer, which lets each row
        // name the type it expects in a cast of its own.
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
        // Each of the four kinds must also be a CloudFSBridgeImpl, since the result of this cast
        // is used without a null check.
        EXPECT_EQ(std::dynamic_pointer_cast<CloudFSBridgeImpl>(bridge)->GetRoot(), c.root);
        EXPECT_TRUE(bridge->IsCloud()) << c.root;
        EXPECT_EQ(bridge->IsFileSystem(), c.file_system) << c.root;
        EXPECT_EQ(bridge->GetPathSeparator(), '/');
        // Nothing is tried that the store may not do.
        EXPECT_FALSE(bridge->SupportsSymlinks());
        EXPECT_FALSE(bridge->SupportsExtendedAttributes());
        EXPECT_FALSE(bridge->SupportsAcl());
        // A store moves an item by a copy on its side; a rename would be
        // tried on the local disk and fail.
        EXPECT_FALSE(bridge->CanRename()) << c.root;
    }
}

TEST(FSBridge, EachCloudStoreAnswersItsLimitsAndNameRules) {
    struct Case {
        const char* root;
        // Compared with IgnoresPathConflicts below: true for s3, gs and azure, false for af.
        bool case_sensitive;
        bool file_ids;
        bool times;
        int64_t min_part;
        int64_t max_part;
        int64_t max_parts;
        int64_t max_path;
        int64_t max_name;
    };
    const Case cases[] = {
        {"cloud:/s3/a/b", true, false, false, 5 * 1024 * 1024, -1, 10000, 1024, 1024},
        {"cloud:/gs/a/b", true, false, false, 32 * 1024, -1, -1, 1024, 1024},
        {"cloud:/azure/a/b", true, false, false, 32 * 1024, 100 * 1024 * 1024, 10000, 1024, 1024},
        {"cloud:/af/a/b", false, true, true, 1, 4 * 1024 * 1024, -1, 2048, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        std::shared_ptr<FSBridgeImplBase> bridge = FSBridge::Create(c.root);
        EXPECT_EQ(bridge->IgnoresPathConflicts(), c.case_sensitive);
        EXPECT_EQ(bridge->SupportsFileIds(), c.file_ids);
        // The same column serves two answers, as in these rows a store that has file ids also
        // wants preallocation. The local bridge breaks this pairing: it has file ids and needs
        // none.
        EXPECT_EQ(bridge->RequiresPreallocation(), c.file_ids);
        EXPECT_EQ(bridge->SupportsFileTimes(), c.times);
        EXPECT_FALSE(bridge->CanFindPathByFileId());
        EXPECT_FALSE(bridge->SupportsFinalPathByHandle());
        EXPECT_EQ(bridge->GetMinPartSize(), c.min_part);
        EXPECT_EQ(bridge->GetMaxPartSize(), c.max_part);
        EXPECT_EQ(bridge->GetMaxPartCount(), c.max_parts);
        EXPECT_EQ(bridge->GetMaxPathLength(), c.max_path);
        EXPECT_EQ(bridge->GetMaxNameLength(), c.max_name);
    }

    struct Name {
        const char* root;
        std::string name;
        std::string sane;
    };
    // s3 keeps the name as it is. gs replaces each line-break character, so "\r\n" gives two
    // underscores. azure does this too and replaces a final dot, but only the last one: "name.."
    // becomes "name._". af replaces each character it refuses with one underscore, so seven of
    // them give seven.
    const Name names[] = {
        {"cloud:/s3/a/b", "line\nbreak.", "line\nbreak."},
        {"cloud:/gs/a/b", "line\r\nbreak", "line__break"},
        {"cloud:/azure/a/b", "report.", "report_"},
        {"cloud:/azure/a/b", "a.b.", "a.b_"},
        {"cloud:/azure/a/b", "name..", "name._"},
        {"cloud:/azure/a/b", "x\ny", "x_y"},
        {"cloud:/azure/a/b", "", ""},
        {"cloud:/af/a/b", "a:b?c", "a_b_c"},
        {"cloud:/af/a/b", "<\"*/\\|>", "_______"},
    };
    for (const Name& n : names) {
        EXPECT_EQ(FSBridge::Create(n.root)->SanitizeFileName(n.name), n.sane) << n.root;
    }
    // 304 characters come down to 255, the name limit of af in the table above, and not to the 245
    // of the local bridge.
    const std::string long_name = std::string(300, 'x') + ".txt";
    const std::string cut = FSBridge::Create("cloud:/af/a/b")->SanitizeFileName(long_name);
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_EQ(cut.substr(cut.size() - 4), ".txt");
}

TEST(FSBridge, CloudFoldersAreMadeThroughTheStoresFolderHandles) {
    auto back_end = std::make_shared<FakeBackEnd>();
    std::vector<std::string> made;
    // Every path asked for gets a recording folder. The function refers to the local list, so it
    // must not be called after this test.
    back_end->handle = [&made](const std::string& path, int32_t) {
        auto folder = std::make_shared<RecordingFolder>(path, &made);
        return std::static_pointer_cast<SyncHandle>(folder);
    };
    RegisterCloudBackEnd("s3", back_end);
    RegisterCloudBackEnd("af", back_end);
    int error = 0;
    EXPECT_TRUE(
        FSBridge::Create("cloud:/s3/a/b")->CreateDirectories("cloud:/s3/a/b/x/y/z", &error));
    // The s3 bridge asks once, for the deepest folder, and makes none of the levels above it.
    EXPECT_EQ(made, std::vector<std::string>{"cloud:/s3/a/b/x/y/z"});
    made.clear();
    // The af bridge goes down level by level and stops at the first refusal: "x" is made, "fail"
    // is refused and "z" is never asked for. The refusal's code reaches the caller as the error.
    EXPECT_FALSE(
        FSBridge::Create("cloud:/af/a/b")->CreateDirectories("cloud:/af/a/b/x/fail/z", &error));
    // Each level as the cloud path composes it.
    EXPECT_EQ(made, (std::vector<std::string>{"cloud://af/a/b/x", "cloud://af/a/b/x/fail"}));
    EXPECT_EQ(error, 403);
    // Without this the registered back ends would outlive the list they write to, and other tests
    // would meet them instead of the built-in stores.
    RegisterCloudBackEnd("s3", nullptr);
    RegisterCloudBackEnd("af", nullptr);
}

TEST(FSBridge, ARegisteredStoreSuppliesItsOwnBridge) {
    auto back_end = std::make_shared<FakeBackEnd>();
    // Answers with a local bridge, a type that a gs root does not get by itself, so the cast below
    // shows where the bridge came from.
    back_end->bridge = [](const std::string& root) { return std::make_shared<FSBridgeImpl>(root); };
    RegisterCloudBackEnd("gs", back_end);
    std::shared_ptr<FSBridgeImplBase> bridge = FSBridge::Create("cloud:/gs/account/bucket");
    // Taken back before the checks, because a failing ASSERT leaves the test at once and would
    // skip it. The bridge already made stays alive through its own pointer.
    RegisterCloudBackEnd("gs", nullptr);
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<FSBridgeImpl>(bridge)->GetRoot(),
              "cloud:/gs/account/bucket");
}

TEST(FSBridgeDeathTest, AnUnknownCloudStoreStopsTheProcess) {
    // This style starts the test program anew for the dying statement instead of only forking,
    // which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(FSBridge::Create("cloud:/ftp/account/share"), "assert failed");
}

TEST(OppLock, EveryLockIsGrantedAndNeedsNoHandleLocking) {
    // A missing file and an empty path are granted a lock like any other, and no handle is passed
    // in.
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
