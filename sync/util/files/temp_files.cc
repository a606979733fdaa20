#include "sync/util/files/temp_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/util/files/file_io.h"
#include "sync/util/string/string_util.h"

namespace {

constexpr size_t kNameBufferSize = 1024;
std::atomic<uint32_t> g_temp_counter{0};

}  // namespace

uint32_t GetTempPath(uint32_t size, char* buffer) {
    if (buffer == nullptr || size == 0) {
        SOFT_ASSERT(false);
        return 0;
    }
    const char* directory = getenv("TMPDIR");
    StrCopyChecked(buffer, size, directory ? directory : "/tmp");
    size_t length = strlen(buffer);
    if (length > 0 && buffer[length - 1] == '/') buffer[--length] = 0;
    return static_cast<uint32_t>(length);
}

std::string GetTempFileName(std::string* suffix) {
    if (suffix->empty()) *suffix = "vtl";
    char directory[kNameBufferSize];
    if (GetTempPath(sizeof directory, directory) == 0) {
        LogMessage(LOG_FS, "GetTempFileName: GetTempPath failed with error %u",
                   static_cast<unsigned>(errno));
        return std::string();
    }
    const unsigned pid = static_cast<unsigned>(getpid());
    for (;;) {
        const unsigned counter = ++g_temp_counter;
        char name[kNameBufferSize];
        int length = snprintf(name, sizeof name, "%s/%08x-%04x.%s", directory, pid, counter,
                              suffix->c_str());
        if (length < 0 || static_cast<size_t>(length) >= sizeof name) {
            errno = ENAMETOOLONG;
            return std::string();
        }
        int fd = OpenNative(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            CloseFileDescriptor(fd);
            return name;
        }
        if (errno != EEXIST) {
            const int error = errno;
            LogMessage(LOG_FS, "GetTempFileName: can't create %s - %d %S", name, error,
                       strerror(error));
            errno = error;
            return std::string();
        }
    }
}

char* GetVarTmpDirectory() {
    return strdup("/var/tmp");
}
