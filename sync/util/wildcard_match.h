// The wildcard matcher of the ignore lists and file filters: '?' matches any
// one byte, '*' any run of bytes (none included), every other byte only
// itself, case-sensitively; the pattern must cover the whole text.
// Pure function: safe on any thread.
#pragma once

#include <string>

bool WildcardMatch(const std::string& pattern, const std::string& text);
