// Ostrun's library entry and exports: the three overlays' factories and
// their registration, always machine-wide.
#ifdef _WIN32

#include <windows.h>

#include "sync/shell/com_server.h"
#include "sync/shell/overlay/icon_overlay.h"

using shell::NoThrow;

namespace {

// One object serves the whole library: the exports below use it, and each factory gets a reference
// to it, so it must have static lifetime.
shell::ComModule g_module(L"ShellExtIO.log");

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    return g_module.OnLibraryEntry(instance, reason);
}

// Each overlay has a single class id, with no user and machine pair, and an unknown id gets
// CLASS_E_CLASSNOTAVAILABLE. StartClassObject comes first, and its failure is returned before any
// id is compared.
extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return NoThrow([&]() -> HRESULT {
        const HRESULT ready = g_module.StartClassObject(ppv);
        if (FAILED(ready)) return ready;
        using shell::ClassIdGuid;
        if (IsEqualCLSID(clsid, ClassIdGuid(shell::kRWFolderOverlayClass)))
            return shell::CreateClassFactory<shell::ShellRWFolderOverlayIcon>(g_module, riid, ppv);
        if (IsEqualCLSID(clsid, ClassIdGuid(shell::kROFolderOverlayClass)))
            return shell::CreateClassFactory<shell::ShellROFolderOverlayIcon>(g_module, riid, ppv);
        if (IsEqualCLSID(clsid, ClassIdGuid(shell::kDoneOverlayClass)))
            return shell::CreateClassFactory<shell::ShellDoneOverlayIcon>(g_module, riid, ppv);
        return CLASS_E_CLASSNOTAVAILABLE;
    });
}

// The command line sets only the module's own hive. The rows go to HKEY_LOCAL_MACHINE whatever it
// says, because Explorer looks up overlay handlers there.
extern "C" HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR command_line) {
    return NoThrow([&]() -> HRESULT {
        g_module.SetHive(shell::HiveForInstallCommand(command_line));
        const std::wstring& module_path = g_module.ModulePath();
        // An empty path stops an install, which would have no server to register, but not an
        // uninstall, whose table is empty anyway.
        if (install && module_path.empty()) return E_FAIL;
        return shell::InstallRegistryRows(
            install, HKEY_LOCAL_MACHINE, shell::OstrunRegisteredKeys(),
            install ? shell::OstrunRegistrationTable(shell::RegisteredServerPath(module_path))
                    : std::vector<shell::RegistryEntry>());
    });
}

#endif  // _WIN32
