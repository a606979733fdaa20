// The Windows shell libraries' text formatter: one engine for byte formats
// and one for UTF-16 formats, with the flags, width, precision, length marks
// and conversions of the program's own formatter (sync/util/strfmt.h). In a
// wide format "%s" takes a UTF-16 text, "%S" a byte text and "%c" a UTF-16
// character; in a byte format "%s" takes bytes, "%S" UTF-16 and "%c" a byte.
// Bytes written to UTF-16 output become one character each; UTF-16 written
// to byte output keeps the low byte of each character. "%O" takes a
// const StringSerializable* (cast there first: not every class holds that
// base at offset 0) and prints its text as UTF-16. "%Z" prints the built-in
// English unit words.
//
// Threads: no state; any thread.
#pragma once

#ifdef _WIN32

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace shell {

// Largest text the growing front ends produce, in bytes or characters.
constexpr size_t kFormatHeapLimit = 0x100000;

// Into a caller buffer of `size` units, always terminated when size > 0;
// returns the units written (the text is cut to size - 1).
int FormatBytes(char* buffer, size_t size, const char* format, ...);
int FormatWide(wchar_t* buffer, size_t size, const wchar_t* format, ...);
int VFormatBytes(char* buffer, size_t size, const char* format, va_list args);
int VFormatWide(wchar_t* buffer, size_t size, const wchar_t* format, va_list args);

// Growing forms, cut at kFormatHeapLimit.
std::string FormatToString(const char* format, ...);
std::wstring FormatToWide(const wchar_t* format, ...);
std::wstring VFormatToWide(const wchar_t* format, va_list args);
// A heap text the caller frees with free(); null only when memory runs out.
char* FormatToHeap(const char* format, ...);

}  // namespace shell

#endif  // _WIN32
