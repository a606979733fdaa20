/*
 * Loads placeholder files into the icon handler, extracts their icons and compares them pixel by
 * pixel. Handler yields a COM object that already knows its path, Icon extracts one size from it,
 * and ReadIcon turns the handle into an array the tests can index. One test covers the interfaces,
 * sizes and refused paths; the other compares an idle placeholder with one in progress and one in
 * an unselective folder, to find where the ring is drawn.
 */
#ifdef _WIN32
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/shell/com_server.h"
#include "tests/shell/windows/shell_fixture.h"

namespace {

using shell_test::LoadedLibrary;

// An icon's pixels, top row first, as 0xAARRGGBB.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> argb;
    // Rows lie end to end without padding: in an icon 48 wide, At(2, 1) reads element 50. There is
    // no bounds check, so callers must stay within width and height.
    uint32_t At(int x, int y) const { return argb[static_cast<size_t>(y) * width + x]; }
};

// Leaves the icon to the caller. If the handle can't be read the result has width 0, which is why
// the tests take a width above 0 as proof that an icon came back.
Pixels ReadIcon(HICON icon) {
    Pixels pixels;
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) return pixels;
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
    pixels.width = bitmap.bmWidth;
    pixels.height = bitmap.bmHeight;
    pixels.argb.resize(static_cast<size_t>(pixels.width) * pixels.height);
    BITMAPINFO header{};
    header.bmiHeader.biSize = sizeof(header.bmiHeader);
    header.bmiHeader.biWidth = pixels.width;
    // A negative height asks for rows from the top down. With a positive one, row 0 would be the
    // bottom of the icon and the ring's angles would be mirrored.
    header.bmiHeader.biHeight = -pixels.height;
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 32;
    HDC screen = GetDC(nullptr);
    GetDIBits(screen, info.hbmColor, 0, static_cast<UINT>(pixels.height), pixels.argb.data(),
              &header, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    // GetIconInfo creates both bitmaps for the caller, so they must be deleted here or each call
    // would leak two GDI objects.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return pixels;
}

class WinFileIconTest : public shell_test::ShellObjectTest {
protected:
    void SetUp() override {
        ShellObjectTest::SetUp();
        kelvo_ = std::make_unique<LoadedLibrary>(L"Kelvo.dll", MakeFolder(L"lib"), L"Kelvo.dll");
    }
    // The path is loaded through one interface and used through another on the same object, so
    // Load has to come first. The caller owns the returned reference and must release it. ASSERT
    // macros can't be used in a function that returns a value, hence the EXPECT followed by an
    // explicit null return.
    IExtractIconW* Handler(const std::wstring& path) {
        auto* persist = kelvo_->Create<IPersistFile>(shell::kFileIconUserClass, IID_IPersistFile);
        EXPECT_NE(persist, nullptr);
        if (persist == nullptr) return nullptr;
        EXPECT_EQ(persist->Load(path.c_str(), STGM_READ), S_OK);
        IExtractIconW* extract = nullptr;
        EXPECT_EQ(persist->QueryInterface(IID_IExtractIconW, reinterpret_cast<void**>(&extract)),
                  S_OK);
        persist->Release();
        return extract;
    }
    // The large or small icon of a placeholder.
    Pixels Icon(const std::wstring& path, bool large) {
        IExtractIconW* handler = Handler(path);
        if (handler == nullptr) return {};
        HICON big = nullptr, small = nullptr;
        // The low word asks for the large size and the high word for the small one, here 48 and
        // 16.
        EXPECT_EQ(handler->Extract(path.c_str(), 0, &big, &small, MAKELONG(48, 16)), S_OK);
        // The pixels are copied out before the icons are destroyed, so the result outlives both
        // handles.
        Pixels pixels = ReadIcon(large ? big : small);
        if (big != nullptr) DestroyIcon(big);
        if (small != nullptr) DestroyIcon(small);
        handler->Release();
        return pixels;
    }

    std::unique_ptr<LoadedLibrary> kelvo_;
};

TEST_F(WinFileIconTest, InterfacesAndSizes) {
    MakeSyncFolder(L"sel", {2, true, false, "<me>"});
    const std::wstring placeholder = MakeItem(L"sel\\report.pdf.vtls");
    const std::wstring plain = MakeItem(L"sel\\report.pdf");
    IExtractIconW* handler = Handler(placeholder);
    ASSERT_NE(handler, nullptr);
    UINT flags = 0;
    int index = 0;
    EXPECT_EQ(handler->GetIconLocation(0, nullptr, 0, &index, &flags), S_OK);
    // 0x18 is GIL_NOTFILENAME (0x8) plus GIL_DONTCACHE (0x10): the shell must call Extract for the
    // image and not keep it in its cache.
    EXPECT_EQ(flags, 0x18u);
    IPersistFile* persist = nullptr;
    ASSERT_EQ(handler->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)), S_OK);
    CLSID clsid{};
    EXPECT_EQ(persist->GetClassID(&clsid), E_NOTIMPL);
    EXPECT_EQ(persist->IsDirty(), E_NOTIMPL);
    EXPECT_EQ(persist->Save(nullptr, FALSE), E_NOTIMPL);
    persist->Release();
    // Starts as a non-null dummy so the check below proves that a refused QueryInterface clears
    // the pointer.
    IUnknown* other = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(handler->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&other)),
              E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);

    HICON big = nullptr, small = nullptr;
    ASSERT_EQ(handler->Extract(placeholder.c_str(), 0, &big, &small, MAKELONG(48, 16)), S_OK);
    const Pixels large_pixels = ReadIcon(big);
    const Pixels small_pixels = ReadIcon(small);
    EXPECT_GT(large_pixels.width, small_pixels.width);
    // Compared with the system metric, not with 16, because the small icon size can vary with
    // display scaling.
    EXPECT_EQ(small_pixels.width, GetSystemMetrics(SM_CXSMICON));
    DestroyIcon(big);
    DestroyIcon(small);
    // Equal sizes: the small icon twice.
    ASSERT_EQ(handler->Extract(placeholder.c_str(), 0, &big, &small, MAKELONG(16, 16)), S_OK);
    // Two separate handles are needed even for identical images, since the caller destroys each
    // one.
    EXPECT_NE(big, small);
    EXPECT_EQ(ReadIcon(big).width, small_pixels.width);
    EXPECT_EQ(ReadIcon(big).argb, ReadIcon(small).argb);
    DestroyIcon(big);
    DestroyIcon(small);
    handler->Release();

    // A placeholder path longer than the handler keeps is refused whole.
    auto* persist_long = kelvo_->Create<IPersistFile>(shell::kFileIconUserClass, IID_IPersistFile);
    ASSERT_NE(persist_long, nullptr);
    // The 300 letters alone exceed MAX_PATH, which is 260.
    const std::wstring long_path = root_ + L"\\" + std::wstring(300, L'x') + L".vtls";
    EXPECT_FALSE(SUCCEEDED(persist_long->Load(long_path.c_str(), STGM_READ)));
    IExtractIconW* long_extract = nullptr;
    ASSERT_EQ(
        persist_long->QueryInterface(IID_IExtractIconW, reinterpret_cast<void**>(&long_extract)),
        S_OK);
    // The handler still refuses although Extract is given the path again. From here on big and
    // small hold handles already destroyed above, so they must not be read or destroyed.
    EXPECT_EQ(long_extract->Extract(long_path.c_str(), 0, &big, &small, MAKELONG(48, 16)),
              E_NOTIMPL);
    long_extract->Release();
    persist_long->Release();

    IExtractIconW* not_placeholder = Handler(plain);
    ASSERT_NE(not_placeholder, nullptr);
    // A plain file passes Load, as Handler expects S_OK, and is turned down only at Extract.
    EXPECT_EQ(not_placeholder->Extract(plain.c_str(), 0, &big, &small, MAKELONG(48, 16)),
              E_NOTIMPL);
    not_placeholder->Release();
}

// The ring changes the icon only inside the disc, and the arc of 45 % runs
// clockwise from just left of the top over the right side, not the left.
TEST_F(WinFileIconTest, ProgressRingOnlyInsideItsSector) {
    MakeSyncFolder(L"sel", {2, true, false, "<me>"});
    // Differs from the first folder only in the second value, so the same file name in both
    // isolates its effect.
    MakeSyncFolder(L"full", {2, false, false, "<me>"});
    const std::wstring idle = MakeItem(L"sel\\report.pdf.vtls");
    // Shares the .pdf part with the idle file, so that the type icon underneath is the same and
    // differences come from the ring.
    const std::wstring busy = MakeItem(L"sel\\other.pdf.vtls", 45);
    const std::wstring unselective = MakeItem(L"full\\report.pdf.vtls");
    MakeItem(L"sel\\README.vtls");
    const std::wstring folder = MakeItem(L"sel\\photos.vtls", -1, true);

    for (const bool large : {true, false}) {
        SCOPED_TRACE(large ? "large" : "small");
        const Pixels plain = Icon(idle, large);
        const Pixels ring = Icon(busy, large);
        const Pixels empty_ring = Icon(unselective, large);
        ASSERT_GT(plain.width, 0);
        ASSERT_EQ(plain.width, ring.width);
        ASSERT_EQ(plain.width, empty_ring.width);
        const int w = plain.width, h = plain.height;
        // Truncated like an integer pixel position: for a 48 pixel icon left is 6 and size is 33,
        // so with the margin changes may fall from 5 to 40 on both axes.
        const int left = static_cast<int>(w * 0.14f);
        const int size = static_cast<int>(h * 0.7f);
        // A margin of one pixel for the pen's edge.
        auto inside = [&](int x, int y) {
            return x >= left - 1 && x <= left + size + 1 && y >= left - 1 && y <= left + size + 1;
        };
        int changed = 0, changed_outside = 0;
        for (const Pixels* other : {&ring, &empty_ring}) {
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    if (plain.At(x, y) == other->At(x, y)) continue;
                    ++changed;
                    if (!inside(x, y)) ++changed_outside;
                }
            }
        }
        EXPECT_GT(changed, 0);
        EXPECT_EQ(changed_outside, 0);
        // The type icon is lightened: no opaque pixel darker than 191.
        int opaque = 0;
        for (const uint32_t argb : plain.argb) {
            // Partly transparent edge pixels are skipped; the count below keeps the check from
            // passing on an icon with no opaque pixel.
            if ((argb >> 24) != 0xFF) continue;
            ++opaque;
            for (int shift : {0, 8, 16}) EXPECT_GE((argb >> shift) & 0xFF, 191u);
        }
        EXPECT_GT(opaque, 0);
        // The alpha of the ring's pixels: the disc makes the area opaque.
        const int centre = left + size / 2;
        EXPECT_GE(ring.At(centre, centre) >> 24, plain.At(centre, centre) >> 24);
        if (!large) continue;
        // For 48 pixels ring_left is 10, the diameter 26 and the radius 13, which puts the middle
        // at 23 on both axes.
        const int ring_left = static_cast<int>(w * 0.21f);
        const float radius = static_cast<float>(static_cast<int>(h * 0.56f)) / 2;
        const float middle = ring_left + radius;
        // Degrees run clockwise from the right because y grows downwards, so the top is -90. At 48
        // pixels, -11 degrees reads pixel (36, 21) and 180 reads (10, 23).
        auto on_ring = [&](const Pixels& pixels, float degrees) {
            const float angle = degrees * 3.14159265f / 180.0f;
            return pixels.At(static_cast<int>(std::lround(middle + radius * std::cos(angle))),
                             static_cast<int>(std::lround(middle + radius * std::sin(angle))));
        };
        // Strong blue with little red. An opaque pixel of the lightened type icon can't match,
        // since its red is at least 191.
        auto is_arc = [](uint32_t argb) {
            return (argb & 0xFF) > 200 && ((argb >> 16) & 0xFF) < 90;
        };
        // 45 % of a circle is 162 degrees. Starting near -90 the arc ends near 72, so -11 and 60
        // lie on it and 180 does not.
        EXPECT_TRUE(is_arc(on_ring(ring, -11))) << std::hex << on_ring(ring, -11);
        EXPECT_TRUE(is_arc(on_ring(ring, 60))) << std::hex << on_ring(ring, 60);
        EXPECT_FALSE(is_arc(on_ring(ring, 180))) << std::hex << on_ring(ring, 180);
        EXPECT_FALSE(is_arc(on_ring(empty_ring, -11)));
    }
    // No "." before the extension, and a folder placeholder: icons still come.
    EXPECT_GT(Icon(Path(L"sel\\README.vtls"), true).width, 0);
    EXPECT_GT(Icon(folder, false).width, 0);
}

}  // namespace

#endif  // _WIN32
