// What the front end provides to the layers below it: alerts to the user,
// the user's folders, and the end of the application. The front end installs
// its implementation at start (the headless one under sync/desktop); until then,
// and in tests, NullFrontEndServices answers.
//
// Threads: any thread; the installed implementation must be safe from any
// thread and must outlive its installation.
#pragma once

#include <cstdint>
#include <string>

class FrontEndServices {
public:
    virtual ~FrontEndServices() = default;
    // Shows a modal alert with an "Ok" button and returns once it is dismissed.
    virtual void ShowAlert(const std::string& title, const std::string& text) = 0;
    // The user's Downloads folder, as the desktop names it.
    virtual std::string GetDownloadsFolder() = 0;
    // Ends the application with an exit code and a reason (4 asks for a restart).
    virtual void TerminateApplication(int32_t exit_code, const std::string& reason) = 0;
};

// What a process without a front end has: alerts go to the log, where no
// user answers them; a request to end the application is logged and refused
// (nothing ends). The Downloads folder is the one thing it answers, from the
// desktop's own settings file as the headless front end does: the desktop,
// not the front end, owns that answer, and an empty one would put downloads
// in whatever the current folder happens to be.
class NullFrontEndServices final : public FrontEndServices {
public:
    void ShowAlert(const std::string& title, const std::string& text) override;
    std::string GetDownloadsFolder() override;
    void TerminateApplication(int32_t exit_code, const std::string& reason) override;
};

// The installed front end, or the null one.
FrontEndServices& GetFrontEnd();
// Installs (null: removes) the front end.
void SetFrontEnd(FrontEndServices* front_end);

// The desktop's Downloads folder: XDG_DOWNLOAD_DIR from
// "$XDG_CONFIG_HOME/user-dirs.dirs" (XDG_CONFIG_HOME defaulting to
// "$HOME/.config"), else "Downloads" in the home folder.
std::string GetXdgDownloadsFolder();
