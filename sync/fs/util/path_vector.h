// A file-system path held as its components: split once, then compared, walked
// and joined without reparsing. Empty pieces are dropped while splitting, so
// "//a//b/" and "/a/b" hold the same components; "." and ".." stay ordinary
// components here (CanonicalPathVector resolves them).
//
// Threads: a value type; one owner at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class PathVector {
public:
    PathVector() = default;
    explicit PathVector(const std::string& text, char separator = '/');
    virtual ~PathVector() = default;
    PathVector(const PathVector&) = default;
    PathVector& operator=(const PathVector&) = default;

    // An empty text changes nothing. Otherwise the components are replaced and
    // the absolute flag follows the text's first character.
    virtual void Parse(const std::string& text);
    virtual bool IsCanonical() const { return false; }
    // Same separator, absolute flag and components (bytes, case-sensitive).
    virtual bool Equals(const PathVector& other) const;

    // The first count components (0: all), joined with the separator, with a
    // leading separator when absolute.
    std::string ToString(size_t count = 0) const;

    bool IsAbsoluteFlag() const { return absolute_; }
    char GetSeparator() const { return separator_; }
    size_t GetCount() const { return components_.size(); }
    bool IsEmpty() const { return components_.empty(); }
    const std::string& GetAt(size_t index) const { return components_[index]; }
    const std::vector<std::string>& GetComponents() const { return components_; }

protected:
    void Clear() {
        components_.clear();
        absolute_ = false;
    }

private:
    std::vector<std::string> components_;
    bool absolute_ = false;
    char separator_ = '/';
};
