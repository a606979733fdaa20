// Names that arrive from peers, links and cloud listings made usable as local
// file names: they must not be "." or "..", must not hold '/', and must fit
// the length a volume allows for one name. Pure functions: safe on any thread.
#pragma once

#include <cstddef>
#include <string>

// The longest name LimitFileNameLength leaves, in UTF-16 units and, because
// this platform's file systems count a name in bytes (255 at most), also in
// UTF-8 bytes. The ten spare bytes leave room for a " (n)" suffix that
// callers add to find a free name.
constexpr size_t kMaxFileNameLength = 245;
// The most bytes a Linux file system takes for one name.
constexpr size_t kMaxFileNameBytes = 255;

// False for ".", ".." and any name holding '/'; true otherwise (an empty
// name included).
bool IsValidFileName(const std::string& name);

// False when the name is too long for a volume of this platform (more than
// kMaxFileNameBytes bytes); callers then shorten it with LimitFileNameLength.
bool IsFileNameLengthValid(const std::string& name);

// The name shortened to kMaxFileNameLength UTF-16 units and bytes, keeping
// its extension where it can; never cuts inside a character.
std::string LimitFileNameLength(const std::string& name);

// The name unchanged when its UTF-8 or its UTF-16 length is not above the
// limit; otherwise cut to `limit` UTF-16 units. An extension (the text from
// the last '.', in bytes; 0: taken from the name) up to a third of the limit
// is kept whole after the cut base; a longer one is cut too, after the base
// was cut to two thirds of the limit. A name that is not valid UTF-8 comes
// back unchanged. An extension length above the name's is a caller error
// (soft assertion) and counts as the whole name.
std::string TruncateFileName(const std::string& name, size_t limit, size_t extension_length);

// In place: every '.' and ' ' at the end of the name becomes '_'.
void ReplaceTrailingDotsAndSpaces(std::string* name);
