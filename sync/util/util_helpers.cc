#include "sync/util/util_helpers.h"

#include <atomic>
#include <ctime>

namespace {

constexpr int64_t kThirtyYearsNs = 946080000000000000;

std::atomic<int64_t> g_cached_steady{GetSteadySeconds()};
std::atomic<int64_t> g_cached_wall{static_cast<int64_t>(time(nullptr))};
std::atomic<int64_t> g_start_seconds{0};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

bool LocalDayNumber(int64_t t, int64_t* day) {
    const time_t tt = static_cast<time_t>(t);
    struct tm local;
    if (!localtime_r(&tt, &local)) return false;
    *day = DaysFromCivil(int64_t{local.tm_year} + 1900, local.tm_mon + 1, local.tm_mday);
    return true;
}

}  // namespace

int64_t GetSteadySeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t ns = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    return (ns + kThirtyYearsNs) / 1000000000;
}

int64_t GetCachedSteadySeconds() { return g_cached_steady.load(std::memory_order_relaxed); }
int64_t GetCachedWallSeconds() { return g_cached_wall.load(std::memory_order_relaxed); }
void SetCachedSteadySeconds(int64_t seconds) {
    g_cached_steady.store(seconds, std::memory_order_relaxed);
}
void SetCachedWallSeconds(int64_t seconds) { g_cached_wall.store(seconds, std::memory_order_relaxed); }

void RefreshCachedClocks() {
    SetCachedWallSeconds(static_cast<int64_t>(time(nullptr)));
    SetCachedSteadySeconds(GetSteadySeconds());
}

int64_t SteadyToWallSeconds(int64_t steady) {
    if (steady == 0 || steady == -1) return steady;
    return steady - GetCachedSteadySeconds() + GetCachedWallSeconds();
}

void SetStartSeconds(int64_t seconds) { g_start_seconds.store(seconds, std::memory_order_relaxed); }
int64_t GetStartSeconds() { return g_start_seconds.load(std::memory_order_relaxed); }
int64_t GetSecondsSinceStart() { return GetCachedSteadySeconds() - GetStartSeconds(); }

int64_t FloorToDay(int64_t t) { return t / 86400 * 86400; }
int64_t FloorToHour(int64_t t) { return t / 3600 * 3600; }

int64_t GetUtcOffsetSeconds() {
    const time_t now = time(nullptr);
    struct tm utc;
    if (!gmtime_r(&now, &utc)) return 0;
    utc.tm_isdst = -1;
    return static_cast<int64_t>(now) - static_cast<int64_t>(mktime(&utc));
}

bool IsOtherLocalDay(int64_t t1, int64_t t2) {
    int64_t d1, d2;
    if (!LocalDayNumber(t1, &d1) || !LocalDayNumber(t2, &d2)) return false;
    return d1 != d2;
}

int64_t LocalDaysBetween(int64_t t1, int64_t t2) {
    int64_t d1, d2;
    if (!LocalDayNumber(t1, &d1) || !LocalDayNumber(t2, &d2)) return 0;
    return d1 - d2;
}
