// The window requests of DesktopUI and its pending page callback.
#include <mutex>

#include "sync/gui/desktop_ui_flags.h"
#include "sync/gui/desktop_window_host.h"
#include "sync/logging/pnlog.h"

namespace {

// Guards the host pointer and the pending callback. Host calls are made
// outside it, so a host may call back into DesktopUI.
std::mutex g_windows_mutex;
DesktopWindowHost* g_host = nullptr;
bool g_callback_pending = false;
int32_t g_callback_id = 0;
std::string g_callback_data;

DesktopWindowHost* CurrentHost() {
    std::lock_guard<std::mutex> hold(g_windows_mutex);
    return g_host;
}

}  // namespace

void DesktopUI::SetWindowHost(DesktopWindowHost* host) {
    std::lock_guard<std::mutex> hold(g_windows_mutex);
    g_host = host;
}

void DesktopUI::ShowMainWindow() {
    if (DesktopWindowHost* host = CurrentHost()) {
        host->ShowMainWindow();
        return;
    }
    LogMessage(LOG_CORE, "No desktop window to show: running headless");
}

void DesktopUI::OpenWindow(const std::string& name, const std::string& parameters) {
    if (DesktopWindowHost* host = CurrentHost()) {
        host->OpenWindow(name, parameters);
        return;
    }
    LogMessage(LOG_CORE, "No desktop window \"%s\" to open: running headless", name.c_str());
}

void DesktopUI::SetPendingCallback(int32_t id, const std::string& data, bool show) {
    {
        std::lock_guard<std::mutex> hold(g_windows_mutex);
        g_callback_pending = true;
        g_callback_id = id;
        g_callback_data = data;
    }
    if (show) ShowMainWindow();
}

bool DesktopUI::TakePendingCallback(int32_t* id, std::string* data) {
    std::lock_guard<std::mutex> hold(g_windows_mutex);
    if (!g_callback_pending) return false;
    g_callback_pending = false;
    *id = g_callback_id;
    *data = std::move(g_callback_data);
    g_callback_data.clear();
    return true;
}
