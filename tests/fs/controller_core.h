// The core in small for the tests that run a real files controller (see
// core_threads.h), with the test's checks on running calls there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/fs/core_threads.h"

class ControllerCore : public CoreThreads {
public:
    using CoreThreads::CoreThreads;

    // Runs the call on the core message thread and waits for it.
    void RunOnThread(const std::function<void()>& call) { ASSERT_TRUE(Run(call)); }
    // Asks on the message thread until the answer is true (`tries` times,
    // `pause` apart).
    bool WaitUntil(const std::function<bool()>& question, int tries = 1000,
                   std::chrono::milliseconds pause = std::chrono::milliseconds(10)) {
        for (int i = 0; i < tries; ++i) {
            bool answer = false;
            RunOnThread([&] { answer = question(); });
            if (answer) return true;
            std::this_thread::sleep_for(pause);
        }
        return false;
    }
};
