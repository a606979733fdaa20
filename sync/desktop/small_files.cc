/*
 * Reads a regular file whole up to a byte limit, and writes one under a temporary name that
 * becomes the real one only after its bytes are synced. The two functions share no state, and each
 * closes the descriptor it opened.
 */
#include "sync/desktop/small_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

SmallFileRead ReadSmallFile(const std::string& path, size_t limit, bool follow_links,
                            std::string* text, int* error) {
    text->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        *error = errno;
        return SmallFileRead::kCannotOpen;
    }
    struct stat info {};
    SmallFileRead result = SmallFileRead::kOk;
    // Asks the open descriptor, not the path, so the file checked is the file read. A size equal
    // to the limit is accepted.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        result = SmallFileRead::kNotAFile;
    else if (static_cast<uint64_t>(info.st_size) > limit)
        result = SmallFileRead::kTooBig;
    if (result == SmallFileRead::kOk) {
        text->resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (done < text->size()) {
            const ssize_t n = read(fd, text->data() + done, text->size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // A file that shrank after fstat ends the loop early; the text is cut to the bytes that
        // arrived.
        text->resize(done);
    }
    close(fd);
    return result;
}

bool WriteOwnerOnlyFile(const std::string& destination, const std::string& text, bool replace,
                        int* error) {
    const std::string temp = destination + ".new";
    // A leftover from an interrupted write would make O_EXCL fail. Creating the file anew also
    // ensures that the 0600 mode applies, as open ignores the mode for an existing file.
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == text.size() && fsync(fd) == 0;
    if (!ok) *error = errno != 0 ? errno : EIO;
    close(fd);
    if (ok) {
        // link() never replaces: what is there stays.
        const int placed = replace ? rename(temp.c_str(), destination.c_str())
                                   : link(temp.c_str(), destination.c_str());
        if (placed != 0) {
            *error = errno;
            ok = false;
        }
    }
    // After a rename the temporary name is gone; after a link it remains as a second name for the
    // file and must go.
    if (!ok || !replace) unlink(temp.c_str());
    return ok;
}
