/*
 * Stores the UI location and hands out copies of it under the mutex.
 */
#include "sync/gui/desktop_ui_flags.h"

void DesktopUI::SetUIPath(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    ui_path_ = path;
}

std::string DesktopUI::GetUIPath() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return ui_path_;
}
