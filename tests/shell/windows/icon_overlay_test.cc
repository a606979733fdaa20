/*
 * Checks the three icon overlay handlers of the shell library: which paths each one claims, and
 * which icon it names. The library is loaded from a test folder and its COM objects are created by
 * class index. Membership depends on the folder records made by the fixture, the path itself and
 * the EnableOverlay registry value. The icon comes from an .ico file beside the library or,
 * without one, from the library itself.
 */
#ifdef _WIN32
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <string>

#include "sync/shell/com_server.h"
#include "tests/shell/windows/shell_fixture.h"

namespace {

using shell_test::FolderRecord;
using shell_test::LoadedLibrary;

class WinOverlayTest : public shell_test::ShellObjectTest {
protected:
    // The caller owns the returned reference and must release it. A null result is recorded as a
    // failure but still returned, because EXPECT_NE does not stop the test.
    IShellIconOverlayIdentifier* Overlay(const LoadedLibrary& library, int index) {
        auto* overlay =
            library.Create<IShellIconOverlayIdentifier>(index, IID_IShellIconOverlayIdentifier);
        EXPECT_NE(overlay, nullptr);
        return overlay;
    }
    // S_FALSE is a success code, so SUCCEEDED could not tell "no" from "yes". Naming the three
    // outcomes also keeps an error from passing as "no".
    static const char* Verdict(HRESULT result) {
        return result == S_OK ? "yes" : result == S_FALSE ? "no" : "error";
    }
};

TEST_F(WinOverlayTest, MembershipTable) {
    const std::wstring lib = MakeFolder(L"lib");
    LoadedLibrary ostrun(L"Ostrun.dll", lib, L"Ostrun.dll");
    // The records differ in one field at a time. With a first number of 2 the folder gets the
    // first overlay, with 1 the second and with 3 none. An owner other than "<me>" removes the
    // overlay, and a false second field keeps report.pdf from counting as done.
    const std::wstring rw = MakeSyncFolder(L"rw", {2, true, false, "<me>"});
    const std::wstring ro = MakeSyncFolder(L"ro", {1, true, false, "<me>"});
    const std::wstring type3 = MakeSyncFolder(L"t3", {3, true, false, "<me>"});
    const std::wstring unowned = MakeSyncFolder(L"unowned", {2, true, false, ""});
    const std::wstring other = MakeSyncFolder(L"other", {2, true, false, "somebody-else"});
    const std::wstring full = MakeSyncFolder(L"full", {2, false, false, "<me>"});
    MakeFolder(L"rw\\inner");
    MakeItem(L"rw\\report.pdf");
    // The two spellings differ in case and get different verdicts: the lower-case name is refused
    // by the done overlay, the upper-case one is accepted.
    MakeItem(L"rw\\report.pdf.vtls", -1);
    MakeItem(L"rw\\report.pdf.VTLS");
    MakeItem(L"rw\\.sync\\state");
    MakeItem(L"full\\report.pdf");
    MakeItem(L"other\\report.pdf");
    MakeItem(L"outside.txt");
    // The last row asks about this path followed by a lone surrogate, 0xD800, and "b". If the text
    // were cut at the surrogate, this existing item would be found, so the answer must be "no".
    MakeItem(L"rw\\a");

    const struct {
        std::wstring path;
        const char* rw_overlay;
        const char* ro_overlay;
        const char* done_overlay;
    } kCases[] = {
        {rw, "yes", "no", "no"},
        {ro, "no", "yes", "no"},
        {type3, "no", "no", "no"},
        {unowned, "no", "no", "no"},
        {other, "no", "no", "no"},
        {rw + L"\\inner", "no", "no", "no"},
        {rw + L"\\report.pdf", "no", "no", "yes"},
        {rw + L"\\report.pdf.vtls", "no", "no", "no"},
        {rw + L"\\report.pdf.VTLS", "no", "no", "yes"},
        {rw + L"\\.sync\\state", "no", "no", "no"},
        {full + L"\\report.pdf", "no", "no", "no"},
        {other + L"\\report.pdf", "no", "no", "no"},
        {Path(L"outside.txt"), "no", "no", "no"},
        {rw + L"\\missing.txt", "no", "no", "no"},
        {L"C:\\a", "no", "no", "no"},
        {rw + L"\\a" + std::wstring(1, static_cast<wchar_t>(0xD800)) + L"b", "no", "no", "no"},
    };
    // The order matches the columns of the table, since the same index picks the overlay and its
    // expected verdict.
    IShellIconOverlayIdentifier* overlays[] = {Overlay(ostrun, shell::kRWFolderOverlayClass),
                                               Overlay(ostrun, shell::kROFolderOverlayClass),
                                               Overlay(ostrun, shell::kDoneOverlayClass)};
    // The same objects serve both passes, so a change of the setting must reach overlays that
    // already exist. With the value 0 the answer is "no" for every row.
    for (const bool on : {false, true}) {
        shell_test::SetRegistryDword(HKEY_CURRENT_USER, shell_test::kSettingsKeyPath,
                                     L"EnableOverlay", on ? 1 : 0);
        for (const auto& row : kCases) {
            SCOPED_TRACE(row.path);
            const char* expected[] = {row.rw_overlay, row.ro_overlay, row.done_overlay};
            for (int i = 0; i < 3; ++i) {
                EXPECT_STREQ(Verdict(overlays[i]->IsMemberOf(row.path.c_str(), 0)),
                             on ? expected[i] : "no")
                    << "overlay " << i;
            }
        }
    }
    // A switch of another type still counts by its 32 bits; a missing key is off.
    RegDeleteTreeW(HKEY_CURRENT_USER, shell_test::kSettingsKeyPath);
    EXPECT_EQ(overlays[0]->IsMemberOf(rw.c_str(), 0), S_FALSE);
    // Starting from 9 shows that GetPriority writes the 0.
    int priority = 9;
    for (auto* overlay : overlays) {
        EXPECT_EQ(overlay->GetPriority(&priority), S_OK);
        EXPECT_EQ(priority, 0);
        // A count of 0 shows that this was the last reference and that the calls above kept none.
        EXPECT_EQ(overlay->Release(), 0u);
    }
}

TEST_F(WinOverlayTest, OverlayInfoWithAndWithoutIconFiles) {
    const std::wstring lib = MakeFolder(L"lib");
    LoadedLibrary ostrun(L"Ostrun.dll", lib, L"Ostrun.dll");
    // Only rw.ico is created, so the other two overlays have to fall back to the library's own
    // icons.
    MakeFile(L"lib\\rw.ico", "icon");
    const struct {
        int index;
        bool file_present;
        int icon_index;
        const wchar_t* file;
    } kCases[] = {{shell::kRWFolderOverlayClass, true, 3, L"rw.ico"},
                  {shell::kROFolderOverlayClass, false, 2, L"ro.ico"},
                  {shell::kDoneOverlayClass, false, 0, L"done.ico"}};
    for (const auto& row : kCases) {
        auto* overlay = Overlay(ostrun, row.index);
        ASSERT_NE(overlay, nullptr);
        wchar_t file[MAX_PATH] = {};
        // With an icon file the index must stay untouched at -7, as flags 1 (ISIOI_ICONFILE)
        // announces a file name only. The fallback sets flags 3, which adds ISIOI_ICONINDEX, and
        // fills in the index.
        int index = -7;
        DWORD flags = 0;
        ASSERT_EQ(overlay->GetOverlayInfo(file, MAX_PATH, &index, &flags), S_OK);
        if (row.file_present) {
            EXPECT_EQ(std::wstring(file), lib + L"\\" + row.file);
            EXPECT_EQ(flags, 1u);
            EXPECT_EQ(index, -7);
        } else {
            EXPECT_EQ(std::wstring(file), ostrun.Path());
            EXPECT_EQ(flags, 3u);
            EXPECT_EQ(index, row.icon_index);
            // The library carries an icon at that position.
            HICON icon = ExtractIconW(nullptr, file, static_cast<UINT>(index));
            EXPECT_NE(icon, nullptr);
            if (icon != nullptr) DestroyIcon(icon);
        }
        // A buffer too small for the path is refused, never filled with a cut path.
        wchar_t small[8] = {L'?'};
        EXPECT_FALSE(SUCCEEDED(overlay->GetOverlayInfo(small, 8, &index, &flags)));
        EXPECT_EQ(small[0], L'?');
        // Null pointers and a zero length are told apart: E_POINTER for the first, E_INVALIDARG
        // for the second.
        EXPECT_EQ(overlay->GetOverlayInfo(nullptr, MAX_PATH, &index, &flags), E_POINTER);
        EXPECT_EQ(overlay->GetOverlayInfo(file, MAX_PATH, nullptr, &flags), E_POINTER);
        EXPECT_EQ(overlay->GetOverlayInfo(file, 0, &index, &flags), E_INVALIDARG);
        overlay->Release();
    }
}

}  // namespace

#endif  // _WIN32
