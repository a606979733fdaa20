// Provisional: replaced by the full logger.
#include "sync/logging/pnlog.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
void WriteV(const char* format, va_list args) {
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}
}  // namespace

void LogMessage(uint32_t, const char* format, ...) {
    va_list a;
    va_start(a, format);
    WriteV(format, a);
    va_end(a);
}
void DebugLog(uint32_t, const char*, ...) {}
void DebugLogV(uint32_t, const char*, va_list) {}
void DebugLogRaw(uint32_t, const char*) {}
void DebugLogRaw(uint32_t, const std::string&) {}
void LogAlways(const char* format, ...) {
    va_list a;
    va_start(a, format);
    WriteV(format, a);
    va_end(a);
}
void LogKeyedMessage(const char*, const char*, ...) {}
bool IsDebugLogEnabled(uint32_t) { return false; }
bool IsLogEnabled() { return true; }
bool HasDebugFeature(uint32_t) { return false; }
void LogAssertFailed(const char* path, int line) { fprintf(stderr, "assert failed %s:%d\n", path, line); }
void LogHardAssertFailed(const char* path, int line) {
    fprintf(stderr, "\nassert failed %s:%d (%d)\n", path, line, 0x03010002);
    raise(SIGINT);
    abort();
}
void LogWriteString(const char* text) { fprintf(stderr, "%s\n", text); }
void ConsolePrint(const std::string& text) { fputs(text.c_str(), stdout); }
void ConsolePrintLine(const std::string& text) { printf("%s\n", text.c_str()); }
void MemoryLogInit(void*, size_t) {}
void MemoryLogAppend(const void*, size_t) {}
void MemoryLogAppend(const char*) {}
void MemoryLogPrintf(const char*, ...) {}
void MemoryLogPrintfV(const char*, va_list) {}
