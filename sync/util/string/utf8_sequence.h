// The byte-level UTF-8 steps that need nothing of the platform: the lead
// byte's announced length, continuation bytes and the decoding of one
// sequence. Both the program and the Windows shell libraries build this file.
// Pure functions: safe on any thread.
#pragma once

#include <cstdint>

// Sequence length announced by a lead byte: 1 for ASCII, 2..6 for the lead
// forms 110xxxxx..1111110x, 0 for continuation bytes and 0xFE/0xFF. This only
// classifies bytes; decoding and validation accept at most four-byte forms.
int Utf8SequenceLength(uint8_t lead);
bool IsNotUtf8Continuation(uint8_t byte);

// Decodes exactly n bytes into *out. False when the lead byte does not announce
// n bytes, a following byte is not a continuation byte, n is above 4, the form
// is overlong (a shorter form exists) or the value lies beyond U+10FFFF. Overlong
// forms are refused because they would let an encoded '/' or '.' slip past
// path checks that look at the plain byte. *out holds the bits gathered so far.
bool Utf8DecodeSequence(const uint8_t* bytes, int n, uint32_t* out);

bool IsSurrogateD800(uint32_t value);
