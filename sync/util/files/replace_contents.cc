/*
 * Swaps in new contents through a temporary file in the same folder, which keeps the rename within
 * one file system.
 */
#include "sync/util/files/replace_contents.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

bool ReplaceFileContents(const std::string& path, std::string_view text) {
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // A partial write continues from done; an error ends the loop short, which prevents the
        // rename.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok =
        close(fd) == 0 && done == text.size() && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}
