// Keeping a damaged stored file aside before anything can replace it: a copy
// beside it that no later save renames or removes, named by its content
// ("<path>.<16 hex digits of its SHA-1>.damaged"), so that a file that stays
// damaged across restarts is copied once, and a later, different damage gets
// a copy of its own instead of overwriting the first.
//
// Threads: any; two callers must not keep the same path at once.
#pragma once

#include <string>

// The ending of every copy kept aside.
constexpr char kDamagedCopySuffix[] = ".damaged";

// Copies the file at path aside (mode 0600); true when the copy exists
// afterwards, with its path in *copy_path when given. False (errno set) when
// the file could not be read or the copy could not be written.
bool KeepDamagedCopy(const std::string& path, std::string* copy_path = nullptr);
