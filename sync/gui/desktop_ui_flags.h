// Process-wide switches of the user interface that the start-up sets from the
// command line and the configuration file, and the desktop window's UI
// location. Written on the start-up thread before the interface starts, read
// afterwards; the UI path is guarded by its own mutex.
// Process-wide: they describe the process's one user interface, not a core.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class DesktopWindowHost;

// "--debugui": the interface shows its debugging aids.
extern std::atomic<bool> UiDebugFlag;
// "--minimized": the desktop window starts hidden.
extern std::atomic<bool> StartMinimizedFlag;

class DesktopUI {
public:
    static DesktopUI& GetInstance();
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
    DesktopUI() = default;
};
