// Where folders may live: the directory root, its policy ("all" allows the
// root and everything below it, "belowroot" only what lies strictly below)
// and the whitelist of directories (relative to the root, or absolute).
// Paths are compared after symbolic links are resolved, so a link inside the
// root cannot carry a folder out of it.
//
// Threads: requires external synchronisation (the manager's core lock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The absolute, clean form of a path with links followed in the part of it
// that exists; the components that do not exist yet are appended as written.
// Empty when no current directory is known for a relative path.
std::string ResolvePathThroughLinks(const std::string& path);

class DirectoryRoot {
public:
    enum Policy : int32_t { kAll = 0, kBelowRoot = 1 };
    // How a path is asked about: 0 a folder at the path, 1 a place to browse
    // (ancestors of allowed places are allowed too), 2 a new entry to be made
    // inside an existing directory below the root.
    enum Mode : int32_t { kFolder = 0, kBrowse = 1, kCreate = 2 };

    // A non-empty path that is not an existing directory is refused and
    // changes nothing; an empty path clears the root.
    bool SetRoot(const std::string& path);
    const std::string& GetRoot() const { return root_; }
    void SetPolicy(int32_t policy) { policy_ = policy; }
    int32_t GetPolicy() const { return policy_; }
    void SetWhitelist(std::vector<std::string> whitelist) { whitelist_ = std::move(whitelist); }

    // The root when one is set or when `root_only` asks for it, else "/".
    std::string GetDefaultFolderPath(bool root_only) const;
    // A relative path is taken from the root (or the working directory
    // without one); its canonical form goes to *canonical when given.
    bool IsPathAllowed(const std::string& path, int32_t mode, std::string* canonical) const;

private:
    bool AllowedByPolicy(const std::string& path, int32_t mode) const;

    std::string root_;
    int32_t policy_ = kAll;
    std::vector<std::string> whitelist_;
};
