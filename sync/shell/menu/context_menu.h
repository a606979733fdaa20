// Kelvo's Explorer context menu: offers share, download, cancel and the two
// removals for a selection by what the metadata on disk, the registry and
// the application's pipe allow, and sends the chosen command to the
// application through the command pipe client.
//
// Threads: one object is called on the thread that made it.
#pragma once

#ifdef _WIN32

#include <shlobj.h>
#include <windows.h>

#include <string>
#include <vector>

#include "sync/shell/menu/kelvo_module.h"

namespace shell {

class ShellContextMenu final : public IContextMenu, public IShellExtInit {
public:
    using ModuleType = KelvoModule;

    explicit ShellContextMenu(KelvoModule& module);
    virtual ~ShellContextMenu();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE QueryContextMenu(HMENU menu, UINT index, UINT first_id, UINT last_id,
                                               UINT flags) override;
    HRESULT STDMETHODCALLTYPE InvokeCommand(CMINVOKECOMMANDINFO* info) override;
    HRESULT STDMETHODCALLTYPE GetCommandString(UINT_PTR id, UINT type, UINT* reserved, CHAR* name,
                                               UINT max_chars) override;

    HRESULT STDMETHODCALLTYPE Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data,
                                         HKEY prog_id) override;

    // Sends the command for the selection of the last QueryContextMenu.
    HRESULT SendCommand(int action);

private:
    bool ReadSelection();
    void InsertItem(HMENU menu, UINT position, UINT first_id, int item, bool grayed);

    KelvoModule& module_;
    ComCount count_;
    IDataObject* data_ = nullptr;
    std::vector<std::wstring> selection_;
    HBITMAP bitmaps_[3] = {};
    bool gdiplus_held_ = false;
};

}  // namespace shell

#endif  // _WIN32
