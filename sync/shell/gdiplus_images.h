// Icons to 32-bit ARGB GDI+ bitmaps and back, keeping the alpha channel that
// the icon's colour bitmap holds, and the start and stop of GDI+ for the
// objects that draw with it: GDI+ runs while at least one user holds it.
//
// Threads: GdiplusUsers may be acquired and released from any thread; the
// conversions need GDI+ started and touch only their own objects.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <mutex>

namespace Gdiplus {
class Bitmap;
}

namespace shell {

// The count of GDI+ users; the first starts GDI+, the last shuts it down.
// One per library, held where the library's objects can reach it.
class GdiplusUsers {
public:
    GdiplusUsers() = default;
    ~GdiplusUsers();
    GdiplusUsers(const GdiplusUsers&) = delete;
    GdiplusUsers& operator=(const GdiplusUsers&) = delete;

    bool Acquire();
    void Release();
    int32_t Count() const;

private:
    mutable std::mutex mutex_;
    int32_t count_ = 0;
    ULONG_PTR token_ = 0;
    bool started_ = false;
};

// A new bitmap the caller deletes; null on failure. The icon stays the caller's.
Gdiplus::Bitmap* IconToArgbBitmap(HICON icon);
// A new icon the caller destroys; null on failure.
HICON ArgbBitmapToIcon(Gdiplus::Bitmap* bitmap);

}  // namespace shell

#endif  // _WIN32
