// Gates for tests that wait on another thread or process: instead of sleeping
// for a time that a loaded machine may overrun, a test waits for a condition
// with a short polling step and a generous deadline, and fails when the
// deadline passes.
#pragma once

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace gates {

// Long enough for an instrumented build on a busy machine; only a failing
// test waits this long.
inline constexpr std::chrono::milliseconds kDeadline{30000};

// Asks the condition every `step` until it holds (true) or `limit` passed
// (false).
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = kDeadline,
                      std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
    }
}

// A one-way signal between threads: Wait returns once Open was called.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool IsOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }
    // True when the gate opened within the limit.
    bool Wait(std::chrono::milliseconds limit = kDeadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// The threads of the process (this one by default) that wait in a read of a
// pipe or FIFO, as the kernel names their wait; -1 when the threads cannot be
// listed. A test compares the count before and after it starts a read that
// must block.
inline int ThreadsReadingPipes(const std::string& process = "self") {
    const std::string tasks_path = "/proc/" + process + "/task";
    DIR* tasks = opendir(tasks_path.c_str());
    if (tasks == nullptr) return -1;
    int count = 0;
    while (struct dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(tasks_path + "/" + entry->d_name + "/wchan");
        std::string wait;
        if (!std::getline(in, wait)) continue;
        if (wait.find("pipe") != std::string::npos) ++count;
    }
    closedir(tasks);
    return count;
}

}  // namespace gates
