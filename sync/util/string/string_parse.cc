/*
 * Turns texts into numbers and flags and reports bad input through the return value. The two
 * 64-bit parsers share one path: ParseWhole runs strtoll or strtoull, and ClassifyConversion
 * judges what came back. Durations go through ScanInt, which moves the caller's pointer past the
 * digits it read, while booleans and versions are trimmed and then checked character by character.
 */
#include "sync/util/string/string_parse.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "sync/logging/pnlog.h"
#include "sync/util/string/string_util.h"

namespace {

// Shared tail of the two integer parsers: classifies what strtoll/strtoull did.
template <typename T>
int ClassifyConversion(const char* text, const char* end, int saved_errno, T value, T low, T high) {
    if (end == text) return kStrToIntInvalid;  // no digits at all
    // On overflow strtoll and strtoull return a limit of the type and set ERANGE: 2^63 comes back
    // from strtoll as 2^63 - 1 and is refused here.
    if (saved_errno == ERANGE && (value == low || value == high)) return kStrToIntInvalid;
    if (saved_errno != 0) return value == 0 ? kStrToIntInvalid : kStrToIntTrailing;
    if (*end != 0) return kStrToIntTrailing;
    return kStrToIntOk;
}

template <typename T, typename Out, typename Convert>
int ParseWhole(const char* text, Out* out_value, Convert convert) {
    if (text == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        return kStrToIntInvalid;
    }
    char* end = nullptr;
    // The conversions set errno on failure but do not clear it on success, so a leftover value
    // would be read as an error of this call.
    errno = 0;
    T value = convert(text, &end);
    int result = ClassifyConversion<T>(text, end, errno, value, std::numeric_limits<T>::min(),
                                       std::numeric_limits<T>::max());
    if (result == kStrToIntOk) {
        if (out_value == nullptr) {
            LogAssertFailed(__FILE__, __LINE__);
        } else {
            *out_value = static_cast<Out>(value);
        }
    }
    return result;
}

// Reads a number as sscanf's "%d" would (leading white space, optional sign,
// digits), refusing values that do not fit an int instead of wrapping.
bool ScanInt(const char*& p, int* out) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    int64_t value = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        value = value * 10 + (*p++ - '0');
        // The bound is one above INT_MAX so that the digits of INT_MIN pass; testing after each
        // digit also keeps value far from overflowing int64_t.
        if (value > static_cast<int64_t>(INT_MAX) + 1) return false;
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return false;
    *out = static_cast<int>(value);
    return true;
}

}  // namespace

int StrToInt64(const char* text, int64_t* out_value) {
    return ParseWhole<long long>(text, out_value,
                                 [](const char* t, char** e) { return strtoll(t, e, 0); });
}

int StrToUInt64(const char* text, uint64_t* out_value) {
    return ParseWhole<unsigned long long>(
        text, out_value, [](const char* t, char** e) { return strtoull(t, e, 0); });
}

int64_t ParseLeadingInt64(const char* text) {
    if (text == nullptr) return 0;
    return strtoll(text, nullptr, 10);
}

int ParseBool(const std::string& text) {
    if (text.size() > 20) return -1;
    std::string t = TrimWhitespace(text);
    if (strcasecmp(t.c_str(), "true") == 0) return 1;
    if (strcasecmp(t.c_str(), "false") == 0) return 0;
    bool seen_one = false, seen_zero = false;
    for (char c : t) {
        if (c == '1') {
            if (seen_one) return -1;
            seen_one = true;
        } else if (c == '0') {
            if (seen_one) return -1;
            seen_zero = true;
        } else if (c != ' ' && c != '\t' && c != '\n') {
            return -1;
        }
    }
    if (seen_one) return 1;
    // Zeros alone give 0; a text that is empty after trimming has neither digit and gives -1.
    return seen_zero ? 0 : -1;
}

int64_t ParseMinutesSeconds(const std::string& text) {
    const char* p = text.c_str();
    int minutes = 0, seconds = 0;
    if (strchr(p, ':') == nullptr) {
        int n = 0;
        // Without a ':' the number may exceed 59: "90" gives 90.
        return (ScanInt(p, &n) && n >= 0) ? n : -1;
    }
    if (*p != ':') {
        // ScanInt leaves p just behind the minutes, where the ':' must follow at once: "2:05"
        // gives 2 * 60 + 5 = 125, but "2 :05" gives -1.
        if (!ScanInt(p, &minutes) || minutes < 0 || *p != ':') return -1;
    }
    ++p;  // over the ':'
    if (!ScanInt(p, &seconds) || seconds < 0 || seconds >= 60) return -1;
    return static_cast<int64_t>(minutes) * 60 + seconds;
}

uint32_t ParsePackedVersion(const std::string& text) {
    constexpr uint32_t kInvalid = 0xFFFFFFFF;
    if (text.size() > 20) return kInvalid;
    std::string t = TrimWhitespace(text);
    if (t.empty() || !isdigit(static_cast<unsigned char>(t[0]))) return kInvalid;
    uint32_t groups[3] = {0, 0, 0};
    int group = 0;
    for (char c : t) {
        if (c == '.' || c == ',') {
            ++group;
        } else if (isdigit(static_cast<unsigned char>(c))) {
            if (group >= 5) return kInvalid;
            // The fourth and fifth groups must be digits too but are not stored.
            if (group < 3) groups[group] = groups[group] * 10 + static_cast<uint32_t>(c - '0');
        } else {
            return kInvalid;
        }
    }
    // "1.2.3" becomes 0x01020003.
    return groups[0] << 24 | groups[1] << 16 | groups[2];
}
