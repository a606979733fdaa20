/*
 * Identifies the machine by an id and a host name. The id comes from the system's file or, failing
 * that, from one kept in the storage folder, and is created there on first need; both pass the
 * same hex check before being formatted and cached.
 */
#include "sync/util/platform/system_info.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "sync/util/byte_vector.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/util_helpers.h"

namespace {

const char kMachineIdPath[] = "/etc/machine-id";
const char kStoredMachineIdName[] = "machine_id";

// 32 hex digits; anything else is not a usable id.
std::string ReadHexId(const std::string& path) {
    size_t size = 0;
    char* data = ReadWholeFile(path.c_str(), &size, 4096);
    if (!data) return std::string();
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        // Spaces and dashes are skipped, so a trailing newline or UUID form still yields 32
        // digits; any other character rejects the whole file.
        if (isxdigit(c))
            text += static_cast<char>(toupper(c));
        else if (!isspace(c) && c != '-') {
            text.clear();
            break;
        }
    }
    free(data);
    return text.size() == 32 ? text : std::string();
}

std::string StoredOrNewId() {
    std::string path = MakeStoragePath(kStoredMachineIdName);
    if (path.empty()) return std::string();
    std::string id = ReadHexId(path);
    if (!id.empty()) return id;
    uint8_t random[16];
    if (!FillSecureRandom(random, sizeof random)) return std::string();
    id = ByteVector(random, sizeof random).to_hex_string<std::string>();
    std::string line = id + "\n";
    // An id that could not be saved is not handed out, since the next run would produce a
    // different one.
    if (!WriteFileAll(path.c_str(), line.data(), static_cast<int32_t>(line.size())))
        return std::string();
    return id;
}

std::string AsUuid(const std::string& hex) {
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace

std::string GetSystemVolumeUUID() {
    static std::mutex mutex;
    static std::string cached;
    std::lock_guard<std::mutex> hold(mutex);
    // Only a success is cached; after a failure the next call tries again. The lock also keeps two
    // threads from each generating an id.
    if (cached.empty()) {
        std::string hex = ReadHexId(kMachineIdPath);
        if (hex.empty()) hex = StoredOrNewId();
        if (!hex.empty()) cached = AsUuid(hex);
    }
    return cached;
}

std::string GetComputerName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte stays zero, so even a truncated name is terminated.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
    return name;
}
