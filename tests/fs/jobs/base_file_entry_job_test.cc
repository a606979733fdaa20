// What the entry-applying jobs decide before they touch the tree (whether a
// peer's entry may replace the local one), and the asynchronous turn of a job
// that moves between the pools.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/fs/log_lines.h"

namespace {

class Origin : public EntryOrigin {
public:
    explicit Origin(bool encrypted) : encrypted_(encrypted) {}
    bool IsEncrypted() const override { return encrypted_; }
    PeerID GetPeerId() const override { return PeerID(); }
    SockAddr GetAddress() const override { return SockAddr(); }

private:
    bool encrypted_;
};

class ApplyJob : public BaseFileEntryJob {
public:
    using BaseFileEntryJob::BaseFileEntryJob;
    int32_t Setup(EntryJobController&) override { return kJobSkip; }
    bool Perform(EntryJobController&) override { return true; }
    void Complete(EntryJobController&) override {}
};

class BaseFileEntryJobTest : public testing::Test {
protected:
    void SetUp() override {
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        controller_->key = key_;
        controller_->MakeTree(&hashes_);
    }
    void TearDown() override { controller_->tree.reset(); }

    // A version of "f" by `owner` at `time`, signed with a signature of
    // bytes `sig`.
    SyncFileEntry Version(const PeerID& owner, int64_t time, uint8_t sig) const {
        SyncFileEntry entry(*key_, PathVector("f", '/'), "/root", kEntryFile);
        entry.SetOwnerId(owner, *key_);
        entry.SetTime(time);
        entry.SetSig(ByteVector(SyncFileEntry::kSigSize, sig));
        return entry;
    }

    JobTestCore core_{1};
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    HashProvider hashes_;
    std::shared_ptr<FolderKey> key_;
    PeerID local_peer_ = PeerID::Generate();
    PeerID remote_peer_ = PeerID::Generate();
};

// A peer's entry goes into the tree unless the local one is the same version
// (same signature) or became newer meanwhile; without a sender there is no
// ranking to make, and an entry the tree does not hold always goes in.
TEST_F(BaseFileEntryJobTest, APeersEntryIsInsertedOnlyWhenItIsNewAndNotOlder) {
    const struct {
        const char* name;
        bool local_exists;
        int64_t local_time, remote_time;
        uint8_t local_sig, remote_sig;
        bool with_origin;
        bool inserted;
        const char* line;
    } cases[] = {
        {"no local entry", false, 0, 50, 1, 2, true, true, nullptr},
        {"same signature", true, 50, 50, 7, 7, true, false, "equal to local one"},
        {"local newer", true, 90, 50, 1, 2, true, false, "local one became newer than remote"},
        {"remote newer", true, 50, 90, 1, 2, true, true, nullptr},
        {"local newer, no sender", true, 90, 50, 1, 2, false, true, nullptr},
    };
    StartTestLog();
    const uint32_t mask = DebugOptions::Get()->GetLogMask();
    // The equal entry's line is a detail line.
    DebugOptions::Get()->SetLogMask(mask | LOG_FS | LOG_DETAIL3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller_->MakeTree(&hashes_);
        if (c.local_exists) {
            controller_->tree->Insert(Version(local_peer_, c.local_time, c.local_sig));
        }
        const SyncFileEntry remote = Version(remote_peer_, c.remote_time, c.remote_sig);
        std::shared_ptr<EntryOrigin> origin =
            c.with_origin ? std::make_shared<Origin>(false) : nullptr;
        ApplyJob job(*controller_, remote, origin);
        EXPECT_EQ(job.ShouldInsert(*controller_), c.inserted);
        if (c.line) {
            EXPECT_TRUE(LogHasLine(std::string("won't insert entry \"f\", ").append(c.line)));
        }
    }
    DebugOptions::Get()->SetLogMask(mask);
}

// A step that started asynchronous disk I/O answers SKIP: the job stays with
// the disk worker (nothing is queued anywhere) until the I/O finishes, and
// the step that follows decides where it goes next.
class AsyncStepJob : public TridentJob {
public:
    explicit AsyncStepJob(EntryJobController& controller)
        : TridentJob(controller, "a", SyncFileEntryRef()) {}

    int32_t SetupStep(EntryJobController&) override { return kJobPerformDisk; }
    int32_t PerformDiskStep(EntryJobController&) override {
        SetAsyncDone(false);
        async_ = true;
        return kJobSkip;
    }
    int32_t FinishAsyncStep(EntryJobController&) override {
        async_ = false;
        return kJobComplete;
    }
    int32_t PerformStep(EntryJobController&) override { return kJobComplete; }
    bool WakeDiskWorker() const override { return true; }
    bool IsAsync() const override { return async_; }

private:
    bool async_ = false;
};

TEST_F(BaseFileEntryJobTest, AnAsynchronousStepKeepsTheJobWhereItIsUntilItsIOFinishes) {
    AsyncStepJob job(*controller_);
    ASSERT_EQ(job.Setup(*controller_), kJobPerformDisk);
    // The disk worker keeps the job in flight: it stays its own, and no pool
    // was found missing.
    EXPECT_TRUE(job.Perform(*controller_));
    EXPECT_EQ(job.GetNextPhase(), kJobSkip);
    EXPECT_TRUE(job.IsAsync());
    EXPECT_FALSE(job.IsPoolLost());
    // The I/O finished: the job is handed on for completion.
    EXPECT_TRUE(job.FinishAsync(*controller_));
    EXPECT_EQ(job.GetNextPhase(), kJobComplete);
    EXPECT_FALSE(job.IsPoolLost());
}

}  // namespace
