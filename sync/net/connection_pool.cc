#include "sync/net/connection_pool.h"

#include <atomic>

namespace {
std::atomic<bool> g_enabled{false};
}

void ConnectionPool::Enable(bool enabled) {
    g_enabled.store(enabled);
}
bool ConnectionPool::IsEnabled() {
    return g_enabled.load();
}
bool ConnectionPool::CheckReleased() {
    return true;
}
