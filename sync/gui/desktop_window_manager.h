// The desktop windows of the HTML user interface: their descriptions (from
// "config.json" beside the pages), the main window, one error window per
// result code, and numbered UI events sent to the main window's page, held
// for it while it opens. The platform window layer makes the native windows
// (DesktopWindowFactory); without a desktop (the headless build) the null
// factory makes none and every open reports failure.
//
// Owned by whoever runs the desktop front end; one per process in practice.
//
// Threads: the platform's main thread, the core message thread and the page
// bridges' threads. `error_windows_` has its own recursive mutex, held while
// no window is made or closed; `mutex_` guards the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sync/gui/window_info.h"

class ByteVector;
class HtmlUIStorage;
class SyncUIEventCallbackListener;

// A native window as the manager sees it.
class DesktopUIWindow {
public:
    virtual ~DesktopUIWindow() = default;
    virtual void BringToFront() = 0;
    // The window's page bridge; null while its page is not set up.
    virtual SyncUIEventCallbackListener* GetJSApi() = 0;
    virtual void Close() = 0;
    // Origin x (low 32 bits) and y (high); width (low) and height (high).
    virtual void GetFrame(uint64_t* origin, uint64_t* size) = 0;
    virtual void SetAppearance(int32_t theme) = 0;
};

class DesktopWindowManager;

class DesktopWindowFactory {
public:
    virtual ~DesktopWindowFactory() = default;
    // Makes a window showing the description's page; null when none could
    // be made now (the platform then calls OnWindowCreated once it made one).
    virtual DesktopUIWindow* CreateDesktopWindow(DesktopWindowManager& manager,
                                                 const WindowInfo& info) = 0;
};

class NullDesktopWindowFactory : public DesktopWindowFactory {
public:
    DesktopUIWindow* CreateDesktopWindow(DesktopWindowManager&, const WindowInfo&) override {
        return nullptr;
    }
};

// What the manager asks of the rest of the program; unset hooks do nothing.
struct DesktopWindowHooks {
    // The remembered frame of the main window ("mainWndLocation").
    std::function<bool(int32_t* x, int32_t* y, int32_t* w, int32_t* h)> load_main_frame;
    std::function<void(int32_t x, int32_t y, int32_t w, int32_t h)> save_main_frame;
    // "is_firstrun_window_shown": closing the main window before it quits.
    std::function<bool()> first_run_done;
    std::function<void()> quit;
    std::function<void(bool visible)> set_ui_visible;
    // An upload of a problem report is running (quitting asks the page).
    std::function<bool()> feedback_active;
};

class DesktopWindowManager {
public:
    static constexpr const char* kMainWindowId = "main";

    DesktopWindowManager(bool enabled, HtmlUIStorage& storage, DesktopWindowFactory& factory,
                         DesktopWindowHooks hooks = {});

    // A folder path: folder mode; empty: archive mode. Then loads the
    // descriptions.
    void SetUIPath(const std::string& path);
    bool LoadDescriptions();
    bool loaded() const;

    const WindowInfo* FindDescription(const std::string& id);
    DesktopUIWindow* OpenWindow(const std::string& id, const std::string& parameter);
    bool ShowMainWindow();
    void OnWindowCreated(const WindowInfo& info, DesktopUIWindow* window);
    void OnWindowClosed(DesktopUIWindow* window);
    bool SendEvent(int32_t event, const std::string& value, bool show);
    bool ShowPreferences();
    bool ShowShareWindow(uint64_t folder_id);
    bool OpenLink(const std::string& link);
    void ShowAddFolder(const std::string& path);
    bool ShowRoute(int32_t code, const std::string& folder, const std::string& file);
    void OpenCustomWindow(const std::string& page, const std::string& parameter, int32_t width,
                          int32_t height, bool topmost);
    bool ReadUIFile(const std::string& name, ByteVector& out);
    void SetTheme(int32_t theme);
    bool ConfirmQuit(bool forced);
    bool CloseAllWindows();

    DesktopUIWindow* main_window() const;
    size_t error_window_count() const;

private:
    bool EnsureLoaded();

    const bool enabled_;
    HtmlUIStorage& storage_;
    DesktopWindowFactory& factory_;
    DesktopWindowHooks hooks_;

    mutable std::recursive_mutex mutex_;
    bool loaded_ = false;
    bool load_failed_ = false;
    bool opening_main_ = false;
    std::vector<WindowInfo> descriptions_;
    DesktopUIWindow* main_window_ = nullptr;
    int32_t pending_event_ = -1;
    std::string pending_value_;

    mutable std::recursive_mutex error_windows_mutex_;
    std::map<int32_t, DesktopUIWindow*> error_windows_;
};
