// What the core asks of the operating system and the desktop it runs on:
// names and facts of the machine, the user's folders, opening and showing
// things on the desktop, alerts and choosers, and the end and the relaunch of
// the process. The front end makes the implementation and the manager hands
// it down through the run context; NullPlatformServices answers where none
// was made (tests, a core of no program): empty texts, 0, false, cancelled.
//
// Threads: any; an implementation must be safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class PlatformServices {
public:
    // The answer of RestartApplication when a restart is already under way.
    static constexpr uint32_t kRestartUnderWay = 0xFFFFFFFF;

    virtual ~PlatformServices() = default;

    // Dialogs and the clipboard. A chooser answers empty when cancelled.
    virtual void CopyToClipboard(const std::string& text) = 0;
    virtual void ShowAlert(const std::string& title, const std::string& message) = 0;
    virtual std::string BrowseForFolder() = 0;
    virtual std::vector<std::string> BrowseForFile(const std::string& types, bool multiple) = 0;

    // Folders. GetSpecialFolder: 0 home, 1 Documents, 2 Videos, 3 Music,
    // 4 Downloads, 5 Pictures, 6 Desktop; empty for any other index.
    virtual std::string GetHomeDirectory() = 0;
    virtual std::string GetTempDirectory() = 0;
    virtual std::string GetDownloadsDirectory() = 0;
    virtual std::string GetSpecialFolder(int index) = 0;
    virtual std::string GetExecutableFolder() = 0;
    virtual std::string GetUIArchivePath() = 0;
    virtual int64_t GetUIArchiveModificationTime() = 0;

    // The desktop. Programs start from an argument vector, never a shell.
    virtual bool OpenUrl(const std::string& url) = 0;
    virtual bool OpenFile(const std::string& path) = 0;
    virtual bool RevealInFinder(const std::string& folder,
                                const std::vector<std::string>& names) = 0;
    // True only when the folder was added now / an entry was removed.
    virtual bool AddFolderToFinderSidebar(const std::string& folder) = 0;
    virtual bool RemoveFolderFromFinderSidebar(const std::string& folder) = 0;

    // Facts of the machine.
    virtual std::string GetOSName() = 0;
    virtual std::string GetOSVersion() = 0;
    virtual std::string GetVersionString() = 0;
    virtual std::string GetSystemLanguage() = 0;
    virtual std::string GetFullUserName() = 0;
    virtual std::string GetComputerName() = 0;
    virtual std::string GetCpuModel() = 0;
    virtual uint64_t GetTotalMemory() = 0;
    virtual uint64_t GetFreeMemory() = 0;
    virtual uint64_t GetProcessMemoryUsage() = 0;
    virtual void GetSystemCpuTicks(uint64_t* total, uint64_t* busy, uint64_t* process) = 0;
    virtual std::vector<std::string> GetMountedVolumes() = 0;
    virtual std::string GetStorageVolumeUUID() = 0;
    virtual std::string ErrnoToString(int error) = 0;
    virtual bool ArePlaceholdersUnsupported() = 0;

    // The process. TerminateApplication records the exit status and ends the
    // run; RestartApplication does the same with code 0 and has the process
    // started again once it exits (0), or answers kRestartUnderWay.
    virtual void TerminateApplication(int32_t exit_code, const std::string& message) = 0;
    virtual uint32_t RestartApplication() = 0;
    virtual bool CanRestart() = 0;
};

class NullPlatformServices : public PlatformServices {
public:
    void CopyToClipboard(const std::string&) override {}
    void ShowAlert(const std::string&, const std::string&) override {}
    std::string BrowseForFolder() override { return std::string(); }
    std::vector<std::string> BrowseForFile(const std::string&, bool) override { return {}; }
    std::string GetHomeDirectory() override { return std::string(); }
    std::string GetTempDirectory() override { return std::string(); }
    std::string GetDownloadsDirectory() override { return std::string(); }
    std::string GetSpecialFolder(int) override { return std::string(); }
    std::string GetExecutableFolder() override { return std::string(); }
    std::string GetUIArchivePath() override { return std::string(); }
    int64_t GetUIArchiveModificationTime() override { return 0; }
    bool OpenUrl(const std::string&) override { return false; }
    bool OpenFile(const std::string&) override { return false; }
    bool RevealInFinder(const std::string&, const std::vector<std::string>&) override {
        return false;
    }
    bool AddFolderToFinderSidebar(const std::string&) override { return false; }
    bool RemoveFolderFromFinderSidebar(const std::string&) override { return false; }
    std::string GetOSName() override { return std::string(); }
    std::string GetOSVersion() override { return std::string(); }
    std::string GetVersionString() override { return std::string(); }
    std::string GetSystemLanguage() override { return std::string(); }
    std::string GetFullUserName() override { return std::string(); }
    std::string GetComputerName() override { return std::string(); }
    std::string GetCpuModel() override { return std::string(); }
    uint64_t GetTotalMemory() override { return 0; }
    uint64_t GetFreeMemory() override { return 0; }
    uint64_t GetProcessMemoryUsage() override { return 0; }
    void GetSystemCpuTicks(uint64_t* total, uint64_t* busy, uint64_t* process) override {
        *total = *busy = *process = 0;
    }
    std::vector<std::string> GetMountedVolumes() override { return {}; }
    std::string GetStorageVolumeUUID() override { return std::string(); }
    std::string ErrnoToString(int) override { return std::string(); }
    bool ArePlaceholdersUnsupported() override { return true; }
    void TerminateApplication(int32_t, const std::string&) override {}
    uint32_t RestartApplication() override { return kRestartUnderWay; }
    bool CanRestart() override { return false; }
};
