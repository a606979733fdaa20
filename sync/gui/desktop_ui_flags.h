// The desktop window's requests and UI location, which the program's run
// keeps in its ProgramUi.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class DesktopWindowHost;

// The desktop window's state of one run: where its UI files come from, the
// front end's window host and the page callback that waits for the page.
// The program's run owns it (see ProgramUi); a test makes its own.
//
// Threads: any; one mutex guards the state. Host calls are made outside it,
// so a host may call back into DesktopUI.
class DesktopUI {
public:
    DesktopUI() = default;
    DesktopUI(const DesktopUI&) = delete;
    DesktopUI& operator=(const DesktopUI&) = delete;

    // Points the window's UI files at another location; empty: the default.
    void SetUIPath(const std::string& path);
    std::string GetUIPath() const;

    // Window requests go to the front end's window host; without one (the
    // headless build) they are logged.
    void SetWindowHost(DesktopWindowHost* host);
    void ShowMainWindow();
    void OpenWindow(const std::string& name, const std::string& parameters);
    // A page callback waiting for the page to collect it; with `show` the
    // main window is shown as well.
    void SetPendingCallback(int32_t id, const std::string& data, bool show);
    // False when no callback waits.
    bool TakePendingCallback(int32_t* id, std::string* data);

private:
    DesktopWindowHost* CurrentHost() const;

    mutable std::mutex mutex_;
    std::string ui_path_;
    DesktopWindowHost* host_ = nullptr;
    bool callback_pending_ = false;
    int32_t callback_id_ = 0;
    std::string callback_data_;
};
