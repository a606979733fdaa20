/*
 * Decides whether a path may be used by turning it and the allowed places into absolute paths with
 * links resolved, then comparing them by ancestry. IsPathAllowed tries the whitelist first and
 * falls back to the root's policy only when no entry is an existing directory. Resolved forms are
 * not kept, so each question reads the disk again and follows links as they are then.
 */
#include "sync/settings/directory_root.h"

#include <sys/stat.h>

#include <cstdlib>

#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/env.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/string/string_util.h"

namespace {

bool IsDirectory(const std::string& path) {
    struct stat info;
    return !path.empty() && Env::Default().Stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Takes over text allocated with malloc; null becomes an empty string, which the callers test for.
std::string TakeText(char* text) {
    std::string result = text ? text : "";
    free(text);
    return result;
}

std::string Join(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    return TakeText(PathJoin(base.c_str(), name.c_str()));
}

bool Exists(const std::string& path) {
    struct stat info;
    return Env::Default().Lstat(path.c_str(), &info) == 0;
}

}  // namespace

// A folder to be made under a link that leads out of the root lies where the
// link leads, even while its own last components do not exist yet.
std::string ResolvePathThroughLinks(const std::string& path) {
    // Cloud locations are no local paths: nothing on this disk resolves them.
    if (IsCloudPath(path.c_str())) return path;
    std::string clean = TakeText(MakeAbsolutePath(path.c_str()));
    if (clean.empty()) return clean;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    std::string existing = clean;
    std::string rest;
    // Moves missing components from the end into `rest`. With only /r/a existing, /r/a/b/c gives
    // "/c", then "/b/c"; if /r/a links to /x, the result is /x/b/c.
    while (existing.size() > 1 && !Exists(existing)) {
        size_t slash = existing.rfind('/');
        if (slash == std::string::npos) break;
        rest = existing.substr(slash) + rest;
        existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
    }
    std::string resolved = TakeText(GetCanonicalPath(existing.c_str()));
    if (resolved.empty()) return clean;
    while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
    // Plain joining would give "//b" for a missing /b, because `rest` already starts with a slash.
    if (resolved == "/" && !rest.empty()) return rest;
    return resolved + rest;
}

namespace {

std::string Canonical(const std::string& path) {
    return ResolvePathThroughLinks(path);
}

std::vector<std::string> Components(const std::string& path) {
    return SplitNonEmpty(path, '/');
}

// The directory one level below the root on the way to the path.
std::string FirstLevelBelow(const std::string& root, const std::string& path) {
    // For root /r and path /r/a/b the depth is 2, giving /r/a. Only components are counted, so the
    // caller must have checked that the path lies below the root.
    std::vector<std::string> parts = Components(path);
    size_t depth = Components(root).size() + 1;
    if (parts.size() < depth) return std::string();
    std::string cut;
    for (size_t i = 0; i < depth; ++i) cut += "/" + parts[i];
    return Canonical(cut);
}

std::string ParentOf(const std::string& path) {
    std::string directory;
    std::string name;
    SplitPath(path.c_str(), &directory, &name);
    return directory.empty() ? std::string("/") : directory;
}

}  // namespace

bool DirectoryRoot::SetRoot(const std::string& path) {
    if (!path.empty() && !IsDirectory(path)) return false;
    root_ = path;
    DebugLog(LOG_CORE, "Directory root is \"%s\"", root_.c_str());
    return true;
}

std::string DirectoryRoot::GetDefaultFolderPath(bool root_only) const {
    if (!root_.empty() || root_only) return root_;
    return "/";
}

bool DirectoryRoot::IsPathAllowed(const std::string& path, int32_t mode,
                                  std::string* canonical) const {
    std::string absolute = path;
    if (!IsAbsolutePath(path.c_str())) {
        std::string base = root_.empty() ? TakeText(GetCurrentDirectory()) : root_;
        absolute = Join(base, path);
    }
    std::string resolved = Canonical(absolute);
    // Filled in before the verdict, so a refused path also gives its resolved form.
    if (canonical) *canonical = resolved;
    if (resolved.empty()) return false;

    int existing = 0;
    for (const std::string& item : whitelist_) {
        std::string entry = Canonical(Join(root_, item));
        if (!IsDirectory(entry)) continue;
        ++existing;
        if (IsSameOrAncestorPath(entry.c_str(), resolved.c_str())) return true;
        if (mode == kBrowse && IsAncestorPath(resolved.c_str(), entry.c_str())) return true;
    }
    // One existing entry makes the whitelist decide alone: with root /r and /r/a listed, /r/b is
    // refused although it lies below the root.
    if (existing > 0) return false;
    return AllowedByPolicy(resolved, mode);
}

bool DirectoryRoot::AllowedByPolicy(const std::string& path, int32_t mode) const {
    if (root_.empty()) return true;
    // A root that was set but is no longer a directory refuses every path that gets this far.
    if (!IsDirectory(root_)) return false;
    const std::string root = Canonical(root_);
    // Browsing may reach the root itself and the directories above it under either policy, so that
    // a user can walk down to it.
    if (mode == kBrowse && IsSameOrAncestorPath(path.c_str(), root.c_str())) return true;
    if (policy_ != kBelowRoot) return IsSameOrAncestorPath(root.c_str(), path.c_str());
    if (mode != kCreate) return IsAncestorPath(root.c_str(), path.c_str());
    // With root /r, making /r/new is refused because its parent is the root itself; /r/a/new needs
    // /r/a to be a directory. For /r/a/b/new, too, only /r/a is checked.
    return IsAncestorPath(root.c_str(), ParentOf(path).c_str()) &&
           IsDirectory(FirstLevelBelow(root, path));
}
