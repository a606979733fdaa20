/*
 * Cuts the path that GetModuleFileName reports at its last '/', treating a length that reaches the
 * buffer size as no answer.
 */
#include "sync/util/platform/executable_path.h"

#include <limits.h>

#include "sync/util/posix/util_posix.h"

std::string GetExecutableFolder() {
    char buffer[PATH_MAX];
    uint32_t length = GetModuleFileName(nullptr, buffer, sizeof(buffer));
    if (length == 0 || length >= sizeof(buffer)) return std::string();
    std::string path(buffer, length);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
