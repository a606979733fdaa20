// The front end's windows as the desktop UI drives them. The front end
// registers its host with DesktopUI::SetWindowHost once for the run and
// unregisters it (null) before it goes. Calls arrive on any thread, so a host
// hands them to its own user-interface thread.
#pragma once

#include <string>

class DesktopWindowHost {
public:
    virtual ~DesktopWindowHost() = default;
    // Opens the main window, or brings it to the front.
    virtual void ShowMainWindow() = 0;
    virtual void OpenWindow(const std::string& name, const std::string& parameters) = 0;
};
