// What the user interface's actions ask of the desktop front end: the user's
// name, the start-at-login and update switches and the update check, the file manager, the
// interface's language and theme, and the temporary folder. The desktop
// front end fills it; a process without one runs the headless form, which
// logs each request and answers empty or false.
//
// Threads: any; an implementation must be safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class UiFrontEnd {
public:
    virtual ~UiFrontEnd() = default;
    virtual std::string GetFullUserName() = 0;
    virtual bool IsCheckForUpdateEnabled() = 0;
    virtual bool IsAutoStartEnabled() = 0;
    virtual void SetCheckForUpdate(bool enabled) = 0;
    virtual void SetAutoStart(bool enabled) = 0;
    // Asks the front end's update framework for a check now; false when it
    // has none.
    virtual bool CheckForUpdates() = 0;
    // Shows the named items of a folder (or the folder) in the file manager.
    virtual void RevealInFinder(const std::string& path, const std::vector<std::string>& names) = 0;
    // A packed language id and its code ("en" for 0) both ways.
    virtual std::string LanguageIdToCode(int32_t id) = 0;
    virtual int32_t LanguageCodeToId(const std::string& code) = 0;
    // Loads the interface's texts of the language.
    virtual void LoadLanguage(int32_t id) = 0;
    virtual void SetTheme(int32_t theme) = 0;
    virtual std::string GetTempDirectory() = 0;
    // Every message posted to the core's main loop (its id, its first
    // parameter and its pointer), on the posting thread, after it was
    // queued; it must not wait on the core.
    virtual void OnUIMessage(uint32_t message, uint64_t w_param, void* l_param) = 0;
};

// Languages pack their code's letters into the id, one byte each, first
// letter lowest; English is 0. The temporary folder is the environment's
// TMPDIR or "/tmp", which exists on every such system.
class HeadlessUiFrontEnd : public UiFrontEnd {
public:
    std::string GetFullUserName() override;
    bool IsCheckForUpdateEnabled() override;
    bool IsAutoStartEnabled() override;
    void SetCheckForUpdate(bool enabled) override;
    void SetAutoStart(bool enabled) override;
    bool CheckForUpdates() override;
    void RevealInFinder(const std::string& path, const std::vector<std::string>& names) override;
    std::string LanguageIdToCode(int32_t id) override;
    int32_t LanguageCodeToId(const std::string& code) override;
    void LoadLanguage(int32_t id) override;
    void SetTheme(int32_t theme) override;
    std::string GetTempDirectory() override;
    // Without a window there is nothing to turn a message into.
    void OnUIMessage(uint32_t message, uint64_t w_param, void* l_param) override;
};
