#include "sync/mac/front_end.h"

#include <atomic>
#include <string>

#include "sync/logging/pnlog.h"
#include "sync/mac/app_command.h"
#include "sync/mac/terminate_application.h"
#include "sync/util/exit_status.h"

namespace {

constexpr uint32_t kShutdownCommand = 259;

std::atomic<int> g_auto_start_request{-1};

}  // namespace

bool PostUIMessage(uint32_t id, uint64_t wParam, void* lParam) {
    // Without a window there is nothing to turn into a notification; a log
    // line per message would add one a second for the main tick alone.
    (void)id;
    (void)wParam;
    (void)lParam;
    return true;
}

void InstallHeadlessFrontEnd() {
    SetTerminateApplicationHandler([](int32_t code, const std::string& reason) {
        ExitStatus::Set(code, reason);
        PostAppCommand(kShutdownCommand, nullptr);
    });
}

void RemoveHeadlessFrontEnd() { SetTerminateApplicationHandler(nullptr); }

void ActivateRunningInstance(uint32_t pid) {
    LogMessage(LOG_CORE, "Another instance runs with pid %u; it has no window to show",
               static_cast<unsigned>(pid));
}

void SetAutoStart(bool on) {
    g_auto_start_request.store(on ? 1 : 0);
    LogMessage(LOG_CORE, "Start at login %s: left to the service manager when running headless",
               on ? "asked for" : "turned off");
}

int GetAutoStartRequest() { return g_auto_start_request.load(); }
