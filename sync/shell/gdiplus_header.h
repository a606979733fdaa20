// GDI+'s own header, with the unqualified min and max it expects (NOMINMAX
// keeps the Windows macros out).
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>
#include <objidl.h>

#endif  // _WIN32
