// The system's printf-style text engine. Safe to call from any thread; keeps
// no state between calls except the per-thread result of Strfmt_ThreadLocal.
//
// Besides the usual conversions it prints the system's own values: "%O"
// (StringSerializable*), "%H"/"%h" (20-byte hash), "%A"/"%a" (SockAddr* with or
// without port), "%I" (IPv4 from uint32), "%V" (16-byte IPv6 by value), "%U"/"%e"
// (percent-encoding), "%Z" (byte size), "%Y" (bit rate), "%z"/"%t" (64-bit
// unsigned), "%b" (binary), "%m" (counted text, "%.*m"). "L" or "ll" selects
// 64-bit integer arguments; a single "l" is ignored, so "%lu" reads 32 bits.
//
// Format checking: the variadic front ends take the format as StrfmtFormat.
// A string literal is checked at compile time against the argument types
// (count, 32/64-bit integers, doubles, texts, pointers), so a mismatch is a
// compile error rather than garbage or a crash at run time. A format held in
// a pointer (e.g. a translated text) is accepted unchecked. A named format
// array must be constexpr to be checked (a plain const array does not compile).
// Front ends that take StrfmtLiteral (the logger's) accept checked formats only.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "sync/util/string_serializable.h"

struct SockAddr;

// Kept for declarations that predate the checked front ends; the compiler's
// printf checker does not know this system's conversions.
#define STRFMT_PRINTF(fmt_index, first_arg)

struct StrfmtSink {
    void (*out)(StrfmtSink* sink, const char* bytes, int32_t count);
    void (*outw)(StrfmtSink* sink, const wchar_t* chars, int32_t count);
    uint64_t written = 0;
    uint64_t limit = 0;
    // The text conversions ("%s", "%S", "%m", "%c", "%O") write each control
    // character, and each byte that is not part of valid UTF-8, as "\xNN":
    // a name from outside (a file name, a peer's text) then can neither end
    // the line it is printed in nor make it invalid UTF-8. The format's own
    // text is written as it is.
    bool escape_text = false;
};

// Largest text the heap front ends produce (characters, without the NUL).
constexpr uint64_t kStrfmtHeapLimit = 0x100000;

void Strfmt_Format(StrfmtSink* sink, const char* format, va_list args);

// Writers used by the engine; each cuts its output to the sink's limit.
void Strfmt_PadChar(StrfmtSink* sink, char c, int64_t count);
void Strfmt_FormatInteger(StrfmtSink* sink, uint64_t value, int base, int width, int precision,
                          int flags);
void Strfmt_FormatDouble(StrfmtSink* sink, int width, int precision, int flags, double value);
void Strfmt_FormatIPv4(StrfmtSink* sink, uint32_t address, int width, int precision, int flags);
void Strfmt_FormatSockAddr(StrfmtSink* sink, const SockAddr* address, int width, int precision,
                           int flags);
void Strfmt_FormatIPv6(StrfmtSink* sink, const uint8_t address[16], int width, int precision,
                       int flags);
void Strfmt_PercentEncodeUnreserved(StrfmtSink* sink, const char* text, size_t count);
void Strfmt_PercentEncodeAll(StrfmtSink* sink, const char* text, size_t count);
size_t StrNLen(const char* text, size_t n);

// Flag bits passed from the parser to the writers.
enum : int {
    kStrfmtLeft = 0x01,
    kStrfmtPlus = 0x02,
    kStrfmtBlank = 0x04,
    kStrfmtAlternate = 0x08,
    kStrfmtZero = 0x10,
    kStrfmtUpper = 0x20,
    kStrfmtSigned = 0x40,
    kStrfmtFixedPoint = 0x80,
    kStrfmtWithPort = 0x100,
    kStrfmtNoPoint = 0x400,
};

// va_list front ends (never checked: the caller's own front end is).
int Strfmt_Vsnprintf(char* buffer, size_t size, const char* format, va_list args);
char* Strfmt_Vasprintf(const char* format, va_list args);
char* Strfmt_VasprintfLen(const char* format, size_t* out_len, va_list args);
// The caller's buffer, NUL-terminated, when the whole text fitted below size;
// otherwise a heap text the caller frees (always one without a buffer).
char* Strfmt_VprintfBuffer(char* buffer, size_t size, const char* format, size_t* out_len,
                           va_list args);
// As Strfmt_VprintfBuffer, with the text arguments escaped (StrfmtSink::
// escape_text): for a line that must stay one line, such as a log line.
char* Strfmt_VprintfLine(char* buffer, size_t size, const char* format, size_t* out_len,
                         va_list args);

// ---- Compile-time format checking -------------------------------------------

namespace strfmt_internal {

enum class ArgKind : uint8_t {
    kInt32,        // integers and enums of at most 32 bits (promoted to int)
    kInt64,        // 64-bit integers and enums
    kDouble,       // float, double
    kTextPtr,      // pointer to char, signed char, unsigned char, char8_t
    kObjectPtr,    // pointer to a StringSerializable
    kSockAddrPtr,  // pointer to a SockAddr
    kVoidPtr,
    kOtherPtr,
    kNullPtr,  // nullptr literal
    kBytes16,  // 16-byte trivially copyable value (IPv6 address)
    kUnsupported,
};

template <typename P>
concept Complete = requires {
    sizeof(P);
};

template <typename T>
consteval ArgKind KindOf() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, std::nullptr_t>) {
        return ArgKind::kNullPtr;
    } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
        return sizeof(U) <= 4 ? ArgKind::kInt32 : ArgKind::kInt64;
    } else if constexpr (std::is_floating_point_v<U>) {
        return sizeof(U) <= sizeof(double) ? ArgKind::kDouble : ArgKind::kUnsupported;
    } else if constexpr (std::is_pointer_v<U>) {
        using P = std::remove_cv_t<std::remove_pointer_t<U>>;
        if constexpr (std::is_same_v<P, char> || std::is_same_v<P, signed char> ||
                      std::is_same_v<P, unsigned char> || std::is_same_v<P, char8_t>) {
            return ArgKind::kTextPtr;
        } else if constexpr (std::is_void_v<P>) {
            return ArgKind::kVoidPtr;
        } else if constexpr (std::is_same_v<P, SockAddr>) {
            return ArgKind::kSockAddrPtr;
        } else if constexpr (std::is_class_v<P> && Complete<P>) {
            return std::is_base_of_v<StringSerializable, P> ? ArgKind::kObjectPtr
                                                            : ArgKind::kOtherPtr;
        } else {
            return ArgKind::kOtherPtr;
        }
    } else if constexpr (std::is_class_v<U> && std::is_trivially_copyable_v<U> && sizeof(U) == 16) {
        return ArgKind::kBytes16;
    } else {
        return ArgKind::kUnsupported;
    }
}

// Never defined: reaching one while checking a literal format stops the build,
// and its name tells what is wrong.
void format_has_too_few_arguments();
void format_has_too_many_arguments();
void format_argument_type_does_not_match_conversion();
void format_uses_unknown_or_reserved_conversion();
void format_ends_inside_a_conversion();

constexpr bool IsPointerKind(ArgKind k) {
    return k == ArgKind::kTextPtr || k == ArgKind::kObjectPtr || k == ArgKind::kSockAddrPtr ||
           k == ArgKind::kVoidPtr || k == ArgKind::kOtherPtr || k == ArgKind::kNullPtr;
}

// What a conversion reads, for the argument kinds it accepts.
enum class Reads : uint8_t {
    kNothing,
    kInt32,
    kInt64,
    kDouble,
    kText,
    kAnyPointer,
    kObject,
    kHash,
    kSockAddr,
    kBytes16
};

constexpr bool Accepts(Reads r, ArgKind k) {
    switch (r) {
        case Reads::kInt32:
            return k == ArgKind::kInt32;
        case Reads::kInt64:
            return k == ArgKind::kInt64;
        case Reads::kDouble:
            return k == ArgKind::kDouble;
        case Reads::kText:
            return k == ArgKind::kTextPtr || k == ArgKind::kNullPtr;
        case Reads::kAnyPointer:
            return IsPointerKind(k);
        case Reads::kObject:
            return k == ArgKind::kObjectPtr || k == ArgKind::kNullPtr;
        case Reads::kHash:
            return k == ArgKind::kTextPtr || k == ArgKind::kVoidPtr || k == ArgKind::kOtherPtr ||
                   k == ArgKind::kNullPtr;
        case Reads::kSockAddr:
            return k == ArgKind::kSockAddrPtr;
        case Reads::kBytes16:
            return k == ArgKind::kBytes16;
        case Reads::kNothing:
            return false;
    }
    return false;
}

enum class FormatError : uint8_t {
    kNone,
    kTooFewArguments,
    kTooManyArguments,
    kArgumentMismatch,
    kUnknownConversion,
    kEndsInsideConversion,
};

// Mirrors the parser of Strfmt_Format.
constexpr FormatError CheckFormat(const char* f, const ArgKind* kinds, size_t count) {
    size_t next = 0;
    FormatError error = FormatError::kNone;
    auto take = [&](Reads r) {
        if (error != FormatError::kNone) return;
        if (next >= count)
            error = FormatError::kTooFewArguments;
        else if (!Accepts(r, kinds[next]))
            error = FormatError::kArgumentMismatch;
        ++next;
    };
    while (*f && error == FormatError::kNone) {
        if (*f++ != '%') continue;
        while (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0' || *f == ':') ++f;
        if (*f == '*') {
            take(Reads::kInt32);
            ++f;
        } else {
            while (*f >= '0' && *f <= '9') ++f;
        }
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                take(Reads::kInt32);
                ++f;
            } else {
                while (*f >= '0' && *f <= '9') ++f;
            }
        }
        bool wide = false;
        if (*f == 'L') {
            wide = true;
            ++f;
        } else if (*f == 'l') {
            ++f;
            if (*f == 'l') {
                wide = true;
                ++f;
            }
        }
        const Reads integer = wide ? Reads::kInt64 : Reads::kInt32;
        switch (*f) {
            case '\0':
                return FormatError::kEndsInsideConversion;
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'b':
                take(integer);
                break;
            case 'z':
            case 't':
            case 'Z':
            case 'Y':
                take(Reads::kInt64);
                break;
            case 'c':
            case 'I':
                take(Reads::kInt32);
                break;
            case 'p':
                take(Reads::kAnyPointer);
                break;
            case 's':
            case 'S':
            case 'm':
            case 'U':
            case 'e':
                take(Reads::kText);
                break;
            case 'O':
                take(Reads::kObject);
                break;
            case 'H':
            case 'h':
                take(Reads::kHash);
                break;
            case 'A':
            case 'a':
                take(Reads::kSockAddr);
                break;
            case 'V':
                take(Reads::kBytes16);
                break;
            case 'f':
                take(Reads::kDouble);
                break;
            case '%':
                break;
            default:
                return FormatError::kUnknownConversion;
        }
        ++f;
    }
    if (error == FormatError::kNone && next != count) error = FormatError::kTooManyArguments;
    return error;
}

template <typename... Args>
constexpr FormatError CheckFormatFor(const char* format) {
    constexpr ArgKind kinds[sizeof...(Args) + 1] = {KindOf<Args>()..., ArgKind::kUnsupported};
    return CheckFormat(format, kinds, sizeof...(Args));
}

// What actually crosses the "...": objects are passed as StringSerializable*
// so a class whose interface base is not at offset 0 still prints correctly.
template <typename T>
auto Pass(T value) {
    static_assert(KindOf<T>() != ArgKind::kUnsupported,
                  "this type cannot be formatted: pass a number, a pointer or a C string");
    if constexpr (KindOf<T>() == ArgKind::kObjectPtr) {
        return static_cast<const StringSerializable*>(value);
    } else {
        return value;
    }
}

// Stops the build, naming the fault, when a literal format does not fit Args.
template <typename... Args>
consteval void RequireFormatFits(const char* literal) {
    switch (CheckFormatFor<Args...>(literal)) {
        case FormatError::kNone:
            break;
        case FormatError::kTooFewArguments:
            format_has_too_few_arguments();
            break;
        case FormatError::kTooManyArguments:
            format_has_too_many_arguments();
            break;
        case FormatError::kArgumentMismatch:
            format_argument_type_does_not_match_conversion();
            break;
        case FormatError::kUnknownConversion:
            format_uses_unknown_or_reserved_conversion();
            break;
        case FormatError::kEndsInsideConversion:
            format_ends_inside_a_conversion();
            break;
    }
}

}  // namespace strfmt_internal

// A format text; string literals are checked against Args at compile time.
template <typename... Args>
class StrfmtFormat {
public:
    template <size_t N>
    consteval StrfmtFormat(const char (&literal)[N]) : text_(literal) {
        strfmt_internal::RequireFormatFits<Args...>(literal);
    }
    // Formats held in writable arrays and pointers are known only at run time.
    template <size_t N>
    StrfmtFormat(char (&buffer)[N]) : text_(buffer) {}
    template <typename T>
    requires std::is_same_v<T, const char*> || std::is_same_v<T, char*> StrfmtFormat(T text)
        : text_(text) {}

    const char* get() const { return text_; }

private:
    const char* text_;
};

// A format that is always checked: only a literal (or a constexpr array) is
// accepted. For front ends where a text known only at run time is a mistake
// rather than a translation, such as the logger: such a text goes through
// "%s" instead, so a '%' in it can never read an argument that is not there.
template <typename... Args>
class StrfmtLiteral {
public:
    template <size_t N>
    consteval StrfmtLiteral(const char (&literal)[N]) : text_(literal) {
        strfmt_internal::RequireFormatFits<Args...>(literal);
    }

    const char* get() const { return text_; }

private:
    const char* text_;
};

namespace strfmt_internal {
std::string StringImpl(const char* format, ...);
int SnprintfImpl(char* buffer, size_t size, const char* format, ...);
char* AsprintfImpl(const char* format, ...);
void PrintfImpl(const char* format, ...);
const char* ThreadLocalImpl(const char* format, ...);
}  // namespace strfmt_internal

// The text up to its first NUL (a "%c" of 0 ends it); at most 1 MiB.
template <typename... Args>
std::string Strfmt_String(StrfmtFormat<std::type_identity_t<Args>...> format, Args... args) {
    return strfmt_internal::StringImpl(format.get(), strfmt_internal::Pass(args)...);
}

// Characters written without the NUL; the buffer is always NUL-terminated and
// the text cut at size - 1. A size of 0 writes nothing.
template <typename... Args>
int Strfmt_Snprintf(char* buffer, size_t size, StrfmtFormat<std::type_identity_t<Args>...> format,
                    Args... args) {
    return strfmt_internal::SnprintfImpl(buffer, size, format.get(),
                                         strfmt_internal::Pass(args)...);
}

// A malloc'd text the caller frees.
template <typename... Args>
char* Strfmt_Asprintf(StrfmtFormat<std::type_identity_t<Args>...> format, Args... args) {
    return strfmt_internal::AsprintfImpl(format.get(), strfmt_internal::Pass(args)...);
}

// Formats and writes to standard output.
template <typename... Args>
void Strfmt_Printf(StrfmtFormat<std::type_identity_t<Args>...> format, Args... args) {
    strfmt_internal::PrintfImpl(format.get(), strfmt_internal::Pass(args)...);
}

// The text stays valid until the next call on the same thread.
template <typename... Args>
const char* Strfmt_ThreadLocal(StrfmtFormat<std::type_identity_t<Args>...> format, Args... args) {
    return strfmt_internal::ThreadLocalImpl(format.get(), strfmt_internal::Pass(args)...);
}

// The caller's-buffer sink: limit is size - 1 so the NUL always fits.
struct StringOutput : StrfmtSink {
    char* dest = nullptr;
    StringOutput(char* buffer, size_t size);
    static void out(StrfmtSink* sink, const char* bytes, int32_t count);
    static void outw(StrfmtSink* sink, const wchar_t* chars, int32_t count);
};
