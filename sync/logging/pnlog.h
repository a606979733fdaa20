// The logger: three logging calls filtered by a process-wide category mask,
// soft and hard assertions, the debug options ("debug.txt" and the environment)
// and the crash-time memory log. Every call here is safe from any thread.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>

#include "sync/util/strfmt.h"

// Log categories: bits of the log mask.
enum : uint32_t {
    LOG_NET = 0x1,
    LOG_FS = 0x2,
    LOG_EVENTS = 0x4,
    LOG_SCANNER = 0x8,
    LOG_PORTMAP = 0x10,
    LOG_PEERWIRE = 0x20,
    LOG_MERGE = 0x40,
    LOG_DB = 0x80,
    LOG_HTTP = 0x100,
    LOG_JS = 0x200,
    LOG_API = 0x400,
    LOG_ZIP = 0x800,
    LOG_TLS = 0x1000,
    LOG_MYDEVICES = 0x2000,
    LOG_DISCOVERY = 0x4000,
    LOG_CORE = 0x8000,
    LOG_ACL = 0x20000,
    LOG_NOTIFICATIONS = 0x80000,
    LOG_UPDATER = 0x100000,
    LOG_MANAGEMENT = 0x200000,
    LOG_JOBS = 0x800000,
    LOG_DETAIL1 = 0x10000000,
    LOG_DETAIL2 = 0x20000000,
    LOG_DETAIL3 = 0x40000000,
    LOG_NORMAL = 0x80000000,
};

namespace pnlog_internal {
void LogMessageImpl(uint32_t category, const char* format, ...);
void DebugLogImpl(uint32_t category, const char* format, ...);
void LogAlwaysImpl(const char* format, ...);
void LogKeyedMessageImpl(const char* key, const char* format, ...);
void MemoryLogPrintfImpl(const char* format, ...);
}  // namespace pnlog_internal

// The printf-style calls take their format as a literal that is checked
// against the arguments at compile time (see strfmt.h). A text known only at
// run time is logged through "%s" or DebugLogRaw, never as the format.

// Written when the mask has the top bit or every bit of the category.
template <typename... Args>
void LogMessage(uint32_t category, StrfmtLiteral<std::type_identity_t<Args>...> format,
                Args... args) {
    pnlog_internal::LogMessageImpl(category, format.get(), strfmt_internal::Pass(args)...);
}
// Written when the mask holds every bit of the category.
template <typename... Args>
void DebugLog(uint32_t category, StrfmtLiteral<std::type_identity_t<Args>...> format,
              Args... args) {
    pnlog_internal::DebugLogImpl(category, format.get(), strfmt_internal::Pass(args)...);
}
// Unchecked: for callers whose own front end checked the format.
void DebugLogV(uint32_t category, const char* format, va_list args);
void DebugLogRaw(uint32_t category, const char* text);
void DebugLogRaw(uint32_t category, const std::string& text);
// Always written.
template <typename... Args>
void LogAlways(StrfmtLiteral<std::type_identity_t<Args>...> format, Args... args) {
    pnlog_internal::LogAlwaysImpl(format.get(), strfmt_internal::Pass(args)...);
}
// Always written, as "<key>: <text>".
template <typename... Args>
void LogKeyedMessage(const char* key, StrfmtLiteral<std::type_identity_t<Args>...> format,
                     Args... args) {
    pnlog_internal::LogKeyedMessageImpl(key, format.get(), strfmt_internal::Pass(args)...);
}

// The DebugLog test alone, for callers that want to skip expensive work.
bool IsDebugLogEnabled(uint32_t category);
// The log mask is not 0.
bool IsLogEnabled();
// The features mask shares a bit with the argument.
bool HasDebugFeature(uint32_t bits);

// Soft assertion: logs "assert failed <path>:<line>" while a log file is open,
// then tells the soft assertion hook, and goes on.
void LogAssertFailed(const char* path, int line);
// Called on the failing thread for every soft assertion that fails, whether or
// not a log is open. One per process; nullptr removes it. A test program sets
// one so that a failed soft assertion fails the running test. The hook must be
// safe to call from any thread and must not log. Returns the hook it replaced.
using SoftAssertHook = void (*)(const char* path, int line);
SoftAssertHook SetSoftAssertHook(SoftAssertHook hook);
// Hard assertion: logs, prints "\nassert failed %s:%d (%d)\n" to stderr with the
// packed version, raises SIGINT and aborts. Never returns.
[[noreturn]] void LogHardAssertFailed(const char* path, int line);

#define SOFT_ASSERT(cond)                                 \
    do {                                                  \
        if (!(cond)) LogAssertFailed(__FILE__, __LINE__); \
    } while (0)
#define HARD_ASSERT(cond)                                     \
    do {                                                      \
        if (!(cond)) LogHardAssertFailed(__FILE__, __LINE__); \
    } while (0)

// One unconditional line through the process log.
void LogWriteString(const char* text);
// Standard output through the formatter ("%S").
void ConsolePrint(const std::string& text);
void ConsolePrintLine(const std::string& text);

// The crash-time memory log: a ring of text lines in a buffer that the program
// entry supplies and keeps for the whole run. The buffer starts with
// "SYNC_MEM_LOG_START <full version>" (no NUL), then three 8-byte fields (start
// time, last write time, write position), then the ring of NUL-ended lines.
// Safe from any thread (own recursive mutex).
void MemoryLogInit(void* buffer, size_t size);
void MemoryLogAppend(const void* bytes, size_t length);
void MemoryLogAppend(const char* text);
template <typename... Args>
void MemoryLogPrintf(StrfmtLiteral<std::type_identity_t<Args>...> format, Args... args) {
    pnlog_internal::MemoryLogPrintfImpl(format.get(), strfmt_internal::Pass(args)...);
}
// Unchecked: for callers whose own front end checked the format.
void MemoryLogPrintfV(const char* format, va_list args);

// The process-wide debug settings: the log mask, the features mask that
// switches parts of the networking off for testing, two time overrides and the
// update server override. Made once by Create and never freed.
//
// Threads: the masks and times are atomics, read by every thread without a
// lock; the setters run during core start and then on the core message thread.
// The update server text is guarded by its own mutex.
class DebugOptions {
public:
    static constexpr uint32_t kDefaultLogMask = 0x80000000;
    static constexpr uint32_t kAllLogBits = 0xFFFFFFFF;
    // Port-mapping lines are never left on by a loaded or parsed mask.
    static constexpr uint32_t kClearedOnSet = 0x10;

    static void Create();
    static DebugOptions* Get();

    // Log mask = mask without bit 0x10, and a log line with the given mask.
    void SetLogMask(uint32_t mask);
    void SetFeaturesMask(uint32_t mask);
    // All bits (0x10 included) when on, normal logging only when off.
    void SetDebugLogging(bool on);
    bool IsDebugLogging() const;

    // Reads masks from "%X %X" text or from a JSON object. Text that does not
    // parse (including an empty text) changes nothing.
    void Parse(const std::string& text);
    // Start-up: the environment overrides "debug.txt", otherwise LoadFile.
    void Load();
    // Reads "debug.txt" from the storage folder; a missing or empty file is
    // written anew with the first start's mask.
    void LoadFile();
    // Writes "%X\n%X\n" (log mask, features mask) to "debug.txt"; the
    // written file counts as read, so the reload does not take it up again.
    void Save();
    // Called by the once-a-second tick: on every fifth second of the core
    // seconds clock, reloads "debug.txt" when its modification time changed.
    static void CheckReload();

    uint32_t GetLogMask() const { return log_mask_.load(std::memory_order_relaxed); }
    uint32_t GetFeaturesMask() const { return features_mask_.load(std::memory_order_relaxed); }
    int64_t GetNotificationsTimeAdjust() const { return notifications_time_.load(); }
    int64_t GetManagementTimeAdjust() const { return management_time_adj_.load(); }
    std::string GetUpdateServer() const;

private:
    DebugOptions() = default;
    void ParseJson(const std::string& text);
    void ApplyMasks(uint32_t log_mask, uint32_t features);

    std::atomic<uint32_t> features_mask_{0};
    std::atomic<uint32_t> log_mask_{kDefaultLogMask};
    std::atomic<int64_t> notifications_time_{0};
    std::atomic<int64_t> management_time_adj_{0};
    std::atomic<int64_t> debug_txt_mtime_{0};
    mutable std::mutex update_server_mutex_;
    std::string update_server_;
};

// All ones while the loaded log mask has bit 0x20: the HTTP server then writes
// its per-request diagnostics.
extern std::atomic<int32_t> HttpDiagnosticsFlag;

// The notifications time override when set, else the wall clock (seconds
// since 1970).
int64_t GetNotificationsTime();
// The update server override when set, else the built-in default. A copy, so
// a concurrent reload of "debug.txt" cannot change the text under the caller.
std::string GetUpdateServerUrl();
