// "--decrypt" through the built program, with a private HOME: its exit codes,
// its refusal text, and what it leaves on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fs/handles/encrypted_copy.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/keys/sync_secret.h"
#include "tests/support/temp_folder.h"

namespace {

using decrypttest::Content;
using decrypttest::EncryptedCopy;
using decrypttest::GetFile;
using decrypttest::PutFile;
using decrypttest::Snapshot;
using decrypttest::SnapshotChanges;

// Runs the built program in a child process against encrypted copies made on the spot, then checks
// its exit code, its output and the files it leaves. Decrypt() carries each run: it stores the
// standard input in a file, forks, redirects the three streams, starts the program and reads back
// what it printed. A test first builds a copy and saves its database, does any damage after that,
// and only then runs the program. Where nothing may change, a snapshot of a subfolder of dir_ is
// taken just before the run and compared afterwards.
constexpr char kRefusal[] = "Error: invalid or wrong secret/db. Can't decrypt\n";

// The exit code stays -1 when the program could not be forked or waited for, and is -1 too when a
// signal ended it. No test expects -1, so such a run fails its checks.
struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// lstat does not follow links, so a link left behind counts as existing even when its target does
// not. Any failure of the call reads as absent.
bool DecryptExists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Writes by length, so zero bytes survive. The ASSERT leaves only this function: the failure is
// recorded, but the caller goes on.
void WriteAll(const std::string& path, const std::string& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    fclose(file);
}

class DecryptProgramTest : public TempFolderTest {
protected:
    // The base class comes first because the path is built from dir_. The home folder starts
    // empty, which lets a test compare it with an empty snapshot after a run.
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_EQ(mkdir((dir_ + "/home").c_str(), 0700), 0);
    }

    // The program with "--decrypt" and the values; `input` is its standard
    // input. Started without a shell: values reach it byte for byte. With
    // `read_only`, that folder is mounted read-only for the program alone
    // (a mount namespace of its own; needs root, see CanMountReadOnly).
    Outcome Decrypt(const std::vector<std::string>& values, const std::string& input = "",
                    const std::string& read_only = "") {
        const std::string home = dir_ + "/home";
        // These files lie directly in dir_ and are overwritten by the next run. Snapshots are
        // taken of subfolders, so the files never show up as changes.
        const std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
        WriteAll(in, input);
        std::vector<std::string> args = {VUDI_EXECUTABLE, "--decrypt"};
        args.insert(args.end(), values.begin(), values.end());
        std::vector<std::string> env = {std::string("HOME=").append(home),
                                        std::string("XDG_DATA_HOME=").append(home).append("/data")};
        // The inherited variables are passed on except the two set above. Otherwise the
        // environment could hold HOME twice, and which one the program sees would depend on its
        // lookup.
        for (char** variable = environ; *variable; ++variable) {
            const std::string text = *variable;
            if (text.rfind("HOME=", 0) != 0 && text.rfind("XDG_DATA_HOME=", 0) != 0)
                env.push_back(text);
        }
        // Both lists point into the strings of args and env, so neither vector may change from
        // here on. They are built before the fork, which leaves the child little more than system
        // calls to do before execve.
        std::vector<char*> argv, envp;
        for (std::string& arg : args) argv.push_back(arg.data());
        for (std::string& variable : env) envp.push_back(variable.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // Opened before the mount step. The codes 126, 125 and 127 tell a failed redirect,
            // mount and start apart from the program's own results, which are 0, 2 or 3 in these
            // tests. _exit is used so that the child does not flush buffers or run exit handlers
            // copied from the test process.
            const int fds[3] = {open(in.c_str(), O_RDONLY),
                                open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                                open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
            for (int i = 0; i < 3; ++i)
                if (fds[i] < 0 || dup2(fds[i], i) < 0) _exit(126);
            // Done in the child, so the test process keeps its own view of the folder. The mount
            // namespace outlasts execve, so the started program sees the read-only mount.
            if (!read_only.empty() && !MountReadOnly(read_only)) _exit(125);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        Outcome outcome;
        int status = 0;
        // Waiting for the end of the child comes before reading its output files, which would
        // otherwise be incomplete.
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return outcome;
        outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = GetFile(out);
        outcome.err = GetFile(err);
        return outcome;
    }

    // In a mount namespace of the calling process's own, the folder becomes a
    // read-only mount of itself; nobody else sees it, and it goes with the
    // process.
    static bool MountReadOnly(const std::string& folder) {
        // The order matters, and the first failure ends the chain. The new namespace comes first,
        // then its mounts become private so that nothing spreads back to the parent namespace. The
        // bind mount turns the folder into a mount point, and only the remount makes it read-only,
        // since a plain bind ignores that flag.
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
                   0;
    }
    // Whether this process may do that (root, with mount namespaces allowed).
    bool CanMountReadOnly() {
        if (geteuid() != 0) return false;
        const std::string probe = dir_ + "/home";
        // The probe runs in a child because unshare would change the test process for good.
        const pid_t pid = fork();
        if (pid == 0) {
            // Root passes permission checks, so a write check that fails with EROFS shows that the
            // mount really is read-only. errno is read only after access has failed.
            _exit(MountReadOnly(probe) && access(probe.c_str(), W_OK) != 0 && errno == EROFS ? 0
                                                                                             : 1);
        }
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }
};

// The folder and everything in it read-only by its permissions (which root
// passes by), and back.
void SetReadOnly(const std::string& folder, bool read_only) {
    // Changes only the folder and the regular files directly in it; subfolders and their contents
    // keep their modes. The folder keeps its search bit (0555), so files in it can still be opened
    // by path.
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        if (!item.is_regular_file()) continue;
        ASSERT_EQ(chmod(item.path().c_str(), read_only ? 0444 : 0644), 0);
    }
    ASSERT_EQ(chmod(folder.c_str(), read_only ? 0555 : 0755), 0);
}

// Restores write access to a folder at the end of its scope, so that the
// test's folder can be removed whatever happened.
struct WritableAgain {
    std::string folder;
    // Runs when the test body is left, also after a failed ASSERT there.
    ~WritableAgain() { SetReadOnly(folder, false); }
};

TEST_F(DecryptProgramTest, SecretsAndDatabasesThatCannotBeUsedEndWithTheRefusal) {
    // A database that exists, for the cases about the secret.
    const std::string db = dir_ + "/folder.db";
    const std::string encrypted = dir_ + "/encrypted";
    const std::string out = dir_ + "/out";
    EncryptedCopy copy(encrypted);
    copy.AddFile("a.txt", "content");
    copy.SaveDatabase(db);
    struct Case {
        const char* what;
        std::string secret;
        std::string db;
    };
    // The database is sound in all three cases, so only the secret can cause the refusal.
    const std::vector<Case> cases = {
        {"storage-only secret", copy.GetStorageSecretText(), db},
        {"text that is no secret", "no secret at all", db},
        {"read-write secret without a data key", SyncSecret::GenerateA(), db},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = Decrypt({c.secret, c.db, encrypted, out});
        EXPECT_EQ(outcome.exit_code, 2);
        EXPECT_EQ(outcome.out, kRefusal);
        // The output folder must not even be created when the run is refused.
        EXPECT_FALSE(DecryptExists(out));
    }
    // Read from standard input, the same secret is refused the same way.
    const Outcome piped = Decrypt({"-", db, encrypted, out}, copy.GetStorageSecretText() + "\n");
    EXPECT_EQ(piped.exit_code, 2);
    EXPECT_EQ(piped.out, kRefusal);
    // The refused secret must not be repeated in the error output.
    EXPECT_EQ(piped.err.find(copy.GetStorageSecretText()), std::string::npos);
    EXPECT_FALSE(DecryptExists(out));
}

TEST_F(DecryptProgramTest, AnEncryptedCopyIsRestoredByteForByte) {
    EncryptedCopy copy(dir_ + "/encrypted");
    // 3145733 bytes, which is 48 times 65536 plus 5, so the size is no multiple of the 65536 given
    // below.
    const std::string large = Content(3 * 1048576 + 5, 1);
    copy.AddFolder("docs");
    copy.AddFolder("docs/deep");
    copy.AddFile("docs/deep/large.bin", large, 65536);
    copy.AddFile("docs/note.txt", "a note");
    copy.AddEmptyFile("docs/empty");
    copy.AddLink("docs/link", "note.txt");
    // The last part of the path is the stream's name: it is expected back as the extended
    // attribute "user.tag" of docs/note.txt.
    copy.AddStream("docs/note.txt/tag", "stream value");
    copy.AddFile("same", "first");
    // The length 6 is given because the constructor would otherwise stop at the zero byte. Cut
    // there, the name is "same" again, so this file competes with the one above for one path.
    copy.AddFile(std::string("same\0b", 6), "second");
    copy.AddDeletedFile("gone.txt");
    const std::string db = dir_ + "/folder.db";
    copy.SaveDatabase(db);
    const std::string out = dir_ + "/out";
    std::filesystem::create_directories(out);
    // The file already there must be kept, so both restored files have to take conflict names.
    PutFile(out + "/same", "was there");

    const Outcome outcome = Decrypt({"-", db, copy.GetRoot(), out}, copy.GetSecretText() + "\n");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
    EXPECT_TRUE(GetFile(out + "/docs/deep/large.bin") == large);
    EXPECT_EQ(GetFile(out + "/docs/note.txt"), "a note");
    EXPECT_TRUE(std::filesystem::is_regular_file(out + "/docs/empty"));
    EXPECT_EQ(std::filesystem::read_symlink(out + "/docs/link"), "note.txt");
    char value[64] = {};
    // "stream value" has 12 bytes. The call adds no terminator; the zeroed buffer supplies it for
    // the string comparison below.
    EXPECT_EQ(lgetxattr((out + "/docs/note.txt").c_str(), "user.tag", value, sizeof value), 12);
    EXPECT_STREQ(value, "stream value");
    EXPECT_EQ(GetFile(out + "/same"), "was there");
    // Rows come in the order of their encrypted names, which a new secret
    // shuffles: which copy takes which conflict name is not fixed.
    std::vector<std::string> copies = {GetFile(out + "/same.Conflict"),
                                       GetFile(out + "/same.Conflict1")};
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(DecryptExists(out + "/gone.txt"));
}

TEST_F(DecryptProgramTest, DamageIsReportedByPathTheRestRestoredAndTheExitCodeSaysSo) {
    EncryptedCopy copy(dir_ + "/encrypted");
    const EncryptedCopy::Item missing = copy.AddFile("missing.txt", "gone");
    copy.AddFile("kept.txt", "kept");
    copy.AddLink("link", "/");
    // The parent of this item is the link to "/". Writing through it would create "/planted",
    // which the last check looks for.
    copy.AddFile("link/planted", "must not be written");
    const std::string db = dir_ + "/folder.db";
    copy.SaveDatabase(db);
    // Removed after the database was saved, so the database still lists the file. With
    // link/planted that makes the 2 items of the error text and exit code 3.
    std::filesystem::remove(missing.data_path);
    const std::string out = dir_ + "/out";

    const Outcome outcome = Decrypt({copy.GetSecretText(), db, copy.GetRoot(), out});
    EXPECT_EQ(outcome.exit_code, 3);
    EXPECT_NE(outcome.err.find(missing.data_path), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("link/planted"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "Error: 2 item(s) could not be decrypted\n");
    EXPECT_EQ(GetFile(out + "/kept.txt"), "kept");
    EXPECT_FALSE(DecryptExists("/planted"));
}

// What a storage-only device leaves: its copy and its folder database,
// which holds an earlier version's trash table that opening it to write
// would upgrade away.
void MakeCopy(EncryptedCopy& copy, const std::string& db) {
    copy.AddFolder("docs");
    copy.AddFile("docs/note.txt", "a note");
    copy.AddFile("large.bin", Content(3 * 1048576 + 5, 4), 65536);
    copy.SaveDatabase(db);
    // The table is added through a connection of its own once the database is saved. An upgrade
    // during the run would alter the file and show in the snapshots.
    SQLiteDB main_db(db);
    ASSERT_TRUE(main_db.Open());
    ASSERT_TRUE(main_db.Exec("CREATE TABLE deleted_files(hash BLOB, data BLOB)"));
    ASSERT_TRUE(
        main_db.Exec("INSERT INTO deleted_files VALUES(x'01', CAST('d5:lpath5:a.txte' AS BLOB))"));
}

void ExpectRestored(const std::string& out) {
    EXPECT_EQ(GetFile(out + "/docs/note.txt"), "a note");
    // The size and the 4 must match those in MakeCopy, as the expected content is generated anew
    // rather than stored.
    EXPECT_TRUE(GetFile(out + "/large.bin") == Content(3 * 1048576 + 5, 4));
}

TEST_F(DecryptProgramTest, TheCopyIsOnlyReadAndNoStorageFolderIsTouched) {
    const std::string media = dir_ + "/media";
    EncryptedCopy copy(media + "/encrypted");
    MakeCopy(copy, media + "/folder.db");
    SetReadOnly(media, true);
    WritableAgain writable{media};
    // Taken after the permissions are changed, so that only the run lies between the two
    // snapshots.
    const auto before = Snapshot(media);

    const std::string out = dir_ + "/out";
    const Outcome outcome =
        Decrypt({"-", media + "/folder.db", copy.GetRoot(), out}, copy.GetSecretText() + "\n");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    ExpectRestored(out);
    // Byte for byte as it was, and no journal, log or shared-memory file
    // beside the databases, also when permissions do not stop a write.
    EXPECT_EQ(SnapshotChanges(before, Snapshot(media)), "");
    for (const char* left : {"-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(DecryptExists(media + "/folder.db" + left)) << left;
        EXPECT_FALSE(DecryptExists(media + "/folder.files.db" + left)) << left;
    }
    // An offline command: no storage folder is made, and a first start's
    // questions are not asked.
    EXPECT_FALSE(DecryptExists(dir_ + "/home/data"));
    EXPECT_EQ(SnapshotChanges({}, Snapshot(dir_ + "/home")), "");
    EXPECT_EQ(outcome.out.find("Start at login"), std::string::npos) << outcome.out;
}

TEST_F(DecryptProgramTest, ACopyOnAReadOnlyMountIsRestored) {
    if (!CanMountReadOnly()) GTEST_SKIP() << "needs root and mount namespaces";
    const std::string media = dir_ + "/media";
    EncryptedCopy copy(media + "/encrypted");
    MakeCopy(copy, media + "/folder.db");
    const auto before = Snapshot(media);

    const std::string out = dir_ + "/out";
    // The last argument mounts the media folder read-only for the program; the output folder lies
    // outside it and stays writable.
    const Outcome outcome = Decrypt({"-", media + "/folder.db", copy.GetRoot(), out},
                                    copy.GetSecretText() + "\n", media);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out, "");
    ExpectRestored(out);
    EXPECT_EQ(SnapshotChanges(before, Snapshot(media)), "");
}

TEST_F(DecryptProgramTest, ADatabaseThatCannotBeReadIsRefusedByItsCause) {
    EncryptedCopy copy(dir_ + "/encrypted");
    copy.AddFile("a.txt", "content");
    const std::string db = dir_ + "/db/folder.db";
    const std::string out = dir_ + "/out";
    struct Case {
        const char* what;
        // Called in the loop below, right after a sound copy of the database has been saved. The
        // lambdas capture by reference, so db must outlive the list.
        std::function<void()> damage;
        std::string refusal;
        bool needs_permissions;  // root reads what permissions forbid
    };
    const std::vector<Case> cases = {
        {"no database at the path", [&] { std::filesystem::remove(db); },
         "Error: can't read the folder database " + db +
             ": No such file or directory. Can't "
             "decrypt\n",
         false},
        {"no entries database beside it",
         [&] { std::filesystem::remove(dir_ + "/db/folder.files.db"); },
         "Error: can't read the folder database " + dir_ +
             "/db/folder.files.db: No such file or "
             "directory. Can't decrypt\n",
         false},
        {"not a database", [&] { PutFile(db, std::string(4096, 'x')); },
         "Error: can't read the folder database " + db +
             ": file is not a database. Can't "
             "decrypt\n",
         false},
        {"a folder at the path",
         [&] {
             std::filesystem::remove(db);
             std::filesystem::create_directory(db);
         },
         "Error: the folder database " + db + " is not a file. Can't decrypt\n", false},
        {"writes left in its log",
         [&] {
             SQLiteDB writer(db);
             ASSERT_TRUE(writer.Open());
             ASSERT_TRUE(writer.Exec("PRAGMA journal_mode = WAL"));
             ASSERT_TRUE(writer.Exec("CREATE TABLE later(x)"));
             // SQLite normally folds the log into the database and deletes it when the last
             // connection closes. The log is therefore copied while the writer is open and put
             // back under its old name after Close.
             std::filesystem::copy_file(db + "-wal", dir_ + "/saved-wal");
             writer.Close();
             std::filesystem::rename(dir_ + "/saved-wal", db + "-wal");
         },
         "Error: the folder database " + db + " has unfinished writes in " + db +
             "-wal. Can't decrypt\n",
         false},
        {"not readable", [&] { ASSERT_EQ(chmod(db.c_str(), 0), 0); },
         "Error: can't read the folder database " + db + ": Permission denied. Can't decrypt\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Permissions do not stop root, so the refusal could not occur.
        if (c.needs_permissions && geteuid() == 0) continue;
        // Each case starts from a new folder, or a log or directory left by the case before would
        // decide the result.
        std::filesystem::remove_all(dir_ + "/db");
        std::filesystem::create_directories(dir_ + "/db");
        copy.SaveDatabase(db);
        c.damage();
        // Taken after the damage, so the comparison shows only what the program changed.
        const auto before = Snapshot(dir_ + "/db");
        const Outcome outcome = Decrypt({copy.GetSecretText(), db, copy.GetRoot(), out});
        EXPECT_EQ(outcome.exit_code, 2);
        EXPECT_EQ(outcome.out, c.refusal);
        EXPECT_FALSE(DecryptExists(out));
        EXPECT_EQ(SnapshotChanges(before, Snapshot(dir_ + "/db")), "");
    }
}

TEST_F(DecryptProgramTest, AnOutputFolderInsideTheCopyIsRefused) {
    EncryptedCopy copy(dir_ + "/encrypted");
    copy.AddFile("a.txt", "content");
    copy.SaveDatabase(dir_ + "/folder.db");
    const auto before = Snapshot(copy.GetRoot());
    // Secret and database are valid here, so only the place of the output folder can cause the
    // refusal. The snapshot shows that "plain" was not created before the check.
    const std::string out = copy.GetRoot() + "/plain";
    const Outcome outcome =
        Decrypt({copy.GetSecretText(), dir_ + "/folder.db", copy.GetRoot(), out});
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.out, "Error: the output folder " + out + " is inside the encrypted folder " +
                               copy.GetRoot() + ". Can't decrypt\n");
    EXPECT_EQ(SnapshotChanges(before, Snapshot(copy.GetRoot())), "");
}

}  // namespace
