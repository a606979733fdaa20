#include "sync/logging/pnlog.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sync/logging/log_file.h"
#include "sync/util/benc_json.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"
#include "sync/util/version.h"

namespace {

constexpr char kDebugFileName[] = "debug.txt";
constexpr char kDebugLogEnv[] = "VANTREL_SYNC_DEBUG_LOG";
constexpr char kDebugFeaturesEnv[] = "VANTREL_SYNC_DEBUG_FEATURES";
constexpr int kReloadIntervalSeconds = 5;
// "debug.txt" holds two numbers or a small JSON object; anything larger is not
// one and is not read into memory.
constexpr size_t kMaxDebugFileSize = 64 * 1024;
constexpr uint32_t kHttpDiagnosticsBit = 0x20;

std::atomic<DebugOptions*> g_debug_options{nullptr};

// What a first start writes to "debug.txt": every category but LOG_DETAIL3,
// under which go the lines of each file, block and request of a transfer;
// they would bury the rest (megabytes for a first sync), and FFFFFFFF in
// "debug.txt" brings them back.
constexpr uint32_t kFirstStartLogMask = DebugOptions::kAllLogBits & ~uint32_t{LOG_DETAIL3};
std::atomic<SoftAssertHook> g_soft_assert_hook{nullptr};

int64_t CoreSeconds() {
    return GetCachedSteadySeconds();
}

// Formats into a stack buffer first so most lines cost no heap allocation.
// The arguments are escaped: a name holding a line break or bytes that are
// not UTF-8 can never forge a line or spoil the log for its readers.
void WriteFormattedV(const char* format, va_list args) {
    char buffer[256];
    size_t length = 0;
    char* text = Strfmt_VprintfLine(buffer, sizeof buffer, format, &length, args);
    if (text == nullptr) return;
    GetProcessLog().Write(text, static_cast<int64_t>(length));
    if (text != buffer) free(text);
}

// The source file's path from the top of the source tree ("sync/...",
// "tests/..."): where the tree was built is the build machine's own affair.
// The tree's top folders hold no folder of those names, but the tests mirror
// "bench".
const char* SourcePath(const char* path) {
    const char* shown = path;
    for (const char* top : {"/sync/", "/tests/", "/fuzz/", "/bench/"}) {
        const char* at = nullptr;
        for (const char* next = std::strstr(path, top); next != nullptr;
             next = std::strstr(next + 1, top))
            at = next;
        if (at != nullptr && at + 1 > shown) shown = at + 1;
    }
    constexpr size_t kTests = sizeof "tests/" - 1;
    if (std::strncmp(shown, "bench/", 6) == 0 && shown - path >= static_cast<ptrdiff_t>(kTests) &&
        std::strncmp(shown - kTests, "tests/", kTests) == 0)
        shown -= kTests;
    return shown;
}

void LogAssertLine(const char* path, int line) {
    if (!GetProcessLog().IsOpen()) return;
    LogAlways("assert failed %S:%d", SourcePath(path), line);
    // An assertion is an error: its line and those before it are on disk
    // before anything else happens.
    GetProcessLog().Flush();
}

bool PassesLogMessage(uint32_t category) {
    DebugOptions* options = DebugOptions::Get();
    if (options == nullptr) return false;
    uint32_t mask = options->GetLogMask();
    return (mask & LOG_NORMAL) != 0 || (category & mask) == category;
}

bool PassesDebugLog(uint32_t category) {
    DebugOptions* options = DebugOptions::Get();
    return options != nullptr && (category & ~options->GetLogMask()) == 0;
}

// Reads one hexadecimal number as "%X" does (white space, sign and "0x" allowed).
// Values beyond 32 bits saturate instead of wrapping. False when no digit.
bool ScanHex32(const char*& p, uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(p, &end, 16);
    if (end == p) return false;
    bool negative = false;
    for (const char* q = p; q < end; ++q) {
        if (*q == '-') negative = true;
    }
    if (errno == ERANGE || (!negative && value > UINT32_MAX)) value = UINT32_MAX;
    *out = static_cast<uint32_t>(value);
    p = end;
    return true;
}

// A JSON key holding hexadecimal text; the fallback when it is missing, empty
// or not a number (a bad value must not silence the log).
uint32_t HexKey(const BencodedDict& dict, const char* key, uint32_t fallback) {
    const char* text = dict.GetString(key);
    uint32_t value = 0;
    if (text == nullptr || *text == 0 || !ScanHex32(text, &value)) return fallback;
    return value;
}

std::string DebugFilePath() {
    return MakeStoragePath(kDebugFileName);
}

// The memory log's state besides what lives in the caller's buffer.
struct MemoryLog {
    uint8_t* header = nullptr;  // start time, last write time, write position
    char* ring = nullptr;
    size_t ring_size = 0;
};

std::recursive_mutex& MemoryLogMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

MemoryLog g_memory_log;

void StoreField(uint8_t* header, int index, int64_t value) {
    memcpy(header + index * 8, &value, sizeof value);
}

int64_t LoadField(const uint8_t* header, int index) {
    int64_t value = 0;
    memcpy(&value, header + index * 8, sizeof value);
    return value;
}

}  // namespace

std::atomic<int32_t> HttpDiagnosticsFlag{0};

// ---- Logging calls ----

void pnlog_internal::LogMessageImpl(uint32_t category, const char* format, ...) {
    if (!PassesLogMessage(category)) return;
    va_list args;
    va_start(args, format);
    WriteFormattedV(format, args);
    va_end(args);
}

void pnlog_internal::DebugLogImpl(uint32_t category, const char* format, ...) {
    if (!PassesDebugLog(category)) return;
    va_list args;
    va_start(args, format);
    WriteFormattedV(format, args);
    va_end(args);
}

void DebugLogV(uint32_t category, const char* format, va_list args) {
    if (!PassesDebugLog(category)) return;
    WriteFormattedV(format, args);
}

void DebugLogRaw(uint32_t category, const char* text) {
    if (text == nullptr || !PassesDebugLog(category)) return;
    GetProcessLog().Write(text, static_cast<int64_t>(strlen(text)));
}

void DebugLogRaw(uint32_t category, const std::string& text) {
    DebugLogRaw(category, text.c_str());
}

void pnlog_internal::LogAlwaysImpl(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteFormattedV(format, args);
    va_end(args);
}

void pnlog_internal::LogKeyedMessageImpl(const char* key, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = Strfmt_VprintfLine(nullptr, 0, format, nullptr, args);
    va_end(args);
    // The message is escaped already: escaping it again would double its
    // backslashes.
    const std::string line = std::string(key) + ": " + (text ? text : "");
    GetProcessLog().Write(line.data(), static_cast<int64_t>(line.size()));
    free(text);
}

bool IsDebugLogEnabled(uint32_t category) {
    return PassesDebugLog(category);
}

bool IsLogEnabled() {
    DebugOptions* options = DebugOptions::Get();
    return options != nullptr && options->GetLogMask() != 0;
}

bool HasDebugFeature(uint32_t bits) {
    DebugOptions* options = DebugOptions::Get();
    return options != nullptr && (options->GetFeaturesMask() & bits) != 0;
}

void LogAssertFailed(const char* path, int line) {
    LogAssertLine(path, line);
    if (SoftAssertHook hook = g_soft_assert_hook.load(std::memory_order_acquire)) {
        hook(path, line);
    }
}

SoftAssertHook SetSoftAssertHook(SoftAssertHook hook) {
    return g_soft_assert_hook.exchange(hook, std::memory_order_acq_rel);
}

void LogHardAssertFailed(const char* path, int line) {
    LogAssertLine(path, line);
    fprintf(stderr, "\nassert failed %s:%d (%d)\n", SourcePath(path), line,
            static_cast<int>(Version::GetCurrent().ToPacked()));
    fflush(stderr);
    raise(SIGINT);
    abort();
}

void LogWriteString(const char* text) {
    if (text == nullptr) return;
    GetProcessLog().Write(text, static_cast<int64_t>(strlen(text)));
}

void ConsolePrint(const std::string& text) {
    Strfmt_Printf("%S", text.c_str());
}

void ConsolePrintLine(const std::string& text) {
    ConsolePrint(text + "\n");
}

// ---- Debug options ----

void DebugOptions::Create() {
    if (g_debug_options.load() != nullptr) return;
    static std::once_flag once;
    std::call_once(once, [] { g_debug_options.store(new DebugOptions()); });
}

DebugOptions* DebugOptions::Get() {
    return g_debug_options.load(std::memory_order_acquire);
}

void DebugOptions::SetLogMask(uint32_t mask) {
    log_mask_.store(mask & ~kClearedOnSet);
    LogMessage(LOG_CORE, "Debug log mask has been set to %X", mask);
}

void DebugOptions::SetFeaturesMask(uint32_t mask) {
    features_mask_.store(mask);
    LogMessage(LOG_CORE, "Features mask has been set to %X", mask);
}

void DebugOptions::SetDebugLogging(bool on) {
    log_mask_.store(on ? kAllLogBits : kDefaultLogMask);
}

bool DebugOptions::IsDebugLogging() const {
    return (GetLogMask() & ~LOG_NORMAL) != 0;
}

std::string DebugOptions::GetUpdateServer() const {
    std::lock_guard<std::mutex> lock(update_server_mutex_);
    return update_server_;
}

void DebugOptions::ApplyMasks(uint32_t log_mask, uint32_t features) {
    SetLogMask(log_mask);
    SetFeaturesMask(features);
}

void DebugOptions::ParseJson(const std::string& text) {
    BencJson json(text.c_str(), text.size());
    const BencodedDict* dict = json.Succeeded() ? json.GetResultDict() : nullptr;
    if (dict == nullptr) return;
    int64_t notifications = dict->GetInt64("notifications_time_adj", 0);
    int64_t management = dict->GetInt64("management_server_time_adj", 0);
    notifications_time_.store(notifications < 0 ? 0 : notifications);
    management_time_adj_.store(management < 0 ? 0 : management);
    // Every build reads it: "debug.txt" lies in the owner-only storage
    // folder, so whoever can write it already acts as the user.
    const char* server = dict->GetString("update_server");
    {
        std::lock_guard<std::mutex> lock(update_server_mutex_);
        update_server_ = server ? server : "";
    }
    ApplyMasks(HexKey(*dict, "log_mask", kDefaultLogMask), HexKey(*dict, "features_mask", 0));
}

void DebugOptions::Parse(const std::string& text) {
    if (text.empty()) return;
    if (text[0] == '{') {
        ParseJson(text);
        return;
    }
    uint32_t log_mask = 0;
    uint32_t features = 0;
    // Text without even one number would give a mask of 0 and silence the log:
    // it is ignored instead.
    const char* p = text.c_str();
    if (!ScanHex32(p, &log_mask)) return;
    ScanHex32(p, &features);
    ApplyMasks(log_mask, features);
}

void DebugOptions::Load() {
    const char* log_env = getenv(kDebugLogEnv);
    const char* features_env = getenv(kDebugFeaturesEnv);
    if (log_env && *log_env) {
        Parse(std::string(log_env) + "\n" + (features_env ? features_env : ""));
        return;
    }
    LoadFile();
}

void DebugOptions::LoadFile() {
    std::string path = DebugFilePath();
    if (path.empty()) return;  // no storage folder yet
    size_t size = 0;
    char* data = ReadWholeFile(path.c_str(), &size, kMaxDebugFileSize);
    int read_error = data ? 0 : errno;
    if (data && size > 0) {
        Parse(std::string(data, size));
    } else if (read_error != ENOMEM) {  // too large: left as it is
        log_mask_.store(kFirstStartLogMask);
        Save();
    }
    free(data);
    uint32_t mask = log_mask_.load() & ~kClearedOnSet;
    log_mask_.store(mask);
    HttpDiagnosticsFlag.store((mask & kHttpDiagnosticsBit) ? -1 : 0);
}

void DebugOptions::Save() {
    std::string path = DebugFilePath();
    if (path.empty()) return;
    char text[32];
    int n = snprintf(text, sizeof text, "%X\n%X\n", GetLogMask(), GetFeaturesMask());
    if (!WriteFileAll(path.c_str(), text, n)) {
        DebugLog(LOG_CORE, "Can't save debug options to file %s", path.c_str());
        return;
    }
    // The program's own write is no change to take up: read back, it would
    // lose the port-mapping bit that the debug-logging switch keeps.
    SyncFileInfo info = SyncFileInfo::Create(path);
    if (info.GetError() == 0) debug_txt_mtime_.store(info.GetModificationTime());
}

void DebugOptions::CheckReload() {
    DebugOptions* options = Get();
    if (options == nullptr || options->GetLogMask() == 0) return;
    if (CoreSeconds() % kReloadIntervalSeconds != 0) return;
    std::string path = DebugFilePath();
    if (path.empty()) return;
    SyncFileInfo info = SyncFileInfo::Create(path);
    if (info.GetError() != 0) return;
    int64_t mtime = info.GetModificationTime();
    if (mtime == options->debug_txt_mtime_.load()) return;
    options->debug_txt_mtime_.store(mtime);
    options->LoadFile();
}

int64_t GetNotificationsTime() {
    DebugOptions* options = DebugOptions::Get();
    int64_t adjusted = options ? options->GetNotificationsTimeAdjust() : 0;
    // Notification dates are shown to the user, compared with the install
    // time and shared with other devices: wall-clock seconds, never the
    // boot-relative steady clock.
    return adjusted != 0 ? adjusted : GetCachedWallSeconds();
}

std::string GetUpdateServerUrl() {
    static const std::string kDefaultUpdateServer = "https://update.vantrel.com/vudi/";
    DebugOptions* options = DebugOptions::Get();
    if (options) {
        std::string server = options->GetUpdateServer();
        if (!server.empty()) return server;
    }
    return kDefaultUpdateServer;
}

// ---- Memory log ----

void MemoryLogInit(void* buffer, size_t size) {
    std::lock_guard<std::recursive_mutex> lock(MemoryLogMutex());
    g_memory_log = MemoryLog();
    if (buffer == nullptr) return;
    char* start = static_cast<char*>(buffer);
    Version full = Version::GetCurrentFull();
    char text[64];
    int n = Strfmt_Snprintf(text, sizeof text, "SYNC_MEM_LOG_START %d.%d.%d.%d",
                            static_cast<int>(full.major), static_cast<int>(full.minor),
                            static_cast<int>(full.build), static_cast<int>(full.revision));
    if (n < 0 || static_cast<size_t>(n) + 24 >= size) return;  // no room for a ring
    memcpy(start, text, static_cast<size_t>(n));
    g_memory_log.header = reinterpret_cast<uint8_t*>(start + n);
    StoreField(g_memory_log.header, 0, static_cast<int64_t>(time(nullptr)));
    StoreField(g_memory_log.header, 1, 0);
    StoreField(g_memory_log.header, 2, 0);
    g_memory_log.ring = start + n + 24;
    g_memory_log.ring_size = size - static_cast<size_t>(n) - 24;
}

void MemoryLogAppend(const void* bytes, size_t length) {
    std::lock_guard<std::recursive_mutex> lock(MemoryLogMutex());
    MemoryLog& log = g_memory_log;
    if (log.ring == nullptr || bytes == nullptr) return;
    if (length <= 2 || length + 1 >= log.ring_size) return;
    size_t position = static_cast<uint32_t>(LoadField(log.header, 2));
    if (position > log.ring_size || length >= log.ring_size - position) position = 0;
    memcpy(log.ring + position, bytes, length);
    log.ring[position + length] = 0;
    StoreField(log.header, 2, static_cast<int64_t>(position + length + 1));
    StoreField(log.header, 1, static_cast<int64_t>(time(nullptr)));
}

void MemoryLogAppend(const char* text) {
    if (text) MemoryLogAppend(text, strlen(text));
}

void MemoryLogPrintfV(const char* format, va_list args) {
    char* text = Strfmt_Vasprintf(format, args);
    if (text == nullptr) return;
    char* line = Strfmt_Asprintf("%d %s", static_cast<int>(CoreSeconds()), text);
    free(text);
    if (line) MemoryLogAppend(line);
    free(line);
}

void pnlog_internal::MemoryLogPrintfImpl(const char* format, ...) {
    va_list args;
    va_start(args, format);
    MemoryLogPrintfV(format, args);
    va_end(args);
}
