// Parsing of integers, booleans, "m:s" durations and packed versions from
// texts. Pure functions: safe on any thread; none of them aborts on bad input.
#pragma once

#include <cstdint>
#include <string>

// Results of StrToInt64 / StrToUInt64.
enum : int {
    kStrToIntOk = 0,        // the whole text is a number; the value was stored
    kStrToIntTrailing = 1,  // a number followed by other text
    kStrToIntInvalid = 2,   // no number, or out of range
};

// Base 0 as in strtoll ("0x" hex, leading "0" octal, blanks and a sign allowed).
// The value is written only on kStrToIntOk.
int StrToInt64(const char* text, int64_t* out_value);
// Accepts a leading '-' as strtoull does (negated modulo 2^64).
int StrToUInt64(const char* text, uint64_t* out_value);
// Leading decimal number (strtoll base 10); 0 when there is none.
int64_t ParseLeadingInt64(const char* text);

// 1 for true, 0 for false, -1 for anything else: "true"/"false" in any case, or
// a run of '0' and '1' (with blanks) holding at most one '1' and no '0' after it.
int ParseBool(const std::string& text);
// "m:s", ":s" or "n" as seconds; -1 when malformed.
int64_t ParseMinutesSeconds(const std::string& text);
// "major.minor.build[.x[.y]]" (',' also separates) as major << 24 |
// minor << 16 | build; 0xFFFFFFFF when malformed.
uint32_t ParsePackedVersion(const std::string& text);
