/*
 * Draws the icon of a placeholder file: the faded icon of the type it stands for, with a progress
 * ring where one applies. Load stores the path, GetIconLocation tells Explorer to ask for the
 * picture itself, and Extract builds the large and small icons from the stored path. Faded type
 * pictures and rings are kept as layers in the module, shared by its icon objects. One lock guards
 * them and is held while an icon is put together from them.
 */
#ifdef _WIN32

#include "sync/shell/menu/file_icon.h"

#include <commoncontrols.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <algorithm>
#include <memory>

#include "sync/shell/gdiplus_header.h"
#include "sync/shell/gdiplus_images.h"
#include "sync/shell/win_metadata_disk.h"

namespace shell {

namespace {

using BitmapPtr = std::unique_ptr<Gdiplus::Bitmap>;

// Added to the base path of a folder placeholder, so that folders share a layer key of their own
// (.pns2fldrL or .pns2fldrS) and a dot in the folder's name is not taken for a file type.
constexpr wchar_t kFolderTypeExtension[] = L".pns2fldr";
constexpr float kFadeAmount = 0.75f;
// mingw-w64's uuid library lacks this one.
constexpr IID kImageListInterface = {
    0x46EB5926, 0x582E, 0x4017, {0x9F, 0xDF, 0xE8, 0x99, 0x8D, 0xAA, 0x09, 0x50}};

// Takes ownership of the icon, which is destroyed whether or not the conversion works.
BitmapPtr ConvertAndDestroy(HICON icon) {
    if (icon == nullptr) return nullptr;
    BitmapPtr bitmap(IconToArgbBitmap(icon));
    DestroyIcon(icon);
    return bitmap;
}

// True for versions 6.0 and 6.1: at least 6.0, and not at least 6.2.
bool IsVistaOrSeven() {
    OSVERSIONINFOEXW at_least{};
    at_least.dwOSVersionInfoSize = sizeof(at_least);
    at_least.dwMajorVersion = 6;
    at_least.dwMinorVersion = 0;
    const DWORDLONG ge =
        VerSetConditionMask(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL),
                            VER_MINORVERSION, VER_GREATER_EQUAL);
    if (!VerifyVersionInfoW(&at_least, VER_MAJORVERSION | VER_MINORVERSION, ge)) return false;
    OSVERSIONINFOEXW eight = at_least;
    eight.dwMinorVersion = 2;
    return !VerifyVersionInfoW(&eight, VER_MAJORVERSION | VER_MINORVERSION, ge);
}

BitmapPtr StockFolderBitmap() {
    SHSTOCKICONINFO info{};
    info.cbSize = sizeof(info);
    if (FAILED(SHGetStockIconInfo(SIID_FOLDER, SHGSI_ICONLOCATION, &info))) return nullptr;
    HMODULE module = LoadLibraryExW(info.szPath, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) return nullptr;
    // In an icon location a negative number is a resource id, so -4 asks for resource 4.
    HANDLE icon = LoadImageW(module, MAKEINTRESOURCEW(-info.iIcon), IMAGE_ICON, 256, 256, 0);
    BitmapPtr bitmap = ConvertAndDestroy(static_cast<HICON>(icon));
    FreeLibrary(module);
    return bitmap;
}

// SHGFI_USEFILEATTRIBUTES makes the shell judge by name and attributes, so the path, a
// placeholder's name without its .vtls, need not exist. Large pictures come from the jumbo system
// image list, except for folders on Vista and 7.
BitmapPtr GetTypeBitmap(const std::wstring& path, bool large, bool folder) {
    const DWORD attributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    SHFILEINFOW info{};
    if (!large) {
        if (!SHGetFileInfoW(path.c_str(), attributes, &info, sizeof(info),
                            SHGFI_ICON | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES)) {
            return nullptr;
        }
        return ConvertAndDestroy(info.hIcon);
    }
    if (folder && IsVistaOrSeven()) return StockFolderBitmap();
    if (!SHGetFileInfoW(path.c_str(), attributes, &info, sizeof(info),
                        SHGFI_SYSICONINDEX | SHGFI_USEFILEATTRIBUTES)) {
        return nullptr;
    }
    IImageList* list = nullptr;
    if (FAILED(SHGetImageList(SHIL_JUMBO, kImageListInterface, reinterpret_cast<void**>(&list))) ||
        list == nullptr) {
        return nullptr;
    }
    HICON icon = nullptr;
    const HRESULT result = list->GetIcon(info.iIcon, ILD_NORMAL, &icon);
    list->Release();
    return SUCCEEDED(result) ? ConvertAndDestroy(icon) : nullptr;
}

// Each colour channel moves towards white, while alpha, the fourth byte, stays. With 0.75 a value
// of 0 becomes 191, 100 becomes 216 and 255 stays 255.
void FadeBitmap(Gdiplus::Bitmap& bitmap, float amount) {
    amount = std::clamp(amount, 0.0f, 1.0f);
    const Gdiplus::Rect all(0, 0, static_cast<INT>(bitmap.GetWidth()),
                            static_cast<INT>(bitmap.GetHeight()));
    Gdiplus::BitmapData data{};
    if (bitmap.LockBits(&all, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeWrite,
                        PixelFormat32bppARGB, &data) != Gdiplus::Ok) {
        return;
    }
    for (UINT y = 0; y < data.Height; ++y) {
        auto* row =
            reinterpret_cast<uint8_t*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride;
        for (UINT x = 0; x < data.Width; ++x) {
            uint8_t* pixel = row + x * 4;
            for (int channel = 0; channel < 3; ++channel) {
                pixel[channel] =
                    static_cast<uint8_t>(pixel[channel] * (1.0f - amount) + 255.0f * amount);
            }
        }
    }
    bitmap.UnlockBits(&data);
}

void DrawStatusCircle(KelvoModule& module, Gdiplus::Bitmap& layer, int status) {
    if (status < 0) return;
    const RingGeometry ring = ComputeRingGeometry(static_cast<int>(layer.GetWidth()),
                                                  static_cast<int>(layer.GetHeight()));
    module.Log(L"Drawing circle with %d status", status);
    Gdiplus::Graphics graphics(&layer);
    Gdiplus::SolidBrush disc(Gdiplus::Color(150, 255, 255, 255));
    graphics.FillEllipse(&disc, ring.disc_left, ring.disc_left, ring.disc_size, ring.disc_size);
    Gdiplus::Pen outline(Gdiplus::Color(255, 179, 179, 179), ring.ring_pen);
    graphics.DrawEllipse(&outline, ring.ring_left, ring.ring_left, ring.ring_size, ring.ring_size);
    Gdiplus::Pen arc(Gdiplus::Color(255, 0, 195, 255), ring.arc_pen);
    // GDI+ measures angles clockwise from the right, so -92 starts just before the top. A status
    // of 25 sweeps 90 degrees and 100 the full circle.
    graphics.DrawArc(&arc, ring.ring_left, ring.ring_left, ring.ring_size, ring.ring_size, -92.0f,
                     static_cast<float>(status) / 100.0f * 360.0f);
}

}  // namespace

// In a square layer the disc and the ring share a centre at 0.49 of the side: 0.14 + 0.7 / 2 and
// 0.21 + 0.56 / 2. A size of 256 by 256 gives 35, 179, 53 and 143, fractions cut off, with pens of
// 16 and 24.
RingGeometry ComputeRingGeometry(int width, int height) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    const float pen = h * 0.0625f;
    return {static_cast<int>(w * 0.14f),
            static_cast<int>(h * 0.7f),
            static_cast<int>(w * 0.21f),
            static_cast<int>(h * 0.56f),
            pen,
            1.5f * pen};
}

// Type keys start with a dot and status keys with a digit, so both kinds can live in one map.
// C:\a\b.txt gives .txtL or .txtS; a path without a dot gives .L or .S.
std::wstring TypeLayerKey(const std::wstring& base_path, bool large) {
    const size_t dot = base_path.rfind(L'.');
    return (dot == std::wstring::npos ? std::wstring(L".") : base_path.substr(dot)) +
           (large ? L"L" : L"S");
}

std::wstring StatusLayerKey(int status, bool large) {
    return std::to_wstring(status) + (large ? L"L" : L"S");
}

ShellFileIcon::ShellFileIcon(KelvoModule& module) : module_(module) {
    gdiplus_held_ = module_.gdiplus.Acquire();
    module_.RefreshLogSwitch();
}

ShellFileIcon::~ShellFileIcon() {
    {
        // The layers are GDI+ objects and must go before this object gives up its hold on GDI+.
        // Taking the lock waits for an icon being built from them; other icon objects make the
        // layers anew when needed.
        std::lock_guard<std::mutex> lock(module_.icons.lock);
        module_.icons.layers.clear();
    }
    if (gdiplus_held_) module_.gdiplus.Release();
    module_.RefreshLogSwitch();
}

HRESULT ShellFileIcon::QueryInterface(REFIID riid, void** ppv) {
    IUnknown* found = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IExtractIconW)) {
        found = static_cast<IExtractIconW*>(this);
    } else if (IsEqualIID(riid, IID_IPersistFile)) {
        found = static_cast<IPersistFile*>(this);
    }
    return AnswerInterface(found, ppv);
}

ULONG ShellFileIcon::AddRef() {
    return count_.Add();
}

ULONG ShellFileIcon::Release() {
    return count_.Drop(this);
}

HRESULT ShellFileIcon::GetClassID(CLSID*) {
    return E_NOTIMPL;
}
HRESULT ShellFileIcon::IsDirty() {
    return E_NOTIMPL;
}
HRESULT ShellFileIcon::Save(LPCOLESTR, BOOL) {
    return E_NOTIMPL;
}
HRESULT ShellFileIcon::SaveCompleted(LPCOLESTR) {
    return E_NOTIMPL;
}
HRESULT ShellFileIcon::GetCurFile(LPOLESTR*) {
    return E_NOTIMPL;
}

HRESULT ShellFileIcon::Load(LPCOLESTR file, DWORD) {
    if (file == nullptr) return E_POINTER;
    // A path cut to the field would name another item: it is not taken.
    const size_t length = wcslen(file);
    if (length >= MAX_PATH) {
        // An emptied path has no extension, so a later Extract answers E_NOTIMPL and does not draw
        // the item loaded before.
        path_[0] = 0;
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    lstrcpynW(path_, file, MAX_PATH);
    return S_OK;
}

// GIL_NOTFILENAME sends Explorer to Extract for the picture, and GIL_DONTCACHE keeps it from
// reusing an old one while the status changes.
HRESULT ShellFileIcon::GetIconLocation(UINT, LPWSTR, UINT, int*, UINT* out_flags) {
    if (out_flags == nullptr) return E_POINTER;
    *out_flags = GIL_NOTFILENAME | GIL_DONTCACHE;
    return S_OK;
}

HRESULT ShellFileIcon::Extract(LPCWSTR, UINT, HICON* large, HICON* small, UINT sizes) {
    return NoThrow([&]() -> HRESULT {
        if (lstrcmpiW(PathFindExtensionW(path_), L".vtls") != 0) return E_NOTIMPL;
        if (large == nullptr || small == nullptr) return E_POINTER;
        if (!gdiplus_held_) return E_FAIL;
        *large = nullptr;
        *small = nullptr;
        // The low word is the large size, the high word the small one. When they agree, the small
        // picture is built once and duplicated, because the caller destroys each handle on its
        // own.
        if (LOWORD(sizes) == HIWORD(sizes)) {
            HICON icon = BuildPlaceholderIcon(false);
            if (icon == nullptr) return E_FAIL;
            HICON copy = DuplicateIcon(nullptr, icon);
            if (copy == nullptr) {
                DestroyIcon(icon);
                return E_FAIL;
            }
            *large = icon;
            *small = copy;
            return S_OK;
        }
        HICON large_icon = BuildPlaceholderIcon(true);
        HICON small_icon = large_icon != nullptr ? BuildPlaceholderIcon(false) : nullptr;
        // Both icons are handed out or neither, so a large icon without its small one is
        // destroyed.
        if (small_icon == nullptr) {
            if (large_icon != nullptr) DestroyIcon(large_icon);
            return E_FAIL;
        }
        *large = large_icon;
        *small = small_icon;
        return S_OK;
    });
}

// A type icon that cannot be had gives no icon at all (E_FAIL from
// Extract), and Explorer shows its own.
HICON ShellFileIcon::BuildPlaceholderIcon(bool large) {
    const std::wstring path(path_);
    const ItemSyncStatus status = ReadItemSyncStatus(path);
    // PathFindExtensionW points into path_, so the difference is the length before the extension:
    // C:\a\b.txt.vtls gives C:\a\b.txt, whose .txt then decides the type icon.
    std::wstring base(path, 0, static_cast<size_t>(PathFindExtensionW(path_) - path_));
    if (status.isFolderPlaceholder) base += kFolderTypeExtension;

    // Held to the end of the method, since type_layer and ring refer to shared layers that the
    // destructor of another icon object would clear.
    std::lock_guard<std::mutex> lock(module_.icons.lock);
    auto& layers = module_.icons.layers;
    const std::wstring type_key = TypeLayerKey(base, large);
    auto type = layers.find(type_key);
    if (type == layers.end()) {
        BitmapPtr bitmap = GetTypeBitmap(base, large, status.isFolderPlaceholder);
        if (bitmap == nullptr) return nullptr;
        FadeBitmap(*bitmap, kFadeAmount);
        type = layers.emplace(type_key, std::move(bitmap)).first;
    }
    Gdiplus::Bitmap& type_layer = *type->second;

    FolderSettings settings;
    ReadFolderSettings(FindSyncFolderRoot(base), settings);
    int percent = status.status;
    // With no download in progress, an item in a selective folder shows the bare faded icon. In
    // other folders, or without a settings record, it shows the ring at 0 percent.
    if (percent == -1) {
        if (settings.selective) return ArgbBitmapToIcon(&type_layer);
        percent = 0;
    }
    const INT width = static_cast<INT>(type_layer.GetWidth());
    const INT height = static_cast<INT>(type_layer.GetHeight());
    // The ring is drawn on a copy, because the cached type layer serves other icons too.
    BitmapPtr copy(type_layer.Clone(0, 0, width, height, type_layer.GetPixelFormat()));
    if (copy == nullptr) return nullptr;
    const std::wstring status_key = StatusLayerKey(percent, large);
    auto ring = layers.find(status_key);
    if (ring == layers.end()) {
        auto layer = std::make_unique<Gdiplus::Bitmap>(width, height, copy->GetPixelFormat());
        if (layer->GetLastStatus() != Gdiplus::Ok) return nullptr;
        {
            // A new bitmap's pixels are not promised to be clear.
            Gdiplus::Graphics clear(layer.get());
            clear.Clear(Gdiplus::Color(0, 0, 0, 0));
        }
        DrawStatusCircle(module_, *layer, percent);
        ring = layers.emplace(status_key, std::move(layer)).first;
    }
    {
        Gdiplus::Graphics graphics(copy.get());
        // A cached ring has the size of the first type layer that needed it, so it is scaled to
        // the current one here.
        graphics.DrawImage(ring->second.get(), 0, 0, width, height);
    }
    return ArgbBitmapToIcon(copy.get());
}

}  // namespace shell

#endif  // _WIN32
