// The shell libraries' optional diagnostic log and the registry values that
// steer them. The log is switched by "ShellExtLog" (REG_DWORD, not 0: on)
// under "Software\Vantrel\Vudi" of the library's hive; its file, UTF-16LE
// lines "time (program:pid) message" in the roaming application-data folder's
// "Vantrel Vudi" folder, is rotated to ".old" past 100 MiB, and closed for
// good (until the switch is turned off and on) when someone deletes it.
//
// Threads: every operation holds the log's critical section, which the
// thread holding it may enter again (lines are written from Open, Close and
// RotateIfLarge).
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

namespace shell {

class FileHandle;

extern const wchar_t* const kSettingsKey;
constexpr uint64_t kLogRotationSize = 104857600;

// A REG_DWORD value under kSettingsKey in the 64-bit view; false when the
// key or value is missing or of another type.
bool ReadSettingDword(HKEY hive, const wchar_t* value, DWORD* out);
bool IsLogSwitchOn(HKEY hive);
// "ShellMenuFileSharingEnable": on unless it is a REG_DWORD 0.
bool IsFileSharingMenuEnabled(HKEY hive);
// "EnableOverlay" of HKEY_CURRENT_USER: any value type of 32 bits, not 0.
bool IsOverlayEnabled();

class ShellLog {
public:
    // The file in the roaming application-data folder ("\Vantrel Vudi\<file>").
    ShellLog(HKEY hive, const wchar_t* file_name);
    // The file in a given folder.
    ShellLog(HKEY hive, const std::wstring& folder, const wchar_t* file_name);
    ~ShellLog();
    ShellLog(const ShellLog&) = delete;
    ShellLog& operator=(const ShellLog&) = delete;

    // Applies the registry switch; whether logging is on.
    bool RefreshLogSwitch();
    // One line when logging is on (the wide formatter's format).
    void Print(const wchar_t* format, ...);

    bool Open();
    void Close();
    void WriteLine(const std::wstring& line);
    void RotateIfLarge();

    bool IsEnabled() const;
    bool IsFileOpen() const;
    const std::wstring& GetFolder() const { return folder_; }
    const std::wstring& GetPath() const { return path_; }
    const std::wstring& GetProcessTag() const { return process_tag_; }

private:
    class Lock;
    void Write(const std::wstring& line);

    HKEY hive_;
    std::wstring folder_;
    std::wstring path_;
    std::wstring process_tag_;
    bool enabled_ = false;
    std::shared_ptr<FileHandle> file_;
    bool closing_ = false;
    bool rotating_ = false;
    mutable CRITICAL_SECTION lock_;
};

// The time text of log lines: the current UTC time in whole seconds.
std::string LogTimeText();

}  // namespace shell

#endif  // _WIN32
