// Unicode forms of names and paths. A name can be spelled on disk in more
// than one Unicode form (precomposed "é" or "e" and a combining accent); the
// folder tree keeps one form so that devices agree on a name, while the disk
// keeps its own spelling.
//
// Pure functions: safe on any thread.
#pragma once

#include <string>

// The UTF-8 text in its precomposed canonical form (NFC). Text that is not
// valid UTF-8 comes back unchanged: a name is never lost or altered on a
// guess.
std::string ToPrecomposedForm(const std::string& text);
