// Small text helpers used around links and requests: bounded 32-bit integer
// parsing, hash texts, host suffixes, hash tags, exact multi-string lookup,
// command-line splitting and query strings. Pure functions on their
// arguments: safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// StrToInt64 of the text (any base prefix it accepts), clamped to
// -2^31 .. 2^32 - 1; the caller keeps the low 32 bits. A text that is not a
// whole number gives 0 and *ok false.
int32_t ParseInt32(const char* text, bool* ok = nullptr);
uint32_t ParseUInt32(const char* text, bool* ok = nullptr);

// The 40 upper-case hexadecimal digits of a 20-byte hash; returns the buffer.
char* HashToHex(char* buffer, size_t size, const uint8_t* hash);

// True when the text from its last '.' is ".com" or ".net" in any case.
bool HasComOrNetSuffix(const char* text);

// True when the last 2 bytes of the 20-byte record equal the first 2 bytes of
// the SHA-1 of its first 18 bytes.
bool HasValidHashTag(const uint8_t* record);

// Case-sensitive MultiStringIndexOf: the index of the text in "a\0b\0\0", or -1.
int MultiStringIndexOfExact(const char* text, const char* multi);

// Splits at spaces and tabs. An argument that begins with '"' runs to the next
// '"' not preceded by '\' (the quotes are dropped and every \" inside becomes
// a plain quote). Returns the number of arguments; *out_args is a new[] array
// of heap texts (null when there are none), freed with FreeStringArray.
int SplitCommandLine(const char* command_line, char*** out_args);
void FreeStringArray(char** args, int count);

struct QueryParameter {
    const char* format;  // applied to the value, e.g. "name=%U"
    const char* value;
};
enum : uint32_t {
    kQueryStartWithQuestionMark = 0x1,  // the first separator is '?', not '&'
    kQueryWriteNullValues = 0x4,        // parameters with a null value are written too
};
// Writes each parameter as a separator and its formatted value. Returns the
// characters written, or, when a parameter does not fit, the buffer size plus
// the characters of the parameters that did (the buffer then ends after them).
size_t BuildQueryString(char* buffer, size_t size, const QueryParameter* parameters, int count,
                        uint32_t flags);
