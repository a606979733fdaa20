/*
 * Checks the registry switches of the shell extension and the log that one of them controls.
 * RefreshLogSwitch reads the switch and, when it changes, starts or ends the log with a marker
 * line; Print adds lines only while the log is running. The log tests set the switch through
 * reg.exe, call RefreshLogSwitch, print, and then read the UTF-16 file back and compare the
 * message part of each line. The registry values outlive a test, so they are deleted again to keep
 * one test from affecting the next.
 */
#ifdef _WIN32
#include "sync/shell/shell_log.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/shell/windows/wine_fixture.h"

namespace {

// Must be the key the tested functions read; with another one the values set here would have no
// effect.
constexpr wchar_t kKey[] = L"HKCU\\Software\\Vantrel\\Vudi";

// Values are set as a user would, through the prefix's own "reg".
void SetValue(const wchar_t* name, const wchar_t* type, const wchar_t* data) {
    // "/f" overwrites without asking; otherwise reg.exe would prompt when the value already
    // exists. Nothing is quoted, so names and data must not contain spaces.
    const std::wstring command = std::wstring(L"reg.exe add ") + kKey + L" /v " + name + L" /t " +
                                 type + L" /d " + data + L" /f";
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_EQ(shell_test::RunCommand(command), 0u) << std::string(command.begin(), command.end());
}

void DeleteValue(const wchar_t* name) {
    // The exit code is ignored on purpose: deleting a value that does not exist fails, and that is
    // a normal starting state.
    shell_test::RunCommand(std::wstring(L"reg.exe delete ") + kKey + L" /v " + name + L" /f");
}

std::wstring ReadLog(const std::wstring& path) {
    const std::string bytes = shell_test::ReadBytes(path);
    if (bytes == "<missing>") return L"<missing>";
    // wchar_t has two bytes on Windows, so 10 bytes give 5 characters.
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
}

// Only lines ended by CR LF are returned: "a\r\nb" gives just "a". A count of lines is therefore a
// count of completely written ones.
std::vector<std::wstring> Lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (size_t end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The message part of a line: after "time (tag) ".
std::wstring Message(const std::wstring& line) {
    // Takes the first ") " because the message may hold parentheses of its own: "... (x.exe:12)
    // opened (3) files" gives "opened (3) files".
    const size_t close = line.find(L") ");
    return close == std::wstring::npos ? line : line.substr(close + 2);
}

class WinShellLogTest : public shell_test::WineFolderTest {
protected:
    void TearDown() override {
        // A switch left at 1 would make the next test's log start where it expects logging to be
        // off.
        DeleteValue(L"ShellExtLog");
        shell_test::WineFolderTest::TearDown();
    }
};

TEST(WinSettings, RegistryValuesAndTheirTypes) {
    DeleteValue(L"ShellExtLog");
    DeleteValue(L"ShellMenuFileSharingEnable");
    DeleteValue(L"EnableOverlay");
    // With no values set, logging and overlays are off but the file sharing menu is on.
    EXPECT_FALSE(shell::IsLogSwitchOn(HKEY_CURRENT_USER));
    EXPECT_TRUE(shell::IsFileSharingMenuEnabled(HKEY_CURRENT_USER));
    EXPECT_FALSE(shell::IsOverlayEnabled());

    // Each row sets one value and checks all three settings, so a value that leaks into another
    // setting is noticed. A value of the wrong type leaves the default: a text "0" does not switch
    // the sharing menu off. For the overlays four bytes are needed: 01000000 is the little-endian
    // number 1, while the single byte 01 is ignored.
    const struct {
        const wchar_t* name;
        const wchar_t* type;
        const wchar_t* data;
        bool log;
        bool sharing;
        bool overlay;
    } kCases[] = {
        {L"ShellExtLog", L"REG_DWORD", L"1", true, true, false},
        {L"ShellExtLog", L"REG_DWORD", L"0", false, true, false},
        // A text "1" is not a REG_DWORD: logging stays off.
        {L"ShellExtLog", L"REG_SZ", L"1", false, true, false},
        {L"ShellMenuFileSharingEnable", L"REG_DWORD", L"0", false, false, false},
        {L"ShellMenuFileSharingEnable", L"REG_DWORD", L"2", false, true, false},
        {L"ShellMenuFileSharingEnable", L"REG_SZ", L"0", false, true, false},
        {L"EnableOverlay", L"REG_DWORD", L"1", false, true, true},
        // Any 32-bit value counts for the overlays.
        {L"EnableOverlay", L"REG_BINARY", L"01000000", false, true, true},
        {L"EnableOverlay", L"REG_BINARY", L"00000000", false, true, false},
        {L"EnableOverlay", L"REG_BINARY", L"01", false, true, false},
    };
    for (const auto& row : kCases) {
        // Every row starts from the defaults, whatever the previous one set.
        DeleteValue(L"ShellExtLog");
        DeleteValue(L"ShellMenuFileSharingEnable");
        DeleteValue(L"EnableOverlay");
        SetValue(row.name, row.type, row.data);
        const std::string label = std::string(row.name, row.name + wcslen(row.name)) + " " +
                                  std::string(row.data, row.data + wcslen(row.data));
        EXPECT_EQ(shell::IsLogSwitchOn(HKEY_CURRENT_USER), row.log) << label;
        EXPECT_EQ(shell::IsFileSharingMenuEnabled(HKEY_CURRENT_USER), row.sharing) << label;
        EXPECT_EQ(shell::IsOverlayEnabled(), row.overlay) << label;
    }
    // ShellExtLog needs no deletion here: the last row removed it and set only EnableOverlay.
    DeleteValue(L"ShellMenuFileSharingEnable");
    DeleteValue(L"EnableOverlay");
}

TEST_F(WinShellLogTest, SwitchedOnAndOffThroughTheRegistry) {
    // The test does not create this subfolder, so the log has to do it when it starts.
    shell::ShellLog log(HKEY_CURRENT_USER, root_ + L"\\Vantrel Vudi", L"ShellExtCM.log");
    EXPECT_FALSE(log.RefreshLogSwitch());
    log.Print(L"not written %d", 1);
    // Printing while switched off must not even create the file.
    EXPECT_EQ(ReadLog(log.GetPath()), L"<missing>");

    SetValue(L"ShellExtLog", L"REG_DWORD", L"1");
    EXPECT_TRUE(log.RefreshLogSwitch());
    EXPECT_TRUE(log.RefreshLogSwitch());  // no second start line
    log.Print(L"Called context menu for %s (%d)", L"C:\\x", 3);
    SetValue(L"ShellExtLog", L"REG_DWORD", L"0");
    EXPECT_FALSE(log.RefreshLogSwitch());
    log.Print(L"after the switch");

    const std::vector<std::wstring> lines = Lines(ReadLog(log.GetPath()));
    // Start, one message and end: neither the print before switching on nor the one after
    // switching off leaves a line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Message(lines[0]), L"=== start ===");
    EXPECT_EQ(Message(lines[1]), L"Called context menu for C:\\x (3)");
    EXPECT_EQ(Message(lines[2]), L"==== end ====");
    // "yyyy-mm-dd hh:mm:ss.000 (program:pid) message"
    const std::wstring& line = lines[1];
    // The time takes 23 characters and a space follows, so the tag's opening parenthesis is at
    // index 24. Index 19 is where the fraction begins, which is always written as .000.
    ASSERT_GT(line.size(), 24u);
    EXPECT_EQ(line[4], L'-');
    EXPECT_EQ(line[10], L' ');
    EXPECT_EQ(line.substr(19, 5), L".000 ");
    EXPECT_EQ(line.substr(24, 1 + log.GetProcessTag().size() + 1),
              L"(" + log.GetProcessTag() + L")");
    EXPECT_NE(log.GetProcessTag().find(L"shell_windows_tests.exe:"), std::wstring::npos);
}

TEST_F(WinShellLogTest, DefaultFolderIsTheRoamingApplicationData) {
    shell::ShellLog log(HKEY_CURRENT_USER, L"ShellExtIO.log");
    ASSERT_FALSE(log.GetFolder().empty());
    EXPECT_EQ(log.GetPath(), log.GetFolder() + L"\\ShellExtIO.log");
    EXPECT_NE(log.GetFolder().find(L"\\Vantrel Vudi"), std::wstring::npos);
}

// A file already has the folder's name, so the folder cannot be made. RefreshLogSwitch then
// returns false although the registry value is 1: it reports whether logging works, not what the
// value says.
TEST_F(WinShellLogTest, UnwritableFolderLeavesLoggingOff) {
    MakeFile(L"blocked", "a file where the log folder must go");
    shell::ShellLog log(HKEY_CURRENT_USER, Path(L"blocked"), L"ShellExtCM.log");
    SetValue(L"ShellExtLog", L"REG_DWORD", L"1");
    EXPECT_FALSE(log.RefreshLogSwitch());
    EXPECT_FALSE(log.IsFileOpen());
}

// Whether this system tells that an open file was deleted (wine 8 keeps such
// a file in place and reports no pending deletion).
bool ReportsDeletePending(const std::wstring& path) {
    shell::FileHandle handle(path);
    if (!handle.Open(shell::kOpenAppend, false)) return false;
    // Deleted while the handle is still open, since a pending deletion can be seen only through an
    // open handle.
    DeleteFileW(path.c_str());
    return handle.IsDeletePending();
}

TEST_F(WinShellLogTest, DeletedLogStopsUntilToggled) {
    if (!ReportsDeletePending(Path(L"probe.log")))
        GTEST_SKIP() << "this wine reports no pending deletion of an open file";
    shell::ShellLog log(HKEY_CURRENT_USER, root_, L"ShellExtCM.log");
    SetValue(L"ShellExtLog", L"REG_DWORD", L"1");
    ASSERT_TRUE(log.RefreshLogSwitch());
    log.Print(L"first");
    ASSERT_TRUE(DeleteFileW(log.GetPath().c_str()));
    log.Print(L"into the deleted file");
    // The print above noticed the deletion and closed the file. Later prints do not create it
    // again.
    EXPECT_FALSE(log.IsFileOpen());
    log.Print(L"nowhere");
    EXPECT_EQ(ReadLog(log.GetPath()), L"<missing>");
    // The switch state and the open file are separate: logging still counts as enabled, so
    // refreshing with the value still at 1 is not the way back.
    EXPECT_TRUE(log.IsEnabled());

    SetValue(L"ShellExtLog", L"REG_DWORD", L"0");
    // This refresh lets the log see the 0; the file is opened again only on the change from off to
    // on.
    log.RefreshLogSwitch();
    SetValue(L"ShellExtLog", L"REG_DWORD", L"1");
    ASSERT_TRUE(log.RefreshLogSwitch());
    log.Print(L"back");
    const std::vector<std::wstring> lines = Lines(ReadLog(log.GetPath()));
    // "first" went with the deleted file, and no end line appears because the file was already
    // closed when the switch went off.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Message(lines[0]), L"=== start ===");
    EXPECT_EQ(Message(lines[1]), L"back");
}

// Makes the log file just below the limit (sparse on the Linux side).
void GrowTo(const std::wstring& path, int64_t size) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER at{};
    at.QuadPart = size;
    ASSERT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN));
    // Sets the file's end at the position just chosen, which extends it without writing the bytes.
    ASSERT_TRUE(SetEndOfFile(file));
    CloseHandle(file);
}

TEST_F(WinShellLogTest, RotatesPastTheLimit) {
    for (bool old_exists : {false, true}) {
        const std::wstring folder = MakeFolder(old_exists ? L"with_old" : L"without_old");
        shell::ShellLog log(HKEY_CURRENT_USER, folder, L"ShellExtCM.log");
        if (old_exists) {
            ASSERT_TRUE(shell_test::WriteBytes(log.GetPath() + L".old", "older"));
        }
        // An earlier run left the file just below the limit: the start line
        // passes it.
        GrowTo(log.GetPath(), static_cast<int64_t>(shell::kLogRotationSize) - 10);
        SetValue(L"ShellExtLog", L"REG_DWORD", L"1");
        ASSERT_TRUE(log.RefreshLogSwitch());
        log.Print(L"after the rotation");

        const std::vector<std::wstring> lines = Lines(ReadLog(log.GetPath()));
        // The fresh file begins with a start line of its own, then holds the new message.
        ASSERT_EQ(lines.size(), 2u) << old_exists;
        EXPECT_EQ(Message(lines[0]), L"=== start ===");
        EXPECT_EQ(Message(lines[1]), L"after the rotation");
        if (old_exists) {
            // The old file stays; the current one was deleted instead.
            EXPECT_EQ(shell_test::ReadBytes(log.GetPath() + L".old"), "older");
        } else {
            WIN32_FILE_ATTRIBUTE_DATA data{};
            ASSERT_TRUE(GetFileAttributesExW((log.GetPath() + L".old").c_str(),
                                             GetFileExInfoStandard, &data));
            // Larger than the limit means the first start line went into the file before it was
            // renamed.
            EXPECT_GT(data.nFileSizeLow, shell::kLogRotationSize);
        }
        SetValue(L"ShellExtLog", L"REG_DWORD", L"0");
        log.RefreshLogSwitch();
    }
}

}  // namespace
#endif  // _WIN32
