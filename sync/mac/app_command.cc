#include "sync/mac/app_command.h"

#include <mutex>

namespace {

// Bounded so that a run without a loop to drain it cannot grow without end.
constexpr size_t kMaxRecorded = 1024;

std::mutex g_mutex;
std::vector<PostedAppCommand> g_posted;

}  // namespace

void PostAppCommand(uint32_t command, void* argument) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_posted.size() >= kMaxRecorded) g_posted.erase(g_posted.begin());
    g_posted.push_back({command, argument});
}

std::vector<PostedAppCommand> TakePostedAppCommands() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<PostedAppCommand> taken;
    taken.swap(g_posted);
    return taken;
}
