// The program's start (CoreRun::Start) as main makes it, in a folder of its own
// with its own home and storage folder, for tests that then drive the loop
// themselves. The start keeps the arguments for the whole run, so the
// record that holds them must outlive it. The start leaves the process's
// core running: a test runs this in a process of its own.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sync/app/wndmain.h"
#include "tests/support/temp_folder.h"

class ProgramCoreStart {
public:
    // The start's answer (-1: the core runs), or kNoFolder.
    static constexpr int kNoFolder = -2;

    explicit ProgramCoreStart(const std::string& prefix) : folder_(prefix) {}

    int Start(std::shared_ptr<UiFrontEnd> front_end = nullptr) {
        const std::string home = folder_.Path("home");
        const std::string storage = folder_.Path("store");
        if (!folder_.ok() || mkdir(home.c_str(), 0700) != 0 || mkdir(storage.c_str(), 0700) != 0)
            return kNoFolder;
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        args_ = {"vudi", "--storage", storage};
        for (std::string& arg : args_) argv_.push_back(arg.data());
        argv_.push_back(nullptr);
        return run_.Start(nullptr, static_cast<int>(args_.size()), argv_.data(), nullptr,
                          std::move(front_end));
    }
    // The run Start began, whose loop the test drives.
    CoreRun& run() { return run_; }

private:
    CoreRun run_;
    TempFolder folder_;
    std::vector<std::string> args_;
    std::vector<char*> argv_;
};
