/*
 * Switches on logging in the registry, drives a context menu and an icon overlay directly as COM
 * objects, and searches the log that each library leaves in the user's application data folder.
 * The fixture deletes both logs before it sets the switch, so the phrases found come from the
 * current run.
 */
#ifdef _WIN32
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <string>

#include "sync/shell/com_server.h"
#include "tests/shell/windows/shell_fixture.h"

namespace {

using shell_test::DropDataObject;
using shell_test::LoadedLibrary;

std::wstring LogPath(const wchar_t* name) {
    wchar_t folder[MAX_PATH + 1] = {};
    SHGetSpecialFolderPathW(nullptr, folder, CSIDL_APPDATA, FALSE);
    return std::wstring(folder) + L"\\Vantrel Vudi\\" + name;
}

// Takes the bytes as UTF-16 with no conversion. Halving the size drops an odd last byte: 11 bytes
// give 5 characters.
std::wstring ReadLog(const std::wstring& path) {
    const std::string bytes = shell_test::ReadBytes(path);
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
}

class WinExtensionLogTest : public shell_test::ShellObjectTest {
protected:
    void SetUp() override {
        ShellObjectTest::SetUp();
        DeleteFileW(LogPath(L"ShellExtCM.log").c_str());
        DeleteFileW(LogPath(L"ShellExtIO.log").c_str());
        shell_test::SetRegistryDword(HKEY_CURRENT_USER, shell_test::kSettingsKeyPath,
                                     L"ShellExtLog", 1);
    }
};

// With the log switched on, each library writes its own log: the menu's
// decisions and the overlays' verdicts.
TEST_F(WinExtensionLogTest, EachLibraryLogsItsDecisions) {
    shell_test::SetRegistryText(HKEY_CURRENT_USER, shell_test::kUninstallKeyPath,
                                L"InstallLocation", Path(L"install"));
    const std::wstring outside = MakeItem(L"outside.txt");
    {
        // The block destroys kelvo before the menu log is read, so every interface obtained from
        // it has to be released inside.
        LoadedLibrary kelvo(L"Kelvo.dll", MakeFolder(L"kelvo"), L"Kelvo.dll");
        IContextMenu* menu =
            kelvo.Create<IContextMenu>(shell::kContextMenuUserClass, IID_IContextMenu);
        ASSERT_NE(menu, nullptr);
        DropDataObject data({outside});
        IShellExtInit* init = nullptr;
        menu->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init));
        init->Initialize(nullptr, &data, nullptr);
        init->Release();
        HMENU popup = CreatePopupMenu();
        // On success the code part is the highest command id used, minus the first id, plus one.
        // With ids starting at 1, a result of 6 means the highest is 6.
        EXPECT_EQ(menu->QueryContextMenu(popup, 0, 1, 50, 0), MAKE_HRESULT(0, 0, 6));
        DestroyMenu(popup);
        menu->Release();
    }
    const std::wstring menu_log = ReadLog(LogPath(L"ShellExtCM.log"));
    for (const wchar_t* line :
         {L"=== start ===", L"Called context menu", L"Added menu item - share with sync",
          L"Selective Vudi: inSyncFolder(0) isSelectiveFolder(0) isOwner(1)",
          L"End of menu handler"}) {
        EXPECT_NE(menu_log.find(line), std::wstring::npos) << line;
    }

    LoadedLibrary ostrun(L"Ostrun.dll", MakeFolder(L"ostrun"), L"Ostrun.dll");
    auto* overlay = ostrun.Create<IShellIconOverlayIdentifier>(shell::kRWFolderOverlayClass,
                                                               IID_IShellIconOverlayIdentifier);
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->IsMemberOf(outside.c_str(), 0), S_FALSE);
    overlay->Release();
    // Unlike kelvo above, ostrun is still alive here, so the log must be readable while its
    // library is in use.
    const std::wstring overlay_log = ReadLog(LogPath(L"ShellExtIO.log"));
    EXPECT_NE(overlay_log.find(L"ShellFolderOverlayIcon " + outside), std::wstring::npos);
    EXPECT_NE(overlay_log.find(L"FALSE"), std::wstring::npos);
    EXPECT_EQ(menu_log.find(L"ShellFolderOverlayIcon"), std::wstring::npos);
}

}  // namespace

#endif  // _WIN32
