/*
 * Answers the core's desktop requests without a desktop: the calls log or return a fixed result,
 * and the one piece of state is the last start-at-login request, which SetAutoStart stores and
 * GetAutoStartRequest reads back.
 */
#include "sync/desktop/front_end.h"

#include <atomic>
#include <string>

#include "sync/logging/pnlog.h"

namespace {

std::atomic<int> g_auto_start_request{-1};

}  // namespace

void ActivateRunningInstance(uint32_t pid) {
    LogMessage(LOG_CORE, "Another instance runs with pid %u; it has no window to show",
               static_cast<unsigned>(pid));
}

void SetAutoStart(bool on) {
    g_auto_start_request.store(on ? 1 : 0);
    LogMessage(LOG_CORE, "Start at login %s: left to the service manager when running headless",
               on ? "asked for" : "turned off");
}

int GetAutoStartRequest() {
    return g_auto_start_request.load();
}

bool RemoveFromAutostart(const char* application) {
    (void)application;
    return false;
}
