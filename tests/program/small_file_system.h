// A small file system of its own for the program tests that fill a disk: a
// tmpfs mounted for the test (as root) and unmounted with it, and a filler
// file that takes its room.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace program_test {

// A small file system of its own, gone with the test.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& at, const char* options) : at_(at) {
        mounted_ =
            mkdir(at.c_str(), 0700) == 0 && mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
        error_ = errno;
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(at_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    int Error() const { return error_; }
    // The bytes still free.
    uint64_t Free() const {
        struct statvfs info;
        return statvfs(at_.c_str(), &info) == 0 ? uint64_t(info.f_bavail) * info.f_frsize : 0;
    }

private:
    std::string at_;
    bool mounted_ = false;
    int error_ = 0;
};

// Writes `size` bytes of filler to `path`; true when all were written.
inline bool WriteFiller(const std::string& path, uint64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(size_t(1) << 20, 'z');
    bool ok = true;
    for (uint64_t left = size; ok && left > 0;) {
        const size_t length = size_t(std::min<uint64_t>(left, block.size()));
        ok = write(fd, block.data(), length) == ssize_t(length);
        left -= length;
    }
    return close(fd) == 0 && ok;
}

}  // namespace program_test
