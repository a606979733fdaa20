// Load batches decode on their own threads but insert in the order they were
// queued: a later batch that finishes decoding first waits for the earlier
// ones, and a row without a type never reaches the tree or the error list.
#include "sync/fs/jobs/db_load_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sync/fs/folder_job_roles.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/util/base64.h"
#include "sync/util/byte_vector.h"
#include "sync/util/strfmt.h"
#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"

namespace {

// Nothing here creates this folder on disk; entries and tree merely share it as their root path.
constexpr char kDbLoadBatchRoot[] = "/data/folder";

// The folder the batches fill: it records what the batches hand it.
// Threads: the batches call it under their shared tree lock, or only read.
class DbLoadBatchFakeFolder : public DbLoadTarget {
public:
    // The key is only borrowed, so it must outlive this object.
    explicit DbLoadBatchFakeFolder(const FolderKey* key) : key_(key) {}

    const StringSerializable& GetLogKey() const override { return log_key_; }
    const FolderKey* GetLoadKey() const override { return key_; }
    int32_t GetLoadAclMode() const override { return 0; }
    bool KeepsSelection() const override { return keeps_selection; }
    void MatchIgnoredPaths(const std::vector<std::string>& paths,
                           std::vector<char>& ignored) const override {
        // Answers are matched to paths by position, so the list is first brought to exactly one
        // cleared flag per path.
        ignored.assign(paths.size(), 0);
        for (size_t i = 0; i < paths.size(); ++i)
            ignored[i] = ignored_paths.count(paths[i]) ? 1 : 0;
    }
    SyncEncryptedFileTree* GetEncryptedTree() const override { return nullptr; }
    // A path that is loaded twice keeps the entry mapped last.
    void MapLoadedEntry(SyncFileEntry* entry) override { mapped[entry->GetPath()] = entry; }
    void NotePendingDiskOperation() override { pending_disk_operation = true; }
    void NoteOwnEntryTime(int64_t) override {}
    void CountLoadedFSError() override { ++fs_errors; }

    // Looks up without adding, so asking for a path that was never mapped gives null and leaves
    // the map unchanged.
    SyncFileEntry* Mapped(const std::string& path) const {
        auto found = mapped.find(path);
        return found == mapped.end() ? nullptr : found->second;
    }

    bool keeps_selection = false;
    std::set<std::string> ignored_paths;
    std::map<std::string, SyncFileEntry*> mapped;
    bool pending_disk_operation = false;
    int fs_errors = 0;

private:
    FolderKey::LogStub log_key_;
    const FolderKey* key_;
};

// A test packs entries into rows, hands them to a batch with the shared lock, tree and error list,
// and runs it. It then reads the result from the tree, from errors_ and from what the fake folder
// recorded.
class DbLoadBatchTest : public testing::Test {
protected:
    void SetUp() override {
        // Twenty equal bytes are 160 bits and so 32 Base32 characters, which makes a secret of 33
        // with the leading "A". Being fixed, it gives the same key on every run.
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x09').data(), 20))));
        ASSERT_TRUE(key_);
        folder_ = std::make_unique<DbLoadBatchFakeFolder>(key_.get());
        tree_ = std::make_unique<SyncFileEntryTree>(&key_->GetHashProvider(), nullptr, '/');
        tree_->CreateRoot(kDbLoadBatchRoot);
    }

    // Rows of entries at the root, allocated from the tree as a read does.
    void AddRows(DbLoadBatch::Records& rows, const std::vector<std::string>& names, int32_t type,
                 uint32_t fs_error = 0, bool pending = false) {
        // The entry lives only long enough to be serialized, so its error and flag must be set
        // before that: the batch sees nothing but the record's bytes. A type of 0 makes a row that
        // cannot become an entry.
        for (const std::string& name : names) {
            SyncFileEntry detached(*key_, PathVector(name, '/'), kDbLoadBatchRoot, type);
            detached.SetFSErrorType(fs_error);
            if (pending) detached.SetFlag(SyncFileEntry::kPendingDiskOperation, true);
            ByteVector record;
            detached.Serialize(record);
            rows.Add(record.data(), record.size(), tree_->NewPayload());
        }
    }
    DbLoadBatch::Records Rows(const std::vector<std::string>& names, int32_t type,
                              uint32_t fs_error = 0, bool pending = false) {
        DbLoadBatch::Records rows;
        AddRows(rows, names, type, fs_error, pending);
        return rows;
    }
    // Follows the tree's own node order, which the tests use as the order of insertion. Nodes
    // without an entry are passed over.
    std::vector<std::string> NodeNames() const {
        std::vector<std::string> names;
        for (SyncNode* node = tree_->begin(); node != tree_->end(); node = node->GetNext()) {
            if (node->GetEntry()) names.push_back(node->GetEntry()->GetPath());
        }
        return names;
    }
    // Names("c", 50) runs from c000 to c049. The fixed width keeps the order by name and by number
    // the same up to 999.
    static std::vector<std::string> Names(const char* prefix, int count) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) names.push_back(Strfmt_String("%s%03d", prefix, i));
        return names;
    }
    DbLoadBatchFakeFolder& Folder() { return *folder_; }

    ControllerLines lines_;
    // The folder borrows this key and the tree its hash provider, so the key is declared before
    // both and destroyed after them.
    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<DbLoadBatchFakeFolder> folder_;
    std::unique_ptr<SyncFileEntryTree> tree_;
    std::mutex tree_lock_;
    std::vector<SyncFileEntry*> errors_;
};

// The prefixes are queued as c, a, b, so a tree filled in order of name or of finished decoding
// would not match. Each batch waits on the future of the one before it, and the first has an empty
// future and waits for nothing.
TEST_F(DbLoadBatchTest, ALaterBatchThatDecodesFirstInsertsAfterTheEarlierOnes) {
    SyncFileEntryTree& tree = *tree_;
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
    // The pauses only give the later batches time to decode and reach their wait. The final order
    // rests on the futures, not on these times.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread middle([&] {
        batch1.Run();
        // Set only after Run has returned, when the rows of this batch are in the tree; setting it
        // earlier would let the last batch overtake.
        second_done.set_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(NodeNames().empty());
    // This batch needs the lock that all three share. A batch that held it while waiting for its
    // turn would block this call for good.
    batch0.Run();
    first_done.set_value();
    middle.join();
    last.join();

    std::vector<std::string> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(NodeNames(), expected);
}

// Both rows carry the same error and the same pending flag, so the missing type is all that can
// keep the second one out of the tree and the error list.
TEST_F(DbLoadBatchTest, ATypelessRowIsDroppedWithItsLineAndIsNeitherInTheTreeNorListed) {
    SyncFileEntryTree& tree = *tree_;
    DbLoadBatch::Records rows = Rows({"kept"}, kEntryFile, 1, true);
    AddRows(rows, {"typeless"}, 0, 1, true);
    NewLogLines();
    {
        // The soft assert is expected only within this block, so one raised anywhere else still
        // counts as unexpected.
        ExpectSoftAssert expected("db_load_batch.cc");
        DbLoadBatch(Folder(), tree_lock_, tree, errors_, std::move(rows), {}).Run();
    }
    EXPECT_EQ(CountLines(NewLogLines(), "unable to construct file entry"), 1);
    EXPECT_EQ(NodeNames(), std::vector<std::string>{"kept"});
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0]->GetPath(), "kept");
}

// An error is kept only while disk work is still pending for the entry. "plain" is loaded and
// mapped but loses its error, while "pending" keeps error 2, is listed and counted once, and makes
// the folder note the pending work.
TEST_F(DbLoadBatchTest, AnErrorWithoutPendingDiskWorkIsClearedAndOneWithItIsCounted) {
    SyncFileEntryTree& tree = *tree_;
    DbLoadBatch::Records rows = Rows({"plain"}, kEntryFile, 1, false);
    AddRows(rows, {"pending"}, kEntryFile, 2, true);
    DbLoadBatch(Folder(), tree_lock_, tree, errors_, std::move(rows), {}).Run();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0]->GetPath(), "pending");
    EXPECT_TRUE(errors_[0]->HasFSError(2));
    EXPECT_EQ(Folder().fs_errors, 1);
    EXPECT_TRUE(Folder().pending_disk_operation);
    SyncFileEntry* plain = Folder().Mapped("plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(plain->HasFSError(0xFF));
}

// The row says "not selected", but the folder does not keep selections, so the loaded entry must
// come out selected. Its time lies 3600 seconds ahead, which gives exactly one warning line and
// does not stop the load.
TEST_F(DbLoadBatchTest, WithoutAKeptSelectionEveryEntryIsSelectedAndTheFutureOneWarns) {
    SyncFileEntryTree& tree = *tree_;
    SyncFileEntry detached(*key_, PathVector("later", '/'), kDbLoadBatchRoot, kEntryFile);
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
    SyncFileEntry* later = Folder().Mapped("later");
    ASSERT_NE(later, nullptr);
    EXPECT_TRUE(later->IsSelectedForDownload());
}

TEST_F(DbLoadBatchTest, AKeptSelectionStaysAndAnIgnoredPathIsMarkedAsNotOnDisk) {
    Folder().keeps_selection = true;
    Folder().ignored_paths = {"skipped"};
    DbLoadBatch::Records rows;
    for (const char* name : {"chosen", "unchosen", "skipped"}) {
        SyncFileEntry detached(*key_, PathVector(name, '/'), kDbLoadBatchRoot, kEntryFile);
        detached.SetSelectedForDownload(std::string(name) == "chosen");
        // Set on every row, so that its absence from "skipped" afterwards can only be the batch's
        // doing. That entry is still loaded and mapped, just marked.
        detached.SetExistsOnDisk(true);
        ByteVector record;
        detached.Serialize(record);
        rows.Add(record.data(), record.size());
    }
    DbLoadBatch(Folder(), tree_lock_, *tree_, errors_, std::move(rows), {}).Run();
    SyncFileEntry* chosen = Folder().Mapped("chosen");
    SyncFileEntry* unchosen = Folder().Mapped("unchosen");
    SyncFileEntry* skipped = Folder().Mapped("skipped");
    ASSERT_NE(chosen, nullptr);
    ASSERT_NE(unchosen, nullptr);
    ASSERT_NE(skipped, nullptr);
    EXPECT_TRUE(chosen->IsSelectedForDownload());
    EXPECT_FALSE(unchosen->IsSelectedForDownload());
    EXPECT_FALSE(chosen->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_TRUE(skipped->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_FALSE(skipped->HasFlag(SyncFileEntry::kExistsOnDisk));
}

// The shelf passes a used row buffer on to the next batch. It must come back without rows but with
// its capacity: leftover rows would load x000 to x019 a second time, and lost capacity would
// defeat the reuse.
TEST_F(DbLoadBatchTest, ADecodedBatchHandsItsBufferBackEmptiedSoNoRowIsReadTwice) {
    SyncFileEntryTree& tree = *tree_;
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
    // 20 names from the first batch and 5 from the second, each once and in the order of the runs.
    std::vector<std::string> expected = Names("x", 20);
    const std::vector<std::string> second = Names("y", 5);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(NodeNames(), expected);
}

}  // namespace
