/*
 * Checks, repairs, copies and compares UTF-8 text on top of the byte-level decoder in
 * utf8_sequence. Validation and comparison both step through a text with DecodeAt, whose result 0
 * means no progress, so comparison validates both texts before it starts walking. Tail repair
 * works backwards from the end of a string and looks at its last few bytes only. Case folding uses
 * one shared locale object, created on first use, and so does not depend on the current C locale.
 */
#include "sync/util/string/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/util/string/string_util.h"

// Shifts the leading one bits out and counts them, so 0xE2 (11100010) gives 3. Unlike
// Utf8SequenceLength it does not reject any byte: the continuation byte 0x80 gives 1 and 0xFF
// gives 8.
int Utf8LeadLength(uint8_t byte) {
    if (byte < 0x80) return 1;
    int n = 0;
    while (byte & 0x80) {
        ++n;
        byte = static_cast<uint8_t>(byte << 1);
    }
    return n;
}

namespace {

// Decodes one sequence from a NUL-terminated text; returns its length or 0.
int DecodeAt(const uint8_t* p, uint32_t* out) {
    int n = Utf8SequenceLength(*p);
    // Five- and six-byte leads have a length in Utf8SequenceLength but are refused here.
    if (n == 0 || n > 4) return 0;
    for (int i = 1; i < n; ++i) {
        if (p[i] == 0) return 0;  // the sequence runs past the end of the text
    }
    return Utf8DecodeSequence(p, n, out) ? n : 0;
}

locale_t Utf8Locale() {
    // Initialised once, even with several threads, and kept for the life of the process. It stays
    // null if newlocale fails, and FoldCase then folds only A to Z.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

uint32_t FoldCase(uint32_t cp) {
    locale_t loc = Utf8Locale();
    if (loc != static_cast<locale_t>(nullptr)) {
        return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
}

}  // namespace

bool IsValidUtf8(const char* text) {
    if (text == nullptr) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    while (*p) {
        uint32_t cp = 0;
        int n = DecodeAt(p, &cp);
        if (n == 0) return false;
        // The decoder lets surrogates through, so they are refused here.
        if (cp > 0x10FFFE || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += n;
    }
    return true;
}

std::string Utf8CheckCopy(const char* text, int* invalid) {
    if (invalid) *invalid = IsValidUtf8(text) ? 0 : -1;
    return text ? std::string(text) : std::string();
}

std::string Utf8CheckCopy(const std::string& text, int* invalid) {
    // The check reads up to the first NUL, as for the C-string form.
    if (invalid) *invalid = IsValidUtf8(text.c_str()) ? 0 : -1;
    return text;
}

std::pair<size_t, size_t> Utf8IncompleteTail(const std::string& text) {
    size_t size = text.size();
    size_t trailing = 0;
    // A sequence is at most six bytes: look back over five continuation bytes.
    while (trailing < size && trailing < 5 &&
           !IsNotUtf8Continuation(static_cast<uint8_t>(text[size - 1 - trailing]))) {
        ++trailing;
    }
    if (trailing == size) return {0, 0};
    // The byte before the trailing continuation bytes should be the lead. For "a" E2 82, one
    // continuation byte is skipped, E2 announces 3 bytes and 2 are there, so the result is {2, 1}.
    int expected = Utf8SequenceLength(static_cast<uint8_t>(text[size - 1 - trailing]));
    size_t have = trailing + 1;
    if (expected <= 1 || static_cast<size_t>(expected) <= have) return {0, 0};
    return {have, static_cast<size_t>(expected) - have};
}

void Utf8DropIncompleteTail(std::string& text) {
    size_t incomplete = Utf8IncompleteTail(text).first;
    if (incomplete) text.resize(text.size() - incomplete);
}

const char* TStrAsUtf8(const char* text) {
    return text;
}

char* TStrDupUtf8(const char* text) {
    return StrDup(text);
}

char* DecodeEncodedString(const char* source, bool* failed) {
    if (failed) *failed = false;
    if (source == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        return nullptr;
    }
    return StrDup(source);
}

void DecodeEncodedString(const char* source, std::string* out, bool* failed) {
    if (failed) *failed = false;
    if (out == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        return;
    }
    if (source == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        out->clear();
        return;
    }
    out->assign(source);
}

std::string DecodeEncodedString(const std::string& source, bool* failed) {
    if (failed) *failed = false;
    return source;
}

char* DecodeEncodedStringN(int encoding, const char* text, int length, int* out_length) {
    if (out_length) *out_length = 0;
    if (text == nullptr) return nullptr;
    SOFT_ASSERT(encoding == 0 || encoding == 1);
    size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    char* copy = static_cast<char*>(calloc(n + 1, 1));
    if (copy == nullptr) return nullptr;
    // Copies by count, so NUL bytes inside the text are kept; the caller must have n readable
    // bytes. The extra zeroed byte from calloc ends the copy.
    memcpy(copy, text, n);
    if (out_length) *out_length = static_cast<int>(n);
    return copy;
}

int CompareUtf8NoCase(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    // On malformed input DecodeAt returns 0 and the loop below would stop advancing, so such texts
    // are compared bytewise.
    if (!IsValidUtf8(a) || !IsValidUtf8(b)) return strcmp(a, b);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
    const uint8_t* q = reinterpret_cast<const uint8_t*>(b);
    while (*p && *q) {
        uint32_t ca = 0, cb = 0;
        p += DecodeAt(p, &ca);
        q += DecodeAt(q, &cb);
        ca = FoldCase(ca);
        cb = FoldCase(cb);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    // All shared characters were equal, so the text with characters left over sorts after the
    // other.
    if (*p) return 1;
    if (*q) return -1;
    return 0;
}
