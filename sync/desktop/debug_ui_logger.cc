/*
 * Maps the ring file, then redirects standard error and hooks aborts, in that order, so a ring
 * that fails leaves both as they were. Append takes the mutex and stamps the line with the current
 * time; Format builds its text outside the mutex and passes it to Append.
 */
#include "sync/desktop/debug_ui_logger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

void TrapOnAbort(int) {
    __builtin_trap();
}

bool RedirectStandardError(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Text still buffered goes to the old destination before the descriptor is replaced.
    fflush(stderr);
    const bool moved = dup2(fd, STDERR_FILENO) == STDERR_FILENO;
    close(fd);
    return moved;
}

}  // namespace

std::unique_ptr<DebugUILogger> DebugUILogger::Install(const std::string& ring_path, size_t size,
                                                      const std::string& version,
                                                      const std::string& stderr_path) {
    const int fd = open(ring_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return nullptr;
    }
    // mmap refuses a length of 0, so that size goes straight to the failure path.
    void* map =
        size > 0 ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (map == MAP_FAILED) return nullptr;
    std::unique_ptr<DebugUILogger> logger(new DebugUILogger());
    logger->map_ = static_cast<char*>(map);
    logger->size_ = size;
    if (!logger->ring_.Install(logger->map_, size, version, time(nullptr))) return nullptr;
    if (!stderr_path.empty()) RedirectStandardError(stderr_path);
    struct sigaction action {};
    action.sa_handler = &TrapOnAbort;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, nullptr);
    return logger;
}

DebugUILogger::~DebugUILogger() {
    if (map_ != nullptr) munmap(map_, size_);
}

bool DebugUILogger::Append(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    return ring_.Append(line, time(nullptr));
}

bool DebugUILogger::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
    // second pass.
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) {
        va_end(args);
        return false;
    }
    // One byte more for the terminating zero, which the appended line leaves out: "abc" measures
    // 3, takes 4 bytes and appends 3.
    std::vector<char> text(static_cast<size_t>(length) + 1);
    vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    return Append(std::string(text.data(), static_cast<size_t>(length)));
}
