// The precomposed canonical form (NFC) of names and paths. A name typed or
// stored as decomposed characters (an "e" followed by a combining accent)
// must reach the tree in the one spelling every device compares with.
//
// Pure functions: safe on any thread.
#pragma once

#include <string>

// The UTF-8 text in NFC; text that is not valid UTF-8 comes back unchanged,
// byte for byte.
std::string ToPrecomposedUnicode(const std::string& text);
