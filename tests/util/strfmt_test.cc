/*
 * Checks a printf-like formatter whose rules differ from printf's in many places, so the expected
 * texts here serve as the reference for them. Tables of calls are built first and then compared by
 * ExpectAll(); conversions that the compile-time check would refuse go through Runtime, which
 * skips it. Later tests cover the front ends with their length limits: caller buffer, buffer with
 * heap fallback, heap string and per-thread text. The static assertions at the end exercise the
 * format check itself, so a failure there stops the build before a test can run.
 */
#include "sync/util/strfmt.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sync/util/net/sock_addr.h"
#include "sync/util/thread_local_state.h"
#include "tests/support/soft_assert.h"

namespace {

// got is an owned string filled while the table is being built, so the conversions of a table have
// all run before its first row is compared. what labels the row when a comparison fails.
struct Case {
    const char* what;
    std::string got;
    const char* want;
};

void ExpectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// A format only known at run time: the unchecked path a translated format takes.
constexpr auto Runtime = &strfmt_internal::StringImpl;

class Named : public StringSerializable {
public:
    explicit Named(std::string text) : text_(std::move(text)) {}
    std::string ToTString() const override { return text_; }

private:
    std::string text_;
};

// The interface base is not at offset 0 here, so passing the derived pointer
// unconverted through "..." would print from the wrong address.
struct Padding {
    virtual ~Padding() = default;
    int64_t filler = 7;
};
class SecondBase : public Padding, public Named {
public:
    SecondBase() : Named("second") {}
};

}  // namespace

// Precision cuts before width pads: [%*.*s] with 4 and 1 cuts xyz to x, then fills up to four
// columns. Null and the very low address 0x10 give a marker text instead of being read. An empty
// text stays empty even with a width, unlike in printf.
TEST(StrfmtText, PaddingAndCuts) {
    ExpectAll({
        {"empty text writes no padding", Strfmt_String("[%5s]", ""), "[]"},
        {"left-justified", Strfmt_String("%-5s|", "ab"), "ab   |"},
        {"zero flag ignored for texts", Strfmt_String("%05s", "ab"), "   ab"},
        {"precision cuts", Strfmt_String("%.2s", "abcdef"), "ab"},
        {"star width and precision", Strfmt_String("[%*.*s]", 4, 1, "xyz"), "[   x]"},
        {"negative star width left-justifies", Strfmt_String("[%*s]", -3, "a"), "[a  ]"},
        {"null text", Strfmt_String("%s", static_cast<const char*>(nullptr)), "<NULL>"},
        {"tiny pointer", Strfmt_String("%s", reinterpret_cast<const char*>(0x10)), "<ERROR>"},
        {"upper S", Strfmt_String("%S", "x"), "x"},
        {"counted text", Strfmt_String("%.*m", 3, "abcdef"), "abc"},
        {"counted text null", Strfmt_String("%.*m", 3, static_cast<const char*>(nullptr)),
         "<NULL>"},
        {"char", Strfmt_String("%c%3c", 'a', 'b'), "a  b"},
        {"percent", Strfmt_String("100%%"), "100%"},
    });
}

// Only the log's lines escape their arguments: a text built for a file, a
// packet or a path keeps every byte.
TEST(StrfmtText, TheOtherFrontEndsKeepControlCharactersAndRawBytes) {
    const std::string raw = "a\nb\t\xE9z";
    EXPECT_EQ(Strfmt_String("%.*m", static_cast<int>(raw.size()), raw.data()), raw);
    char buffer[16];
    EXPECT_EQ(Strfmt_Snprintf(buffer, sizeof buffer, "%s", "x\ny\x80"), 4);
    EXPECT_STREQ(buffer, "x\ny\x80");
}

// Width counts the sign: %05d turns -42 into -0042, five columns in all. The o conversion switches
// the digits to base 8, but the # prefix stays 0x, hence 0x10 for 8. With %:.2d the last two
// digits become the fraction, and 5 is filled up to 0.05 so that a digit stands before the point.
TEST(StrfmtInteger, Conversions) {
    ExpectAll({
        {"zero pad negative", Strfmt_String("%05d", -42), "-0042"},
        {"zero wins over left", Strfmt_String("%-05d", 42), "00042"},
        {"plus", Strfmt_String("%+d", 7), "+7"},
        {"blank", Strfmt_String("% d", 7), " 7"},
        {"precision", Strfmt_String("%.3d", 7), "007"},
        {"zero with precision 0", Strfmt_String("%.0d", 0), "0"},
        {"width", Strfmt_String("[%4d]", -5), "[  -5]"},
        {"left width", Strfmt_String("[%-4u]", 5u), "[5   ]"},
        {"alternate hex", Strfmt_String("%#x", 255u), "0xff"},
        {"alternate upper hex", Strfmt_String("%#X", 255u), "0xFF"},
        {"alternate octal uses 0x", Strfmt_String("%#o", 8u), "0x10"},
        {"binary", Strfmt_String("%b", 5u), "101"},
        {"int min", Strfmt_String("%d", INT32_MIN), "-2147483648"},
        {"unsigned ignores plus", Strfmt_String("%+u", 3u), "3"},
        {"L 64-bit", Strfmt_String("%Lu", uint64_t{0x123456789}), "4886718345"},
        {"L signed", Strfmt_String("%Ld", int64_t{-5000000000}), "-5000000000"},
        {"ll 64-bit", Strfmt_String("%lld", int64_t{-5000000000}), "-5000000000"},
        {"llx 64-bit", Strfmt_String("%llx", uint64_t{0xabcdef0123}), "abcdef0123"},
        {"z", Strfmt_String("%z", uint64_t{1} << 40), "1099511627776"},
        {"t", Strfmt_String("%t", size_t{12}), "12"},
        {"fixed point", Strfmt_String("%:.2d", 12345), "123.45"},
        {"fixed point short", Strfmt_String("%:.2d", 5), "0.05"},
        {"fixed point exact", Strfmt_String("%:.2d", 45), "0.45"},
        {"fixed point zero digits", Strfmt_String("%:.0d", 7), "7."},
        {"pointer", Strfmt_String("%p", reinterpret_cast<void*>(0x1000)), "0x0000000000001000"},
        {"pointer precision", Strfmt_String("%.4p", reinterpret_cast<void*>(0x1f)), "0x001f"},
    });
}

TEST(StrfmtInteger, SingleLReadsThirtyTwoBits) {
    // Through the unchecked path: a 64-bit value behind "%lu" shows its low half.
    EXPECT_EQ(Runtime("%lu", uint64_t{0x100000005}), "5");
    // The second 'l' belongs to the length, so the next argument is not skipped.
    EXPECT_EQ(Runtime("%lld|%s", int64_t{1} << 33, "next"), "8589934592|next");
}

// The double nearest to 1.005 lies slightly below it, so two digits give 1.00, whereas 0.125 is
// exact and its half goes away from zero to 0.13. Precision 0 cuts the fraction without rounding,
// and a dot without digits means the default six, not zero as in printf. The integer part of 1e20
// does not fit in a uint64_t.
TEST(StrfmtDouble, FixedNotation) {
    ExpectAll({
        {"default precision", Strfmt_String("%f", 1.5), "1.500000"},
        {"stored below half", Strfmt_String("%.2f", 1.005), "1.00"},
        {"exact half rounds away", Strfmt_String("%.2f", 0.125), "0.13"},
        {"negative fraction", Strfmt_String("%.2f", -0.5), "-0.50"},
        {"precision 0 keeps point", Strfmt_String("%.0f", 2.7), "2."},
        {"width pads after", Strfmt_String("%8.2f|", 1.5), "1.50    |"},
        {"dot alone", Strfmt_String("%.f", 1.0), "1.000000"},
        {"plus", Strfmt_String("%+.1f", 2.25), "+2.3"},
        {"carry into integer", Strfmt_String("%.1f", 9.96), "10.0"},
        {"huge value", Strfmt_String("%.1f", 1e20), "100000000000000000000.0"},
    });
}

// Units step by 1024. %Z truncates: INT64_MAX is a hair under 8 EB and shows as 7.9. %#Z keeps
// three digits: 1.00, 10.0, 100. %Y takes bytes but prints bits: 6553 * 8 / 1024 = 51.195, shown
// as 51 or, with precision 2, as 51.20.
TEST(StrfmtUnits, SizesAndRates) {
    ExpectAll({
        {"kB", Strfmt_String("%Z", int64_t{1536}), "1.5 kB"},
        {"zero", Strfmt_String("%Z", int64_t{0}), "0.0 kB"},
        {"alt small", Strfmt_String("%#Z", int64_t{1024}), "1.00 kB"},
        {"alt medium", Strfmt_String("%#Z", int64_t{10240}), "10.0 kB"},
        {"alt large", Strfmt_String("%#Z", int64_t{102400}), "100 kB"},
        {"MB", Strfmt_String("%Z", int64_t{1048576}), "1.0 MB"},
        {"GB", Strfmt_String("%Z", int64_t{3} << 30), "3.0 GB"},
        {"negative", Strfmt_String("%Z", int64_t{-1536}), "-1.5 kB"},
        {"EB without overflow", Strfmt_String("%Z", INT64_MAX), "7.9 EB"},
        {"width over whole", Strfmt_String("[%8Z]", int64_t{1536}), "[1.5 kB  ]"},
        {"Kb", Strfmt_String("%Y", int64_t{6553}), "51 Kb"},
        {"Mb one digit", Strfmt_String("%Y", int64_t{150000}), "1.1 Mb"},
        {"Mb no digits", Strfmt_String("%Y", int64_t{10000000}), "76 Mb"},
        {"Gb two digits", Strfmt_String("%Y", int64_t{200000000}), "1.49 Gb"},
        {"rate precision", Strfmt_String("%.2Y", int64_t{6553}), "51.20 Kb"},
    });
}

TEST(StrfmtAddresses, IPv4AndSockAddr) {
    const SockAddr mapped = SockAddr::FromIPv6(
        (const uint8_t[16]){0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}, 80);
    uint8_t loopback[16] = {};
    loopback[15] = 1;
    const SockAddr v6 = SockAddr::FromIPv6(loopback, 443);
    const SockAddr v4 = SockAddr::FromIPv4(0xC0A80001, 8080);
    in6_addr raw{};
    raw.s6_addr[0] = 0xfe;
    raw.s6_addr[1] = 0x80;
    raw.s6_addr[15] = 5;
    ExpectAll({
        {"dotted", Strfmt_String("%I", 0x7F000001u), "127.0.0.1"},
        {"zero per byte", Strfmt_String("%03I", 0xC0A80001u), "192.168.000.001"},
        {"width pads after", Strfmt_String("[%12I]", 0x7F000001u), "[127.0.0.1   ]"},
        {"zero left", Strfmt_String("[%-016I]", 0x0A000001u), "[010.000.000.001 ]"},
        {"mapped with port", Strfmt_String("%A", &mapped), "10.0.0.1:80"},
        {"mapped without port", Strfmt_String("%a", &mapped), "10.0.0.1"},
        {"v4 with port", Strfmt_String("%A", &v4), "192.168.0.1:8080"},
        {"v6 with port", Strfmt_String("%A", &v6), "[::1]:443"},
        {"v6 without port", Strfmt_String("%a", &v6), "::1"},
        {"address width", Strfmt_String("[%12a]", &v6), "[::1         ]"},
        {"IPv6 by value", Strfmt_String("%V", raw), "fe80::5"},
    });
    EXPECT_EQ(mapped.GetIPv4(), 0x0A000001u);
    EXPECT_TRUE(mapped.IsV4Mapped());
    EXPECT_FALSE(v6.IsV4Mapped());
    EXPECT_EQ(mapped.ToIPv4().family, AF_INET);
}

TEST(StrfmtObjects, SerializableAndHash) {
    const Named named("named");
    const SecondBase second;
    uint8_t hash[20];
    // The steps of 13 end at 19 * 13 = 247, so no byte overflows. They give values such as 0x00
    // and 0x0D that need a leading zero, and letters that tell %H from %h.
    for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(i * 13);
    ExpectAll({
        {"object", Strfmt_String("<%O>", &named), "<named>"},
        {"object width ignored", Strfmt_String("<%10O>", &named), "<named>"},
        {"object second base", Strfmt_String("%O", &second), "second"},
        {"null object", Strfmt_String("<%O>", static_cast<const Named*>(nullptr)), "<>"},
        {"hash upper", Strfmt_String("%H", hash), "000D1A2734414E5B6875828F9CA9B6C3D0DDEAF7"},
        {"hash lower", Strfmt_String("%h", hash), "000d1a2734414e5b6875828f9ca9b6c3d0ddeaf7"},
        {"null hash", Strfmt_String("<%H>", static_cast<const uint8_t*>(nullptr)), "<>"},
    });
}

// %U leaves unreserved characters and the slash alone, while %e encodes letters too. A null text
// first becomes <NULL> and is then encoded like other text, so its brackets come out as %3c and
// %3e.
TEST(StrfmtPercent, Encoding) {
    ExpectAll({
        {"unreserved kept", Strfmt_String("%U", "a b/c~"), "a%20b/c~"},
        {"all encoded", Strfmt_String("%e", "ab"), "%61%62"},
        {"precision counts bytes", Strfmt_String("%.2U", "abc"), "ab"},
        {"high bytes lower hex", Strfmt_String("%U", "\xC3\xA9"), "%c3%a9"},
        {"null", Strfmt_String("%U", static_cast<const char*>(nullptr)), "%3cNULL%3e"},
    });
}

// An unknown letter drops the conversion and keeps the text around it. The type of its argument
// cannot be known, so none is consumed and x goes to the %s that follows. A format that ends
// inside a conversion loses just that conversion.
TEST(StrfmtParser, UnknownAndTruncatedSpecs) {
    EXPECT_EQ(Runtime("a%qb"), "ab");
    EXPECT_EQ(Runtime("a%q%s", "x"), "ax");  // "%q" reads no argument
    EXPECT_EQ(Runtime("abc%"), "abc");
    EXPECT_EQ(Runtime("abc%-5"), "abc");
}

// A va_list carries neither types nor a count, so a conversion that skipped its argument would
// shift the later ones. The %s after the bar makes such a shift visible.
TEST(StrfmtParser, ArgumentsStayAligned) {
    // Conversions that print nothing still consume their argument.
    EXPECT_EQ(Runtime("%m|%s", "abc", "x"), "|x");
    {
        ExpectSoftAssert no_address("sync/util/strfmt.cc");
        EXPECT_EQ(Runtime("%a|%s", static_cast<const SockAddr*>(nullptr), "y"), "|y");
    }
    EXPECT_EQ(Strfmt_String("%lu|%u", 5u, 6u), "5|6");
    // INT32_MIN has no positive counterpart in 32 bits, so turning this negative star width into
    // left-justification must not overflow. Just the digit and the first blank are compared, which
    // leaves the padded length open.
    EXPECT_EQ(Strfmt_String("%*d|%s", INT32_MIN, 1, "z").substr(0, 2), "1 ");
    // A negative star precision counts as 0 here; in printf it would count as absent.
    EXPECT_EQ(Strfmt_String("[%.*s]", -4, "abc"), "[]");
}

TEST(StrfmtSinks, WideWriterKeepsLowBytes) {
    char buffer[8] = {};
    StringOutput sink(buffer, sizeof(buffer));
    const wchar_t wide[] = {L'a', static_cast<wchar_t>(0x142), L'c'};
    sink.outw(&sink, wide, 3);
    // The literal is split because c is a hex digit and \x42c would be read as one escape. 0x42 is
    // the low byte of 0x142.
    EXPECT_EQ(std::string(buffer, 3),
              "a\x42"
              "c");
    EXPECT_EQ(sink.limit, 7u);
}

TEST(StrfmtParserDeathTest, ReservedLettersAbort) {
    // Unlike an unknown letter such as q, these two abort the process. EXPECT_DEATH runs the call
    // in a child process and looks for the message in its stderr.
    EXPECT_DEATH(Runtime("%B"), "assert failed");
    EXPECT_DEATH(Runtime("%D"), "assert failed");
}

namespace {
// Turns variadic arguments into the va_list that Strfmt_VprintfBuffer() takes and checks its
// ownership rule: it returns the caller's buffer when text and NUL fit, otherwise a heap block
// that the caller must free. The text is copied into result before that free.
std::string VBuffer(char* buffer, size_t size, size_t* len, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = Strfmt_VprintfBuffer(buffer, size, format, len, args);
    va_end(args);
    std::string result(text);
    EXPECT_EQ(text == buffer, result.size() < size) << "buffer kept only when the text fits";
    if (text != buffer) free(text);
    return result;
}
}  // namespace

TEST(StrfmtFrontEnds, CallerBufferIsCut) {
    char buffer[4];
    // The return value is the number of characters stored, without the NUL, and not the full
    // length that snprintf would report: abcdef gives 3, not 6.
    EXPECT_EQ(Strfmt_Snprintf(buffer, sizeof(buffer), "%s", "abcdef"), 3);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(Strfmt_Snprintf(buffer, 1, "%d", 5), 0);
    EXPECT_STREQ(buffer, "");
    // Padding and numbers are cut at the same bound.
    EXPECT_EQ(Strfmt_Snprintf(buffer, sizeof(buffer), "%10d", 5), 3);
    EXPECT_STREQ(buffer, "   ");
    EXPECT_EQ(Strfmt_Snprintf(buffer, sizeof(buffer), "%d", 123456), 3);
    EXPECT_STREQ(buffer, "123");
    EXPECT_EQ(Strfmt_Snprintf(buffer, sizeof(buffer), "%U", " x"), 3);
    EXPECT_STREQ(buffer, "%20");
    // Nothing is written through a zero-sized buffer.
    buffer[0] = 'q';
    EXPECT_EQ(Strfmt_Snprintf(buffer, 0, "%s", "abc"), 0);
    EXPECT_EQ(buffer[0], 'q');
}

TEST(StrfmtFrontEnds, VprintfBufferMovesToHeapWhenFull) {
    char buffer[256];
    size_t len = 0;
    // With the NUL, 255 characters fill the buffer exactly, so this is the longest text that stays
    // in it; one more moves to the heap.
    const std::string fits(255, 'a');
    EXPECT_EQ(VBuffer(buffer, sizeof(buffer), &len, "%s", fits.c_str()), fits);
    EXPECT_EQ(len, 255u);
    const std::string too_long(256, 'b');
    EXPECT_EQ(VBuffer(buffer, sizeof(buffer), &len, "%s", too_long.c_str()), too_long);
    EXPECT_EQ(len, 256u);
    // Pieces that straddle the end keep what was already in the buffer.
    EXPECT_EQ(VBuffer(buffer, sizeof(buffer), &len, "%s%s", fits.c_str(), "xy"), fits + "xy");
    EXPECT_EQ(VBuffer(nullptr, 0, &len, "%d", 42), "42");
}

TEST(StrfmtFrontEnds, HeapTextsStopAtOneMebibyte) {
    // This text is over the limit by itself, so nothing of a following piece can appear. The limit
    // counts characters without the NUL, as strlen() on the Strfmt_Asprintf() result shows.
    const std::string big(kStrfmtHeapLimit + 100, 'z');
    EXPECT_EQ(Strfmt_String("%s%s", big.c_str(), "tail").size(), kStrfmtHeapLimit);
    EXPECT_EQ(Strfmt_String("%*d", 2000000, 1).size(), kStrfmtHeapLimit);
    char* asp = Strfmt_Asprintf("ab%sc", big.c_str());
    EXPECT_EQ(strlen(asp), kStrfmtHeapLimit);
    EXPECT_EQ(std::string(asp, 2), "ab");
    free(asp);
}

TEST(StrfmtFrontEnds, LongInputsDoNotAbort) {
    // Inputs far above the old stack-scratch bound are written in pieces.
    const std::string url(300000, ' ');
    // Each blank becomes three characters: 300000 * 3 = 900000, still below the heap limit of
    // 1048576, so nothing is cut.
    const std::string encoded = Strfmt_String("%U", url.c_str());
    ASSERT_EQ(encoded.size(), 900000u);
    EXPECT_EQ(encoded.substr(0, 6), "%20%20");
    EXPECT_EQ(Strfmt_String("%e", url.c_str()).size(), 900000u);
    const std::string padded = Strfmt_String("%-300000s|", "x");
    ASSERT_EQ(padded.size(), 300001u);
    EXPECT_EQ(padded.front(), 'x');
    EXPECT_EQ(padded.back(), '|');
    EXPECT_EQ(Strfmt_String("%0300000d", 7).back(), '7');
    // Precision beyond any number buffer.
    const std::string digits = Strfmt_String("%.300000u", 9u);
    EXPECT_EQ(digits.size(), 300000u);
    EXPECT_EQ(digits.find_first_not_of('0'), 299999u);
}

TEST(StrfmtFrontEnds, StringEndsAtNulAndThreadLocalKeepsPerThread) {
    // %c with 0 writes a NUL, which ends the returned string, so the b behind it is lost.
    EXPECT_EQ(Strfmt_String("a%cb", 0), "a");
    const char* mine = Strfmt_ThreadLocal("main %d", 1);
    std::string other;
    // The worker copies its text into other before it ends, because per-thread storage may go away
    // with the thread. The join() comes before other is read.
    std::thread([&] { other = Strfmt_ThreadLocal("worker %d", 2); }).join();
    EXPECT_STREQ(mine, "main 1");
    EXPECT_EQ(other, "worker 2");
    EXPECT_EQ(GetThreadLocalState()->strfmt_result, mine);
    // This call takes over the thread's result slot, so mine must not be read from here on.
    const char* next = Strfmt_ThreadLocal("%s", "again");
    EXPECT_STREQ(next, "again");
}

TEST(StrfmtFrontEnds, RuntimeFormatsAreAccepted) {
    const char* format = "%s=%d";
    char writable[] = "%s!";
    EXPECT_EQ(Strfmt_String(format, "a", 1), "a=1");
    EXPECT_EQ(Strfmt_String(writable, "b"), "b!");
    std::string owned = "%u";
    EXPECT_EQ(Strfmt_String(owned.c_str(), 3u), "3");
}

namespace {
using strfmt_internal::CheckFormatFor;
using strfmt_internal::FormatError;
}  // namespace

// The checks run while compiling; these pin down what they accept and refuse.
static_assert(CheckFormatFor<int, const char*>("%d %s") == FormatError::kNone);
static_assert(CheckFormatFor<int64_t>("%d") == FormatError::kArgumentMismatch);
static_assert(CheckFormatFor<int64_t>("%lu") == FormatError::kArgumentMismatch);
static_assert(CheckFormatFor<int>("%Ld") == FormatError::kArgumentMismatch);
static_assert(CheckFormatFor<int64_t>("%lld") == FormatError::kNone);
static_assert(CheckFormatFor<int>("%z") == FormatError::kArgumentMismatch);
// In this formatter %e percent-encodes a text, so a double does not match it.
static_assert(CheckFormatFor<double>("%e") == FormatError::kArgumentMismatch);
static_assert(CheckFormatFor<double>("%g") == FormatError::kUnknownConversion);
static_assert(CheckFormatFor<>("%B") == FormatError::kUnknownConversion);
static_assert(CheckFormatFor<short>("%hu") == FormatError::kArgumentMismatch);
static_assert(CheckFormatFor<int>("%s") == FormatError::kArgumentMismatch);
static_assert(CheckFormatFor<const char*>("%s %s") == FormatError::kTooFewArguments);
static_assert(CheckFormatFor<int, int>("%d") == FormatError::kTooManyArguments);
static_assert(CheckFormatFor<int, const char*>("%*s") == FormatError::kNone);
// The star takes the first argument as its width, which has to be an int. The text is therefore
// refused as a mismatch before the arguments are found to be too few.
static_assert(CheckFormatFor<const char*>("%*s") == FormatError::kArgumentMismatch);
static_assert(CheckFormatFor<int>("%5") == FormatError::kEndsInsideConversion);
static_assert(CheckFormatFor<const Named*>("%O") == FormatError::kNone);
static_assert(CheckFormatFor<const int*>("%O") == FormatError::kArgumentMismatch);
static_assert(CheckFormatFor<const SockAddr*>("%A") == FormatError::kNone);
static_assert(CheckFormatFor<const SockAddr*>("%H") == FormatError::kArgumentMismatch);
static_assert(CheckFormatFor<const uint8_t*>("%H") == FormatError::kNone);
static_assert(CheckFormatFor<in6_addr>("%V") == FormatError::kNone);
static_assert(CheckFormatFor<uint32_t>("%V") == FormatError::kArgumentMismatch);
static_assert(CheckFormatFor<const void*>("%p") == FormatError::kNone);
static_assert(CheckFormatFor<char, bool>("%c%d") == FormatError::kNone);
// A text known only at run time may be a StrfmtFormat, never a StrfmtLiteral.
static_assert(std::is_constructible_v<StrfmtFormat<int>, const char*>);
static_assert(std::is_constructible_v<StrfmtLiteral<int>, const char (&)[3]>);
// The trait looks at the parameter types alone and checks no format. Since a plain pointer is
// refused, a text held in a pointer variable cannot reach a function that asks for a
// StrfmtLiteral.
static_assert(!std::is_constructible_v<StrfmtLiteral<int>, const char*>);
