// The files and folders of a drag onto a desktop window, as the page hears
// them: the folders in one list and everything else in the other, each in
// the order of the drag. A path that no longer exists refuses the drag.
//
// Threads: any; it reads the file system.
#pragma once

#include <string>
#include <vector>

// At most this many paths of one drag are looked at; a larger drag is refused.
constexpr size_t kMaxDroppedPaths = 10000;

// False when a path does not exist (the lists keep what came before it), the
// drag is empty or too large.
bool SortDroppedPaths(const std::vector<std::string>& paths, std::vector<std::string>* folders,
                      std::vector<std::string>* files);
