// UTF-8 checks, decoding and repair of texts cut in the middle of a character,
// plus the conversion hook for texts that arrive in another encoding.
// Pure functions over their arguments: safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "sync/util/string/utf8_sequence.h"

// 1 for ASCII, else the number of leading one bits.
int Utf8LeadLength(uint8_t byte);

// True when the NUL-terminated text is well-formed UTF-8 of at most four-byte
// forms, without overlong forms, surrogates or values above U+10FFFE. A null
// text is not valid.
bool IsValidUtf8(const char* text);

// Copies the text; *invalid (when given) is 0 for valid UTF-8, -1 otherwise.
std::string Utf8CheckCopy(const char* text, int* invalid = nullptr);
std::string Utf8CheckCopy(const std::string& text, int* invalid = nullptr);

// {bytes of an incomplete last sequence (0 when complete), bytes missing from it}.
std::pair<size_t, size_t> Utf8IncompleteTail(const std::string& text);
// Removes an incomplete last sequence in place.
void Utf8DropIncompleteTail(std::string& text);

// Platform texts are UTF-8 on this system.
const char* TStrAsUtf8(const char* text);
char* TStrDupUtf8(const char* text);

// Texts from an outside encoding become UTF-8. Every input here is already
// UTF-8 and is copied. *failed (when given) is cleared.
char* DecodeEncodedString(const char* source, bool* failed = nullptr);
void DecodeEncodedString(const char* source, std::string* out, bool* failed = nullptr);
std::string DecodeEncodedString(const std::string& source, bool* failed = nullptr);
// calloc'd copy of the counted text (length -1: up to the NUL); encodings
// other than 0 and 1 are a caller error but copied all the same.
char* DecodeEncodedStringN(int encoding, const char* text, int length, int* out_length = nullptr);

// Three-way case-insensitive comparison over all of Unicode; falls back to
// strcmp when either text is not valid UTF-8.
int CompareUtf8NoCase(const char* a, const char* b);
