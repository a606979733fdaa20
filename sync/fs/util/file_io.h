// Whole-file reads and writes of the file layer. Safe on any thread; two
// writers of the same path must be serialised by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The whole file as a malloc'd buffer with a NUL after the data; the caller
// frees it. *out_size gets the byte count (0 on failure). A non-zero limit
// refuses larger files (errno EFBIG). Null on failure with errno set; an empty
// file gives a buffer of size 0.
char* ReadWholeFile(const char* path, size_t* out_size, size_t limit = 0);

// Removes the file and creates it anew (permissions 0600 less the umask), then
// writes the whole buffer. False on any failure, including a short write.
bool WriteFileAll(const char* path, const void* data, int32_t length);

// The spelling folders keep their paths in: absolute, links resolved where the
// path exists, without "." and ".." and without a trailing '/'. Cloud paths
// come back unchanged.
std::string NormalizePath(const std::string& path);

// A directory is at the path (the path itself, not a link's target). Cloud
// paths count as existing directories: they are checked when first used.
bool DirectoryExists(const std::string& path);
// Removes the directory with everything below it, depth first; links are
// removed, never followed.
void DeleteDirectoryTree(const std::string& path);
