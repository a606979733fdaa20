/*
 * Builds the Explorer menu for a selection and turns a chosen item into a command batch. Explorer
 * hands over the data object through Initialize. QueryContextMenu copies its paths into
 * selection_, reads the sync metadata and inserts the items that apply; InvokeCommand then maps
 * the chosen id to an action and sends it for those copied paths. The bitmaps are made in the
 * constructor and live until the destructor, because the menu items refer to them without owning
 * them. The install scope is shared through the module and worked out here while it is still
 * unknown.
 */
#ifdef _WIN32

#include "sync/shell/menu/context_menu.h"

#include <shellapi.h>
#include <shlwapi.h>

#include <algorithm>
#include <memory>

#include "sync/shell/gdiplus_header.h"
#include "sync/shell/menu/command_pipe.h"
#include "sync/shell/shell_log.h"
#include "sync/shell/win_metadata_disk.h"
#include "sync/shell/win_text.h"

namespace shell {

namespace {

struct MenuBitmapSource {
    const wchar_t* file;
    int resource;
};
// The position in this table is the bitmap number a menu item descriptor holds; a number of 3 or
// more means no bitmap. The count must match the size of bitmaps_ in the class.
constexpr MenuBitmapSource kBitmapSources[] = {
    {L"menu_sync.ico", 110}, {L"menu_remove.ico", 108}, {L"menu_destroy.ico", 109}};
constexpr int kBitmapCount = 3;

// Paths as Explorer holds them can reach the long-path limit.
constexpr UINT kMaxItemPath = 32767;

HBITMAP MakeMenuBitmap(HICON icon, int width, int height) {
    std::unique_ptr<Gdiplus::Bitmap> source(IconToArgbBitmap(icon));
    if (source == nullptr) return nullptr;
    Gdiplus::Bitmap scaled(width, height, PixelFormat32bppARGB);
    {
        Gdiplus::Graphics graphics(&scaled);
        graphics.DrawImage(source.get(), 0, 0, width, height);
    }
    HBITMAP bitmap = nullptr;
    if (scaled.GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), &bitmap) != Gdiplus::Ok) return nullptr;
    return bitmap;
}

bool IsPlaceholderExtension(const std::wstring& path) {
    const wchar_t* extension = PathFindExtensionW(path.c_str());
    return extension != nullptr && lstrcmpiW(extension, L".vtls") == 0;
}

void SetMenuItemBitmap(HMENU menu, UINT position, HBITMAP bitmap) {
    MENUITEMINFOW item{};
    item.cbSize = sizeof(item);
    item.fMask = MIIM_BITMAP;
    item.hbmpItem = bitmap;
    SetMenuItemInfoW(menu, position, TRUE, &item);
    MENUINFO info{};
    info.cbSize = sizeof(info);
    info.fMask = MIM_STYLE;
    // This style belongs to the whole menu: check marks and bitmaps then share one column.
    info.dwStyle = MNS_CHECKORBMP;
    SetMenuInfo(menu, &info);
}

}  // namespace

ShellContextMenu::ShellContextMenu(KelvoModule& module) : module_(module) {
    module_.RefreshLogSwitch();
    gdiplus_held_ = module_.gdiplus.Acquire();
    const int width = GetSystemMetrics(SM_CXMENUCHECK);
    const int height = GetSystemMetrics(SM_CYMENUCHECK);
    const std::wstring folder = module_.ModuleFolder();
    for (int i = 0; i < kBitmapCount && gdiplus_held_; ++i) {
        const std::wstring file = folder + L"\\" + kBitmapSources[i].file;
        // An icon file in the module's folder is tried first, then the library's own resource.
        // With neither, the slot stays null and the item goes without a picture.
        HANDLE icon = LoadImageW(nullptr, file.c_str(), IMAGE_ICON, width, height, LR_LOADFROMFILE);
        if (icon == nullptr) {
            icon = LoadImageW(module_.Handle(), MAKEINTRESOURCEW(kBitmapSources[i].resource),
                              IMAGE_ICON, width, height, 0);
        }
        if (icon == nullptr) continue;
        bitmaps_[i] = MakeMenuBitmap(static_cast<HICON>(icon), width, height);
        DestroyIcon(static_cast<HICON>(icon));
    }
    module_.ItemText(0);
    // While the answer is still unknown, each new menu object tries the detection again; a known
    // scope is kept.
    if (module_.scope.load() == kScopeUnknown)
        module_.scope.store(DetectInstallScope(module_.ModulePath()));
}

ShellContextMenu::~ShellContextMenu() {
    if (data_ != nullptr) data_->Release();
    for (HBITMAP bitmap : bitmaps_) {
        if (bitmap != nullptr) DeleteObject(bitmap);
    }
    if (gdiplus_held_) module_.gdiplus.Release();
    module_.RefreshLogSwitch();
}

HRESULT ShellContextMenu::QueryInterface(REFIID riid, void** ppv) {
    IUnknown* found = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IShellExtInit)) {
        // Both base interfaces derive from IUnknown, and COM wants one identity pointer per
        // object, so IUnknown is answered through the same base each time.
        found = static_cast<IShellExtInit*>(this);
    } else if (IsEqualIID(riid, IID_IContextMenu)) {
        found = static_cast<IContextMenu*>(this);
    }
    return AnswerInterface(found, ppv);
}

ULONG ShellContextMenu::AddRef() {
    return count_.Add();
}

ULONG ShellContextMenu::Release() {
    return count_.Drop(this);
}

// The data object is held by a reference until the next Initialize or the destructor. It may be
// null, and then QueryContextMenu adds nothing.
HRESULT ShellContextMenu::Initialize(PCIDLIST_ABSOLUTE, IDataObject* data, HKEY) {
    if (data_ != nullptr) data_->Release();
    data_ = data;
    if (data_ != nullptr) data_->AddRef();
    return S_OK;
}

// The selection is copied out of the drop handle whole, so the medium can
// be released at once and InvokeCommand still has the paths.
bool ShellContextMenu::ReadSelection() {
    selection_.clear();
    FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    const HRESULT result = data_->GetData(&format, &medium);
    if (FAILED(result) || medium.hGlobal == nullptr) {
        module_.Log(L"Context menu: GetData failed (%lx); mh : %d", static_cast<long>(result),
                    SUCCEEDED(result) && medium.hGlobal != nullptr ? 1 : 0);
        if (SUCCEEDED(result)) ReleaseStgMedium(&medium);
        return false;
    }
    // The medium is released however the copy ends.
    struct MediumRelease {
        STGMEDIUM* medium;
        ~MediumRelease() { ReleaseStgMedium(medium); }
    } release{&medium};
    HDROP drop = static_cast<HDROP>(medium.hGlobal);
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    selection_.reserve(count);
    std::wstring path;
    for (UINT i = 0; i < count; ++i) {
        const UINT length = DragQueryFileW(drop, i, nullptr, 0);
        if (length == 0 || length > kMaxItemPath) {
            // An empty entry holds the place of a path that cannot be taken, so entry 0 stays the
            // first selected item, from which QueryContextMenu reads the folder settings.
            // SendCommand leaves empty entries out.
            selection_.emplace_back();
            continue;
        }
        // A path of 10 characters needs room for 11 with its closing zero; the resize drops the
        // zero again.
        path.assign(length + 1, L'\0');
        const UINT got = DragQueryFileW(drop, i, path.data(), length + 1);
        path.resize(std::min(got, length));
        selection_.push_back(path);
    }
    return true;
}

void ShellContextMenu::InsertItem(HMENU menu, UINT position, UINT first_id, int item, bool grayed) {
    const MenuItemDescriptor& descriptor = kMenuItems[item];
    // The menu gets first_id plus the item's own id, while InvokeCommand later receives the id
    // without first_id.
    InsertMenuW(menu, position, MF_BYPOSITION | MF_STRING | (grayed ? MF_GRAYED : 0),
                first_id + descriptor.id, module_.ItemText(item).text.c_str());
    if (descriptor.bitmap < kBitmapCount && bitmaps_[descriptor.bitmap] != nullptr)
        SetMenuItemBitmap(menu, position, bitmaps_[descriptor.bitmap]);
}

HRESULT ShellContextMenu::QueryContextMenu(HMENU menu, UINT index, UINT first_id, UINT,
                                           UINT flags) {
    return NoThrow([&]() -> HRESULT {
        module_.Log(L"Called context menu");
        if (flags & CMF_VERBSONLY) {
            module_.Log(L"Skip shortcut target");
            return E_NOTIMPL;
        }
        if (data_ == nullptr || !ReadSelection()) return E_NOTIMPL;
        const int32_t scope = module_.scope.load();
        // With the per-user scope the menu is shown even without a pipe, since the sender can
        // start that application. For the other scopes nothing could take the command.
        if (GetCommandPipeName(scope).empty() && scope != kScopePerUser) {
            module_.Log(L"Context menu: menu will not be shown. No pipe and scope isn't USER");
            return E_NOTIMPL;
        }

        bool in_sync_folder = false, selective = false, read_write = false, no_remove_all = false;
        bool any_folder = false, has_non_placeholder = false, has_idle_placeholder = false;
        bool has_downloading = false, is_owner = true;
        // The folder settings come from the first item and stand for the whole selection. Later
        // items just add to the flags, so a mixed selection can be offered both download and
        // cancel.
        for (size_t i = 0; i < selection_.size(); ++i) {
            const std::wstring& path = selection_[i];
            const DWORD attributes =
                path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) continue;
            if (attributes & FILE_ATTRIBUTE_DIRECTORY) any_folder = true;
            if (i == 0) {
                const std::wstring root = FindSyncFolderRoot(path);
                if (root.empty()) break;
                in_sync_folder = true;
                FolderSettings settings;
                // FindSyncFolderRoot gives the outermost sync folder, so a selected folder that is
                // itself a sync folder inside another one is asked for its own settings.
                ReadFolderSettings(IsSyncFolder(path) ? path : root, settings);
                selective = settings.selective;
                read_write = settings.type == 2;
                no_remove_all = settings.disableRemoveFromAllDevices;
                // A record without an owner counts as the user's own.
                if (!settings.owner.empty() && settings.owner != GetCurrentUserName())
                    is_owner = false;
                // The sync items need a selective folder that is the user's own; once that fails,
                // the flags of the remaining items have no use.
                if (!selective || !is_owner) break;
            }
            if (!IsPlaceholderExtension(path)) {
                has_non_placeholder = true;
            } else {
                const int32_t status = ReadItemSyncStatus(path).status;
                // The cast turns -1 into 4294967295, so a placeholder with no download in progress
                // counts as idle, and one at 0 to 100 as downloading.
                if (static_cast<uint32_t>(status) > 100) {
                    has_idle_placeholder = true;
                } else {
                    has_downloading = true;
                }
            }
        }

        UINT position = index;
        if (IsFileSharingMenuEnabled(module_.Hive())) {
            module_.Log(L"Added menu item - share with sync");
            InsertItem(menu, position++, first_id, 0, false);
        } else {
            module_.Log(L"File sharing is disabled");
        }
        if (in_sync_folder && selective && is_owner) {
            // A folder counts for download and for removal alike, because its content is not
            // examined here.
            if (any_folder || has_idle_placeholder) {
                module_.Log(L"Added menu item - download");
                InsertItem(menu, position++, first_id, 1, false);
            }
            if (has_downloading) {
                module_.Log(L"Added menu item - cancel downloading");
                InsertItem(menu, position++, first_id, 2, false);
            }
            if (any_folder || has_non_placeholder) {
                module_.Log(L"Added menu item - remove from this");
                InsertItem(menu, position++, first_id, 3, false);
            }
            if (!no_remove_all) {
                module_.Log(L"Added menu item - remove from all");
                // The item is active in a read-write folder while no selected placeholder is
                // downloading. A read-only folder, or one placeholder at 40 percent, shows it
                // grayed.
                InsertItem(menu, position++, first_id, 4, !(read_write && !has_downloading));
            }
        } else {
            module_.Log(L"Selective Vudi: inSyncFolder(%d) isSelectiveFolder(%d) isOwner(%d)",
                        in_sync_folder ? 1 : 0, selective ? 1 : 0, is_owner ? 1 : 0);
        }
        module_.Log(L"End of menu handler");
        // Explorer takes the low word as the highest id offset used plus one. The ids are fixed,
        // so the value is the same however many items were added.
        return MAKE_HRESULT(SEVERITY_SUCCESS, 0, kMenuCommandEnd);
    });
}

HRESULT ShellContextMenu::InvokeCommand(CMINVOKECOMMANDINFO* info) {
    return NoThrow([&]() -> HRESULT {
        // A nonzero high word means that lpVerb points to a verb string, which is refused; ids
        // come as small numbers in the low word.
        if (info == nullptr || HIWORD(reinterpret_cast<UINT_PTR>(info->lpVerb)) != 0)
            return E_INVALIDARG;
        const int verb = LOWORD(reinterpret_cast<UINT_PTR>(info->lpVerb));
        for (const MenuItemDescriptor& item : kMenuItems) {
            if (item.id == verb) return SendCommand(item.action);
        }
        return E_INVALIDARG;
    });
}

HRESULT ShellContextMenu::GetCommandString(UINT_PTR id, UINT type, UINT*, CHAR* name,
                                           UINT max_chars) {
    return NoThrow([&]() -> HRESULT {
        for (int i = 0; i < kMenuItemCount; ++i) {
            if (static_cast<UINT_PTR>(kMenuItems[i].id) != id) continue;
            if (name == nullptr || max_chars == 0) return E_INVALIDARG;
            const MenuItemText& text = module_.ItemText(i);
            if (type == GCS_HELPTEXTA) {
                lstrcpynA(name, text.utf8.c_str(), static_cast<int>(max_chars));
                return S_OK;
            }
            if (type == GCS_HELPTEXTW) {
                // For this type the CHAR buffer holds wide characters and max_chars counts those.
                // A longer text is cut and still ends in a zero.
                lstrcpynW(reinterpret_cast<wchar_t*>(name), text.text.c_str(),
                          static_cast<int>(max_chars));
                return S_OK;
            }
            return E_INVALIDARG;
        }
        return E_INVALIDARG;
    });
}

HRESULT ShellContextMenu::SendCommand(int action) {
    const int32_t scope = module_.scope.load();
    // The pipe is looked up again because the application may have started or ended since the menu
    // was shown. An empty name goes on for the per-user scope, where the sender starts the
    // application.
    const std::wstring pipe = GetCommandPipeName(scope);
    if (pipe.empty() && scope != kScopePerUser) return S_OK;
    std::vector<std::wstring> paths;
    paths.reserve(selection_.size());
    for (const std::wstring& path : selection_) {
        if (!path.empty()) paths.push_back(path);
    }
    std::vector<std::string> batch = BuildCommandBatch(action, paths);
    if (batch.empty()) {
        module_.Log(L"Context menu: nothing to send");
        return S_OK;
    }
    if (!StartCommandSender(module_, pipe, std::move(batch)))
        module_.Log(L"Context menu: no sender thread");
    return S_OK;
}

}  // namespace shell

#endif  // _WIN32
