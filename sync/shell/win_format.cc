/*
 * A printf-like formatter for byte and UTF-16 text, written once as templates over the character
 * type. The public functions build a Sink, either a fixed buffer or a growing string, and pass it
 * to Format, which copies plain characters and hands each '%' item to ParseSpec and then Convert.
 * Both take arguments from the same va_list, so the conversions in the format must match the
 * passed arguments in order and size. Output past the sink's limit is dropped without an error.
 * Several conversions differ from C: 'Z' prints a byte size, 'Y' a bit rate, and 'b' binary
 * digits.
 */
#ifdef _WIN32

#include "sync/shell/win_format.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <type_traits>

#include "sync/shell/win_text.h"
#include "sync/util/strfmt.h"
#include "sync/util/string_serializable.h"

namespace shell {
namespace {

// ParseSpec sets these from the format's flag characters, except kUpper and kSigned, which the
// conversions add themselves.
enum : int {
    kLeft = 0x01,
    kPlus = 0x02,
    kBlank = 0x04,
    kAlternate = 0x08,
    kZero = 0x10,
    kUpper = 0x20,
    kSigned = 0x40,
    kFixedPoint = 0x80,
};

// Pointers below this value are small integers passed by mistake.
constexpr uintptr_t kLowestValidPointer = 0x10000;

// Output of either width; a unit past the limit is counted as dropped.
template <typename C>
struct Sink {
    // Exactly one of buffer and grow is set; Put tests only buffer before it falls back to grow.
    C* buffer = nullptr;  // fixed buffer, or null for the growing form
    std::basic_string<C>* grow = nullptr;
    // For a fixed buffer this is one less than its size, which keeps room for the terminator.
    size_t limit = 0;  // units that may be stored
    size_t used = 0;

    bool Full() const { return used >= limit; }
    void Put(C c) {
        if (used >= limit) return;
        if (buffer != nullptr) {
            buffer[used] = c;
        } else {
            grow->push_back(c);
        }
        ++used;
    }
    // Bytes into wide output become one character each; wide into bytes keep
    // their low byte.
    template <typename T>
    void PutText(const T* text, size_t count) {
        for (size_t i = 0; i < count && !Full(); ++i) {
            if constexpr (sizeof(C) == 1) {
                Put(static_cast<C>(static_cast<unsigned char>(text[i] & 0xFF)));
            } else {
                // Goes through the unsigned type first: a char of 0xE9 is negative where char is
                // signed and would widen to 0xFFE9 instead of 0x00E9.
                Put(static_cast<C>(static_cast<std::make_unsigned_t<T>>(text[i])));
            }
        }
    }
    // A negative count writes nothing, so callers can pass width minus length without a check. The
    // test of Full also ends a huge width at the limit.
    void Pad(C c, int64_t count) {
        for (int64_t i = 0; i < count && !Full(); ++i) Put(c);
    }
};

struct Spec {
    int flags = 0;
    int width = 0;
    // -1 means that none was given, which differs from an explicit 0: "%.0s" prints no text, "%s"
    // all of it.
    int precision = -1;
    bool wide = false;  // 64-bit integer argument
};

// Moves f past the digits. Without digits the result is 0, so "%.s" means precision 0. The sum is
// kept in 64 bits and capped at each step, so a long run of digits stays at INT_MAX and does not
// overflow.
template <typename C>
int ReadNumber(const C*& f) {
    int64_t n = 0;
    while (*f >= '0' && *f <= '9') {
        n = std::min<int64_t>(n * 10 + (*f - '0'), INT_MAX);
        ++f;
    }
    return static_cast<int>(n);
}

// Reads flags, width, precision and argument size in this order and leaves f on the conversion
// character, or on the terminator if the format ends early. Each '*' takes an int from args, ahead
// of the value to be printed.
template <typename C>
void ParseSpec(const C*& f, va_list& args, Spec& spec) {
    for (;; ++f) {
        if (*f == '-')
            spec.flags |= kLeft;
        else if (*f == '+')
            spec.flags |= kPlus;
        else if (*f == ' ')
            spec.flags |= kBlank;
        else if (*f == '#')
            spec.flags |= kAlternate;
        else if (*f == '0')
            spec.flags |= kZero;
        else if (*f == ':')
            spec.flags |= kFixedPoint;
        else
            break;
    }
    if (*f == '*') {
        // A negative width means left alignment, so -8 becomes kLeft with width 8. It is held in
        // 64 bits because the smallest int has no positive counterpart; the result is capped at
        // INT_MAX.
        const int64_t w = va_arg(args, int);
        if (w < 0) spec.flags |= kLeft;
        spec.width = static_cast<int>(std::min<int64_t>(w < 0 ? -w : w, INT_MAX));
        ++f;
    } else if (*f >= '1' && *f <= '9') {
        spec.width = ReadNumber(f);
    }
    if (*f == '.') {
        ++f;
        if (*f == '*') {
            // A negative '*' precision counts as 0, where C would treat it as not given.
            spec.precision = std::max(va_arg(args, int), 0);
            ++f;
        } else {
            spec.precision = ReadNumber(f);
        }
    }
    if (*f == 'L') {
        spec.wide = true;
        ++f;
    } else if (*f == 'l') {
        // "ll" is a 64-bit argument; a single 'l' changes nothing.
        ++f;
        if (*f == 'l') {
            spec.wide = true;
            ++f;
        }
    }
}

// Expects the value already extended to 64 bits; kSigned says whether the top bit is a sign. The
// digits are produced in reverse, then laid out as padding, sign, "0x", zeros and digits. With
// kFixedPoint the value is a scaled integer and precision places the decimal point; otherwise
// precision is the least number of digits.
template <typename C>
void FormatInteger(Sink<C>& sink, uint64_t value, int base, int width, int precision, int flags) {
    char sign = 0;
    if (flags & kSigned) {
        if (static_cast<int64_t>(value) < 0) {
            // Negated as unsigned, which also works for the smallest 64-bit value.
            value = 0 - value;
            sign = '-';
        } else if (flags & kPlus) {
            sign = '+';
        } else if (flags & kBlank) {
            sign = ' ';
        }
    }
    const char* digit_set = (flags & kUpper) ? "0123456789ABCDEF" : "0123456789abcdef";
    // The longest case is base 2, with 64 digits.
    char reversed[72];
    size_t n = 0;
    // Runs at least once, so that 0 prints as "0".
    do {
        reversed[n++] = digit_set[value % static_cast<unsigned>(base)];
        value /= static_cast<unsigned>(base);
    } while (value != 0);
    char digits[72];
    for (size_t i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];

    // head, then `zeros` '0' characters, then tail
    const char* head = "";
    int64_t zeros = 0;
    char tail[80];
    size_t tail_len = 0;
    // With precision 2, 1234 has more digits than decimals and is split into "12.34". The value 5
    // has fewer, so it becomes "0.", one filler zero and "5": "0.05".
    if ((flags & kFixedPoint) && precision >= 0) {
        const size_t p = static_cast<size_t>(std::min(precision, 64));
        if (n > p) {
            memcpy(tail, digits, n - p);
            tail[n - p] = '.';
            memcpy(tail + n - p + 1, digits + n - p, p);
            tail_len = n + 1;
        } else {
            head = "0.";
            zeros = static_cast<int64_t>(p - n);
            memcpy(tail, digits, n);
            tail_len = n;
        }
    } else {
        if (precision > 0 && static_cast<size_t>(precision) > n)
            zeros = precision - static_cast<int64_t>(n);
        memcpy(tail, digits, n);
        tail_len = n;
    }
    const size_t head_len = strlen(head);
    const bool alternate = flags & kAlternate;
    const int64_t length = static_cast<int64_t>(head_len + tail_len) + zeros;
    // Negative when the text is wider than the field; Pad then writes nothing.
    const int64_t pad = static_cast<int64_t>(width) - (sign ? 1 : 0) - (alternate ? 2 : 0) - length;
    const bool zero = flags & kZero;
    const bool left = flags & kLeft;
    // Blanks go before the sign, but zeros after the sign and prefix: -42 in width 6 with '0' has
    // a pad of 3 and gives "-00042". With both '-' and '0' set, the zeros win and no blanks
    // follow.
    if (!left && !zero) sink.Pad(' ', pad);
    if (sign) sink.Put(static_cast<C>(sign));
    if (alternate) sink.PutText("0x", 2);
    if (zero) sink.Pad('0', pad);
    sink.PutText(head, head_len);
    sink.Pad('0', zeros);
    sink.PutText(tail, tail_len);
    if (left && !zero) sink.Pad(' ', pad);
}

template <typename C, typename T>
void WriteText(Sink<C>& sink, const T* text, size_t n, int width, int flags) {
    // Padding here is always blanks; the '0' flag has no effect on texts.
    const int64_t pad = static_cast<int64_t>(width) - static_cast<int64_t>(n);
    if (!(flags & kLeft)) sink.Pad(' ', pad);
    sink.PutText(text, n);
    if (flags & kLeft) sink.Pad(' ', pad);
}

// The bound is tested before the character is read, so a text without a terminator may be passed
// if the precision gives its length.
template <typename T>
size_t BoundedLength(const T* text, int precision) {
    size_t n = 0;
    const size_t bound = precision >= 0 ? static_cast<size_t>(precision) : SIZE_MAX;
    while (n < bound && text[n] != 0) ++n;
    return n;
}

// A text argument, or the marker printed in its place.
template <typename C, typename T>
void WriteTextArgument(Sink<C>& sink, const T* text, const Spec& spec) {
    const char* marker = nullptr;
    if (text == nullptr) {
        marker = "<NULL>";
    } else if (reinterpret_cast<uintptr_t>(text) < kLowestValidPointer) {
        marker = "<ERROR>";
    }
    if (marker != nullptr) {
        // The marker is printed whole: precision is not applied to it, but width and alignment
        // are.
        WriteText(sink, marker, strlen(marker), spec.width, spec.flags);
        return;
    }
    WriteText(sink, text, BoundedLength(text, spec.precision), spec.width, spec.flags);
}

// floor(value * 100 / 2^shift) for 10 <= shift <= 60, without a 128-bit type
// (the i686 build has none).
int64_t ScaledHundredths(int64_t value, int shift) {
    // value * 100 may not fit 64 bits, so the two 32-bit halves are multiplied separately and
    // joined during the shift. For 1536 and shift 10, high is 0, low is 153600, and the result is
    // 150, which is 1.50 units. exact records whether any bits were shifted out. For -1 the
    // quotient is 0 with bits lost, so the last line returns -1.
    const bool negative = value < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : value;
    const uint64_t high = (magnitude >> 32) * 100;
    const uint64_t low = (magnitude & 0xFFFFFFFFu) * 100;
    const uint64_t whole_part = (uint64_t{1} << shift) - 1;
    uint64_t result = 0;
    bool exact = false;
    if (shift >= 32) {
        result = (high + (low >> 32)) >> (shift - 32);
        exact = (low & 0xFFFFFFFFu) == 0 &&
                ((high + (low >> 32)) & ((uint64_t{1} << (shift - 32)) - 1)) == 0;
    } else {
        result = (high << (32 - shift)) + (low >> shift);
        exact = (low & whole_part) == 0;
    }
    if (!negative) return static_cast<int64_t>(result);
    // Rounded towards minus infinity, as an arithmetic shift does.
    return -static_cast<int64_t>(result) - (exact ? 0 : 1);
}

// Prints a size with a binary unit, one decimal by default: 1536 gives 150 hundredths, then 15,
// then "1.5 kB". Decimals are cut, not rounded. Width pads on the right, after the unit, whatever
// the flags say.
template <typename C>
void FormatByteSize(Sink<C>& sink, int64_t size, int width, int flags) {
    static const struct {
        int64_t below;  // sizes below this bound use the row; the last row takes the rest
        int shift;
        const char* unit;
    } kUnits[] = {
        {0x100000, 10, "kB"},         {0x40000000, 20, "MB"},       {int64_t{1} << 40, 30, "GB"},
        {int64_t{1} << 50, 40, "TB"}, {int64_t{1} << 60, 50, "PB"}, {INT64_MAX, 60, "EB"},
    };
    size_t row = 0;
    while (row + 1 < std::size(kUnits) && size >= kUnits[row].below) ++row;
    const int64_t hundredths = ScaledHundredths(size, kUnits[row].shift);
    const size_t start = sink.used;
    // FormatInteger would turn kAlternate into a "0x" prefix, so '#' is taken out here and keeps
    // its own meaning for sizes below.
    const int number_flags = (flags & ~(kAlternate | kLeft | kZero)) | kSigned | kFixedPoint;
    int64_t shown = hundredths / 10;
    int digits = 1;
    int shown_flags = number_flags;
    // '#' asks for about three significant digits: 150 hundredths print as "1.50", 1500 as "15.0"
    // and 50000 as "500". In the last case kFixedPoint is removed too, so no decimal point is
    // written. Zero keeps the default form "0.0".
    if ((flags & kAlternate) && hundredths != 0) {
        if (hundredths >= 10000) {
            shown = hundredths / 100;
            shown_flags &= ~kFixedPoint;
            digits = -1;
        } else if (hundredths >= 1000) {
            shown = hundredths / 10;
        } else {
            shown = hundredths;
            digits = 2;
        }
    }
    FormatInteger(sink, static_cast<uint64_t>(shown), 10, 0, digits, shown_flags);
    sink.Put(' ');
    sink.PutText(kUnits[row].unit, strlen(kUnits[row].unit));
    const int64_t written = static_cast<int64_t>(sink.used - start);
    sink.Pad(' ', width - written);
}

// Takes bytes per second and prints bits. The bounds are inclusive and in bytes: 131072 is just
// past the first row, and times 8 over 1048576 it gives "1.0 Mb". From 1310720 on, the next row
// drops the decimal: "10 Mb".
template <typename C>
void FormatBitRate(Sink<C>& sink, int64_t bytes_per_second, int width, int precision) {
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
    char number[64];
    const double bits = static_cast<double>(bytes_per_second) * 8.0 / kRates[row].divisor;
    snprintf(number, sizeof(number), "%.*f %s",
             precision >= 0 ? std::min(precision, 20) : kRates[row].digits, bits, kRates[row].unit);
    const size_t n = strlen(number);
    sink.PutText(number, n);
    sink.Pad(' ', static_cast<int64_t>(width) - static_cast<int64_t>(n));
}

// Formats into a local buffer of 128 characters, so very large values are cut there. Padding goes
// through WriteText and is therefore blanks even with the '0' flag.
template <typename C>
void FormatDouble(Sink<C>& sink, const Spec& spec, double value) {
    char text[128];
    const int precision = spec.precision >= 0 ? std::min(spec.precision, 60) : 6;
    const char* sign = (spec.flags & kPlus) ? "+" : (spec.flags & kBlank) ? " " : "";
    snprintf(text, sizeof(text), "%s%.*f", sign, precision, value);
    // A negative value with '+' first reads "+-1.5"; moving the text down by one drops the plus.
    // The count strlen(text) includes the terminator.
    if (text[0] == '+' && text[1] == '-') memmove(text, text + 1, strlen(text));
    const size_t n = strlen(text);
    WriteText(sink, text, n, spec.width, spec.flags);
}

// A signed int is sign-extended, so that FormatInteger sees a negative 64-bit value; an unsigned
// one is zero-extended, so 0xFFFFFFFF prints as 4294967295 and not as -1.
template <typename C>
uint64_t ReadInteger(va_list& args, bool wide, bool is_signed) {
    if (wide) return va_arg(args, uint64_t);
    if (is_signed) return static_cast<uint64_t>(static_cast<int64_t>(va_arg(args, int)));
    return va_arg(args, unsigned int);
}

// args is a reference, so that what one conversion takes is gone for the next. An unknown
// conversion prints nothing and takes no argument; if one was passed for it, the following
// conversions read the wrong values.
template <typename C>
void Convert(Sink<C>& sink, C conversion, Spec& spec, va_list& args) {
    int flags = spec.flags;
    switch (conversion) {
        case 'd':
        case 'i':
            FormatInteger(sink, ReadInteger<C>(args, spec.wide, true), 10, spec.width,
                          spec.precision, flags | kSigned);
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
            if (conversion == 'X') flags |= kUpper;
            FormatInteger(sink, ReadInteger<C>(args, spec.wide, false), base, spec.width,
                          spec.precision, flags);
            break;
        }
        case 'z':
        case 't':
            // Read as 64 bits on every platform, so where size_t or ptrdiff_t is narrower the
            // caller has to widen it. No sign is printed.
            FormatInteger(sink, va_arg(args, uint64_t), 10, spec.width, spec.precision, flags);
            break;
        case 'p':
            // Without a precision, a pointer is shown with 16 digits: 0x1234 becomes
            // 0x0000000000001234.
            FormatInteger(sink, reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16, spec.width,
                          spec.precision >= 0 ? spec.precision : 16, flags | kAlternate);
            break;
        case 'c': {
            // The character of the format's own width.
            const C c = static_cast<C>(va_arg(args, int));
            WriteText(sink, &c, 1, spec.width, flags);
            break;
        }
        case 's':
            WriteTextArgument(sink, va_arg(args, const C*), spec);
            break;
        case 'S':
            // The other width: UTF-16 in a byte format, bytes in a wide one.
            if constexpr (sizeof(C) == 1) {
                WriteTextArgument(sink, va_arg(args, const wchar_t*), spec);
            } else {
                WriteTextArgument(sink, va_arg(args, const char*), spec);
            }
            break;
        case 'm': {
            // Prints exactly as many characters as the precision says, including embedded nulls.
            // The pointer is taken even when no precision was given and nothing is printed, which
            // keeps the later arguments in step.
            const C* text = va_arg(args, const C*);
            if (spec.precision < 0) break;
            if (text == nullptr || reinterpret_cast<uintptr_t>(text) < kLowestValidPointer) {
                WriteTextArgument(sink, text, spec);
            } else {
                WriteText(sink, text, static_cast<size_t>(spec.precision), spec.width, flags);
            }
            break;
        }
        case 'O': {
            // The object's platform text, UTF-16 on this system; like the
            // program's formatter, no width or precision and nothing for null.
            const auto* object = va_arg(args, const StringSerializable*);
            if (object != nullptr) {
                const std::wstring text = Utf8ToWide(object->ToTString());
                sink.PutText(text.data(), text.size());
            }
            break;
        }
        case 'Z':
            // The argument must be 64 bits wide, with or without 'L' in the format, because
            // spec.wide is not consulted here.
            FormatByteSize(sink, va_arg(args, int64_t), spec.width, flags);
            break;
        case 'Y':
            FormatBitRate(sink, va_arg(args, int64_t), spec.width, spec.precision);
            break;
        case 'f':
            FormatDouble(sink, spec, va_arg(args, double));
            break;
        case '%':
            sink.Put('%');
            break;
        default:
            break;
    }
}

template <typename C>
void Format(Sink<C>& sink, const C* format, va_list args) {
    // Works on a copy, which leaves the caller's list where it was. The copy also is a true
    // va_list object that can be passed on by reference; a parameter may have decayed to a
    // pointer.
    va_list ap;
    va_copy(ap, args);
    static constexpr C kEmpty[1] = {0};
    const C* f = format != nullptr ? format : kEmpty;
    // Ends as soon as the sink is full, so the remaining arguments are never read.
    while (*f != 0 && !sink.Full()) {
        if (*f != '%') {
            sink.Put(*f++);
            continue;
        }
        ++f;
        Spec spec;
        ParseSpec(f, ap, spec);
        // A format that ends inside an item, such as "50%", drops the unfinished item.
        if (*f == 0) break;
        Convert(sink, *f, spec, ap);
        ++f;
    }
    va_end(ap);
}

// Truncates to size - 1 units and always terminates a non-empty buffer. Returns the units stored,
// not the length the full text would have had, so a result of size - 1 may mean that text was cut.
template <typename C>
int FixedFormat(C* buffer, size_t size, const C* format, va_list args) {
    if (buffer == nullptr || size == 0) return 0;
    Sink<C> sink;
    sink.buffer = buffer;
    sink.limit = size - 1;
    Format(sink, format, args);
    buffer[sink.used] = 0;
    return static_cast<int>(sink.used);
}

template <typename C>
std::basic_string<C> GrowingFormat(const C* format, va_list args) {
    std::basic_string<C> out;
    Sink<C> sink;
    sink.grow = &out;
    // Text past this limit is cut without notice, so a huge width in a format cannot use up
    // memory.
    sink.limit = kFormatHeapLimit;
    Format(sink, format, args);
    return out;
}

}  // namespace

int VFormatBytes(char* buffer, size_t size, const char* format, va_list args) {
    return FixedFormat(buffer, size, format, args);
}

int VFormatWide(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) {
    return FixedFormat(buffer, size, format, args);
}

int FormatBytes(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = FixedFormat(buffer, size, format, args);
    va_end(args);
    return n;
}

int FormatWide(wchar_t* buffer, size_t size, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = FixedFormat(buffer, size, format, args);
    va_end(args);
    return n;
}

std::string FormatToString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = GrowingFormat(format, args);
    va_end(args);
    return out;
}

std::wstring VFormatToWide(const wchar_t* format, va_list args) {
    return GrowingFormat(format, args);
}

std::wstring FormatToWide(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring out = GrowingFormat(format, args);
    va_end(args);
    return out;
}

// The result comes from malloc, so the caller has to release it with free. It is null when the
// allocation fails.
char* FormatToHeap(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = GrowingFormat(format, args);
    va_end(args);
    char* heap = static_cast<char*>(malloc(out.size() + 1));
    // The extra byte copies the terminator.
    if (heap != nullptr) memcpy(heap, out.c_str(), out.size() + 1);
    return heap;
}

}  // namespace shell

// The shared foundation code (the bencode writer's buffers) formats through
// the program's front end; in these libraries it is this engine.
int Strfmt_Vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    // Returns the characters stored, so a caller cannot learn the needed buffer size from it as it
    // could with C's vsnprintf.
    return shell::VFormatBytes(buffer, size, format, args);
}

#endif  // _WIN32
