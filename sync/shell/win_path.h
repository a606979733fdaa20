// Windows paths as the shell libraries split them: a path's root is its first
// component (a drive such as C:, a long-path drive root such as \\?\C:, the
// long-path UNC root \\?\UNC, or a single backslash for \\server\share), the
// other components follow; empty pieces are dropped. Pure text work, so the
// program's Linux build carries and tests it too.
//
// Threads: values; no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace shell {

// Components split at one separator character, empty pieces dropped.
class TokenVector {
public:
    explicit TokenVector(wchar_t separator) : separator_(separator) {}

    void Parse(const std::wstring& text);
    void Split(const std::wstring& text);

    const std::vector<std::wstring>& Components() const { return components_; }
    size_t Size() const { return components_.size(); }
    const std::wstring& At(size_t index) const { return components_[index]; }
    wchar_t Separator() const { return separator_; }

protected:
    std::vector<std::wstring> components_;
    wchar_t separator_;
};

class PathVector : public TokenVector {
public:
    // Separator 0 chooses: a slash when the text holds one, else a backslash.
    explicit PathVector(const std::wstring& text, wchar_t separator = 0);

    void Parse(const std::wstring& text);
    // The first `count` components (all for 0) joined with `separator`; a UNC
    // path's single-backslash root gives back its two leading backslashes.
    std::wstring ToString(wchar_t separator, size_t count = 0) const;
    bool Equals(const PathVector& other) const;
    bool IsUncPath() const;
    // C: for C:\x and \\?\C:\x, \\server\share for a UNC path; empty for a
    // relative path or a UNC path without a share.
    std::wstring GetVolumeRoot() const;
};

bool IsCloudPath(const std::wstring& text);
// The text after the last backslash or slash; the whole text when none.
std::wstring PathGetFileName(const std::wstring& path);
// The non-empty parts joined with the separator.
std::wstring JoinPath(const std::wstring& first, const std::wstring& second,
                      wchar_t separator = L'\\');

}  // namespace shell
