/*
 * Text is made absolute before it is split, so that comparisons can go component by component.
 */
#include "sync/util/canonical_path.h"

#include <cstdlib>

#include "sync/util/file_kinds.h"

CanonicalPathVector::CanonicalPathVector(const std::string& text) {
    Parse(text);
}

CanonicalPathVector::CanonicalPathVector(const PathVector& other) {
    Parse(other.ToString());
}

void CanonicalPathVector::Parse(const std::string& text) {
    // Clearing first leaves an empty vector on both early returns.
    Clear();
    if (text.empty()) return;
    char* absolute = MakeAbsolutePath(text.c_str());
    if (!absolute) return;
    PathVector::Parse(absolute);
    free(absolute);
}

bool CanonicalPathVector::Equals(const PathVector& other) const {
    if (other.IsCanonical()) return PathVector::Equals(other);
    return PathVector::Equals(CanonicalPathVector(other));
}

bool CanonicalPathVector::IsAncestorOf(const CanonicalPathVector& other) const {
    // Equal counts fail here, so no path is its own ancestor, and GetAt(i) stays in range for
    // other. Whole components are compared: /a/b is not an ancestor of /a/bc.
    if (GetCount() >= other.GetCount()) return false;
    for (size_t i = 0; i < GetCount(); ++i) {
        if (GetAt(i) != other.GetAt(i)) return false;
    }
    return true;
}
