// A test whose PATH starts with a folder holding a fake "xdg-open" that
// records each call's arguments, so that code opening addresses and folders
// on the desktop can be checked without starting a browser.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

class FakeOpenerTest : public TempFolderTest {
protected:
    using Calls = std::vector<std::vector<std::string>>;

    void SetUp() override {
        TempFolderTest::SetUp();
        log_ = dir_ + "/opener.log";
        const std::string script = dir_ + "/xdg-open";
        // One line per argument after a "call" line; written in one piece so
        // two calls cannot interleave.
        Put(script,
            "#!/bin/sh\n{ echo call; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" +
                log_ + ".$$\" && cat \"" + log_ + ".$$\" >> \"" + log_ + "\"\n");
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        const char* path = getenv("PATH");
        saved_path_ = path ? path : "";
        setenv("PATH", (dir_ + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        TempFolderTest::TearDown();
    }

    // The calls recorded so far, each a list of arguments, once at least
    // `count` have arrived (or after ten seconds).
    std::vector<std::vector<std::string>> WaitForCalls(size_t count) {
        std::vector<std::vector<std::string>> calls;
        for (int i = 0; i < 1000; ++i) {
            calls = RecordedCalls();
            if (calls.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return calls;
    }

private:
    std::vector<std::vector<std::string>> RecordedCalls() {
        std::vector<std::vector<std::string>> calls;
        std::string text = Get(log_);
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            if (line == "call")
                calls.emplace_back();
            else if (!calls.empty())
                calls.back().push_back(line);
        }
        return calls;
    }

    std::string log_;
    std::string saved_path_;
};
