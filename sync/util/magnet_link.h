// Magnet links, the text form in which a folder is handed out by link:
// "magnet:?xt=urn:pnih:<hash>&dn=<name>&tr=<tracker>&ws=<web seed>&fl=<value>"
// with percent-encoded keys and values. Keys are matched as case-insensitive
// prefixes ("xt.1" counts as "xt").
//
// Pure functions on their arguments: safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct RawArray;

// Links whose text after "magnet:" is this long or longer are refused.
constexpr size_t kMagnetMaxLength = 250000;
// Bytes of the folder hash that "xt" carries.
constexpr size_t kMagnetHashSize = 20;

// Reads a link. An "xt" hash (40 hexadecimal digits or 32 Base32 characters)
// needs a hash buffer of at least 20 bytes; a "pt" hash (any even, non-zero
// number of hexadecimal digits) must fit into hash_size bytes, and its length
// in bytes goes to *out_hash_length. The display name and the "fl" value are
// heap texts the caller frees; trackers and web seeds are appended to the
// arrays as heap texts (char* elements, see FreeTextArray). Every out value is
// optional. True when the last hash read decoded; otherwise false with a null
// display name.
bool MagnetParse(const char* link, uint8_t* hash, size_t hash_size, char** out_name = nullptr,
                 char** out_fl = nullptr, RawArray* trackers = nullptr,
                 RawArray* web_seeds = nullptr, size_t* out_hash_length = nullptr);

// Writes the link of a 20-byte hash with its display name, then every tracker
// and web seed (arrays of char*, either may be null) while at least 2 bytes of
// the buffer remain. A buffer of 20 bytes or less receives the empty text. The
// result is NUL-terminated and cut to the buffer; returns its length.
size_t MagnetBuild(char* buffer, size_t size, const uint8_t* hash, const char* name,
                   const RawArray* trackers, const RawArray* web_seeds);

// Frees every heap text of an array of char* and empties the array.
void FreeTextArray(RawArray* texts);
