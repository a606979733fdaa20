// A folder's attributes on their own, with a fake folder: the access-list
// mode that a file system without access lists never reports and whose change
// rereads the root's record only when it turns on, and the streams store that
// is made once, never over something else of its name.
#include "sync/fs/folder_attributes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "sync/core/run_context.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_settings.h"
#include "tests/fs/log_lines.h"
#include "tests/support/temp_folder.h"

namespace {

struct FakeFolder : FolderAttributes::Host {
    FolderKey::LogStub log_key;
    bool acl = true;
    std::string prefs;
    int root_rescans = 0;

    const StringSerializable& GetLogKey() const override { return log_key; }
    bool SupportsAcl() const override { return acl; }
    std::string GetPrefsFolderPath() const override { return prefs; }
    std::shared_ptr<JobActivityMonitor> GetActivityMonitor() const override { return nullptr; }
    void RescanRootAcl() override { ++root_rescans; }
};

class FolderAttributesTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartTestLog();
        ASSERT_TRUE(prefs_.ok());
        auto host = std::make_unique<FakeFolder>();
        folder_ = host.get();
        folder_->prefs = prefs_.path();
        attributes_ = std::make_unique<FolderAttributes>(settings_, std::move(host));
    }

    TempFolder prefs_;
    // The folder's own layer over the defaults.
    std::shared_ptr<TransferSettings> settings_ =
        std::make_shared<TransferSettings>(RunContext().settings);
    FakeFolder* folder_ = nullptr;
    std::unique_ptr<FolderAttributes> attributes_;
};

TEST_F(FolderAttributesTest, TheAclModeCountsOnlyWhereTheFileSystemKeepsAccessLists) {
    ASSERT_EQ(settings_->Get<int>(TS_posix_fs_acl_mode), 0);
    EXPECT_FALSE(attributes_->IsAclSyncEnabled());

    // The same mode again stores nothing and reads nothing.
    attributes_->SetPosixAclMode(0);
    EXPECT_FALSE(settings_->HasLocalValue(TS_posix_fs_acl_mode));
    EXPECT_EQ(folder_->root_rescans, 0);

    attributes_->SetPosixAclMode(2);
    EXPECT_EQ(settings_->Get<int>(TS_posix_fs_acl_mode), 2);
    EXPECT_EQ(folder_->root_rescans, 1);
    EXPECT_EQ(attributes_->GetPosixAclMode(), 2);
    EXPECT_TRUE(attributes_->IsAclSyncEnabled());

    // A file system without access lists has no mode whatever is stored.
    folder_->acl = false;
    EXPECT_EQ(attributes_->GetPosixAclMode(), 0);
    EXPECT_FALSE(attributes_->IsAclSyncEnabled());

    // Turned off: stored, and no root record to read.
    folder_->acl = true;
    attributes_->SetPosixAclMode(0);
    EXPECT_EQ(settings_->Get<int>(TS_posix_fs_acl_mode), 0);
    EXPECT_EQ(folder_->root_rescans, 1);

    EXPECT_EQ(attributes_->GetRootAclPath(), prefs_.path() + "/root_acl_entry");
    folder_->prefs.clear();
    EXPECT_EQ(attributes_->GetRootAclPath(), "");
}

TEST_F(FolderAttributesTest, TheStreamsStoreIsMadeOnceAndNeverOverSomethingElse) {
    const std::string streams = prefs_.Path("Streams");
    folder_->prefs.clear();
    NewLogLines();
    EXPECT_FALSE(attributes_->InitStreamsStorage());
    folder_->prefs = prefs_.path();
    std::ofstream(streams) << "in the way";
    EXPECT_FALSE(attributes_->InitStreamsStorage());
    EXPECT_EQ(CountLines(NewLogLines(), "]: Unable to initialize Streams storage, error = "), 2);
    ASSERT_EQ(unlink(streams.c_str()), 0);

    EXPECT_TRUE(attributes_->InitStreamsStorage());
    struct stat status {};
    ASSERT_EQ(stat(streams.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // Once made it is not looked at again.
    ASSERT_EQ(rmdir(streams.c_str()), 0);
    EXPECT_TRUE(attributes_->InitStreamsStorage());
}

}  // namespace
