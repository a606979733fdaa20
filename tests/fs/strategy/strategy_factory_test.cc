// Which strategy a folder gets, the naming mode its constructor leaves, the
// constant answers of each class, and the trash folder the strategy makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/trash/archive_trash_folder.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/util/benc_entity.h"
#include "tests/fs/strategy/fake_strategy_controller.h"
#include "tests/support/temp_folder.h"

using strategytest::FakeStrategyController;

namespace {

// A setting of the process's record set for one test and put back after it.
class ScopedProcessBool {
public:
    // Takes a pointer to member, so one class serves any boolean of the process's settings. It
    // keeps a reference to the atomic, so the settings record must outlive this object.
    ScopedProcessBool(std::atomic<bool> GeneralSettings::*setting, bool value)
        : setting_((*ProcessGeneralSettings()).*setting), saved_(setting_.load()) {
        setting_.store(value);
    }
    // Runs also when a failed ASSERT leaves the test early, so later tests in the process do not
    // inherit the changed value.
    ~ScopedProcessBool() { setting_.store(saved_); }
    // A copy would write the saved value back a second time, at the end of its own life.
    ScopedProcessBool(const ScopedProcessBool&) = delete;
    ScopedProcessBool& operator=(const ScopedProcessBool&) = delete;

private:
    // Must stay declared before saved_, whose initializer reads through this reference; members
    // are initialized in declaration order.
    std::atomic<bool>& setting_;
    bool saved_;
};

// The fields up to can_write describe the folder, and those from expected on are the answers
// wanted. The rows fill them by position, so a field added or moved here shifts every row.
struct FactoryCase {
    const char* label;
    bool archive;
    bool fs_read_only;
    bool selective;
    bool placeholders;
    bool is_virtual;
    bool mobile_backup;
    // Given to the controller through the kind of key, writable or read-only, and not through a
    // flag.
    bool can_write;
    const char* expected;
    // Read back from the controller, where the strategy's constructor leaves it. In the rows,
    // plain and selective folders give 0 with write access and 1 without, virtual ones 2 and 3, a
    // writable mobile backup 4 and an archive 5.
    uint32_t naming_mode;
    bool keeps_selection;
    bool creates_unselected;
    bool uses_placeholders;
    // The strategy's answer, not the key's: an archive or a read-only file system gives 1 even in
    // a row where can_write is true.
    int32_t read_only;
    // Whether Init switches the placeholders feed on.
    bool feed_on;
};

// The rows pin the order of the choice: archive wins over a read-only file system, that over
// selection, and selection over virtual share-files; what is left splits by write access.
// Placeholders matter only to a selective folder that is not virtual.
const FactoryCase kFactoryCases[] = {
    // label, archive, fs_ro, selective, placeholders, virtual, mobile, write
    {"ArchiveBeforeReadOnlyFS", true, true, false, true, false, false, true, "ArchiveStrategy", 5,
     false, true, false, 1, true},
    {"ArchiveBeforeSelection", true, false, true, true, false, false, false, "ArchiveStrategy", 5,
     false, true, false, 1, true},
    {"ReadOnlyFSBeforeSelection", false, true, true, true, false, false, true, "ReadOnlyFSStrategy",
     1, false, true, false, 1, true},
    {"ReadOnlyFSOnVirtual", false, true, false, false, true, false, true, "ReadOnlyFSStrategy", 3,
     false, true, false, 1, true},
    {"SelectiveWithPlaceholders", false, false, true, true, false, false, true,
     "SelectiveReadWriteStrategy", 0, true, true, true, 0, false},
    {"SelectiveWithPlaceholdersReadOnly", false, false, true, true, false, false, false,
     "SelectiveReadOnlyStrategy", 1, true, true, true, 1, false},
    {"SelectiveVirtualIgnoresPlaceholders", false, false, true, true, true, false, true,
     "WebSelectiveRWStrategy", 2, true, false, false, 0, true},
    {"SelectiveVirtualReadOnly", false, false, true, true, true, false, false,
     "WebSelectiveROStrategy", 3, true, false, false, 1, true},
    {"SelectiveWithoutPlaceholders", false, false, true, false, false, false, true,
     "WebSelectiveRWStrategy", 0, true, false, false, 0, true},
    {"SelectiveWithoutPlaceholdersReadOnly", false, false, true, false, false, false, false,
     "WebSelectiveROStrategy", 1, true, false, false, 1, true},
    {"VirtualShareFiles", false, false, false, true, true, false, true, "ShareFilesRWStrategy", 2,
     true, true, false, 0, true},
    {"VirtualShareFilesWithoutWrite", false, false, false, true, true, false, false,
     "ShareFilesROStrategy", 3, true, true, false, 1, true},
    {"ReadWrite", false, false, false, true, false, false, true, "ReadWriteStrategy", 0, false,
     true, false, 0, true},
    {"ReadWriteMobileBackup", false, false, false, true, false, true, true, "ReadWriteStrategy", 4,
     false, true, false, 0, true},
    {"ReadOnly", false, false, false, true, false, false, false, "ReadOnlyStrategy", 1, false, true,
     false, 1, true},
    {"ReadOnlyMobileBackup", false, false, false, true, false, true, false, "ReadOnlyStrategy", 1,
     false, true, false, 1, true},
};

class StrategyFactoryTest : public testing::TestWithParam<FactoryCase> {};

TEST_P(StrategyFactoryTest, PicksTheClassAndNamingModeOfTheFolder) {
    const FactoryCase& c = GetParam();
    // The folder's settings are all applied between this line and the creation of the strategy,
    // because the class, the naming mode and the feed call are decided while it is created.
    FakeStrategyController controller(
        "/root", c.can_write ? strategytest::WritableKey() : strategytest::ReadOnlyKey());
    controller.general->enable_placeholders.store(c.placeholders);
    controller.archive = c.archive;
    controller.selective = c.selective;
    controller.is_virtual = c.is_virtual;
    controller.mobile_backup = c.mobile_backup;
    // Asserted, because a setting that was refused would silently test a different kind of folder.
    ASSERT_TRUE(controller.GetSettings()->Set<bool>(TS_fs_read_only, c.fs_read_only));

    std::shared_ptr<FilesControllerStrategy> strategy = CreateFilesControllerStrategy(&controller);

    ASSERT_TRUE(strategy);
    EXPECT_STREQ(strategy->GetName(), c.expected);
    EXPECT_EQ(controller.naming_mode, c.naming_mode);
    EXPECT_EQ(strategy->KeepsSelection(), c.keeps_selection);
    EXPECT_EQ(strategy->CreatesUnselectedEntries(), c.creates_unselected);
    EXPECT_EQ(strategy->UsesPlaceholders(), c.uses_placeholders);
    EXPECT_EQ(strategy->IsReadOnly(), c.read_only);
    // Creation alone must have recorded this, exactly once or not at all; the test calls nothing
    // on the strategy that would switch the feed.
    EXPECT_EQ(controller.Count("EnablePlaceholdersFeed on"), c.feed_on ? 1 : 0);
    // Strategies that use placeholders leave the feed untouched rather than switching it off.
    EXPECT_EQ(controller.Count("EnablePlaceholdersFeed off"), 0);
}

// The labels become test name suffixes, so each must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Folders, StrategyFactoryTest, testing::ValuesIn(kFactoryCases),
                         [](const testing::TestParamInfo<FactoryCase>& info) {
                             return std::string(info.param.label);
                         });

// The folder's core decides, not the process: a core without placeholders
// gets web selection, and one without the trash deletes.
TEST(StrategyCoreSettingsTest, TheStrategyAndItsTrashFollowTheFoldersCore) {
    // The process's settings are switched on and the core's off, so each check below tells which
    // of the two was read. Reading the process's would give SelectiveReadWriteStrategy and an
    // enabled trash.
    ScopedProcessBool placeholders(&GeneralSettings::enable_placeholders, true);
    ScopedProcessBool trash_on(&GeneralSettings::use_synctrash_folder, true);
    FakeStrategyController controller("/root", strategytest::WritableKey());
    controller.selective = true;
    controller.general->enable_placeholders.store(false);
    controller.general->use_synctrash_folder.store(false);
    std::shared_ptr<FilesControllerStrategy> strategy = CreateFilesControllerStrategy(&controller);
    ASSERT_TRUE(strategy);
    EXPECT_STREQ(strategy->GetName(), "WebSelectiveRWStrategy");
    strategy->CreateTrashFolder();
    ASSERT_TRUE(controller.trash);
    EXPECT_FALSE(controller.trash->IsEnabled());
    // "de" is an empty bencoded dictionary: the state says nothing about the trash, so the answer
    // falls back to the setting, which again has to be the core's.
    strategy->LoadTrashFolder(entrytest::Dict("de"));
    ASSERT_TRUE(controller.trash);
    EXPECT_FALSE(controller.trash->IsEnabled());
}

// The overwrite-mode answers that do not wait for the read-only rules.
TEST(StrategyConstantsTest, OverwriteModeCanChangeOnlyWhereTheFolderMayWrite) {
    // Fields are filled by position, the folder's five inputs first and the expected answer last.
    struct Case {
        bool archive, fs_read_only, selective, placeholders, can_write;
        bool expected;
    };
    // The read-only file system row has a writable key and still expects false, so the key alone
    // does not decide.
    const Case cases[] = {
        {false, false, false, true, true, true},   // read-write
        {false, false, true, true, true, true},    // selective read-write
        {false, false, true, false, true, true},   // web-selective read-write
        {true, false, false, true, false, false},  // archive
        {false, true, false, true, true, false},   // read-only file system
        {false, false, true, true, false, false},  // selective read-only
    };
    // Controller and strategy are local to one turn of the loop, and the strategy, declared later,
    // is destroyed before the controller it points to.
    for (const Case& c : cases) {
        FakeStrategyController controller(
            "/root", c.can_write ? strategytest::WritableKey() : strategytest::ReadOnlyKey());
        controller.general->enable_placeholders.store(c.placeholders);
        controller.archive = c.archive;
        controller.selective = c.selective;
        ASSERT_TRUE(controller.GetSettings()->Set<bool>(TS_fs_read_only, c.fs_read_only));
        auto strategy = CreateFilesControllerStrategy(&controller);
        EXPECT_EQ(strategy->CanChangeOverwriteMode(), c.expected) << strategy->GetName();
    }
}

// ---- trash folders -------------------------------------------------------------

class TrashFolderTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        controller_ = std::make_unique<FakeStrategyController>(dir_, strategytest::WritableKey());
        strategy_ = CreateFilesControllerStrategy(controller_.get());
        // Creating the strategy already records calls. They are dropped so that a test can compare
        // the whole list with the trash calls it causes.
        controller_->calls.clear();
    }

    // Declared before the strategy, and so destroyed after it, since the strategy was created with
    // a pointer to it.
    std::unique_ptr<FakeStrategyController> controller_;
    std::shared_ptr<FilesControllerStrategy> strategy_;
};

TEST_F(TrashFolderTest, ANewTrashReplacesTheOldOneInThePreferencesFolder) {
    controller_->general->use_synctrash_folder.store(true);
    strategy_->CreateTrashFolder();
    // Holding the first trash keeps it alive after the controller lets go of it. Its address
    // therefore cannot be reused, and the later comparison really shows a new object.
    std::shared_ptr<SyncTrashFolder> first = controller_->trash;
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->IsEnabled());
    // The trash lies below the folder's .sync directory, not beside the user's files.
    EXPECT_EQ(first->GetTrashPath(), dir_ + "/.sync/Archive");

    strategy_->CreateTrashFolder();
    EXPECT_NE(controller_->trash, first);
    // The old trash is let go before the new one takes the directory.
    EXPECT_EQ(controller_->calls,
              (std::vector<std::string>{"SetTrashFolder none", "SetTrashFolder new",
                                        "SetTrashFolder none", "SetTrashFolder new"}));
}

// The setting is on, so only the virtual flag can explain a disabled trash here.
TEST_F(TrashFolderTest, AVirtualControllersNewTrashDeletes) {
    controller_->general->use_synctrash_folder.store(true);
    controller_->is_virtual = true;
    strategy_->CreateTrashFolder();
    ASSERT_TRUE(controller_->trash);
    EXPECT_FALSE(controller_->trash->IsEnabled());
}

// A delete_to_trash value in the saved state wins over the setting in both directions; without one
// the setting decides.
TEST_F(TrashFolderTest, ALoadedTrashFollowsTheStateAndElseTheGlobalSetting) {
    struct Case {
        // For example, d15:delete_to_trashi0ee is a dictionary with one 15-character key whose
        // value is the integer 0, which means the trash is off.
        const char* state;  // bencoded
        bool global;
        bool is_virtual;
        bool expected;
    };
    const Case cases[] = {
        {"de", true, false, true},
        {"de", false, false, false},
        // The virtual-controller rule is for new trash folders only.
        {"de", true, true, true},
        {"d15:delete_to_trashi0ee", true, false, false},
        {"d15:delete_to_trashi1ee", false, false, true},
    };
    for (const Case& c : cases) {
        // The strategy was created before the loop, so the cases also show that the setting is
        // read when the trash is loaded, not when the strategy is made.
        controller_->general->use_synctrash_folder.store(c.global);
        controller_->is_virtual = c.is_virtual;
        strategy_->LoadTrashFolder(entrytest::Dict(c.state));
        ASSERT_TRUE(controller_->trash);
        EXPECT_EQ(controller_->trash->IsEnabled(), c.expected) << c.state << " " << c.global;
    }
}

// Checks the effect on disk rather than the flag: with the trash off, MoveFileToTrash still
// succeeds, but the file ends up nowhere.
TEST_F(TrashFolderTest, ATrashLoadedWithDeleteToTrashOffDeletesInsteadOfArchiving) {
    controller_->general->use_synctrash_folder.store(true);
    strategy_->LoadTrashFolder(entrytest::Dict("d15:delete_to_trashi0ee"));
    ASSERT_TRUE(controller_->trash);
    const std::string file = dir_ + "/gone.txt";
    Put(file, "content");
    // Without this check a file that was never written would pass for a deleted one below.
    ASSERT_EQ(access(file.c_str(), F_OK), 0);

    std::string trash_path;
    // The name is relative to the folder, and 7 is the length of "content", matching the hash
    // beside it.
    EXPECT_TRUE(controller_->trash->MoveFileToTrash("gone.txt", entrytest::Sha1("content"), 7,
                                                    &trash_path, true));
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    // Absence from the folder alone would also fit a move to the archive, so the archive path has
    // to be empty too.
    EXPECT_NE(access((dir_ + "/.sync/Archive/gone.txt").c_str(), F_OK), 0);
}

TEST_F(TrashFolderTest, AnArchiveFolderGetsAnArchiveTrashWhateverTheState) {
    // The fixture's own strategy was made before this flag was set, so a second one is created to
    // get the archive class.
    controller_->archive = true;
    auto archive = CreateFilesControllerStrategy(controller_.get());
    archive->LoadTrashFolder(entrytest::Dict("d15:delete_to_trashi0ee"));
    // Only the type of the trash is checked: a state that turns the trash off must not replace the
    // archive trash with an ordinary one.
    EXPECT_TRUE(std::dynamic_pointer_cast<ArchiveTrashFolder>(controller_->trash));
}

}  // namespace
