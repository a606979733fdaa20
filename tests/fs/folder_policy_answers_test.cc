// A folder's policy answers on their own, with a fake folder: the files limit
// of a one-off transfer, the path-fix flags and the file identifiers they
// depend on, the time exactness each kind of store gets, the file-age window
// and which new paths are indexed, and what a folder without a strategy yet
// answers before an entry is written.
#include "sync/fs/folder_policy_answers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "sync/core/run_context.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/folder_attributes.h"
#include "sync/fs/folder_pattern_lists.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/fs_probes.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr const char* kFolderPolicyAnswersRoot = "/folder";

// A store whose capabilities a test sets.
struct StoreBridge : FSBridgeImpl {
    StoreBridge() : FSBridgeImpl(kFolderPolicyAnswersRoot) {}
    bool cloud = false;
    bool file_system = true;
    bool lists_folders = true;
    bool file_times = true;
    bool file_ids = true;
    bool in_place = false;
    bool renames = true;

    bool IsCloud() const override { return cloud; }
    bool IsFileSystem() const override { return file_system; }
    bool CanListFolders() const override { return lists_folders; }
    bool SupportsFileTimes() const override { return file_times; }
    bool SupportsFileIds() const override { return file_ids; }
    bool DownloadsInPlace() const override { return in_place; }
    bool CanRename() const override { return renames; }
};

struct FolderPolicyAnswersFakeFolder : FolderPolicyAnswers::Host {
    FolderKey::LogStub log_key;
    const FSBridgeImplBase* bridge = nullptr;
    const FolderKey* key = nullptr;
    SyncFileEntryTree* tree = nullptr;
    bool rescan = true;
    bool initial_periodic = false;
    bool placeholders = false;

    const StringSerializable& GetLogKey() const override { return log_key; }
    FilesControllerStrategy* GetStrategy() const override { return nullptr; }
    bool UsesPlaceholders() const override { return placeholders; }
    const FSBridgeImplBase* GetBridge() const override { return bridge; }
    const FolderKey* GetKey() const override { return key; }
    std::string GetRootPath() const override { return kFolderPolicyAnswersRoot; }
    bool IsRescanEnabled() const override { return rescan; }
    bool IsInitialPeriodic() const override { return initial_periodic; }
    SyncFileEntryTree* GetTree() const override { return tree; }
    FolderDatabases* GetDatabases() const override { return nullptr; }
    void ReportOperationFailedLater(const std::string&, int32_t, const std::string&) override {}
};

struct FakeAttributesFolder : FolderAttributes::Host {
    FolderKey::LogStub log_key;
    const StringSerializable& GetLogKey() const override { return log_key; }
    bool SupportsAcl() const override { return true; }
    std::string GetPrefsFolderPath() const override {
        return std::string(kFolderPolicyAnswersRoot) + "/.sync";
    }
    std::shared_ptr<JobActivityMonitor> GetActivityMonitor() const override { return nullptr; }
    void RescanRootAcl() override {}
};

class FolderPolicyAnswersTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartTestLog();
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        auto host = std::make_unique<FolderPolicyAnswersFakeFolder>();
        folder_ = host.get();
        folder_->bridge = &bridge_;
        folder_->key = key_.get();
        attributes_ = std::make_unique<FolderAttributes>(
            settings_, std::make_unique<FakeAttributesFolder>(), general_);
        answers_ = std::make_unique<FolderPolicyAnswers>(std::move(host), settings_, lists_,
                                                         probes_, *attributes_, general_);
    }
    void Set(TransferSettingId id, auto value) { ASSERT_TRUE(settings_->Set(id, value)); }

    std::shared_ptr<FolderKey> key_;
    // The general settings of the folder's core.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    std::shared_ptr<TransferSettings> settings_ =
        std::make_shared<TransferSettings>(RunContext().settings);
    StoreBridge bridge_;
    FolderPatternLists lists_;
    FSProbesController probes_;
    std::unique_ptr<FolderAttributes> attributes_;
    FolderPolicyAnswersFakeFolder* folder_ = nullptr;
    std::unique_ptr<FolderPolicyAnswers> answers_;
};

// ---- a one-off transfer and its files limit ----------------------------------------

TEST_F(FolderPolicyAnswersTest, TheFilesLimitHoldsOnlyForAOneOffTransfer) {
    struct Case {
        int limit;
        bool continuous;
        int entries;
        bool reached;
    };
    const Case cases[] = {
        {0, false, 5, false}, {3, false, 2, false}, {3, false, 3, true},
        {3, false, 5, true},  {3, true, 5, false},
    };
    for (const Case& c : cases) {
        answers_->SetTransferMode(c.continuous, false);
        Set(TS_transfer_job_files_limit, c.limit);
        // Without a tree nothing is reached.
        folder_->tree = nullptr;
        EXPECT_FALSE(answers_->IsFilesLimitReached());
        SyncFileEntryTree tree(&key_->GetHashProvider(), nullptr, '/');
        tree.CreateRoot(kFolderPolicyAnswersRoot);
        for (int i = 0; i < c.entries; ++i) {
            ASSERT_NE(tree.Insert(SyncFileEntry(*key_, PathVector("e" + std::to_string(i), '/'),
                                                kFolderPolicyAnswersRoot, kEntryFile)),
                      nullptr);
        }
        folder_->tree = &tree;
        EXPECT_EQ(answers_->IsFilesLimitReached(), c.reached)
            << "limit " << c.limit << " continuous " << c.continuous << " entries " << c.entries;
        folder_->tree = nullptr;
    }
}

TEST_F(FolderPolicyAnswersTest, OnlyAnIterativeTransferWithALimitTakesItsFilesInTurns) {
    Set(TS_transfer_job_files_limit, 0);
    answers_->SetContinuousTransfer(false);
    EXPECT_FALSE(answers_->IsIterativeTransfer());
    EXPECT_EQ(answers_->GetTransferFilesLimit(), 0u);

    Set(TS_transfer_job_files_limit, 7);
    answers_->SetContinuousTransfer(false);
    EXPECT_FALSE(answers_->IsContinuousTransfer());
    EXPECT_TRUE(answers_->IsIterativeTransfer());
    EXPECT_EQ(answers_->GetTransferFilesLimit(), 7u);

    // A negative limit takes nothing in turns.
    Set(TS_transfer_job_files_limit, -3);
    EXPECT_EQ(answers_->GetTransferFilesLimit(), 0u);

    // A continuous transfer never iterates, whatever the limit.
    Set(TS_transfer_job_files_limit, 7);
    answers_->SetContinuousTransfer(true);
    EXPECT_FALSE(answers_->IsIterativeTransfer());
    EXPECT_EQ(answers_->GetTransferFilesLimit(), 0u);
}

// ---- what the jobs read of paths ------------------------------------------------------

TEST_F(FolderPolicyAnswersTest, ThePathFixFlagsFollowTheFolderSettings) {
    struct Case {
        bool fix;
        int acl;
        bool query_ids;
        int32_t request;
        uint32_t flags;
    };
    const Case cases[] = {
        {false, 0, true, 0, 0u},  {true, 0, true, 0, 1u}, {true, 1, true, 0, 3u},
        {false, 2, true, 0, 2u},  {true, 0, true, 4, 5u}, {true, 0, false, 4, 1u},
        {false, 0, false, 4, 0u},
    };
    for (const Case& c : cases) {
        Set(TS_fix_conflicting_paths, c.fix);
        Set(TS_posix_fs_acl_mode, c.acl);
        Set(TS_fs_query_file_id, c.query_ids);
        EXPECT_EQ(answers_->GetPathFixFlags(c.request), c.flags)
            << c.fix << " " << c.acl << " " << c.query_ids << " " << c.request;
    }
}

// File identifiers are read where renames are recognised by them: never on a
// store without them; always for placeholders; else only where the folder
// may write (a read-only folder keeps no selection without a strategy) and
// the setting asks for them.
TEST_F(FolderPolicyAnswersTest, FileIdentifiersAreUsedOnlyWhereRenamesAreRecognisedByThem) {
    const std::shared_ptr<FolderKey> reader = FolderKey::CreateFromSecret(
        SyncSecret::Create(SyncSecret::GenerateA())->GetReadOnlySecretText());
    ASSERT_TRUE(reader);
    ASSERT_FALSE(reader->CanWrite());
    struct Case {
        bool ids;
        bool writes;
        bool placeholders;
        bool query;
        bool used;
    };
    const Case cases[] = {
        {true, true, false, true, true},   {true, true, false, false, false},
        {true, false, false, true, false}, {true, false, true, false, true},
        {false, true, true, true, false},
    };
    for (const Case& c : cases) {
        bridge_.file_ids = c.ids;
        folder_->key = c.writes ? key_.get() : reader.get();
        folder_->placeholders = c.placeholders;
        Set(TS_fs_query_file_id, c.query);
        EXPECT_EQ(answers_->UsesFileIDs(), c.used)
            << c.ids << " " << c.writes << " " << c.placeholders << " " << c.query;
        EXPECT_EQ((answers_->GetPathFixFlags(4) & 4u) != 0, c.used);
    }
    // Without a store there is nothing to read identifiers from.
    folder_->bridge = nullptr;
    EXPECT_FALSE(answers_->UsesFileIDs());
}

// ---- what a store keeps -----------------------------------------------------------------

TEST_F(FolderPolicyAnswersTest, TimeExactnessAndWrittenTimesFollowTheStoreUnlessSet) {
    struct Case {
        bool cloud;
        bool file_system;
        bool file_times;
        int32_t exactness;
        bool write_times;
    };
    const Case cases[] = {
        {false, true, true, 2, true},    // a local disk
        {true, true, true, 2, true},     // a file share
        {true, false, false, 1, false},  // an object store that sets its own times
        {true, false, true, 2, false},   // an object store that keeps them
    };
    for (const Case& c : cases) {
        bridge_.cloud = c.cloud;
        bridge_.file_system = c.file_system;
        bridge_.file_times = c.file_times;
        EXPECT_EQ(answers_->GetExactTimestampsMode(), c.exactness) << c.cloud << c.file_times;
        EXPECT_EQ(answers_->GetExactCTimeMode(), c.exactness) << c.cloud << c.file_times;
        EXPECT_EQ(answers_->GetFSWriteTimes(), c.write_times) << c.cloud << c.file_system;
    }
    // A set value wins over the store.
    Set(TS_transfer_job_exact_timestamps, 3);
    Set(TS_transfer_job_exact_ctime_timestamps, 0);
    EXPECT_EQ(answers_->GetExactTimestampsMode(), 3);
    EXPECT_EQ(answers_->GetExactCTimeMode(), 0);
    // Before the root is set, a folder is taken for a local one.
    folder_->bridge = nullptr;
    Set(TS_transfer_job_exact_timestamps, -1);
    EXPECT_EQ(answers_->GetExactTimestampsMode(), 2);
    EXPECT_FALSE(answers_->GetFSWriteTimes());
}

// The largest file kept as a version is the one of the folder's core.
TEST_F(FolderPolicyAnswersTest, TheLargestVersionedFileIsTheOneOfTheFoldersCore) {
    auto general = std::make_shared<GeneralSettings>();
    general->max_file_size_for_versioning.store(3);
    FolderPolicyAnswers own(std::make_unique<FolderPolicyAnswersFakeFolder>(), settings_, lists_,
                            probes_, *attributes_, general);
    EXPECT_EQ(own.GetMaxVersioningSize(), int64_t{3} << 20);
    EXPECT_EQ(answers_->GetMaxVersioningSize(),
              static_cast<int64_t>(general_->max_file_size_for_versioning.load()) << 20);
    general->max_file_size_for_versioning.store(-5);
    EXPECT_EQ(own.GetMaxVersioningSize(), 0);
}

TEST_F(FolderPolicyAnswersTest, OnlyAStoreThatListsNoFoldersIsFlatAndOnlyWhenSet) {
    Set(TS_fs_flat_filesystem, true);
    EXPECT_FALSE(answers_->IsFlatFileSystem());
    bridge_.lists_folders = false;
    EXPECT_TRUE(answers_->IsFlatFileSystem());
    Set(TS_fs_flat_filesystem, false);
    EXPECT_FALSE(answers_->IsFlatFileSystem());
    // Renames and downloads in place are the store's.
    EXPECT_TRUE(answers_->CanRename());
    EXPECT_FALSE(answers_->DownloadsInPlace());
    bridge_.renames = false;
    bridge_.in_place = true;
    EXPECT_FALSE(answers_->CanRename());
    EXPECT_TRUE(answers_->DownloadsInPlace());
    folder_->bridge = nullptr;
    EXPECT_TRUE(answers_->CanRename());
    EXPECT_FALSE(answers_->DownloadsInPlace());
}

// ---- new paths and the age window ------------------------------------------------------

TEST_F(FolderPolicyAnswersTest, TheAgeWindowComparesAgesWithTheSettings) {
    const int64_t now = GetCachedWallSeconds();
    struct Case {
        int min;
        int max;
        int64_t age;
        bool inside;
    };
    const Case cases[] = {
        {0, 0, 100000, true},  {0, 3600, 7200, false}, {0, 3600, 60, true}, {0, 3600, -500, true},
        {60, 0, 120, true},    {60, 0, 30, false},     {60, 0, -30, false}, {60, 600, 300, true},
        {60, 600, 900, false}, {60, 600, 10, false},
    };
    for (const Case& c : cases) {
        Set(TS_scanner_min_file_age, c.min);
        Set(TS_scanner_max_file_age, c.max);
        EXPECT_EQ(answers_->IsWithinFileAgeWindow(now - c.age), c.inside)
            << "min " << c.min << " max " << c.max << " age " << c.age;
    }
}

TEST_F(FolderPolicyAnswersTest, FifosAndSocketsAreNeverIndexed) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string root = folder.path();
    std::ofstream(root + "/plain.txt") << "x";
    ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0644), 0);
    EXPECT_TRUE(answers_->ShouldIndexNewPath(SyncFileInfo(root + "/plain.txt", 0)));
    EXPECT_FALSE(answers_->ShouldIndexNewPath(SyncFileInfo(root + "/pipe", 0)));
    EXPECT_TRUE(LogHasLine("skip entry with path \"" + root + "/pipe\" due to unknown file type"));

    const std::string socket_path = root + "/sock";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    ASSERT_TRUE(bound);
    EXPECT_FALSE(answers_->ShouldIndexNewPath(SyncFileInfo(socket_path, 0)));

    // A folder is indexed whatever its age; an old file outside the window
    // is not.
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    Set(TS_scanner_max_file_age, 1);
    EXPECT_TRUE(answers_->ShouldIndexNewPath(SyncFileInfo(root + "/sub", 0)));
    SetCachedWallSeconds(GetCachedWallSeconds() + 7200);
    EXPECT_FALSE(answers_->ShouldIndexNewPath(SyncFileInfo(root + "/plain.txt", 0)));
    RefreshCachedClocks();
}

// ---- before the folder has a strategy ----------------------------------------------------

// Until the strategy is made nothing stops a write and nothing is kept back:
// entries are written, made when unselected, and their selection is left to
// the caller; only a key that cannot write makes peers' versions overwrite
// local changes, and only where the setting asks for it.
TEST_F(FolderPolicyAnswersTest, WithoutAStrategyNothingIsHeldBackAndOnlyAReaderOverwrites) {
    SyncFileEntry entry(*key_, PathVector("f", '/'), kFolderPolicyAnswersRoot, kEntryFile);
    SyncFileEntry remote(*key_, PathVector("f", '/'), kFolderPolicyAnswersRoot, kEntryFile);
    EXPECT_TRUE(answers_->PrepareTargetPath(&entry));
    EXPECT_TRUE(answers_->CreatesUnselectedEntries());
    EXPECT_FALSE(answers_->AppliesUnselected());
    EXPECT_FALSE(answers_->ApplyRemoteSelection(&entry, remote));
    EXPECT_FALSE(answers_->IsFolderReadOnly());

    Set(TS_overwrite_changes, true);
    EXPECT_FALSE(answers_->IsOverwriteMode());
    const std::shared_ptr<FolderKey> reader = FolderKey::CreateFromSecret(
        SyncSecret::Create(SyncSecret::GenerateA())->GetReadOnlySecretText());
    folder_->key = reader.get();
    EXPECT_TRUE(answers_->IsOverwriteMode());
    Set(TS_overwrite_changes, false);
    EXPECT_FALSE(answers_->IsOverwriteMode());
    folder_->key = nullptr;
    Set(TS_overwrite_changes, true);
    EXPECT_FALSE(answers_->IsOverwriteMode());
}

}  // namespace
