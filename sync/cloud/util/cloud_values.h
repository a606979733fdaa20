// The values the cloud stores' replies carry in headers and XML elements:
// entity tags, the two time forms, decimal sizes. Every store's reply readers
// read them alike, so that an unreadable value means the same everywhere.
//
// Threads: pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace cloud_values {

// Every leading and trailing '"' removed.
std::string TrimmedETag(const std::string& text);
// The surrounding quotes removed when there are both and the text is at
// least 3 characters long.
std::string UnquotedETag(const std::string& text);
// "%FT%TZ" with an optional fraction; -1 when empty, not a time or of a
// year no service stamps (before 1900, after 2200).
int64_t IsoTime(const std::string& text, bool round_up);
// "%a, %d %b %Y %T %Z" in GMT; -1 when empty, not a time or of a year no
// service stamps.
int64_t HttpTime(const std::string& text);
// A decimal unsigned number; false (value unchanged) when it is not one.
bool UnsignedNumber(const std::string& text, uint64_t* value);

}  // namespace cloud_values
