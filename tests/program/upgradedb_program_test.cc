// "--upgradedb <path>" run through the built program: its printed lines and
// its exit status, with a private HOME so that no real storage is touched.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/core/sqlite/sqlite.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Runs the built program with `--upgradedb` through a shell and checks what it prints, the status
// it ends with and the databases it leaves behind. The fixture gives a test a temporary home and
// storage folder, a way to write a database in the old layout, and a call that runs the program to
// its end and returns the result. An exit code of -1 means that the pipe could not be opened or
// that the shell did not exit normally.
struct UpgradeDbProgramRun {
    int exitCode = -1;
    std::string out;
};

// Inside single quotes the shell takes every character literally except the quote itself, so each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string UpgradeDbQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class UpgradeDbProgramTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        home_ = dir_ + "/home";
        storage_ = dir_ + "/storage";
        // Only the home itself is made; its "data" folder is left out so that a test can tell
        // whether the program created it.
        fs::create_directories(home_);
        fs::create_directories(storage_);
    }

    UpgradeDbProgramRun Start(const std::string& path) {
        // The pipe carries standard output only, and standard error is dropped, so the exact
        // comparisons in the tests see just the printed lines.
        const std::string command = std::string("cd ") + UpgradeDbQuote(dir_) +
                                    " && env HOME=" + UpgradeDbQuote(home_) +
                                    " XDG_DATA_HOME=" + UpgradeDbQuote(home_ + "/data") + " " +
                                    UpgradeDbQuote(VUDI_EXECUTABLE) + " --upgradedb " +
                                    UpgradeDbQuote(path) + " 2>/dev/null";
        UpgradeDbProgramRun run;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return run;
        char buffer[4096];
        size_t count;
        while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, count);
        // The output has been read to its end by now, so the program cannot be stuck on a full
        // pipe while this waits for it. The status is the shell's: a program killed by a signal
        // can show up as 128 plus the signal number instead of -1.
        const int status = pclose(pipe);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    void MakeOldLayout(const std::string& path) {
        SQLiteDB db(path);
        ASSERT_TRUE(db.Open());
        ASSERT_TRUE(db.Exec("CREATE TABLE files(path TEXT PRIMARY KEY, data BLOB)"));
        // Two rows, the number the first test expects to find in the entries file.
        ASSERT_TRUE(db.Exec("INSERT INTO files VALUES('a/b', x'0102'), ('c', x'03')"));
    }

    std::string home_, storage_;
};

TEST_F(UpgradeDbProgramTest, AStorageFolderIsUpgradedAndTheProgramSucceeds) {
    MakeOldLayout(storage_ + "/ab12.db");
    const UpgradeDbProgramRun run = Start(storage_);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, std::string("Will upgrade databases in storage path \"") + storage_ +
                           "\"\n"
                           "Upgrading database ab12.db\n"
                           "Dropping old `files` table and vacuuming database \"ab12.db\"\n"
                           "Successfully upgraded \"ab12.db\"\n"
                           "Upgrade complete\n");
    SQLiteDB entries(storage_ + "/ab12.files.db");
    ASSERT_TRUE(entries.Open());
    SQLiteStatement count(&entries, "SELECT COUNT(*) FROM files");
    int64_t rows = 0;
    count.Step() >> rows;
    EXPECT_EQ(rows, 2);
    // The command does its work and ends: no storage folder of its own.
    EXPECT_FALSE(fs::exists(home_ + "/data"));
}

TEST_F(UpgradeDbProgramTest, ARunStoppedBeforeTheDropIsFinishedByTheNextOne) {
    // The state a run stopped after its rename and before its drop leaves:
    // the main file as it was, beside it the entries file the program made
    // of it.
    MakeOldLayout(storage_ + "/ab12.db");
    const std::string scratch = dir_ + "/scratch";
    fs::create_directories(scratch);
    fs::copy_file(storage_ + "/ab12.db", scratch + "/ab12.db");
    // The upgrade runs on a copy because it also drops the old table from the main file. Only the
    // entries file is taken back, so the main file in storage still has its table.
    ASSERT_EQ(Start(scratch + "/ab12.db").exitCode, 0);
    fs::copy_file(scratch + "/ab12.files.db", storage_ + "/ab12.files.db");

    const UpgradeDbProgramRun run = Start(storage_);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out, std::string("Will upgrade databases in storage path \"") + storage_ +
                           "\"\n"
                           "Upgrading database ab12.db\n"
                           "Entries database " +
                           storage_ +
                           "/ab12.files.db already holds every entry\n"
                           "Dropping old `files` table and vacuuming database \"ab12.db\"\n"
                           "Successfully upgraded \"ab12.db\"\n"
                           "Upgrade complete\n");
    {
        // The block ends this connection's lifetime before the program is started on the same file
        // again.
        SQLiteDB main_db(storage_ + "/ab12.db");
        ASSERT_TRUE(main_db.Open());
        EXPECT_FALSE(main_db.TableExists("files"));
    }
    // And the next run finds nothing left to do.
    const UpgradeDbProgramRun again = Start(storage_);
    EXPECT_EQ(again.exitCode, 0);
    // With the old table gone the database is passed over, so no line names it.
    EXPECT_EQ(again.out, std::string("Will upgrade databases in storage path \"") + storage_ +
                             "\"\nUpgrade complete\n");
}

TEST_F(UpgradeDbProgramTest, FailuresEndWithStatusOne) {
    // A folder with a database's name is found by the scan but cannot be opened as a database,
    // whatever rights the test runs with.
    fs::create_directory(storage_ + "/a.db");
    const UpgradeDbProgramRun unopenable = Start(storage_);
    EXPECT_EQ(unopenable.exitCode, 1);
    EXPECT_NE(unopenable.out.find("SQL `OPEN` failed for db a.db, error = "), std::string::npos)
        << unopenable.out;
    const UpgradeDbProgramRun missing = Start(dir_ + "/nowhere");
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.out, std::string("Path \"") + dir_ + "/nowhere\" does not exist\n");
}

}  // namespace
