// The one test every name a peer gives passes before it may name a place on
// this disk: the components of a received entry's path, and the children a
// peer lists while two trees are walked.
#pragma once

#include <string>

// A plain component of a path: not empty, not "." or "..", and without '/'
// or NUL (a text reader would take a name holding NUL for a shorter one).
inline bool IsPlainPeerName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}
