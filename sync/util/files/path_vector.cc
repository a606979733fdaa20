/*
 * Cuts text into components once and rebuilds paths from them by joining. Each text constructor
 * and Parse ends up in AppendPieces, which drops separators, so a leading one survives only as the
 * absolute flag, and ToString puts it back. PathVector::Parse takes a separate route for cloud
 * locations, while WebPathVector splits all text alike.
 */
#include "sync/util/files/path_vector.h"

#include <cstring>

#include "sync/util/files/cloud_path.h"

namespace {

// One pass over the text up to its first zero byte; empty pieces are dropped.
void AppendPieces(std::vector<std::string>* out, const std::string& text, char separator) {
    const char* begin = text.c_str();
    const char* end = begin + strlen(begin);
    const char* piece = begin;
    // The loop includes the terminator so that the last piece is emitted too: "a//b" gives "a" at
    // index 1, nothing at 2, and "b" at the end.
    for (const char* p = begin; p <= end; ++p) {
        if (p != end && *p != separator) continue;
        if (p > piece) out->emplace_back(piece, p);
        piece = p + 1;
    }
}

}  // namespace

TokenVector::TokenVector(const std::string& text, char separator) : separator_(separator) {
    AppendPieces(this, text, separator_);
}

TokenVector::TokenVector(const std::vector<std::string>& components, char separator)
    : std::vector<std::string>(components), separator_(separator) {}

void TokenVector::Parse(const std::string& text) {
    clear();
    AppendPieces(this, text, separator_);
}

std::string TokenVector::Join(char separator, size_t count) const {
    std::string result;
    result.reserve(256);
    // A count beyond the size is clamped, so with three components both 0 and 5 join all three.
    const size_t n = count == 0 || count > size() ? size() : count;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) result += separator;
        result += (*this)[i];
    }
    return result;
}

bool TokenVector::TokensEqual(const TokenVector& other) const {
    return separator_ == other.separator_ &&
           static_cast<const std::vector<std::string>&>(*this) == other;
}

PathVector::PathVector(const std::string& text, char separator)
    : TokenVector(separator != 0 ? separator : '/') {
    // The base constructor gets only the separator, because its own splitting would cut a cloud
    // location at every '/'.
    Parse(text);
}

PathVector::PathVector(const std::vector<std::string>& components, char separator)
    : TokenVector(components, separator != 0 ? separator : '/') {}

void PathVector::Parse(const std::string& text) {
    if (text.empty()) return;
    if (GetSeparator() == 0) SetSeparator('/');
    if (!IsCloudPath(text.c_str())) {
        absolute_ = text[0] == GetSeparator();
        TokenVector::Parse(text);
        return;
    }
    SetSeparator('/');
    CloudPath location(text);
    push_back(location.ToRootString());
    insert(end(), location.components.begin(), location.components.end());
}

bool PathVector::Equals(const PathVector& other) const {
    return absolute_ == other.absolute_ && TokensEqual(other);
}

std::string PathVector::ToString(size_t count) const {
    if (!absolute_) return Join(GetSeparator(), count);
    return GetSeparator() + Join(GetSeparator(), count);
}

std::string PathVector::GetParentPath() const {
    // Also keeps size() - 1 above 0, which ToString would take as "all": "/a" gives "", "/a/b"
    // gives "/a".
    if (size() < 2) return std::string();
    return ToString(size() - 1);
}

PathVector PathVector::GetParent() const {
    // end() - 1 is undefined on an empty vector.
    if (empty()) return PathVector(std::vector<std::string>(), GetSeparator());
    return PathVector(std::vector<std::string>(begin(), end() - 1), GetSeparator());
}

bool PathVector::IsAbsolute() const {
    if (empty()) return false;
    if (absolute_) return true;
    const std::string& first = front();
    // A copied component may be empty; first[0] then reads the terminator and doesn't match.
    return first[0] == '/' || IsCloudPath(first.c_str());
}

WebPathVector::WebPathVector(const std::string& text)
    : TokenVector(text, '/'), absolute_(!text.empty() && text[0] == '/') {}

std::string WebPathVector::ToString(size_t count) const {
    if (!absolute_) return Join('/', count);
    return '/' + Join('/', count);
}

std::string WebPathVector::GetParentPath() const {
    if (size() < 2) return std::string();
    return ToString(size() - 1);
}

bool WebPathVector::Equals(const WebPathVector& other) const {
    return absolute_ == other.absolute_ && TokensEqual(other);
}
