// Load batches decode on their own threads but insert in the order they were
// queued: a later batch that finishes decoding first waits for the earlier
// ones, and a row without a type never reaches the tree or the error list.
#include "sync/fs/jobs/db_load_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/fs/folder_job_roles.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/util/strfmt.h"
#include "tests/fs/controller_folder_test.h"
#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"

namespace {

// The folder the batches fill: the test controller's own parts, reached
// through their public faces. Entries carry no access lists here.
class DbLoadBatchTestFolder : public DbLoadTarget {
public:
    explicit DbLoadBatchTestFolder(FolderTestController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    const FolderKey* GetLoadKey() const override { return controller_.GetFolderKey(); }
    int32_t GetLoadAclMode() const override { return 0; }
    bool KeepsSelection() const override {
        const FilesControllerStrategy* strategy = controller_.GetStrategyKeeper().Get().get();
        return strategy && strategy->KeepsSelection();
    }
    void MatchIgnoredPaths(const std::vector<std::string>& paths,
                           std::vector<char>& ignored) const override {
        controller_.Lists().MatchIgnoredPaths(paths, ignored);
    }
    SyncEncryptedFileTree* GetEncryptedTree() const override {
        return controller_.Trees().EncryptedTree();
    }
    void MapLoadedEntry(SyncFileEntry* entry) override {
        controller_.Trees().MapLoadedEntry(entry);
    }
    void NotePendingDiskOperation() override { controller_.Databases().NotePendingDiskOperation(); }
    void NoteOwnEntryTime(int64_t otime) override {
        controller_.Databases().NoteOwnEntryTime(otime);
    }
    void CountLoadedFSError() override { controller_.Disk().CountLoadedFSError(); }

private:
    FolderTestController& controller_;
};

class DbLoadBatchTest : public ControllerFolderTest<FolderTestController> {
protected:
    // Rows of entries at the root, allocated from the tree as a read does.
    void AddRows(DbLoadBatch::Records& rows, const std::vector<std::string>& names, int32_t type,
                 uint32_t fs_error = 0, bool pending = false) {
        SyncFileEntryTree& tree = *controller_->GetTree();
        for (const std::string& name : names) {
            SyncFileEntry detached(*key_, PathVector(name, '/'), root_, type);
            detached.SetFSErrorType(fs_error);
            if (pending) detached.SetFlag(SyncFileEntry::kPendingDiskOperation, true);
            ByteVector record;
            detached.Serialize(record);
            rows.Add(record.data(), record.size(), tree.NewPayload());
        }
    }
    DbLoadBatch::Records Rows(const std::vector<std::string>& names, int32_t type,
                              uint32_t fs_error = 0, bool pending = false) {
        DbLoadBatch::Records rows;
        AddRows(rows, names, type, fs_error, pending);
        return rows;
    }
    std::vector<std::string> NodeNames() const {
        std::vector<std::string> names;
        const SyncFileEntryTree& tree = *controller_->GetTree();
        for (SyncNode* node = tree.begin(); node != tree.end(); node = node->GetNext()) {
            if (node->GetEntry()) names.push_back(node->GetEntry()->GetPath());
        }
        return names;
    }
    static std::vector<std::string> Names(const char* prefix, int count) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) names.push_back(Strfmt_String("%s%03d", prefix, i));
        return names;
    }

    DbLoadBatchTestFolder& Folder() {
        if (!folder_) folder_ = std::make_unique<DbLoadBatchTestFolder>(*controller_);
        return *folder_;
    }

    std::unique_ptr<DbLoadBatchTestFolder> folder_;
    std::mutex tree_lock_;
    std::vector<SyncFileEntry*> errors_;
};

TEST_F(DbLoadBatchTest, ALaterBatchThatDecodesFirstInsertsAfterTheEarlierOnes) {
    SyncFileEntryTree& tree = *controller_->GetTree();
    const std::vector<std::string> first = Names("c", 50), second = Names("a", 50),
                                   third = Names("b", 50);
    std::promise<void> first_done, second_done;
    std::shared_future<void> after_first = first_done.get_future().share();
    std::shared_future<void> after_second = second_done.get_future().share();
    DbLoadBatch batch0(Folder(), tree_lock_, tree, errors_, Rows(first, kEntryFile), {});
    DbLoadBatch batch1(Folder(), tree_lock_, tree, errors_, Rows(second, kEntryFile), after_first);
    DbLoadBatch batch2(Folder(), tree_lock_, tree, errors_, Rows(third, kEntryFile), after_second);

    // The last batch runs first, then the middle one; the first comes last.
    std::thread last([&] { batch2.Run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread middle([&] {
        batch1.Run();
        second_done.set_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(NodeNames().empty());
    batch0.Run();
    first_done.set_value();
    middle.join();
    last.join();

    std::vector<std::string> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(NodeNames(), expected);
}

TEST_F(DbLoadBatchTest, ATypelessRowIsDroppedWithItsLineAndIsNeitherInTheTreeNorListed) {
    SyncFileEntryTree& tree = *controller_->GetTree();
    DbLoadBatch::Records rows = Rows({"kept"}, kEntryFile, 1, true);
    AddRows(rows, {"typeless"}, 0, 1, true);
    NewLogLines();
    {
        ExpectSoftAssert expected("db_load_batch.cc");
        DbLoadBatch(Folder(), tree_lock_, tree, errors_, std::move(rows), {}).Run();
    }
    EXPECT_EQ(CountLines(NewLogLines(), "unable to construct file entry"), 1);
    EXPECT_EQ(NodeNames(), std::vector<std::string>{"kept"});
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0]->GetPath(), "kept");
}

TEST_F(DbLoadBatchTest, AnErrorWithoutPendingDiskWorkIsClearedAndOneWithItIsCounted) {
    SyncFileEntryTree& tree = *controller_->GetTree();
    DbLoadBatch::Records rows = Rows({"plain"}, kEntryFile, 1, false);
    AddRows(rows, {"pending"}, kEntryFile, 2, true);
    DbLoadBatch(Folder(), tree_lock_, tree, errors_, std::move(rows), {}).Run();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0]->GetPath(), "pending");
    EXPECT_TRUE(errors_[0]->HasFSError(2));
    EXPECT_EQ(controller_->Disk().GetFSErrorCount(), 1);
    EXPECT_TRUE(controller_->Databases().LoadedPendingDiskOperation());
    SyncFileEntry* plain = controller_->Trees().FindEntry("plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(plain->HasFSError(0xFF));
}

TEST_F(DbLoadBatchTest, WithoutAKeptSelectionEveryEntryIsSelectedAndTheFutureOneWarns) {
    SyncFileEntryTree& tree = *controller_->GetTree();
    SyncFileEntry detached(*key_, PathVector("later", '/'), root_, kEntryFile);
    detached.SetTime(static_cast<int64_t>(time(nullptr)) + 3600);
    detached.SetSelectedForDownload(false);
    ByteVector record;
    detached.Serialize(record);
    DbLoadBatch::Records rows;
    // The batch makes the entry's room itself, as for the rows of a read.
    rows.Add(record.data(), record.size());
    NewLogLines();
    DbLoadBatch(Folder(), tree_lock_, tree, errors_, std::move(rows), {}).Run();
    EXPECT_EQ(CountLines(NewLogLines(), "internal time for file"), 1);
    SyncFileEntry* later = controller_->Trees().FindEntry("later");
    ASSERT_NE(later, nullptr);
    EXPECT_TRUE(later->IsSelectedForDownload());
}

TEST_F(DbLoadBatchTest, ADecodedBatchHandsItsBufferBackEmptiedSoNoRowIsReadTwice) {
    SyncFileEntryTree& tree = *controller_->GetTree();
    DbLoadBatch::Shelf shelf;
    DbLoadBatch(Folder(), tree_lock_, tree, errors_, Rows(Names("x", 20), kEntryFile), {}, &shelf)
        .Run();
    DbLoadBatch::Records reused = shelf.Take();
    EXPECT_EQ(reused.Count(), 0u);
    EXPECT_TRUE(reused.bytes.empty());
    EXPECT_GT(reused.bytes.capacity(), 0u);
    // A second batch in the reused buffer holds only its own rows.
    AddRows(reused, Names("y", 5), kEntryFile);
    DbLoadBatch(Folder(), tree_lock_, tree, errors_, std::move(reused), {}, &shelf).Run();
    std::vector<std::string> expected = Names("x", 20);
    const std::vector<std::string> second = Names("y", 5);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(NodeNames(), expected);
}

}  // namespace
