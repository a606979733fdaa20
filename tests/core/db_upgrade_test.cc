/*
 * Checks the upgrade that moves a folder database's entries out of the main file into a separate
 * entries file, and the one that re-keys the deleted files table by path. The first copies rows
 * into a temporary database, renames it to the entries file, then drops the old table and vacuums.
 * Tests run it on real SQLite files, comparing its printed output and the folder's contents before
 * and after. A failure must leave the folder as it was, and a run stopped halfway must be
 * completed or refused by the next. The second upgrade works inside one open database.
 */
#include "sync/core/db_upgrade.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sync/core/sqlite/sqlite.h"
#include "sync/util/benc_entity.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

using Rows = std::map<std::string, std::string>;

// Compared letter for letter with the text SQLite stores for the table, so any change to the
// upgrade's statement, even in spacing, has to be made here too.
const char kEntriesSchema[] =
    "CREATE TABLE files(path TEXT NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID";

ByteVector Bytes(const std::string& text) {
    return ByteVector(text.begin(), text.end());
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class DbUpgradeTest : public TempFolderTest {
protected:
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // A folder database of the layout that kept its entries in the main file.
    void MakeOldLayout(const std::string& name, const Rows& rows) {
        // Gives the upgrade something to move: the old table, plus a meta row that must stay in
        // the main file. The old table's data column allows NULL, unlike the new one, and a later
        // test depends on that. Locals are destroyed in reverse order, so the statement goes
        // first, then the transaction ends, and only then does the database close.
        SQLiteDB db(Path(name));
        ASSERT_TRUE(db.Open());
        ASSERT_TRUE(db.Exec("CREATE TABLE files(path TEXT PRIMARY KEY, data BLOB)"));
        ASSERT_TRUE(
            db.Exec("CREATE TABLE meta(hash BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL)"));
        ASSERT_TRUE(db.Exec("INSERT INTO meta VALUES(x'01', x'0203')"));
        SQLiteTransaction transaction(&db);
        SQLiteStatement insert(&db, "INSERT INTO files(path, data) VALUES(?,?)");
        for (const auto& [path, data] : rows) {
            const ByteVector bytes = Bytes(data);
            insert.Bind(path).Bind(bytes);
            insert.Execute();
        }
        ASSERT_FALSE(db.HasError());
    }
    void MakeCurrentLayout(const std::string& name) {
        // A main file without the files table is what counts as current: the upgrade finds nothing
        // to move and must not write to it.
        SQLiteDB db(Path(name));
        ASSERT_TRUE(db.Open());
        ASSERT_TRUE(
            db.Exec("CREATE TABLE meta(hash BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL)"));
    }
    static Rows ReadEntries(const std::string& path) {
        Rows rows;
        SQLiteDB db(path);
        // Opened without the create flag, so a missing entries file fails here instead of being
        // made empty and then read as having no rows.
        EXPECT_TRUE(db.OpenV2(SQLITE_OPEN_READWRITE, nullptr));
        std::string name;
        ByteVector data;
        for (SQLiteQuery q(&db, "SELECT path,data FROM files"); q != SQLiteQuery::End(); q.Next()) {
            q.Row() >> name >> data;
            rows[name] = std::string(data.begin(), data.end());
        }
        EXPECT_FALSE(db.HasError());
        return rows;
    }
    static std::string Schema(const std::string& path, const std::string& table) {
        SQLiteDB db(path);
        EXPECT_TRUE(db.OpenV2(SQLITE_OPEN_READWRITE, nullptr));
        // sqlite_master keeps the text of the statement that created each table, which is how the
        // layout of the new file is checked.
        SQLiteStatement statement(&db, "SELECT sql FROM sqlite_master WHERE name=?");
        statement.Bind(table);
        std::string sql;
        statement.Step() >> sql;
        return sql;
    }
    static bool HasTable(const std::string& path, const std::string& table) {
        SQLiteDB db(path);
        EXPECT_TRUE(db.OpenV2(SQLITE_OPEN_READWRITE, nullptr));
        return db.TableExists(table);
    }
    // Tests compare this with an exact set of names, so a temporary database or a journal left
    // behind is caught as well.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.insert(entry.path().filename());
        return names;
    }
    // Maps every name to the file's full bytes, so two equal snapshots mean that nothing was
    // added, removed or rewritten.
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> files;
        // Only regular files are read. Opening a pipe for reading would block with no writer, so a
        // pipe gets the same marker as a directory, and only its presence is compared.
        for (const auto& entry : fs::directory_iterator(dir_))
            files[entry.path().filename()] =
                entry.is_regular_file() ? ReadAll(entry.path()) : std::string("<dir>");
        return files;
    }

    // Runs the callback with standard output captured and returns the text. The callback's result
    // goes out through the pointer, so a test can check both.
    template <typename F>
    static std::string Output(bool* result, F run) {
        testing::internal::CaptureStdout();
        *result = run();
        // Pushes out text still buffered by stdio before the capture ends; otherwise it could be
        // missing from the result.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST(DbUpgradeNames, EntriesAndTemporaryFilesReplaceTheDbEnding) {
    struct Case {
        const char* main;
        const char* files;
        const char* temp;
    };
    // Only a whole ".db" ending is replaced. Trimming its letters one at a time would turn
    // "cab.db" into "ca" and "f00d.db" into "f00". Any other ending is kept and the new one is
    // added after it.
    const Case cases[] = {
        {"/s/x.db", "/s/x.files.db", "/s/x.upgrade.db"},
        // Names of folder databases are hex digests: their trailing letters
        // belong to the name.
        {"/s/f00d.db", "/s/f00d.files.db", "/s/f00d.upgrade.db"},
        {"/s/cab.db", "/s/cab.files.db", "/s/cab.upgrade.db"},
        {"/s/x", "/s/x.files.db", "/s/x.upgrade.db"},
        {"x.sqlite", "x.sqlite.files.db", "x.sqlite.upgrade.db"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Upgrade::FilesDbPath(c.main), c.files) << c.main;
        EXPECT_EQ(Upgrade::UpgradeTempDbPath(c.main), c.temp) << c.main;
    }
}

TEST_F(DbUpgradeTest, AStorageFolderGetsItsOldDatabasesMovedAndNothingElseTouched) {
    // The last record has a zero byte in the middle and is built with its length of 3, so a copy
    // that treated data as C text would cut it to one byte. The accented, spaced path checks that
    // names are carried over unchanged.
    const Rows rows = {
        {"a", "record a"}, {"dir/b", "record b"}, {"dir/é c", std::string("x\0y", 3)}};
    MakeOldLayout("f00d.db", rows);
    MakeCurrentLayout("beef.db");
    // A file of the current layout's entries that holds nothing is no loss.
    std::ofstream(Path("f00d.files.db")).close();
    // The storage database and other files are left alone, whatever they hold.
    MakeOldLayout("storage.db", {{"s", "t"}});
    std::ofstream(Path("notes.txt")) << "not a database";
    // This file has the old table too, so only its name can keep it out of the walk. Its bytes are
    // kept for comparison after the run.
    const std::string storage_before = ReadAll(Path("storage.db"));
    const std::string beef_before = ReadAll(Path("beef.db"));

    bool ok = false;
    const std::string out = Output(&ok, [&] { return Upgrade::UpgradeDatabases(dir_); });
    EXPECT_TRUE(ok);
    // Only f00d.db is named: the current beef.db is passed over silently, and so are the storage
    // database and the text file.
    EXPECT_EQ(out, std::string("Will upgrade databases in storage path \"") + dir_ +
                       "\"\n"
                       "Upgrading database f00d.db\n"
                       "Dropping old `files` table and vacuuming database \"f00d.db\"\n"
                       "Successfully upgraded \"f00d.db\"\n"
                       "Upgrade complete\n");
    EXPECT_EQ(ReadEntries(Path("f00d.files.db")), rows);
    EXPECT_EQ(Schema(Path("f00d.files.db"), "files"), kEntriesSchema);
    EXPECT_FALSE(HasTable(Path("f00d.db"), "files"));
    EXPECT_TRUE(HasTable(Path("f00d.db"), "meta"));  // the rest of the main file stays
    EXPECT_EQ(ReadAll(Path("storage.db")), storage_before);
    EXPECT_EQ(ReadAll(Path("beef.db")), beef_before);
    // The exact set shows that no temporary database stayed behind and that beef.db was given no
    // entries file.
    EXPECT_EQ(Names(), (std::set<std::string>{"f00d.db", "f00d.files.db", "beef.db", "storage.db",
                                              "notes.txt"}));

    // A second run finds nothing left to move.
    const auto before = Snapshot();
    const std::string again = Output(&ok, [&] { return Upgrade::UpgradeDatabases(dir_); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(again, std::string("Will upgrade databases in storage path \"") + dir_ +
                         "\"\nUpgrade complete\n");
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(DbUpgradeTest, ASingleDatabaseAlreadyCurrentIsReportedAndUnchanged) {
    // Naming a single file prints a different first line from naming a folder, but otherwise a
    // current database passes just as quietly.
    MakeCurrentLayout("c.db");
    const std::string before = ReadAll(Path("c.db"));
    bool ok = false;
    const std::string out = Output(&ok, [&] { return Upgrade::UpgradeDatabases(Path("c.db")); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(out,
              std::string("Will upgrade database \"") + Path("c.db") + "\"\nUpgrade complete\n");
    EXPECT_EQ(ReadAll(Path("c.db")), before);
    EXPECT_EQ(Names(), std::set<std::string>{"c.db"});
}

TEST_F(DbUpgradeTest, AnInterruptedCopyIsStartedAfresh) {
    const Rows rows = {{"one", "1"}, {"two", "2"}};
    MakeOldLayout("a.db", rows);
    // What a run stopped in the middle of its copy leaves: the temporary
    // database with part of the rows still in its write-ahead log.
    {
        SQLiteDB temp(Path("a.upgrade.db"));
        ASSERT_TRUE(temp.Open());
        ASSERT_TRUE(temp.Exec("PRAGMA journal_mode = WAL"));
        ASSERT_TRUE(temp.Exec(kEntriesSchema));
        ASSERT_TRUE(temp.Exec("INSERT INTO files VALUES('stale', x'00')"));
        ASSERT_TRUE(fs::exists(Path("a.upgrade.db-wal")));
        // Copied while the connection is open, because SQLite folds the log into the database and
        // deletes it when the last connection closes normally.
        fs::copy_file(Path("a.upgrade.db-wal"), Path("saved-wal"));
    }
    // With the connection closed, the saved log goes back beside the temporary database, as if the
    // process had been killed before any clean close.
    fs::rename(Path("saved-wal"), Path("a.upgrade.db-wal"));

    bool ok = false;
    const std::string out = Output(&ok, [&] { return Upgrade::UpgradeDatabase(Path("a.db")); });
    EXPECT_TRUE(ok) << out;
    // The old rows and nothing else: the stale row must come neither from the leftover database
    // nor from a replay of its log.
    EXPECT_EQ(ReadEntries(Path("a.files.db")), rows);
    EXPECT_EQ(Names(), (std::set<std::string>{"a.db", "a.files.db"}));
}

TEST_F(DbUpgradeTest, BadPathsFailWithTheirMessageAndChangeNothing) {
    MakeOldLayout("old.db", {{"p", "q"}});
    std::ofstream(Path("notes.txt")) << "not a database, just some text that is long enough";
    struct Case {
        std::string path;
        std::string out;
    };
    // One path is missing, one runs through a regular file, one is empty, and one leads to a file
    // that is no database. The last gets past opening because SQLite reads the header only at the
    // first query, where it reports 26, SQLITE_NOTADB.
    const Case cases[] = {
        {Path("missing.db"), std::string("Path \"") + Path("missing.db") + "\" does not exist\n"},
        {Path("notes.txt/x.db"),
         std::string("Path \"") + Path("notes.txt/x.db") + "\" does not exist\n"},
        {"", "Path \"\" does not exist\n"},
        {Path("notes.txt"), std::string("Will upgrade database \"") + Path("notes.txt") +
                                "\"\nSQL `SELECT COUNT(*)` failed for db notes.txt, error = 26\n"},
    };
    const auto before = Snapshot();
    for (const Case& c : cases) {
        // Set to the opposite of the expected result, so a run that did not store its answer could
        // not pass.
        bool ok = true;
        const std::string out = Output(&ok, [&] { return Upgrade::UpgradeDatabases(c.path); });
        EXPECT_FALSE(ok) << c.path;
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(Snapshot(), before) << c.path;
    }
}

TEST_F(DbUpgradeTest, AnUnopenableDatabaseEndsTheWalkUntouched) {
    MakeOldLayout("b.db", {{"p", "q"}});
    fs::create_directory(Path("a.db"));                // no database can be opened there
    ASSERT_EQ(mkfifo(Path("c.db").c_str(), 0600), 0);  // nor read from a pipe
    const auto before = Snapshot();
    bool ok = true;
    const std::string out = Output(&ok, [&] { return Upgrade::UpgradeDatabases(dir_); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("\nSQL `OPEN` failed for db a.db, error = "), std::string::npos) << out;
    // The walk stops at the first failure.
    EXPECT_EQ(out.find("b.db"), std::string::npos) << out;
    EXPECT_EQ(out.find("Upgrade complete"), std::string::npos) << out;
    EXPECT_EQ(Snapshot(), before);

    const std::string pipe = Output(&ok, [&] { return Upgrade::UpgradeDatabases(Path("c.db")); });
    EXPECT_FALSE(ok);
    // 14 is SQLITE_CANTOPEN. A pipe has to be turned away at opening, without waiting for a
    // writer.
    EXPECT_EQ(pipe, std::string("Will upgrade database \"") + Path("c.db") +
                        "\"\nSQL `OPEN` failed for db c.db, error = 14\n");
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(DbUpgradeTest, DamagedOrBusyDatabasesFailAndKeepTheirEntries) {
    // About 900,000 bytes of data, 3000 rows of 300 bytes, so the table covers many pages and
    // cutting the file in half is sure to lose part of it. The 60 byte case cuts into SQLite's own
    // 100 byte header.
    Rows rows;
    for (int i = 0; i < 3000; ++i)
        rows[std::string("folder/file-").append(std::to_string(i))] =
            std::string(300, static_cast<char>('a' + i % 26));
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
    };
    const Case cases[] = {
        {"truncated to half",
         [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
        {"truncated inside the header", [](const std::string& p) { fs::resize_file(p, 60); }},
        {"a filled entries file beside it",
         [](const std::string& p) { std::ofstream(Upgrade::FilesDbPath(p)) << "entries"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        MakeOldLayout("a.db", rows);
        c.damage(Path("a.db"));
        // Taken after the damage, so the check is that the upgrade adds no harm of its own, not
        // that the database is whole.
        const auto before = Snapshot();
        bool ok = true;
        const std::string out = Output(&ok, [&] { return Upgrade::UpgradeDatabase(Path("a.db")); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(out.find("Successfully"), std::string::npos) << out;
        EXPECT_EQ(Snapshot(), before) << out;
    }
    // In use by a running instance that has written to it: its exclusive lock
    // turns the upgrade away at the first read.
    {
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        MakeOldLayout("a.db", {{"p", "q"}});
        SQLiteDB running(Path("a.db"));
        ASSERT_TRUE(running.Open());
        // The write makes this connection take the exclusive lock, and it stays open throughout
        // the upgrade. Error 5 below is SQLITE_BUSY, reported by the very first count, before the
        // line that announces an upgrade is printed.
        ASSERT_TRUE(running.Exec("INSERT INTO meta VALUES(x'09', x'00')"));
        const auto before = Snapshot();
        bool ok = true;
        const std::string out = Output(&ok, [&] { return Upgrade::UpgradeDatabase(Path("a.db")); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, "SQL `SELECT COUNT(*)` failed for db a.db, error = 5\n");
        EXPECT_EQ(Snapshot(), before);
    }
    // One that has only read keeps the drop of the old table from happening:
    // the new entries file goes again, so that nothing is in the next run's way.
    {
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        MakeOldLayout("a.db", {{"p", "q"}});
        SQLiteDB reader(Path("a.db"));
        ASSERT_TRUE(reader.Open());
        // A read takes only a shared lock. The upgrade can still read and copy the rows, but
        // dropping the table needs the exclusive lock, so it fails at a later step than in the
        // block above.
        ASSERT_TRUE(reader.TableExists("files"));
        const auto before = Snapshot();
        bool ok = true;
        const std::string out = Output(&ok, [&] { return Upgrade::UpgradeDatabase(Path("a.db")); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(out,
                  "Upgrading database a.db\n"
                  "Dropping old `files` table and vacuuming database \"a.db\"\n"
                  "SQL `DROP TABLE files` failed for db a.db, error = 5\n");
        // Equal snapshots mean that the finished entries file was taken away again when the drop
        // failed, and that the old table still holds the rows.
        EXPECT_EQ(Snapshot(), before);
    }
}

TEST_F(DbUpgradeTest, ARowTheNewTableRefusesRollsTheCopyBack) {
    MakeOldLayout("a.db", {{"good", "data"}});
    {
        SQLiteDB db(Path("a.db"));
        ASSERT_TRUE(db.Open());
        // The old table accepts this NULL, but the new one declares its data NOT NULL, so the copy
        // fails at this row.
        ASSERT_TRUE(db.Exec("INSERT INTO files(path, data) VALUES('no data', NULL)"));
    }
    const auto before = Snapshot();
    bool ok = true;
    const std::string out = Output(&ok, [&] { return Upgrade::UpgradeDatabase(Path("a.db")); });
    EXPECT_FALSE(ok);
    // 1299 is SQLITE_CONSTRAINT_NOTNULL, an extended code: 19 for a constraint plus 5 times 256.
    // This message carries the full path of the temporary database, unlike those for the main
    // file, which give only its name.
    EXPECT_EQ(out, "Upgrading database a.db\nSQL `INSERT INTO files(path, data)` failed for db " +
                       Path("a.upgrade.db") + ", error = 1299\n");
    EXPECT_EQ(Snapshot(), before);
}

// What a run that stopped after its rename and before its drop leaves: the
// old layout's main file as it was, beside it the entries file a complete
// run made of it.
class StoppedUpgradeTest : public DbUpgradeTest {
protected:
    // Builds the halfway state from a real run. A copy of the old database is upgraded in a
    // scratch folder, and only its entries file is brought back beside the untouched original. The
    // scratch folder is then removed so that it shows up in no later listing or snapshot.
    void MakeStoppedUpgrade(const std::string& name, const Rows& rows) {
        MakeOldLayout(name, rows);
        fs::create_directory(Path("scratch"));
        fs::copy_file(Path(name), Path("scratch/" + name));
        bool ok = false;
        Output(&ok, [&] { return Upgrade::UpgradeDatabase(Path("scratch/" + name)); });
        ASSERT_TRUE(ok);
        fs::copy_file(Upgrade::FilesDbPath(Path("scratch/" + name)),
                      Upgrade::FilesDbPath(Path(name)));
        fs::remove_all(Path("scratch"));
    }
    // Changes the entries file the way SQL says, keeping it a clean database.
    void ChangeEntries(const std::string& name, const char* sql) {
        SQLiteDB db(Upgrade::FilesDbPath(Path(name)));
        ASSERT_TRUE(db.OpenV2(SQLITE_OPEN_READWRITE, nullptr));
        ASSERT_TRUE(db.Exec(sql)) << sql;
    }
};

TEST_F(StoppedUpgradeTest, ARerunFinishesTheDropWhenTheEntriesFileHoldsExactlyTheOldRows) {
    const Rows rows = {{"a", "record a"}, {"dir/b", "record b"}, {"dir/c", std::string("x\0y", 3)}};
    MakeStoppedUpgrade("f00d.db", rows);
    // Kept to show that the rerun only compares the entries file with the old rows and does not
    // write to it.
    const std::string entries_before = ReadAll(Path("f00d.files.db"));
    bool ok = false;
    const std::string out = Output(&ok, [&] { return Upgrade::UpgradeDatabases(dir_); });
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(out, std::string("Will upgrade databases in storage path \"") + dir_ +
                       "\"\n"
                       "Upgrading database f00d.db\n"
                       "Entries database " +
                       Path("f00d.files.db") +
                       " already holds every entry\n"
                       "Dropping old `files` table and vacuuming database \"f00d.db\"\n"
                       "Successfully upgraded \"f00d.db\"\n"
                       "Upgrade complete\n");
    // The rerun skips the copy but still has to drop the old table, the one step the stopped run
    // had left.
    EXPECT_FALSE(HasTable(Path("f00d.db"), "files"));
    EXPECT_TRUE(HasTable(Path("f00d.db"), "meta"));
    // The entries file was only read.
    EXPECT_TRUE(ReadAll(Path("f00d.files.db")) == entries_before);
    EXPECT_EQ(ReadEntries(Path("f00d.files.db")), rows);
    EXPECT_EQ(Names(), (std::set<std::string>{"f00d.db", "f00d.files.db"}));

    // Finished: the next run has nothing left to do.
    const std::string again = Output(&ok, [&] { return Upgrade::UpgradeDatabases(dir_); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(again, std::string("Will upgrade databases in storage path \"") + dir_ +
                         "\"\nUpgrade complete\n");
}

TEST_F(StoppedUpgradeTest, EntriesThatDifferFromTheOldRowsAreNeverTakenForThem) {
    const Rows rows = {{"a", "record a"}, {"b", "record b"}, {"c", "record c"}};
    struct Case {
        const char* what;
        const char* change;  // SQL on the entries file
    };
    // The cases cover each way two tables can differ: too few rows, too many, and the same number
    // with other data or another path. Comparing counts alone would accept the last two, and
    // checking only that every old row exists would accept the extra ones.
    const Case cases[] = {
        {"a row missing", "DELETE FROM files WHERE path='b'"},
        {"a row more", "INSERT INTO files VALUES('d', x'00')"},
        {"a row more at the end of the order", "INSERT INTO files VALUES('zz', x'00')"},
        {"a row's data changed", "UPDATE files SET data=x'00' WHERE path='c'"},
        {"a row's path changed", "UPDATE files SET path='bb' WHERE path='b'"},
        {"no rows at all", "DELETE FROM files"},
        {"no table of entries", "DROP TABLE files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        MakeStoppedUpgrade("a.db", rows);
        ChangeEntries("a.db", c.change);
        // Both files are compared afterwards: the upgrade may neither replace the differing
        // entries file nor drop the old table, which may be the only full copy.
        const auto before = Snapshot();
        bool ok = true;
        const std::string out = Output(&ok, [&] { return Upgrade::UpgradeDatabase(Path("a.db")); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, "Upgrading database a.db\nEntries database " + Path("a.files.db") +
                           " already exists and is not empty, will not replace it\n");
        EXPECT_EQ(Snapshot(), before);
    }
    // Rows still in a log beside the entries file are unfinished writes: the
    // file is not read as it is on disk.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    MakeStoppedUpgrade("a.db", rows);
    {
        SQLiteDB writer(Path("a.files.db"));
        ASSERT_TRUE(writer.Open());
        ASSERT_TRUE(writer.Exec("PRAGMA journal_mode = WAL"));
        ASSERT_TRUE(writer.Exec("INSERT INTO files VALUES('d', x'00')"));
        // Keeps the log as it stands while it holds the insert of row d.
        fs::copy_file(Path("a.files.db-wal"), Path("saved-wal"));
        // Takes the extra row out again, so that closing leaves a database file with exactly the
        // old rows. Once the saved log is put back, only the log tells of row d, and a check that
        // read the file alone would wrongly accept it.
        ASSERT_TRUE(writer.Exec("DELETE FROM files WHERE path='d'"));
    }
    fs::rename(Path("saved-wal"), Path("a.files.db-wal"));
    const auto before = Snapshot();
    bool ok = true;
    const std::string out = Output(&ok, [&] { return Upgrade::UpgradeDatabase(Path("a.db")); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("already exists and is not empty"), std::string::npos) << out;
    EXPECT_EQ(Snapshot(), before);
}

class DeletedFilesUpgradeTest : public DbUpgradeTest {
protected:
    // The database stays open for the whole test, because this upgrade is handed an open
    // connection and not a path.
    void SetUp() override {
        DbUpgradeTest::SetUp();
        db_ = std::make_unique<SQLiteDB>(Path("m.db"));
        ASSERT_TRUE(db_->Open());
        ASSERT_TRUE(db_->Exec("CREATE TABLE deleted_files(hash BLOB, data BLOB)"));
    }
    void AddOld(const std::string& hash, const std::string& data) {
        SQLiteStatement insert(db_.get(), "INSERT INTO deleted_files(hash, data) VALUES(?,?)");
        const ByteVector h = Bytes(hash), d = Bytes(data);
        insert.Bind(h).Bind(d);
        insert.Execute();
        ASSERT_FALSE(db_->HasError());
    }
    // Returns the new table keyed by path, with the hash and data of each row, so a whole result
    // can be compared at once.
    std::map<std::string, std::pair<std::string, std::string>> Moved() {
        std::map<std::string, std::pair<std::string, std::string>> rows;
        std::string path;
        ByteVector hash, data;
        for (SQLiteQuery q(db_.get(), "SELECT path,hash,data FROM deleted_files2");
             q != SQLiteQuery::End(); q.Next()) {
            q.Row() >> path >> hash >> data;
            rows[path] = {std::string(hash.begin(), hash.end()),
                          std::string(data.begin(), data.end())};
        }
        return rows;
    }
    int64_t OldCount() {
        SQLiteStatement count(db_.get(), "SELECT COUNT(*) FROM deleted_files");
        // No count can be -1, so a value that was not read cannot pass for a real count.
        int64_t n = -1;
        count.Step() >> n;
        return n;
    }

    std::unique_ptr<SQLiteDB> db_;
};

TEST_F(DeletedFilesUpgradeTest, RowsMoveUnderTheirPathAndTheOldTableGoes) {
    // Bencoded dictionaries: the five-letter key "lpath" holds the three characters "a/b". The
    // upgrade takes the new key from there and carries the hash and the data over unchanged.
    const std::string a = "d5:lpath3:a/b4:sizei3ee";
    const std::string b = "d5:lpath1:ce";
    AddOld("h1", a);
    AddOld("h2", b);
    EXPECT_TRUE(Upgrade::UpgradeDeletedFilesTable(*db_));
    EXPECT_FALSE(db_->HasError());
    EXPECT_FALSE(db_->TableExists("deleted_files"));
    EXPECT_EQ(Moved(), (std::map<std::string, std::pair<std::string, std::string>>{
                           {"a/b", {"h1", a}}, {"c", {"h2", b}}}));
}

TEST_F(DeletedFilesUpgradeTest, RowsWithoutAPathStayBehindAndARerunAddsNothingTwice) {
    const std::string good = "d5:lpath1:xe";
    AddOld("h1", good);
    AddOld("h2", "li1ee");        // not a dictionary
    AddOld("h3", "d4:sizei1ee");  // no path
    AddOld("h4", "garbage that is no bencoding");
    // False here means that rows were left behind, not that the database failed, as the next check
    // shows. The good row is moved all the same, and the three that give no path stay in the old
    // table.
    EXPECT_FALSE(Upgrade::UpgradeDeletedFilesTable(*db_));
    EXPECT_FALSE(db_->HasError());
    EXPECT_EQ(Moved(),
              (std::map<std::string, std::pair<std::string, std::string>>{{"x", {"h1", good}}}));
    EXPECT_EQ(OldCount(), 3);
    // A record the trash wrote since for a moved path is newer and stays.
    ASSERT_TRUE(db_->Exec("UPDATE deleted_files2 SET data = x'6465' WHERE path = 'x'"));
    // An old row for a path that has already been moved. It must not overwrite the newer record,
    // whose data x'6465' is the text "de".
    AddOld("h5", good);
    EXPECT_FALSE(Upgrade::UpgradeDeletedFilesTable(*db_));
    EXPECT_FALSE(db_->HasError());
    EXPECT_EQ(Moved().at("x").second, "de");
    EXPECT_EQ(Moved().size(), 1u);
}

TEST_F(DeletedFilesUpgradeTest, AFailedInsertRollsEverythingBack) {
    // A table that refuses the second row's data.
    ASSERT_TRUE(
        db_->Exec("CREATE TABLE deleted_files2(path BLOB NOT NULL PRIMARY KEY, hash BLOB "
                  "NOT NULL, data BLOB NOT NULL CHECK(length(data) < 15)) WITHOUT ROWID"));
    // The first record is 12 bytes long and passes the check of under 15; the second is 25 and is
    // refused. One insert has therefore already succeeded when the failure comes, which gives the
    // rollback something to undo.
    AddOld("h1", "d5:lpath1:ae");
    AddOld("h2", "d5:lpath1:b4:sizei12345ee");
    EXPECT_FALSE(Upgrade::UpgradeDeletedFilesTable(*db_));
    // Here the database itself reports an error, which sets this false result apart from the one
    // for rows without a path.
    EXPECT_TRUE(db_->HasError());
    // Reopened, as the owner would: nothing of the move was kept.
    db_->Close();
    ASSERT_TRUE(db_->Open());
    EXPECT_TRUE(Moved().empty());
    // Both old rows are still there: the removal of the first row from the old table was undone
    // together with its insert into the new one.
    EXPECT_EQ(OldCount(), 2);
}

}  // namespace
