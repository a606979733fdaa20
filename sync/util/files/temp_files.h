// Temporary files: the temporary directory and fresh names in it. The name
// counter is process-wide; each name is taken by creating its file, so two
// threads (or an intruder who guessed the next name) never share one. Safe
// on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Copies $TMPDIR (or "/tmp" when it is not set) into the buffer, cut to its
// size, without one trailing '/'; returns the length.
uint32_t GetTempPath(uint32_t size, char* buffer);

// Creates an empty file "<temporary directory>/<pid %08x>-<counter %04x>.<suffix>"
// (mode 0600, never through a link) and returns its path; the caller opens
// it without removing it first. An empty suffix becomes "vtl" (the caller's
// text too). Empty when the directory is unusable: the search ends at the
// first error other than an existing name.
std::string GetTempFileName(std::string* suffix);

// A malloc'd copy of "/var/tmp".
char* GetVarTmpDirectory();
