/*
 * Checks how a command line is split into a program and its arguments, and how RunCommand starts
 * such a line as a process. Parsing is covered by tables of texts with their expected words or
 * error messages. The run tests start a real shell and work with the returned pid. As the process
 * runs on its own, its end and its log line are polled for about five seconds at most.
 */
#include "sync/util/files/parsed_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/fs/log_lines.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"

namespace {

using Words = std::vector<std::string>;

// The count leaves out the program itself: "prog arg" gives 1 and "prog" alone gives 0.
TEST(ParsedCommandTest, ParseTable) {
    struct Case {
        const char* label;
        std::string command;
        int32_t count;
        std::string path;
        Words args;
    } cases[] = {
        {"two words", "prog arg", 1, "prog", {"arg"}},
        {"runs of spaces", "  prog   a  b ", 2, "prog", {"a", "b"}},
        {"quoted path with spaces", "\"/my dir/prog\" -x", 1, "/my dir/prog", {"-x"}},
        {"single quotes and an empty argument", "'one two' \"\"", 1, "one two", {""}},
        {"escaped space joins words", "a\\ b c", 1, "a b", {"c"}},
        {"escaped quotes and backslash", "p \\\"x \\' \\\\", 3, "p", {"\"x", "'", "\\"}},
        {"other backslashes stay", "p a\\nb", 1, "p", {"a\\nb"}},
        {"quote inside a word", "p ab\"cd", 1, "p", {"ab\"cd"}},
        {"other quote inside quotes", "p \"it's\"", 1, "p", {"it's"}},
        {"escaped opening quote inside quotes", "p 'say \\'hi\\''", 1, "p", {"say 'hi'"}},
        {"quote at the very end", "p \"x\"", 1, "p", {"x"}},
        {"program alone", "prog", 0, "prog", {}},
    };
    // The rows are C++ literals, so "p a\\nb" is a backslash followed by the letter n, not a line
    // break, and both characters stay. A backslash is dropped only before a space, a quote or
    // another backslash.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ParsedCommand parsed;
        EXPECT_EQ(ParsedCommand::Parse(&parsed, c.command), c.count);
        EXPECT_EQ(parsed.argc, c.count);
        EXPECT_EQ(parsed.path, c.path);
        EXPECT_EQ(parsed.args, c.args);
        EXPECT_EQ(parsed.error, "");
    }
}

TEST(ParsedCommandTest, ErrorTable) {
    const std::string longest(ParsedCommand::kMaxCommandLength, 'a');
    struct Case {
        std::string command;
        std::string error;
    } cases[] = {
        {"p \"ab\"c",
         "Can't parse command 'p \"ab\"c' - can't handle an ending quote not "
         "preceding end of command or a space"},
        {"p 'abc", "Can't parse command 'p 'abc' - mismatched quotes"},
        {"\"", "Can't parse command '\"' - mismatched quotes"},
        {longest + "b", "Can't parse command '" + longest +
                            "b' - can't support command with "
                            "length 10001 (more than 10000)"},
        {"", ""},
        {"    ", ""},
    };
    // A blank command also returns -1 but leaves the error text empty, so callers must go by the
    // count and not by the text.
    for (const Case& c : cases) {
        ParsedCommand parsed;
        EXPECT_EQ(ParsedCommand::Parse(&parsed, c.command), -1) << c.error;
        EXPECT_EQ(parsed.argc, -1);
        EXPECT_EQ(parsed.error, c.error);
    }
    ParsedCommand at_limit;
    // The limit is inclusive: 10000 characters still parse, here as one long program name without
    // arguments, and 10001 do not.
    EXPECT_EQ(ParsedCommand::Parse(&at_limit, longest), 0);
}

TEST(ParsedCommandTest, ArgumentVectorEndsWithNull) {
    ParsedCommand parsed;
    ASSERT_EQ(ParsedCommand::Parse(&parsed, "/bin/echo a b"), 2);
    std::vector<char*> argv = parsed.MakeArgv();
    // The program, two arguments and the closing null pointer that the exec functions need make
    // four entries.
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_STREQ(argv[0], "/bin/echo");
    EXPECT_STREQ(argv[2], "b");
    EXPECT_EQ(argv[3], nullptr);
}

class RunCommandTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        StartTestLog();
    }
    // Waits until the process is gone: not even a zombie is left.
    static bool Reaped(pid_t pid) {
        for (int i = 0; i < 500; ++i) {
            // Signal 0 sends nothing and only asks whether the process exists. A zombie still
            // counts as existing, so ESRCH means that its exit status has been collected.
            if (kill(pid, 0) != 0 && errno == ESRCH) return true;
            usleep(10000);
        }
        return false;
    }
    static bool Logged(const std::string& text) {
        // The line about the end of a command is written at some point after it ends, so a single
        // look could come too early.
        for (int i = 0; i < 500; ++i) {
            if (LogHasLine(text)) return true;
            usleep(10000);
        }
        return false;
    }
};

TEST_F(RunCommandTest, EmptyEnvironmentAndOwnSession) {
    const std::string marker = dir_ + "/checked";
    ScopedEnvironmentVariable secret("VUDI_TEST_SECRET", "x");
    // The marker is created only if the variable is empty in the child, although it is set in this
    // process. touch is given by its full path, as no PATH is passed on. The sleep keeps the shell
    // alive long enough for getsid below.
    pid_t pid = RunCommand("/bin/sh -c '[ -z \"$VUDI_TEST_SECRET\" ] && /usr/bin/touch " + marker +
                           "; sleep 0.3'");
    ASSERT_GT(pid, 0);
    // A process whose session id equals its pid leads a session of its own; this must hold as soon
    // as RunCommand returns.
    EXPECT_EQ(getsid(pid), pid);
    // The marker is looked for only after the process has ended, since the shell creates it at its
    // own pace.
    EXPECT_TRUE(Reaped(pid));
    struct stat st;
    EXPECT_EQ(stat(marker.c_str(), &st), 0);
}

TEST_F(RunCommandTest, FailuresAreReported) {
    errno = 0;
    EXPECT_EQ(RunCommand("/no/such/program arg"), -1);
    // The program is missing, yet the error reaches the caller's errno instead of showing up only
    // as a failed child.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(LogHasLine("Can't execute command /no/such/program arg - 2 "));

    EXPECT_EQ(RunCommand("p \"unclosed"), -1);
    EXPECT_TRUE(LogHasLine("Can't parse command 'p \"unclosed' - mismatched quotes"));
    EXPECT_EQ(RunCommand("   "), -1);

    pid_t pid = RunCommand("/bin/sh -c 'exit 3'");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Reaped(pid));
    EXPECT_TRUE(Logged("Command /bin/sh -c 'exit 3' ended with status 3"));
}

}  // namespace
