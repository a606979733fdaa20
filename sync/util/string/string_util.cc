/*
 * Copies, compares, searches, cuts and rewrites texts, both C strings and std::string. Heap copies
 * come from malloc or strdup, so their owner releases them with free. The slot functions treat a
 * char* variable as the owner of its text: they settle the new value first and free the old one
 * last. Many functions accept a null text and answer with null, false or an empty result, while
 * others also log a failed assertion. Pattern lists build on StrChrNul, and the trimming helpers
 * on TrimChars.
 */
#include "sync/util/string/string_util.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/util/string/text_cut.h"

namespace {

// Folds only A to Z, whatever the locale; bytes of UTF-8 sequences are compared unchanged.
inline int FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

inline bool SameNoCase(char a, char b) {
    return FoldAscii(static_cast<unsigned char>(a)) == FoldAscii(static_cast<unsigned char>(b));
}

bool EqualsNoCase(const char* a, const char* b) {
    // The end of b needs no test of its own: its NUL differs from any nonzero *a, which stops the
    // loop.
    while (*a && SameNoCase(*a, *b)) {
        ++a;
        ++b;
    }
    return *a == 0 && *b == 0;
}

}  // namespace

// ---- Duplicates and copies ----

char* StrDup(const char* text) {
    return text ? strdup(text) : nullptr;
}

char* StrDupLen(const char* text, size_t* out_length) {
    // Cleared first so that a null text or a failed allocation leaves the length at 0.
    if (out_length) *out_length = 0;
    if (text == nullptr) return nullptr;
    size_t n = strlen(text);
    char* copy = StrNDup(text, n);
    if (copy && out_length) *out_length = n;
    return copy;
}

char* StrNDup(const char* source, size_t n) {
    if (source == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        return nullptr;
    }
    // n + 1 would wrap to 0 here and allocate too little for the copy.
    if (n == SIZE_MAX) return nullptr;
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr) return nullptr;
    // Copies exactly n bytes, embedded NULs included, so the source must have n readable bytes
    // even if its text ends sooner.
    memcpy(copy, source, n);
    copy[n] = 0;
    return copy;
}

char* StrCopyChecked(char* buffer, size_t size, const char* text) {
    if (buffer == nullptr || size == 0) {
        LogAssertFailed(__FILE__, __LINE__);
        return buffer;
    }
    if (text == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        text = "";
    }
    size_t n = strlen(text);
    // A text that does not fit is cut and logged: "abcdef" into 4 bytes becomes "abc". The result
    // points at the NUL, so a caller can append from there.
    if (size <= n) {
        LogAssertFailed(__FILE__, __LINE__);
        n = size - 1;
    }
    memcpy(buffer, text, n);
    buffer[n] = 0;
    return buffer + n;
}

char* StpCopy(char* destination, const char* text) {
    return stpcpy(destination, text);
}

// The destination needs room for n + 1 bytes.
void MemCopyTerminated(char* destination, const void* source, size_t n) {
    memcpy(destination, source, n);
    destination[n] = 0;
}

std::string StringFromChars(const char* bytes, size_t length) {
    return bytes ? std::string(bytes, length) : std::string();
}

char* DoubleAmpersands(const char* text) {
    if (text == nullptr) return nullptr;
    size_t n = strlen(text);
    // Each '&' adds one byte: "a&b" counts 3 + 1 = 4, and the allocation adds the NUL for 5.
    for (const char* p = text; *p; ++p) n += (*p == '&');
    char* out = static_cast<char*>(malloc(n + 1));
    if (out == nullptr) return nullptr;
    char* q = out;
    for (const char* p = text; *p; ++p) {
        *q++ = *p;
        if (*p == '&') *q++ = '&';
    }
    *q = 0;
    return out;
}

// ---- Slots ----

void StrAssignDup(char** slot, const char* text) {
    char* old = *slot;
    // Assigning a slot its own pointer is logged and handled as a null text, which leaves an empty
    // text in the slot.
    if (text != nullptr && text == old) {
        LogAssertFailed(__FILE__, __LINE__);
        text = nullptr;
    }
    *slot = StrDup(text ? text : "");
    // Freed only after the copy is made, so text may point into the middle of the old value.
    free(old);
}

void StrAssignDupOrNull(char** slot, const char* text) {
    char* old = *slot;
    if (text != nullptr && text == old) {
        LogAssertFailed(__FILE__, __LINE__);
        text = nullptr;
    }
    *slot = (text && *text) ? StrDup(text) : nullptr;
    free(old);
}

void StrAssignDupString(char** slot, const std::string& text) {
    char* old = *slot;
    *slot = StrDup(text.c_str());
    free(old);
}

void StrAssignDupStdString(char** slot, const std::string& text) {
    // Unlike StrAssignDupString, an empty text is stored as null instead of as an allocated "".
    char* old = *slot;
    *slot = text.empty() ? nullptr : StrDup(text.c_str());
    free(old);
}

void StrAssignOwned(char** slot, char* text) {
    char* old = *slot;
    // The slot would keep this very pointer while the free below releases it, so it is dropped and
    // replaced by a new empty text.
    if (text != nullptr && text == old) {
        LogAssertFailed(__FILE__, __LINE__);
        text = nullptr;
    }
    *slot = text ? text : StrDup("");
    free(old);
}

void StrAssignOwnedOrNull(char** slot, char* text) {
    char* old = *slot;
    if (text != nullptr && text == old) {
        LogAssertFailed(__FILE__, __LINE__);
        text = nullptr;
    }
    // The function owns text, so an empty one must be freed here before null takes its place.
    if (text && *text == 0) {
        free(text);
        text = nullptr;
    }
    *slot = text;
    free(old);
}

void FreeAndClear(char** slot) {
    free(*slot);
    *slot = nullptr;
}

// ---- Comparison and search ----

bool StrStartsWith(const char* text, const char* prefix) {
    if (text == nullptr || prefix == nullptr) return false;
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool StrStartsWithNoCase(const char* text, const char* prefix) {
    if (text == nullptr || prefix == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        return false;
    }
    for (; *prefix; ++prefix, ++text) {
        if (*text == 0 || !SameNoCase(*text, *prefix)) return false;
    }
    return true;
}

bool StrEndsWith(const char* text, const char* suffix) {
    if (text == nullptr || suffix == nullptr) return false;
    size_t n = strlen(text), m = strlen(suffix);
    return m <= n && memcmp(text + n - m, suffix, m) == 0;
}

bool StrEndsWithNoCase(const char* text, const char* suffix) {
    if (text == nullptr || suffix == nullptr) return false;
    size_t n = strlen(text), m = strlen(suffix);
    return m <= n && strncasecmp(text + n - m, suffix, m) == 0;
}

int StrCmpCounted(const char* a, const char* b, size_t n) {
    int r = strncmp(a, b, n);
    if (r != 0) return r;
    // The first n characters agree, so a is greater only if it goes on past them: "abcd" against
    // "abc" with n = 3 gives 1. If both end before n, the result is 0.
    return strnlen(a, n + 1) > n ? 1 : 0;
}

const char* SkipPrefixNoCase(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return nullptr;
    if (!SameNoCase(*a, *b)) return nullptr;
    // Stops at the first difference and does not demand that all of b was matched: "Foobar" with
    // "foX" returns "obar". Only a difference in the very first character gives null.
    while (*a && *b && SameNoCase(*a, *b)) {
        ++a;
        ++b;
    }
    return a;
}

const char* StrIStr(const char* text, const char* needle) {
    if (needle == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        return nullptr;
    }
    // Tested before the needle, so an empty text gives null even for an empty needle.
    if (text == nullptr || *text == 0) return nullptr;
    if (*needle == 0) return text;
    for (; *text; ++text) {
        if (StrStartsWithNoCase(text, needle)) return text;
    }
    return nullptr;
}

const char* StrCaseStr(const char* text, const char* needle) {
    if (text == nullptr || needle == nullptr) return nullptr;
    size_t m = strlen(needle);
    // The position of the final NUL is compared too before giving up, so an empty needle is found
    // even in an empty text.
    for (const char* p = text;; ++p) {
        if (strncasecmp(p, needle, m) == 0) return p;
        if (*p == 0) return nullptr;
    }
}

const char* StrNStr(const char* text, const char* needle, size_t n) {
    if (text == nullptr || needle == nullptr) return nullptr;
    size_t m = strlen(needle);
    if (m == 0) return text;
    // Looks at no more than n bytes, so text needs no NUL within them.
    size_t len = strnlen(text, n);
    // Written as i + m <= len because len - m would wrap when the needle is longer than the text.
    for (size_t i = 0; i + m <= len; ++i) {
        if (memcmp(text + i, needle, m) == 0) return text + i;
    }
    return nullptr;
}

const char* StrRStr(const char* text, const char* needle) {
    if (text == nullptr || needle == nullptr) return nullptr;
    size_t n = strlen(text), m = strlen(needle);
    if (m > n) return nullptr;
    // Visits n - m down to 0 without the unsigned index wrapping: for "ab" in "abab" it starts at
    // 2 and matches there. An empty needle matches at the end of the text.
    for (size_t i = n - m + 1; i-- > 0;) {
        if (memcmp(text + i, needle, m) == 0) return text + i;
    }
    return nullptr;
}

const char* StrChrNul(const char* text, char c) {
    if (text == nullptr) return nullptr;
    while (*text && *text != c) ++text;
    return text;
}

const char* StrChrOr(const char* text, char c, const char* fallback) {
    const char* p = text ? strchr(text, c) : nullptr;
    // strchr finds the terminating NUL when c is 0; that case gets the fallback instead.
    return (p && c != 0) ? p : fallback;
}

// ---- Multi-strings ----

int MultiStringIndexOf(const char* multi, const char* text, bool case_sensitive) {
    if (multi == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        return -1;
    }
    if (text == nullptr) return -1;
    int index = 0;
    // A multi-string is a row of NUL-terminated texts closed by an empty one, such as
    // "ab\0cd\0\0"; strlen(p) + 1 steps over a text and its NUL. An empty text therefore cannot be
    // an entry.
    for (const char* p = multi; *p; p += strlen(p) + 1, ++index) {
        if (case_sensitive ? strcmp(p, text) == 0 : EqualsNoCase(p, text)) return index;
    }
    return -1;
}

int MultiStringCount(const char* multi) {
    if (multi == nullptr) return 0;
    int count = 0;
    for (const char* p = multi; *p; p += strlen(p) + 1) ++count;
    return count;
}

const char* MultiStringAt(const char* multi, int index) {
    if (multi == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        return nullptr;
    }
    if (index < 0) {
        LogAssertFailed(__FILE__, __LINE__);
        index = 0;
    }
    const char* p = multi;
    for (; *p && index > 0; --index) p += strlen(p) + 1;
    // Standing on the closing empty text means the index was past the last entry.
    return *p ? p : nullptr;
}

// ---- Pattern lists ----

namespace {

// Matches [p, end) against the whole text; on a mismatch the last '*' seen takes
// one more character.
bool MatchOnePattern(const char* p, const char* end, const char* t) {
    // star and star_text remember the latest '*' and where its run of text began. For "a*c" on
    // "abcc" the star first takes nothing, then "b", then "bc", after which the last "c" fits.
    // Going back to the latest star is enough, as an earlier one taking more could not help.
    const char* star = nullptr;
    const char* star_text = nullptr;
    while (*t) {
        // Tested before the literal comparison, so a '*' in the pattern acts as a wildcard even
        // where the text holds a '*' too.
        if (p < end && *p == '*') {
            if (p + 1 == end) return true;
            star = p++;
            star_text = t;
        } else if (p < end && (*p == '?' || SameNoCase(*p, *t))) {
            ++p;
            ++t;
        } else if (star) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < end && *p == '*') ++p;
    // Leftover stars match nothing, so "a**" still fits "a".
    return p == end;
}

}  // namespace

bool MatchPatternList(const char* patterns, const char* text) {
    if (patterns == nullptr || text == nullptr) return false;
    const char* p = patterns;
    for (;;) {
        // end is the '|' or the final NUL, so the last pattern needs no separator. An empty
        // pattern, as after the bar in "a|", matches only an empty text.
        const char* end = StrChrNul(p, '|');
        if (MatchOnePattern(p, end, text)) return true;
        if (*end == 0) return false;
        p = end + 1;
    }
}

// ---- Cutting and trimming ----

char* StrCutAt(char* text, char c) {
    if (text == nullptr) return nullptr;
    char* p = strchr(text, c);
    // strchr finds the NUL for c == 0, and p + 1 would then point past the text.
    if (p == nullptr || c == 0) return nullptr;
    *p = 0;
    return p + 1;
}

char* StrCutLine(char* text) {
    return text_cut::CutLine(text);
}

char* StrSep(char** cursor, char delimiter) {
    return text_cut::Sep(cursor, delimiter);
}

void StrReplaceChar(char* text, char from, char to) {
    text_cut::ReplaceChar(text, from, to);
}

bool IsBlankChar(int c) {
    return c == ' ' || c == '\t';
}

void SkipBlanks(const char** cursor) {
    while (IsBlankChar(**cursor)) ++*cursor;
}

void SkipBlanks(char** cursor) {
    while (IsBlankChar(**cursor)) ++*cursor;
}

std::string TrimChars(const std::string& text, const std::string& chars) {
    size_t first = text.find_first_not_of(chars);
    if (first == std::string::npos) return std::string();
    // Cannot fail, because first already found a character to keep. For "  ab " trimmed of blanks,
    // first is 2 and last is 3, giving 3 - 2 + 1 = 2 characters.
    size_t last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

std::string TrimWhitespace(const std::string& text) {
    return TrimChars(text, " \r\n\t");
}

// ---- Replacing ----

bool StringReplaceFirst(std::string& text, const std::string& search,
                        const std::string& replacement, size_t start, int64_t* out_position) {
    size_t pos = start > text.size() ? std::string::npos : text.find(search, start);
    if (out_position) *out_position = pos == std::string::npos ? -1 : static_cast<int64_t>(pos);
    if (pos == std::string::npos) return false;
    text.replace(pos, search.size(), replacement);
    return true;
}

std::string ReplaceMarkedSpans(std::string text, const std::string& start_marker,
                               const std::string& end_marker, const std::string& replacement) {
    // An empty start marker would be found at every position.
    if (start_marker.empty() || end_marker.empty()) {
        LogAssertFailed(__FILE__, __LINE__);
        return text;
    }
    size_t pos = 0;
    for (;;) {
        pos = text.find(start_marker, pos);
        if (pos == std::string::npos) break;
        size_t after = pos + start_marker.size();
        // A start marker with nothing after it stays in the text.
        if (after >= text.size()) break;
        size_t end = text.find(end_marker, after);
        // With no end marker left, the span runs to the end of the text.
        size_t span_end = end == std::string::npos ? text.size() : end + 1;
        text.replace(pos, span_end - pos, replacement);
        // Steps over the replacement, so a start marker inside it is not expanded again.
        pos += replacement.size();
    }
    return text;
}

std::string ExpandPercentTemplate(const char* templ, const TemplateEntry* table,
                                  size_t table_length) {
    std::string out;
    if (templ == nullptr) return out;
    for (const char* p = templ; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        char letter = p[1];
        if (letter == 0) break;  // a lone '%' at the end is dropped
        ++p;
        // Handled before the table, so an entry for '%' has no effect.
        if (letter == '%') {
            out += '%';
            continue;
        }
        const TemplateEntry* found = nullptr;
        for (size_t i = 0; table && i < table_length; ++i) {
            if (table[i].letter == letter) {
                found = &table[i];
                break;
            }
        }
        // A known letter with a null text expands to nothing, while an unknown one is kept with
        // its '%'. With duplicate letters the first entry wins.
        if (found) {
            if (found->text) out += found->text;
        } else {
            out += '%';
            out += letter;
        }
    }
    return out;
}

std::string XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the '&' of an entity just written is not escaped again.
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

std::string XmlEscape(const char* text) {
    if (text == nullptr) return std::string();
    return XmlEscape(std::string_view(text));
}

std::vector<std::string> SplitNonEmpty(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. "a,,b" gives "a" and "b", and a
    // text of separators alone gives no pieces.
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}
