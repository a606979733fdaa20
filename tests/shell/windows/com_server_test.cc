/*
 * Checks how the two shell libraries register themselves and hand out their objects, by calling
 * their exports on freshly loaded copies. The registration tests share one path: Install(TRUE)
 * writes the rows, the helpers below read them back from the registry, and Install(FALSE) must
 * take them away again. The remaining tests ask for class factories directly, or let COM find the
 * library through its rows. The registry is real state that outlives a single check, so each
 * registering test ends with an uninstall. Outside Windows nothing here is compiled.
 */
#ifdef _WIN32
#include "sync/shell/com_server.h"

#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/shell/windows/com_host.h"
#include "tests/shell/windows/wine_fixture.h"

namespace {

using shell_test::LoadedLibrary;
using shell_test::ReadRegistryText;
using shell_test::RegistryKeyExists;

// Ends in a backslash, so that a class id text can be appended directly.
const std::wstring kClasses = L"Software\\Classes\\CLSID\\";

// Kelvo's ten rows as the registry shows them, for one hive.
void ExpectKelvoRows(HKEY hive, bool machine, const std::wstring& server) {
    // The scope changes both the display name and the class ids: indexes 0 and 1 for a user, 5 and
    // 6 for the machine, visible as the last digit of the first group.
    const std::wstring display = machine ? L"Vantrel Vudi Service 3.1.2" : L"Vantrel Vudi 3.1.2";
    const std::wstring menu = machine ? L"{581FFA05-FC33-0002-0103-95003A5CDE89}"
                                      : L"{581FFA00-FC33-0002-0103-95003A5CDE89}";
    const std::wstring icon = machine ? L"{581FFA06-FC33-0002-0103-95003A5CDE89}"
                                      : L"{581FFA01-FC33-0002-0103-95003A5CDE89}";
    const std::wstring handlers = L"\\shellex\\ContextMenuHandlers\\" + display;
    const struct {
        std::wstring key;
        const wchar_t* value;
        std::wstring data;
    } kRows[] = {
        {kClasses + menu, nullptr, display},
        {kClasses + menu + L"\\InprocServer32", nullptr, server},
        {kClasses + menu + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
        {L"Software\\Classes\\*" + handlers, nullptr, menu},
        {L"Software\\Classes\\lnkfile" + handlers, nullptr, menu},
        {L"Software\\Classes\\Directory" + handlers, nullptr, menu},
        {kClasses + icon, nullptr, display},
        {kClasses + icon + L"\\InprocServer32", nullptr, server},
        {kClasses + icon + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
        {L"Software\\Classes\\Vantrel Vudi\\shellex\\IconHandler", nullptr, icon},
    };
    for (const auto& row : kRows)
        EXPECT_EQ(ReadRegistryText(hive, row.key, row.value), row.data) << row.key;
}

// Looks for the class ids of both scopes, so it also notices rows written under the wrong scope's
// ids. The ContextMenuHandlers keys are not covered here; KelvoInstallsInTheChosenHive counts
// those under * itself.
bool AnyKelvoKey(HKEY hive) {
    for (const wchar_t* id :
         {L"{581FFA00-FC33-0002-0103-95003A5CDE89}", L"{581FFA01-FC33-0002-0103-95003A5CDE89}",
          L"{581FFA05-FC33-0002-0103-95003A5CDE89}", L"{581FFA06-FC33-0002-0103-95003A5CDE89}"}) {
        if (RegistryKeyExists(hive, kClasses + id)) return true;
    }
    return RegistryKeyExists(hive, L"Software\\Classes\\Vantrel Vudi\\shellex\\IconHandler");
}

// The subkeys of a key whose names begin with a text.
int CountSubkeys(HKEY hive, const std::wstring& key, const std::wstring& prefix) {
    HKEY opened = nullptr;
    // A missing parent key counts as zero subkeys, so the checks after an uninstall hold whether
    // the parent was removed or just emptied.
    if (RegOpenKeyExW(hive, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return 0;
    int count = 0;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // The call takes the buffer's size in this variable and returns the name's length in it,
        // so it must be set again on each pass; otherwise a short name would shrink the room for
        // the next one.
        DWORD length = 256;
        // Any failure ends the loop, including the ordinary one that says there are no more
        // subkeys.
        if (RegEnumKeyExW(opened, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        // Searching backwards from position 0 can match at the very start only, which makes this a
        // starts-with test.
        if (std::wstring(name, length).rfind(prefix, 0) == 0) ++count;
    }
    RegCloseKey(opened);
    return count;
}

// Gives these tests a suite name of their own; the root_ and MakeFolder they use come from the
// base fixture.
class WinComServerTest : public shell_test::WineFolderTest {};

TEST(WinComIds, TextsAndStructures) {
    EXPECT_EQ(shell::ClassIdText(0), L"{581FFA00-FC33-0002-0103-95003A5CDE89}");
    EXPECT_EQ(shell::ClassIdText(6), L"{581FFA06-FC33-0002-0103-95003A5CDE89}");
    // Compares the structure with the text through the system's own formatter, so the two forms of
    // an id cannot drift apart. The formatted text takes 38 characters and a terminator, well
    // within 64.
    for (int i = 0; i < shell::kClassCount; ++i) {
        const GUID id = shell::ClassIdGuid(i);
        wchar_t text[64] = {};
        StringFromGUID2(id, text, 64);
        EXPECT_EQ(text, shell::ClassIdText(i));
    }
    // The rule drops _new before .dll, so a_new.dll becomes a.dll. It is case-sensitive, as the
    // _NEW row shows, and other names pass through unchanged.
    const struct {
        const wchar_t* module;
        const wchar_t* registered;
    } kPaths[] = {
        {L"C:\\x\\Kelvo_new.dll", L"C:\\x\\Kelvo.dll"},
        {L"_new.dll", L"_new.dll"},  // exactly the suffix: kept
        {L"a_new.dll", L"a.dll"},
        {L"C:\\x\\Kelvo_NEW.dll", L"C:\\x\\Kelvo_NEW.dll"},
        {L"C:\\x\\Kelvo.dll", L"C:\\x\\Kelvo.dll"},
    };
    for (const auto& row : kPaths)
        EXPECT_EQ(shell::RegisteredServerPath(row.module), row.registered);
}

// Every command line of the hive rule, each on a fresh copy of the library:
// the rows land in the hive it chooses, twice gives one set, and the
// uninstall of the same command line removes them.
TEST_F(WinComServerTest, KelvoInstallsInTheChosenHive) {
    // Exactly "S" chooses the machine hive. Lower case, a longer text, an empty one and null all
    // stay with the current user.
    const struct {
        const wchar_t* command_line;
        bool machine;
    } kCases[] = {{nullptr, false}, {L"", false},   {L"s", false},
                  {L"S1", false},   {L"SS", false}, {L"S", true}};
    int n = 0;
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.command_line == nullptr ? L"(null)" : row.command_line);
        // A folder per case, lib0 to lib5, because loaded copies are not unloaded: the same path
        // would give back the module already in the process, with its old state.
        const std::wstring folder = MakeFolder(L"lib" + std::to_wstring(n++));
        LoadedLibrary kelvo(L"Kelvo.dll", folder, L"Kelvo.dll");
        const HKEY hive = row.machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
        const HKEY other = row.machine ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        ASSERT_EQ(kelvo.Install(TRUE, row.command_line), S_OK);
        ASSERT_EQ(kelvo.Install(TRUE, row.command_line), S_OK);
        ExpectKelvoRows(hive, row.machine, kelvo.Path());
        EXPECT_FALSE(AnyKelvoKey(other));
        // The prefix stops before the index digit, so it would match an id of either scope. Two is
        // the menu and the icon class, which shows that the second install added no others.
        EXPECT_EQ(CountSubkeys(hive, L"Software\\Classes\\CLSID", L"{581FFA0"), 2);
        // The handler key carries the display name, version included, so the prefix finds it in
        // both scopes.
        EXPECT_EQ(CountSubkeys(hive, L"Software\\Classes\\*\\shellex\\ContextMenuHandlers",
                               L"Vantrel Vudi"),
                  1);
        ASSERT_EQ(kelvo.Install(FALSE, row.command_line), S_OK);
        EXPECT_FALSE(AnyKelvoKey(hive));
        EXPECT_EQ(CountSubkeys(hive, L"Software\\Classes\\*\\shellex\\ContextMenuHandlers",
                               L"Vantrel Vudi"),
                  0);
    }
}

// Reads the rows from another process with the system's tool, which does not depend on this file's
// own registry helpers.
TEST_F(WinComServerTest, KelvoRowsReadBackWithRegExe) {
    LoadedLibrary kelvo(L"Kelvo.dll", root_, L"Kelvo.dll");
    ASSERT_EQ(kelvo.Install(TRUE, L"S"), S_OK);
    const std::wstring query =
        L"reg query \"HKLM\\Software\\Classes\\CLSID\\{581FFA05-FC33-0002-0103-95003A5CDE89}"
        L"\\InprocServer32\" /v ThreadingModel";
    // The tool exits with 0 when the value is found and with another code when it is not, so the
    // same query serves both before and after the uninstall.
    EXPECT_EQ(shell_test::RunCommand(query), 0u);
    EXPECT_EQ(shell_test::RunCommand(L"reg query \"HKLM\\Software\\Classes\\Directory\\shellex"
                                     L"\\ContextMenuHandlers\\Vantrel Vudi Service 3.1.2\""),
              0u);
    ASSERT_EQ(kelvo.Install(FALSE, L"S"), S_OK);
    EXPECT_NE(shell_test::RunCommand(query), 0u);
}

// The system's own registration tool reaches the same rows through
// DllInstall, and its uninstall removes them.
TEST_F(WinComServerTest, RegisteredByRegsvr32) {
    // Copied without loading, since regsvr32 loads the library in its own process.
    const std::wstring library = root_ + L"\\Kelvo.dll";
    ASSERT_TRUE(
        CopyFileW((shell_test::ProgramFolder() + L"\\Kelvo.dll").c_str(), library.c_str(), FALSE));
    // The switch /i:S passes "S" to DllInstall, /n leaves out DllRegisterServer, /s suppresses
    // message boxes, and /u below turns the call into an uninstall.
    EXPECT_EQ(shell_test::RunCommand(L"regsvr32 /s /n /i:S \"" + library + L"\""), 0u);
    ExpectKelvoRows(HKEY_LOCAL_MACHINE, true, library);
    EXPECT_EQ(shell_test::RunCommand(L"regsvr32 /s /u /n /i:S \"" + library + L"\""), 0u);
    EXPECT_FALSE(AnyKelvoKey(HKEY_LOCAL_MACHINE));
}

// Unlike Kelvo, an empty command line also lands in the machine hive. Both cases therefore expect
// the same rows, and no class key under the current user.
TEST_F(WinComServerTest, OstrunAlwaysInstallsMachineWide) {
    for (const wchar_t* command_line : {L"", L"S"}) {
        const std::wstring folder = MakeFolder(command_line[0] == 0 ? L"plain" : L"machine");
        LoadedLibrary ostrun(L"Ostrun.dll", folder, L"Ostrun.dll");
        ASSERT_EQ(ostrun.Install(TRUE, command_line), S_OK);
        ASSERT_EQ(ostrun.Install(TRUE, command_line), S_OK);
        const std::wstring overlays =
            L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers"
            L"\\";
        // Class indexes 2, 3 and 4 are the overlay classes; the suffix follows the display name
        // directly, as in " !Vantrel Vudi 3.1.2RW". The leading space is part of the key name, so
        // the prefix counted below starts with it too.
        const struct {
            int index;
            const wchar_t* suffix;
        } kOverlays[] = {{2, L"RW"}, {3, L"RO"}, {4, L"Done"}};
        for (const auto& overlay : kOverlays) {
            const std::wstring id = shell::ClassIdText(overlay.index);
            const std::wstring name = std::wstring(L" !Vantrel Vudi 3.1.2") + overlay.suffix;
            EXPECT_EQ(ReadRegistryText(HKEY_LOCAL_MACHINE, kClasses + id, nullptr), name);
            EXPECT_EQ(
                ReadRegistryText(HKEY_LOCAL_MACHINE, kClasses + id + L"\\InprocServer32", nullptr),
                ostrun.Path());
            EXPECT_EQ(ReadRegistryText(HKEY_LOCAL_MACHINE, kClasses + id + L"\\InprocServer32",
                                       L"ThreadingModel"),
                      L"Apartment");
            // The link goes both ways: the class key holds the display name, and the overlay key
            // of that name holds the class id.
            EXPECT_EQ(ReadRegistryText(HKEY_LOCAL_MACHINE, overlays + name, nullptr), id);
            EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, kClasses + id));
        }
        EXPECT_EQ(CountSubkeys(HKEY_LOCAL_MACHINE, overlays, L" !Vantrel Vudi"), 3);
        ASSERT_EQ(ostrun.Install(FALSE, command_line), S_OK);
        EXPECT_EQ(CountSubkeys(HKEY_LOCAL_MACHINE, overlays, L" !Vantrel Vudi"), 0);
        EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, kClasses + shell::ClassIdText(2)));
    }
}

// The copy runs as Kelvo_new.dll but must register the path without the suffix, although no file
// of that name exists in the folder. The uninstall from the renamed copy has to find the same
// rows.
TEST_F(WinComServerTest, RenamedLibraryRegistersItsFinalName) {
    LoadedLibrary kelvo(L"Kelvo.dll", root_, L"Kelvo_new.dll");
    ASSERT_EQ(kelvo.Install(TRUE, nullptr), S_OK);
    EXPECT_EQ(ReadRegistryText(HKEY_CURRENT_USER,
                               kClasses + shell::ClassIdText(0) + L"\\InprocServer32", nullptr),
              root_ + L"\\Kelvo.dll");
    EXPECT_EQ(kelvo.Install(FALSE, nullptr), S_OK);
    EXPECT_FALSE(AnyKelvoKey(HKEY_CURRENT_USER));
}

TEST_F(WinComServerTest, ClassObjectsPerIndex) {
    LoadedLibrary kelvo(L"Kelvo.dll", root_, L"Kelvo.dll");
    LoadedLibrary ostrun(L"Ostrun.dll", root_, L"Ostrun.dll");
    // Indexed by class: Kelvo serves 0, 1, 5 and 6, Ostrun serves 2, 3 and 4.
    const bool kKelvoServes[] = {true, true, false, false, false, true, true};
    for (int index = 0; index < shell::kClassCount; ++index) {
        for (const LoadedLibrary* library : {&kelvo, &ostrun}) {
            // Comparing the two truth values flips the table for Ostrun: at index 2 both sides are
            // false, so Ostrun serves it; at index 0 they differ, so it refuses.
            const bool serves = (library == &kelvo) == kKelvoServes[index];
            // Starts as a non-null value, so that the refusing branch proves the library clears
            // the pointer itself.
            void* factory = reinterpret_cast<void*>(1);
            const HRESULT result = library->GetClassObject(index, IID_IClassFactory, &factory);
            SCOPED_TRACE(index);
            if (serves) {
                ASSERT_EQ(result, S_OK);
                ASSERT_NE(factory, nullptr);
                auto* as_factory = static_cast<IClassFactory*>(factory);
                // Any non-null outer object asks for aggregation; the factory is simply a valid
                // one at hand.
                IUnknown* outer = reinterpret_cast<IUnknown*>(as_factory);
                void* object = reinterpret_cast<void*>(1);
                EXPECT_EQ(as_factory->CreateInstance(outer, IID_IUnknown, &object),
                          CLASS_E_NOAGGREGATION);
                EXPECT_EQ(object, nullptr);
                EXPECT_EQ(as_factory->CreateInstance(nullptr, IID_IDispatch, &object),
                          E_NOINTERFACE);
                EXPECT_EQ(object, nullptr);
                EXPECT_EQ(as_factory->CreateInstance(nullptr, IID_IUnknown, &object), S_OK);
                ASSERT_NE(object, nullptr);
                // Zero shows that the creation handed out exactly one reference.
                EXPECT_EQ(static_cast<IUnknown*>(object)->Release(), 0u);
                // A server lock must not count as a reference to the factory, whose own last
                // Release still gives 0.
                EXPECT_EQ(as_factory->LockServer(TRUE), S_OK);
                EXPECT_EQ(as_factory->Release(), 0u);
            } else {
                EXPECT_EQ(result, CLASS_E_CLASSNOTAVAILABLE);
                EXPECT_EQ(factory, nullptr);
            }
        }
    }
    void* factory = nullptr;
    // Index 0 is a class Kelvo does serve, so the refusal is about the interface and differs from
    // the CLASS_E_CLASSNOTAVAILABLE above.
    EXPECT_EQ(kelvo.GetClassObject(0, IID_IDispatch, &factory), E_NOINTERFACE);
    EXPECT_EQ(factory, nullptr);
    for (const LoadedLibrary* library : {&kelvo, &ostrun}) {
        int version = 0;
        EXPECT_EQ(library->Export<shell_test::VersionFn>("GetExtVersion")(&version), S_OK);
        EXPECT_EQ(version, 3);
        EXPECT_EQ(library->Export<shell_test::PlainFn>("DllRegisterServer")(), S_OK);
        EXPECT_EQ(library->Export<shell_test::PlainFn>("DllUnregisterServer")(), S_OK);
        // The libraries must not export this name; Export passes on the null that GetProcAddress
        // gives for a missing one.
        EXPECT_EQ(library->Export<void*>("DllCanUnloadNow"), nullptr);
    }
}

// After registration COM itself finds and loads the library by class (the
// machine-wide rows: wine's class root does not read the user's classes).
TEST_F(WinComServerTest, CreatedThroughComAfterRegistration) {
    LoadedLibrary kelvo(L"Kelvo.dll", root_, L"Kelvo.dll");
    ASSERT_EQ(kelvo.Install(TRUE, L"S"), S_OK);
    // SUCCEEDED also accepts S_FALSE, which COM returns when the thread is already initialized;
    // that still needs the matching CoUninitialize below. The apartment kind agrees with the
    // ThreadingModel that the rows register.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    IContextMenu* menu = nullptr;
    EXPECT_EQ(
        CoCreateInstance(shell::ClassIdGuid(shell::kContextMenuMachineClass), nullptr,
                         CLSCTX_INPROC_SERVER, IID_IContextMenu, reinterpret_cast<void**>(&menu)),
        S_OK);
    // Released before COM is shut down on this thread. The creation is checked with EXPECT, so a
    // failure still reaches the uninstall.
    if (menu != nullptr) menu->Release();
    CoUninitialize();
    kelvo.Install(FALSE, L"S");
}

}  // namespace

#endif  // _WIN32
