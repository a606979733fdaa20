#include "sync/fs/jobs/post_download_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "sync/fs/handles/entry_location.h"
#include "sync/fs/handles/file_handle.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/keys/hash_provider.h"
#include "sync/torrent/null_torrent_file.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/env.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/path_queries.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/support/gates.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr int64_t kOldTime = 1600000000;
constexpr int64_t kNewTime = 1650000000;

void PostDownloadJobWriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string PostDownloadJobReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int64_t MTimeOf(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mtim.tv_sec : -1;
}

// A transfer that holds all the data: in the entry's temporary file, where a
// transfer writes it, or in memory.
class FakeTransfer final : public FinishedTransfer {
public:
    std::string GetTempPath() const override { return temp_path; }
    const ByteVector* GetMemoryData() const override { return in_memory ? &memory : nullptr; }
    void HoldForPostDownload() override { ++holds; }
    void ReleaseFromPostDownload() override { --holds; }
    bool HasFileError() const override { return file_error_kind != 0; }
    void SetFileError(int32_t kind, int32_t code) override {
        file_error_kind = kind;
        file_error_code = code;
    }
    void SetLastErrorCode(int32_t code) override { last_error = code; }
    const SyncFileEntry* GetEntry() const override { return entry.get(); }
    bool HasOpenHandle() const override { return store_open.load(); }
    std::shared_ptr<SyncHandle> OpenStoredFile(int32_t* error) override {
        if (!store_file && error) *error = ENOENT;
        return store_file;
    }
    void CloseStoredHandle() override { store_open = false; }

    // The transfer's copy of the entry; null: none.
    std::unique_ptr<SyncFileEntry> entry;
    // The store of a transfer that wrote the file in place.
    std::atomic<bool> store_open{false};
    std::shared_ptr<SyncHandle> store_file;
    std::string temp_path;
    ByteVector memory;
    bool in_memory = false;
    std::atomic<int> holds{0};
    int32_t file_error_kind = 0, file_error_code = 0, last_error = -1;
};

struct PostDownloadJobOutcome {
    bool succeeded = false;
    int32_t error = 0;
    bool stored_as_file = false;
};

// Tells how it ended when it is gone.
template <class Job>
class PostDownloadWatched final : public Job {
public:
    PostDownloadWatched(const SyncFileEntry& entry, PostDownloadJobOutcome& outcome,
                        std::atomic<bool>& gone)
        : Job(entry), outcome_(outcome), gone_(gone) {}
    ~PostDownloadWatched() override {
        outcome_.succeeded = this->IsSucceeded();
        outcome_.error = this->GetErrorCode();
        if constexpr (std::is_same_v<Job, FixSuffixOnStreamJob>) {
            outcome_.stored_as_file = this->IsStoredAsFile();
        }
        gone_ = true;
    }

private:
    PostDownloadJobOutcome& outcome_;
    std::atomic<bool>& gone_;
};

class PostDownloadJobTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        std::filesystem::create_directories(prefs_);
        std::filesystem::create_directories(outside_);
        registration_ = RegisterFolderRoot(root_);
        ASSERT_NE(registration_, nullptr);
        controller_->key = entrytest::KeyOf(SyncSecret::GenerateA());
        controller_->MakeTree(&hashes_, root_);
        controller_->root = registration_->GetRoot();
        disk_.prefs_path = prefs_;
        UseTrash(true);
        transfer_->temp_path = std::string();
    }
    void TearDown() override {
        core_.RunOnThread([&] { controller_->tree.reset(); });
    }

    void UseTrash(bool enabled) {
        auto trash = std::make_shared<SyncTrashFolder>(root_, enabled, 1);
        trash->SetPath(prefs_, nullptr);
        disk_.trash = trash;
    }
    // A file entry of the new version (its record describes `recorded`, the
    // version the tree last saw on disk; empty: none).
    SyncFileEntry* AddFile(const std::string& path, const std::string& data,
                           const std::string& recorded, int32_t perm = 0644) {
        SyncFileEntry* entry = nullptr;
        core_.RunOnThread([&] {
            entry = controller_->tree->Insert(
                SyncFileEntry(*controller_->key, PathVector(path, '/'), root_, kEntryFile));
            entry->SetSize(static_cast<int64_t>(data.size()));
            entry->SetMTime(kNewTime);
            entry->SetPerm(perm);
            entry->SetDownloading(true);
            if (!recorded.empty()) {
                entry->SetPVInfo(SyncFileEntry::PVInfo(
                    kEntryFile, static_cast<int64_t>(recorded.size()), kOldTime));
            }
        });
        return entry;
    }
    // The stream "tag" of a synced "doc.txt", its content hash made of `fill`.
    SyncFileEntry* AddOwnedStream(uint8_t fill) {
        PostDownloadJobWriteFile(At("doc.txt"), "doc");
        if (!AddFile("doc.txt", "doc", "doc")) return nullptr;
        SyncFileEntry* stream = nullptr;
        OnThread([&] {
            stream = controller_->tree->Insert(SyncFileEntry(
                *controller_->key, PathVector("doc.txt/tag", '/'), root_, kEntryStream));
            FileHash hash;
            hash.Assign(ByteVector(FileHash::kSha1Size, fill));
            stream->SetFileHash(hash);
        });
        return stream;
    }
    // Writes the data where the transfer of the entry leaves it.
    void Download(const SyncFileEntry& entry, const std::string& data) {
        transfer_->temp_path = entry.GetTempPath('/', ".sync");
        PostDownloadJobWriteFile(transfer_->temp_path, data);
    }
    std::string At(const std::string& relative) const { return root_ + "/" + relative; }

    template <class Job>
    PostDownloadJobOutcome Run(SyncFileEntry* entry) {
        PostDownloadJobOutcome outcome;
        std::atomic<bool> gone{false};
        auto job = std::make_unique<PostDownloadWatched<Job>>(*entry, outcome, gone);
        job->SetTorrent(transfer_);
        EXPECT_EQ(transfer_->holds.load(), 1);
        auto holder = std::make_shared<std::unique_ptr<FilesControllerJob>>(std::move(job));
        core_.RunOnThread([&] { controller_->GetJobQueue().QueueEntryJob(std::move(*holder)); });
        EXPECT_TRUE(gates::WaitUntil([&] { return gone.load(); }));
        // The job's own part lets go of the transfer after the watcher's
        // destructor has run.
        EXPECT_TRUE(gates::WaitUntil([&] { return transfer_->holds.load() == 0; }));
        return outcome;
    }
    template <class Check>
    void OnThread(Check check) {
        core_.RunOnThread(check);
    }

    TempFolder folder_;
    const std::string root_ = folder_.Path("folder");
    const std::string prefs_ = root_ + "/.sync";
    const std::string trash_ = prefs_ + "/Archive";
    const std::string outside_ = folder_.Path("outside");
    std::unique_ptr<FolderRootRegistration> registration_;
    std::shared_ptr<FakeTransfer> transfer_ = std::make_shared<FakeTransfer>();
    JobTestCore core_{2};
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    FakeFolderPolicy& policy_ = controller_->Make<FakeFolderPolicy>();
    FakeStoreTraits& store_ = controller_->Make<FakeStoreTraits>();
    FakeFolderDisk& disk_ = controller_->Make<FakeFolderDisk>();
    FakeJobReports& reports_ = controller_->Make<FakeJobReports>();
    HashProvider hashes_;
};

TEST_F(PostDownloadJobTest, ADownloadReplacesTheFileAndTheOlderVersionGoesToTheTrash) {
    const struct {
        const char* name;
        bool trash;
        int64_t max_versioning;
        bool old_in_trash;
    } rows[] = {
        {"kept", true, int64_t{1} << 20, true},
        // Held in the trash until the new file is in place, then deleted.
        {"too-large", true, 2, false},
        {"trash-off", false, int64_t{1} << 20, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = std::string(row.name) + ".txt";
        UseTrash(row.trash);
        policy_.max_versioning_size = row.max_versioning;
        PostDownloadJobWriteFile(At(name), "old");
        SyncFileEntry* entry = AddFile(name, "new!", "old");
        ASSERT_NE(entry, nullptr);
        utimbuf old_times{kOldTime, kOldTime};
        ASSERT_EQ(utime(At(name).c_str(), &old_times), 0);
        Download(*entry, "new!");

        const PostDownloadJobOutcome outcome = Run<FixSuffixOnFileJob>(entry);
        EXPECT_TRUE(outcome.succeeded);
        EXPECT_EQ(outcome.error, 0);
        EXPECT_EQ(PostDownloadJobReadFile(At(name)), "new!");
        EXPECT_EQ(MTimeOf(At(name)), kNewTime);
        EXPECT_TRUE(IsPathMissing(transfer_->temp_path));
        EXPECT_EQ(!IsPathMissing(trash_ + "/" + name), row.old_in_trash);
        if (row.old_in_trash) {
            EXPECT_EQ(PostDownloadJobReadFile(trash_ + "/" + name), "old");
        }
        OnThread([&] {
            EXPECT_FALSE(entry->HasFlag(SyncFileEntry::kDownloading));
            EXPECT_FALSE(entry->HasFlag(SyncFileEntry::kDlFailed));
            // The record now describes the new file.
            EXPECT_EQ(entry->GetPVInfo().size, 4);
            EXPECT_EQ(entry->GetPVInfo().mtime, kNewTime);
            ASSERT_FALSE(reports_.finished.empty());
            EXPECT_TRUE(reports_.finished.back());
        });
    }
}

TEST_F(PostDownloadJobTest, ANewFileGetsTheEntrysTimeAndExecutableBitButNeverMore) {
    // A peer asking for setuid and world-writable gets neither.
    SyncFileEntry* entry = AddFile("tool", "#!/bin/sh\n", "", 04777);
    ASSERT_NE(entry, nullptr);
    Download(*entry, "#!/bin/sh\n");

    const PostDownloadJobOutcome outcome = Run<FixSuffixOnFileJob>(entry);
    ASSERT_TRUE(outcome.succeeded);
    struct stat status {};
    ASSERT_EQ(stat(At("tool").c_str(), &status), 0);
    EXPECT_NE(status.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(status.st_mode & (S_ISUID | S_ISGID | S_IWOTH), 0u);
    EXPECT_EQ(status.st_mtim.tv_sec, kNewTime);
    EXPECT_EQ(transfer_->last_error, 0);
}

// The file made here keeps the creation time this disk gave it, which cannot
// be set. Its entry expects that one from now on: expecting the peer's, the
// next event on the file would make it a local change, a version newer than
// the peer's own next edit, which it would then replace.
TEST_F(PostDownloadJobTest, TheFileMadeHereIsExpectedWithTheCreationTimeTheDiskGaveIt) {
    SyncFileEntry* entry = AddFile("made.txt", "bytes", "");
    ASSERT_NE(entry, nullptr);
    OnThread([&] {
        entry->SetTotalPieces(1);
        entry->SetCTime(kOldTime);  // the peer's, long before this file
    });
    Download(*entry, "bytes");

    const PostDownloadJobOutcome outcome = Run<FixSuffixOnFileJob>(entry);
    ASSERT_TRUE(outcome.succeeded);
    const SyncFileInfo made(At("made.txt"), 0);
    ASSERT_TRUE(made.Exists());
    ASSERT_NE(made.GetCreationTime(), kOldTime);
    OnThread([&] {
        // As the files controller leaves a finished download: its record of
        // the disk dropped, the entry's own fields to compare with.
        entry->OnDownloadFinished();
        entry->ResetPVInfo();
        ASSERT_TRUE(entry->IsDownloaded(true));
        EXPECT_EQ(entry->GetCTime(), kOldTime);
        EXPECT_EQ(entry->GetRealCTime(), made.GetCreationTime());
        const SyncFileEntry::DiskCompareOptions options;
        EXPECT_FALSE(entry->CheckUpdatedOnDisk(made, *controller_->key, options));
    });
    // A real edit is still one.
    PostDownloadJobWriteFile(At("made.txt"), "other bytes");
    OnThread([&] {
        const SyncFileEntry::DiskCompareOptions options;
        EXPECT_TRUE(
            entry->CheckUpdatedOnDisk(SyncFileInfo(At("made.txt"), 0), *controller_->key, options));
    });
}

TEST_F(PostDownloadJobTest, AFileChangedOnThisDeviceDuringTheDownloadWins) {
    const struct {
        const char* name;
        const char* recorded;  // what the tree last saw; "" none
        bool indexable;
        bool overwrite;
        bool local_wins;
    } rows[] = {
        {"edited", "old", true, false, true},
        // A file the tree never knew: the local file wins as well.
        {"untracked", "", true, false, true},
        // One the scanner does not index is replaced (and kept in the trash).
        {"unindexable", "", false, false, false},
        // A folder that overwrites local changes replaces it too.
        {"overwritten", "old", true, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = std::string(row.name) + ".txt";
        policy_.indexable = row.indexable;
        policy_.overwrite = row.overwrite;
        PostDownloadJobWriteFile(At(name), "edited here");
        SyncFileEntry* entry = AddFile(name, "new!", row.recorded);
        ASSERT_NE(entry, nullptr);
        Download(*entry, "new!");

        const PostDownloadJobOutcome outcome = Run<FixSuffixOnFileJob>(entry);
        EXPECT_EQ(outcome.succeeded, !row.local_wins);
        if (row.local_wins) {
            EXPECT_EQ(outcome.error, 0);
            EXPECT_EQ(PostDownloadJobReadFile(At(name)), "edited here");
            EXPECT_EQ(PostDownloadJobReadFile(transfer_->temp_path), "new!");
            EXPECT_TRUE(IsPathMissing(trash_ + "/" + name));
            OnThread([&] { EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kDownloading)); });
        } else {
            EXPECT_EQ(PostDownloadJobReadFile(At(name)), "new!");
            EXPECT_EQ(PostDownloadJobReadFile(trash_ + "/" + name), "edited here");
        }
    }
}

TEST_F(PostDownloadJobTest, WhenTheNewFileCannotTakeThePathTheOldVersionStays) {
    PostDownloadJobWriteFile(At("a.txt"), "old");
    utimbuf old_times{kOldTime, kOldTime};
    ASSERT_EQ(utime(At("a.txt").c_str(), &old_times), 0);
    SyncFileEntry* entry = AddFile("a.txt", "new!", "old");
    ASSERT_NE(entry, nullptr);
    // A folder where the data should be: the rename over the file fails.
    transfer_->temp_path = entry->GetTempPath('/', ".sync");
    std::filesystem::create_directories(transfer_->temp_path);

    const PostDownloadJobOutcome outcome = Run<FixSuffixOnFileJob>(entry);
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_NE(outcome.error, 0);
    EXPECT_EQ(PostDownloadJobReadFile(At("a.txt")), "old");
    // The trash holds no copy of a version that never left.
    EXPECT_TRUE(IsPathMissing(trash_ + "/a.txt"));
    EXPECT_EQ(transfer_->file_error_kind, FinishedTransfer::kFinishFileError);
    EXPECT_EQ(transfer_->file_error_code, outcome.error);
    OnThread([&] {
        EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kDlFailed));
        // Nothing went missing: the record still describes the old file.
        EXPECT_EQ(entry->GetPVInfo().size, 3);
        ASSERT_FALSE(reports_.finished.empty());
        EXPECT_FALSE(reports_.finished.back());
    });
}

TEST_F(PostDownloadJobTest, WhatIsNoRegularFileAtThePathIsLeftAlone) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        bool (*still)(const struct stat&);
    } rows[] = {
        {"fifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
         [](const struct stat& s) { return S_ISFIFO(s.st_mode); }},
        {"folder", [](const std::string& path) { std::filesystem::create_directories(path); },
         [](const struct stat& s) { return S_ISDIR(s.st_mode); }},
        {"link",
         [this](const std::string& path) {
             PostDownloadJobWriteFile(outside_ + "/target", "outside");
             ASSERT_EQ(symlink((outside_ + "/target").c_str(), path.c_str()), 0);
         },
         [](const struct stat& s) { return S_ISLNK(s.st_mode); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.make(At(row.name));
        SyncFileEntry* entry = AddFile(row.name, "new!", "");
        ASSERT_NE(entry, nullptr);
        Download(*entry, "new!");

        const PostDownloadJobOutcome outcome = Run<FixSuffixOnFileJob>(entry);
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_NE(outcome.error, 0);
        struct stat status {};
        ASSERT_EQ(lstat(At(row.name).c_str(), &status), 0);
        EXPECT_TRUE(row.still(status));
        OnThread([&] { EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kDlFailed)); });
    }
    EXPECT_EQ(PostDownloadJobReadFile(outside_ + "/target"), "outside");
}

TEST_F(PostDownloadJobTest, NoPathLeadsThroughALinkOutOfTheFolder) {
    ASSERT_EQ(symlink(outside_.c_str(), At("sub").c_str()), 0);
    OnThread([&] {
        controller_->tree->Insert(
            SyncFileEntry(*controller_->key, PathVector("sub", '/'), root_, kEntryFolder));
    });
    SyncFileEntry* entry = AddFile("sub/a.txt", "new!", "");
    ASSERT_NE(entry, nullptr);
    Download(*entry, "new!");

    const PostDownloadJobOutcome outcome = Run<FixSuffixOnFileJob>(entry);
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_NE(outcome.error, 0);
    EXPECT_TRUE(IsPathMissing(outside_ + "/a.txt"));
}

TEST_F(PostDownloadJobTest, AFileHeldInMemoryIsWrittenIntoAFileOfItsOwn) {
    transfer_->in_memory = true;
    const std::string data = "in memory";
    transfer_->memory.assign(data.begin(), data.end());
    const struct {
        const char* name;
        const char* existing;  // "" nothing at the path
        const char* recorded;
        const char* result;
    } rows[] = {
        {"fresh", "", "", "in memory"},
        {"replaced", "old", "old", "in memory"},
        // An untracked local file is never archived unchecked: it wins.
        {"untracked", "mine", "", "mine"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = std::string(row.name) + ".txt";
        if (*row.existing) {
            PostDownloadJobWriteFile(At(name), row.existing);
            utimbuf old_times{kOldTime, kOldTime};
            ASSERT_EQ(utime(At(name).c_str(), &old_times), 0);
        }
        SyncFileEntry* entry = AddFile(name, data, row.recorded);
        ASSERT_NE(entry, nullptr);

        const PostDownloadJobOutcome outcome = Run<DirectPostDownloadJob>(entry);
        EXPECT_EQ(outcome.succeeded, std::string(row.result) == data);
        EXPECT_EQ(PostDownloadJobReadFile(At(name)), row.result);
        // The job's own file never stays behind.
        EXPECT_TRUE(IsPathMissing(entry->GetTempPath('/', ".sync")));
        if (std::string(row.name) == "replaced") {
            EXPECT_EQ(PostDownloadJobReadFile(trash_ + "/" + name), "old");
        }
        OnThread(
            [&] { EXPECT_EQ(entry->HasFlag(SyncFileEntry::kDownloading), !outcome.succeeded); });
    }
}

TEST_F(PostDownloadJobTest, AStreamIsKeptInTheStreamsStoreWhereTheDiskHasNoStreams) {
    SyncFileEntry* stream = AddOwnedStream(0xAB);
    ASSERT_NE(stream, nullptr);
    const std::string store = stream->GetStreamStorePath('/', ".sync");
    // The second time the same content is stored already.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        transfer_->temp_path = prefs_ + "/tag.!sync";
        PostDownloadJobWriteFile(transfer_->temp_path, "blue");
        const PostDownloadJobOutcome outcome = Run<FixSuffixOnStreamJob>(stream);
        EXPECT_TRUE(outcome.succeeded);
        EXPECT_TRUE(outcome.stored_as_file);
        EXPECT_EQ(PostDownloadJobReadFile(store), "blue");
        EXPECT_TRUE(IsPathMissing(transfer_->temp_path));
        OnThread([&] { EXPECT_TRUE(stream->HasFlag(SyncFileEntry::kStreamAsFile)); });
    }
    EXPECT_TRUE(store.find("/.sync/Streams/") != std::string::npos);
}

TEST_F(PostDownloadJobTest, AStreamGoesIntoItsUserAttributeWhereTheDiskHasStreams) {
    PostDownloadJobWriteFile(At("doc.txt"), "doc");
    if (setxattr(At("doc.txt").c_str(), "user.probe", "x", 1, 0) != 0) {
        GTEST_SKIP() << "no user attributes here";
    }
    store_.streams_on_disk = true;
    utimbuf old_times{kOldTime, kOldTime};
    ASSERT_EQ(utime(At("doc.txt").c_str(), &old_times), 0);
    SyncFileEntry* owner = AddFile("doc.txt", "doc", "doc");
    ASSERT_NE(owner, nullptr);
    SyncFileEntry* stream = nullptr;
    OnThread([&] {
        owner->SetMTime(kOldTime);
        // The file's time on disk is not the entry's: the tree keeps the one
        // the file really has.
        owner->SetRMTime(kOldTime + 5);
        owner->SetFlag(SyncFileEntry::kChangedSinceSaved, false);
        stream = controller_->tree->Insert(
            SyncFileEntry(*controller_->key, PathVector("doc.txt/tag", '/'), root_, kEntryStream));
    });
    ASSERT_NE(stream, nullptr);
    transfer_->temp_path = prefs_ + "/tag.!sync";
    PostDownloadJobWriteFile(transfer_->temp_path, "blue");

    const PostDownloadJobOutcome outcome = Run<FixSuffixOnStreamJob>(stream);
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_FALSE(outcome.stored_as_file);
    OnThread([&] {
        // Writing the stream touched the file: its entry is saved again with
        // the time the tree keeps for it.
        EXPECT_TRUE(owner->HasFlag(SyncFileEntry::kChangedSinceSaved));
        EXPECT_EQ(owner->GetRMTime(), kOldTime + 5);
    });
    char value[16] = {};
    ASSERT_EQ(getxattr(At("doc.txt").c_str(), "user.tag", value, sizeof(value)), 4);
    EXPECT_EQ(std::string(value, 4), "blue");
    EXPECT_EQ(PostDownloadJobReadFile(At("doc.txt")), "doc");
    EXPECT_TRUE(IsPathMissing(transfer_->temp_path));

    // The owner changed since the tree saw it: the stream is not written.
    PostDownloadJobWriteFile(transfer_->temp_path, "red");
    PostDownloadJobWriteFile(At("doc.txt"), "doc, edited");
    const PostDownloadJobOutcome changed = Run<FixSuffixOnStreamJob>(stream);
    EXPECT_FALSE(changed.succeeded);
    ASSERT_EQ(getxattr(At("doc.txt").c_str(), "user.tag", value, sizeof(value)), 4);
    EXPECT_EQ(std::string(value, 4), "blue");
    EXPECT_EQ(PostDownloadJobReadFile(At("doc.txt")), "doc, edited");
}

TEST_F(PostDownloadJobTest, TheJobFollowsWhereTheTransferHoldsItsData) {
    SyncFileEntry* file = AddFile("a.txt", "x", "");
    ASSERT_NE(file, nullptr);
    auto in_file = std::make_shared<FakeTransfer>();
    auto in_memory = std::make_shared<FakeTransfer>();
    in_memory->in_memory = true;
    EXPECT_EQ(MakePostDownloadJob(*file, in_file)->GetName(), "FixSuffixOnFileJob");
    EXPECT_EQ(MakePostDownloadJob(*file, in_memory)->GetName(), "DirectPostDownloadJob");
    {
        auto job = MakePostDownloadJob(*file, in_file);
        EXPECT_EQ(in_file->holds.load(), 1);
    }
    EXPECT_EQ(in_file->holds.load(), 0);
    // The transfer of a core without the engine holds no data: nothing lands.
    transfer_.reset();
    PostDownloadJobOutcome outcome;
    std::atomic<bool> gone{false};
    auto job = std::make_unique<PostDownloadWatched<FixSuffixOnFileJob>>(*file, outcome, gone);
    job->SetTorrent(std::make_shared<NullTorrentFile>());
    auto holder = std::make_shared<std::unique_ptr<FilesControllerJob>>(std::move(job));
    core_.RunOnThread([&] { controller_->GetJobQueue().QueueEntryJob(std::move(*holder)); });
    ASSERT_TRUE(gates::WaitUntil([&] { return gone.load(); }));
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_NE(outcome.error, 0);
    EXPECT_TRUE(IsPathMissing(At("a.txt")));
}

// The file put in place is found by its identity on disk; a file that could
// not be put in place keeps the identity it had and has its path checked.
TEST_F(PostDownloadJobTest, TheFileInPlaceTakesTheEntrysIdentityAndAFailureChecksThePath) {
    SyncFileInfo::FileID stale;
    stale.id_high = 7;
    stale.id_low = 9;
    const struct {
        const char* name;
        bool blocked;
    } rows[] = {{"placed.txt", false}, {"blocked.txt", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PostDownloadJobWriteFile(At(row.name), "old");
        utimbuf old_times{kOldTime, kOldTime};
        ASSERT_EQ(utime(At(row.name).c_str(), &old_times), 0);
        SyncFileEntry* entry = AddFile(row.name, "new!", "old");
        ASSERT_NE(entry, nullptr);
        OnThread([&] { entry->SetFileID(stale); });
        if (row.blocked) {
            transfer_->temp_path = entry->GetTempPath('/', ".sync");
            std::filesystem::create_directories(transfer_->temp_path);
        } else {
            Download(*entry, "new!");
        }
        const size_t checks = disk_.conflict_checks.size();

        const PostDownloadJobOutcome outcome = Run<FixSuffixOnFileJob>(entry);
        EXPECT_EQ(outcome.succeeded, !row.blocked);
        const SyncFileInfo::FileID on_disk = SyncFileInfo::Create(At(row.name)).GetFileID();
        ASSERT_TRUE(on_disk.IsValid());
        OnThread([&] {
            if (row.blocked) {
                EXPECT_TRUE(entry->GetFileId() == stale);
                ASSERT_EQ(disk_.conflict_checks.size(), checks + 1);
                EXPECT_EQ(disk_.conflict_checks.back().entry, row.name);
            } else {
                EXPECT_TRUE(entry->GetFileId() == on_disk);
                EXPECT_EQ(disk_.conflict_checks.size(), checks);
            }
        });
    }
}

// A stream that could not be applied is reported as changed, so that it is
// asked for again; one that landed is not.
TEST_F(PostDownloadJobTest, AStreamThatFailedIsReportedAsChanged) {
    SyncFileEntry* stream = AddOwnedStream(0xCD);
    ASSERT_NE(stream, nullptr);
    const struct {
        const char* name;
        bool data_there;
    } rows[] = {{"no data", false}, {"data", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        transfer_->temp_path = prefs_ + "/tag.!sync";
        if (row.data_there) {
            PostDownloadJobWriteFile(transfer_->temp_path, "blue");
        } else {
            transfer_->temp_path.clear();
        }
        size_t before = 0;
        OnThread([&] { before = reports_.changed_entries.size(); });
        const PostDownloadJobOutcome outcome = Run<FixSuffixOnStreamJob>(stream);
        EXPECT_EQ(outcome.succeeded, row.data_there);
        OnThread([&] {
            if (row.data_there) {
                EXPECT_EQ(reports_.changed_entries.size(), before);
            } else {
                ASSERT_EQ(reports_.changed_entries.size(), before + 1);
                EXPECT_EQ(reports_.changed_entries.back(), stream);
            }
        });
    }
}

// The file of a store that writes downloads at their final path, as the
// transfer's open-file store holds it: part of an upload, its flush counted.
class StoredFile : public FileHandle {
public:
    using FileHandle::FileHandle;
    bool IsOpen() override { return true; }
    bool IsUploading() override { return true; }
    bool Flush(int32_t* error) override {
        ++flushes;
        if (!fails) return true;
        *error = EIO;
        return false;
    }
    std::atomic<int> flushes{0};
    std::atomic<bool> fails{false};
};

// Where the store wrote the download at its path, the job makes it durable
// and closes it before the entry counts as downloaded; a flush that fails
// fails the job with its error and leaves the store's handle to the transfer.
TEST_F(PostDownloadJobTest, AFileTheStoreWroteInPlaceIsFlushedAndClosedFirst) {
    store_.in_place = true;
    PostDownloadJobWriteFile(At("cloud.txt"), "written");
    auto stored = std::make_shared<StoredFile>(At("cloud.txt"));
    transfer_->store_file = stored;
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails);
        stored->fails = fails;
        transfer_->store_open = true;
        SyncFileEntry* entry = AddFile("cloud.txt", "written", "");
        ASSERT_NE(entry, nullptr);
        const PostDownloadJobOutcome outcome = Run<FixSuffixOnFileJob>(entry);
        EXPECT_EQ(outcome.succeeded, !fails);
        EXPECT_EQ(outcome.error, fails ? EIO : 0);
        EXPECT_EQ(transfer_->store_open.load(), fails);
        if (!fails) {
            EXPECT_EQ(MTimeOf(At("cloud.txt")), kNewTime);
        }
        EXPECT_EQ(PostDownloadJobReadFile(At("cloud.txt")), "written");
    }
    EXPECT_EQ(stored->flushes.load(), 2);
    // A store without the file open cannot finish it.
    transfer_->store_open = false;
    SyncFileEntry* entry = AddFile("cloud.txt", "written", "");
    EXPECT_FALSE(Run<FixSuffixOnFileJob>(entry).succeeded);
    store_.in_place = false;
}

TEST_F(PostDownloadJobTest, AStreamTheStoreWroteInPlaceIsKeptAsTheFolderKeepsStreams) {
    store_.in_place = true;
    SyncFileEntry* stream = AddOwnedStream(0xAB);
    ASSERT_NE(stream, nullptr);
    for (const bool streams_on_disk : {false, true}) {
        SCOPED_TRACE(streams_on_disk);
        store_.streams_on_disk = streams_on_disk;
        const PostDownloadJobOutcome outcome = Run<FixSuffixOnStreamJob>(stream);
        EXPECT_TRUE(outcome.succeeded);
        EXPECT_EQ(outcome.stored_as_file, !streams_on_disk);
    }
    store_.streams_on_disk = false;
    store_.in_place = false;
}

// A tree entry that lost its hash while the transfer ran takes back the
// version the transfer brought; the name on disk the job used stays the
// entry's.
TEST_F(PostDownloadJobTest, TheTreeEntryTakesTheTransfersVersionAndTheNameItLandsUnder) {
    SyncFileEntry* entry = AddFile("report.txt", "theirs", "");
    ASSERT_NE(entry, nullptr);
    OnThread([&] {
        transfer_->entry = std::make_unique<SyncFileEntry>(*entry);
        transfer_->entry->SetFileHash(*controller_->key, ByteVector(20, 0x77), 6, 1);
    });
    disk_.conflict_name = [](const SyncFileEntry&) { return "report.Conflict.txt"; };
    Download(*entry, "theirs");
    const PostDownloadJobOutcome outcome = Run<FixSuffixOnFileJob>(entry);
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(PostDownloadJobReadFile(At("report.Conflict.txt")), "theirs");
    EXPECT_TRUE(IsPathMissing(At("report.txt")));
    OnThread([&] {
        EXPECT_EQ(entry->GetStoredNameOnDisk(), "report.Conflict.txt");
        EXPECT_EQ(entry->GetFileHash(), transfer_->entry->GetFileHash());
    });
    disk_.conflict_name = nullptr;
    transfer_->entry.reset();
}

// The flushes and renames a job asks of its core's file calls, in order, by
// the paths they reach; a flush of a file named in `failing` fails with EIO.
class RecordingFileCalls final : public ForwardingEnv {
public:
    RecordingFileCalls() : ForwardingEnv(Env::Default()) {}

    int SyncData(int fd) override {
        return Flush(fd, [&] { return target().SyncData(fd); });
    }
    int Sync(int fd) override {
        return Flush(fd, [&] { return target().Sync(fd); });
    }
    int SyncFileRange(int fd, off_t offset, off_t size, unsigned flags) override {
        Note("writeback " + PathOf(fd));
        return target().SyncFileRange(fd, offset, size, flags);
    }
    int RenameAt(int from_directory, const char* from, int to_directory, const char* to,
                 unsigned flags) override {
        const std::string from_path = PathOf(from_directory) + "/" + from;
        const std::string to_path = PathOf(to_directory) + "/" + to;
        const int result = target().RenameAt(from_directory, from, to_directory, to, flags);
        if (result == 0) Note("rename " + from_path + " " + to_path);
        return result;
    }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // The position of the call; -1 when it was not made.
    int IndexOf(const std::string& call) {
        const std::vector<std::string> calls = Calls();
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i] == call) return static_cast<int>(i);
        return -1;
    }
    // The source of the rename that made `to`; empty when none did.
    std::string RenamedInto(const std::string& to) {
        for (const std::string& call : Calls()) {
            const size_t space = call.rfind(' ');
            if (call.rfind("rename ", 0) == 0 && call.substr(space + 1) == to)
                return call.substr(7, space - 7);
        }
        return std::string();
    }

    std::string failing;

private:
    static std::string PathOf(int fd) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        std::error_code error;
        return std::filesystem::read_symlink(link, error).string();
    }
    template <class Call>
    int Flush(int fd, Call call) {
        const std::string path = PathOf(fd);
        Note("flush " + path);
        if (!failing.empty() && path.find(failing) != std::string::npos) {
            errno = EIO;
            return -1;
        }
        return call();
    }
    void Note(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }

    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class PostDownloadFlushTest : public PostDownloadJobTest {
protected:
    struct Case {
        const char* name;
        bool in_memory;        // the transfer holds the file in memory
        const char* existing;  // an older version at the path; "" nothing
    };
    static constexpr Case kCases[] = {
        {"fresh", false, ""},
        {"replaced", false, "old"},
        {"fresh-direct", true, ""},
        {"replaced-direct", true, "old"},
    };

    void SetUp() override {
        PostDownloadJobTest::SetUp();
        controller_->GetServices()->env = &calls_;
    }
    void TearDown() override {
        transfer_->in_memory = false;
        PostDownloadJobTest::TearDown();
    }
    // The real path of a file below the test's folder, as the file calls
    // see it through the held root.
    static std::string Real(const std::string& path) {
        return std::filesystem::weakly_canonical(path).string();
    }
    // The case's older version at "<name>.txt", an entry of "new bytes" for
    // it and the transfer's data where the case has it; null on failure.
    SyncFileEntry* Prepare(const Case& row) {
        const std::string name = std::string(row.name) + ".txt";
        if (*row.existing) {
            PostDownloadJobWriteFile(At(name), row.existing);
            utimbuf old_times{kOldTime, kOldTime};
            if (utime(At(name).c_str(), &old_times) != 0) return nullptr;
        }
        SyncFileEntry* entry = AddFile(name, "new bytes", row.existing);
        if (!entry) return nullptr;
        transfer_->in_memory = row.in_memory;
        transfer_->memory = ByteVector{'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'};
        if (!row.in_memory) Download(*entry, "new bytes");
        return entry;
    }
    PostDownloadJobOutcome RunCase(const Case& row, SyncFileEntry* entry) {
        return row.in_memory ? Run<DirectPostDownloadJob>(entry) : Run<FixSuffixOnFileJob>(entry);
    }

    RecordingFileCalls calls_;
};

// A downloaded file is visible at its path only once its bytes are on the
// storage: its one rename comes after the flush of the very file renamed,
// and writing its bytes out started before that flush.
TEST_F(PostDownloadFlushTest, AFileIsRenamedIntoPlaceOnlyAfterItsBytesWereFlushed) {
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const std::string path = At(std::string(row.name) + ".txt");
        SyncFileEntry* entry = Prepare(row);
        ASSERT_NE(entry, nullptr);

        ASSERT_TRUE(RunCase(row, entry).succeeded);
        EXPECT_EQ(PostDownloadJobReadFile(path), "new bytes");
        const std::string source = calls_.RenamedInto(Real(path));
        ASSERT_FALSE(source.empty());
        const int flushed = calls_.IndexOf("flush " + source);
        const int started = calls_.IndexOf("writeback " + source);
        ASSERT_GE(flushed, 0);
        EXPECT_LT(flushed, calls_.IndexOf("rename " + source + " " + Real(path)));
        EXPECT_GE(started, 0);
        EXPECT_LT(started, flushed);
        if (*row.existing) {
            EXPECT_EQ(PostDownloadJobReadFile(trash_ + "/" + row.name + ".txt"), row.existing);
        }
    }
}

// A flush that fails fails the move with its error: the older version stays
// at the path and out of the trash, nothing new appears there, and the
// verified download stays where the transfer left it.
TEST_F(PostDownloadFlushTest, AFailedFlushLeavesTheDestinationUntouched) {
    calls_.failing = ".!sync";
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const std::string path = At(std::string(row.name) + ".txt");
        SyncFileEntry* entry = Prepare(row);
        ASSERT_NE(entry, nullptr);
        const std::string temp = entry->GetTempPath('/', ".sync");
        ASSERT_NE(temp.find(calls_.failing), std::string::npos);

        const PostDownloadJobOutcome outcome = RunCase(row, entry);
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_EQ(outcome.error, EIO);
        if (*row.existing) {
            EXPECT_EQ(PostDownloadJobReadFile(path), row.existing);
        } else {
            EXPECT_TRUE(IsPathMissing(path));
        }
        EXPECT_TRUE(IsPathMissing(trash_ + "/" + row.name + ".txt"));
        EXPECT_TRUE(calls_.RenamedInto(Real(path)).empty());
        // The transfer's file is kept for the next try; the one the job
        // made from memory goes, as after any failure.
        EXPECT_EQ(IsPathMissing(temp), row.in_memory);
        if (!row.in_memory) EXPECT_EQ(PostDownloadJobReadFile(temp), "new bytes");
        OnThread([&] { EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kDlFailed)); });
    }
}

// Many downloads finished at once, from memory and from temporary files,
// all arrive whole, each renamed only after its own flush, and no temporary
// file stays behind.
TEST_F(PostDownloadFlushTest, ManyFilesFinishedTogetherAllArrive) {
    constexpr int kFiles = 48;
    struct Download {
        std::string name, data;
        SyncFileEntry* entry = nullptr;
        std::shared_ptr<FakeTransfer> transfer = std::make_shared<FakeTransfer>();
        PostDownloadJobOutcome outcome;
        std::atomic<bool> gone{false};
    };
    std::vector<std::unique_ptr<Download>> downloads;
    for (int i = 0; i < kFiles; ++i) {
        auto download = std::make_unique<Download>();
        download->name = "many-" + std::to_string(i) + ".bin";
        download->data = std::string(1000 + 97 * i, static_cast<char>('a' + i % 26));
        download->entry = AddFile(download->name, download->data, "");
        ASSERT_NE(download->entry, nullptr);
        if (i % 2 == 0) {
            download->transfer->in_memory = true;
            download->transfer->memory.assign(download->data.begin(), download->data.end());
        } else {
            download->transfer->temp_path = download->entry->GetTempPath('/', ".sync");
            PostDownloadJobWriteFile(download->transfer->temp_path, download->data);
        }
        downloads.push_back(std::move(download));
    }
    OnThread([&] {
        for (size_t i = 0; i < downloads.size(); ++i) {
            Download& download = *downloads[i];
            std::unique_ptr<FilesControllerJob> job;
            if (i % 2 == 0) {
                auto direct = std::make_unique<PostDownloadWatched<DirectPostDownloadJob>>(
                    *download.entry, download.outcome, download.gone);
                direct->SetTorrent(download.transfer);
                job = std::move(direct);
            } else {
                auto fixed = std::make_unique<PostDownloadWatched<FixSuffixOnFileJob>>(
                    *download.entry, download.outcome, download.gone);
                fixed->SetTorrent(download.transfer);
                job = std::move(fixed);
            }
            controller_->GetJobQueue().QueueEntryJob(std::move(job));
        }
    });
    ASSERT_TRUE(gates::WaitUntil([&] {
        for (const auto& download : downloads)
            if (!download->gone.load()) return false;
        return true;
    }));
    for (const auto& download : downloads) {
        SCOPED_TRACE(download->name);
        EXPECT_TRUE(download->outcome.succeeded);
        EXPECT_EQ(PostDownloadJobReadFile(At(download->name)), download->data);
        EXPECT_TRUE(IsPathMissing(download->entry->GetTempPath('/', ".sync")));
        const std::string source = calls_.RenamedInto(Real(At(download->name)));
        ASSERT_FALSE(source.empty());
        EXPECT_LT(calls_.IndexOf("flush " + source),
                  calls_.IndexOf("rename " + source + " " + Real(At(download->name))));
        EXPECT_GE(calls_.IndexOf("flush " + source), 0);
    }
}

}  // namespace
