/*
 * Splits the paths of a drag into folders and everything else, stopping at the first unusable one.
 */
#include "sync/desktop/dropped_paths.h"

#include <sys/stat.h>

bool SortDroppedPaths(const std::vector<std::string>& paths, std::vector<std::string>* folders,
                      std::vector<std::string>* files) {
    folders->clear();
    files->clear();
    if (paths.empty() || paths.size() > kMaxDroppedPaths) return false;
    for (const std::string& path : paths) {
        struct stat info {};
        // Only absolute paths pass. stat follows links, so a link to a folder counts as a folder.
        if (path.empty() || path[0] != '/' || stat(path.c_str(), &info) != 0) return false;
        (S_ISDIR(info.st_mode) ? folders : files)->push_back(path);
    }
    return true;
}
