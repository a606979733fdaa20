/*
 * Answers Explorer's questions about overlay icons: whether an item gets the mark, which icon to
 * draw and with what priority. The base class does the COM work and the test for sync folders, and
 * the two folder overlays differ only in the icon and folder type they hand to its constructor.
 * The overlay for files replaces the membership test with its own, which finds the sync folder
 * above the file and reads the settings there. Icons come from a loose file beside the library if
 * there is one, otherwise from the library itself by index.
 */
#ifdef _WIN32

#include "sync/shell/overlay/icon_overlay.h"

#include <shlwapi.h>

#include <string>

#include "sync/shell/shell_log.h"
#include "sync/shell/win_metadata_disk.h"
#include "sync/shell/win_text.h"

namespace shell {

namespace {

// Copies the text whole with its terminating zero, or refuses: a cut icon
// path would name another file.
HRESULT CopyWhole(const std::wstring& text, LPWSTR out, int max_chars) {
    // The added 1 is the terminating zero: with max_chars 260, a text of 259 characters fits and
    // one of 260 is refused. The cast would turn a negative count into a huge one, so max_chars
    // must be positive; GetOverlayInfo checks that before calling.
    if (text.empty() || text.size() + 1 > static_cast<size_t>(max_chars))
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    // wstring::copy writes no terminating zero, so the next line adds it.
    text.copy(out, text.size());
    out[text.size()] = 0;
    return S_OK;
}

bool OwnedByCurrentUser(const FolderSettings& settings) {
    return settings.owner == GetCurrentUserName();
}

}  // namespace

// Keeps the icon_file pointer without copying the text, so it must outlive the object; the derived
// classes pass string literals.
IconOverlayBase::IconOverlayBase(ComModule& module, const wchar_t* icon_file, int icon_index,
                                 int folder_type)
    : module_(module), icon_file_(icon_file), icon_index_(icon_index), folder_type_(folder_type) {
    module_.RefreshLogSwitch();
}

IconOverlayBase::~IconOverlayBase() {
    module_.RefreshLogSwitch();
}

HRESULT IconOverlayBase::QueryInterface(REFIID riid, void** ppv) {
    module_.Log(L"IconOverlayBase::QueryInterface");
    const bool known =
        IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IShellIconOverlayIdentifier);
    return AnswerInterface(known ? this : nullptr, ppv);
}

ULONG IconOverlayBase::AddRef() {
    return count_.Add();
}

ULONG IconOverlayBase::Release() {
    return count_.Drop(this);
}

// Marks an item only if it is itself a sync folder, its type equals the one given to the
// constructor, the current user owns it and overlays are switched on. Anything else, a null path
// included, gives S_FALSE.
HRESULT IconOverlayBase::IsMemberOf(LPCWSTR path, DWORD) {
    return NoThrow([&]() -> HRESULT {
        if (path == nullptr) return S_FALSE;
        module_.Log(L"ShellFolderOverlayIcon %s", path);
        const std::wstring item(path);
        FolderSettings settings;
        ReadFolderSettings(item, settings);
        const bool applies = IsSyncFolder(item) && settings.type == folder_type_ &&
                             OwnedByCurrentUser(settings) && IsOverlayEnabled();
        module_.Log(applies ? L"OK" : L"FALSE");
        return applies ? S_OK : S_FALSE;
    });
}

HRESULT IconOverlayBase::GetOverlayInfo(LPWSTR icon_file, int max_chars, int* index, DWORD* flags) {
    return NoThrow([&]() -> HRESULT {
        if (icon_file == nullptr || index == nullptr || flags == nullptr) return E_POINTER;
        if (max_chars < 1) return E_INVALIDARG;
        const std::wstring file = module_.ModuleFolder() + L"\\" + icon_file_;
        // A loose icon file wins over the built-in icon. Its flags leave out ISIOI_ICONINDEX,
        // which tells the shell not to use the index, so that is not written.
        if (PathFileExistsW(file.c_str())) {
            const HRESULT copied = CopyWhole(file, icon_file, max_chars);
            if (FAILED(copied)) return copied;
            *flags = ISIOI_ICONFILE;
            return S_OK;
        }
        // Without the loose file the icon is taken from the library, and both flags are needed so
        // that the shell reads the index as well as the path.
        const HRESULT copied = CopyWhole(module_.ModulePath(), icon_file, max_chars);
        if (FAILED(copied)) return copied;
        *index = icon_index_;
        *flags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
        return S_OK;
    });
}

// Zero is the highest priority on the shell's scale of 0 to 100, which counts when several
// overlays claim one item.
HRESULT IconOverlayBase::GetPriority(int* priority) {
    if (priority == nullptr) return E_POINTER;
    *priority = 0;
    return S_OK;
}

ShellRWFolderOverlayIcon::ShellRWFolderOverlayIcon(ComModule& module)
    : IconOverlayBase(module, L"rw.ico", 3, 2) {}

ShellROFolderOverlayIcon::ShellROFolderOverlayIcon(ComModule& module)
    : IconOverlayBase(module, L"ro.ico", 2, 1) {}

// The folder type 0 has no effect here: only the base IsMemberOf reads it, and this class
// overrides that.
ShellDoneOverlayIcon::ShellDoneOverlayIcon(ComModule& module)
    : IconOverlayBase(module, L"done.ico", 0, 0) {}

// Runs the cheaper tests on the path and attributes first and looks for the sync folder only for a
// file that passes them.
HRESULT ShellDoneOverlayIcon::IsMemberOf(LPCWSTR path, DWORD) {
    return NoThrow([&]() -> HRESULT {
        if (path == nullptr) return S_FALSE;
        module_.Log(L"ShellDoneOverlayIcon %s", path);
        const std::wstring item(path);
        const DWORD attributes = GetFileAttributesW(path);
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) ||
            item.size() < 5 || !IsOverlayEnabled()) {
            return S_FALSE;
        }
        // The dot must come after the last separator to start an extension: in "a.vtls\b" it
        // belongs to the folder name, so the file b is not turned away.
        const size_t name_start = item.find_last_of(L"\\/");
        const size_t dot = item.rfind(L'.');
        if (dot != std::wstring::npos && (name_start == std::wstring::npos || dot > name_start) &&
            item.compare(dot + 1, std::wstring::npos, L"vtls") == 0) {
            return S_FALSE;
        }
        // The settings belong to the sync folder, not the file, so they are read from the root
        // found above it; an empty root means there is none.
        const std::wstring root = FindSyncFolderRoot(item);
        if (root.empty()) return S_FALSE;
        FolderSettings settings;
        ReadFolderSettings(root, settings);
        if (!settings.selective || !OwnedByCurrentUser(settings)) return S_FALSE;
        // The file may have been deleted or replaced while the metadata was read, so its
        // attributes are fetched again and the answer rests on the later state.
        const DWORD now = GetFileAttributesW(path);
        return now != INVALID_FILE_ATTRIBUTES && !(now & FILE_ATTRIBUTE_DIRECTORY) ? S_OK : S_FALSE;
    });
}

}  // namespace shell

#endif  // _WIN32
