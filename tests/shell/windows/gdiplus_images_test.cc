/*
 * Checks the conversions between icons and 32-bit ARGB bitmaps, and the counter of GDI+ users. An
 * icon with known alpha is turned into a bitmap, back into an icon and into a bitmap again, and
 * single pixels are compared. GDI+ has to run for as long as Gdiplus objects exist, so the fixture
 * acquires it in SetUp and releases it in TearDown, after the locals of the test body are gone.
 */
#ifdef _WIN32
#include "sync/shell/gdiplus_images.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <thread>
#include <vector>

#include "sync/shell/gdiplus_header.h"

namespace {

constexpr int kSize = 16;

// A 16x16 icon whose alpha falls from opaque at the left to clear at the
// right: a soft edge.
HICON MakeSoftIcon() {
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = kSize;
    // A negative height makes the rows run from the top down, so pixel (x, y) is at y * kSize + x.
    header.bV5Height = -kSize;
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (colour == nullptr) return nullptr;
    auto* pixels = static_cast<uint32_t*>(bits);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const uint32_t alpha = 255 - x * 16;
            // Premultiplied blue.
            pixels[y * kSize + x] = alpha << 24 | alpha;
        }
    }
    HBITMAP mask = CreateBitmap(kSize, kSize, 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = colour;
    HICON icon = CreateIconIndirect(&info);
    // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not it
    // succeeded. The caller owns the icon and must destroy it.
    DeleteObject(colour);
    DeleteObject(mask);
    return icon;
}

int AlphaAt(Gdiplus::Bitmap* bitmap, int x, int y) {
    Gdiplus::Color colour;
    bitmap->GetPixel(x, y, &colour);
    return colour.GetAlpha();
}

class WinGdiplusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!users_.Acquire()) GTEST_SKIP() << "GDI+ does not start here";
    }
    // GoogleTest calls TearDown even when SetUp has skipped the test. A Release with no users left
    // changes nothing, as CountedAcrossThreads checks.
    void TearDown() override { users_.Release(); }
    shell::GdiplusUsers users_;
};

TEST_F(WinGdiplusTest, SoftAlphaEdgesSurviveTheRoundTrip) {
    HICON icon = MakeSoftIcon();
    ASSERT_NE(icon, nullptr);
    Gdiplus::Bitmap* bitmap = shell::IconToArgbBitmap(icon);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->GetPixelFormat(), PixelFormat32bppARGB);
    EXPECT_EQ(static_cast<int>(bitmap->GetWidth()), kSize);
    // MakeSoftIcon writes alpha 255, 127 and 15 in these three columns; the bounds below leave
    // room for rounding in the conversion.
    const int left = AlphaAt(bitmap, 0, 8);
    const int middle = AlphaAt(bitmap, 8, 8);
    const int right = AlphaAt(bitmap, 15, 8);
    EXPECT_EQ(left, 255);
    EXPECT_GT(middle, 80);
    EXPECT_LT(middle, 180);
    EXPECT_LT(right, 40);

    HICON back = shell::ArgbBitmapToIcon(bitmap);
    ASSERT_NE(back, nullptr);
    Gdiplus::Bitmap* again = shell::IconToArgbBitmap(back);
    ASSERT_NE(again, nullptr);
    for (int x = 0; x < kSize; ++x) {
        EXPECT_NEAR(AlphaAt(again, x, 8), AlphaAt(bitmap, x, 8), 2) << x;
        // Upright: rows keep their order.
        EXPECT_EQ(AlphaAt(again, x, 0), AlphaAt(again, x, kSize - 1)) << x;
    }
    // The caller owns what both conversions return. The bitmaps must be deleted here, while GDI+
    // is still running.
    delete again;
    delete bitmap;
    DestroyIcon(back);
    DestroyIcon(icon);
    EXPECT_EQ(shell::IconToArgbBitmap(nullptr), nullptr);
    EXPECT_EQ(shell::ArgbBitmapToIcon(nullptr), nullptr);
}

TEST_F(WinGdiplusTest, RowsStayUpright) {
    // Opaque top half, clear bottom half.
    Gdiplus::Bitmap picture(kSize, kSize, PixelFormat32bppARGB);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            picture.SetPixel(x, y, Gdiplus::Color(y < kSize / 2 ? 255 : 0, 200, 10, 10));
    HICON icon = shell::ArgbBitmapToIcon(&picture);
    ASSERT_NE(icon, nullptr);
    Gdiplus::Bitmap* back = shell::IconToArgbBitmap(icon);
    ASSERT_NE(back, nullptr);
    // Rows 1 and 14 lie in opposite halves, so a vertical flip would swap 255 and 0.
    EXPECT_EQ(AlphaAt(back, 3, 1), 255);
    EXPECT_EQ(AlphaAt(back, 3, kSize - 2), 0);
    delete back;
    DestroyIcon(icon);
}

TEST(WinGdiplusUsers, CountedAcrossThreads) {
    shell::GdiplusUsers users;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&users] {
            for (int k = 0; k < 50; ++k) {
                // The 50 pairs cancel out and the extra Acquire after the loop leaves one user per
                // thread, so 8 remain once the threads are joined. A lost update between threads
                // would show as another count.
                users.Acquire();
                users.Release();
            }
            users.Acquire();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(users.Count(), 8);
    for (int i = 0; i < 8; ++i) users.Release();
    EXPECT_EQ(users.Count(), 0);
    users.Release();  // one too many changes nothing
    EXPECT_EQ(users.Count(), 0);
}

}  // namespace
#endif  // _WIN32
