// The platform services of this system, backed by Linux: uname and
// /etc/os-release, the locale variables, /proc and sysinfo(2), the mount
// table and /dev/disk/by-uuid, the XDG user directories, the GTK bookmarks
// file as the file manager's sidebar, the desktop's opener started with an
// argument vector, and the relaunch through execv of /proc/self/exe with the
// arguments the program started with.
//
// Without a desktop, alerts, choosers and the clipboard log and answer
// cancelled.
//
// Threads: any. The restart flag is atomic; the rest keeps no state.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "sync/util/platform/platform_services.h"

class LinuxPlatformServices : public PlatformServices {
public:
    struct Options {
        // The program's arguments, its path first; the relaunch runs them.
        std::vector<std::string> command_line;
        // Read when a volume identifier is asked.
        std::function<std::string()> storage_path;
        // Whether the management server restarts this device itself (then a
        // restart ends the process without starting it again).
        std::function<bool()> managed_peer;
        // Records the exit status and ends the run.
        std::function<void(int32_t code, const std::string& message)> end_run;
    };

    explicit LinuxPlatformServices(Options options);

    void CopyToClipboard(const std::string& text) override;
    void ShowAlert(const std::string& title, const std::string& message) override;
    std::string BrowseForFolder() override;
    std::vector<std::string> BrowseForFile(const std::string& types, bool multiple) override;

    std::string GetHomeDirectory() override;
    std::string GetTempDirectory() override;
    std::string GetDownloadsDirectory() override;
    std::string GetSpecialFolder(int index) override;
    std::string GetExecutableFolder() override;
    std::string GetUIArchivePath() override;
    int64_t GetUIArchiveModificationTime() override;

    bool OpenUrl(const std::string& url) override;
    bool OpenFile(const std::string& path) override;
    bool RevealInFinder(const std::string& folder, const std::vector<std::string>& names) override;
    bool AddFolderToFinderSidebar(const std::string& folder) override;
    bool RemoveFolderFromFinderSidebar(const std::string& folder) override;

    std::string GetOSName() override;
    std::string GetOSVersion() override;
    std::string GetVersionString() override;
    std::string GetSystemLanguage() override;
    std::string GetFullUserName() override;
    std::string GetComputerName() override;
    std::string GetCpuModel() override;
    uint64_t GetTotalMemory() override;
    uint64_t GetFreeMemory() override;
    uint64_t GetProcessMemoryUsage() override;
    void GetSystemCpuTicks(uint64_t* total, uint64_t* busy, uint64_t* process) override;
    std::vector<std::string> GetMountedVolumes() override;
    std::string GetStorageVolumeUUID() override;
    std::string ErrnoToString(int error) override;
    bool ArePlaceholdersUnsupported() override;

    void TerminateApplication(int32_t exit_code, const std::string& message) override;
    uint32_t RestartApplication() override;
    bool CanRestart() override;

    // Whether a restart asked for a new start once the run is over.
    bool IsRelaunchRequested() const { return relaunch_.load(); }
    // Replaces the process with a new start of the executable and the kept
    // arguments; returns only when that failed (the reason printed).
    void Relaunch();

    // The user folder of `index` from a user-dirs.dirs text and the home
    // folder (the desktop's defaults where the text names none). Exposed
    // for tests.
    static std::string SpecialFolderFrom(const std::string& user_dirs, const std::string& home,
                                         int index);
    // The version part of an os-release text ("12" of VERSION_ID="12") as
    // three numbers, or of a kernel release ("6.1.0-13-amd64"); empty when
    // neither has a number.
    static std::string VersionFrom(const std::string& os_release, const std::string& kernel);

private:
    Options options_;
    std::atomic<bool> restarting_{false};
    std::atomic<bool> relaunch_{false};
};
