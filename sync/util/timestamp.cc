/*
 * Converts between seconds since the Unix epoch and text. The parser reads the calendar fields
 * with the date library and sums them by hand; the output functions break the seconds down with
 * localtime_r or gmtime_r. The fraction holds microseconds after a successful Now() and an errno
 * after a failed one, and seconds 0 marks that second case. ToLocalString and ToIsoString honour
 * that mark, while Format treats 0 as an ordinary time.
 */
#include "sync/util/timestamp.h"

#include <date/date.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "sync/logging/pnlog.h"

namespace {
constexpr int64_t kNanosPerSecond = 1000000000;

// C++ division truncates toward zero, so -1 / 1000000000 is 0; this gives -1. CeilDiv negates
// twice to reuse it: 1 over 1000000000 gives 1.
int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t CeilDiv(int64_t a, int64_t b) {
    return -FloorDiv(-a, b);
}
}  // namespace

Timestamp::Timestamp(const std::string& text, int format, int rounding)
    : seconds_(kParseError), fraction_(0) {
    // The seconds already hold kParseError, so each early return reports failure without further
    // work.
    if (text.empty()) return;
    const char* pattern = nullptr;
    if (format == kHttpDate) {
        pattern = "%a, %d %b %Y %T %Z";
    } else if (format == kIso8601Utc) {
        pattern = "%FT%TZ";
    } else {
        HARD_ASSERT(false);
    }
    HARD_ASSERT(rounding == kFloor || rounding == kCeil);

    // The fields are read apart and summed in seconds: a time point in nanoseconds only
    // spans the years 1678-2262, and a year outside that overflowed while it was built.
    std::istringstream in(text);
    date::fields<std::chrono::nanoseconds> fields{};
    fields.has_tod = true;
    std::string zone;
    std::chrono::minutes offset{};
    date::from_stream(in, pattern, fields, &zone, &offset);
    // Reading can succeed on a date that does not exist, such as 30 February; the range tests keep
    // the error value for those.
    if (in.fail() || in.bad() || !fields.ymd.ok() || !fields.tod.in_conventional_range()) return;
    int64_t days = date::sys_days(fields.ymd).time_since_epoch().count();
    // The offset is east of UTC and so is subtracted. One day and one second after the epoch gives
    // 1 * 86400 + 1 = 86401; with 500000000 nanoseconds on top, kFloor keeps 86401 and kCeil gives
    // 86402.
    int64_t whole = days * 86400 - int64_t{offset.count()} * 60 +
                    fields.tod.hours().count() * 3600 + fields.tod.minutes().count() * 60 +
                    fields.tod.seconds().count();
    int64_t nanos = fields.tod.subseconds().count();
    seconds_ = whole + (rounding == kFloor ? FloorDiv(nanos, kNanosPerSecond)
                                           : CeilDiv(nanos, kNanosPerSecond));
}

Timestamp Timestamp::Now() {
    struct timeval now {};
    if (gettimeofday(&now, nullptr) != 0) return Timestamp(0, errno);
    return Timestamp(now.tv_sec, static_cast<int32_t>(now.tv_usec));
}

std::string Timestamp::ToLocalString() const {
    char buffer[128];
    // Here the fraction is an error number from Now(), not microseconds.
    if (seconds_ == 0) {
        snprintf(buffer, sizeof buffer, "timestamp error %d %s", fraction_, strerror(fraction_));
        return buffer;
    }
    time_t t = static_cast<time_t>(seconds_);
    struct tm local {};
    // Cleared so that the number printed below cannot be left over from an earlier call.
    errno = 0;
    if (!localtime_r(&t, &local)) {
        int error = errno;
        snprintf(buffer, sizeof buffer, "date error %d %s", error, strerror(error));
        return buffer;
    }
    // The fraction is cut to milliseconds and padded to three digits: 7500 microseconds prints as
    // .007.
    snprintf(buffer, sizeof buffer, "%4d%02d%02d %02d:%02d:%02d.%.3d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             fraction_ / 1000);
    return buffer;
}

std::string Timestamp::ToIsoString() const {
    if (seconds_ == 0) return std::string();
    time_t t = static_cast<time_t>(seconds_);
    struct tm utc {};
    if (!gmtime_r(&t, &utc)) return std::string();
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%4d-%02d-%02dT%02d:%02d:%02d.%.3d", utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction_ / 1000);
    return buffer;
}

// The fraction is not used; the seven zeros are literal text. Seconds 0 with index 2 gives
// "19700101". Day and month names follow the process's LC_TIME locale.
std::string Timestamp::Format(unsigned index) const {
    static const char* const kFormats[] = {
        "%a, %d %b %Y %H:%M:%S GMT",
        "%Y-%m-%dT%H:%M:%S.0000000Z",
        "%Y%m%d",
        "%Y%m%dT%H%M%SZ",
    };
    HARD_ASSERT(index < sizeof kFormats / sizeof kFormats[0]);
    time_t t = static_cast<time_t>(seconds_);
    struct tm utc {};
    if (!gmtime_r(&t, &utc)) return std::string();
    char buffer[256];
    // strftime returns 0 when the text does not fit, which makes the result empty.
    size_t length = strftime(buffer, sizeof buffer, kFormats[index], &utc);
    return std::string(buffer, length);
}
