/*
 * Writes zip archives that hold a single deflated entry, either from bytes in memory or from a
 * file read piece by piece. Both public functions build an OpenArchive, feed it through Write and
 * return what Finish says. The constructor cannot return a failure, so it leaves a flag unset,
 * which turns later writes into no-ops and makes Finish delete the file. Finish must be called
 * once per archive, because it alone closes the entry and the archive.
 */
#include "sync/notifications/feedback/feedback_archives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace {

// 1 MiB, which also fits the unsigned int length that zipWriteInFileInZip takes.
constexpr size_t kSlice = 1 << 20;

// An empty owner-only file at the path, so the library's fopen keeps the
// mode; a link or anything but a regular file at the path is refused.
bool CreateOwnerOnly(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat info {};
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // The mode given to open counts only for a file it creates; one that was there before keeps
    // its old mode until this call.
    if (regular) fchmod(fd, 0600);
    close(fd);
    return regular;
}

zip_fileinfo EntryInfo() {
    zip_fileinfo info{};
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    // The tm year counts from 1900 and the zip field takes the full year, so 125 becomes 2025;
    // months count from 0 in both.
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    return info;
}

class OpenArchive {
public:
    OpenArchive(const std::string& path, const char* entry, int level, bool large) : path_(path) {
        if (!CreateOwnerOnly(path)) return;
        archive_ = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
        if (archive_ == nullptr) return;
        zip_fileinfo info = EntryInfo();
        entry_open_ = zipOpenNewFileInZip64(archive_, entry, &info, nullptr, 0, nullptr, 0, nullptr,
                                            Z_DEFLATED, level, large ? 1 : 0) == ZIP_OK;
        ok_ = entry_open_;
    }
    bool Write(const void* bytes, size_t size) {
        const auto* at = static_cast<const unsigned char*>(bytes);
        // 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB; a failed slice ends the loop, and size 0
        // writes nothing.
        while (ok_ && size > 0) {
            const size_t slice = size < kSlice ? size : kSlice;
            ok_ = zipWriteInFileInZip(archive_, at, static_cast<unsigned>(slice)) == ZIP_OK;
            at += slice;
            size -= slice;
        }
        return ok_;
    }
    void Fail() { ok_ = false; }
    bool Finish() {
        // The entry is closed before the archive, and an error in either step counts as a failed
        // archive even when every write went through.
        if (entry_open_ && zipCloseFileInZip(archive_) != ZIP_OK) ok_ = false;
        if (archive_ != nullptr && zipClose(archive_, nullptr) != ZIP_OK) ok_ = false;
        archive_ = nullptr;
        if (!ok_) {
            struct stat info {};
            // A link or device that CreateOwnerOnly refused at this path is left in place.
            if (lstat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) unlink(path_.c_str());
        }
        return ok_;
    }

private:
    std::string path_;
    zipFile archive_ = nullptr;
    bool entry_open_ = false;
    bool ok_ = false;
};

}  // namespace

bool WriteSingleEntryZip(const std::string& archive_path, const char* entry_name, const void* bytes,
                         size_t size, int level) {
    // The 32-bit size fields of a plain zip entry end here: 4294967294 bytes still goes without
    // zip64, one byte more asks for it.
    OpenArchive archive(archive_path, entry_name, level, size >= 0xFFFFFFFFull);
    archive.Write(bytes, size);
    return archive.Finish();
}

bool ZipFileInSlices(const std::string& source_path, const std::string& archive_path) {
    const int fd = open(source_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) close(fd);
        return false;
    }
    const size_t slash = source_path.rfind('/');
    const std::string name =
        slash == std::string::npos ? source_path : source_path.substr(slash + 1);
    OpenArchive archive(archive_path, name.c_str(), -1,
                        static_cast<uint64_t>(info.st_size) >= 0xFFFFFFFFull);
    std::vector<unsigned char> slice(kSlice);
    for (;;) {
        const ssize_t got = read(fd, slice.data(), slice.size());
        if (got < 0 && errno == EINTR) continue;
        // A read error must mark the archive as failed, or Finish would keep a truncated one; 0 is
        // the end of the file and leaves it good.
        if (got < 0) archive.Fail();
        if (got <= 0) break;
        if (!archive.Write(slice.data(), static_cast<size_t>(got))) break;
    }
    close(fd);
    return archive.Finish();
}
