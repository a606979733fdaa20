// Small text functions shared by the HTTP server and client, the API, links, the
// network and file layers: URL decoding, space escaping, link recognition,
// IPv4/IPv6 address texts, hexadecimal to bytes, path cutting and joining,
// unique file names and header-style "key: value" texts. No shared state: safe
// from any thread (NextPathComponent's result lives in the calling thread's
// text slot).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// '+' becomes a space and "%xy" one byte; the two characters are not validated.
// A '%' with fewer than two characters after it stays. Returns the new length.
size_t UrlDecodeInPlace(char* text);
// The same on a copy, cut at the first NUL the decoding produced.
size_t UrlDecode(std::string& text);

// Malloc'd copy with every space written as "%20".
char* EscapeSpaces(const char* text, size_t* out_length);
std::string EscapeSpacesString(const std::string& text);

// The text itself when it starts with "http://", "https://" or "magnet:?"
// (case ignored), else null.
const char* IsWebLink(const char* text);
bool IsUdpLink(const char* text);

// `length` hex characters into length / 2 bytes. False for an odd length, for
// a text not exactly `length` long, and (strict) for a non-hex character, which
// otherwise counts as 0.
bool HexToBytes(uint8_t* out, const char* text, size_t length, bool strict);

void* MemDup(const void* bytes, size_t size);
// Platform text to a malloc'd UTF-8 copy; texts are UTF-8 here already.
// length (size_t)-1 means up to the NUL.
char* TStrToUtf8N(const char* text, size_t* out_length, size_t length);
char* Strfmt_AsprintfLen(size_t* out_length, const char* format, ...);

// a.b.c.d as a·2^24 + b·2^16 + c·2^8 + d with *ok true; 0xFFFFFFFF with *ok
// false on any error (that value is also 255.255.255.255, hence the flag).
uint32_t ParseIPv4(const char* text, bool* ok);
std::array<uint8_t, 16> ParseIPv6(const char* text, bool* ok);

// Paths with '/' as separator.
const char* PathGetFileName(const char* path);
// After the last '.' of the last component, or null.
const char* PathGetExtension(const char* path);
char* PathStripExtension(const char* path);
// Never shortens a path below 3 characters.
char* PathTrimTrailingSlashes(char* path);
// Cuts at the last '/'; a '/' among the first three characters stays ("/a"
// gives "/", "C:/x" gives "C:/").
char* PathCutLastComponent(char* path);
// The next component (thread slot text) and the cursor moved past the '/' run
// after it; null at the end. A leading '/' yields an empty first component.
const char* NextPathComponent(const char** cursor);

// GetCanonicalPath as a string; empty when it fails.
std::string GetCanonicalPathString(const std::string& path);
// PathJoin (an absolute name stands alone), then GetCanonicalPathString.
std::string JoinCanonicalPath(const std::string& base, const std::string& name);

// "<base>.<n>.<extension>" naming no existing regular file, n counting up from
// the Unix time plus 1. Malloc'd; null for a null base or extension.
char* MakeUniquePath(const char* base, const char* extension);

bool HasUtf8Bom(const char* text);

struct KeyValueField {
    const char* name;
    size_t offset;
};
using KeyValueSetter = void (*)(void* record, size_t offset, const char* value, size_t length);

// Fills fields of `record` from "key: value" lines. Without a setter a matched
// value is stored as a malloc'd text pointer at its offset. The text is
// changed only during the call.
void ParseKeyValueText(const KeyValueField* fields, int count, char* text, size_t length,
                       void* record, KeyValueSetter setter);
// Setter storing a byte: 1 for "true" (case ignored), else 0.
void SetBoolFieldFromText(void* record, size_t offset, const char* value, size_t length);
