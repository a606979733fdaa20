// A link handed to the program (at its start, or by a later start) goes to
// the desktop tasks' link opening, which holds it until the first-run window
// was shown and then gives it to the main window's page or joins it here.
// Two waits sit around that on the desktop's side: before the core has its
// tasks the link is held here, and a link the tasks send to the page while
// that page loads again for the ready core waits for the load to finish
// (the page before it would take the event and be replaced).
//
// Only the latest link of each wait is kept: the page's add form holds one.
// Main thread only.
#pragma once

#include <functional>
#include <string>
#include <utility>

class DesktopLinkHandover {
public:
    // Hands a link to the tasks' link opening; false while the core has no
    // tasks.
    using OpenThroughTasks = std::function<bool(const std::string& link)>;
    // Gives a link to the main window's page.
    using ToPage = std::function<void(const std::string& link)>;

    DesktopLinkHandover(OpenThroughTasks open, ToPage to_page)
        : open_(std::move(open)), to_page_(std::move(to_page)) {}

    // A link handed over to this program.
    void HandOver(const std::string& link);
    // The core's tasks have the desktop's windows: a held link goes to them.
    void CoreReady();
    // The tasks send a link to the page.
    void ForPage(const std::string& link);
    // The main window's page loads again for the ready core, and has loaded.
    void PageReloading() { page_reloading_ = true; }
    void PageReloaded();

    bool holds_link_for_core() const { return !for_core_.empty(); }
    bool holds_link_for_page() const { return !for_page_.empty(); }

private:
    OpenThroughTasks open_;
    ToPage to_page_;
    bool core_ready_ = false;
    bool page_reloading_ = false;
    std::string for_core_;
    std::string for_page_;
};
