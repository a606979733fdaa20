#include "sync/util/files/file_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/posix/thread_signal_stack.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr char kGuardKey[] = "d10:.fileguard40:";
constexpr char kOldGuardKey[] = "d10:file_guard40:";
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

// The loaders follow a link at the state file's path, as the readers always
// did; the file a save writes is checked without following one.
// What is at the path, links followed: a regular file, nothing usable (no
// such path, or not a regular file), or an error that says nothing of it.
enum class PathKind { kRegular, kMissing, kUnknown };

PathKind LookAt(const char* path, Env& env) {
    struct stat st;
    if (env.Stat(path, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PathKind::kMissing : PathKind::kUnknown;
    return S_ISREG(st.st_mode) ? PathKind::kRegular : PathKind::kMissing;
}

// Logs a failed step of a save with the errno text; errno stays.
void LogSaveFailure(const char* what, const std::string& path) {
    const int error = errno;
    LogMessage(LOG_FS, "Can't save file %s: %s - %d %S", path.c_str(), what, error,
               strerror(error));
    errno = error;
}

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

bool WriteGuardedFile(const char* path, const uint8_t* content, size_t len, Env& env) {
    // Mode kOpenNew removes the path first, so a file or link left there is
    // never written through.
    int fd = OpenFileWithMode(path, kOpenNew, env);
    if (fd < 0) return false;
    // The first failure is the cause the caller reports (a full disk, say).
    int error = 0;
    if (len > 0 && content[0] == 'd') {
        ByteVector digest = Sha1(content, len);
        std::string header = kGuardKey + digest.to_hex_string<std::string>();
        if (digest.empty()) {
            error = EIO;
        } else if (!WriteWholeBuffer(fd, reinterpret_cast<const uint8_t*>(header.data()),
                                     header.size(), env) ||
                   !WriteWholeBuffer(fd, content + 1, len - 1, env)) {
            error = errno;
        }
    } else if (!WriteWholeBuffer(fd, content, len, env)) {
        error = errno;
    }
    if (error != 0) LogSaveFailure("write", path);
    if (env.Sync(fd) != 0 && error == 0) {
        error = errno;
        LogSaveFailure("flush", path);
    }
    if (env.Close(fd) != 0 && error == 0) {
        error = errno;
        LogSaveFailure("close", path);
    }
    if (error == 0) return true;
    // A cut-off copy only takes the space a full disk lacks.
    env.Unlink(path);
    errno = error;
    return false;
}

uint8_t* ReadGuardedFile(const char* path, size_t* len, int* error, size_t limit, Env& env) {
    size_t scratch_len = 0;
    if (!len) len = &scratch_len;
    if (error) *error = 0;
    uint8_t* data = reinterpret_cast<uint8_t*>(ReadWholeFile(path, len, limit, env));
    if (!data) return nullptr;
    if (*len < kGuardKeyLen || data[0] != 'd') return data;
    if (memcmp(data, kGuardKey, kGuardKeyLen) != 0 && memcmp(data, kOldGuardKey, kGuardKeyLen) != 0)
        return data;
    // A guard key whose digest is cut short is a damaged file, not content.
    uint8_t expected[kSha1Len];
    bool ok = *len >= kGuardLen && DecodeDigest(data + kGuardKeyLen, expected);
    if (ok) {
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

bool SaveGuardedFile(const char* path, const uint8_t* content, size_t len,
                     GuardedContentCheck check, void* context, Env& env) {
    const std::string new_path = std::string(path) + ".new";
    const std::string old_path = std::string(path) + ".old";
    if (!WriteGuardedFile(new_path.c_str(), content, len, env)) return false;
    if (!FileExists(new_path, env)) {
        errno = ENOENT;
        LogSaveFailure("no file written", new_path);
        return false;
    }
    size_t read_len = 0;
    int guard_error = 0;
    uint8_t* read_back = ReadGuardedFile(new_path.c_str(), &read_len, &guard_error, 0, env);
    if (!read_back) {
        if (guard_error != 0) errno = EIO;
        LogSaveFailure("can't read it back", new_path);
        return false;
    }
    bool accepted = CheckAccepts(check, read_back, read_len, context);
    free(read_back);
    if (!accepted) {
        errno = EINVAL;
        LogSaveFailure("content refused", new_path);
        return false;
    }
    // A first save has no current file to keep: the result does not matter.
    ReplaceFile(path, old_path, env);
    if (ReplaceFile(new_path, path, env)) return true;
    LogSaveFailure("can't move the new file into place", path);
    return false;
}

bool SaveGuardedFile(const char* path, const ByteVector& content, GuardedContentCheck check,
                     void* context, Env& env) {
    return SaveGuardedFile(path, content.data(), content.size(), check, context, env);
}

int LoadGuardedFileDirect(const char* path, GuardedContentCheck check, void* context, Env& env) {
    switch (LookAt(path, env)) {
        case PathKind::kMissing:
            return GUARDED_LOAD_MISSING;
        case PathKind::kUnknown:
            LogMessage(LOG_FS, "Can't read file %s: %d %S", path, errno, strerror(errno));
            return GUARDED_LOAD_DAMAGED;
        case PathKind::kRegular:
            break;
    }
    size_t len = 0;
    uint8_t* data = ReadGuardedFile(path, &len, nullptr, 0, env);
    if (!data) return GUARDED_LOAD_DAMAGED;
    bool accepted = CheckAccepts(check, data, len, context);
    free(data);
    return accepted ? GUARDED_LOAD_OK : GUARDED_LOAD_REFUSED;
}

int LoadGuardedFile(const char* path, GuardedContentCheck check, void* context, Env& env) {
    // A save interrupted after verifying "<path>.new" leaves the newest state there.
    std::string new_path = std::string(path) + ".new";
    if (LookAt(new_path.c_str(), env) == PathKind::kRegular &&
        LoadGuardedFileDirect(new_path.c_str(), check, context, env) == GUARDED_LOAD_OK)
        return GUARDED_LOAD_OK;
    return LoadGuardedFileDirect(path, check, context, env);
}

bool SaveGuardedFileAsync(const char* path, const uint8_t* content, size_t len) {
    if (strlen(path) >= kMaxAsyncPathLength) {
        LogMessage(LOG_FS, "Can't save file %s in the background: path too long", path);
        return false;
    }
    std::string path_copy(path);
    std::string content_copy(reinterpret_cast<const char*>(content), len);
    try {
        StartThreadWithSignalStack([path_copy = std::move(path_copy),
                                    content_copy = std::move(content_copy)] {
            BencEntity scratch;
            SaveGuardedFile(path_copy.c_str(),
                            reinterpret_cast<const uint8_t*>(content_copy.data()),
                            content_copy.size(), WholeBufferParses, &scratch);
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread nothing is written, as callers expect.
        LogMessage(LOG_FS, "Can't save file %s in the background: no thread", path);
        return false;
    }
    return true;
}

bool SaveGuardedFileAsync(const char* path, const ByteVector& content) {
    return SaveGuardedFileAsync(path, content.data(), content.size());
}
