// Kelvo's library entry and exports: the context menu's and the placeholder
// icon handler's factories, and their registration in the hive DllInstall
// chooses.
#ifdef _WIN32

#include "sync/shell/menu/kelvo_module.h"

#include <windows.h>

#include <algorithm>

#include "sync/shell/gdiplus_header.h"
#include "sync/shell/menu/command_pipe.h"
#include "sync/shell/menu/context_menu.h"
#include "sync/shell/menu/file_icon.h"
#include "sync/shell/win_language.h"
#include "sync/shell/win_text.h"

namespace shell {

// Rows stand in id order, so the row at index i has id i + 1. ItemText fills its texts by the same
// index; a moved or added row must keep ids, kMenuItemCount and kMenuCommandEnd in step.
const MenuItemDescriptor kMenuItems[kMenuItemCount] = {
    {1, 0, 260, kActionShare},
    {2, 0, 261, kActionDownload},
    {3, 0, 257, kActionCancelDownload},
    {4, 1, 259, kActionRemoveHere},
    {5, 2, 258, kActionRemoveEverywhere},
};

// Both are defined here because the header only forward-declares Gdiplus::Bitmap, and destroying
// the unique_ptr values in the map needs the complete type.
IconCache::IconCache() = default;
IconCache::~IconCache() = default;

// Takes an index from 0, not an item id: id 3 is at index 2. The first call loads the language and
// fills all the texts, while callers on other threads wait at the once flag. If loading throws,
// the flag stays unset and the next call tries again.
const MenuItemText& KelvoModule::ItemText(int index) {
    std::call_once(texts_once_, [this] {
        LoadModuleLanguage(language_, Handle());
        for (int i = 0; i < kMenuItemCount; ++i) {
            const std::string text(language_.Text(kMenuItems[i].text_number));
            texts_[i].utf8 = text;
            texts_[i].text = Utf8ToWide(text);
        }
    });
    // An index out of range gets the nearest item: -1 gives the first text, 9 the fifth.
    return texts_[std::clamp(index, 0, kMenuItemCount - 1)];
}

}  // namespace shell

using shell::NoThrow;

namespace {

shell::KelvoModule g_module;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    return g_module.OnLibraryEntry(instance, reason);
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return NoThrow([&]() -> HRESULT {
        const HRESULT ready = g_module.StartClassObject(ppv);
        if (FAILED(ready)) return ready;
        using shell::ClassIdGuid;
        // The per-user and the machine-wide class id lead to the same class, so either
        // registration creates the same handler.
        if (IsEqualCLSID(clsid, ClassIdGuid(shell::kContextMenuUserClass)) ||
            IsEqualCLSID(clsid, ClassIdGuid(shell::kContextMenuMachineClass))) {
            return shell::CreateClassFactory<shell::ShellContextMenu>(g_module, riid, ppv);
        }
        if (IsEqualCLSID(clsid, ClassIdGuid(shell::kFileIconUserClass)) ||
            IsEqualCLSID(clsid, ClassIdGuid(shell::kFileIconMachineClass))) {
            return shell::CreateClassFactory<shell::ShellFileIcon>(g_module, riid, ppv);
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    });
}

extern "C" HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR command_line) {
    return NoThrow([&]() -> HRESULT {
        const HKEY hive = shell::HiveForInstallCommand(command_line);
        g_module.SetHive(hive);
        const std::wstring& module_path = g_module.ModulePath();
        // Only an install needs the library's path, since it goes into the registration table. An
        // uninstall passes an empty table and goes on without it.
        if (install && module_path.empty()) return E_FAIL;
        if (install) g_module.Log(L"RegisterServer");
        return shell::InstallRegistryRows(
            install, hive, shell::KelvoRegisteredKeys(hive),
            install ? shell::KelvoRegistrationTable(hive, shell::RegisteredServerPath(module_path))
                    : std::vector<shell::RegistryEntry>());
    });
}

#endif  // _WIN32
