// Paths and lists held as their components: split once, then compared, walked
// and joined without reparsing.
//
// TokenVector is the general splitter (a text cut at one separator character,
// also used for ";"-separated protocol lists and "."-separated names).
// PathVector is a file-system path: a TokenVector with an absolute flag that
// also understands "cloud:" locations, whose first component is then the
// location's root text ("cloud://s3/account/bucket") and whose absolute flag
// stays clear. WebPathVector is the '/'-separated form of the web interface
// and the API.
//
// Empty pieces are dropped while splitting, so "//a//b/" and "/a/b" hold the
// same components; "." and ".." stay ordinary components (CanonicalPathVector
// resolves them). A text ends at an embedded zero byte, as a C string would.
// Nothing here touches the file system.
//
// Threads: value types; one owner at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class TokenVector : public std::vector<std::string> {
public:
    explicit TokenVector(char separator) : separator_(separator) {}
    TokenVector(const std::string& text, char separator);
    // The strings are copied as they are, empty ones included.
    TokenVector(const std::vector<std::string>& components, char separator);
    virtual ~TokenVector() = default;
    TokenVector(const TokenVector&) = default;
    TokenVector& operator=(const TokenVector&) = default;

    // Removes every component, then splits the text.
    virtual void Parse(const std::string& text);

    // The first `count` components (0: all) with `separator` between two.
    std::string Join(char separator, size_t count = 0) const;
    char GetSeparator() const { return separator_; }

protected:
    // Same separator and the same components, byte for byte.
    bool TokensEqual(const TokenVector& other) const;
    void SetSeparator(char separator) { separator_ = separator; }

private:
    char separator_;
};

class PathVector : public TokenVector {
public:
    PathVector() : TokenVector('/') {}
    // A separator of 0 stands for '/'.
    explicit PathVector(const std::string& text, char separator = '/');
    // The components are copied unchanged; the result is relative.
    PathVector(const std::vector<std::string>& components, char separator);
    ~PathVector() override = default;
    PathVector(const PathVector&) = default;
    PathVector& operator=(const PathVector&) = default;

    // An empty text changes nothing. A local path replaces the components
    // and sets the absolute flag from its first character; a cloud location
    // appends its root text and its components and leaves the flag alone.
    void Parse(const std::string& text) override;
    virtual bool IsCanonical() const { return false; }
    // Same absolute flag, separator and components (bytes, case-sensitive).
    virtual bool Equals(const PathVector& other) const;

    // The first `count` components (0: all), with a leading separator when
    // absolute.
    std::string ToString(size_t count = 0) const;
    // Empty with fewer than two components, else all but the last.
    std::string GetParentPath() const;
    // All but the last component, relative, same separator. An empty vector
    // gives an empty vector.
    PathVector GetParent() const;

    // The absolute flag, or a first component that is itself an absolute
    // path text (a cloud root).
    bool IsAbsolute() const;
    bool IsRoot() const { return absolute_ && empty(); }
    bool IsTopLevel() const { return absolute_ && size() == 1; }
    // This platform has neither UNC paths nor drive letters.
    bool IsUncPath() const { return false; }
    std::string GetDriveRoot() const { return std::string(); }

    bool IsAbsoluteFlag() const { return absolute_; }
    const std::vector<std::string>& GetComponents() const { return *this; }
    size_t GetCount() const { return size(); }
    bool IsEmpty() const { return empty(); }
    const std::string& GetAt(size_t index) const { return (*this)[index]; }

protected:
    void Clear() {
        clear();
        absolute_ = false;
    }

private:
    bool absolute_ = false;
};

class WebPathVector : public TokenVector {
public:
    WebPathVector() : TokenVector('/') {}
    explicit WebPathVector(const std::string& text);

    std::string ToString(size_t count = 0) const;
    std::string GetParentPath() const;
    bool Equals(const WebPathVector& other) const;
    bool IsAbsoluteFlag() const { return absolute_; }

private:
    bool absolute_ = false;
};
