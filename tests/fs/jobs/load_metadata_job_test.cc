// The read of one file's stored metadata: what it gives back for full and
// partial metadata, stored or not, and what the file hears of it.
#include "sync/fs/jobs/load_metadata_job.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/settings/transfer_settings.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/support/temp_folder.h"

namespace {

// Built from the text's length, so the vector carries no terminating zero and Bytes("") is empty.
ByteVector Bytes(const std::string& text) {
    return ByteVector(text.data(), text.size());
}

// Counts what the job tells it; the job must be gone before it is.
class RecordingFile : public MetadataLoadClient {
public:
    void OnMetadataLoadStarted() override { ++started; }
    void OnMetadataLoadFinished() override { ++finished; }
    int started = 0;
    int finished = 0;
};

class LoadMetadataJobTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        TransferSettings::InitDefinitions(settings_);
        db_ = std::make_shared<SyncDb>(dir_ + "/folder.db", nullptr);
        db_->Open(false, *settings_);
        ASSERT_FALSE(db_->HasError());
        // Stored: full metadata of one hash, partial metadata of one path
        // for the signature "sig-1".
        ASSERT_TRUE(db_->PutMetadata(Bytes("hash-1"), Bytes("full metadata")));
        ASSERT_TRUE(db_->PutPartialMetadata(Bytes("path-1"), Bytes("sig-1"), Bytes("partial")));
        {
            // The inner scope ends the transaction before FinishMetadataSave is told whether the
            // connection has an error. With no pending bytes left after that, the loads are
            // answered from the tables and not from rows still waiting to be saved.
            SQLiteTransaction transaction(db_->GetMainConnection());
            ASSERT_TRUE(db_->SaveMetadata());
        }
        db_->FinishMetadataSave(!db_->GetMainConnection()->HasError());
        ASSERT_EQ(db_->GetPendingBytes(), 0u);
        disk_.db = db_;
    }
    // The disk role shares the database through disk_.db, so the controller goes first, then the
    // fixture's own reference, and last the folder that holds folder.db. disk_ refers to something
    // the controller made and must not be used after the first reset.
    void TearDown() override {
        controller_.reset();
        db_.reset();
        TempFolderTest::TearDown();
    }

    // Queues the job and answers what its completion found in the result.
    ByteVector Load(const std::string& key, const std::string& expected, bool partial,
                    RecordingFile* file, bool* completed) {
        // Starts with other content, so a job that finds nothing has to clear the result: left
        // alone, "stale" would fail the cases that expect an empty answer.
        auto result = std::make_shared<ByteVector>(Bytes("stale"));
        auto seen = std::make_shared<ByteVector>();
        core_.RunOnThread([&] {
            controller_->GetJobQueue().QueueEntryJob(std::make_unique<LoadMetadataJob>(
                file, Bytes(key), Bytes(expected), partial, result, [result, seen, completed] {
                    *seen = *result;
                    *completed = true;
                }));
        });
        // EXPECT and not ASSERT: the ASSERT macros return without a value, which a method that
        // returns a ByteVector cannot do.
        EXPECT_TRUE(controller_->WaitIdle());
        ByteVector out;
        // The completion's copy is read on the core's thread, as the queueing was done there, and
        // not from the test's own thread.
        core_.RunOnThread([&] { out = *seen; });
        return out;
    }

    std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>();
    // The order of these members matters: the controller is built from core_, and disk_ from the
    // controller.
    JobTestCore core_{2};
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    FakeFolderDisk& disk_ = controller_->Make<FakeFolderDisk>();
    std::shared_ptr<SyncDb> db_;
};

TEST_F(LoadMetadataJobTest, GivesWhatIsStoredUnderTheKeyAndNothingElse) {
    struct Case {
        const char* name;
        const char* key;
        const char* expected;
        bool partial;
        const char* found;
    };
    const Case cases[] = {
        {"full, stored", "hash-1", "", false, "full metadata"},
        {"full, no row", "hash-2", "", false, ""},
        {"partial, its key", "path-1", "sig-1", true, "partial"},
        {"partial, another key", "path-1", "sig-2", true, ""},
        {"partial, no row", "path-2", "sig-1", true, ""},
        // The two tables are apart: a path is no hash, a hash no path.
        {"full by a path", "path-1", "", false, ""},
        {"partial by a hash", "hash-1", "sig-1", true, ""},
    };
    for (const Case& c : cases) {
        // A new file for each row keeps the expected counts at 1. It is declared before the load
        // and so is still there when the job reports its end.
        RecordingFile file;
        bool completed = false;
        const ByteVector found = Load(c.key, c.expected, c.partial, &file, &completed);
        EXPECT_TRUE(completed) << c.name;
        EXPECT_EQ(found, Bytes(c.found)) << c.name;
        EXPECT_EQ(file.started, 1) << c.name;
        EXPECT_EQ(file.finished, 1) << c.name;
    }
}

TEST_F(LoadMetadataJobTest, AFolderWithoutDatabaseAnswersEmpty) {
    // Drops the role's reference and not db_, so the row for "hash-1" still exists: the empty
    // answer comes from the folder having no database to ask.
    disk_.db.reset();
    RecordingFile file;
    bool completed = false;
    EXPECT_TRUE(Load("hash-1", "", false, &file, &completed).empty());
    EXPECT_TRUE(completed);
}

TEST_F(LoadMetadataJobTest, TheFileHearsOfTheLoadFromMakingToDestruction) {
    RecordingFile file;
    {
        // The job is never queued, so both counts come from its constructor and destructor alone.
        LoadMetadataJob job(&file, Bytes("hash-1"), ByteVector(), false,
                            std::make_shared<ByteVector>(), [] {});
        EXPECT_EQ(file.started, 1);
        EXPECT_EQ(file.finished, 0);
    }
    EXPECT_EQ(file.finished, 1);
}

}  // namespace
