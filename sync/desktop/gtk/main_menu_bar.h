// The application's main menu as a GMenu menubar of the GtkApplication (the
// main window shows it), with the application actions its items name. The
// debug-logging item is retitled after each switch.
//
// Threads: the GTK main thread.
#pragma once

#include <functional>

#include "sync/desktop/main_menu.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GMenu GMenu;

struct MainMenuActions {
    std::function<void()> open;
    std::function<void()> preferences;
    std::function<void()> help;
    std::function<void()> choose_config;
    std::function<bool()> debug_logging_enabled;
    std::function<void(bool enabled)> set_debug_logging;
    std::function<void()> quit;
};

class MainMenuBar {
public:
    MainMenuBar(GtkApplication* application, bool halvern, MainMenuActions actions);
    ~MainMenuBar();
    MainMenuBar(const MainMenuBar&) = delete;
    MainMenuBar& operator=(const MainMenuBar&) = delete;

    // The menubar's model (owned here).
    GMenu* model() const { return bar_; }
    void Refresh();

private:
    void Activate(const char* action);

    GtkApplication* application_;
    bool halvern_;
    MainMenuActions actions_;
    GMenu* bar_ = nullptr;
    GMenu* app_menu_ = nullptr;
};
