// A test folder for tests that start the built program on it: "home" and
// "store" (the storage folder) made, the program's log at hand, and a program
// still running at the end of a test killed.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/shell_output.h"
#include "tests/support/temp_folder.h"

namespace program_test {

// The file's bytes up to its present end; empty when it cannot be opened.
// Read straight into the result, sized by the file's length: the tests poll
// files of a hundred mebibytes, and read trees of ten thousand small ones,
// where a fixed piece (zeroed, and quarantined by AddressSanitizer when it is
// freed) for each file took most of the test's processor time.
inline std::string ReadFile(const std::string& path) {
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat info {};
    // One byte more than its length, so that a file that did not grow ends
    // in one read.
    bytes.resize(fstat(fd, &info) == 0 && info.st_size > 0 ? size_t(info.st_size) + 1 : 4096);
    size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(bytes.size() * 2);
        const ssize_t got = read(fd, &bytes[used], bytes.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += size_t(got);
    }
    close(fd);
    bytes.resize(used);
    return bytes;
}

using test_support::Shell;

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// How often `part` stands in `text`, overlapping places included.
inline size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Generous: sanitized programs start side by side on a shared machine.
constexpr auto kDeviceLimit = std::chrono::seconds(120);

// Waits until `done` holds: true as soon as it does, false when `limit`
// passed and a last look still finds it false. It looks every 50 ms, or ten
// times as long as the last look took when that is longer: a look that reads
// a large tree or log or runs a tool then takes at most a tenth of a
// processor from the programs it waits for.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::steady_clock::duration limit = kDeviceLimit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto asked = Clock::now();
        if (done()) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const Clock::duration pause =
            std::max<Clock::duration>(std::chrono::milliseconds(50), 10 * (now - asked));
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    }
}

class StartedProgramTest : public TempFolderTest {
protected:
    // `folders`: more folders of the test folder to make, each "/<name>".
    explicit StartedProgramTest(std::vector<std::string> folders = {})
        : folders_(std::move(folders)) {}

    void SetUp() override {
        TempFolderTest::SetUp();
        for (const char* name : {"/home", "/store"})
            ASSERT_EQ(mkdir((dir_ + name).c_str(), 0700), 0);
        for (const std::string& name : folders_) ASSERT_EQ(mkdir((dir_ + name).c_str(), 0700), 0);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        TempFolderTest::TearDown();
    }

    std::string Log() { return ReadFile(dir_ + "/store/sync.log"); }

    // The port the started program's web server names in "http.port", once
    // it does; empty when it does not within 90 seconds.
    std::string WaitForHttpPort() {
        std::string text;
        WaitFor(
            [&] {
                text = ReadFile(dir_ + "/store/http.port");
                return !text.empty();
            },
            std::chrono::seconds(90));
        return text;
    }

    pid_t pid_ = -1;

private:
    std::vector<std::string> folders_;
};

}  // namespace program_test
