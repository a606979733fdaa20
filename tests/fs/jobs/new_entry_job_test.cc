/*
 * Runs the jobs that turn files into entries over real files in a temporary folder, and checks the
 * entries, stored metadata, rescans and errors that come out. A test puts a file on disk, takes a
 * Context of it as its listing, and hands a job to the fake controller's queue; the fakes in
 * roles_ record what the job reports. The Watched wrapper copies the job's final state into an
 * Outcome when the job is destroyed, and that is the signal the tests wait for. The tree is worked
 * on through RunOnThread, and loops that share the recorded lists clear them or rely on their
 * staying empty.
 */
#include "sync/fs/jobs/new_entry_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/jobs/torrent_read_job.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/jobs/hash_reference.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/support/gates.h"
#include "tests/support/temp_folder.h"

namespace new_entry_job_test {
namespace {

constexpr uint64_t kMiB = 1048576;

// Built from pointer and length, so zero bytes inside a hash or metadata do not cut the text
// short.
std::string Text(const ByteVector& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What a job knew when it went.
struct Outcome {
    // The only atomic field, and the last one written: a test that has seen it true may read the
    // plain fields below, because their writes happened before it.
    std::atomic<bool> gone{false};
    uint32_t error_code = 0;
    std::string error_text;
    bool changed = false;
    bool hashed = false;
    PathVector tree_path;
};

// Adds a report at destruction to a job type without changing how the job runs. The outcome comes
// first, the job's own arguments follow and are forwarded. The outcome is held by reference and
// must outlive the job, so the tests keep it on their stack and wait for gone before they leave.
template <class Job>
class Watched : public Job {
public:
    template <class... Args>
    explicit Watched(Outcome& outcome, Args&&... args)
        : Job(std::forward<Args>(args)...), outcome_(outcome) {}
    // This body runs before the Job part is destroyed, so the getters still answer. Setting gone
    // has to stay the last statement: moved up, a test could read the other fields while they are
    // being written.
    ~Watched() override {
        outcome_.error_code = this->GetErrorCode();
        outcome_.error_text = this->GetErrorText();
        outcome_.changed = this->IsChangedDuringHashing();
        outcome_.hashed = this->IsHashNow();
        outcome_.tree_path = this->GetTreePath();
        outcome_.gone = true;
    }

private:
    Outcome& outcome_;
};

// Built from the same 20 bytes at each call, so two calls give keys of one secret. The 20 bytes
// are 160 bits, which makes 32 Base32 characters with no padding after the leading letter.
std::shared_ptr<FolderKey> FixedKey() {
    return entrytest::KeyOf(
        std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x06').data(), 20))));
}

class NewEntryJobTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        context_ = core_.MakeRunContext();
        settings_ = std::make_shared<TransferSettings>(context_->settings);
        // The policy role gets the same settings object that the tests change later, so a Set made
        // in a test reaches the jobs without any further step.
        roles_.policy.settings = settings_;
        controller_->key = FixedKey();
        controller_->root_path = folder_.path();
        roles_.disk.hash_controller = std::make_shared<TorrentHashController>(context_, 64 * kMiB);
        controller_->MakeTree(&hashes_, folder_.path());
    }
    // The tree was made with a pointer to hashes_, which is declared last and therefore destroyed
    // first. Dropping the tree here, on the core's thread, keeps it from outliving that provider
    // and from being destroyed on the test's thread.
    void TearDown() override {
        core_.RunOnThread([&] { controller_->tree.reset(); });
    }

    std::string At(const std::string& relative) const { return folder_.path() + "/" + relative; }
    static void Put(const std::string& path, const std::string& data) {
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), file), data.size());
        fclose(file);
    }
    // The context the scanner would make for a path of the folder.
    FSPathContext Context(const std::string& relative) {
        FSPathContext context(At(relative), PathVector(relative, '/'));
        // A snapshot of the file at this moment. A test that changes the file after this call
        // gives the job a listing that no longer fits the disk, which is how the races below are
        // staged.
        context.info = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(At(relative)));
        // The entry is looked up now, once, so a test that wants the job to see an existing entry
        // has to call AddEntry before it takes the context.
        core_.RunOnThread(
            [&] { context.entry = controller_->FindEntryByPathVector(context.components); });
        return context;
    }
    // Callers pass temporaries and keep the returned pointer, which is the tree's own entry. It
    // must not be used after MakeTree has put another tree in place.
    SyncFileEntry* AddEntry(const SyncFileEntry& entry) {
        SyncFileEntry* added = nullptr;
        core_.RunOnThread([&] { added = controller_->tree->Insert(entry); });
        return added;
    }
    // Runs the job through the controller's queue until it is gone.
    void Run(std::function<std::unique_ptr<FilesControllerJob>()> make, Outcome& outcome) {
        // make is called here and not by the caller, so the job is constructed on the core's
        // thread, the same one that looks after the tree and the queue.
        core_.RunOnThread([&] { controller_->GetJobQueue().QueueEntryJob(make()); });
        ASSERT_TRUE(gates::WaitUntil([&] { return outcome.gone.load(); }));
        // gone is set inside the destructor, when the code that destroys the job may not have
        // returned yet. This empty call comes back after the core's thread has got past its
        // current work, so the roles can be read from the test.
        core_.RunOnThread([] {});
    }
    void RunNew(const FSPathContext& context, int32_t type, Outcome& outcome,
                const ScanRequest& options = {}) {
        // The lambda may capture by reference because Run calls it before it starts to wait, while
        // context and options are still alive.
        Run(
            [&] {
                return std::make_unique<Watched<NewEntryJob>>(outcome, *controller_, context, type,
                                                              options);
            },
            outcome);
    }

    // Indexes a file of the data that changes on disk after it was listed,
    // each way a file changes.
    void ExpectChangesFound(const std::string& data);

    // Members are destroyed from the bottom up. The folder stands above the core and the
    // controller, so the directory is still there when they go; the controller and the roles each
    // stand below what they are built from.
    ScopedEventIds event_ids_;
    TempFolder folder_;
    JobTestCore core_{2};
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    EveryJobRole roles_{*controller_};
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<TransferSettings> settings_;
    HashProvider hashes_;
};

TEST_F(NewEntryJobTest, AFileBecomesASignedEntryWithItsPiecesAndStoredMetadata) {
    const std::string data = hashref::RandomData(3 * kMiB + 100, 7);
    Put(At("a.bin"), data);
    // Older than the clock, as a file found by a scan usually is.
    struct timespec times[2] = {{0, UTIME_OMIT}, {GetCachedWallSeconds() - 1000, 0}};
    // UTIME_OMIT leaves the access time alone. The modification time has to be set before Context
    // takes its listing, since the entry's times are compared with that listing at the end.
    ASSERT_EQ(utimensat(AT_FDCWD, At("a.bin").c_str(), times, 0), 0);
    auto db = std::make_shared<SyncDb>(At("folder.db"), controller_->key);
    db->Open(false, *settings_);
    roles_.disk.db = db;
    Outcome outcome;
    const FSPathContext context = Context("a.bin");
    RunNew(context, kEntryFile, outcome);

    EXPECT_EQ(outcome.error_code, 0u) << outcome.error_text;
    ASSERT_EQ(roles_.changes.new_entries.size(), 1u);
    const SyncFileEntry& entry = *roles_.changes.new_entries[0];
    // 3 MiB with the default settings: 32 KiB pieces, the last one short.
    const uint64_t piece = 32768;
    const hashref::Expected expected = hashref::Metadata(data, piece, false);
    EXPECT_EQ(Text(entry.GetFileHash().ToByteVector()), expected.info_hash);
    // Rounded up: 3 MiB + 100 is 3145828 bytes, that is 96 full pieces of 32768 and one of 100
    // bytes, so 97. The data was on disk from the start, hence the have count equals the total.
    EXPECT_EQ(entry.GetTotalPieces(), (data.size() + piece - 1) / piece);
    EXPECT_EQ(entry.GetHaveCount(), entry.GetTotalPieces());
    EXPECT_EQ(entry.GetSize(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(entry.GetPathVector().ToString(), "a.bin");
    EXPECT_TRUE(entry.IsOwnedBy(*controller_->key));
    EXPECT_TRUE(controller_->key->VerifyFileSignature(entry));
    // A new file older than now keeps its disk time as version time.
    EXPECT_EQ(entry.GetTime(), context.info->GetModificationTime());
    EXPECT_EQ(entry.GetMTime(), context.info->GetModificationTime());
    // The test runs no metadata save, so the row is looked for among the pending ones, under the
    // hash of the finished entry.
    const std::optional<ByteVector> stored =
        db->FindPendingMetadata(entry.GetFileHash().ToByteVector());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(Text(*stored), expected.metadata);
    EXPECT_TRUE(roles_.scans.scanned_paths.empty());
}

// Small files are hashed by the disk step itself: the entries are the same,
// and no chunk buffer of the hashing budget was ever taken for them.
TEST_F(NewEntryJobTest, SmallFilesAreHashedWithoutTheHashingPool) {
    auto db = std::make_shared<SyncDb>(At("folder.db"), controller_->key);
    db->Open(false, *settings_);
    roles_.disk.db = db;
    const uint64_t limit = TorrentReadJob::kInlineHashLimit;
    // The limit itself is in the list, so the boundary counts as small. 1 and 1024 bytes give one
    // short piece, 40000 bytes give two: 32768 and 7232.
    for (const uint64_t size : {uint64_t{1}, uint64_t{1024}, uint64_t{40000}, limit}) {
        SCOPED_TRACE(size);
        roles_.changes.new_entries.clear();
        const std::string name = "small" + std::to_string(size);
        const std::string data = hashref::RandomData(size, 5);
        Put(At(name), data);
        Outcome outcome;
        RunNew(Context(name), kEntryFile, outcome);
        EXPECT_EQ(outcome.error_code, 0u) << outcome.error_text;
        ASSERT_EQ(roles_.changes.new_entries.size(), 1u);
        const SyncFileEntry& entry = *roles_.changes.new_entries[0];
        const hashref::Expected expected = hashref::Metadata(data, 32768, false);
        EXPECT_EQ(Text(entry.GetFileHash().ToByteVector()), expected.info_hash);
        EXPECT_EQ(entry.GetSize(), static_cast<int64_t>(size));
        EXPECT_TRUE(controller_->key->VerifyFileSignature(entry));
        const std::optional<ByteVector> stored =
            db->FindPendingMetadata(entry.GetFileHash().ToByteVector());
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(Text(*stored), expected.metadata);
    }
    // Asked once, after the last size, so a buffer left over from any of the files would show
    // here.
    EXPECT_EQ(roles_.disk.hash_controller->GetFreeBufferCount(), 0u);
    EXPECT_TRUE(roles_.scans.scanned_paths.empty());
}

// The threads each step of a job ran on.
struct StepThreads {
    // Steps of several jobs may run at once on different threads, so each insert is made under
    // this lock. Sets are enough, because the test asks which threads took part and not how often.
    std::mutex mutex;
    std::set<std::thread::id> disk;
    std::set<std::thread::id> perform;
};

class ThreadRecordingJob : public Watched<NewEntryJob> {
public:
    template <class... Args>
    explicit ThreadRecordingJob(StepThreads& threads, Outcome& outcome, Args&&... args)
        : Watched<NewEntryJob>(outcome, std::forward<Args>(args)...), threads_(threads) {}
    // The lock covers the insert alone and is released before the real step runs. Held any longer,
    // it would make the jobs wait for each other and hide the parallel work this test is about.
    int32_t PerformDiskStep(EntryJobController& controller) override {
        {
            std::lock_guard<std::mutex> lock(threads_.mutex);
            threads_.disk.insert(std::this_thread::get_id());
        }
        return NewEntryJob::PerformDiskStep(controller);
    }
    int32_t PerformStep(EntryJobController& controller) override {
        {
            std::lock_guard<std::mutex> lock(threads_.mutex);
            threads_.perform.insert(std::this_thread::get_id());
        }
        return NewEntryJob::PerformStep(controller);
    }

private:
    StepThreads& threads_;
};

// The drive's one thread only reads and hashes small files: their entries
// are built and signed on the pool, several files at once.
TEST_F(NewEntryJobTest, SmallFilesAreSignedOnThePoolWhileTheDiskThreadReadsOn) {
    constexpr int kFiles = 9;
    std::vector<std::string> data;
    std::vector<FSPathContext> contexts;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "many" + std::to_string(i);
        // Each file has its own size, 1024 to 1032 bytes, and its own seed, so no two share a hash
        // and an entry built from another file's data would be noticed.
        data.push_back(hashref::RandomData(1024 + static_cast<uint64_t>(i), 20 + i));
        Put(At(name), data.back());
        contexts.push_back(Context(name));
    }
    StepThreads threads;
    // Outcome holds an atomic and can be neither copied nor moved, and the jobs keep references to
    // it. Behind pointers each one stays at its address while the vector grows.
    std::vector<std::unique_ptr<Outcome>> outcomes;
    for (int i = 0; i < kFiles; ++i) outcomes.push_back(std::make_unique<Outcome>());
    // The nine jobs are queued in one call on the core's thread, without waiting between them as
    // RunNew would, so that they are in the queue together.
    core_.RunOnThread([&] {
        for (int i = 0; i < kFiles; ++i) {
            controller_->GetJobQueue().QueueEntryJob(std::make_unique<ThreadRecordingJob>(
                threads, *outcomes[i], *controller_, contexts[i], kEntryFile, ScanRequest{}));
        }
    });
    for (const auto& outcome : outcomes)
        ASSERT_TRUE(gates::WaitUntil([&] { return outcome->gone.load(); }));
    core_.RunOnThread([] {});

    for (const auto& outcome : outcomes) EXPECT_EQ(outcome->error_code, 0u) << outcome->error_text;
    ASSERT_EQ(roles_.changes.new_entries.size(), static_cast<size_t>(kFiles));
    for (const auto& entry : roles_.changes.new_entries) {
        const std::string name = entry->GetPathVector().ToString();
        // The entries may arrive in any order, so the name tells which data belongs to one:
        // "many7" without its first 4 characters is 7.
        const int i = std::stoi(name.substr(4));
        const hashref::Expected expected = hashref::Metadata(data[i], 32768, false);
        EXPECT_EQ(Text(entry->GetFileHash().ToByteVector()), expected.info_hash) << name;
        EXPECT_TRUE(controller_->key->VerifyFileSignature(*entry)) << name;
    }
    std::lock_guard<std::mutex> lock(threads.mutex);
    ASSERT_FALSE(threads.disk.empty());
    ASSERT_FALSE(threads.perform.empty());
    // The two sets must not overlap: one shared id would mean that a PerformStep had run on a
    // thread that also does disk steps.
    for (const std::thread::id& id : threads.perform) EXPECT_EQ(threads.disk.count(id), 0u);
}

TEST_F(NewEntryJobTest, LazyIndexingGivesThePieceCountAndNoHash) {
    // The piece count is the size divided by the piece size, rounded up: 32 MiB is 1024 pieces of
    // 32 KiB, and one byte more makes 1025. With 32 KiB pieces the 4096 MiB row would have 131072,
    // so its 2048 shows that a larger piece size was chosen.
    const struct {
        uint64_t size;
        uint32_t pieces;
    } rows[] = {
        {1, 1},                 // one piece of 32 KiB
        {32 * kMiB, 1024},      // 32 KiB pieces
        {4096 * kMiB, 2048},    // 2 MiB pieces
        {32 * kMiB + 1, 1025},  // still 32 KiB pieces, the last of one byte
    };
    roles_.policy.lazy_indexing = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        roles_.changes.new_entries.clear();
        const std::string name = "lazy" + std::to_string(row.size);
        // Sparse: a lazily indexed file is never read.
        const int fd = open(At(name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(row.size)), 0);
        close(fd);
        // A changed file of the tree that lazy indexing leaves unread.
        const int64_t old_size = 5;
        // The entry's size of 5 differs from the size in each row, so the job sees a file that is
        // known but has changed.
        AddEntry(SyncFileEntry(*controller_->key, PathVector(name, '/'), folder_.path(),
                               ByteVector(20, 1), 1, old_size, kEntryFile));
        // Lazy indexing alone does not put off the hash of a known file in a folder that may
        // write: in the table of the next test, "read-write" is hashed and "read-write, net" is
        // not. This setting makes the difference.
        settings_->Set<bool>(TS_prefer_net_over_disk_operations, true);
        Outcome outcome;
        RunNew(Context(name), kEntryFile, outcome);
        EXPECT_FALSE(outcome.hashed);
        EXPECT_EQ(outcome.error_code, 0u);
        ASSERT_EQ(roles_.changes.new_entries.size(), 1u);
        const SyncFileEntry& entry = *roles_.changes.new_entries[0];
        EXPECT_TRUE(entry.GetFileHash().IsEmpty());
        EXPECT_EQ(entry.GetTotalPieces(), row.pieces);
        EXPECT_EQ(entry.GetSize(), static_cast<int64_t>(row.size));
    }
}

TEST_F(NewEntryJobTest, WhetherAFileIsHashedNow) {
    const struct {
        const char* what;
        int32_t type;
        // The flags stand in this order in each row. Neighbouring rows often differ in one of
        // them: "forced" is "read-write, net" plus force, which turns false into true. "read-only,
        // same" is hashed because its entry has a hash and the size found on disk; without the
        // hash, or with another size, the answer is false.
        bool has_entry, force, read_only, lazy, prefer_net, entry_hash, same_size, overwrite;
        bool expected;
    } rows[] = {
        {"stream", kEntryStream, false, false, true, true, true, false, false, false, true},
        {"folder", kEntryFolder, false, false, false, false, false, false, false, false, false},
        {"new file, read-only", kEntryFile, false, false, true, false, false, false, false, false,
         false},
        {"new file, lazy off", kEntryFile, false, false, false, false, false, false, false, false,
         true},
        {"new file, lazy", kEntryFile, false, false, false, true, false, false, false, false,
         false},
        {"forced", kEntryFile, true, true, false, true, true, false, false, false, true},
        {"read-write", kEntryFile, true, false, false, true, false, false, false, false, true},
        {"read-write, net", kEntryFile, true, false, false, true, true, false, false, false, false},
        {"read-only, no hash", kEntryFile, true, false, true, true, false, false, true, false,
         false},
        {"read-only, resized", kEntryFile, true, false, true, true, false, true, false, false,
         false},
        {"read-only, same", kEntryFile, true, false, true, true, false, true, true, false, true},
        {"read-only, overwrite, net", kEntryFile, true, false, true, true, true, true, true, true,
         false},
        {"read-only, overwrite", kEntryFile, true, false, true, true, false, true, true, true,
         true},
    };
    Put(At("f"), "12345");
    // A key that may not write: overwrite mode needs one.
    const std::shared_ptr<FolderKey> read_only_key =
        entrytest::KeyOf(SyncSecret::Create(SyncSecret::GenerateA())->GetReadOnlySecretText());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // An entry left from the row before would turn a "new file" row into a known one, so each
        // row starts with an empty tree.
        core_.RunOnThread([&] { controller_->MakeTree(&hashes_, folder_.path()); });
        // The key has to be chosen before the entry below is made, because the entry is built with
        // the controller's key.
        controller_->key = row.overwrite ? read_only_key : FixedKey();
        if (row.has_entry) {
            // The file on disk holds 5 bytes, so a recorded size of 5 means unchanged and 6 means
            // resized.
            SyncFileEntry entry(*controller_->key, PathVector("f", '/'), folder_.path(),
                                row.entry_hash ? ByteVector(20, 1) : ByteVector(), 1,
                                row.same_size ? 5 : 6, kEntryFile);
            entry.SetFlag(SyncFileEntry::kForceUpdate, row.force);
            AddEntry(entry);
        }
        roles_.policy.read_only = row.read_only;
        roles_.policy.lazy_indexing = row.lazy;
        settings_->Set<bool>(TS_prefer_net_over_disk_operations, row.prefer_net);
        settings_->Set<bool>(TS_overwrite_changes, row.overwrite);
        const FSPathContext context = Context("f");
        bool answer = false;
        // The job is made and asked but never queued, so the answer comes from the entry, the
        // policy and the settings, without the file being indexed.
        core_.RunOnThread([&] {
            NewEntryJob job(*controller_, context, row.type, ScanRequest{});
            answer = job.ShouldHashNow(*controller_);
        });
        EXPECT_EQ(answer, row.expected);
    }
}

// Names that differ only in their Unicode form name one entry: their jobs
// take the same place in the job tree, so that one runs after the other.
TEST_F(NewEntryJobTest, NamesOfOneEntryInTwoUnicodeFormsShareTheJobsPlace) {
    // The first form uses one code point for each accented letter and takes 6 bytes; the second
    // uses the plain letter followed by a combining accent and takes 8. A filesystem that compares
    // names byte by byte keeps them as two files.
    const std::string composed = "d\xC3\xA9j\xC3\xA0";
    const std::string decomposed = "de\xCC\x81ja\xCC\x80";
    Put(At(composed), "one");
    Put(At(decomposed), "two");
    const FSPathContext one = Context(composed);
    const FSPathContext two = Context(decomposed);
    core_.RunOnThread([&] {
        NewEntryJob first(*controller_, one, kEntryFile, ScanRequest{});
        NewEntryJob second(*controller_, two, kEntryFile, ScanRequest{});
        EXPECT_TRUE(first.GetLockPath().Equals(PathVector(composed, '/')));
        EXPECT_TRUE(second.GetLockPath().Equals(first.GetLockPath()));
        // Without the folder's normalisation they are two entries of their own.
        settings_->Set<bool>(TS_normalize_unicode_paths, false);
        NewEntryJob apart(*controller_, two, kEntryFile, ScanRequest{});
        EXPECT_TRUE(apart.GetLockPath().Equals(PathVector(decomposed, '/')));
    });
}

TEST_F(NewEntryJobTest, PathsThatMustNotBecomeEntriesAreSkipped) {
    Put(At("doc.txt.vtls"), "placeholder");
    Put(At("plain"), "x");
    // The record stands for a scan that was stopped before its queued job got to run.
    auto cancelled = std::make_shared<ScanHistoryRecord>();
    cancelled->status = ScanHistoryRecord::kInterrupted;
    ScanRequest cancelled_scan;
    cancelled_scan.record = cancelled;
    // Each row has one reason to be skipped: the first its name, with default options, the second
    // its interrupted scan, with an ordinary name.
    const struct {
        const char* path;
        ScanRequest options;
    } rows[] = {
        {"doc.txt.vtls", ScanRequest{}},
        {"plain", cancelled_scan},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        Outcome outcome;
        RunNew(Context(row.path), kEntryFile, outcome, row.options);
        // The lists are not cleared between the rows because they must stay empty throughout.
        // Unlike after a disk race, a skipped path is not handed back for another scan either.
        EXPECT_TRUE(roles_.changes.new_entries.empty());
        EXPECT_TRUE(roles_.scans.scanned_paths.empty());
    }
}

TEST_F(NewEntryJobTest, ADiskRaceIsScannedAgainInsteadOfAborting) {
    // The folder is made on disk and gets no AddEntry, so its child is a real file whose parent
    // the tree does not know.
    ASSERT_EQ(mkdir(At("gone").c_str(), 0755), 0);
    Put(At("gone/child"), "x");
    Put(At("odd"), "x");
    const struct {
        const char* path;
        int32_t type;
    } rows[] = {
        {"gone/child", kEntryFile},  // the parent folder has no entry
        {"odd", kEntryNone},         // the path's kind could not be told
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        roles_.scans.scanned_paths.clear();
        Outcome outcome;
        RunNew(Context(row.path), row.type, outcome);
        EXPECT_TRUE(roles_.changes.new_entries.empty());
        // One rescan and no entry: the job gives the path back by its absolute name and leaves the
        // decision to the next scan.
        ASSERT_EQ(roles_.scans.scanned_paths.size(), 1u);
        EXPECT_EQ(roles_.scans.scanned_paths[0], At(row.path));
    }
}

TEST_F(NewEntryJobTest, AFileThatChangesWhileItIsReadIsScannedAgainUnmarked) {
    // Large files are read in chunks hashed on the pool, small ones in one
    // call hashed at once: a change is found either way.
    for (const uint64_t size : {5 * kMiB, uint64_t{10240}}) {
        SCOPED_TRACE(size);
        ExpectChangesFound(hashref::RandomData(size, 3));
    }
}

void NewEntryJobTest::ExpectChangesFound(const std::string& data) {
    // The rows differ in what gives the change away: the size in the first three, the modification
    // time and the content in "rewritten", and the identity of the file in "replaced". Losing a
    // single byte is a case of its own because the read goes well almost to the end.
    const struct {
        const char* what;
        std::function<void(const std::string&)> change;
    } rows[] = {
        {"shrinks", [&](const std::string& p) { truncate(p.c_str(), 1000); }},
        {"shrinks by a byte",
         [&](const std::string& p) { truncate(p.c_str(), static_cast<off_t>(data.size() - 1)); }},
        {"grows", [&](const std::string& p) { Put(p, data + "more"); }},
        {"rewritten",
         [&](const std::string& p) {
             std::string other = data;
             // One flipped bit keeps the size, so the size alone cannot reveal this change.
             other[10] ^= 1;
             Put(p, other);
             // A rewrite soon after the first write could end up with the same timestamp. The
             // fixed time, 1000000 seconds after the epoch, makes sure that it differs from the
             // listed one.
             struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
             utimensat(AT_FDCWD, p.c_str(), times, 0);
         }},
        {"replaced",
         [&](const std::string& p) {
             Put(p + ".new", data);
             struct stat before {};
             // The old file's time is read before the rename, which takes that file away. It is
             // then given to the new file, so that content, size and modification time all match
             // and just the file behind the name is another.
             stat(p.c_str(), &before);
             rename((p + ".new").c_str(), p.c_str());
             struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
             utimensat(AT_FDCWD, p.c_str(), times, 0);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        core_.RunOnThread([&] { controller_->MakeTree(&hashes_, folder_.path()); });
        roles_.changes.new_entries.clear();
        roles_.scans.scanned_paths.clear();
        roles_.disk.fs_error_calls.clear();
        Put(At("moving"), data);
        // Two contexts are needed. The first is taken while the tree is still empty and supplies
        // the listing; the second is taken after AddEntry, so that it carries the entry, and is
        // then given the first one's listing.
        const FSPathContext before = Context("moving");
        AddEntry(SyncFileEntry(*controller_->key, PathVector("moving", '/'), folder_.path(),
                               ByteVector(20, 1), 160, static_cast<int64_t>(data.size()),
                               kEntryFile));
        FSPathContext context = Context("moving");
        context.info = before.info;
        // The change lands between the listing and the reading.
        row.change(At("moving"));
        Outcome outcome;
        RunNew(context, kEntryFile, outcome);
        EXPECT_NE(outcome.error_code, 0u);
        EXPECT_TRUE(outcome.changed);
        EXPECT_TRUE(roles_.changes.new_entries.empty());
        ASSERT_EQ(roles_.scans.scanned_paths.size(), 1u);
        // Calls that clear a mark or carry no bits are allowed. What must not happen is an error
        // being set on the entry: a file in motion is no broken file.
        for (const auto& call : roles_.disk.fs_error_calls) EXPECT_FALSE(call.on && call.bits);
    }
}

TEST_F(NewEntryJobTest, AFileThatCannotBeReadIsMarkedOnItsEntryAndScannedAgain) {
    const std::string data = hashref::RandomData(1000, 4);
    const struct {
        const char* what;
        // Each change leaves the path without a regular file: nothing at all, a folder, or a link.
        std::function<void(const std::string&)> change;
    } rows[] = {
        {"vanished", [](const std::string& p) { unlink(p.c_str()); }},
        {"became a folder",
         [](const std::string& p) {
             unlink(p.c_str());
             mkdir(p.c_str(), 0755);
         }},
        {"became a link",
         [](const std::string& p) {
             unlink(p.c_str());
             // The link leads out of the folder, so a job that followed it would read content that
             // was never listed.
             symlink("/etc/hostname", p.c_str());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        core_.RunOnThread([&] { controller_->MakeTree(&hashes_, folder_.path()); });
        roles_.changes.new_entries.clear();
        roles_.scans.scanned_paths.clear();
        roles_.disk.fs_error_calls.clear();
        const std::string path = At("item");
        Put(path, data);
        AddEntry(SyncFileEntry(*controller_->key, PathVector("item", '/'), folder_.path(),
                               ByteVector(20, 1), 1, static_cast<int64_t>(data.size()),
                               kEntryFile));
        // Taken after the entry was added and before the change, so the job holds both the entry
        // and a listing of the regular file that used to be there.
        const FSPathContext context = Context("item");
        row.change(path);
        Outcome outcome;
        RunNew(context, kEntryFile, outcome);
        EXPECT_NE(outcome.error_code, 0u);
        EXPECT_TRUE(roles_.changes.new_entries.empty());
        ASSERT_EQ(roles_.scans.scanned_paths.size(), 1u);
        EXPECT_EQ(roles_.scans.scanned_paths[0], path);
        // One of the two calls removes whatever the row left, a folder or a link; after "vanished"
        // both fail and that is ignored. Without this the next Put would meet a folder, or write
        // through the link.
        rmdir(path.c_str());
        unlink(path.c_str());
    }
}

// Root reads every file: the job runs in a child that has given up root.
TEST_F(NewEntryJobTest, AnUnreadableFileGetsItsErrorOnTheEntry) {
    // In this style the child starts the test program again and runs this test from its beginning,
    // instead of forking a process in which the core's threads are missing. The child therefore
    // has its own fixture, threads and folder.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [this] {
        const std::string path = At("secret");
        Put(path, "not for everyone");
        chmod(path.c_str(), 0);
        chmod(folder_.path().c_str(), 0755);
        AddEntry(SyncFileEntry(*controller_->key, PathVector("secret", '/'), folder_.path(),
                               ByteVector(20, 1), 1, 16, kEntryFile));
        const FSPathContext context = Context("secret");
        // The child ends without the fixture's teardown: its folder is handed
        // to the user it becomes, which removes it below.
        if (geteuid() == 0 &&
            (chown(folder_.path().c_str(), 65534, 65534) != 0 ||
             chown(path.c_str(), 65534, 65534) != 0 || setresgid(65534, 65534, 65534) != 0 ||
             setresuid(65534, 65534, 65534) != 0)) {
            // The chain above stops at its first failure. Ownership is handed over first, while
            // the process is still root, then the group and last the user, since without root the
            // ids can no longer be changed. glibc applies the new ids to all threads of the
            // process, so the threads that open the file lose root too. Code 3 means a failure
            // here, code 4 below a folder that could not be removed.
            _exit(3);
        }
        Outcome outcome;
        RunNew(context, kEntryFile, outcome);
        uint32_t bits = 0;
        core_.RunOnThread([&] {
            bits = controller_->FindEntryByPathVector(PathVector("secret", '/'))->GetFSErrorType();
        });
        // The parent shares no memory with the child, so the results travel as text on stderr,
        // where EXPECT_EXIT matches them against its pattern.
        fprintf(stderr, "code=%u bits=%u scans=%zu entries=%zu\n", outcome.error_code, bits,
                roles_.scans.scanned_paths.size(), roles_.changes.new_entries.size());
        // _exit runs no destructors, so the folder has to be removed by hand before it.
        _exit(folder_.Remove() ? 0 : 4);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "code=13 bits=2 scans=1 entries=0");
}

TEST_F(NewEntryJobTest, EntryTimes) {
    const std::shared_ptr<FolderKey> key = controller_->key;
    // Taken once, so that the table's times keep fixed distances from each other while the clock
    // moves on.
    const int64_t now = GetCachedWallSeconds();
    const int64_t past = now - 1000;
    SyncFileEntry mine(*key, PathVector("m", '/'), folder_.path(), kEntryFile);
    mine.SetOwner(*key);
    mine.SetTime(past);
    SyncFileEntry theirs(*key, PathVector("t", '/'), folder_.path(), kEntryFile);
    theirs.SetOwnerId(PeerID::Generate(), *key);
    theirs.SetTime(past);
    // Its version lies 50 seconds in the future. A version that replaces it has to be later still,
    // so the row expects now + 51 and not the current time.
    SyncFileEntry ahead(*key, PathVector("a", '/'), folder_.path(), kEntryFile);
    ahead.SetOwnerId(PeerID::Generate(), *key);
    ahead.SetTime(now + 50);
    const std::shared_ptr<FolderKey> reader =
        entrytest::KeyOf(SyncSecret::Create(SyncSecret::GenerateA())->GetReadOnlySecretText());
    // With an entry of one's own at now - 1000, a disk time 5 seconds later is taken over, an
    // equal one is kept, and one 5 seconds earlier gives now. With another peer's entry an equal
    // time gives now as well; an earlier one is kept if the scan is periodic, unless the file is
    // prioritized, which leads back to now.
    const struct {
        const char* what;
        const FolderKey* key;
        const SyncFileEntry* existing;
        int64_t mtime;
        bool prioritized, periodic;
        int64_t expected;
    } rows[] = {
        {"new, no mtime", key.get(), nullptr, -1, false, false, now},
        {"new, future mtime", key.get(), nullptr, now + 99, false, false, now},
        {"new, older mtime", key.get(), nullptr, past - 5, false, false, past - 5},
        {"new, may not write", reader.get(), nullptr, past - 5, false, false, now},
        {"other's newer version", key.get(), &ahead, -1, false, false, now + 51},
        {"newer than mine", key.get(), &mine, past + 5, false, false, past + 5},
        {"older than mine", key.get(), &mine, past - 5, false, false, now},
        {"same as mine", key.get(), &mine, past, false, false, past},
        {"same as theirs", key.get(), &theirs, past, false, false, now},
        {"older than theirs, periodic", key.get(), &theirs, past - 5, false, true, past - 5},
        {"older than theirs, prioritized", key.get(), &theirs, past - 5, true, true, now},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The clock may tick between the rows: allow the current second.
        const int64_t time = CalcNewEntryTime(*row.key, row.existing, row.mtime, row.prioritized,
                                              row.periodic, controller_->GetLogKey());
        if (row.expected == now) {
            EXPECT_GE(time, now);
        } else {
            EXPECT_EQ(time, row.expected);
        }
        // 51 is the largest distance from now that a row expects. The bound also limits the rows
        // that above need only be no earlier than now.
        EXPECT_LE(time, GetCachedWallSeconds() + 51);
    }
}

TEST_F(NewEntryJobTest, SpeedText) {
    // Both limits are exclusive: 100 MiB gives no speed and one byte more does, 1000 ms gives none
    // and 1001 ms does. The size is cut to whole MiB first: 300 MiB less one byte counts as 299,
    // and 299 / 3 s is 99.67. In the same way 100 MiB in 1001 ms is 99.90.
    const struct {
        uint64_t size;
        uint32_t ms;
        const char* expected;
    } rows[] = {
        {104857600, 5000, "<unknown>"},   // 100 MiB itself
        {200 * kMiB, 1000, "<unknown>"},  // a second or less
        {200 * kMiB, 2000, "100.00 MB/s"},
        {100 * kMiB + 1, 1001, "99.90 MB/s"},  // whole MiB only
        {300 * kMiB - 1, 3000, "99.67 MB/s"},
    };
    for (const auto& row : rows) EXPECT_EQ(FormatHashSpeed(row.size, row.ms), row.expected);
}

TEST_F(NewEntryJobTest, ADecomposedNameEntersTheTreePrecomposed) {
    // The letter e and its combining accent take 3 bytes here; the precomposed letter below takes
    // 2.
    const std::string decomposed = "cafe\xCC\x81.txt";
    const std::string precomposed = "caf\xC3\xA9.txt";
    Put(At(decomposed), "x");
    for (const bool normalize : {true, false}) {
        SCOPED_TRACE(normalize);
        roles_.changes.new_entries.clear();
        settings_->Set<bool>(TS_normalize_unicode_paths, normalize);
        Outcome outcome;
        RunNew(Context(decomposed), kEntryFile, outcome);
        ASSERT_EQ(roles_.changes.new_entries.size(), 1u);
        const SyncFileEntry& entry = *roles_.changes.new_entries[0];
        EXPECT_EQ(entry.GetName(), normalize ? precomposed : decomposed);
        // The name on disk stays decomposed in both rounds. The file has to be opened under the
        // bytes the filesystem knows, whatever name the tree uses.
        EXPECT_EQ(entry.GetNameOnDisk(), decomposed);
    }
}

TEST_F(NewEntryJobTest, FoldersLinksAndEmptyFilesAreNotRead) {
    ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
    // The folder holds nothing called "target", so the link leads nowhere. Its text has to come
    // from the link itself and not from a file behind it.
    ASSERT_EQ(symlink("target", At("link").c_str()), 0);
    Put(At("empty"), "");
    const struct {
        const char* path;
        int32_t type;
    } rows[] = {{"dir", kEntryFolder}, {"link", kEntrySymlink}, {"empty", kEntryEmptyFile}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        roles_.changes.new_entries.clear();
        Outcome outcome;
        RunNew(Context(row.path), row.type, outcome);
        EXPECT_FALSE(outcome.hashed);
        ASSERT_EQ(roles_.changes.new_entries.size(), 1u);
        const SyncFileEntry& entry = *roles_.changes.new_entries[0];
        EXPECT_EQ(entry.GetType(), row.type);
        // The signature has to hold although no content was hashed for these types.
        EXPECT_TRUE(controller_->key->VerifyFileSignature(entry));
        if (row.type == kEntrySymlink) {
            EXPECT_EQ(entry.GetLinkContent(), "target");
        }
    }
}

// Holds one worker of the pool until its gate opens.
class HoldingJob : public Worker::Job {
public:
    HoldingJob(gates::Gate& gate, int32_t worker) : gate_(gate), worker_(worker) {}
    bool Run() override {
        // Blocks the worker's thread itself, so no other job can run on that worker until the test
        // opens the gate.
        gate_.Wait();
        return true;
    }
    void Complete() override {}
    // Names the worker this job is meant for. Without it one worker could be given several of
    // these jobs while another stayed free.
    int32_t GetWorkerIndex() const override { return worker_; }

private:
    gates::Gate& gate_;
    const int32_t worker_;
};

// Counts the disk steps of the job.
class StepCountingJob : public Watched<NewEntryJob> {
public:
    template <class... Args>
    explicit StepCountingJob(std::atomic<int>& steps, Outcome& outcome, Args&&... args)
        : Watched<NewEntryJob>(outcome, std::forward<Args>(args)...), steps_(steps) {}
    int32_t PerformDiskStep(EntryJobController& controller) override {
        // Counted before the step does its work, so a test that sees an effect of the step also
        // sees it in the count. Atomic, because the test reads it from its own thread.
        ++steps_;
        return NewEntryJob::PerformDiskStep(controller);
    }

private:
    std::atomic<int>& steps_;
};

TEST_F(NewEntryJobTest, AReadFileWaitsForItsHashJobsWithoutSpinning) {
    // Large enough to be hashed on the pool and not by the disk step itself; the wait for bytes in
    // use below depends on that.
    const std::string data = hashref::RandomData(300000, 11);
    Put(At("waits.bin"), data);
    // Every worker of the pool held: the chunk read stays unhashed.
    gates::Gate gate;
    const std::shared_ptr<WorkerPool>& pool = core_.Pool();
    // One job for each worker index, queued before the file's job, so that no worker is free when
    // the chunk asks to be hashed.
    for (size_t i = 0; i < pool->GetWorkerCount(); ++i)
        pool->QueueJob(std::make_unique<HoldingJob>(gate, static_cast<int32_t>(i)));
    std::atomic<int> steps{0};
    Outcome outcome;
    const FSPathContext context = Context("waits.bin");
    // Queued directly and not through RunNew, which waits for the job to be gone; with the gate
    // closed that cannot happen.
    core_.RunOnThread([&] {
        controller_->GetJobQueue().QueueEntryJob(std::make_unique<StepCountingJob>(
            steps, outcome, *controller_, context, kEntryFile, ScanRequest{}));
    });
    const std::shared_ptr<TorrentHashController>& budget = roles_.disk.hash_controller;
    // Bytes in use show that a chunk buffer has been taken, and with the workers held it is not
    // given back. The steps counted after this point are those of a job that has to wait.
    ASSERT_TRUE(gates::WaitUntil([&] { return budget->GetBytesInUse() != 0; }));
    const int after_read = steps.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A step that came straight back would have run hundreds of times.
    EXPECT_LE(steps.load() - after_read, 2);
    // The job must still exist: a low step count would prove nothing if it had already given up.
    EXPECT_FALSE(outcome.gone.load());

    // The hash job's completion wakes the step that finishes the file.
    gate.Open();
    ASSERT_TRUE(gates::WaitUntil([&] { return outcome.gone.load(); }));
    core_.RunOnThread([] {});
    EXPECT_EQ(outcome.error_code, 0u) << outcome.error_text;
    ASSERT_EQ(roles_.changes.new_entries.size(), 1u);
    const hashref::Expected expected = hashref::Metadata(data, 32768, false);
    EXPECT_EQ(Text(roles_.changes.new_entries[0]->GetFileHash().ToByteVector()),
              expected.info_hash);
    // One more than was allowed with the gate closed, for the step that finishes the file.
    EXPECT_LE(steps.load() - after_read, 3);
}

// A file rewritten on disk while its transfer is loaded: that transfer
// serves the old bytes and goes before the new version is taken in, so that
// peers fetch the new content from a new transfer.
TEST_F(NewEntryJobTest, ANewVersionOfAFileStopsItsLoadedTransfer) {
    // 100000 bytes are 3 full pieces of 32768 and one of 1696, which gives the 4 pieces of the
    // entries below.
    const std::string old_data = hashref::RandomData(100000, 3);
    const hashref::Expected old_expected = hashref::Metadata(old_data, 32768, false);
    const ByteVector old_hash(reinterpret_cast<const uint8_t*>(old_expected.info_hash.data()),
                              old_expected.info_hash.size());
    SyncFileEntry* loaded =
        AddEntry(SyncFileEntry(*controller_->key, PathVector("moved.bin", '/'), folder_.path(),
                               old_hash, 4, static_cast<int64_t>(old_data.size()), kEntryFile));
    // The counterpart: the same old hash and the same kind of change, but no transfer is ever
    // loaded for it.
    SyncFileEntry* idle =
        AddEntry(SyncFileEntry(*controller_->key, PathVector("idle.bin", '/'), folder_.path(),
                               old_hash, 4, static_cast<int64_t>(old_data.size()), kEntryFile));
    ASSERT_NE(loaded, nullptr);
    ASSERT_NE(idle, nullptr);
    core_.RunOnThread([&] { roles_.reports.torrents->Load(*loaded); });
    Put(At("moved.bin"), hashref::RandomData(120000, 4));
    Put(At("idle.bin"), hashref::RandomData(120000, 5));

    // RunNew comes back after its job is gone, so the two versions arrive in a fixed order and the
    // one of moved.bin is first in the list.
    Outcome first;
    RunNew(Context("moved.bin"), kEntryFile, first);
    Outcome second;
    RunNew(Context("idle.bin"), kEntryFile, second);

    EXPECT_EQ(first.error_code, 0u) << first.error_text;
    EXPECT_EQ(second.error_code, 0u) << second.error_text;
    ASSERT_EQ(roles_.changes.new_entries.size(), 2u);
    EXPECT_EQ(roles_.changes.new_entries[0]->GetSize(), 120000);
    core_.RunOnThread([&] {
        EXPECT_FALSE(loaded->HasTorrentFile(*roles_.reports.torrents));
        // The list holds the reason once, so the transfer was removed by this job and not a second
        // time by another step.
        EXPECT_EQ(roles_.reports.torrents->ReasonsFor(*loaded),
                  std::vector<std::string>{"NewEntryJob"});
        // Only the file that had one lost a transfer.
        EXPECT_EQ(roles_.reports.torrents->removed.size(), 1u);
    });
}

TEST_F(NewEntryJobTest, RecalculatedMetadataResetsPiecesOnlyWhenTheContentChanged) {
    const std::string data = hashref::RandomData(100000, 9);
    const hashref::Expected expected = hashref::Metadata(data, 32768, false);
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed);
        core_.RunOnThread([&] { controller_->MakeTree(&hashes_, folder_.path()); });
        roles_.reports.changed_entries.clear();
        roles_.scans.scanned_paths.clear();
        Put(At("kept"), data);
        ByteVector hash(reinterpret_cast<const uint8_t*>(expected.info_hash.data()),
                        expected.info_hash.size());
        // The file stays the same in both rounds; one flipped bit in the recorded hash makes its
        // content look changed.
        if (changed) hash[0] ^= 1;
        SyncFileEntry* entry =
            AddEntry(SyncFileEntry(*controller_->key, PathVector("kept", '/'), folder_.path(), hash,
                                   4, static_cast<int64_t>(data.size()), kEntryFile));
        ASSERT_NE(entry, nullptr);
        // The entry starts with its 4 pieces held, so that a reset to 0 can be told from a count
        // that was left alone.
        core_.RunOnThread([&] { entry->SetHaveCount(4, -1); });
        Outcome outcome;
        Run(
            [&] {
                // Works on an entry that is already in the tree, which is why the list of new
                // entries stays empty in both rounds.
                return std::make_unique<Watched<CalcMetadataJob>>(outcome, *controller_, *entry);
            },
            outcome);
        EXPECT_EQ(outcome.error_code, 0u) << outcome.error_text;
        EXPECT_TRUE(roles_.changes.new_entries.empty());
        uint32_t have = 0;
        core_.RunOnThread([&] { have = entry->GetHaveCount(); });
        // If the hash agrees, nothing is touched or reported. If it differs, the pieces are reset,
        // the entry is reported once as changed and its path goes to one new scan.
        EXPECT_EQ(have, changed ? 0u : 4u);
        EXPECT_EQ(roles_.reports.changed_entries.size(), changed ? 1u : 0u);
        EXPECT_EQ(roles_.scans.scanned_paths.size(), changed ? 1u : 0u);
    }
}

TEST_F(NewEntryJobTest, AFileFromOutsideTheFolderReportsItsFailureUnlessSkipped) {
    TempFolder outside;
    const std::string path = outside.path() + "/report.txt";
    Put(path, "outside");
    for (const bool skip : {false, true}) {
        SCOPED_TRACE(skip);
        roles_.reports.failures.clear();
        roles_.changes.new_entries.clear();
        // The listing is taken while the file exists and the file is removed right after, so the
        // job starts with valid information and fails when it opens the path.
        auto info = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(path));
        unlink(path.c_str());
        Outcome outcome;
        Run(
            [&] {
                return std::make_unique<Watched<NewEntryWithAbsolutePathJob>>(
                    outcome, *controller_, info, "report.txt", skip);
            },
            outcome);
        EXPECT_NE(outcome.error_code, 0u);
        // Skipping silences the report and not the error: the outcome carries an error code in
        // both rounds.
        ASSERT_EQ(roles_.reports.failures.size(), skip ? 0u : 1u);
        if (!skip) {
            EXPECT_EQ(roles_.reports.failures[0].path, path);
            EXPECT_EQ(roles_.reports.failures[0].error, static_cast<int32_t>(outcome.error_code));
            EXPECT_EQ(roles_.reports.failures[0].text, "can't open file for indexing");
        }
        // Puts the file back for the next round's listing and for the successful run after the
        // loop.
        Put(path, "outside");
    }
    // Indexed: the entry sits at the tree path and keeps where it came from.
    auto info = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(path));
    Outcome outcome;
    Run(
        [&] {
            return std::make_unique<Watched<NewEntryWithAbsolutePathJob>>(outcome, *controller_,
                                                                          info, "in.txt", false);
        },
        outcome);
    EXPECT_EQ(outcome.error_code, 0u) << outcome.error_text;
    ASSERT_EQ(roles_.changes.new_entries.size(), 1u);
    EXPECT_EQ(roles_.changes.new_entries[0]->GetPathVector().ToString(), "in.txt");
    // The path in the tree says nothing about a place outside the folder, so the entry stores the
    // absolute path to find the file again.
    EXPECT_EQ(roles_.changes.new_entries[0]->GetStoredNameOnDisk(), path);
    EXPECT_TRUE(roles_.reports.failures.empty());
}

}  // namespace
}  // namespace new_entry_job_test
