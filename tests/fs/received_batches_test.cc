// Received batches on their own, with a fake folder: a batch waits for the
// folder to start, batches are applied in the order received whatever order
// their checks end in, a bad signature is refused alone, checked batches wait
// while the remote entry jobs are at the limit, and the remote work ends only
// once the folders waiting for it were applied again.
#include "sync/fs/received_batches.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/work/worker_pool.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/sync_secret.h"
#include "tests/fs/entry_test_util.h"

namespace {

struct ReceivedBatchesFakeFolder : ReceivedBatches::Host {
    bool started = true;
    bool stopping = false;
    std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(1);
    // Each check asked for: the batch and its range.
    struct Check {
        std::shared_ptr<ReceivedBatch> batch;
        size_t begin;
        size_t end;
    };
    std::vector<Check> checks;
    std::vector<std::string> applied;
    std::vector<std::string> refused;
    std::vector<std::string> reapplied;
    int arrived = 0;
    int deferred = 0;
    int dropped = 0;
    int done = 0;
    int follow_ups = 0;

    ~ReceivedBatchesFakeFolder() override { pool->Stop(); }
    bool IsStarted() const override { return started; }
    bool IsStopping() const override { return stopping; }
    SyncFileEntryTree* GetTree() const override { return nullptr; }
    void OnBatchArrived(const ReceivedBatch&, bool later) override {
        ++(later ? deferred : arrived);
    }
    void OnBatchDropped(const ReceivedBatch&) override { ++dropped; }
    std::shared_ptr<WorkerPool> GetCheckPool() const override { return pool; }
    void QueueCheck(WorkerPool&, const std::shared_ptr<ReceivedBatch>& batch, size_t begin,
                    size_t end) override {
        checks.push_back({batch, begin, end});
    }
    void Apply(std::unique_ptr<SyncFileEntry> entry, const std::shared_ptr<EntryOrigin>&) override {
        applied.push_back(entry->GetName());
    }
    void RefuseBadSignature(std::unique_ptr<SyncFileEntry> entry, const ReceivedBatch&) override {
        refused.push_back(entry->GetName());
    }
    void Reapply(SyncFileEntry& folder) override { reapplied.push_back(folder.GetName()); }
    void OnRemoteWorkDone() override { ++done; }
    bool PostFollowUp() override {
        ++follow_ups;
        return true;
    }
};

class ReceivedBatchesTest : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        auto host = std::make_unique<ReceivedBatchesFakeFolder>();
        folder_ = host.get();
        batches_ = std::make_unique<ReceivedBatches>(std::move(host));
    }

    std::unique_ptr<SyncFileEntry> Entry(const std::string& name, int32_t type = kEntryFile) {
        return std::make_unique<SyncFileEntry>(*key_, PathVector(name, '/'), "/root", type);
    }
    void Add(std::initializer_list<std::string> names) {
        std::vector<std::unique_ptr<SyncFileEntry>> files;
        for (const std::string& name : names) files.push_back(Entry(name));
        batches_->Add(files, nullptr);
        EXPECT_TRUE(files.empty());
    }
    // The check of the batch came back; `bad` entries failed.
    static void Checked(ReceivedBatch& batch, std::vector<size_t> bad = {}) {
        if (!bad.empty()) {
            batch.all_valid = false;
            batch.valid.assign(batch.files.size(), true);
            for (size_t i : bad) batch.valid[i] = false;
        }
        batch.done = true;
    }

    std::shared_ptr<FolderKey> key_;
    ReceivedBatchesFakeFolder* folder_ = nullptr;
    std::unique_ptr<ReceivedBatches> batches_;
};

TEST_F(ReceivedBatchesTest, BatchesAreAppliedInTheOrderReceivedWhateverOrderTheirChecksEnd) {
    Add({"a1", "a2"});
    Add({"b1"});
    ASSERT_EQ(folder_->checks.size(), 2u);
    EXPECT_EQ(folder_->checks[0].batch->serial, 1u);
    EXPECT_EQ(folder_->checks[1].batch->serial, 2u);
    EXPECT_TRUE(batches_->IsAdding());

    Checked(*folder_->checks[1].batch);
    batches_->ProcessVerified();
    EXPECT_TRUE(folder_->applied.empty());
    Checked(*folder_->checks[0].batch);
    batches_->ProcessVerified();
    EXPECT_EQ(folder_->applied, (std::vector<std::string>{"a1", "a2", "b1"}));
    EXPECT_FALSE(batches_->HasPending());

    batches_->Finish();
    EXPECT_FALSE(batches_->IsAdding());
    EXPECT_FALSE(batches_->HasActivity());
}

TEST_F(ReceivedBatchesTest, ABadSignatureIsRefusedAloneAndTheRestOfItsBatchApplied) {
    Add({"a", "b", "c"});
    ASSERT_EQ(folder_->checks.size(), 1u);
    Checked(*folder_->checks[0].batch, {1});
    batches_->ProcessVerified();
    EXPECT_EQ(folder_->refused, (std::vector<std::string>{"b"}));
    EXPECT_EQ(folder_->applied, (std::vector<std::string>{"a", "c"}));

    // A batch none of whose entries passed refuses them all.
    Add({"d", "e"});
    folder_->checks.back().batch->all_valid = false;
    folder_->checks.back().batch->done = true;
    batches_->ProcessVerified();
    EXPECT_EQ(folder_->refused, (std::vector<std::string>{"b", "d", "e"}));
}

TEST_F(ReceivedBatchesTest, ABatchBeforeTheStartWaitsAndOneThatCannotBeCheckedIsDropped) {
    folder_->started = false;
    Add({"early"});
    EXPECT_EQ(folder_->deferred, 1);
    EXPECT_EQ(batches_->GetDeferredCount(), 1u);
    EXPECT_TRUE(batches_->HasPending());
    EXPECT_TRUE(folder_->checks.empty());

    folder_->started = true;
    batches_->AddDeferred();
    EXPECT_EQ(batches_->GetDeferredCount(), 0u);
    ASSERT_EQ(folder_->checks.size(), 1u);
    EXPECT_EQ(folder_->checks[0].batch->files.at(0)->GetName(), "early");

    // No pool to check on: the entries are never applied unchecked.
    folder_->pool->Stop();
    Add({"late"});
    EXPECT_EQ(folder_->dropped, 1);
    EXPECT_EQ(batches_->Pending().size(), 1u);
}

TEST_F(ReceivedBatchesTest, CheckedBatchesLeaveThePendingListOnlyInTheOrderReceived) {
    Add({"a"});
    Add({"b"});
    Add({"c"});
    ASSERT_EQ(folder_->checks.size(), 3u);
    // A later batch checked first waits for the earlier one.
    Checked(*folder_->checks[1].batch);
    EXPECT_TRUE(batches_->TakeVerified().empty());
    EXPECT_EQ(batches_->Pending().size(), 3u);
    Checked(*folder_->checks[0].batch);
    const auto ready = batches_->TakeVerified();
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(ready[0], folder_->checks[0].batch);
    EXPECT_EQ(ready[1], folder_->checks[1].batch);
    EXPECT_EQ(batches_->Pending().size(), 1u);
    // No batch is handed out twice, and no batch is no batch.
    EXPECT_TRUE(batches_->TakeVerified().empty());
    EXPECT_FALSE(batches_->QueueCheck(nullptr));
    EXPECT_EQ(batches_->Pending().size(), 1u);
    EXPECT_TRUE(folder_->applied.empty());
}

TEST_F(ReceivedBatchesTest, TheStateHashCountsLiveJobsAndPendingEntriesWithWrapAround) {
    EXPECT_EQ(batches_->GetStateHash(), 0u);
    for (int i = 0; i < 3; ++i) batches_->AddJob();
    Add({"a1", "a2"});
    Add({"b1", "b2", "b3", "b4"});
    // 3 + 799063683 * 6, modulo 2^32.
    EXPECT_EQ(batches_->GetStateHash(), 499414805u);
    Checked(*folder_->checks[0].batch);
    batches_->TakeVerified();
    EXPECT_NE(batches_->GetStateHash(), 499414805u);
}

TEST_F(ReceivedBatchesTest, ABatchIsCheckedOnceItsLastPartIsBackWithTheFailuresOfEveryPart) {
    std::vector<std::unique_ptr<SyncFileEntry>> files;
    const size_t count = ReceivedBatches::kMinEntriesPerCheck * 3;
    for (size_t i = 0; i < count; ++i) files.push_back(Entry("e" + std::to_string(i)));
    batches_->Add(files, nullptr);
    const size_t parts = folder_->checks.size();
    ASSERT_GT(parts, 1u);
    const std::shared_ptr<ReceivedBatch> batch = folder_->checks[0].batch;
    // The parts come back last first; each failed its first entry.
    for (size_t part = parts; part-- > 0;) {
        EXPECT_FALSE(batch->done);
        EXPECT_TRUE(folder_->applied.empty());
        batches_->OnPartChecked(*batch, {folder_->checks[part].begin});
    }
    EXPECT_TRUE(batch->done);
    EXPECT_FALSE(batch->all_valid);
    std::vector<std::string> refused;
    for (size_t part = 0; part < parts; ++part)
        refused.push_back("e" + std::to_string(folder_->checks[part].begin));
    EXPECT_EQ(folder_->refused, refused);
    EXPECT_EQ(folder_->applied.size(), count - parts);
    EXPECT_FALSE(batches_->HasPending());
}

TEST_F(ReceivedBatchesTest, ALargeBatchIsCheckedInPartsThatCoverItOnce) {
    std::vector<std::unique_ptr<SyncFileEntry>> files;
    const size_t count = ReceivedBatches::kMinEntriesPerCheck * 5 + 3;
    for (size_t i = 0; i < count; ++i) files.push_back(nullptr);
    batches_->Add(files, nullptr);
    ASSERT_GT(folder_->checks.size(), 1u);
    EXPECT_EQ(folder_->checks.front().batch->unchecked_parts, folder_->checks.size());
    size_t next = 0;
    for (const auto& check : folder_->checks) {
        EXPECT_EQ(check.begin, next);
        EXPECT_GE(check.end - check.begin, ReceivedBatches::kMinEntriesPerCheck - 1);
        next = check.end;
    }
    EXPECT_EQ(next, count);
}

TEST_F(ReceivedBatchesTest, CheckedBatchesWaitAtTheJobLimitAndTheWorkEndsAfterTheReapplies) {
    for (int32_t i = 0; i < ReceivedBatches::kRemoteEntryJobLimit; ++i) batches_->AddJob();
    Add({"waits"});
    Checked(*folder_->checks[0].batch);
    batches_->ProcessVerified();
    EXPECT_TRUE(folder_->applied.empty());

    std::unique_ptr<SyncFileEntry> folder = Entry("gone", kEntryFolder);
    batches_->ReapplyWhenDone(folder.get());
    // The end that brings the count below the limit lets the batch go on.
    batches_->RemoveJob();
    EXPECT_EQ(folder_->follow_ups, 1);
    batches_->FollowUp();
    EXPECT_EQ(folder_->applied, (std::vector<std::string>{"waits"}));
    EXPECT_EQ(folder_->done, 0);

    for (int32_t i = 1; i < ReceivedBatches::kRemoteEntryJobLimit; ++i) batches_->RemoveJob();
    EXPECT_EQ(folder_->follow_ups, 2);
    batches_->FollowUp();
    EXPECT_EQ(folder_->reapplied, (std::vector<std::string>{"gone"}));
    EXPECT_EQ(folder_->done, 1);
    EXPECT_FALSE(batches_->HasActivity());
}

}  // namespace
