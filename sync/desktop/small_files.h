// Whole small files the desktop keeps or is handed (a configuration, the
// file-manager link's shared file): read up to a bound, written owner-only
// through a new file that takes the name in one step, so no reader sees half
// of one and no other account reads it.
//
// Threads: any.
#pragma once

#include <cstddef>
#include <string>

enum class SmallFileRead { kOk, kCannotOpen, kNotAFile, kTooBig };

// `*error` gets errno when the file cannot be opened. Without `follow_links`
// a link is not opened.
SmallFileRead ReadSmallFile(const std::string& path, size_t limit, bool follow_links,
                            std::string* text, int* error);

// Through "<destination>.new"; with `replace` false an existing destination
// stays and the write fails with EEXIST. False with errno in `*error`.
bool WriteOwnerOnlyFile(const std::string& destination, const std::string& text, bool replace,
                        int* error);
