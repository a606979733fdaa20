// Kelvo's icon handler for placeholder files: the lightened icon of the
// item a placeholder stands for, with a progress ring while it downloads.
//
// Threads: Explorer may ask on several threads; every icon is built whole
// under the module's icon cache lock.
#pragma once

#ifdef _WIN32

#include <shlobj.h>
#include <windows.h>

#include <string>

#include "sync/shell/menu/kelvo_module.h"

namespace shell {

// Ring geometry of a layer, in pixels.
struct RingGeometry {
    int disc_left, disc_size;
    int ring_left, ring_size;
    float ring_pen, arc_pen;
};
RingGeometry ComputeRingGeometry(int width, int height);

// The cache key of a base path's type layer and of a status layer.
std::wstring TypeLayerKey(const std::wstring& base_path, bool large);
std::wstring StatusLayerKey(int status, bool large);

class ShellFileIcon final : public IPersistFile, public IExtractIconW {
public:
    using ModuleType = KelvoModule;

    explicit ShellFileIcon(KelvoModule& module);
    virtual ~ShellFileIcon();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override;
    HRESULT STDMETHODCALLTYPE IsDirty() override;
    HRESULT STDMETHODCALLTYPE Load(LPCOLESTR file, DWORD mode) override;
    HRESULT STDMETHODCALLTYPE Save(LPCOLESTR file, BOOL remember) override;
    HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR file) override;
    HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* file) override;

    HRESULT STDMETHODCALLTYPE GetIconLocation(UINT flags, LPWSTR icon_file, UINT max_chars,
                                              int* index, UINT* out_flags) override;
    HRESULT STDMETHODCALLTYPE Extract(LPCWSTR file, UINT index, HICON* large, HICON* small,
                                      UINT sizes) override;

private:
    HICON BuildPlaceholderIcon(bool large);

    KelvoModule& module_;
    ComCount count_;
    wchar_t path_[MAX_PATH] = {};
    bool gdiplus_held_ = false;
};

}  // namespace shell

#endif  // _WIN32
