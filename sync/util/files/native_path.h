// The form a path takes at a system call. Paths travel through the system as
// precomposed UTF-8; file systems that store names decomposed need them
// converted at every call and converted back when names are read. Linux file
// systems keep names as given, so both directions hand the text back unchanged.
// Pure functions: safe on any thread.
#pragma once

#include <string>

// The path as the file system stores it.
inline const std::string& ToNativePath(const std::string& path) {
    return path;
}

// A name or path read from the file system, in the system's form; empty when
// it cannot be converted.
inline std::string FromNativePath(const std::string& path) {
    return path;
}
inline std::string FromNativePath(const char* path) {
    return path ? std::string(path) : std::string();
}
