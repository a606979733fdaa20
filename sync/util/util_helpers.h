// Small process-wide helpers: the seconds clocks, the pseudo-random generator,
// a generic sort and binary search, byte helpers, URL encoding, compact counts,
// configuration-text conversions and thread helpers.
//
// Threads: every function here is safe from any thread. The cached clocks are
// atomics written by whoever runs the network loop; readers may see the value
// of the previous pass. The generator serialises its draws with a lock.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

// ---- Seconds clocks ------------------------------------------------------------

// Steady seconds shifted by 30 years of 365 days, so they never look like 0 or
// -1 (which mean "no time" to SteadyToWallSeconds).
int64_t GetSteadySeconds();

// The cached pair the network loop keeps fresh: wall-clock seconds (time()) and
// GetSteadySeconds(). Both start from the real clocks when the process starts.
int64_t GetCachedSteadySeconds();
int64_t GetCachedWallSeconds();
void SetCachedSteadySeconds(int64_t seconds);
void SetCachedWallSeconds(int64_t seconds);
// Stores time() and GetSteadySeconds() in the cached pair.
void RefreshCachedClocks();

// A steady time converted to wall-clock seconds; 0 and -1 pass unchanged.
int64_t SteadyToWallSeconds(int64_t steady);
void SetStartSeconds(int64_t seconds);
int64_t GetStartSeconds();
int64_t GetSecondsSinceStart();
int64_t FloorToDay(int64_t t);
int64_t FloorToHour(int64_t t);
// Local time minus UTC, in seconds.
int64_t GetUtcOffsetSeconds();
// Whether two Unix times fall on different local calendar days; false when a
// conversion fails.
bool IsOtherLocalDay(int64_t t1, int64_t t2);
// Local calendar days from t2 to t1 (negative when t1 is earlier); 0 when a
// conversion fails.
int64_t LocalDaysBetween(int64_t t1, int64_t t2);

// ---- Pseudo-random generator ------------------------------------------------------
//
// MT19937 for non-security choices only (shuffles, jitter, sampling). Its output
// is predictable from a few draws: keys, ids, tokens, salts and temporary names
// take their bytes from FillSecureRandom. The state words are kept in 64-bit
// cells and seeding does not cut them to 32 bits, so all 64 bits of a draw vary.

void Mt19937Seed(uint32_t seed);
void Mt19937SeedArray(const uint32_t* key, size_t length);
uint64_t Mt19937Next();
// Eight little-endian bytes per draw; a shorter tail takes the low bytes of one
// more draw.
void FillPseudoRandom(void* buffer, size_t length);
// Seeds the C library's rand() from the operating system's random source.
void SeedRandom();
// The operating system's random source (getrandom) for secrets: true when the
// whole buffer was filled.
bool FillSecureRandom(void* buffer, size_t length);

// ---- Sorting, searching and bytes -------------------------------------------------

using ElementCompare = int (*)(const void* a, const void* b);
// In place, not stable, no allocation.
void SortElements(void* base, size_t count, size_t elem_size, ElementCompare compare);
// Lower-bound search of a sorted array: the index of the first element equal
// to the key, or the bitwise complement of where the key would be inserted.
// compare(element, key).
int64_t BinarySearch(const void* base, size_t count, size_t elem_size, const void* key,
                     ElementCompare compare);
// Each byte with its bit order reversed; nothing for n <= 0.
void TranslateBytes(void* destination, const void* source, int64_t n);
void* MemCopyEnd(void* destination, const void* source, size_t n);
// Compares n bytes walking backwards from the ends (one past the last byte).
int ReverseMemCmp(const void* end1, const void* end2, size_t n);
// The difference of the first differing bytes (0 when a text ends first) and,
// through `position`, where the comparison stopped.
int CompareWithIndex(const char* a, const char* b, size_t* position);
// A new[] copy of n bytes plus a NUL, unprintable bytes replaced.
char* CopyPrintable(const void* bytes, size_t n, char replacement);
// Writes the size into the first 32-bit word and zeroes the rest.
void InitSizedRecord(void* record, uint32_t size);

// ---- Texts ------------------------------------------------------------------------

class ByteVector;

// Every byte except A-Z a-z 0-9 - . _ ~ as '%' and two upper-case hex digits.
std::string UrlEncodeUnreserved(const std::string& text);
std::string UrlEncodeUnreserved(const char* text);
std::string UrlEncodeUnreserved(const void* bytes, size_t length);
// The value of one hex digit of either case, or -1.
int HexDigitValue(char c);

// '%' and two hex digits become one byte; any other '%' and '+' stay as they are.
std::string UrlPercentDecode(const std::string& text);
std::string UrlPercentDecode(const char* text);
// "0", or a rough count as mantissa and power of ten ("12E3"); at least "1E3".
std::string FormatCompactCount(uint64_t count);
// Appends one byte per two hex characters; returns half the text's length.
size_t HexToByteVector(const std::string& hex, ByteVector& out);
bool StrToBool(const std::string& text);
double StrToDouble(const std::string& text, bool* ok = nullptr);
// Host and port of "host", "host:port", "[v6]" or "[v6]:port". A port that
// is not a number reads as 0. An unbracketed IPv6 address is split at its
// last colon, so callers bracket addresses that may carry a port.
std::pair<std::string, uint16_t> SplitHostPort(const std::string& text);

// ---- Threads ----------------------------------------------------------------------

// Starts a thread that runs `function` through handle.Start; an empty function
// throws std::bad_function_call on the new thread.
struct ThreadHandle;
bool ThreadHandleStartFunction(ThreadHandle& handle, std::function<void()> function,
                               pthread_t* out_thread = nullptr);
// 0, or the error of creating or detaching the thread.
int StartDetachedThread(void* (*function)(void*), void* argument, pthread_t* out_thread = nullptr);
// Once per process, before the long-lived pools start.
void InitCpuSocketAffinity();
