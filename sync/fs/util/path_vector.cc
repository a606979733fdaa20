/*
 * Splits a path into components once and joins them again on demand. Parse drops empty pieces and
 * remembers a leading separator only as a flag, which ToString turns back into text, so "//a//b/"
 * comes back as "/a/b".
 */
#include "sync/fs/util/path_vector.h"

#include <cstring>

PathVector::PathVector(const std::string& text, char separator)
    : separator_(separator != 0 ? separator : '/') {
    Parse(text);
}

void PathVector::Parse(const std::string& text) {
    if (text.empty()) return;
    // The text ends at an embedded zero byte, as a C string would.
    const char* begin = text.c_str();
    const char* end = begin + strlen(begin);
    if (begin == end) return;
    absolute_ = begin[0] == separator_;
    components_.clear();
    const char* piece = begin;
    // The loop runs on to the terminator itself, so the last piece is stored even without a
    // separator after it.
    for (const char* p = begin; p <= end; ++p) {
        if (p != end && *p != separator_) continue;
        if (p > piece) components_.emplace_back(piece, p);
        piece = p + 1;
    }
}

bool PathVector::Equals(const PathVector& other) const {
    return separator_ == other.separator_ && absolute_ == other.absolute_ &&
           components_ == other.components_;
}

std::string PathVector::ToString(size_t count) const {
    std::string result;
    result.reserve(256);
    // A count beyond the end means all components, as 0 does.
    size_t n = count == 0 || count > components_.size() ? components_.size() : count;
    if (absolute_) result += separator_;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) result += separator_;
        result += components_[i];
    }
    return result;
}
