// Ostrun's three overlays: a mark on the sync folders the user owns with
// read-write or read-only access, and one on present (not placeholder) files
// of selective folders the user owns. They decide from the metadata on disk,
// the user name and the "EnableOverlay" switch only.
//
// Threads: Explorer may ask on several threads at once; the objects keep no
// state between calls.
#pragma once

#ifdef _WIN32

#include <shlobj.h>
#include <windows.h>

#include "sync/shell/com_server.h"

namespace shell {

class IconOverlayBase : public IShellIconOverlayIdentifier {
public:
    using ModuleType = ComModule;

    IconOverlayBase(ComModule& module, const wchar_t* icon_file, int icon_index, int folder_type);
    virtual ~IconOverlayBase();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE IsMemberOf(LPCWSTR path, DWORD attributes) override;
    HRESULT STDMETHODCALLTYPE GetOverlayInfo(LPWSTR icon_file, int max_chars, int* index,
                                             DWORD* flags) override;
    HRESULT STDMETHODCALLTYPE GetPriority(int* priority) override;

protected:
    ComModule& module_;

private:
    ComCount count_;
    const wchar_t* icon_file_;
    int icon_index_;
    int folder_type_;
};

class ShellRWFolderOverlayIcon final : public IconOverlayBase {
public:
    explicit ShellRWFolderOverlayIcon(ComModule& module);
};

class ShellROFolderOverlayIcon final : public IconOverlayBase {
public:
    explicit ShellROFolderOverlayIcon(ComModule& module);
};

class ShellDoneOverlayIcon final : public IconOverlayBase {
public:
    explicit ShellDoneOverlayIcon(ComModule& module);
    HRESULT STDMETHODCALLTYPE IsMemberOf(LPCWSTR path, DWORD attributes) override;
};

}  // namespace shell

#endif  // _WIN32
