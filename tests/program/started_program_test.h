// A test folder for tests that start the built program on it: "home" and
// "store" (the storage folder) made, the program's log at hand, and a program
// still running at the end of a test killed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/shell_output.h"
#include "tests/support/temp_folder.h"

namespace program_test {

// The file's bytes up to its present end; empty when it cannot be opened.
// Read in large pieces: the tests poll files of a hundred mebibytes, which a
// byte-wise read of the unoptimised test code takes seconds over each time.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    std::vector<char> piece(1 << 20);
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
        bytes.append(piece.data(), static_cast<size_t>(in.gcount()));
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
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = ReadFile(dir_ + "/store/http.port");
            if (!text.empty()) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::string();
    }

    pid_t pid_ = -1;

private:
    std::vector<std::string> folders_;
};

}  // namespace program_test
