// The texts the desktop front end builds for people: sizes, speeds and
// remaining times, how long ago something happened, simple dialog markup,
// version comparison, and the conversions between the core's UTF-8 and
// UTF-16. Every literal passes through the localizer.
//
// Paths keep the form they were given in on this system: the native-path
// conversions (sync/util/files/native_path.h) are the identity.
//
// Threads: any; no state.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "sync/util/strfmt.h"

// The text of a format of the system's formatter, at most 255 bytes.
template <typename... Args>
std::string StringWithSpecialFormat(StrfmtFormat<std::type_identity_t<Args>...> format,
                                    Args... args) {
    char buffer[256];
    Strfmt_Snprintf(buffer, sizeof(buffer), format, args...);
    return buffer;
}
// A size with its unit ("%Z").
std::string StringForSize(uint64_t bytes);
// Empty for 0, "∞" above 125,798,399 seconds, else the remaining-time text.
std::string StringForEta(uint64_t seconds);
// "%Z/s up, %Z/s down", localised, with the two speeds.
std::string StringForSpeed(uint64_t up, uint64_t down);
// "<prefix> <speed>/s, <size>" and " (<eta>)" when `eta` is not 0.
std::string ProgressStringForSpeed(uint64_t speed, uint64_t size, uint64_t eta,
                                   const std::string& prefix);

// How long ago `when` was at `now` ("Just now", "%d mins ago", ..., "%d days
// ago"); from eight days on, or for a time more than a minute ahead, the
// date itself as `date_text` gives it (default: the locale's date and time).
std::string FriendlyLastActionDate(int64_t when, int64_t now,
                                   const std::function<std::string(int64_t)>& date_text = {});
// The locale's date and time of a moment ("%x %X" in local time).
std::string LocaleDateText(int64_t when);

// One run of text of a marked-up text: "[b]...[/b]" bold, "[u]...[/u]"
// underlined, "[url=address]...[/url]" a link (underlined, in the link
// colour). Tags do not nest; a "[" that opens none stays text.
struct MarkupSpan {
    enum Kind { kPlain, kBold, kUnderline, kLink };
    Kind kind = kPlain;
    std::string text;
    std::string address;  // links only
};
std::vector<MarkupSpan> ParseMarkup(const std::string& text);

// Whether version `a` is greater than `b`: parts split at ".", padded with
// "0" to three, the first three compared as numbers (leading digits; none is
// 0). Further parts are not looked at.
bool IsVersionGreater(const std::string& a, const std::string& b);
std::vector<std::string> NormaliseVersionParts(std::vector<std::string> parts);

// UTF-8 and UTF-16 (native order) both ways; empty when the input is not a
// well-formed text.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

// Whether the desktop shows dark colours; a process without a desktop shows
// none.
bool IsDarkMode();
