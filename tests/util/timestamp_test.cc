/*
 * Checks Timestamp by parsing fixed texts into Unix seconds, turning known seconds back into
 * texts, and reading the clock. Parsing and formatting share one instant, 784111777, so the two
 * directions can be compared directly. Local output depends on the process-wide TZ variable, which
 * a scoped helper sets and then puts back. The death tests at the end expect format and rounding
 * numbers outside the accepted range to end the process.
 */
#include "sync/util/timestamp.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Sets TZ for one scope and brings back the earlier value, or its absence, on exit. Instances may
// nest: destructors run in reverse order, so an inner one hands back the outer zone before the
// outer one restores the original. The environment belongs to the whole process, so no other
// thread may use it meanwhile.
class LocalZone {
public:
    explicit LocalZone(const char* zone) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        // getenv points into the environment, which the setenv below may overwrite, so the text is
        // copied first.
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        // The C library keeps the zone in parsed form; without tzset, a later conversion might
        // still use the old one.
        tzset();
    }
    ~LocalZone() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

TEST(TimestampTest, ParsesBothFormatsWithRounding) {
    struct Case {
        const char* text;
        int format;
        // 0 takes a fraction down and 1 takes it up: 37.5 seconds gives 37 or 38, while .000 adds
        // nothing even with 1.
        int rounding;
        // -1 marks a text that could not be read, but half a second before the epoch rounded down
        // is also -1, so the value alone cannot tell them apart.
        int64_t seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0, 0, 784111777},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0, 1, 784111777},
        {"1994-11-06T08:49:37Z", 1, 0, 784111777},
        {"1994-11-06T08:49:37.5Z", 1, 0, 784111777},
        {"1994-11-06T08:49:37.5Z", 1, 1, 784111778},
        {"1994-11-06T08:49:37.000Z", 1, 1, 784111777},
        {"1969-12-31T23:59:59.5Z", 1, 0, -1},  // floor goes down, not toward zero
        {"", 0, 0, -1},
        {"", 1, 1, -1},
        {"yesterday", 0, 0, -1},
        {"1994-11-06 08:49:37Z", 1, 0, -1},
        {"1994-13-06T08:49:37Z", 1, 0, -1},
        // Years a nanosecond time point cannot hold are still read exactly.
        {"9999-12-31T23:59:59.9999999Z", 1, 1, 253402300800},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 0, 0, 253402300799},
        {"0001-01-01T00:00:00Z", 1, 0, -62135596800},
        {"2300-02-29T00:00:00Z", 1, 0, -1},  // not a leap year
        {"1994-11-06T24:00:00Z", 1, 0, -1},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 1, 0, -1},
    };
    for (const auto& c : cases) {
        Timestamp t(c.text, c.format, c.rounding);
        EXPECT_EQ(t.GetSeconds(), c.seconds) << c.text << " format " << c.format;
    }
    // Just before the epoch: floor gives -1 only by arithmetic, ceil gives 0.
    EXPECT_EQ(Timestamp("1969-12-31T23:59:59.5Z", 1, 1).GetSeconds(), 0);
}

TEST(TimestampTest, FormatsInUtc) {
    Timestamp t(784111777);
    EXPECT_EQ(t.Format(0), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(t.Format(1), "1994-11-06T08:49:37.0000000Z");
    EXPECT_EQ(t.Format(2), "19941106");
    EXPECT_EQ(t.Format(3), "19941106T084937Z");
}

TEST(TimestampTest, FormatAndParseRoundTrip) {
    // The last value is 2099-12-31T23:59:59, beyond a signed 32-bit count of seconds.
    for (int64_t seconds :
         {int64_t{0} + 1, int64_t{784111777}, int64_t{1700000000}, int64_t{4102444799}}) {
        Timestamp t(seconds);
        EXPECT_EQ(Timestamp(t.Format(0), 0, 0).GetSeconds(), seconds);
        EXPECT_EQ(Timestamp(t.Format(1), 1, 0).GetSeconds(), seconds);
    }
}

TEST(TimestampTest, IsoStringCarriesMilliseconds) {
    Timestamp t = Timestamp("1994-11-06T08:49:37Z", 1, 0);
    EXPECT_EQ(t.ToIsoString(), "1994-11-06T08:49:37.000");
    // Zero seconds gives an empty text, not the first of January 1970.
    EXPECT_EQ(Timestamp(0).ToIsoString(), "");
}

TEST(TimestampTest, LocalStringUsesLocalZone) {
    LocalZone zone("UTC0");
    EXPECT_EQ(Timestamp(784111777).ToLocalString(), "19941106 08:49:37.000");
    // POSIX zone texts count offsets west of Greenwich as positive, so XYZ-2 lies two hours ahead
    // of UTC and 08:49 becomes 10:49.
    LocalZone plus_two("XYZ-2");
    EXPECT_EQ(Timestamp(784111777).ToLocalString(), "19941106 10:49:37.000");
}

TEST(TimestampTest, NowHasMicrosecondsAndFormatsAsLogHead) {
    Timestamp a = Timestamp::Now();
    EXPECT_GT(a.GetSeconds(), 1600000000);
    EXPECT_GE(a.GetFraction(), 0);
    EXPECT_LT(a.GetFraction(), 1000000);
    EXPECT_LE(std::llabs(a.GetSeconds() - static_cast<int64_t>(time(nullptr))), 2);
    std::string head = a.ToLocalString();
    int year, month, day, hour, minute, second, millis, used = 0;
    // %n stores the characters consumed but does not count as a conversion, hence 7 for eight
    // variables. The head is 8 + 1 + 8 + 1 + 3 = 21 characters long.
    ASSERT_EQ(sscanf(head.c_str(), "%4d%2d%2d %2d:%2d:%2d.%3d%n", &year, &month, &day, &hour,
                     &minute, &second, &millis, &used),
              7)
        << head;
    EXPECT_EQ(head.size(), 21u) << head;
    EXPECT_EQ(used, 21) << head;
    // The fraction is in microseconds and is cut, not rounded: 999999 prints as 999.
    EXPECT_EQ(millis, a.GetFraction() / 1000);
}

TEST(TimestampTest, FailedClockReadingExplainsItself) {
    // Seconds 0 is how a failed clock reading is kept; the error number rides in
    // the fraction.
    Timestamp failed(0);
    std::string text = failed.ToLocalString();
    EXPECT_EQ(text.rfind("timestamp error 0 ", 0), 0u) << text;
}

}  // namespace

namespace {

TEST(TimestampDeathTest, UnknownFormatsAreProgrammingErrors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto interrupted_or_aborted = [](int status) {
        return WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGABRT);
    };
    // Format(2) works above, but 2 is refused as a format to parse.
    EXPECT_EXIT(Timestamp("1994-11-06T08:49:37Z", 2, 0), interrupted_or_aborted, "assert failed");
    EXPECT_EXIT(Timestamp("1994-11-06T08:49:37Z", 1, 2), interrupted_or_aborted, "assert failed");
    EXPECT_EXIT(Timestamp(784111777).Format(4), interrupted_or_aborted, "assert failed");
}

}  // namespace
