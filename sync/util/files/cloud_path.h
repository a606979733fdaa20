// Folder locations in cloud storage: "cloud:/<type>/<account>/<container>/<path>".
// IsCloudPath is the cheap recognition test every path goes through first;
// CloudPath parses such a location into its parts and composes it back.
// Plain values and pure text functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

// True exactly when the text begins with "cloud:" (bytes, case-sensitive).
bool IsCloudPath(const char* path);

struct CloudPath {
    // The delimiter the directory listings hand to the services.
    static const char* const delimiterT;

    CloudPath() = default;
    // Never fails: a text that is no well-formed location leaves every member
    // empty.
    explicit CloudPath(const std::string& text);

    // Account and container set and a known provider type ("s3", "azure",
    // "af", "gs"; case-sensitive).
    bool IsValid() const;
    // "cloud:/" "/" type "/" account "/" container, empty members skipped.
    std::string ToRootString() const;
    // The root, then "/" and the path.
    std::string ToString() const;
    // The path exactly as given; the components are its non-empty pieces.
    void SetPath(const std::string& new_path);

    std::string type;
    std::string account;
    std::string container;
    std::string path;
    std::vector<std::string> components;
};

// The location `path` below the cloud folder `root`, as its components after
// the root's joined by "/" (empty for the root itself). Both are parsed, so
// the composed spelling ("cloud://s3/...") and the one a folder is given
// ("cloud:/s3/...") name one place. False when either is no valid location,
// they are in other stores or containers, `path` is not at or below `root`,
// or one of its components is "." or "..".
bool CloudPathBelow(const std::string& root, const std::string& path, std::string* relative);

// A copy without the trailing characters that belong to `set` (any of them,
// in any order and number).
std::string rtrim(const std::string& text, const std::string& set);
