/*
 * Counts the users of GDI+ so that it runs while it is needed, and converts icons to ARGB bitmaps
 * and back without losing alpha. Both conversions need a successful Acquire beforehand, as they
 * create or lock GDI+ bitmaps. Each works on locked pixels and frees its temporary GDI objects
 * before it returns.
 */
#ifdef _WIN32

#include "sync/shell/gdiplus_images.h"

#include <cstring>

#include "sync/shell/gdiplus_header.h"

namespace shell {

// Covers users that did not release: GDI+ is shut down here if it is still running, whatever the
// count says.
GdiplusUsers::~GdiplusUsers() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) Gdiplus::GdiplusShutdown(token_);
    started_ = false;
}

bool GdiplusUsers::Acquire() {
    // One lock over the count and the start: a second user never sees a
    // count of one before GDI+ is running.
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) {
        Gdiplus::GdiplusStartupInput input;
        started_ = Gdiplus::GdiplusStartup(&token_, &input, nullptr) == Gdiplus::Ok;
    }
    // The user is counted even when the start failed, so a false answer still has to be paired
    // with Release. Another start is tried once the count is back at 0.
    ++count_;
    return started_;
}

void GdiplusUsers::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A surplus Release is ignored, which keeps the count from going negative and hiding the next
    // first user.
    if (count_ == 0) return;
    if (--count_ == 0 && started_) {
        Gdiplus::GdiplusShutdown(token_);
        started_ = false;
    }
}

int32_t GdiplusUsers::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

Gdiplus::Bitmap* IconToArgbBitmap(HICON icon) {
    ICONINFO info{};
    // GetIconInfo hands over copies of both bitmaps, which are the caller's to delete; every path
    // after this line reaches the deletions at the end.
    if (icon == nullptr || !GetIconInfo(icon, &info)) return nullptr;
    Gdiplus::Bitmap* result = nullptr;
    auto* colour = Gdiplus::Bitmap::FromHBITMAP(info.hbmColor, nullptr);
    if (colour != nullptr && colour->GetLastStatus() == Gdiplus::Ok) {
        const Gdiplus::Rect bounds(0, 0, static_cast<INT>(colour->GetWidth()),
                                   static_cast<INT>(colour->GetHeight()));
        Gdiplus::BitmapData pixels{};
        // Asking for the bitmap's own pixel format avoids a conversion, which could discard the
        // alpha bytes.
        if (colour->LockBits(&bounds, Gdiplus::ImageLockModeRead, colour->GetPixelFormat(),
                             &pixels) == Gdiplus::Ok) {
            // The same pixels declared as ARGB: the alpha the icon stores in
            // its colour bitmap is kept instead of dropped as padding.
            Gdiplus::Bitmap wrapper(static_cast<INT>(pixels.Width), static_cast<INT>(pixels.Height),
                                    pixels.Stride, PixelFormat32bppARGB,
                                    static_cast<BYTE*>(pixels.Scan0));
            result = new Gdiplus::Bitmap(bounds.Width, bounds.Height, PixelFormat32bppARGB);
            {
                // The wrapper borrows the locked memory instead of copying it, so the drawing must
                // be finished before UnlockBits; the inner block ends the canvas in time.
                Gdiplus::Graphics canvas(result);
                canvas.DrawImage(&wrapper, 0, 0, bounds.Width, bounds.Height);
            }
            colour->UnlockBits(&pixels);
        }
    }
    // The GDI+ bitmap goes first because the HBITMAP it was made from must outlive it.
    delete colour;
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    return result;
}

HICON ArgbBitmapToIcon(Gdiplus::Bitmap* bitmap) {
    if (bitmap == nullptr) return nullptr;
    const INT width = static_cast<INT>(bitmap->GetWidth());
    const INT height = static_cast<INT>(bitmap->GetHeight());
    if (width <= 0 || height <= 0) return nullptr;
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = width;
    header.bV5Height = height;  // bottom-up rows
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    // The explicit alpha mask is why the larger V5 header is used: it declares the top byte of
    // each pixel as alpha.
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP section = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                       DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (section == nullptr || bits == nullptr) {
        if (section != nullptr) DeleteObject(section);
        return nullptr;
    }
    HDC memory = CreateCompatibleDC(nullptr);
    HGDIOBJ previous = SelectObject(memory, section);
    // This white ground is what remains wherever no rows are copied below, as for a bitmap that is
    // not 32-bit ARGB.
    PatBlt(memory, 0, 0, width, height, WHITENESS);
    SelectObject(memory, previous);
    DeleteDC(memory);
    // GDI may batch the fill. It has to be complete before the pixels are written directly, or it
    // could land on top of them.
    GdiFlush();

    const Gdiplus::Rect bounds(0, 0, width, height);
    Gdiplus::BitmapData pixels{};
    if (bitmap->LockBits(&bounds, Gdiplus::ImageLockModeRead, bitmap->GetPixelFormat(), &pixels) ==
        Gdiplus::Ok) {
        if (pixels.PixelFormat == PixelFormat32bppARGB) {
            // The section is bottom-up: its first row is the picture's last.
            auto* target = static_cast<uint8_t*>(bits);
            const size_t row_bytes = static_cast<size_t>(width) * 4;
            for (INT row = 0; row < height; ++row) {
                // With a height of 3, target row 0 takes source row 2 and target row 2 takes
                // source row 0. The offset stays signed because a stride can be negative.
                const auto* source = static_cast<const uint8_t*>(pixels.Scan0) +
                                     static_cast<ptrdiff_t>(height - 1 - row) * pixels.Stride;
                memcpy(target + static_cast<size_t>(row) * row_bytes, source, row_bytes);
            }
        }
        bitmap->UnlockBits(&pixels);
    }
    HBITMAP mask = CreateBitmap(width, height, 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = section;
    // CreateIconIndirect copies both bitmaps, so the section and the mask are deleted whether or
    // not it succeeds.
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(section);
    if (mask != nullptr) DeleteObject(mask);
    return icon;
}

}  // namespace shell

#endif  // _WIN32
