/*
 * Keeps state files that can tell when they were damaged, by storing a SHA-1 of a bencoded
 * dictionary as an extra first entry inside it. WriteGuardedFile adds the entry; ReadGuardedFile
 * checks it, strips it and hands back the original bytes. SaveGuardedFile builds on both: it
 * writes "<path>.new", reads it back, lets the caller's check judge the content and only then
 * renames it into place, keeping the former file as "<path>.old". Loading tries the ".new" file
 * first and then the plain path.
 */
#include "sync/fs/util/file_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "sync/crypto/base_hash.h"
#include "sync/fs/util/file_io.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr char kGuardKey[] = "d10:.fileguard40:";
constexpr char kOldGuardKey[] = "d10:file_guard40:";
// One length serves both spellings: 4 bytes for "d10:", 10 for the name and 3 for "40:".
constexpr size_t kGuardKeyLen = 17;
constexpr size_t kDigestHexLen = 40;
constexpr size_t kGuardLen = kGuardKeyLen + kDigestHexLen;  // 57
constexpr size_t kSha1Len = 20;

// Empty when no digest could be made.
ByteVector Sha1(const uint8_t* data, size_t len) {
    std::unique_ptr<BaseHash> hash = CreateSha1();
    if (!hash || !hash->IsAvailable()) return ByteVector();
    ByteVector digest = hash->Update(data, len).Final();
    return digest.size() == kSha1Len ? digest : ByteVector();
}

bool IsRegularFile(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A write may take only part of the data, so the loop moves past what was accepted. A signal that
// interrupts the call just repeats it; on false, errno holds the cause.
bool WriteAll(int fd, const uint8_t* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Two characters make one byte, high digit first: "27" gives 2 * 16 + 7 = 39. On false the digest
// may be partly filled.
bool DecodeDigest(const uint8_t* hex, uint8_t digest[kSha1Len]) {
    for (size_t i = 0; i < kSha1Len; ++i) {
        int hi = HexDigitValue(static_cast<char>(hex[2 * i]));
        int lo = HexDigitValue(static_cast<char>(hex[2 * i + 1]));
        if (hi < 0 || lo < 0) return false;
        digest[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

bool CheckAccepts(GuardedContentCheck check, const uint8_t* data, size_t len, void* context) {
    return !check || check(data, len, context);
}

// Content check of background saves: exactly one bencoded value.
bool WholeBufferParses(const uint8_t* data, size_t len, void* context) {
    BencEntity* scratch = static_cast<BencEntity*>(context);
    return BencEntity::Parse(data, scratch, data + len) == data + len;
}

}  // namespace

// Content starting with 'd' gets the guard as its first entry. The header brings its own 'd', so
// writing resumes at content + 1, while the digest covers the content as passed, 'd' included. The
// 8 bytes "d1:ai1ee" thus become 57 + 7 = 64 bytes on disk. Other content is written as it is.
bool WriteGuardedFile(const char* path, const uint8_t* content, size_t len) {
    // Remove first so a file or link left at the path is never written through.
    unlink(path);
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    int fd = open(path, flags, 0600);
    if (fd < 0) {
        // Logging may change errno, so the cause is kept aside and put back for the caller.
        int error = errno;
        LogMessage(LOG_FS, "Can't open file %s with mode %d permissions %o - %d %S", path, flags,
                   0600, error, strerror(error));
        errno = error;
        return false;
    }
    // The first failure is the cause the caller reports (a full disk, say).
    int error = 0;
    if (len > 0 && content[0] == 'd') {
        ByteVector digest = Sha1(content, len);
        std::string header = kGuardKey + digest.to_hex_string<std::string>();
        if (digest.empty()) {
            error = EIO;
        } else if (!WriteAll(fd, reinterpret_cast<const uint8_t*>(header.data()), header.size()) ||
                   !WriteAll(fd, content + 1, len - 1)) {
            error = errno;
        }
    } else if (!WriteAll(fd, content, len)) {
        error = errno;
    }
    // The data is flushed before SaveGuardedFile renames the file, so that the final name does not
    // come to stand for content still in memory. An earlier write error keeps precedence.
    if (fsync(fd) != 0 && error == 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0) return true;
    // A cut-off copy only takes the space a full disk lacks.
    unlink(path);
    errno = error;
    return false;
}

// The caller frees the returned buffer. Content shorter than 57 bytes, or carrying neither key,
// comes back unchanged and unverified. On null, a non-zero *error means the guard did not match;
// zero means the read itself failed and errno tells why.
uint8_t* ReadGuardedFile(const char* path, size_t* len, int* error, size_t limit) {
    size_t scratch_len = 0;
    if (!len) len = &scratch_len;
    if (error) *error = 0;
    uint8_t* data = reinterpret_cast<uint8_t*>(ReadWholeFile(path, len, limit));
    if (!data) return nullptr;
    if (*len < kGuardLen || data[0] != 'd') return data;
    if (memcmp(data, kGuardKey, kGuardKeyLen) != 0 &&
        memcmp(data, kOldGuardKey, kGuardKeyLen) != 0)
        return data;
    uint8_t expected[kSha1Len];
    bool ok = DecodeDigest(data + kGuardKeyLen, expected);
    if (ok) {
        // Without the shared 'd' the guard takes 56 bytes, so a 64-byte file holds 8 bytes of
        // content. The 'd' stays at index 0 and the 7 bytes behind the guard move down to follow
        // it, which restores exactly what was hashed.
        size_t content_len = *len - (kGuardLen - 1);
        memmove(data + 1, data + kGuardLen, content_len - 1);
        data[content_len] = 0;
        *len = content_len;
        ByteVector actual = Sha1(data, content_len);
        ok = !actual.empty() && memcmp(expected, actual.data(), kSha1Len) == 0;
    }
    if (ok) return data;
    if (error) *error = kGuardedFileBadGuard;
    free(data);
    *len = 0;
    return nullptr;
}

// Any failure before the renames leaves the current file untouched. The check sees the bytes read
// back from disk, not the caller's buffer.
bool SaveGuardedFile(const char* path, const uint8_t* content, size_t len,
                     GuardedContentCheck check, void* context) {
    std::string new_path = std::string(path) + ".new";
    std::string old_path = std::string(path) + ".old";
    if (!WriteGuardedFile(new_path.c_str(), content, len)) return false;
    if (!IsRegularFile(new_path.c_str())) {
        errno = ENOENT;
        return false;
    }
    size_t read_len = 0;
    int guard_error = 0;
    uint8_t* read_back = ReadGuardedFile(new_path.c_str(), &read_len, &guard_error, 0);
    if (!read_back) {
        // A guard mismatch sets no errno of its own; a failed read already has.
        if (guard_error != 0) errno = EIO;
        return false;
    }
    bool accepted = CheckAccepts(check, read_back, read_len, context);
    free(read_back);
    if (!accepted) {
        errno = EINVAL;
        return false;
    }
    // A first save has no current file to keep.
    if (IsRegularFile(path)) rename(path, old_path.c_str());
    // Between the two renames nothing bears the plain name. A load at that moment still succeeds
    // because LoadGuardedFile looks at the ".new" file first.
    return rename(new_path.c_str(), path) == 0;
}

bool SaveGuardedFile(const char* path, const ByteVector& content, GuardedContentCheck check,
                     void* context) {
    return SaveGuardedFile(path, content.data(), content.size(), check, context);
}

// A failed read and a bad guard both count as damaged, since the error detail is not requested.
// Refused means the bytes were read but the caller's check turned them down.
int LoadGuardedFileDirect(const char* path, GuardedContentCheck check, void* context) {
    if (!IsRegularFile(path)) return GUARDED_LOAD_MISSING;
    size_t len = 0;
    uint8_t* data = ReadGuardedFile(path, &len, nullptr, 0);
    if (!data) return GUARDED_LOAD_DAMAGED;
    bool accepted = CheckAccepts(check, data, len, context);
    free(data);
    return accepted ? GUARDED_LOAD_OK : GUARDED_LOAD_REFUSED;
}

int LoadGuardedFile(const char* path, GuardedContentCheck check, void* context) {
    // A save interrupted after verifying "<path>.new" leaves the newest state there.
    std::string new_path = std::string(path) + ".new";
    // A ".new" file that is absent, damaged or refused is passed over, and the plain path alone
    // decides the result.
    if (LoadGuardedFileDirect(new_path.c_str(), check, context) == GUARDED_LOAD_OK)
        return GUARDED_LOAD_OK;
    return LoadGuardedFileDirect(path, check, context);
}

// Path and content are copied before the thread starts, since the caller's buffers may be gone
// when it runs. The thread is detached and its result dropped, so the caller never learns whether
// the save succeeded. Saves of one path share one ".new" name and must not overlap.
void SaveGuardedFileAsync(const char* path, const uint8_t* content, size_t len) {
    std::string path_copy(path);
    std::string content_copy(reinterpret_cast<const char*>(content), len);
    try {
        std::thread([path_copy = std::move(path_copy), content_copy = std::move(content_copy)] {
            BencEntity scratch;
            SaveGuardedFile(path_copy.c_str(),
                            reinterpret_cast<const uint8_t*>(content_copy.data()),
                            content_copy.size(), WholeBufferParses, &scratch);
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread nothing is written, as callers expect.
    }
}

void SaveGuardedFileAsync(const char* path, const ByteVector& content) {
    SaveGuardedFileAsync(path, content.data(), content.size());
}
