// Wall-clock time values and their fixed text forms: the local stamp at the head
// of log lines, the UTC forms of HTTP and request signing, and the parser of the
// two time formats that web services answer with. Plain value; thread-safe.
#pragma once

#include <cstdint>
#include <string>

class Timestamp {
public:
    enum ParseFormat { kHttpDate = 0, kIso8601Utc = 1 };
    enum Rounding { kFloor = 0, kCeil = 1 };

    Timestamp() = default;
    explicit Timestamp(int64_t seconds) : seconds_(seconds) {}
    // Parses `text`; on any failure the seconds are -1 (kParseError). An unknown
    // format or rounding is a programming error (hard assertion).
    Timestamp(const std::string& text, int format, int rounding);

    // The time of day. A failed clock reading gives seconds 0 with the errno kept
    // as the fraction, so a log line can still show why.
    static Timestamp Now();

    int64_t GetSeconds() const { return seconds_; }
    int32_t GetFraction() const { return fraction_; }

    // "YYYYMMDD HH:MM:SS.mmm" in local time.
    std::string ToLocalString() const;
    // "YYYY-MM-DDTHH:MM:SS.mmm" in UTC; empty for seconds 0 or a failed conversion.
    std::string ToIsoString() const;
    // UTC by strftime: 0 HTTP date, 1 ISO 8601 with seven zero fraction digits,
    // 2 "%Y%m%d", 3 "%Y%m%dT%H%M%SZ". An index above 3 is a hard assertion.
    std::string Format(unsigned index) const;

    static constexpr int64_t kParseError = -1;

private:
    Timestamp(int64_t seconds, int32_t fraction) : seconds_(seconds), fraction_(fraction) {}

    int64_t seconds_ = 0;
    int32_t fraction_ = 0;
};
