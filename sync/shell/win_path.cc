/*
 * Splits Windows and cloud paths into a root and its components, and joins them back.
 * PathVector::Parse recognises the root by its prefix, stores it as component 0 and leaves the
 * rest to TokenVector::Split. IsUncPath, GetVolumeRoot and ToString rely on the exact root forms
 * stored there, so a change to one form must be made in all of them.
 */
#include "sync/shell/win_path.h"

namespace shell {
namespace {

constexpr wchar_t kLongPrefix[] = L"\\\\?\\";
constexpr wchar_t kLongUncPrefix[] = L"\\\\?\\UNC\\";

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
    return text.compare(0, std::char_traits<wchar_t>::length(prefix), prefix) == 0;
}

}  // namespace

// Parse starts afresh, while Split appends to what is already there; PathVector uses that to add
// components after a root.
void TokenVector::Parse(const std::wstring& text) {
    components_.clear();
    Split(text);
}

void TokenVector::Split(const std::wstring& text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator_, start);
        if (end == std::wstring::npos) end = text.size();
        // Adjacent, leading and trailing separators give empty pieces, which are skipped: "a//b/"
        // at a slash yields "a" and "b".
        if (end > start) components_.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

PathVector::PathVector(const std::wstring& text, wchar_t separator) : TokenVector(separator) {
    Parse(text);
}

void PathVector::Parse(const std::wstring& text) {
    if (text.empty()) return;
    if (separator_ == 0) separator_ = text.find(L'/') != std::wstring::npos ? L'/' : L'\\';
    if (IsCloudPath(text)) {
        // "cloud:/<type>/<account>/<container>/<path>": the root holds the
        // first three parts; a text with fewer keeps only "cloud:/".
        separator_ = L'/';
        TokenVector pieces(L'/');
        pieces.Split(text);
        std::wstring root = L"cloud:/";
        // The scheme counts as a piece, so a full root needs four; pieces from index 4 on become
        // ordinary components.
        if (pieces.Size() >= 4 && pieces.At(0) == L"cloud:") {
            for (size_t i = 1; i < 4; ++i) root += L"/" + pieces.At(i);
            components_.push_back(root);
            components_.insert(components_.end(), pieces.Components().begin() + 4,
                               pieces.Components().end());
        } else {
            components_.push_back(root);
        }
        return;
    }
    // This test must come before the plain UNC one, since both forms start with two backslashes.
    // The root is cut whole because Split would break it up: \\?\C:\x gives \\?\C: (6 characters)
    // and x; \\?\UNC\srv\data gives \\?\UNC (7), srv and data.
    if (text.size() > 5 && StartsWith(text, kLongPrefix)) {
        size_t root_length = 0;
        if (text[5] == L':') {
            root_length = 6;
        } else if (text.size() >= 10 && StartsWith(text, kLongUncPrefix)) {
            root_length = 7;
        } else {
            // \\?\Volume{...} and other device forms are not split.
            return;
        }
        components_.push_back(text.substr(0, root_length));
        if (text.size() > root_length + 1) Split(text.substr(root_length + 1));
        return;
    }
    if (text.size() > 2 && text[0] == L'\\' && text[1] == L'\\') {
        components_.push_back(L"\\");
        Split(text.substr(2));
        return;
    }
    Split(text);
}

std::wstring PathVector::ToString(wchar_t separator, size_t count) const {
    std::wstring out;
    out.reserve(256);
    const size_t n = count == 0 || count > components_.size() ? components_.size() : count;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += separator;
        out += components_[i];
    }
    return out;
}

// Case matters, and so does the separator: a/b and a\b are not equal.
bool PathVector::Equals(const PathVector& other) const {
    return separator_ == other.separator_ && components_ == other.components_;
}

bool PathVector::IsUncPath() const {
    if (components_.empty()) return false;
    const std::wstring& first = components_[0];
    // Seven characters leave out the prefix's last backslash, because Parse stores the root
    // without it.
    return first.compare(0, 7, kLongUncPrefix, 7) == 0 || first == L"\\";
}

std::wstring PathVector::GetVolumeRoot() const {
    if (components_.empty()) return {};
    const std::wstring& first = components_[0];
    if (!IsUncPath()) {
        if (StartsWith(first, kLongPrefix)) return first.substr(4);
        if (first.size() == 2) return first;
        return {};
    }
    // Component 0 is only the UNC marker, so server and share are components 1 and 2:
    // \\?\UNC\srv\data\x gives \\srv\data.
    if (components_.size() < 3) return {};
    return L"\\\\" + components_[1] + L"\\" + components_[2];
}

bool IsCloudPath(const std::wstring& text) {
    return StartsWith(text, L"cloud:");
}

// A path that ends in a separator gives an empty name.
std::wstring PathGetFileName(const std::wstring& path) {
    const size_t last = path.find_last_of(L"\\/");
    return last == std::wstring::npos ? path : path.substr(last + 1);
}

std::wstring JoinPath(const std::wstring& first, const std::wstring& second, wchar_t separator) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    return first + separator + second;
}

}  // namespace shell
