/*
 * Judges the ring logger by the files it leaves behind. One test lets a child process install it,
 * write and abort, after which the parent reads the ring's bytes at fixed offsets and the captured
 * standard error. The other asks for rings that must be refused and checks that a linked file
 * keeps its text.
 */
#include "sync/desktop/debug_ui_logger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace {

std::string ReadLoggerFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A process that logs, writes to standard error and aborts: the abort stops
// it with a trap, and the ring's file and the error file keep what it said.
TEST(DebugUILoggerTest, AnAbortTrapsAndLeavesTheRingAndTheErrorsBehind) {
    TempFolder temp("debug_ui_logger");
    ASSERT_TRUE(temp.ok());
    const std::string ring = temp.Path("ui.ring");
    const std::string errors = temp.Path("stderr.log");
    // The block runs in a child process, so the files are read after the writer is dead. A failed
    // install exits with 3 and so misses the expected signal.
    EXPECT_EXIT(
        {
            auto logger = DebugUILogger::Install(ring, 4096, "3.1.2", errors);
            if (!logger) _exit(3);
            logger->Append("first line");
            logger->Format("Exception: %s", "bad state");
            fprintf(stderr, "said on standard error\n");
            abort();
        },
        ::testing::KilledBySignal(SIGILL), "");
    const std::string kept = ReadLoggerFile(ring);
    ASSERT_EQ(kept.size(), 4096u);
    EXPECT_EQ(kept.rfind("BUILD_VERSION:3.1.2", 0), 0u);
    // The version line takes 19 characters and 24 more bytes follow it, so the text starts at
    // offset 43.
    const std::string lines = kept.substr(19 + 24);
    EXPECT_EQ(lines.rfind("first line\nException: bad state\n", 0), 0u) << lines.substr(0, 64);
    int64_t last_write = 0;
    // The value is the last eight of those 24 bytes, at offset 35, which is not aligned for a
    // direct read.
    memcpy(&last_write, kept.data() + 19 + 16, 8);
    EXPECT_GT(last_write, 0);
    EXPECT_EQ(ReadLoggerFile(errors), "said on standard error\n");
    struct stat info {};
    ASSERT_EQ(stat(ring.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(errors.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(DebugUILoggerTest, NoRingThroughALinkOrInTooSmallAFile) {
    TempFolder temp("debug_ui_link");
    ASSERT_TRUE(temp.ok());
    const std::string target = temp.Path("elsewhere");
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), temp.Path("ui.ring").c_str()), 0);
    EXPECT_EQ(DebugUILogger::Install(temp.Path("ui.ring"), 4096, "3.1.2", ""), nullptr);
    EXPECT_EQ(ReadLoggerFile(target), "keep");
    // Twenty bytes are fewer than the 43 that stand before the text.
    EXPECT_EQ(DebugUILogger::Install(temp.Path("small.ring"), 20, "3.1.2", ""), nullptr);
}

}  // namespace
