// Small process-wide helpers: the seconds clocks, the pseudo-random generator,
// a generic sort and binary search, byte helpers, URL encoding, compact counts,
// configuration-text conversions and thread helpers.
//
// Threads: every function here is safe from any thread. The cached clocks are
// atomics written by whoever runs the network loop; readers may see the value
// of the previous pass. The generator serialises its draws with a lock.
#pragma once

#include <cstddef>
#include <cstdint>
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
