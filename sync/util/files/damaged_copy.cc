#include "sync/util/files/damaged_copy.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "sync/util/digest/base_hash.h"
#include "sync/util/files/file_io.h"

namespace {

constexpr size_t kNameDigits = 16;

// A copy left by an earlier start; a shorter one was cut off by a full disk.
bool IsWholeCopy(const std::string& path, size_t size) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<size_t>(info.st_size) == size;
}

}  // namespace

bool KeepDamagedCopy(const std::string& path, std::string* copy_path) {
    size_t size = 0;
    char* data = ReadWholeFile(path.c_str(), &size);
    if (data == nullptr) return false;
    ByteVector digest = CreateSha1()->Update(data, size).Final();
    std::string copy = path + "." + digest.to_hex_string<std::string>().substr(0, kNameDigits) +
                       kDamagedCopySuffix;
    bool ok = IsWholeCopy(copy, size);
    if (!ok) {
        if (size > static_cast<size_t>(INT32_MAX)) {
            errno = EFBIG;
        } else {
            ok = WriteFileAll(copy.c_str(), data, static_cast<int32_t>(size));
        }
    }
    int error = errno;
    // A part of the file would pass for the whole copy at the next start.
    if (!ok) unlink(copy.c_str());
    free(data);
    errno = error;
    if (ok && copy_path != nullptr) *copy_path = copy;
    return ok;
}
