// Directories: creation (with the rule that keeps an unmounted volume's mount
// point from being made), removal of whole trees, listings, emptiness, copies
// and sizes. Failure is reported by the result; errno is left as the failing
// call set it. No locks: safe on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// mkdir with the permissions (& 0777) less the permission mask. A direct
// child of "/Volumes/" that is not an existing directory is refused with
// ENOENT: it would be the mount point of a volume that is not mounted. 0 or
// -1; an existing path counts as success when `accept_existing` is set.
int MakeDirectory(const std::string& path, mode_t permissions, bool accept_existing);
// MakeDirectory for a path its caller has resolved already (absolute, clean,
// no link in the part that exists): the volume rule takes it as it stands
// instead of resolving it once more.
int MakeResolvedDirectory(const std::string& resolved, mode_t permissions, bool accept_existing);
// MakeDirectory with 0777, an existing path refused.
bool CreateDirectory(const std::string& path);
// The directory and every missing parent.
bool CreateDirectoryPath(const std::string& path);
// rmdir.
bool DeleteDirectory(const std::string& path);
// Removes the path and everything below it, depth first, with at most 64
// descriptors open however deep the tree: the upper levels are held open,
// deeper ones are reached by their path below the deepest level held.
// Symbolic links are removed, never followed, on the way or at the end. True
// only when everything was removed.
bool DeleteDirectoryTree(const std::string& path);
// The same for the entry `name` of an open directory (AT_FDCWD: a path).
bool DeleteDirectoryTreeAt(int directory_fd, const std::string& name);

// Appends the names of an open directory's entries, "." and ".." left out;
// false when it cannot be read to its end. The descriptor stays open.
bool ReadDirectoryNames(int directory_fd, std::vector<std::string>* names);
// Appends the names of the directory's entries in the order the system gives
// them, without "." and ".." and, unless `include_hidden`, without names that
// begin with '.'. 0, or errno when the directory cannot be opened or read.
int ListDirectory(std::vector<std::string>* names, const std::string& path, bool include_hidden);
// Appends the names (hidden ones included) that match the wildcard pattern
// ('*' any run, '?' one byte), in the reverse of the listing order. False,
// with the vector unchanged, when the directory cannot be listed.
bool FindFiles(std::vector<std::string>* names, const std::string& directory,
               const std::string& pattern);
// True when the directory holds no entry whose name does not begin with '.'.
// False when it holds one (error 0) or cannot be opened or read to the end
// (error = errno).
bool IsDirectoryEmpty(const std::string& path, int* error = nullptr);
// Copies the directories and regular files below the source; other entries
// are skipped. True when everything was copied.
bool CopyDirectoryTree(const std::string& source, const std::string& destination);
// Total size of the regular files below the directory; 0 when the path is
// not a directory.
uint64_t GetDirectorySize(const std::string& path);
