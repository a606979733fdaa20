// The system's text functions over UTF-8 byte strings: duplicates and copies,
// slots that own a heap text, comparisons and searches, multi-strings, in-place
// cutting and trimming, replacing, secret masking, templates, XML escaping and
// wildcard pattern lists. Number and value parsing is in string_parse.h, wide
// text in wide_string.h, UTF-8 in utf8.h; this header brings them all in.
//
// A heap text is a malloc'd NUL-terminated string that the receiver frees with
// free(). A slot is a char* variable that owns a heap text or null. Caller errors
// are reported as soft assertions and the function goes on with the stated
// result; nothing here ends the process. All functions work only on their
// arguments and are safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync/util/string/string_parse.h"
#include "sync/util/string/utf8.h"
#include "sync/util/string/wide_string.h"

// ---- Duplicates and copies ----
char* StrDup(const char* text);  // null gives null
char* StrDupLen(const char* text, size_t* out_length);
// First n bytes and a NUL; null source or failed allocation gives null.
char* StrNDup(const char* source, size_t n);
// Copies the text and a NUL into the buffer, cut to size - 1 bytes when it does
// not fit; returns the position of the NUL.
char* StrCopyChecked(char* buffer, size_t size, const char* text);
char* StpCopy(char* destination, const char* text);
void MemCopyTerminated(char* destination, const void* source, size_t n);
std::string StringFromChars(const char* bytes, size_t length);
// Every '&' written twice (menu texts); null gives null.
char* DoubleAmpersands(const char* text);

// ---- Slots (the old text is freed exactly once) ----
void StrAssignDup(char** slot, const char* text);
void StrAssignDupOrNull(char** slot, const char* text);
void StrAssignDupString(char** slot, const std::string& text);
void StrAssignDupStdString(char** slot, const std::string& text);
void StrAssignOwned(char** slot, char* text);
void StrAssignOwnedOrNull(char** slot, char* text);
void FreeAndClear(char** slot);

// ---- Comparison and search (ASCII case folding unless named) ----
bool StrStartsWith(const char* text, const char* prefix);
bool StrStartsWithNoCase(const char* text, const char* prefix);
bool StrEndsWith(const char* text, const char* suffix);
bool StrEndsWithNoCase(const char* text, const char* suffix);
// strncmp(a, b, n); when equal, 1 if a goes on after n characters, else 0.
int StrCmpCounted(const char* a, const char* b, size_t n);
// a advanced over the common case-insensitive prefix of a and b; null when the
// first characters already differ.
const char* SkipPrefixNoCase(const char* a, const char* b);
const char* StrIStr(const char* text, const char* needle);
const char* StrCaseStr(const char* text, const char* needle);
// First occurrence lying entirely within the first n characters.
const char* StrNStr(const char* text, const char* needle, size_t n);
const char* StrRStr(const char* text, const char* needle);
const char* StrChrNul(const char* text, char c);
const char* StrChrOr(const char* text, char c, const char* fallback);

// ---- Multi-strings: "one\0two\0\0" ----
int MultiStringIndexOf(const char* multi, const char* text, bool case_sensitive);
int MultiStringCount(const char* multi);
const char* MultiStringAt(const char* multi, int index);

// Patterns separated by '|' with '*' and '?', matched ASCII case-insensitively
// against the whole text.
bool MatchPatternList(const char* patterns, const char* text);

// ---- Cutting and trimming in place ----
char* StrCutAt(char* text, char c);
char* StrCutLine(char* text);
char* StrSep(char** cursor, char delimiter);
void StrReplaceChar(char* text, char from, char to);
bool IsBlankChar(int c);
void SkipBlanks(const char** cursor);
void SkipBlanks(char** cursor);

// Removes spaces, tabs, CR and LF at both ends in place; null gives null.
template <typename C>
C* trim(C* text) {
    if (text == nullptr) return nullptr;
    auto blank = [](C c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    C* start = text;
    while (*start && blank(*start)) ++start;
    C* end = start;
    while (*end) ++end;
    while (end > start && blank(end[-1])) --end;
    size_t n = static_cast<size_t>(end - start);
    for (size_t i = 0; i < n; ++i) text[i] = start[i];
    text[n] = 0;
    return text;
}

std::string TrimWhitespace(const std::string& text);
std::string TrimChars(const std::string& text, const std::string& chars);

// ---- Replacing ----
// Replaces the first occurrence at or after start; *out_position gets its
// position or -1.
bool StringReplaceFirst(std::string& text, const std::string& search,
                        const std::string& replacement, size_t start = 0,
                        int64_t* out_position = nullptr);
// Replaces each span from start_marker through the first character of the next
// end_marker (or to the end of the text) by the replacement. Used to mask
// secrets before a text is logged or reported.
std::string ReplaceMarkedSpans(std::string text, const std::string& start_marker,
                               const std::string& end_marker, const std::string& replacement);

struct TemplateEntry {
    char letter;
    const char* text;  // may be null: expands to nothing
};
// "%x" for a letter in the table gives its text, "%%" gives "%", other "%x"
// are copied, a final lone "%" is dropped.
std::string ExpandPercentTemplate(const char* templ, const TemplateEntry* table,
                                  size_t table_length);

// The text as character data or an attribute value: '&', '<', '>', '"' and
// '\'' written as entities. A null text gives "".
std::string XmlEscape(std::string_view text);
std::string XmlEscape(const char* text);

// The pieces between separators; empty pieces (from leading, trailing or
// repeated separators) are dropped.
std::vector<std::string> SplitNonEmpty(const std::string& text, char separator);
