// The zip archives problem reports write: one DEFLATE entry each, made
// owner-only, since they carry the user's text, logs and file names.
//
// Threads: any thread; no state.
#pragma once

#include <cstddef>
#include <string>

// One entry of the bytes at `level` (-1 the library's default). A failed
// archive is removed; false then.
bool WriteSingleEntryZip(const std::string& archive_path, const char* entry_name, const void* bytes,
                         size_t size, int level);
// One entry named after the source's last path component, read in slices so
// a large file never sits in memory whole. Only a regular file, not followed
// through a link; false otherwise or on any failure (the archive removed).
bool ZipFileInSlices(const std::string& source_path, const std::string& archive_path);
