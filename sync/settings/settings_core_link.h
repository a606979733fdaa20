// What the settings code needs of the core: running a task on the core
// message thread, whether the core has loaded its state file, the core's
// error list and the core listeners. The core installs its own link once its
// message thread runs; until then (and in tools without a core) the default
// link runs tasks at once, counts the state as not loaded and notifies no one.
//
// Process-wide, like the global settings it serves.
//
// Threads: SetSettingsCoreLink is called during core start and stop, while no
// settings call is running; the link's operations may be called from any
// thread and must be safe for that.
#pragma once

#include <functional>
#include <string>

class SettingsCoreLink {
public:
    virtual ~SettingsCoreLink() = default;
    // At once on the core message thread or under the core lock, else posted.
    virtual void RunInMessageThread(std::function<void()> task) { task(); }
    // The core exists and has loaded "sync.dat".
    virtual bool IsStateLoaded() { return false; }
    // Adds (ok false) or removes (ok true) the settings-file error naming the
    // file. Called on the core message thread.
    virtual void UpdateSettingsFileError(const char* file_name, bool ok) {
        (void)file_name;
        (void)ok;
    }
    // Core listeners: a settings load finished; a setting changed by key.
    virtual void NotifySettingsLoaded() {}
    virtual void NotifySettingChanged(const std::string& key) { (void)key; }
};

SettingsCoreLink& GetSettingsCoreLink();
// Null restores the default link. The link is not owned.
void SetSettingsCoreLink(SettingsCoreLink* link);
