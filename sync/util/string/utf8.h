// UTF-8 checks, decoding and repair of texts cut in the middle of a character,
// plus the conversion hook for texts that arrive in another encoding.
// Pure functions over their arguments: safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// Sequence length announced by a lead byte: 1 for ASCII, 2..6 for the lead
// forms 110xxxxx..1111110x, 0 for continuation bytes and 0xFE/0xFF. This only
// classifies bytes; decoding and validation accept at most four-byte forms.
int Utf8SequenceLength(uint8_t lead);
// 1 for ASCII, else the number of leading one bits.
int Utf8LeadLength(uint8_t byte);
bool IsNotUtf8Continuation(uint8_t byte);

// Decodes exactly n bytes into *out. False when the lead byte does not announce
// n bytes, a following byte is not a continuation byte, n is above 4, the form
// is overlong (a shorter form exists) or the value lies beyond U+10FFFF. Overlong
// forms are refused because they would let an encoded '/' or '.' slip past
// path checks that look at the plain byte. *out holds the bits gathered so far.
bool Utf8DecodeSequence(const uint8_t* bytes, int n, uint32_t* out);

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

bool IsSurrogateD800(uint32_t value);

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
