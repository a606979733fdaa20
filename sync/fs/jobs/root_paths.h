// Paths of the file jobs as their folder's held root reaches them: an
// absolute path turned into the part below the root, and a rename through the
// root that may replace its destination.
//
// Threads: any; the root is safe on every thread.
#pragma once

#include <string>

#include "sync/util/files/env.h"

class FolderRoot;

// The path below the root; false when it does not lie strictly below it.
bool RelativeToRoot(const FolderRoot& root, const std::string& path, std::string* relative);

// The path below a root given as text (a store's folder, which no held root
// guards); false when it does not lie strictly below it or a component of
// the rest is empty, "." or "..".
bool RelativeToRootPath(const std::string& base, const std::string& path, std::string* relative);

// Renames `from` to `to`, both below the root, no link followed on the way.
// With `replace` an item at `to` is replaced in the one rename; without it
// an existing destination fails with EEXIST. The rename itself goes through
// `env`. 0, or -1 with errno.
int RenameBeneath(const FolderRoot& root, const std::string& from, const std::string& to,
                  bool replace, Env& env = Env::Default());
