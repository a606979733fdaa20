/*
 * Splits language files into lines, converts lines to texts and texts to report lines, and
 * computes what a translation is checked by: valid UTF-8 and its format conversions. Splitting
 * comes before decoding, so an escaped line feed inside a line does not break it in two. The
 * functions share no state.
 */
#include "sync/lang/language_text.h"

#include <cstdint>

#include "sync/util/string/utf8_sequence.h"

namespace {

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

}  // namespace

// The views point into `file`, so its buffer must outlive them. "a\r\n\r\nb" gives "a" and "b".
std::vector<std::string_view> SplitLanguageLines(std::string_view file) {
    std::vector<std::string_view> lines;
    size_t i = 0;
    while (i < file.size()) {
        while (i < file.size() && IsLineEnd(file[i])) ++i;
        const size_t start = i;
        while (i < file.size() && !IsLineEnd(file[i])) ++i;
        if (i > start) lines.push_back(file.substr(start, i - start));
    }
    return lines;
}

std::string DecodeLanguageLine(std::string_view line) {
    // The mark goes before escapes are read, and only one is removed: "a**" gives "a*". A line
    // holding just "*" is how an empty text is written, since splitting drops empty lines.
    if (!line.empty() && line.back() == '*') line.remove_suffix(1);
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            const char next = line[++i];
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else if (c == '|' && i + 1 < line.size() && line[i + 1] == '|') {
            out += '\0';
            // Bars pair up from the left, so "|||" is a NUL followed by a single "|".
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

std::string EscapeLanguageLine(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\0') {
            out += "||";
        } else {
            out += c;
        }
    }
    // Trailing blanks, tabs and NULs would be lost or hard to see.
    const char last = text.empty() ? '\0' : text.back();
    if (text.empty() || last == '\0' || last == '\t' || last == ' ') out += '*';
    return out;
}

bool IsLanguageTextUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        const int n = Utf8SequenceLength(bytes[i]);
        if (n == 1) {
            ++i;
            continue;
        }
        uint32_t value = 0;
        // The length is compared with the bytes left before decoding, so a text cut off inside a
        // sequence is refused without reading past its end.
        if (n < 2 || n > 4 || i + static_cast<size_t>(n) > text.size() ||
            !Utf8DecodeSequence(bytes + i, n, &value) || IsSurrogateD800(value)) {
            return false;
        }
        i += static_cast<size_t>(n);
    }
    return true;
}

// Flags, width and precision are skipped and each conversion ends in ";": "%5.2f of %lu%%" gives
// "f;lu;". So "%d" and "%5d" compare equal.
std::string FormatSignature(std::string_view text) {
    std::string signature;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
            continue;
        }
        for (++i; i < text.size(); ++i) {
            const char c = text[i];
            // These characters are recorded without ending the conversion; the next other letter
            // ends it.
            if (c == '*' || c == 'L' || c == 'l') {
                signature += c;
            } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                signature += c;
                break;
            }
        }
        // Added even when the text ends inside a conversion, so "50%" gives ";" and differs from
        // "50".
        signature += ';';
    }
    return signature;
}

std::vector<std::string> SplitKeepingEmpty(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string::npos;
         at = text.find(separator, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    // The rest is added even when empty, so the result has at least one piece. After a final
    // separator `start` equals the size, which substr accepts.
    pieces.push_back(text.substr(start));
    return pieces;
}
