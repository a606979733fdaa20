/*
 * Hands each posted command to the installed sink, or keeps it in a bounded record until a caller
 * takes it; one mutex guards both.
 */
#include "sync/desktop/app_command.h"

#include <mutex>

namespace {

// Bounded so that a run without a loop to drain it cannot grow without end.
constexpr size_t kMaxRecorded = 1024;

std::mutex g_mutex;
std::vector<PostedAppCommand> g_posted;
std::function<void(uint32_t, void*)> g_sink;

}  // namespace

void SetAppCommandSink(std::function<void(uint32_t, void*)> sink) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = std::move(sink);
}

void PostAppCommand(uint32_t command, void* argument) {
    std::function<void(uint32_t, void*)> sink;
    {
        // The sink is copied out and called without the mutex, so it may post again or replace
        // itself.
        std::lock_guard<std::mutex> lock(g_mutex);
        sink = g_sink;
    }
    if (sink) {
        sink(command, argument);
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // At 1024 entries the oldest is dropped, so the latest 1024 stay.
    if (g_posted.size() >= kMaxRecorded) g_posted.erase(g_posted.begin());
    g_posted.push_back({command, argument});
}

std::vector<PostedAppCommand> TakePostedAppCommands() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<PostedAppCommand> taken;
    taken.swap(g_posted);
    return taken;
}
