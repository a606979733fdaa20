#include "sync/core/upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "sync/core/run_context.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/version.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class StateBackupTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        previous_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(dir_));
        for (const char* name :
             {"sync.dat", "settings.dat", "a.files.db", "a.files.db-wal", "a.files.db-shm",
              "storage.db", "sync.log", "history.dat", "notes.dbx"})
            std::ofstream(dir_ + "/" + name) << "contents of " << name;
    }
    void TearDown() override {
        SetStoragePath(previous_);
        TempFolderTest::TearDown();
    }

    std::set<std::string> Names(const std::string& dir) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
        return names;
    }
    static BencodedDict State(const char* version) {
        BencodedDict state;
        if (version) state.SetText("version", version);
        return state;
    }

    std::string previous_;
};

TEST_F(StateBackupTest, BackupNamesCarryTheStoredVersionAndTheTime) {
    EXPECT_EQ(Upgrade::BackupFolderName(Version("2.9.0"), 1700000000u),
              "sync-v2.9.0-1700000000.backup");
    EXPECT_EQ(Upgrade::BackupFolderName(Version("2.6.1.77"), 5u), "sync-v2.6.1-5.backup");
}

TEST_F(StateBackupTest, AStateOfAnotherVersionIsBackedUpAndOlderBackupsGo) {
    fs::create_directories(dir_ + "/sync-v2.0.1-100.backup/inner");
    fs::create_directories(dir_ + "/keep-this-folder");
    Upgrade::BackupStateOnVersionChange(State("2.9.0"), 1234u);
    const std::string backup = dir_ + "/sync-v2.9.0-1234.backup";
    ASSERT_TRUE(fs::is_directory(backup));
    EXPECT_EQ(Names(backup),
              (std::set<std::string>{"sync.dat", "settings.dat", "a.files.db", "a.files.db-wal",
                                     "a.files.db-shm", "storage.db"}));
    std::ifstream copy(backup + "/a.files.db");
    std::string text;
    std::getline(copy, text);
    EXPECT_EQ(text, "contents of a.files.db");
    EXPECT_FALSE(fs::exists(dir_ + "/sync-v2.0.1-100.backup"));
    EXPECT_TRUE(fs::exists(dir_ + "/keep-this-folder"));
    EXPECT_TRUE(fs::exists(dir_ + "/sync.dat"));  // the originals stay
}

TEST_F(StateBackupTest, TheBackupIsOwnerOnlyWhateverTheUmask) {
    // It holds copies of the files with the device's keys.
    mode_t previous = umask(0);
    Upgrade::BackupStateOnVersionChange(State("2.9.0"), 77u);
    umask(previous);
    struct stat info {};
    ASSERT_EQ(stat((dir_ + "/sync-v2.9.0-77.backup").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(StateBackupTest, NoBackupForThisVersionOrWithoutAVersion) {
    fs::create_directories(dir_ + "/sync-v2.0.1-100.backup");
    const std::set<std::string> before = Names(dir_);
    Upgrade::BackupStateOnVersionChange(State(Version::GetCurrent().ToString(3).c_str()), 1u);
    Upgrade::BackupStateOnVersionChange(State(nullptr), 2u);
    BencodedDict numeric;
    numeric.SetInt("version", 2);
    Upgrade::BackupStateOnVersionChange(numeric, 3u);
    EXPECT_EQ(Names(dir_), before);
}

TEST_F(StateBackupTest, AFailedBackupKeepsTheOlderBackups) {
    // A folder of the new backup's name exists already: no new backup, and
    // the older ones are all that is left of earlier states.
    fs::create_directories(dir_ + "/sync-v2.9.0-1234.backup");
    fs::create_directories(dir_ + "/sync-v2.0.1-100.backup");
    Upgrade::BackupStateOnVersionChange(State("2.9.0"), 1234u);
    EXPECT_TRUE(fs::exists(dir_ + "/sync-v2.0.1-100.backup"));
    EXPECT_TRUE(fs::is_empty(dir_ + "/sync-v2.9.0-1234.backup"));
}

TEST_F(StateBackupTest, AFailedCopyLeavesNoPartialBackup) {
    // A folder under a database's name has a size but cannot be copied as a
    // file; the files copied before it must not stay behind.
    fs::create_directories(dir_ + "/zz.db");
    EXPECT_FALSE(Upgrade::BackupStorage(dir_ + "/sync-v1.0.0-1.backup"));
    EXPECT_FALSE(fs::exists(dir_ + "/sync-v1.0.0-1.backup"));
}

TEST(FolderRecordUpgradeTest, OlderFolderRecordsMoveTheirKeysAndSettings) {
    RunContext context;  // a root settings layer of its own
    TransferSettings& settings = *context.settings;
    BencodedDict record;
    record.SetText("secret", "S");
    record.SetText("pub_key", "P");
    record.SetText("path", "/Users/u/Photos");
    record.SetInt("streams_enabled", 0);
    record.SetInt("posix_fs_acl", 2);
    record.SetInt("use_lan_broadcast", 0);
    auto* hosts = static_cast<BencodedList*>(record.AddList("known_hosts"));
    BencodedDict* first = hosts->AppendDict();
    first->SetText("host", "10.0.0.2");
    first->SetInt("port", 4000);
    BencodedDict* second = hosts->AppendDict();
    second->SetText("host", "h");
    second->SetInt("port", 5);
    hosts->AppendInt(7);                             // not a host: skipped
    settings.Set<bool>(TS_overwrite_changes, true);  // older key absent: its default

    Upgrade::UpgradeFolderEntry(record, settings);

    const BencodedDict* key = record.GetDict("key");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetText("secret"), "S");
    EXPECT_EQ(key->GetText("pub_key"), "P");
    EXPECT_EQ(record.Find("secret"), nullptr);
    EXPECT_EQ(record.Find("pub_key"), nullptr);
    EXPECT_EQ(record.GetText("ui_name"), "Photos");
    EXPECT_EQ(settings.Get<std::string>(TS_folder_defaults_known_hosts), "10.0.0.2:4000,h:5,");
    EXPECT_FALSE(settings.Get<bool>(TS_sync_extended_attributes));
    EXPECT_FALSE(settings.Get<bool>(TS_overwrite_changes));
    EXPECT_TRUE(settings.Get<bool>(TS_fix_conflicting_paths));
    EXPECT_EQ(settings.Get<int>(TS_posix_fs_acl_mode), 2);
    EXPECT_EQ(settings.Get<int>(TS_folder_defaults_lan_discovery_mode), 0);

    // A record with its own settings and name keeps them; without a secret
    // the key is not touched.
    RunContext other;
    BencodedDict current;
    current.AddDict("sett");
    current.SetText("ui_name", "Mine");
    current.SetText("pub_key", "P");
    current.SetInt("streams_enabled", 0);
    Upgrade::UpgradeFolderEntry(current, *other.settings);
    EXPECT_EQ(current.GetText("ui_name"), "Mine");
    EXPECT_EQ(current.GetText("pub_key"), "P");
    EXPECT_EQ(current.Find("key"), nullptr);
    EXPECT_TRUE(other.settings->Get<bool>(TS_sync_extended_attributes));
    EXPECT_EQ(other.settings->Get<int>(TS_folder_defaults_lan_discovery_mode), 3);
}

TEST(JobRecordUpgradeTest, OlderJobRecordsReachTheCurrentLayout) {
    struct Case {
        const char* what;
        std::string before;  // bencoded
        std::string after;
    };
    const Case cases[] = {
        {"completed job", "d9:completedi1ee",
         "d9:job_statei11e8:job_typei2e32:script_execution_window_durationi-1e"
         "29:script_execution_window_starti-1e7:stoppedi1ee"},
        {"uncompleted job", "d9:completedi0ee",
         "d9:job_statei1e8:job_typei2e32:script_execution_window_durationi-1e"
         "29:script_execution_window_starti-1ee"},
        {"applied commit", "d14:commit_appliedi1e8:commitedi1ee",
         "d9:job_statei8e8:job_typei0e32:script_execution_window_durationi-1e"
         "29:script_execution_window_starti-1ee"},
        {"committed", "d8:commitedi1ee",
         "d9:job_statei3e8:job_typei0e32:script_execution_window_durationi-1e"
         "29:script_execution_window_starti-1ee"},
        {"state version 13 keeps its state",
         "d9:job_statei5e17:job_state_versioni13e8:job_typei0e29:script_execution_window_starti0ee",
         "d9:job_statei5e17:job_state_versioni13e8:job_typei0e29:script_execution_window_"
         "starti0ee"},
        {"state version 12 moves one up",
         "d9:job_statei5e17:job_state_versioni12e8:job_typei0e29:script_execution_window_starti0ee",
         "d9:job_statei6e17:job_state_versioni12e8:job_typei0e29:script_execution_window_"
         "starti0ee"},
        {"command text", "d7:command6:echo x8:job_typei0e29:script_execution_window_starti0ee",
         "d7:commandd3:osxd3:ext2:sh6:script6:echo x5:shell7:/bin/shee8:job_typei0e"
         "29:script_execution_window_starti0ee"},
    };
    for (const Case& c : cases) {
        BencEntity parsed;
        const auto* begin = reinterpret_cast<const uint8_t*>(c.before.data());
        ASSERT_NE(BencEntity::Parse(begin, &parsed, begin + c.before.size()), nullptr) << c.what;
        ASSERT_TRUE(parsed.IsDict()) << c.what;
        BencodedDict& record = *parsed.AsDict();
        Upgrade::UpgradeJobScripts(record);
        EXPECT_EQ(record.SerializeToString(), c.after) << c.what;
    }
}

TEST(JobRecordUpgradeTest, StatusTextsTheJobDerivesAreDropped) {
    for (const char* derived : {"seeding", "empty status file", "downloading"}) {
        BencodedDict record;
        record.SetText("status_str", derived);
        Upgrade::UpgradeTransferJobStatus(record);
        EXPECT_EQ(record.Find("status_str"), nullptr) << derived;
    }
    BencodedDict own;
    own.SetText("status_str", "Disk full");
    Upgrade::UpgradeTransferJobStatus(own);
    EXPECT_EQ(own.GetText("status_str"), "Disk full");
}

}  // namespace
