// "--decrypt" through the built program, with a private HOME: its exit codes,
// its refusal text, and what it leaves on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/core/sync_secret.h"

namespace {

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

std::string ReadAll(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return std::string();
    std::string text;
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, count);
    fclose(file);
    return text;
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
        std::vector<std::string> env = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data"};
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
        outcome.out = ReadAll(out);
        outcome.err = ReadAll(err);
        return outcome;
    }

    std::string dir_;
};

TEST_F(DecryptProgramTest, SecretsAndDatabasesThatCannotBeUsedEndWithTheRefusal) {
    const std::string read_write = SyncSecret::GenerateD();
    const std::string storage_only = SyncSecret::Create(read_write)->GetEncryptedSecretText();
    // A database that exists, for the cases about the secret.
    const std::string db = dir_ + "/folder.db";
    const std::string files_db = dir_ + "/folder.files.db";
    const std::string encrypted = dir_ + "/encrypted";
    const std::string out = dir_ + "/out";
    std::filesystem::create_directories(encrypted);
    struct Case {
        const char* what;
        std::string secret;
        std::string db;
    };
    const std::vector<Case> cases = {
        {"storage-only secret", storage_only, db},
        {"text that is no secret", "no secret at all", db},
        {"read-write secret without a data key", SyncSecret::GenerateA(), db},
        {"no database at the path", read_write, dir_ + "/missing.db"},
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
    const Outcome piped = Decrypt({"-", db, encrypted, out}, storage_only + "\n");
    EXPECT_EQ(piped.exit_code, 2);
    EXPECT_EQ(piped.out, kRefusal);
    EXPECT_EQ(piped.err.find(storage_only), std::string::npos);
    EXPECT_FALSE(Exists(out));
}

}  // namespace
