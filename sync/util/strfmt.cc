/*
 * Turns a printf-like format and its arguments into text, with extra conversions for hashes,
 * socket addresses, byte sizes and bit rates. Strfmt_Format copies the literal text, parses each
 * conversion into a Spec and hands it to Convert, which reads the argument and calls the matching
 * writer. The writers send their bytes through Put, which cuts them to the sink's limit and counts
 * them in sink->written, so a sink's out function only receives bytes that are within the limit.
 * The front ends pick the sink: a fixed buffer that truncates, or an optional caller buffer that
 * spills to the heap.
 */
#include "sync/util/strfmt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sync/lang/localize.h"
#include "sync/logging/pnlog.h"
#include "sync/util/net/sock_addr.h"
#include "sync/util/raw_array.h"
#include "sync/util/thread_local_state.h"

namespace {

// Pointer values this low are never valid texts: they are small integers
// passed where a text was expected.
constexpr uintptr_t kLowestValidPointer = 0x10000;

// Room for the longest number the numeric writers build at once.
constexpr size_t kNumberBuffer = 100;

// Bytes the sink still accepts. Comparing first keeps the unsigned subtraction from wrapping to a
// huge count if written is ever above limit.
uint64_t Room(const StrfmtSink* sink) {
    return sink->written < sink->limit ? sink->limit - sink->written : 0;
}

// Cuts to the room left and hands the bytes to the writer in pieces that fit
// its 32-bit count.
void Put(StrfmtSink* sink, const char* bytes, uint64_t count) {
    // A full sink makes the count 0, so callers may keep writing after the limit is reached; the
    // surplus is dropped.
    count = std::min(count, Room(sink));
    while (count > 0) {
        const int32_t piece = static_cast<int32_t>(std::min<uint64_t>(count, 1u << 30));
        sink->out(sink, bytes, piece);
        // The count is advanced here and not by the out functions, which only store the bytes.
        // Padding and the final length both rely on it.
        sink->written += static_cast<uint64_t>(piece);
        bytes += piece;
        count -= static_cast<uint64_t>(piece);
    }
}

void PutText(StrfmtSink* sink, const char* text) {
    Put(sink, text, strlen(text));
}

// Pads up to the width counted from `start` (a value of sink->written).
void PadAfter(StrfmtSink* sink, uint64_t start, int width) {
    // The length comes from what was really written, so a writer that emits several parts need not
    // add them up. After a 9-byte address with a width of 12, 3 spaces follow.
    const uint64_t used = sink->written - start;
    if (width > 0 && used < static_cast<uint64_t>(width)) {
        Strfmt_PadChar(sink, ' ', static_cast<int64_t>(width - used));
    }
}

// The length of the printable UTF-8 character at the start of `p` (n bytes
// left), or 0 when its first byte is a control character or does not begin a
// valid sequence (overlong forms, surrogates and code points past U+10FFFF
// are not valid). The C1 controls U+0080..U+009F count as control characters:
// some terminals act on them. A tab is kept: it cannot start a line, and
// columns separated by tabs stay readable.
size_t PrintableLength(const unsigned char* p, size_t n) {
    // Reads p[0] unconditionally, so n must be at least 1.
    const unsigned char c = p[0];
    if (c < 0x80) return (c >= 0x20 && c != 0x7F) || c == '\t' ? 1 : 0;
    size_t length = 0;
    // Bounds for the second byte only; later bytes have the full 80..BF range. The lead bytes that
    // narrow them are C2 (C1 controls), E0 and F0 (overlong forms), ED (surrogates) and F4 (past
    // U+10FFFF). C2 9B, which is U+009B, fails because 9B is below A0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        if (c == 0xC2) low = 0xA0;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length is tested first, so a character cut off by the end of the text is rejected
    // without reading past it.
    if (n < length || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return length;
}

constexpr size_t kEscapedByte = 4;  // "\xNN"

// Bytes the escaped form of the text takes.
uint64_t EscapedLength(const char* text, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    uint64_t length = 0;
    for (size_t i = 0; i < n;) {
        const size_t printable = PrintableLength(p + i, n - i);
        // Has to step through the text exactly as PutEscaped does, or right-aligned fields would
        // get the wrong padding. "a" followed by a newline counts 1 + 4 = 5.
        length += printable != 0 ? printable : kEscapedByte;
        i += printable != 0 ? printable : 1;
    }
    return length;
}

// Printable bytes are gathered into a run and written together when an unprintable byte or the end
// is met. For "ab\ncd" the writes are "ab", "\x0A" and "cd". An invalid sequence is escaped one
// byte at a time, and decoding resumes at the byte after it.
void PutEscaped(StrfmtSink* sink, const char* text, size_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t run = 0;  // start of the printable bytes not yet written
    for (size_t i = 0; i < n && Room(sink) > 0;) {
        const size_t printable = PrintableLength(p + i, n - i);
        if (printable != 0) {
            i += printable;
            continue;
        }
        Put(sink, text + run, i - run);
        const char escaped[kEscapedByte] = {'\\', 'x', kHex[p[i] >> 4], kHex[p[i] & 15]};
        Put(sink, escaped, sizeof escaped);
        run = ++i;
    }
    // Also reached when the loop stopped because the sink was full; Put then drops the rest.
    Put(sink, text + run, n - run);
}

// Text as it is, or escaped when the sink asks for it.
void PutArgumentText(StrfmtSink* sink, const char* text, size_t n) {
    if (sink->escape_text)
        PutEscaped(sink, text, n);
    else
        Put(sink, text, n);
}

// Text conversions: n bytes of text, space-padded to the width; nothing at all
// (no padding either) for an empty text.
void WriteText(StrfmtSink* sink, const char* text, size_t n, int width, int flags) {
    // Cutting early spares work on text that cannot fit. An escaping sink is left out because a
    // cut inside a multi-byte character would make its first half look invalid and be escaped.
    if (!sink->escape_text) n = std::min<uint64_t>(n, Room(sink));
    if (n == 0 || Room(sink) == 0) return;
    // Without a width the padding is zero or negative whichever length is used, so the extra pass
    // over the text is skipped.
    const uint64_t shown = sink->escape_text && width > 0 ? EscapedLength(text, n) : n;
    const int64_t pad = static_cast<int64_t>(width) - static_cast<int64_t>(shown);
    if (!(flags & kStrfmtLeft)) Strfmt_PadChar(sink, ' ', pad);
    PutArgumentText(sink, text, n);
    if (flags & kStrfmtLeft) Strfmt_PadChar(sink, ' ', pad);
}

// Besides letters, digits and "-._~" this keeps '/', so a path passes through with its separators
// intact.
bool IsUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '_' || c == '~';
}

// Encodes in bounded pieces, so a long text never needs a large scratch buffer.
void PercentEncode(StrfmtSink* sink, const char* text, size_t count, bool keep_unreserved) {
    static const char kHex[] = "0123456789abcdef";
    // Each input byte yields at least one output byte, so input beyond the room left could never
    // be shown.
    count = std::min<uint64_t>(count, Room(sink));
    char scratch[768];
    size_t used = 0;
    for (size_t i = 0; i < count && Room(sink) > 0; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (keep_unreserved && IsUnreserved(c)) {
            scratch[used++] = static_cast<char>(c);
        } else {
            scratch[used++] = '%';
            scratch[used++] = kHex[c >> 4];
            scratch[used++] = kHex[c & 15];
        }
        // Flushes while fewer than 3 bytes are free, so the next pass can store a whole "%xx"
        // without a check of its own.
        if (used + 3 > sizeof(scratch)) {
            Put(sink, scratch, used);
            used = 0;
        }
    }
    Put(sink, scratch, used);
}

// Digits of value in the base, most significant first; returns their count.
size_t Digits(char* out, uint64_t value, int base, bool upper) {
    static const char kLower[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    static const char kUpper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const char* table = upper ? kUpper : kLower;
    // A 64-bit value in base 2 has 64 digits, the longest case. The base must be from 2 to 36: 0
    // would divide by zero, 1 would never finish and more would run off the table.
    // Strfmt_FormatInteger ensures this.
    char reversed[72];
    size_t n = 0;
    // The test comes last so that 0 still gives one digit, "0".
    do {
        reversed[n++] = table[value % static_cast<unsigned>(base)];
        value /= static_cast<unsigned>(base);
    } while (value != 0);
    for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    return n;
}

}  // namespace

// Looks at no byte beyond the first n or past the first null, so a text with a given precision
// needs no terminator.
size_t StrNLen(const char* text, size_t n) {
    const void* end = memchr(text, 0, n);
    if (end) return static_cast<size_t>(static_cast<const char*>(end) - text);
    return n;
}

void Strfmt_PadChar(StrfmtSink* sink, char c, int64_t count) {
    // Callers pass width minus length without checking it; a negative result means the field is
    // already full.
    if (count <= 0) return;
    // Cut once up front, so an enormous width costs no more than the room left in the sink.
    uint64_t left = std::min<uint64_t>(static_cast<uint64_t>(count), Room(sink));
    char run[256];
    memset(run, c, std::min<uint64_t>(left, sizeof(run)));
    while (left > 0) {
        const uint64_t piece = std::min<uint64_t>(left, sizeof(run));
        Put(sink, run, piece);
        left -= piece;
    }
}

// Writes space padding, sign, "0x", zero padding and digits, in that order. With kStrfmtSigned the
// value holds the bits of an int64_t; without it the value is taken as unsigned and the plus and
// blank flags have no effect.
void Strfmt_FormatInteger(StrfmtSink* sink, uint64_t value, int base, int width, int precision,
                          int flags) {
    if (base < 2 || base > 36) base = 10;
    char sign = 0;
    if (flags & kStrfmtSigned) {
        if (static_cast<int64_t>(value) < 0) {
            // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN, which
            // has no positive int64_t counterpart.
            value = 0 - value;
            sign = '-';
        } else if (flags & kStrfmtPlus) {
            sign = '+';
        } else if (flags & kStrfmtBlank) {
            sign = ' ';
        }
    }
    char digits[72];
    const size_t n = Digits(digits, value, base, flags & kStrfmtUpper);

    // The number is head, then `zeros` '0' characters, then tail.
    const char* head = "";
    size_t head_len = 0;
    int64_t zeros = 0;
    char tail[kNumberBuffer];
    size_t tail_len = 0;
    // Fixed point reads the value as a count of 10^-precision units and inserts the point. With
    // precision 2, 12345 becomes "123.45" from the tail alone, while 5 has too few digits and
    // becomes head "0.", one zero and tail "5", giving "0.05".
    if ((flags & kStrfmtFixedPoint) && precision >= 0) {
        const size_t p = static_cast<size_t>(precision);
        if (n > p) {
            memcpy(tail, digits, n - p);
            tail[n - p] = '.';
            memcpy(tail + n - p + 1, digits + n - p, p);
            tail_len = n + 1;
        } else {
            head = "0.";
            head_len = 2;
            zeros = static_cast<int64_t>(p - n);
            memcpy(tail, digits, n);
            tail_len = n;
        }
    } else {
        // Otherwise the precision is a minimum digit count: 42 with precision 5 gets three zeros
        // and prints "00042". It never cuts digits.
        if (precision > 0 && static_cast<size_t>(precision) > n)
            zeros = precision - static_cast<int64_t>(n);
        memcpy(tail, digits, n);
        tail_len = n;
    }

    const bool alternate = flags & kStrfmtAlternate;
    const int64_t length = static_cast<int64_t>(head_len + tail_len) + zeros;
    // The sign and "0x" count towards the width. For -42 with width 6 and the zero flag, 6 - 1 - 2
    // leaves 3, which gives "-00042".
    const int64_t pad = static_cast<int64_t>(width) - (sign ? 1 : 0) - (alternate ? 2 : 0) - length;
    const bool zero = flags & kStrfmtZero;
    const bool left = flags & kStrfmtLeft;
    if (!left && !zero) Strfmt_PadChar(sink, ' ', pad);
    if (sign) Put(sink, &sign, 1);
    if (alternate) Put(sink, "0x", 2);
    // Zero padding has to follow the sign and prefix to stay part of the number. It also takes
    // precedence over kStrfmtLeft: with both flags set, zeros go in front and no spaces follow.
    if (zero) Strfmt_PadChar(sink, '0', pad);
    Put(sink, head, head_len);
    Strfmt_PadChar(sink, '0', zeros);
    Put(sink, tail, tail_len);
    if (left && !zero) Strfmt_PadChar(sink, ' ', pad);
}

namespace {

// Fixed notation through the C library for what the fast path cannot hold:
// huge values, long precisions, NaN and infinities.
void FormatDoubleSlow(StrfmtSink* sink, int precision, int flags, double value) {
    // A precision above the heap sink's limit would only build digits that get cut, so it is
    // capped before the C library allocates and formats them.
    const int p = std::min(precision, static_cast<int>(kStrfmtHeapLimit));
    const char* sign_flag = (flags & kStrfmtPlus) ? "+" : (flags & kStrfmtBlank) ? " " : "";
    char format[16];
    snprintf(format, sizeof(format), "%%%s.*f", sign_flag);
    // The first call only measures. The second needs one byte more than the length for the
    // terminator, which is not passed on to the sink.
    const int len = snprintf(nullptr, 0, format, p, value);
    if (len <= 0) return;
    std::string text(static_cast<size_t>(len) + 1, '\0');
    snprintf(text.data(), text.size(), format, p, value);
    Put(sink, text.data(), static_cast<uint64_t>(len));
}

}  // namespace

void Strfmt_FormatDouble(StrfmtSink* sink, int width, int precision, int flags, double value) {
    const int p = precision < 0 ? 6 : precision;
    const int sign_flags = (flags & (kStrfmtPlus | kStrfmtBlank)) | kStrfmtSigned;
    // Without decimals the value is truncated towards zero, not rounded: 2.7 prints as "2." or,
    // with kStrfmtNoPoint, as "2".
    if (p == 0) {
        // Converting a double to int64_t is defined only while the result fits, and INT64_MAX is
        // about 9.22e18. NaN and infinities have no integer form at all.
        if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) {
            // Truncating beforehand keeps the C library from rounding, so both paths of this
            // branch agree.
            FormatDoubleSlow(sink, 0, flags, std::trunc(value));
        } else {
            Strfmt_FormatInteger(sink, static_cast<uint64_t>(static_cast<int64_t>(value)), 10, 0,
                                 -1, sign_flags);
        }
        if (!(flags & kStrfmtNoPoint)) Put(sink, ".", 1);
        return;
    }
    const uint64_t start = sink->written;
    // Rounded in extended precision so a value stored just below a half
    // (1.005 is 1.00499...) stays below it.
    long double scale = 1;
    for (int i = 0; i < p && i < 19; ++i) scale *= 10;
    const long double scaled = std::fabs(static_cast<long double>(value)) * scale;
    // The fast path keeps the scaled value in a uint64_t, whose maximum is about 1.84e19. Larger
    // results, more than 18 decimals and non-finite values go to the C library.
    if (p > 18 || !std::isfinite(value) || scaled >= 1.8e19L) {
        FormatDoubleSlow(sink, p, flags, value);
    } else {
        // Rounding the whole scaled number before splitting it lets a carry reach the integer
        // part. 0.999 with two decimals scales to 99.9, rounds to 100 and splits into 1 and 0,
        // giving "1.00".
        const auto rounded = static_cast<uint64_t>(std::roundl(scaled));
        const auto unit = static_cast<uint64_t>(scale);
        const uint64_t integer = rounded / unit;
        const uint64_t fraction = rounded % unit;
        // The sign is written separately because the integer part may be 0, which would lose it:
        // -0.5 with two decimals must give "-0.50".
        if (value < 0) {
            Put(sink, "-", 1);
        } else if (flags & kStrfmtPlus) {
            Put(sink, "+", 1);
        } else if (flags & kStrfmtBlank) {
            Put(sink, " ", 1);
        }
        Strfmt_FormatInteger(sink, integer, 10, 0, -1, 0);
        Put(sink, ".", 1);
        // The precision restores leading zeros of the fraction: 1.05 with two decimals has
        // fraction 5, printed as "05".
        Strfmt_FormatInteger(sink, fraction, 10, 0, p, 0);
    }
    PadAfter(sink, start, width);
}

void Strfmt_FormatIPv4(StrfmtSink* sink, uint32_t address, int width, int precision, int flags) {
    const uint64_t start = sink->written;
    const bool zero = flags & kStrfmtZero;
    const bool left = flags & kStrfmtLeft;
    int byte_width = 0;
    int byte_flags = 0;
    if (zero && !left) {
        byte_width = width;
        byte_flags = kStrfmtZero;
    } else if (zero && width > 0) {
        byte_width = 3;
        byte_flags = kStrfmtZero;
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        Strfmt_FormatInteger(sink, (address >> shift) & 0xFF, 10, byte_width, precision,
                             byte_flags);
        if (shift) Put(sink, ".", 1);
    }
    if (!(zero && !left)) PadAfter(sink, start, width);
}

void Strfmt_FormatIPv6(StrfmtSink* sink, const uint8_t address[16], int width, int precision,
                       int flags) {
    // Eight groups of four hex digits and seven colons make 39 characters, plus the terminator.
    char text[40];
    const char* shown = inet_ntop(AF_INET6, address, text, sizeof(text)) ? text : "<ERROR>";
    // A precision cuts the printed text, as it does for a string.
    size_t limit = precision >= 0 ? static_cast<size_t>(precision) : SIZE_MAX;
    WriteText(sink, shown, StrNLen(shown, limit), width, flags & kStrfmtLeft);
}

void Strfmt_FormatSockAddr(StrfmtSink* sink, const SockAddr* address, int width, int precision,
                           int flags) {
    // A null address prints nothing, not even padding.
    if (!address) {
        SOFT_ASSERT(address);
        return;
    }
    const uint64_t start = sink->written;
    const bool with_port = flags & kStrfmtWithPort;
    // A mapped IPv4 address is shown in dotted form like a plain one, and so without brackets.
    // Those are only needed to keep an IPv6 address apart from the colon before the port.
    const bool v4 = address->family == AF_INET || address->IsV4Mapped();
    if (v4) {
        Strfmt_FormatIPv4(sink, address->ToIPv4().GetIPv4(), 0, precision, flags & ~kStrfmtLeft);
    } else {
        if (with_port) Put(sink, "[", 1);
        Strfmt_FormatIPv6(sink, address->address, 0, precision, flags);
        if (with_port) Put(sink, "]", 1);
    }
    if (with_port) {
        Put(sink, ":", 1);
        Strfmt_FormatInteger(sink, address->port, 10, 0, precision, 0);
    }
    // The width covers brackets and port too, so the parts above are written with width 0 and the
    // padding is added once.
    PadAfter(sink, start, width);
}

void Strfmt_PercentEncodeUnreserved(StrfmtSink* sink, const char* text, size_t count) {
    PercentEncode(sink, text, count, true);
}

void Strfmt_PercentEncodeAll(StrfmtSink* sink, const char* text, size_t count) {
    PercentEncode(sink, text, count, false);
}

namespace {

void FormatByteSize(StrfmtSink* sink, int64_t size, int width, int flags) {
    // The first row whose bound lies above the size is used, and the last row takes whatever
    // remains. Each bound is 1024 of the row's unit: 1048575 bytes is still "1023.9 kB" and
    // 1048576 is "1.0 MB".
    static const struct {
        __int128 below;  // sizes up to this bound (exclusive) use the row
        int shift;
        const char* unit;
    } kUnits[] = {
        {0x100000, 10, "kB"},          {0x40000000, 20, "MB"},        {__int128{1} << 40, 30, "GB"},
        {__int128{1} << 50, 40, "TB"}, {__int128{1} << 60, 50, "PB"}, {__int128{1} << 64, 60, "EB"},
    };
    size_t row = 0;
    while (row + 1 < std::size(kUnits) && size >= kUnits[row].below) ++row;
    // In 128 bits the hundredfold cannot overflow, whatever the size.
    const auto hundredths =
        static_cast<int64_t>((static_cast<__int128>(size) * 100) >> kUnits[row].shift);

    const uint64_t start = sink->written;
    // Alternate is removed because Strfmt_FormatInteger would print "0x" for it; here it selects
    // the number of decimals instead. Fixed point lets the integer below be printed with a decimal
    // point.
    const int number_flags = (flags & ~(kStrfmtAlternate | kStrfmtLeft | kStrfmtZero)) |
                             kStrfmtSigned | kStrfmtFixedPoint;
    // Decimals are cut, not rounded: 1536 bytes is 150 hundredths, shown as 15 tenths, "1.5 kB".
    int64_t shown = hundredths / 10;
    int digits = 1;
    int shown_flags = number_flags;
    // The alternate form keeps about three significant digits: 150 hundredths print as "1.50",
    // 1234 as "12.3" and 12345 as "123".
    if ((flags & kStrfmtAlternate) && hundredths != 0) {
        if (hundredths >= 10000) {
            shown = hundredths / 100;
            shown_flags &= ~kStrfmtFixedPoint;
            digits = -1;
        } else if (hundredths >= 1000) {
            shown = hundredths / 10;
        } else {
            shown = hundredths;
            digits = 2;
        }
    }
    Strfmt_FormatInteger(sink, static_cast<uint64_t>(shown), 10, 0, digits, shown_flags);
    Put(sink, " ", 1);
    PutText(sink, LocalizeString(kUnits[row].unit));
    PadAfter(sink, start, width);
}

void FormatBitRate(StrfmtSink* sink, int64_t bytes_per_second, int width, int precision,
                   int flags) {
    // The bounds are in bytes per second but the units are bits. 0x1FFFF bytes is 1048568 bits,
    // just under 1024 Kb, so the next rate up starts the Mb rows.
    static const struct {
        int64_t up_to;
        double divisor;
        const char* unit;
        int digits;
    } kRates[] = {
        {0x1FFFF, 1024.0, "Kb", 0},         {0x13FFFF, 1048576.0, "Mb", 1},
        {0x7FFFFFF, 1048576.0, "Mb", 0},    {0x4FFFFFFF, 1073741824.0, "Gb", 2},
        {INT64_MAX, 1073741824.0, "Gb", 1},
    };
    size_t row = 0;
    while (row + 1 < std::size(kRates) && bytes_per_second > kRates[row].up_to) ++row;
    // Multiplying as a double avoids the overflow that a large int64_t times 8 would cause.
    const double bits = static_cast<double>(bytes_per_second) * 8.0;
    const uint64_t start = sink->written;
    // A precision in the format overrides the row's decimals. With the first row's 0 decimals,
    // 125000 bytes per second is 976.56 Kb and prints as "976 Kb".
    Strfmt_FormatDouble(sink, 0, precision >= 0 ? precision : kRates[row].digits,
                        (flags & (kStrfmtPlus | kStrfmtBlank)) | kStrfmtNoPoint,
                        bits / kRates[row].divisor);
    Put(sink, " ", 1);
    PutText(sink, kRates[row].unit);
    PadAfter(sink, start, width);
}

// Reads exactly 20 bytes and prints them as five big-endian 32-bit words. Precision 8 keeps the
// leading zeros of each word, so the digits follow the byte order of the hash. A null hash prints
// nothing.
void FormatHash(StrfmtSink* sink, const uint8_t* hash, int flags) {
    if (!hash) return;
    for (int group = 0; group < 5; ++group) {
        const uint8_t* b = hash + group * 4;
        const uint32_t word = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                              (uint32_t{b[2]} << 8) | uint32_t{b[3]};
        Strfmt_FormatInteger(sink, word, 16, 0, 8, flags & (kStrfmtUpper | kStrfmtAlternate));
    }
}

bool IsBadPointer(const void* p) {
    return reinterpret_cast<uintptr_t>(p) < kLowestValidPointer;
}

// A text argument as it is printed: "<NULL>" for null, "<ERROR>" for values
// that cannot be pointers.
const char* SafeText(const char* text) {
    // Null must be tested first, since it also lies below kLowestValidPointer and would come out
    // as "<ERROR>".
    if (!text) return "<NULL>";
    if (IsBadPointer(text)) return "<ERROR>";
    return text;
}

// A width or precision of -1 means the format gave none; a precision of 0 is a real value, for
// instance an empty string for 's'.
struct Spec {
    int flags = 0;
    int width = -1;
    int precision = -1;
    bool wide = false;  // 64-bit integer argument
};

// Reads digits without overflowing; huge widths are cut by the sink anyway.
int ReadNumber(const char*& f) {
    int64_t n = 0;
    while (*f >= '0' && *f <= '9') {
        n = std::min<int64_t>(n * 10 + (*f - '0'), INT_MAX);
        ++f;
    }
    return static_cast<int>(n);
}

// Parses flags, width, precision and length letters; `f` is left at the
// conversion character.
void ParseSpec(const char*& f, va_list& args, Spec& spec) {
    for (;; ++f) {
        if (*f == '-')
            spec.flags |= kStrfmtLeft;
        else if (*f == '+')
            spec.flags |= kStrfmtPlus;
        else if (*f == ' ')
            spec.flags |= kStrfmtBlank;
        else if (*f == '#')
            spec.flags |= kStrfmtAlternate;
        else if (*f == '0')
            spec.flags |= kStrfmtZero;
        else if (*f == ':')
            spec.flags |= kStrfmtFixedPoint;
        else
            break;
    }
    if (*f == '*') {
        // Held in 64 bits so that negating INT_MIN does not overflow.
        const int64_t w = va_arg(args, int);
        if (w < 0) spec.flags |= kStrfmtLeft;
        spec.width = static_cast<int>(std::min<int64_t>(w < 0 ? -w : w, INT_MAX));
        // A digit here can only be 1 to 9, because the flag loop has already taken leading zeros
        // as the zero flag.
        ++f;
    } else if (*f >= '1' && *f <= '9') {
        spec.width = ReadNumber(f);
    }
    if (*f == '.') {
        ++f;
        if (*f == '*') {
            // A negative argument counts as 0, not as a missing precision, so a bad length prints
            // no text instead of reading on to a terminator.
            spec.precision = std::max(va_arg(args, int), 0);
            ++f;
        } else if (*f >= '0' && *f <= '9') {
            spec.precision = ReadNumber(f);
        }
    }
    if (*f == 'L') {
        spec.wide = true;
        ++f;
    } else if (*f == 'l') {
        // "ll" is the usual spelling of a 64-bit argument; a single 'l' is not.
        ++f;
        if (*f == 'l') {
            spec.wide = true;
            ++f;
        }
    }
}

// The type read must match the one passed, or this and later arguments come out wrong. A signed
// 32-bit value is sign-extended and an unsigned one zero-extended, so an int of -1 prints as -1
// with 'd' and as 4294967295 with 'u'.
uint64_t ReadInteger(va_list& args, bool wide, bool is_signed) {
    if (wide) return va_arg(args, uint64_t);
    if (is_signed) return static_cast<uint64_t>(static_cast<int64_t>(va_arg(args, int)));
    return va_arg(args, unsigned int);
}

void Convert(StrfmtSink* sink, char conversion, Spec& spec, va_list& args) {
    const int width = spec.width < 0 ? 0 : spec.width;
    int flags = spec.flags;
    switch (conversion) {
        case 'd':
        case 'i':
            flags |= kStrfmtSigned;
            Strfmt_FormatInteger(sink, ReadInteger(args, spec.wide, true), 10, width,
                                 spec.precision, flags);
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'b': {
            const int base = conversion == 'u'   ? 10
                             : conversion == 'o' ? 8
                             : conversion == 'b' ? 2
                                                 : 16;
            if (conversion == 'X') flags |= kStrfmtUpper;
            Strfmt_FormatInteger(sink, ReadInteger(args, spec.wide, false), base, width,
                                 spec.precision, flags);
            break;
        }
        case 'z':
        case 't':
            Strfmt_FormatInteger(sink, va_arg(args, uint64_t), 10, width, spec.precision, flags);
            break;
        case 'p':
            // Without a given precision a pointer is padded to 16 hex digits, so 0x1234 prints as
            // "0x0000000000001234".
            Strfmt_FormatInteger(sink, reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16, width,
                                 spec.precision >= 0 ? spec.precision : 16,
                                 flags | kStrfmtAlternate);
            break;
        case 'c': {
            const char c = static_cast<char>(va_arg(args, int));
            WriteText(sink, &c, 1, width, flags);
            break;
        }
        case 's':
        case 'S': {
            const char* text = SafeText(va_arg(args, const char*));
            // With a precision at most that many bytes are examined, so an unterminated buffer can
            // be printed through "%.*s".
            const size_t n = StrNLen(text, spec.precision >= 0 ? spec.precision : SIZE_MAX);
            WriteText(sink, text, n, width, flags);
            break;
        }
        case 'm': {
            // Taken before the precision check, so the arguments after it stay in step even when
            // nothing is printed.
            const char* text = va_arg(args, const char*);
            // A counted text without its count cannot be printed safely.
            if (spec.precision < 0) break;
            if (!text || IsBadPointer(text)) {
                text = SafeText(text);
                WriteText(sink, text, strlen(text), width, flags);
            } else {
                // Unlike 's', the count is exact: a null byte does not end the text.
                WriteText(sink, text, static_cast<size_t>(spec.precision), width, flags);
            }
            break;
        }
        case 'O': {
            const auto* object = va_arg(args, const StringSerializable*);
            if (object) {
                const std::string text = object->ToTString();
                PutArgumentText(sink, text.data(), text.size());
            }
            break;
        }
        case 'H':
        case 'h':
            FormatHash(sink, va_arg(args, const uint8_t*),
                       conversion == 'H' ? flags | kStrfmtUpper : flags);
            break;
        case 'A':
        case 'a':
            Strfmt_FormatSockAddr(sink, va_arg(args, const SockAddr*), width, spec.precision,
                                  conversion == 'A' ? flags | kStrfmtWithPort : flags);
            break;
        case 'I':
            Strfmt_FormatIPv4(sink, va_arg(args, uint32_t), width, spec.precision, flags);
            break;
        case 'V': {
            const in6_addr address = va_arg(args, in6_addr);
            Strfmt_FormatIPv6(sink, address.s6_addr, width, spec.precision, flags);
            break;
        }
        case 'U':
        case 'e': {
            const char* text = SafeText(va_arg(args, const char*));
            const size_t n = spec.precision >= 0 ? StrNLen(text, spec.precision) : strlen(text);
            PercentEncode(sink, text, n, conversion == 'U');
            break;
        }
        case 'Z':
            FormatByteSize(sink, va_arg(args, int64_t), width, flags);
            break;
        case 'Y':
            FormatBitRate(sink, va_arg(args, int64_t), width, spec.precision, flags);
            break;
        case 'f':
            Strfmt_FormatDouble(sink, width, spec.precision, flags, va_arg(args, double));
            break;
        case '%':
            Put(sink, "%", 1);
            break;
        case 'B':
        case 'D':
            // Reserved letters: a format using them is a programming error.
            HARD_ASSERT(conversion != 'B' && conversion != 'D');
            break;
        // An unknown letter prints nothing and takes no argument.
        default:
            break;
    }
}

}  // namespace

// Only arguments are escaped by an escaping sink; the format's own text goes through Put
// unchanged, so its newlines survive. A null format is treated as empty.
void Strfmt_Format(StrfmtSink* sink, const char* format, va_list args) {
    va_list ap;
    // The copy leaves the caller's list where it was. It is also a true va_list object, which the
    // helpers need to advance it by reference: a va_list parameter may have decayed to a pointer.
    va_copy(ap, args);
    const char* f = format ? format : "";
    for (;;) {
        if (sink->written > sink->limit) SOFT_ASSERT(sink->written <= sink->limit);
        // Once the sink is full the remaining conversions are skipped and their arguments are
        // never read.
        if (sink->written >= sink->limit) break;
        const char* percent = strchr(f, '%');
        const size_t literal = percent ? static_cast<size_t>(percent - f) : strlen(f);
        Put(sink, f, literal);
        if (!percent) break;
        f = percent + 1;
        Spec spec;
        ParseSpec(f, ap, spec);
        // A format that ends inside a conversion stops here; stepping on would move f past the
        // terminator.
        if (*f == '\0') break;
        Convert(sink, *f, spec, ap);
        ++f;
    }
    va_end(ap);
}

// ---- Sinks ----------------------------------------------------------------

StringOutput::StringOutput(char* buffer, size_t size) : dest(buffer) {
    StrfmtSink::out = &StringOutput::out;
    StrfmtSink::outw = &StringOutput::outw;
    // One byte is held back for the terminator, which Strfmt_Vsnprintf writes at dest after
    // formatting.
    limit = size > 0 ? size - 1 : 0;
}

void StringOutput::out(StrfmtSink* sink, const char* bytes, int32_t count) {
    auto* self = static_cast<StringOutput*>(sink);
    memcpy(self->dest, bytes, static_cast<size_t>(count));
    self->dest += count;
}

void StringOutput::outw(StrfmtSink* sink, const wchar_t* chars, int32_t count) {
    auto* self = static_cast<StringOutput*>(sink);
    for (int32_t i = 0; i < count; ++i) *self->dest++ = static_cast<char>(chars[i]);
}

// The heap sink: fills an optional caller buffer while the text fits below its
// size, then moves everything to a growable buffer, up to 1 MiB.
template <typename Buffer>
struct StringOutputAlloc : StrfmtSink {
    Buffer heap;
    char* caller = nullptr;
    size_t used = 0;
    size_t size = 0;

    StringOutputAlloc(char* buffer, size_t buffer_size) : caller(buffer), size(buffer_size) {
        StrfmtSink::out = &StringOutputAlloc::out;
        StrfmtSink::outw = &StringOutputAlloc::outw;
        limit = kStrfmtHeapLimit;
    }

    template <typename Char>
    static void Write(StrfmtSink* sink, const Char* chars, int32_t count) {
        auto* self = static_cast<StringOutputAlloc*>(sink);
        const auto n = static_cast<size_t>(count);
        // The strict comparison keeps a byte free for the terminator: with a size of 8, 7
        // characters stay in the caller's buffer and an eighth moves the text to the heap.
        if (self->caller && self->used + n < self->size) {
            for (size_t i = 0; i < n; ++i)
                self->caller[self->used + i] = static_cast<char>(chars[i]);
            self->used += n;
            return;
        }
        // Happens at most once. Clearing the pointer sends later writes to the heap and tells
        // PrintToBuffer which result to return. The caller's buffer keeps its partial text,
        // without a terminator.
        if (self->caller) {
            self->heap.SetCapacity(0, 1);
            self->heap.AppendBytes(self->caller, static_cast<int64_t>(self->used));
            self->caller = nullptr;
        }
        char* to = static_cast<char*>(self->heap.AppendUninitialized(static_cast<int64_t>(n), 1));
        for (size_t i = 0; i < n; ++i) to[i] = static_cast<char>(chars[i]);
    }
    static void out(StrfmtSink* sink, const char* bytes, int32_t count) {
        Write(sink, bytes, count);
    }
    static void outw(StrfmtSink* sink, const wchar_t* chars, int32_t count) {
        Write(sink, chars, count);
    }
};

// ---- Front ends -----------------------------------------------------------

int Strfmt_Vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    if (!buffer || size == 0) return 0;
    StringOutput sink(buffer, size);
    Strfmt_Format(&sink, format, args);
    *sink.dest = '\0';
    // This is the number of bytes stored, not the length the full text would have had as with
    // snprintf, so a return of size - 1 may mean truncation.
    return static_cast<int>(std::min<uint64_t>(sink.written, INT_MAX));
}

namespace {

char* PrintToBuffer(char* buffer, size_t size, const char* format, size_t* out_len, va_list args,
                    bool escape_text) {
    // A null buffer or a zero size disables the caller buffer, and the text goes straight to the
    // heap.
    StringOutputAlloc<StringBuffer> sink(size > 0 ? buffer : nullptr, buffer ? size : 0);
    sink.escape_text = escape_text;
    Strfmt_Format(&sink, format, args);
    if (out_len) *out_len = static_cast<size_t>(sink.written);
    // The result is the caller's own buffer if the text fitted, otherwise a heap block. Callers
    // that pass a buffer must compare the two pointers and release the result only when they
    // differ.
    if (sink.caller) {
        sink.caller[sink.used] = '\0';
        return sink.caller;
    }
    return sink.heap.Detach();
}

}  // namespace

char* Strfmt_VprintfBuffer(char* buffer, size_t size, const char* format, size_t* out_len,
                           va_list args) {
    return PrintToBuffer(buffer, size, format, out_len, args, false);
}

// Same as Strfmt_VprintfBuffer, but control characters and invalid UTF-8 in text arguments are
// escaped: a newline in an 's' argument appears as "\x0A" and cannot start a new line.
char* Strfmt_VprintfLine(char* buffer, size_t size, const char* format, size_t* out_len,
                         va_list args) {
    return PrintToBuffer(buffer, size, format, out_len, args, true);
}

char* Strfmt_VasprintfLen(const char* format, size_t* out_len, va_list args) {
    return Strfmt_VprintfBuffer(nullptr, 0, format, out_len, args);
}

// The caller owns the result and releases it with free, as the wrappers below do.
char* Strfmt_Vasprintf(const char* format, va_list args) {
    return Strfmt_VprintfBuffer(nullptr, 0, format, nullptr, args);
}

namespace strfmt_internal {

std::string StringImpl(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = Strfmt_Vasprintf(format, args);
    va_end(args);
    std::string result(text);
    free(text);
    return result;
}

int SnprintfImpl(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = Strfmt_Vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

char* AsprintfImpl(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = Strfmt_Vasprintf(format, args);
    va_end(args);
    return text;
}

void PrintfImpl(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = Strfmt_Vasprintf(format, args);
    va_end(args);
    fputs(text, stdout);
    free(text);
}

// The returned text belongs to the thread's state and stays valid until the next call on the same
// thread, so callers must neither free it nor keep it.
const char* ThreadLocalImpl(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = Strfmt_Vasprintf(format, args);
    va_end(args);
    ThreadLocalState* state = GetThreadLocalState();
    // The old result is released only after the new text is built, so it may itself be an argument
    // of this call.
    free(state->strfmt_result);
    state->strfmt_result = text;
    return text;
}

}  // namespace strfmt_internal
