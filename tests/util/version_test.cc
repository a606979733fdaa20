/*
 * Checks how Version parses, orders, prints and packs version numbers, and compares OSInfo with
 * what uname reports. The Version tests build objects from text, from four numbers or from a
 * packed value, then look at the fields or at ToString. Several expected values repeat the
 * program's own version, 3.1.2.1076, so they have to change together with it.
 */
#include "sync/util/version.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "tests/support/soft_assert.h"

namespace {

TEST(VersionTest, ParsesMissingPartsAsZero) {
    struct Case {
        const char* text;
        Version expected;
    } cases[] = {
        {"3.1.2.1076", Version(3, 1, 2, 1076)},
        {"3.1", Version(3, 1, 0, 0)},
        {"7", Version(7, 0, 0, 0)},
        {"x1.2", Version(0, 0, 0, 0)},
        {"", Version(0, 0, 0, 0)},
        {"-1.2", Version(-1, 2, 0, 0)},
    };
    for (const auto& c : cases) {
        Version v(c.text);
        EXPECT_EQ(v.major, c.expected.major) << c.text;
        EXPECT_EQ(v.minor, c.expected.minor) << c.text;
        EXPECT_EQ(v.build, c.expected.build) << c.text;
        EXPECT_EQ(v.revision, c.expected.revision) << c.text;
    }
}

TEST(VersionTest, ComparesNumericallyAndUnsigned) {
    struct Case {
        const char* lower;
        const char* higher;
    } cases[] = {
        {"1.2.3.4", "1.2.3.5"}, {"1.9", "1.10"}, {"1.99", "2.0"},
        {"3.1.2", "3.1.2.1"},  // negative parts count as large unsigned numbers
        {"1.0", "-1.0"},
    };
    // Parts compare as numbers, so 1.9 is below 1.10, which a text comparison would reverse.
    for (const auto& c : cases) {
        Version low(c.lower), high(c.higher);
        EXPECT_TRUE(low < high) << c.lower << " < " << c.higher;
        EXPECT_TRUE(high > low) << c.higher << " > " << c.lower;
        EXPECT_FALSE(high < low) << c.higher;
        EXPECT_FALSE(low == high);
    }
    Version a("4.5.6.7"), b("4.5.6.7");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(a > b);
}

TEST(VersionTest, ToStringByPartCount) {
    Version v = Version::GetCurrentFull();
    EXPECT_EQ(v.ToString(1), "3");
    EXPECT_EQ(v.ToString(2), "3.1");
    EXPECT_EQ(v.ToString(3), "3.1.2");
    EXPECT_EQ(v.ToString(4), "3.1.2.1076");
    {
        // Counts outside 1 to 4 give an empty string and one soft assert each, hence 2.
        ExpectSoftAssert no_such_form("sync/util/version.cc");
        EXPECT_EQ(v.ToString(0), "");
        EXPECT_EQ(v.ToString(5), "");
        EXPECT_EQ(no_such_form.count(), 2);
    }
    EXPECT_EQ(Version::GetCurrent().ToString(4), "3.1.2.0");
}

TEST(VersionTest, PackedFormKeepsTheWholeBuildField) {
    Version v;
    v.FromPacked(0x03010002);
    EXPECT_EQ(v.ToString(3), "3.1.2");
    // Builds of 256 and more used to lose their high byte.
    v.Clear();
    // The low 16 bits are the build: 0x0434 is 4 * 256 + 52 = 1076.
    v.FromPacked(0x03010434);
    EXPECT_EQ(v.build, 1076);
    EXPECT_EQ(v.ToPacked(), 0x03010434u);
    EXPECT_EQ(Version::GetCurrent().ToPacked(), 0x03010002u);

    Version keep(9, 9, 9, 9);
    // The packed form has no revision, so unpacking must leave the old one alone.
    keep.FromPacked(0x01020003);
    EXPECT_EQ(keep.revision, 9);
}

TEST(OSInfoTest, MatchesUname) {
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    OSInfo info;
    EXPECT_EQ(info.GetSystemName(), names.sysname);
    EXPECT_EQ(info.GetRelease(), names.release);
    EXPECT_EQ(info.GetVersion(), names.version);
    EXPECT_EQ(info.GetMachine(), names.machine);
}

}  // namespace
