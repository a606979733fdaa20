// A one-off transfer's record of what it committed, with the real controller
// and its databases: the entries this device adds are recorded (the job's own
// bookkeeping links are not), and the next run passes over what the earlier
// one recorded until it meets the last file of that run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"

namespace {

class SyncedFilesQueryTest : public ControllerThreadTest {
protected:
    void SetUp() override {
        ControllerThreadTest::SetUp();
        storage_ = dir_ + "/storage";
        ASSERT_EQ(mkdir(storage_.c_str(), 0700), 0);
        context_->storage_path = storage_;
        settings_ = std::make_shared<TransferSettings>(context_->settings);
        settings_->Set<int>(TS_transfer_job_files_limit, 100);
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x3d').data(), 20))));
        ASSERT_TRUE(key_);
        root_ = dir_ + "/folder";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        for (const char* name : {"a", "b", "c"}) std::ofstream(root_ + "/" + name) << name;
    }
    void TearDown() override {
        StopController(controller_);
        ControllerThreadTest::TearDown();
    }

    void Start(const BencodedDict* state) {
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
        ASSERT_TRUE(StartOn(*controller_, root_, key_, state, nullptr));
        RunOnThread([&] { controller_->Policy().SetContinuousTransfer(false); });
        ASSERT_TRUE(WaitUntil(
            [&] { return controller_->IsInitialized() && controller_->GetJobQueue().IsIdle(); }));
    }
    // An entry of this device at the path, added to the tree.
    void AddOwn(const std::string& path, int32_t type) {
        RunOnThread([&] {
            SyncFileEntry entry(*key_, PathVector(path, '/'), root_, type);
            entry.SetOwner(*key_);
            ASSERT_NE(controller_->Changes().AddEntry(entry), nullptr);
        });
    }
    bool Query(const std::string& name) {
        bool answer = false;
        RunOnThread([&] {
            answer = controller_->Policy().ResumeSyncedFilesQuery(
                SyncFileInfo::Create(root_ + "/" + name));
        });
        return answer;
    }
    BencodedDict SaveAndStop() {
        const BencodedDict state = SaveControllerState(*controller_);
        StopController(controller_);
        return state;
    }

    std::string storage_;
    std::string root_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<SyncFilesController> controller_;
};

TEST_F(SyncedFilesQueryTest, TheNextRunPassesOverWhatTheEarlierOneCommitted) {
    Start(nullptr);
    // A new record holds no earlier run: nothing is passed over.
    EXPECT_FALSE(Query("a"));
    AddOwn("a", kEntryFile);
    AddOwn("transfer_job_commit", kEntrySymlink);
    AddOwn("c", kEntryFile);
    const BencodedDict state = SaveAndStop();

    Start(&state);
    EXPECT_TRUE(Query("a"));
    EXPECT_FALSE(Query("b"));
    EXPECT_FALSE(Query("transfer_job_commit"));
    // The earlier run's last file closes the query: from there on, every
    // file is the new run's.
    EXPECT_TRUE(Query("c"));
    EXPECT_FALSE(Query("a"));
    EXPECT_TRUE(LogHasLine("reached last previously indexed file \"" + root_ + "/c\""));
}

}  // namespace
