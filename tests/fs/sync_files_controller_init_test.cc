// A files controller brought up on a temporary folder with a storage folder:
// the preferences folder name it accepts, where it makes its databases, and
// what a restart reads back from a folder database (in batches, in table
// order, dropping bad rows, keeping a damaged database aside).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_db_store.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "sync/util/strfmt.h"
#include "sync/util/sync_serializer.h"
#include "tests/fs/controller_folder_test.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"

namespace {

// ---- the preferences folder name -------------------------------------------------------

// The plain controller's step is its setup's choice.
using PrefsFolderTest = ControllerFolderTest<SyncFilesController>;

// A name counts as kept when it is ".sync" itself or goes on with a dot inside the same path
// component. ".sync.x.y" passes, while ".syncx" lacks the dot after the prefix and ".sync.a/b" has
// a second component. A refused name falls back to ".sync".
TEST_F(PrefsFolderTest, OnlyOneComponentBeginningWithTheDottedPrefixIsKept) {
    struct Case {
        const char* name;
        const char* used;
    };
    const Case cases[] = {
        {".sync", ".sync"},         {".sync.backup", ".sync.backup"},
        {".sync.x.y", ".sync.x.y"}, {".syncx", ".sync"},
        {"prefs", ".sync"},         {".sync./../x", ".sync"},
        {".sync.a/b", ".sync"},     {".sync./..", ".sync"},
        {"../.sync.x", ".sync"},    {"", ".sync"},
    };
    for (const Case& c : cases) {
        // Discards what was logged before, so the count at the end of the loop body covers this
        // case alone.
        NewLogLines();
        BencodedDict state;
        // An empty name is still a saved name here: it is refused and logged like the others,
        // which differs from a state without the key.
        state.SetText("prefs_folder_name", c.name);
        controller_->GetSetup().ChoosePrefsFolder(state);
        EXPECT_EQ(controller_->Disk().GetPrefsFolderPath(), root_ + "/" + c.used) << c.name;
        EXPECT_EQ(settings_->Get<std::string>(TS_transfer_job_prefs_folder_name), c.used) << c.name;
        // The conversion to std::string makes this compare text, not two pointers. For
        // ".sync.backup" both columns agree and no log line is expected; for "prefs" they differ
        // and exactly one is.
        const bool refused = std::string(c.name) != c.used;
        EXPECT_EQ(
            CountLines(NewLogLines(), Strfmt_String("invalid prefs folder name \"%s\"", c.name)),
            refused ? 1 : 0)
            << c.name;
    }
}

// An empty state leaves the choice to the setting, and that value has to pass the same check as a
// saved one. ".sync.own" is used as it stands; ".sync/../.." would climb out of the root, so the
// folder becomes ".sync".
TEST_F(PrefsFolderTest, WithoutASavedNameTheSettingIsCheckedToo) {
    ASSERT_TRUE(settings_->Set<std::string>(TS_transfer_job_prefs_folder_name, ".sync.own"));
    controller_->GetSetup().ChoosePrefsFolder(BencodedDict());
    EXPECT_EQ(controller_->Disk().GetPrefsFolderPath(), root_ + "/.sync.own");
    ASSERT_TRUE(settings_->Set<std::string>(TS_transfer_job_prefs_folder_name, ".sync/../.."));
    // The second choice on the same controller replaces the first, so nothing of ".sync.own" may
    // remain in the path.
    controller_->GetSetup().ChoosePrefsFolder(BencodedDict());
    EXPECT_EQ(controller_->Disk().GetPrefsFolderPath(), root_ + "/.sync");
}

// A bare set-up takes the root, the key and the trees, or nothing at all.
TEST_F(PrefsFolderTest, ABareSetUpRefusesAMissingKeyAndAnUnacceptableRoot) {
    auto bare = std::make_shared<SyncFilesController>(settings_, context_);
    // Declared after the controller, so the lock is released before the last reference to the
    // controller goes at the end of the test.
    CoreLock lock;
    // A refused set-up must leave the tree null, not half made. The same object is then tried with
    // a relative root and at last with good arguments, so an earlier refusal may not spoil a later
    // success.
    EXPECT_FALSE(bare->SetUpBare(root_, nullptr));
    EXPECT_EQ(bare->GetTree(), nullptr);
    EXPECT_FALSE(bare->SetUpBare("folder/below", key_));
    EXPECT_EQ(bare->GetTree(), nullptr);
    ASSERT_TRUE(bare->SetUpBare(root_, key_));
    EXPECT_NE(bare->GetTree(), nullptr);
    EXPECT_EQ(bare->GetRootPath(), root_);
    EXPECT_FALSE(bare->IsInitialized()) << "nothing is started";
}

// One slash is put between the parts unless the first already ends in one. With an empty part the
// other comes back alone, so "" and "ID" give the relative "ID" and not "/ID".
TEST(JoinPrefsPathTest, JoinsWithOneSlashAndSkipsEmptyParts) {
    EXPECT_EQ(FolderSetup::JoinPrefsPath("/a/.sync", "ID"), "/a/.sync/ID");
    EXPECT_EQ(FolderSetup::JoinPrefsPath("/a/", "ID"), "/a/ID");
    EXPECT_EQ(FolderSetup::JoinPrefsPath("", "ID"), "ID");
    EXPECT_EQ(FolderSetup::JoinPrefsPath("/a", ""), "/a");
}

// ---- starting and restarting on databases ---------------------------------------------

class ControllerInitTest : public ControllerThreadTest {
protected:
    // The base class runs first because dir_ and context_ are used right after it. Storage and
    // root are sibling folders, so a database that lands in the wrong one can be told apart.
    void SetUp() override {
        ControllerThreadTest::SetUp();
        storage_ = dir_ + "/storage";
        root_ = dir_ + "/folder";
        ASSERT_EQ(mkdir(storage_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        // A folder that ran before has its preferences folder, where a
        // restart writes its marker.
        ASSERT_EQ(mkdir((root_ + "/.sync").c_str(), 0755), 0);
        // Has to be set before a controller is started, since the tests expect the databases to be
        // made under this path during the start.
        context_->storage_path = storage_;
        settings_ = PrivateDriveSettings();
        // Twenty fixed bytes give 32 base32 characters after the letter. The key is therefore the
        // same in each run, and a controller started again within a test uses the same folder id,
        // on which the database names depend.
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x05').data(), 20))));
        ASSERT_TRUE(key_);
    }
    void TearDown() override {
        StopController(controller_);
        ControllerThreadTest::TearDown();
    }

    // Starts from the saved state when there is one and as a new folder when state is null. The
    // callback writes to a local variable, so it has to run before this method returns, which the
    // check of done confirms. The controller is returned even when a check fails; the caller
    // stores it in controller_ so that TearDown stops it.
    std::shared_ptr<SyncFilesController> Start(const BencodedDict* state) {
        auto controller = std::make_shared<SyncFilesController>(settings_, context_);
        bool done = false;
        if (state) {
            EXPECT_TRUE(controller->InitFromState(
                root_, key_, {}, *state, false, nullptr, disk_, [&done] { done = true; }, monitor_,
                false));
        } else {
            EXPECT_TRUE(controller->Init(
                root_, key_, {}, false, nullptr, disk_, [&done] { done = true; }, monitor_));
        }
        EXPECT_TRUE(done);
        return controller;
    }

    // A folder database in the storage folder written by the store the
    // controller's saves use; `fill` adds the entries.
    std::string WriteDatabase(const std::function<void(SyncFileEntryTree&)>& fill,
                              ByteVector* tree_hash = nullptr) {
        // The path is returned to the test, which puts its file name into the state or derives the
        // entry file's name from it.
        const std::string path = FolderDbStore::MakeDbPath(storage_, *key_, 42);
        FolderDbStore store(key_, settings_);
        // The order matters: the database is opened, then read once into a tree that has just its
        // root, and after that fill adds the entries. What is saved is thus exactly what fill put
        // in. The store goes out of scope on return, before a controller opens the same files.
        store.InitDB(path, {});
        SyncFileEntryTree tree(&key_->GetHashProvider(), nullptr, '/');
        tree.CreateRoot(root_);
        EXPECT_TRUE(store.ReadDB(tree, 0));
        fill(tree);
        EXPECT_TRUE(store.SaveFiles(tree, true, 1, 1000));
        // Taken from the tree that was just saved, so a test can compare it with the hash of the
        // tree a restart builds from the rows.
        if (tree_hash) *tree_hash = tree.GetTreeHash();
        return path;
    }
    // Paths are relative to the root, and the callers add a folder before the files below it. The
    // fixed modification time keeps the entries from depending on when the test runs.
    SyncFileEntry* Add(SyncFileEntryTree& tree, const std::string& path, int32_t type) {
        SyncFileEntry detached(*key_, PathVector(path, '/'), root_, type);
        detached.SetMTime(1700000000);
        SyncFileEntry* entry = tree.Insert(detached);
        EXPECT_NE(entry, nullptr) << path;
        return entry;
    }
    // Keeps what follows the last slash, so "/s/x.db" gives "x.db"; without a slash, npos + 1
    // wraps to 0 and the whole text is used. The name stands at the top level here, while
    // SaveState puts it inside the "fc" dictionary. The tests expect a start to find it in both
    // places.
    static BencodedDict StateNaming(const std::string& db_path) {
        BencodedDict state;
        state.SetText("db_name", db_path.substr(db_path.rfind('/') + 1));
        return state;
    }
    // Follows the tree's own node order without sorting, so comparing the result also checks the
    // order. Nodes that have no entry are skipped.
    static std::vector<std::string> NodePaths(const SyncFileEntryTree& tree) {
        std::vector<std::string> paths;
        for (SyncNode* node = tree.begin(); node != tree.end(); node = node->GetNext()) {
            if (node->GetEntry()) paths.push_back(node->GetEntry()->GetPath());
        }
        return paths;
    }

    std::string storage_;
    std::string root_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    // The running controller belongs here, because TearDown stops whatever this holds. A test that
    // restarts stops the old one before it assigns the new one.
    std::shared_ptr<SyncFilesController> controller_;
};

// No state is given, so the controller has to invent a name. The test takes the path apart as
// storage folder, folder id, a decimal number and ".db".
TEST_F(ControllerInitTest, ANewFolderNamesItsDatabasesAfterItsIdInTheStorageFolder) {
    controller_ = Start(nullptr);
    ASSERT_TRUE(controller_->Databases().GetDb());
    const std::string path = controller_->Databases().GetDb()->GetPath();
    const std::string prefix = storage_ + "/" + Strfmt_String("%H", key_->GetId().data()) + ".";
    // Leaves room for at least one character between the prefix and ".db". Without this the
    // lengths subtracted below could wrap, as they are unsigned.
    ASSERT_GT(path.size(), prefix.size() + 3) << path;
    EXPECT_EQ(path.substr(0, prefix.size()), prefix);
    EXPECT_EQ(path.substr(path.size() - 3), ".db");
    // For a path ending in "ID.7.db" this is "7". Emptiness is checked apart, since the search for
    // a character other than a digit also finds nothing in an empty string.
    const std::string number = path.substr(prefix.size(), path.size() - 3 - prefix.size());
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << path;
    ASSERT_TRUE(controller_->Databases().GetSyncedDb());
    // The second database shares the number of the first: "ID.7.db" goes with "ID.7.sf.db".
    EXPECT_EQ(controller_->Databases().GetSyncedDb()->GetConnection()->GetName(),
              path.substr(0, path.size() - 3) + ".sf.db");
    EXPECT_TRUE(controller_->Databases().IsNew());
    EXPECT_TRUE(controller_->Databases().IsLoaded());
    EXPECT_EQ(controller_->GetFolderError(false), SE_NO_ERROR);
    // The preferences folder holds the marker and the root's access record,
    // not the databases.
    struct stat status {};
    EXPECT_EQ(stat((root_ + "/.sync/root_acl_entry").c_str(), &status), 0);
    // The same file name is looked up in the preferences folder, where the call has to fail.
    EXPECT_NE(stat((root_ + "/.sync/" + path.substr(path.rfind('/') + 1)).c_str(), &status), 0);
}

TEST_F(ControllerInitTest, ARestartFromTheSavedStateGivesBackTheSameTree) {
    // A folder's first start: no preferences folder yet.
    ASSERT_EQ(rmdir((root_ + "/.sync").c_str()), 0);
    controller_ = Start(nullptr);
    ByteVector hash;
    BencodedDict state;
    // The tree is changed on the controller's thread. A failed ASSERT inside leaves just this
    // function and not the test, so the checks after it would still run.
    RunOnThread([&] {
        // The folder comes before the file inside it. The list is deliberately not in path order,
        // while the restart below is expected to give "b.txt" first.
        for (const auto& [path, type] : std::vector<std::pair<std::string, int32_t>>{
                 {"docs", kEntryFolder}, {"docs/a.txt", kEntryFile}, {"b.txt", kEntryFile}}) {
            SyncFileEntry entry(*key_, PathVector(path, '/'), root_, type);
            entry.SetMTime(1700000000);
            ASSERT_NE(controller_->Changes().AddEntry(entry), nullptr) << path;
        }
        // The entries have to be in the database before the controller is stopped, since the
        // restart gets its tree from there and not from the state.
        controller_->Databases().SaveFiles(true, false);
        hash = controller_->GetTree()->GetTreeHash();
        SyncSerializer out;
        // SaveState adds its key to a dictionary that is already open, so the caller writes the
        // opening and closing tokens. Without them the bytes could not be parsed as a dictionary.
        out.AppendToken(SyncSerializer::DictBegin);
        controller_->SaveState(&out);
        out.AppendToken(SyncSerializer::DictEnd);
        ByteVector bytes;
        out.CopyTo(&bytes);
        state = BencodedDict(bytes);
    });
    const std::string db_path = controller_->Databases().GetDb()->GetPath();
    StopController(controller_);

    // The controller's part of the state sits under its own key and names the database by file
    // name alone, so the storage folder is supplied again at the restart.
    const BencodedDict* own = state.GetDict("fc");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->GetText("db_name"), db_path.substr(db_path.rfind('/') + 1));
    controller_ = Start(&state);
    EXPECT_TRUE(controller_->Databases().IsLoaded());
    EXPECT_EQ(controller_->Databases().GetDb()->GetPath(), db_path);
    EXPECT_EQ(controller_->GetFolderError(false), SE_NO_ERROR);
    RunOnThread([&] {
        EXPECT_EQ(NodePaths(*controller_->GetTree()),
                  (std::vector<std::string>{"b.txt", "docs", "docs/a.txt"}));
        // Equal paths alone would not show that the rest of each entry survived; the hash compares
        // the tree as it was before the stop.
        EXPECT_EQ(controller_->GetTree()->GetTreeHash(), hash);
    });
}

// Each of the 25 folders brings itself and 999 files, so 25 * 1000 = 25000, and "top" makes 25001.
// With batches of 10000 that leaves 5001 for the third, and a tree that lost or repeated rows at a
// batch border would differ in its paths.
TEST_F(ControllerInitTest, ARestartReads25000RowsInThreeBatchesInTableOrder) {
    std::vector<std::string> stored;
    ByteVector hash;
    const std::string path = WriteDatabase(
        [&](SyncFileEntryTree& tree) {
            for (int folder = 0; folder < 25; ++folder) {
                // Names count down, from d24 to d00 and from f998 to f000, so the order of
                // insertion is the reverse of the path order. A load that kept the insertion order
                // would fail the comparison.
                const std::string name = Strfmt_String("d%02d", 24 - folder);
                Add(tree, name, kEntryFolder);
                for (int file = 0; file < 999; ++file) {
                    Add(tree, Strfmt_String("%s/f%03d", name.c_str(), 998 - file), kEntryFile);
                }
            }
            Add(tree, "top", kEntryFile);
        },
        &hash);
    {
        // Reads the table with plain SQL, apart from the code being tested, to get the expected
        // order. The connection is gone at the end of the block, before the controller opens the
        // file.
        SQLiteDB db(SyncDb::GetFilesDbName(path));
        ASSERT_TRUE(db.Open());
        for (SQLiteQuery q(&db, "SELECT path FROM files ORDER BY path"); q != SQLiteQuery::End();
             q.Next()) {
            std::string row;
            q.Row() >> row;
            stored.push_back(row);
        }
    }
    // Guards the batch sizes expected below, which add up to this number.
    ASSERT_EQ(stored.size(), 25001u);

    const BencodedDict state = StateNaming(path);
    controller_ = Start(&state);
    EXPECT_EQ(controller_->Databases().GetLoadBatchSizes(),
              (std::vector<size_t>{10000, 10000, 5001}));
    EXPECT_TRUE(controller_->Databases().IsLoaded());
    EXPECT_EQ(controller_->Databases().GetDb()->GetPath(), path);
    RunOnThread([&] {
        EXPECT_EQ(NodePaths(*controller_->GetTree()), stored);
        EXPECT_EQ(controller_->GetTree()->GetTreeHash(), hash);
    });
}

// Two rows are put beside two good ones: "none" is a well-formed record of an entry with type 0,
// and "cut" is five bytes that are no record at all. Both must be dropped without a folder error
// and without losing the good rows.
TEST_F(ControllerInitTest, BadAndTypelessRowsAreDroppedAndTheRestLoads) {
    const std::string path = WriteDatabase([&](SyncFileEntryTree& tree) {
        Add(tree, "a.txt", kEntryFile);
        Add(tree, "b.txt", kEntryFile);
    });
    {
        SyncDb db(path, key_);
        db.Open(false, *settings_);
        // One statement serves both saves. It is declared after the database, so it is released
        // before the connection it belongs to.
        SQLiteStatement holder;
        SyncFileEntry typeless(*key_, PathVector("none", '/'), root_, 0);
        ByteVector record;
        typeless.Serialize(record);
        ASSERT_TRUE(db.SaveEntryRecord("none", record, holder));
        ASSERT_TRUE(db.SaveEntryRecord("cut", ByteVector(5, 0xFF), holder));
    }
    NewLogLines();
    const BencodedDict state = StateNaming(path);
    {
        // Takes in the soft asserts raised while loading; two bad rows account for the minimum of
        // two. It has to exist before the start and covers nothing beyond it.
        ExpectSoftAssert expected("");
        controller_ = Start(&state);
        EXPECT_GE(expected.count(), 2);
    }
    // Of the two bad rows just one is reported with this text, so the count is 1 and not 2.
    EXPECT_EQ(CountLines(NewLogLines(), "unable to construct file entry"), 1);
    RunOnThread([&] {
        EXPECT_EQ(NodePaths(*controller_->GetTree()), (std::vector<std::string>{"a.txt", "b.txt"}));
    });
    EXPECT_EQ(controller_->GetFolderError(false), SE_NO_ERROR);
}

// A database that cannot be read is an error of the folder, unlike a missing one. The load is not
// marked done, the file stays byte for byte as it was, and a copy appears beside it.
TEST_F(ControllerInitTest, ADamagedDatabaseIsKeptAsideReportedAndNeverReplaced) {
    const std::string path =
        WriteDatabase([&](SyncFileEntryTree& tree) { Add(tree, "a.txt", kEntryFile); });
    const std::string files = SyncDb::GetFilesDbName(path);
    const std::string garbage(8192, 'Z');
    {
        // Overwrites the file that holds the entry rows. SQLite expects its own header at the
        // start of a file, so a run of one letter is not taken for a database.
        std::ofstream out(files, std::ios::binary | std::ios::trunc);
        out << garbage;
    }
    const BencodedDict state = StateNaming(path);
    controller_ = Start(&state);
    EXPECT_FALSE(controller_->Databases().IsLoaded());
    EXPECT_EQ(controller_->GetFolderError(false), SE_FS_DATABASE_ERROR);
    std::ifstream in(files, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
    bool copied = false;
    DIR* folder = opendir(storage_.c_str());
    ASSERT_NE(folder, nullptr);
    // The entry readdir returns may be overwritten by the next call, so its name is copied into a
    // string first.
    while (dirent* item = readdir(folder)) {
        const std::string entry = item->d_name;
        // The ending has eight characters, which is why the comparison starts eight from the end.
        // A name such as "x.files.db.damaged" matches, and so does one with more text between the
        // two parts; the original "x.files.db" does not.
        if (entry.find(".files.db.") != std::string::npos && entry.size() > 8 &&
            entry.compare(entry.size() - 8, 8, ".damaged") == 0) {
            copied = true;
        }
    }
    closedir(folder);
    EXPECT_TRUE(copied);
}

// The state names a database that was not written. This counts as an empty folder and not as
// damage: the load completes and no error is set.
TEST_F(ControllerInitTest, AMissingDatabaseLoadsAnEmptyTreeAndIsMarkedLoaded) {
    const BencodedDict state = StateNaming(FolderDbStore::MakeDbPath(storage_, *key_, 9));
    controller_ = Start(&state);
    EXPECT_TRUE(controller_->Databases().IsLoaded());
    EXPECT_EQ(controller_->GetFolderError(false), SE_NO_ERROR);
    RunOnThread([&] { EXPECT_TRUE(NodePaths(*controller_->GetTree()).empty()); });
}

// Three things have to follow from one start: the preload is given up, the database is opened
// again without it, and the load still completes. The folder ends up without an error although its
// entries are gone.
TEST_F(ControllerInitTest, APreloadThatFindsNoTableReopensPlainlyAndMarksTheFolderLoaded) {
    const std::string path =
        WriteDatabase([&](SyncFileEntryTree& tree) { Add(tree, "a.txt", kEntryFile); });
    // The preloaded copy of a missing entry file holds no table.
    ASSERT_EQ(unlink(SyncDb::GetFilesDbName(path).c_str()), 0);
    // Set before the start, because the load runs inside it.
    ASSERT_TRUE(settings_->Set<int>(TS_db_preload_on_startup_mode, 1));
    NewLogLines();
    const BencodedDict state = StateNaming(path);
    controller_ = Start(&state);
    const std::vector<std::string> lines = NewLogLines();
    // A single line of each kind shows that the reopening happens once and that the abandoned
    // preload does not report a completed load of its own.
    EXPECT_EQ(CountLines(lines, "reopen db and disable preload"), 1);
    EXPECT_EQ(CountLines(lines, "db load complete"), 1);
    EXPECT_TRUE(controller_->Databases().IsLoaded());
    EXPECT_EQ(controller_->GetFolderError(false), SE_NO_ERROR);
}

}  // namespace
