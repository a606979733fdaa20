// Start at login for the desktop run, and the front end's answers that the
// desktop run gives: an XDG autostart entry "vudi.desktop" in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart)
// starts the program with its desktop switch when the user logs in. An entry
// the user switched off ("Hidden=true") counts as off.
//
// Threads: any; each call reads or writes the file at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sync/gui/ui_front_end.h"

struct GeneralSettings;

class AutostartEntry {
public:
    // The entry lives in `folder` and starts `program`.
    AutostartEntry(std::string folder, std::string program);

    // $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart; empty when
    // neither is set to an absolute path.
    static std::string DefaultFolder();
    // This process's executable (/proc/self/exe); empty when unreadable.
    static std::string ThisProgram();
    // The entry's text for a program path: the path quoted as desktop
    // entries quote an argument.
    static std::string EntryText(const std::string& program);

    bool IsEnabled() const;
    // Writes the entry (whole, through a file renamed in place) or removes
    // it; false when the file system refused.
    bool Set(bool on);
    std::string path() const { return folder_ + "/vudi.desktop"; }

private:
    std::string folder_;
    std::string program_;
};

// The desktop run's front end: as the headless one, but start at login is
// the autostart entry and the update switch is "check_update" of the general
// settings of the core it serves (a check itself is the core's: no other
// update framework). The messages posted to the core's loop go to the sink
// the window's side sets (none: dropped).
class DesktopUiFrontEnd : public HeadlessUiFrontEnd {
public:
    using MessageSink = std::function<void(uint32_t message, uint64_t w_param, void* l_param)>;

    DesktopUiFrontEnd(AutostartEntry autostart, std::shared_ptr<GeneralSettings> general)
        : autostart_(std::move(autostart)), general_(std::move(general)) {}
    bool IsAutoStartEnabled() override;
    void SetAutoStart(bool enabled) override;
    bool IsCheckForUpdateEnabled() override;
    void SetCheckForUpdate(bool enabled) override;
    void OnUIMessage(uint32_t message, uint64_t w_param, void* l_param) override;

    // Any thread; once it returns, the sink it replaced is no longer called.
    void SetMessageSink(MessageSink sink);

private:
    AutostartEntry autostart_;
    const std::shared_ptr<GeneralSettings> general_;
    std::mutex sink_mutex_;
    MessageSink sink_;
};
