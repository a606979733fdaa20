// Wide-character (wchar_t, 32-bit) twins of the narrow text functions and the
// conversions between wide and multibyte text in the current C locale. Safe on
// any thread; the caller frees returned heap texts with free().
#pragma once

#include <cstddef>
#include <cwchar>

wchar_t* WcsNDup(const wchar_t* source, size_t n);
wchar_t* WcsDup(const wchar_t* text);
size_t WcsNLen(const wchar_t* text, size_t n);
size_t WcsLen(const wchar_t* text);
// Folds 'A'-'Z' only; a smaller folded character gives -1, otherwise the difference.
int WcsICmp(const wchar_t* a, const wchar_t* b);
int WcsNICmp(const wchar_t* a, const wchar_t* b, size_t n);

wchar_t* WcsCutLine(wchar_t* text);
wchar_t* WcsSep(wchar_t** cursor, wchar_t delimiter);
void WcsReplaceChar(wchar_t* text, wchar_t from, wchar_t to);

// mbsrtowcs copy; a text that does not convert gives an empty wide text.
wchar_t* MultibyteToWideDup(const char* text);
// wcsrtombs copy; characters the locale cannot encode are replaced through
// WideToAsciiFallback.
char* WideToMultibyteDup(const wchar_t* text);
wchar_t WideToAsciiFallback(wchar_t c);
