/*
 * Keeps one process-wide wake function under a mutex and calls a shared copy outside the lock, so
 * it may itself use these functions and outlives a concurrent replacement.
 */
#include "sync/net/network_wakeup.h"

#include <memory>
#include <mutex>

namespace {
std::mutex g_mutex;
std::shared_ptr<const std::function<void(bool)>> g_wake;
}  // namespace

void SetNetworkWakeupFunction(std::function<void(bool)> wake) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_wake = wake ? std::make_shared<const std::function<void(bool)>>(std::move(wake)) : nullptr;
}

void Network_Wakeup(bool force) {
    std::shared_ptr<const std::function<void(bool)>> wake;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        wake = g_wake;
    }
    if (wake) (*wake)(force);
}
