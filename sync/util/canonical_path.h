// A path as an absolute component list free of "." and "..", so that two
// spellings of one location compare equal and one location can be tested as
// lying inside another. Purely textual: no file-system lookups, symbolic links
// stay as they are; relative texts are taken against the current directory.
//
// Threads: a value type; one owner at a time.
#pragma once

#include <string>

#include "sync/util/files/path_vector.h"

class CanonicalPathVector : public PathVector {
public:
    CanonicalPathVector() = default;
    explicit CanonicalPathVector(const std::string& text);
    explicit CanonicalPathVector(const PathVector& other);

    // Empty for an empty text or when the current directory is unknown.
    void Parse(const std::string& text) override;
    bool IsCanonical() const override { return true; }
    // A vector that is not canonical is made canonical before comparing.
    bool Equals(const PathVector& other) const override;

    // Strictly inside: fewer components and each one equal at its place. An
    // empty vector is an ancestor of every non-empty one; none of itself.
    bool IsAncestorOf(const CanonicalPathVector& other) const;
};
