// Reading a file's named streams during a scan: a file with streams reaches
// the controller's stream processing and the scan counts them; a cancelled
// scan, a folder in error or a path through a link reads nothing.
#include "sync/fs/jobs/read_streams_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/keys/hash_provider.h"
#include "sync/util/files/folder_root.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/support/temp_folder.h"

namespace {

// Runs ReadStreamsJob on real files in a temporary folder, with fakes standing in for the roles
// around it. A test gives a file extended attributes in the user namespace, which act as its named
// streams, and inserts a matching entry into the controller's tree. Run then queues a job for that
// entry and waits for the queue to go idle. The results are read from two places: the list kept by
// the fake tree changes and the stream counter in the scan record shared by the runs of one test.
class ReadStreamsJobTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        controller_->key = key_;
        controller_->MakeTree(&hashes_, folder_.path());
        controller_->root = FolderRoot::Open(folder_.path());
        ASSERT_NE(controller_->root, nullptr);
        scan_ = std::make_shared<ScanHistoryRecord>();
    }
    void TearDown() override {
        // The tree was built with a pointer to hashes_, which is declared after controller_ and so
        // destroyed before it. Dropping the tree here keeps it from outliving hashes_.
        core_.RunOnThread([&] { controller_->tree.reset(); });
    }

    SyncFileEntry* AddEntry(const std::string& path, int32_t type) {
        SyncFileEntry* entry = nullptr;
        core_.RunOnThread([&] {
            entry = controller_->tree->Insert(
                SyncFileEntry(*key_, PathVector(path, '/'), folder_.path(), type));
        });
        return entry;
    }
    // A file of the folder with the named streams; false when the file
    // system keeps none.
    bool MakeFile(const std::string& name, int streams) {
        const std::string path = folder_.path() + "/" + name;
        std::ofstream(path) << "data";
        // With streams = 2 this sets user.s0 and user.s1; with 0 the loop is skipped and the
        // result is true even where attributes are unsupported.
        for (int i = 0; i < streams; ++i) {
            const std::string attribute = "user.s" + std::to_string(i);
            if (setxattr(path.c_str(), attribute.c_str(), "v", 1, 0) != 0) return false;
        }
        return true;
    }
    // Runs a job for the entry to its end.
    void Run(SyncFileEntry* entry) {
        core_.RunOnThread([&] {
            ScanRequest request;
            // Each run gets the same record, so counts add up over a test.
            request.record = scan_;
            controller_->GetJobQueue().QueueEntryJob(
                std::make_unique<ReadStreamsJob>(*controller_, *entry, nullptr, request));
        });
        EXPECT_TRUE(controller_->WaitIdle());
    }
    std::vector<std::pair<std::string, size_t>> Processed() {
        std::lock_guard<std::mutex> lock(changes_.mutex);
        return changes_.streams_processed;
    }

    TempFolder folder_;
    JobTestCore core_{1};
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    FakeStoreTraits& store_ = controller_->Make<FakeStoreTraits>();
    FakeFolderDisk& disk_ = controller_->Make<FakeFolderDisk>();
    FakeTreeChanges& changes_ = controller_->Make<FakeTreeChanges>();
    HashProvider hashes_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<ScanHistoryRecord> scan_;
};

TEST_F(ReadStreamsJobTest, FileWithStreamsIsProcessedAndCounted) {
    if (!MakeFile("with", 2)) GTEST_SKIP() << "no extended attributes here";
    ASSERT_TRUE(MakeFile("without", 0));
    Run(AddEntry("with", kEntryFile));
    Run(AddEntry("without", kEntryFile));
    // The file without streams must leave no entry at all, not one with a count of 0.
    EXPECT_EQ(Processed(), (std::vector<std::pair<std::string, size_t>>{{"with", 2}}));
    EXPECT_EQ(scan_->streams, 2);
}

TEST_F(ReadStreamsJobTest, CancelledScanOrFolderErrorReadsNothing) {
    if (!MakeFile("with", 1)) GTEST_SKIP() << "no extended attributes here";
    SyncFileEntry* entry = AddEntry("with", kEntryFile);
    scan_->status = ScanHistoryRecord::kInterrupted;
    Run(entry);
    // Back to running, so that only the folder error can stop the second run.
    scan_->status = ScanHistoryRecord::kRunning;
    disk_.folder_error = 5;
    Run(entry);
    EXPECT_TRUE(Processed().empty());
    EXPECT_EQ(scan_->streams, 0);
}

TEST_F(ReadStreamsJobTest, PathThroughALinkIsNotRead) {
    TempFolder outside;
    ASSERT_TRUE(outside.ok());
    const std::string target = outside.path() + "/f";
    std::ofstream(target) << "data";
    if (setxattr(target.c_str(), "user.s", "v", 1, 0) != 0) GTEST_SKIP() << "no xattrs";
    // The file behind the link does carry a stream, so an empty result comes from the path and not
    // from a lack of attributes.
    ASSERT_EQ(symlink(outside.path().c_str(), (folder_.path() + "/dir").c_str()), 0);
    AddEntry("dir", kEntryFolder);
    Run(AddEntry("dir/f", kEntryFile));
    EXPECT_TRUE(Processed().empty());
    EXPECT_EQ(scan_->streams, 0);
}

}  // namespace
