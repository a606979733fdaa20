/*
 * Reads and writes record files, where each file holds one bencoded dictionary. An update parses
 * the old file, lets the record write its keys over that dictionary, and replaces the file only if
 * the serialized bytes differ. Replacement goes through a synced temporary file and a rename, and
 * the folder scanner is told afterwards. Failures reach the caller through errno, so its value is
 * saved around logging and clean-up calls. The helpers at the end vet names from other devices,
 * turn directory names into folder ids and hide secrets in logged paths.
 */
#include "sync/mydevices/md_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sync/fs/sync_folder_scanner.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/file_names.h"
#include "sync/util/files/path_queries.h"

namespace {

// The file's bytes, at most kMdMaxRecordFileSize; false when it cannot be
// read (missing, unreadable or too large).
bool ReadRecordBytes(const std::string& path, std::string* bytes) {
    size_t size = 0;
    char* data = ReadWholeFile(path.c_str(), &size, kMdMaxRecordFileSize);
    if (data == nullptr) return false;
    bytes->assign(data, size);
    free(data);
    return true;
}

// One dictionary filling all of `bytes`.
bool ParseWholeDict(const std::string& bytes, BencodedDict* out) {
    if (bytes.empty()) return false;
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* end = begin + bytes.size();
    BencEntity parsed;
    // Parse returns the position after the entity, so anything but the end means trailing bytes:
    // "de" is accepted, "dex" is not. `out` is assigned only after this check, which keeps it
    // untouched on failure.
    if (BencEntity::Parse(begin, &parsed, end) != end || !parsed.IsDict()) return false;
    *out = std::move(*parsed.AsDict());
    return true;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    // write() may take only part of the buffer, so the loop goes on from what was accepted. An
    // interrupted call is repeated; any other error, or no progress, ends it.
    while (done < bytes.size()) {
        const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

// Writes a neighbour of the path and moves it into place; errno on failure.
bool ReplaceFileContent(const std::string& path, const std::string& bytes) {
    const size_t slash = path.rfind('/');
    // "/a/info.dat" becomes "/a/.info.dat.mdtmp". Staying in the same directory keeps the rename
    // within one file system, where it replaces the target in one step.
    const std::string temp = slash == std::string::npos ? "." + path + ".mdtmp"
                                                        : path.substr(0, slash + 1) + "." +
                                                              path.substr(slash + 1) + ".mdtmp";
    // O_TRUNC clears what an interrupted earlier write left under this name, and O_NOFOLLOW
    // refuses a symbolic link in its place.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // The data is synced before the rename; otherwise a crash could leave the final name pointing
    // at content that never reached the disk.
    bool ok = WriteAll(fd, bytes) && fsync(fd) == 0;
    const int write_error = errno;
    if (close(fd) != 0 && ok) ok = false;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
    // `ok` still being true here means that the rename was the step that failed. The value is kept
    // because unlink() may change errno.
    const int error = ok ? errno : write_error;
    unlink(temp.c_str());
    errno = error;
    return false;
}

void TellScanner(SyncFolderScanner* scanner, const std::string& path) {
    if (scanner != nullptr) scanner->NotifyPathChanged(path, true);
}

}  // namespace

// Only the directory directly above the last component counts: "/d/invites/KEY.dat" is logged as
// "/d/invites/[secret]", while "/d/invites" itself is shown unchanged.
std::string MdLogPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    const size_t parent = path.rfind('/', slash == 0 ? 0 : slash - 1);
    const std::string directory =
        path.substr(parent == std::string::npos ? 0 : parent + 1,
                    slash - (parent == std::string::npos ? 0 : parent + 1));
    if (directory == "invites" || directory == "requests")
        return path.substr(0, slash + 1) + "[secret]";
    return path;
}

uint64_t MdFolderIdOfName(const std::string& name) {
    const size_t digits = name.size() - (name.empty() || name[0] != '-' ? 0 : 1);
    // A lone "-" has no digits and gives 0. Nineteen digits can still exceed the signed 64-bit
    // range, which the ERANGE check below catches.
    if (digits == 0 || digits > 19) return 0;
    for (size_t i = name.size() - digits; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return 0;
    errno = 0;
    const long long value = strtoll(name.c_str(), nullptr, 10);
    if (errno == ERANGE) return 0;
    // The cast keeps the bit pattern, so "-1" gives the id 18446744073709551615.
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

bool MdIsSafeFileName(const std::string& name) {
    return !name.empty() && name.find('\0') == std::string::npos && IsValidFileName(name) &&
           IsFileNameLengthValid(name);
}

bool MdEnsureDirectory(const std::string& path) {
    if (path.empty()) return false;
    if (DirectoryExists(path)) return true;
    // Creates each prefix that ends at a slash or at the end of the path: "/a/b" tries "/a", then
    // "/a/b". Starting at 1 skips the root.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            LogMessage(LOG_MYDEVICES, "MD: Failed to create directory %s : %d (%s)",
                       MdLogPath(part).c_str(), error, strerror(error));
            errno = error;
            return false;
        }
    }
    // EEXIST was accepted above even when a plain file holds the name, so the result is checked
    // once more.
    if (DirectoryExists(path)) return true;
    errno = ENOTDIR;
    return false;
}

int MdUpdateBencodeFile(const MdSerializable& record, const std::string& path,
                        SyncFolderScanner* scanner) {
    DebugLog(LOG_MYDEVICES, "MD: Updating bencoded file %s", MdLogPath(path).c_str());
    BencodedDict dict;
    std::string old_bytes;
    bool has_old = false;
    if (ReadRecordBytes(path, &old_bytes)) {
        has_old = ParseWholeDict(old_bytes, &dict);
        if (!has_old) dict = BencodedDict();
    } else {
        DebugLog(LOG_MYDEVICES, "MD: File %s doesn't exists, create a new one",
                 MdLogPath(path).c_str());
    }
    // A nonzero answer goes to the caller unchanged, before the file has been touched.
    const int result = record.ToDict(dict);
    if (result != 0) return result;
    const std::string bytes = dict.SerializeToString();
    // Even an empty dictionary serializes to "de", so no bytes at all means that serializing
    // failed.
    if (bytes.empty()) return kMdBencodeFailed;
    if (has_old && bytes == old_bytes) {
        DebugLog(LOG_MYDEVICES, "MD: File content was not changed, skip saving: %s",
                 MdLogPath(path).c_str());
        return 0;
    }
    if (!ReplaceFileContent(path, bytes)) {
        const int error = errno;
        LogMessage(LOG_MYDEVICES, "MD: Failed to save bencode to file %s : %d (%s)",
                   MdLogPath(path).c_str(), error, strerror(error));
        errno = error;
        return kMdWriteFailed;
    }
    TellScanner(scanner, path);
    return 0;
}

bool MdLoadBencodeFile(const std::string& path, BencodedDict* out) {
    DebugLog(LOG_MYDEVICES, "MD: Loading bencode from file %s", MdLogPath(path).c_str());
    std::string bytes;
    if (!ReadRecordBytes(path, &bytes) || bytes.empty()) {
        DebugLog(LOG_MYDEVICES, "MD: Failed to load bencode from file %s", MdLogPath(path).c_str());
        return false;
    }
    return ParseWholeDict(bytes, out);
}

bool MdSaveBencodeFile(const std::string& path, const BencodedDict& dict,
                       SyncFolderScanner* scanner) {
    DebugLog(LOG_MYDEVICES, "MD: Saving bencode to file %s", MdLogPath(path).c_str());
    const std::string bytes = dict.SerializeToString();
    if (bytes.empty()) return false;
    const bool ok = ReplaceFileContent(path, bytes);
    const int error = errno;
    if (!ok) {
        LogMessage(LOG_MYDEVICES, "MD: Failed to save bencode to file %s : %d (%s)",
                   MdLogPath(path).c_str(), error, strerror(error));
    }
    TellScanner(scanner, path);
    // Logging and the scanner may change errno, so the value left by the write is put back for the
    // caller.
    errno = error;
    return ok;
}
