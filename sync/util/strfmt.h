// The system's printf-style text engine. Safe to call from any thread; keeps
// no state between calls except the per-thread result of Strfmt_ThreadLocal.
//
// Besides the usual conversions it prints the system's own values: "%O"
// (StringSerializable*), "%H"/"%h" (20-byte hash), "%A"/"%a" (SockAddr* with or
// without port), "%I" (IPv4 from uint32), "%V" (16-byte IPv6 by value), "%U"/"%e"
// (percent-encoding), "%Z" (byte size), "%Y" (bit rate), "%z"/"%t" (64-bit
// unsigned). "L" selects 64-bit integer arguments; "ll" does too.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/util/string_serializable.h"

// Format checking is left off: the system's own conversions ("%O", "%H", "%Z",
// "L" ...) are unknown to the compiler's printf checker.
#define STRFMT_PRINTF(fmt_index, first_arg)

struct StrfmtSink {
    void (*out)(StrfmtSink* sink, const char* bytes, int32_t count);
    void (*outw)(StrfmtSink* sink, const wchar_t* chars, int32_t count);
    uint64_t written = 0;
    uint64_t limit = 0;
};

// Largest text the heap front ends produce (characters, without the NUL).
constexpr uint64_t kStrfmtHeapLimit = 0x100000;

void Strfmt_Format(StrfmtSink* sink, const char* format, va_list args);

std::string Strfmt_String(const char* format, ...);
int Strfmt_Snprintf(char* buffer, size_t size, const char* format, ...);
int Strfmt_Vsnprintf(char* buffer, size_t size, const char* format, va_list args);
char* Strfmt_Asprintf(const char* format, ...);
char* Strfmt_Vasprintf(const char* format, va_list args);
char* Strfmt_VasprintfLen(const char* format, size_t* out_len, va_list args);
char* Strfmt_VprintfBuffer(char* buffer, size_t size, const char* format, size_t* out_len,
                           va_list args);
void Strfmt_Printf(const char* format, ...);
const char* Strfmt_ThreadLocal(const char* format, ...);
