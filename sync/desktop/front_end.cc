#include "sync/desktop/front_end.h"

#include <atomic>
#include <string>

#include "sync/desktop/app_command.h"
#include "sync/logging/pnlog.h"
#include "sync/util/exit_status.h"
#include "sync/util/front_end_services.h"

namespace {

constexpr uint32_t kShutdownCommand = 259;

std::atomic<int> g_auto_start_request{-1};

}  // namespace

bool PostUIMessage(uint32_t id, uint64_t w_param, void* l_param) {
    // Without a window there is nothing to turn into a notification; a log
    // line per message would add one a second for the main tick alone.
    (void)id;
    (void)w_param;
    (void)l_param;
    return true;
}

namespace {

// Headless: alerts go to the log, the folders are the desktop's settings, and
// ending the application records the status and asks the main loop to stop.
class HeadlessFrontEnd final : public FrontEndServices {
public:
    void ShowAlert(const std::string& title, const std::string& text) override {
        LogAlways("Alert: %s: %s", title.c_str(), text.c_str());
    }
    std::string GetDownloadsFolder() override { return GetXdgDownloadsFolder(); }
    void TerminateApplication(int32_t exit_code, const std::string& reason) override {
        ExitStatus::Set(exit_code, reason);
        PostAppCommand(kShutdownCommand, nullptr);
    }
};

HeadlessFrontEnd g_headless;

}  // namespace

void InstallHeadlessFrontEnd() {
    SetFrontEnd(&g_headless);
}

void RemoveHeadlessFrontEnd() {
    SetFrontEnd(nullptr);
}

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
