/*
 * Turns absolute paths into paths below a root by comparing text alone, and renames through the
 * opened parent directories of both ends, so the final step names just the last component of each
 * path.
 */
#include "sync/fs/jobs/root_paths.h"

#include <fcntl.h>
#include <stdio.h>

#include "sync/util/files/folder_root.h"
#include "sync/util/files/scoped_descriptor.h"

bool RelativeToRoot(const FolderRoot& root, const std::string& path, std::string* relative) {
    const std::string& base = root.GetPath();
    // The separator test keeps "/a/bc/d" from passing as below "/a/b", and the length test refuses
    // the root itself, with or without a trailing slash.
    if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
        path[base.size()] != '/') {
        return false;
    }
    *relative = path.substr(base.size() + 1);
    return true;
}

bool RelativeToRootPath(const std::string& base, const std::string& path, std::string* relative) {
    if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
        path[base.size()] != '/') {
        return false;
    }
    const std::string rest = path.substr(base.size() + 1);
    size_t at = 0;
    while (true) {
        const size_t end = rest.find('/', at);
        const std::string name = rest.substr(at, end == std::string::npos ? end : end - at);
        // A doubled or trailing slash gives an empty name here, so "x//y" and "x/" are both
        // refused.
        if (name.empty() || name == "." || name == "..") return false;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    *relative = rest;
    return true;
}

int RenameBeneath(const FolderRoot& root, const std::string& from, const std::string& to,
                  bool replace, Env& env) {
    std::string from_name, to_name;
    const ScopedDescriptor from_parent(root.OpenParent(from, &from_name));
    // Either parent failing to open ends the call before anything is renamed.
    if (from_parent.Get() < 0) return -1;
    const ScopedDescriptor to_parent(root.OpenParent(to, &to_name));
    if (to_parent.Get() < 0) return -1;
    if (replace) {
        return env.RenameAt(from_parent.Get(), from_name.c_str(), to_parent.Get(), to_name.c_str(),
                            0);
    }
    return RenameWithoutReplacingAt(from_parent.Get(), from_name.c_str(), to_parent.Get(),
                                    to_name.c_str(), env);
}
