#include "sync/cloud/util/cloud_values.h"

#include <cstdlib>

#include "sync/util/string/string_parse.h"
#include "sync/util/timestamp.h"

namespace cloud_values {

std::string TrimmedETag(const std::string& text) {
    const size_t first = text.find_first_not_of('"');
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of('"');
    return text.substr(first, last - first + 1);
}

std::string UnquotedETag(const std::string& text) {
    if (text.size() >= 3 && text.front() == '"' && text.back() == '"')
        return text.substr(1, text.size() - 2);
    return text;
}

namespace {

// Whether the text matches the shape, where '9' stands for a digit, 'A' for
// an upper-case and 'a' for a lower-case letter and every other character
// for itself.
bool HasShape(const std::string& text, size_t at, const char* shape) {
    for (; *shape != '\0'; ++shape, ++at) {
        if (at >= text.size()) return false;
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const bool fits = *shape == '9'   ? (c >= '0' && c <= '9')
                          : *shape == 'A' ? (c >= 'A' && c <= 'Z')
                          : *shape == 'a' ? (c >= 'a' && c <= 'z')
                                          : c == static_cast<unsigned char>(*shape);
        if (!fits) return false;
    }
    return true;
}

// The time parser counts in nanoseconds, which overflow outside about 1678
// to 2261: a year outside those of a service's stamps is taken for no time.
bool YearInRange(const std::string& digits) {
    const int year = std::atoi(digits.c_str());
    return year >= 1900 && year <= 2200;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z".
bool IsIsoShape(const std::string& text) {
    if (!HasShape(text, 0, "9999-99-99A99:99:99") || text[10] != 'T') return false;
    size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        const size_t digits = text.find_first_not_of("0123456789", at + 1);
        if (digits == at + 1 || digits == std::string::npos || digits - at - 1 > 9) return false;
        at = digits;
    }
    return at + 1 == text.size() && text[at] == 'Z' && YearInRange(text.substr(0, 4));
}

// "Www, DD Mon YYYY HH:MM:SS GMT".
bool IsHttpDateShape(const std::string& text) {
    return text.size() == 29 && HasShape(text, 0, "Aaa, 99 Aaa 9999 99:99:99 GMT") &&
           YearInRange(text.substr(12, 4));
}

}  // namespace

int64_t IsoTime(const std::string& text, bool round_up) {
    if (!IsIsoShape(text)) return -1;
    return Timestamp(text, Timestamp::kIso8601Utc, round_up ? Timestamp::kCeil : Timestamp::kFloor)
        .GetSeconds();
}

int64_t HttpTime(const std::string& text) {
    if (!IsHttpDateShape(text)) return -1;
    return Timestamp(text, Timestamp::kHttpDate, Timestamp::kFloor).GetSeconds();
}

bool UnsignedNumber(const std::string& text, uint64_t* value) {
    // Decimal only: the services never write another base.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    uint64_t parsed = 0;
    if (StrToUInt64(text.c_str(), &parsed) != 0) return false;
    *value = parsed;
    return true;
}

}  // namespace cloud_values
