// "--decrypt" through the built program, with a private HOME: its exit codes,
// its refusal text, and what it leaves on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/util/encrypted_copy.h"
#include "sync/core/sync_secret.h"

namespace {

using decrypttest::Content;
using decrypttest::EncryptedCopy;
using decrypttest::GetFile;
using decrypttest::PutFile;

constexpr char kRefusal[] = "Error: invalid or wrong secret/db. Can't decrypt\n";

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

bool Exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

void WriteAll(const std::string& path, const std::string& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    fclose(file);
}

class DecryptProgramTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vudi_decrypt_program.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(mkdir((dir_ + "/home").c_str(), 0700), 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The program with "--decrypt" and the values; `input` is its standard
    // input. Started without a shell: values reach it byte for byte.
    Outcome Decrypt(const std::vector<std::string>& values, const std::string& input = "") {
        const std::string home = dir_ + "/home";
        const std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
        WriteAll(in, input);
        std::vector<std::string> args = {VUDI_EXECUTABLE, "--decrypt"};
        args.insert(args.end(), values.begin(), values.end());
        std::vector<std::string> env = {std::string("HOME=").append(home),
                                        std::string("XDG_DATA_HOME=").append(home).append("/data")};
        for (char** variable = environ; *variable; ++variable) {
            const std::string text = *variable;
            if (text.rfind("HOME=", 0) != 0 && text.rfind("XDG_DATA_HOME=", 0) != 0)
                env.push_back(text);
        }
        std::vector<char*> argv, envp;
        for (std::string& arg : args) argv.push_back(arg.data());
        for (std::string& variable : env) envp.push_back(variable.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int fds[3] = {open(in.c_str(), O_RDONLY),
                                open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                                open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
            for (int i = 0; i < 3; ++i)
                if (fds[i] < 0 || dup2(fds[i], i) < 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        Outcome outcome;
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return outcome;
        outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = GetFile(out);
        outcome.err = GetFile(err);
        return outcome;
    }

    std::string dir_;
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
    const std::vector<Case> cases = {
        {"storage-only secret", copy.GetStorageSecretText(), db},
        {"text that is no secret", "no secret at all", db},
        {"read-write secret without a data key", SyncSecret::GenerateA(), db},
        {"no database at the path", copy.GetSecretText(), dir_ + "/missing.db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = Decrypt({c.secret, c.db, encrypted, out});
        EXPECT_EQ(outcome.exit_code, 2);
        EXPECT_EQ(outcome.out, kRefusal);
        EXPECT_FALSE(Exists(out));
        EXPECT_FALSE(Exists(dir_ + "/missing.db"));
        EXPECT_FALSE(Exists(dir_ + "/missing.files.db"));
    }
    // Read from standard input, the same secret is refused the same way.
    const Outcome piped = Decrypt({"-", db, encrypted, out}, copy.GetStorageSecretText() + "\n");
    EXPECT_EQ(piped.exit_code, 2);
    EXPECT_EQ(piped.out, kRefusal);
    EXPECT_EQ(piped.err.find(copy.GetStorageSecretText()), std::string::npos);
    EXPECT_FALSE(Exists(out));
}

TEST_F(DecryptProgramTest, AnEncryptedCopyIsRestoredByteForByte) {
    EncryptedCopy copy(dir_ + "/encrypted");
    const std::string large = Content(3 * 1048576 + 5, 1);
    copy.AddFolder("docs");
    copy.AddFolder("docs/deep");
    copy.AddFile("docs/deep/large.bin", large, 65536);
    copy.AddFile("docs/note.txt", "a note");
    copy.AddEmptyFile("docs/empty");
    copy.AddLink("docs/link", "note.txt");
    copy.AddStream("docs/note.txt/tag", "stream value");
    copy.AddFile("same", "first");
    copy.AddFile(std::string("same\0b", 6), "second");
    copy.AddDeletedFile("gone.txt");
    const std::string db = dir_ + "/folder.db";
    copy.SaveDatabase(db);
    const std::string out = dir_ + "/out";
    std::filesystem::create_directories(out);
    PutFile(out + "/same", "was there");

    const Outcome outcome = Decrypt({"-", db, copy.GetRoot(), out}, copy.GetSecretText() + "\n");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    EXPECT_TRUE(GetFile(out + "/docs/deep/large.bin") == large);
    EXPECT_EQ(GetFile(out + "/docs/note.txt"), "a note");
    EXPECT_TRUE(std::filesystem::is_regular_file(out + "/docs/empty"));
    EXPECT_EQ(std::filesystem::read_symlink(out + "/docs/link"), "note.txt");
    char value[64] = {};
    EXPECT_EQ(lgetxattr((out + "/docs/note.txt").c_str(), "user.tag", value, sizeof value), 12);
    EXPECT_STREQ(value, "stream value");
    EXPECT_EQ(GetFile(out + "/same"), "was there");
    // Rows come in the order of their encrypted names, which a new secret
    // shuffles: which copy takes which conflict name is not fixed.
    std::vector<std::string> copies = {GetFile(out + "/same.Conflict"),
                                       GetFile(out + "/same.Conflict1")};
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(Exists(out + "/gone.txt"));
}

TEST_F(DecryptProgramTest, DamageIsReportedByPathTheRestRestoredAndTheExitCodeSaysSo) {
    EncryptedCopy copy(dir_ + "/encrypted");
    const EncryptedCopy::Item missing = copy.AddFile("missing.txt", "gone");
    copy.AddFile("kept.txt", "kept");
    copy.AddLink("link", "/");
    copy.AddFile("link/planted", "must not be written");
    const std::string db = dir_ + "/folder.db";
    copy.SaveDatabase(db);
    std::filesystem::remove(missing.data_path);
    const std::string out = dir_ + "/out";

    const Outcome outcome = Decrypt({copy.GetSecretText(), db, copy.GetRoot(), out});
    EXPECT_EQ(outcome.exit_code, 3);
    EXPECT_NE(outcome.err.find(missing.data_path), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("link/planted"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "Error: 2 item(s) could not be decrypted\n");
    EXPECT_EQ(GetFile(out + "/kept.txt"), "kept");
    EXPECT_FALSE(Exists("/planted"));
}

}  // namespace
