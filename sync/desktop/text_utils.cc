/*
 * Makes the texts the interface shows for sizes, speeds, remaining times and dates, and holds
 * small helpers for bracket markup, dotted versions and UTF-8 to UTF-16 conversion. The progress
 * text is put together from the size and remaining-time texts. No function here keeps state, but
 * results can depend on the process's locale, time zone and chosen language.
 */
#include "sync/desktop/text_utils.h"

#include <cstdlib>
#include <cstring>

#include "sync/lang/language_text.h"
#include "sync/lang/localize.h"
#include "sync/util/file_kinds.h"
#include "sync/util/string/utf8.h"

namespace {

constexpr uint64_t kLongestEta = 125798399;
constexpr size_t kTextBuffer = 256;

std::string Localized(const char* english) {
    return LocalizeString(english);
}

// Fills the first "%d" by replacing text, not through printf, so a translation without one is
// returned unchanged.
std::string WithNumber(const char* english, int64_t number) {
    std::string format = Localized(english);
    const size_t at = format.find("%d");
    if (at != std::string::npos) format.replace(at, 2, std::to_string(number));
    return format;
}

// Reads digits up to the first other character: "12b3" gives 12, "rc1" and an empty part give 0.
int64_t LeadingNumber(const std::string& part) {
    int64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') break;
        // Stops while another digit, even a 9, would still fit in 64 bits; the digits after that
        // are ignored.
        if (value > (INT64_MAX - 9) / 10) break;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Drops empty texts and joins neighbouring plain ones, so a stray bracket handled by ParseMarkup
// does not split a plain run. Spans of other kinds are never joined.
void Append(std::vector<MarkupSpan>& spans, MarkupSpan::Kind kind, std::string text,
            std::string address = std::string()) {
    if (text.empty()) return;
    if (kind == MarkupSpan::kPlain && !spans.empty() && spans.back().kind == MarkupSpan::kPlain) {
        spans.back().text += text;
        return;
    }
    spans.push_back({kind, std::move(text), std::move(address)});
}

}  // namespace

std::string StringForSize(uint64_t bytes) {
    return StringWithSpecialFormat("%Z", bytes);
}

std::string StringForEta(uint64_t seconds) {
    if (seconds == 0) return std::string();
    if (seconds > kLongestEta) return "\u221E";
    char buffer[kTextBuffer];
    FormatEta(buffer, sizeof(buffer), static_cast<int64_t>(seconds));
    return buffer;
}

std::string StringForSpeed(uint64_t up, uint64_t down) {
    const std::string format = Localized("%Z/s up, %Z/s down");
    return StringWithSpecialFormat(format.c_str(), up, down);
}

std::string ProgressStringForSpeed(uint64_t speed, uint64_t size, uint64_t eta,
                                   const std::string& prefix) {
    // StringForEta gives an empty text for 0, so zero is tested here to leave out the parentheses
    // as well.
    const std::string left = eta != 0 ? " (" + StringForEta(eta) + ")" : std::string();
    return StringWithSpecialFormat("%s %Z/s, %s%s", prefix.c_str(), speed,
                                   StringForSize(size).c_str(), left.c_str());
}

std::string LocaleDateText(int64_t when) {
    const time_t moment = static_cast<time_t>(when);
    struct tm local {};
    if (localtime_r(&moment, &local) == nullptr) return std::string();
    char buffer[kTextBuffer];
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified; building
    // the string from the returned length then gives an empty text.
    const size_t n = strftime(buffer, sizeof(buffer), "%x %X", &local);
    return std::string(buffer, n);
}

// Picks the wording by whole minutes, so an age of 5400 seconds is 90 minutes and reads "1 hour
// ago", and 172800 seconds is 2880 minutes and reads "2 days ago". From 11520 minutes, eight days,
// the date itself is shown, through `date_text` when one is given.
std::string FriendlyLastActionDate(int64_t when, int64_t now,
                                   const std::function<std::string(int64_t)>& date_text) {
    const int64_t age = now - when;
    // Division rounds toward zero: a time up to 59 seconds ahead of `now` gives 0 minutes and
    // reads "Just now", one 60 seconds ahead gives -1 and is shown as a date.
    const int64_t minutes = age / 60;
    if (minutes >= 1440 && minutes <= 2879) return Localized("1 day ago");
    if (minutes >= 2880 && minutes <= 11519) return WithNumber("%d days ago", minutes / 1440);
    if (minutes >= 11520 || minutes < 0) return date_text ? date_text(when) : LocaleDateText(when);
    if (minutes >= 60 && minutes <= 119) return Localized("1 hour ago");
    if (minutes >= 120) return WithNumber("%d hours ago", minutes / 60);
    if (age >= -59 && age <= 59) return Localized("Just now");
    if (age >= 60 && age <= 119) return Localized("1 minute ago");
    return WithNumber("%d mins ago", minutes);
}

// Goes through the text once without nesting: "a [b]x[/b]" gives plain "a " and bold "x", and a
// tag inside a tagged stretch stays in its words as written.
std::vector<MarkupSpan> ParseMarkup(const std::string& text) {
    std::vector<MarkupSpan> spans;
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find('[', at);
        if (open == std::string::npos) {
            Append(spans, MarkupSpan::kPlain, text.substr(at));
            break;
        }
        Append(spans, MarkupSpan::kPlain, text.substr(at, open - at));
        // Returns false with nothing changed when the tag is not at `open`; otherwise it adds the
        // span and moves `at` past the closing tag, so the caller must go straight on to the next
        // round.
        const auto tagged = [&](const char* tag, const char* close, MarkupSpan::Kind kind) {
            if (text.compare(open, strlen(tag), tag) != 0) return false;
            const size_t start = open + strlen(tag);
            const size_t end = text.find(close, start);
            // An unclosed tag runs to the end of the text.
            Append(spans, kind, text.substr(start, end == std::string::npos ? end : end - start));
            at = end == std::string::npos ? text.size() : end + strlen(close);
            return true;
        };
        if (tagged("[b]", "[/b]", MarkupSpan::kBold) ||
            tagged("[u]", "[/u]", MarkupSpan::kUnderline)) {
            continue;
        }
        if (text.compare(open, 5, "[url=") == 0) {
            const size_t bracket = text.find(']', open + 5);
            // Without a closing bracket there is no address, and the "[url=" falls through to be
            // kept as plain text.
            if (bracket != std::string::npos) {
                const std::string address = text.substr(open + 5, bracket - open - 5);
                const size_t end = text.find("[/url]", bracket + 1);
                const std::string words =
                    text.substr(bracket + 1, end == std::string::npos ? end : end - bracket - 1);
                Append(spans, MarkupSpan::kLink, words, address);
                at = end == std::string::npos ? text.size() : end + 6;
                continue;
            }
        }
        Append(spans, MarkupSpan::kPlain, "[");
        // Steps past the bracket alone, so the loop always advances and what follows is still
        // searched for tags.
        at = open + 1;
    }
    return spans;
}

std::vector<std::string> NormaliseVersionParts(std::vector<std::string> parts) {
    while (parts.size() < 3) parts.push_back("0");
    return parts;
}

bool IsVersionGreater(const std::string& a, const std::string& b) {
    const std::vector<std::string> left = NormaliseVersionParts(SplitKeepingEmpty(a, '.'));
    const std::vector<std::string> right = NormaliseVersionParts(SplitKeepingEmpty(b, '.'));
    for (size_t i = 0; i < 3; ++i) {
        const int64_t x = LeadingNumber(left[i]);
        const int64_t y = LeadingNumber(right[i]);
        if (x != y) return x > y;
    }
    return false;
}

std::u16string Utf8ToUtf16(const std::string& text) {
    if (!IsLanguageTextUtf8(text)) return std::u16string();
    // Checked whole above: every sequence decodes.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const int n = Utf8SequenceLength(bytes[i]);
        uint32_t value = bytes[i];
        if (n > 1) Utf8DecodeSequence(bytes + i, n, &value);
        i += static_cast<size_t>(n);
        // Values beyond 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
        // upper ten bits give D83D and lower ten DE00.
        if (value >= 0x10000) {
            value -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (value >> 10));
            out += static_cast<char16_t>(0xDC00 + (value & 0x3FF));
        } else {
            out += static_cast<char16_t>(value);
        }
    }
    return out;
}

// One unpaired surrogate anywhere makes the whole result empty, so a caller cannot tell that from
// empty input by the result alone.
std::string Utf16ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t value = text[i];
        if (value >= 0xD800 && value <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return std::string();
            // Joins the pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 +
            // 0x200, which is U+1F600.
            value = 0x10000 + ((value - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (value >= 0xDC00 && value <= 0xDFFF) {
            return std::string();
        }
        // The value's size decides between one and four bytes; each byte after the first carries
        // six bits. U+00E9 takes two, C3 A9.
        if (value < 0x80) {
            out += static_cast<char>(value);
        } else if (value < 0x800) {
            out += static_cast<char>(0xC0 | value >> 6);
            out += static_cast<char>(0x80 | (value & 0x3F));
        } else if (value < 0x10000) {
            out += static_cast<char>(0xE0 | value >> 12);
            out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (value & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | value >> 18);
            out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (value & 0x3F));
        }
    }
    return out;
}

bool IsDarkMode() {
    return false;
}
