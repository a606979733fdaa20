/*
 * Duplicates, compares and cuts wide texts, and converts between wide and multibyte text. Cutting
 * is handed to the templates in text_cut.h, while heap copies get their memory from AllocWide.
 * Both conversions run twice, first to measure and then to write, and reset the source pointer and
 * shift state in between. Their results depend on the C locale, which must not change between the
 * two passes.
 */
#include "sync/util/string/wide_string.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/util/string/text_cut.h"

namespace {

inline wchar_t FoldWide(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? c + 32 : c;
}

// Not a plain sign: 'c' against 'A' gives 2, while 'A' against 'c' gives -1.
int CompareFolded(wchar_t a, wchar_t b) {
    a = FoldWide(a);
    b = FoldWide(b);
    if (a < b) return -1;
    return static_cast<int>(a - b);
}

wchar_t* AllocWide(size_t n) {
    // Keeps (n + 1) * sizeof(wchar_t) from wrapping around to a block that is too small.
    if (n >= SIZE_MAX / sizeof(wchar_t)) return nullptr;
    return static_cast<wchar_t*>(malloc((n + 1) * sizeof(wchar_t)));
}

}  // namespace

wchar_t* WcsNDup(const wchar_t* source, size_t n) {
    if (source == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        return nullptr;
    }
    wchar_t* copy = AllocWide(n);
    if (copy == nullptr) return nullptr;
    // Does not stop at a NUL, so the source must have n readable characters.
    memcpy(copy, source, n * sizeof(wchar_t));
    copy[n] = 0;
    return copy;
}

wchar_t* WcsDup(const wchar_t* text) {
    return text ? WcsNDup(text, wcslen(text)) : nullptr;
}

size_t WcsNLen(const wchar_t* text, size_t n) {
    size_t i = 0;
    while (i < n && text[i]) ++i;
    return i;
}

size_t WcsLen(const wchar_t* text) {
    return wcslen(text);
}

int WcsICmp(const wchar_t* a, const wchar_t* b) {
    for (;; ++a, ++b) {
        int d = CompareFolded(*a, *b);
        // With no difference, a NUL in a means b ends here too, so neither text is read past its
        // end.
        if (d != 0 || *a == 0) return d;
    }
}

int WcsNICmp(const wchar_t* a, const wchar_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        int d = CompareFolded(a[i], b[i]);
        if (d != 0 || a[i] == 0) return d;
    }
    return 0;
}

wchar_t* WcsCutLine(wchar_t* text) {
    return text_cut::CutLine(text);
}

wchar_t* WcsSep(wchar_t** cursor, wchar_t delimiter) {
    return text_cut::Sep(cursor, delimiter);
}

void WcsReplaceChar(wchar_t* text, wchar_t from, wchar_t to) {
    text_cut::ReplaceChar(text, from, to);
}

wchar_t* MultibyteToWideDup(const char* text) {
    if (text == nullptr) return nullptr;
    mbstate_t state{};
    const char* src = text;
    size_t n = mbsrtowcs(nullptr, &src, 0, &state);
    // An invalid sequence gives an allocated empty text, so the caller can tell it from null
    // input, which gives null.
    if (n == static_cast<size_t>(-1)) {
        wchar_t* empty = AllocWide(0);
        if (empty) empty[0] = 0;
        return empty;
    }
    wchar_t* out = AllocWide(n);
    if (out == nullptr) return nullptr;
    state = mbstate_t{};
    src = text;
    mbsrtowcs(out, &src, n + 1, &state);
    out[n] = 0;
    return out;
}

wchar_t WideToAsciiFallback(wchar_t c) {
    // The lower bound matters where wchar_t is signed. Code 126 is kept, while 127 and 233 both
    // become '?'.
    if (c >= 0 && c < 127) return c;
    if (c == 181) return L'u';
    return L'?';
}

char* WideToMultibyteDup(const wchar_t* text) {
    if (text == nullptr) return nullptr;
    mbstate_t state{};
    const wchar_t* src = text;
    wchar_t* fallback = nullptr;
    size_t n = wcsrtombs(nullptr, &src, 0, &state);
    if (n == static_cast<size_t>(-1)) {
        // Only an unencodable character leads to the fallback; other errors give null.
        if (errno != EILSEQ) return nullptr;
        fallback = WcsDup(text);
        if (fallback == nullptr) return nullptr;
        // Works on a private copy, leaving the caller's text alone. It covers the whole text, so
        // once one character fails, encodable characters outside ASCII are replaced as well.
        for (wchar_t* p = fallback; *p; ++p) *p = WideToAsciiFallback(*p);
        text = fallback;
        state = mbstate_t{};
        src = text;
        n = wcsrtombs(nullptr, &src, 0, &state);
        if (n == static_cast<size_t>(-1)) {
            free(fallback);
            return nullptr;
        }
    }
    char* out = static_cast<char*>(malloc(n + 1));
    if (out != nullptr) {
        state = mbstate_t{};
        src = text;
        size_t written = wcsrtombs(out, &src, n + 1, &state);
        SOFT_ASSERT(written == n);
        out[n] = 0;
    }
    // Freed only now because text may point into it during the second pass; it is null when no
    // fallback was needed.
    free(fallback);
    return out;
}
