/*
 * Reads the shell libraries' registry switches and keeps a log file that follows one of them.
 * RefreshLogSwitch compares the registry with enabled_ and opens or closes the file; Print formats
 * a message for WriteLine, which stamps it, has Write store and flush it, then lets RotateIfLarge
 * check the size. Until RefreshLogSwitch has turned enabled_ on, no line is written, even after
 * Open. Open and Close write marker lines through WriteLine, which can itself call Close and
 * RotateIfLarge; closing_ and rotating_ end that recursion.
 */
#ifdef _WIN32

#include "sync/shell/shell_log.h"

#include <shlobj.h>

#include <ctime>

#include "sync/shell/win_format.h"
#include "sync/shell/win_handle.h"
#include "sync/shell/win_path.h"
#include "sync/shell/win_text.h"

namespace shell {

const wchar_t* const kSettingsKey = L"Software\\Vantrel\\Vudi";

namespace {

constexpr wchar_t kLogFolder[] = L"Vantrel Vudi";

// Empty when the system folder cannot be found; path_ then stays empty too and Open refuses to
// run.
std::wstring ApplicationDataFolder() {
    wchar_t folder[MAX_PATH + 1] = {};
    if (!SHGetSpecialFolderPathW(nullptr, folder, CSIDL_APPDATA, FALSE)) return {};
    return std::wstring(folder) + L"\\" + kLogFolder;
}

std::wstring ProcessTag() {
    wchar_t module[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    const std::wstring program = PathGetFileName(std::wstring(module, length));
    return FormatToWide(L"%s:%d", program.c_str(), static_cast<int>(GetCurrentProcessId()));
}

bool ReadValue(HKEY hive, const wchar_t* value, REGSAM view, DWORD* type, DWORD* data) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(hive, kSettingsKey, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    DWORD size = sizeof(*data);
    const LSTATUS status =
        RegQueryValueExW(key, value, nullptr, type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    // The type is left to the caller, but the data must be exactly 4 bytes: a longer value already
    // fails the query, a shorter one fails here.
    return status == ERROR_SUCCESS && size == sizeof(*data);
}

}  // namespace

bool ReadSettingDword(HKEY hive, const wchar_t* value, DWORD* out) {
    DWORD type = 0;
    DWORD data = 0;
    if (!ReadValue(hive, value, KEY_WOW64_64KEY, &type, &data) || type != REG_DWORD) return false;
    *out = data;
    return true;
}

bool IsLogSwitchOn(HKEY hive) {
    DWORD value = 0;
    return ReadSettingDword(hive, L"ShellExtLog", &value) && value != 0;
}

bool IsFileSharingMenuEnabled(HKEY hive) {
    DWORD value = 1;
    return !ReadSettingDword(hive, L"ShellMenuFileSharingEnable", &value) || value != 0;
}

// Passes no view flag, so the process's default registry view applies, not the 64-bit view that
// ReadSettingDword asks for.
bool IsOverlayEnabled() {
    DWORD type = 0;
    DWORD data = 0;
    return ReadValue(HKEY_CURRENT_USER, L"EnableOverlay", 0, &type, &data) && data != 0;
}

std::string LogTimeText() {
    const time_t now = static_cast<time_t>(GetUnixTime());
    tm calendar{};
    SYSTEMTIME time{};
    // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. If the
    // conversion fails, time stays all zeros and is formatted like that.
    if (gmtime_s(&calendar, &now) == 0) {
        time.wYear = static_cast<WORD>(calendar.tm_year + 1900);
        time.wMonth = static_cast<WORD>(calendar.tm_mon + 1);
        time.wDay = static_cast<WORD>(calendar.tm_mday);
        time.wDayOfWeek = static_cast<WORD>(calendar.tm_wday);
        time.wHour = static_cast<WORD>(calendar.tm_hour);
        time.wMinute = static_cast<WORD>(calendar.tm_min);
        time.wSecond = static_cast<WORD>(calendar.tm_sec);
    }
    return FormatTimestamp(time);
}

// Holds the critical section for one scope, so that every early return leaves it again.
class ShellLog::Lock {
public:
    explicit Lock(const ShellLog& log) : lock_(&log.lock_) { EnterCriticalSection(lock_); }
    ~Lock() { LeaveCriticalSection(lock_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    CRITICAL_SECTION* lock_;
};

ShellLog::ShellLog(HKEY hive, const wchar_t* file_name)
    : ShellLog(hive, ApplicationDataFolder(), file_name) {}

ShellLog::ShellLog(HKEY hive, const std::wstring& folder, const wchar_t* file_name)
    : hive_(hive), folder_(folder), process_tag_(ProcessTag()) {
    InitializeCriticalSection(&lock_);
    if (!folder_.empty()) path_ = folder_ + L"\\" + file_name;
}

ShellLog::~ShellLog() {
    // Close enters the critical section, so it has to run before the section is deleted.
    Close();
    DeleteCriticalSection(&lock_);
}

bool ShellLog::IsEnabled() const {
    Lock lock(*this);
    return enabled_;
}

bool ShellLog::IsFileOpen() const {
    Lock lock(*this);
    return file_ != nullptr;
}

bool ShellLog::RefreshLogSwitch() {
    Lock lock(*this);
    const bool on = IsLogSwitchOn(hive_);
    if (on != enabled_) {
        if (on) {
            // Set before Open, because WriteLine drops the start line while enabled_ is false. A
            // failed Open puts it back to false, so the next refresh tries again.
            enabled_ = true;
            enabled_ = Open();
        } else {
            // Closed while enabled_ is still true, or the end line would be dropped.
            Close();
            enabled_ = false;
        }
    }
    return enabled_;
}

bool ShellLog::Open() {
    Lock lock(*this);
    if (file_ != nullptr) return true;
    if (path_.empty()) return false;
    const DWORD attributes = GetFileAttributesW(folder_.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        CreateDirectoryW(folder_.c_str(), nullptr);
    auto file = std::make_shared<FileHandle>(path_);
    if (!file->Open(kOpenAppend, false)) return false;
    file_ = file;
    WriteLine(L"=== start ===");
    return true;
}

void ShellLog::Close() {
    Lock lock(*this);
    if (file_ == nullptr || closing_) return;
    // If WriteLine finds the file deleted, it calls Close again; the flag makes that inner call
    // return and leaves the closing to this one.
    closing_ = true;
    WriteLine(L"==== end ====");
    file_->Close();
    file_.reset();
    closing_ = false;
}

void ShellLog::Print(const wchar_t* format, ...) {
    Lock lock(*this);
    if (!enabled_) return;
    va_list args;
    va_start(args, format);
    const std::wstring message = VFormatToWide(format, args);
    va_end(args);
    WriteLine(message);
}

void ShellLog::WriteLine(const std::wstring& message) {
    Lock lock(*this);
    if (!enabled_ || file_ == nullptr) return;
    if (file_->IsDeletePending()) {
        // Someone deleted the log: it stays closed until the switch is
        // turned off and on again.
        Close();
        return;
    }
    const std::string time = LogTimeText();
    Write(FormatToWide(L"%S (%s) %s", time.c_str(), process_tag_.c_str(), message.c_str()));
    RotateIfLarge();
}

// Expects the caller to hold the lock and to have checked file_, as WriteLine does. The length is
// in bytes, without a terminator.
void ShellLog::Write(const std::wstring& line) {
    const std::wstring text = line + L"\r\n";
    file_->Write(text.data(), static_cast<uint32_t>(text.size() * sizeof(wchar_t)));
    file_->Flush(nullptr);
}

void ShellLog::RotateIfLarge() {
    Lock lock(*this);
    if (file_ == nullptr || rotating_) return;
    // Stays set through Close and Open, whose marker lines end in RotateIfLarge again.
    rotating_ = true;
    uint32_t error = 0;
    if (static_cast<uint64_t>(file_->GetSize(&error)) > kLogRotationSize) {
        const std::wstring path = path_;
        Close();
        const std::wstring old = path + L".old";
        // When the rename fails the log is deleted instead, since reopening a file still past the
        // limit would start another rotation at the next line.
        if (!MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_WRITE_THROUGH))
            DeleteFileW(path.c_str());
        Open();
    }
    rotating_ = false;
}

}  // namespace shell

#endif  // _WIN32
