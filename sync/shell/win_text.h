// Text, time and file helpers of the Windows shell libraries: UTF-16 and
// UTF-8 conversion, Unix time and log time stamps, saving a file by replacing
// it, the user's name and UI language, and the late-bound system functions.
//
// Threads: any thread. ResolveSystemFunctions fills its table without a lock;
// a second filling writes the same values.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace shell {

std::string WideToUtf8(const wchar_t* text);
std::string WideToUtf8(const std::wstring& text);
// Empty text when the bytes do not convert.
std::wstring Utf8ToWide(const std::string& text);
// UTF-16 text on the C heap (free()), ending in 0; code page 0 means UTF-8
// with the ANSI code page as the fallback when UTF-8 gives no characters.
// `length` -1 reads up to the first zero byte. Null only for no input.
wchar_t* DecodeToWide(unsigned code_page, const char* bytes, int length, int* out_length);
// The same as a string.
std::wstring DecodeBytesToWide(const char* bytes, size_t length);

// Seconds since 1970 (UTC); 0 when the system cannot say.
uint32_t GetUnixTime();
// "yyyy-MM-dd HH:mm:ss.mmm" of the calendar time, in the user's locale's digits.
std::string FormatTimestamp(const SYSTEMTIME& time);

// Writes the file whole: a new path directly, an existing one through a
// ".new" file that replaces it. False on any failure, the old file kept.
bool SaveFileAtomically(const wchar_t* path, const void* data, size_t size);

// The account name of the calling thread's user; empty on failure.
std::wstring GetCurrentUserName();
// Locale information (LOCALE_SISO639LANGNAME, ...) of the user's first
// preferred UI language; empty on failure.
std::wstring GetPreferredUILanguageInfo(LCTYPE kind);

// Looks up the system functions these libraries bind late; false when one
// is missing.
bool ResolveSystemFunctions();
// RtlTimeToSecondsSince1970 of a FILETIME value; false when the function is
// missing or the time has no 32-bit seconds value.
bool TimeToSecondsSince1970(const LARGE_INTEGER& time, uint32_t* seconds);

}  // namespace shell

#endif  // _WIN32
