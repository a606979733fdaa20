/*
 * Sorts the user's paths by what is on disk and calls the matching action. HandOverPaths passes a
 * single directory on to SharePaths and otherwise looks for placeholder files; an action left
 * empty is skipped.
 */
#include "sync/desktop/desktop_paths.h"

#include <sys/stat.h>

#include "sync/util/file_kinds.h"

namespace {

enum class HandedKind { kMissing, kDirectory, kOther };

// stat follows links, so a link to a directory counts as a directory and a dangling link as
// missing.
HandedKind KindOfHandedPath(const std::string& path) {
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0) return HandedKind::kMissing;
    return S_ISDIR(info.st_mode) ? HandedKind::kDirectory : HandedKind::kOther;
}

std::string HandedName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void SharePaths(const std::vector<std::string>& paths, const DesktopPathActions& actions) {
    if (paths.empty()) return;
    // Only a directory on its own is shared as a folder; among several paths it goes into the file
    // list with the others.
    if (paths.size() == 1 && KindOfHandedPath(paths.front()) == HandedKind::kDirectory) {
        if (actions.share_folder) actions.share_folder(paths.front());
        return;
    }
    std::vector<std::string> existing;
    for (const std::string& path : paths)
        if (KindOfHandedPath(path) != HandedKind::kMissing) existing.push_back(path);
    if (existing.empty()) {
        if (actions.show_route) actions.show_route(kDesktopNothingToShare);
        return;
    }
    if (actions.share_files) actions.share_files(existing);
}

bool HandOverPaths(const std::vector<std::string>& paths, const DesktopPathActions& actions) {
    if (paths.size() == 1 && KindOfHandedPath(paths.front()) == HandedKind::kDirectory) {
        SharePaths(paths, actions);
        return true;
    }
    bool handled = false;
    for (const std::string& path : paths) {
        // The kind is checked as well as the name, so a directory that carries a placeholder's
        // extension is passed over.
        if (KindOfHandedPath(path) != HandedKind::kOther ||
            !HasPlaceholderExtension(HandedName(path)))
            continue;
        if (actions.select_placeholder) actions.select_placeholder(path, true);
        handled = true;
    }
    return handled;
}
