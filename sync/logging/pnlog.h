// The logger: three logging calls filtered by a process-wide category mask,
// soft and hard assertions, the debug options ("debug.txt" and the environment)
// and the crash-time memory log. Every call here is safe from any thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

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

// Written when the mask has the top bit or every bit of the category.
void LogMessage(uint32_t category, const char* format, ...);
// Written when the mask holds every bit of the category.
void DebugLog(uint32_t category, const char* format, ...);
void DebugLogV(uint32_t category, const char* format, va_list args);
void DebugLogRaw(uint32_t category, const char* text);
void DebugLogRaw(uint32_t category, const std::string& text);
// Always written.
void LogAlways(const char* format, ...);
void LogKeyedMessage(const char* key, const char* format, ...);

bool IsDebugLogEnabled(uint32_t category);
bool IsLogEnabled();
bool HasDebugFeature(uint32_t bits);

// Soft assertion: logs "assert failed <path>:<line>" while a log file is open.
void LogAssertFailed(const char* path, int line);
// Hard assertion: logs, prints "\nassert failed %s:%d (%d)\n" to stderr with the
// packed version, raises SIGINT and aborts. Never returns.
[[noreturn]] void LogHardAssertFailed(const char* path, int line);

#define SOFT_ASSERT(cond)                                   \
    do {                                                    \
        if (!(cond)) LogAssertFailed(__FILE__, __LINE__);   \
    } while (0)
#define HARD_ASSERT(cond)                                       \
    do {                                                        \
        if (!(cond)) LogHardAssertFailed(__FILE__, __LINE__);   \
    } while (0)

void LogWriteString(const char* text);
void ConsolePrint(const std::string& text);
void ConsolePrintLine(const std::string& text);

void MemoryLogInit(void* buffer, size_t size);
void MemoryLogAppend(const void* bytes, size_t length);
void MemoryLogAppend(const char* text);
void MemoryLogPrintf(const char* format, ...);
void MemoryLogPrintfV(const char* format, va_list args);
