#include "sync/gui/desktop_ui_flags.h"

#include <mutex>

std::atomic<bool> UiDebugFlag{false};
std::atomic<bool> StartMinimizedFlag{false};

namespace {
std::mutex g_mutex;
std::string g_uiPath;
}  // namespace

DesktopUI& DesktopUI::GetInstance() {
    static DesktopUI instance;
    return instance;
}

void DesktopUI::SetUIPath(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_uiPath = path;
}

std::string DesktopUI::GetUIPath() const {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_uiPath;
}
