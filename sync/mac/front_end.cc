#include "sync/mac/front_end.h"

#include <atomic>
#include <string>

#include "sync/logging/pnlog.h"
#include "sync/mac/app_command.h"
#include "sync/mac/terminate_application.h"
#include "sync/util/exit_status.h"

namespace {

constexpr uint32_t kAppCommandMessage = 0x8004;
constexpr uint32_t kTickNotice = 0x801A;
constexpr uint32_t kShutdownCommand = 259;

std::atomic<int> g_auto_start_request{-1};

}  // namespace

bool PostUIMessage(uint32_t id, uint64_t wParam, void* lParam) {
    (void)lParam;
    // The tick notice arrives every second and carries nothing to show.
    if (id == kTickNotice) return true;
    if (id == kAppCommandMessage)
        DebugLog(LOG_CORE, "front end: command %u", static_cast<unsigned>(wParam));
    else
        DebugLog(LOG_CORE, "front end: message 0x%X", static_cast<unsigned>(id));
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
