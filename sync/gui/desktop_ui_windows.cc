// The window requests of DesktopUI and its pending page callback.
#include "sync/gui/desktop_ui_flags.h"
#include "sync/gui/desktop_window_host.h"
#include "sync/logging/pnlog.h"

// The lock covers only the copying of the pointer, so a host must outlive calls already begun when
// it is unregistered.
DesktopWindowHost* DesktopUI::CurrentHost() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return host_;
}

void DesktopUI::SetWindowHost(DesktopWindowHost* host) {
    std::lock_guard<std::mutex> hold(mutex_);
    host_ = host;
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

// There is one slot: a second callback set before the first is collected replaces it.
void DesktopUI::SetPendingCallback(int32_t id, const std::string& data, bool show) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        callback_pending_ = true;
        callback_id_ = id;
        callback_data_ = data;
    }
    // Shown after the block above has released the mutex, because CurrentHost locks the same
    // non-recursive mutex again; the callback is already stored if the page asks at once.
    if (show) ShowMainWindow();
}

// Test and removal share one lock, so two callers cannot both collect a callback.
bool DesktopUI::TakePendingCallback(int32_t* id, std::string* data) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!callback_pending_) return false;
    callback_pending_ = false;
    *id = callback_id_;
    *data = std::move(callback_data_);
    callback_data_.clear();
    return true;
}
