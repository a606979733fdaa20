// Helpers for the tests of the network thread and its sockets: running code
// on the thread and waiting for what the thread does, and settings that a
// test changes and puts back.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "sync/net/network_thread.h"
#include "sync/util/net/network_lock.h"

namespace net_test {

// Runs `function` on the network thread and waits for it.
inline bool RunOnNetwork(NetworkThread& network, std::function<void()> function) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    network.Post([function = std::move(function), done] {
        function();
        done->set_value();
    });
    return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Polls `check` under the network lock until it holds or `limit` passes.
inline bool WaitUntil(const std::function<bool()>& check,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            NetworkLockHolder lock;
            if (check()) return true;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Sets a boolean setting and puts the old value back when it goes.
class SettingOverride {
public:
    SettingOverride(std::atomic<bool>& setting, bool value)
        : setting_(setting), old_(setting.load()) {
        setting.store(value);
    }
    ~SettingOverride() { setting_.store(old_); }
    SettingOverride(const SettingOverride&) = delete;
    SettingOverride& operator=(const SettingOverride&) = delete;

private:
    std::atomic<bool>& setting_;
    bool old_;
};

}  // namespace net_test
