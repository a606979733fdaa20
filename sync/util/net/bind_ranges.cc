#include "sync/util/net/bind_ranges.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

// The ranges are found as a search for the patterns
//   ([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})/([0-9]{1,2})
//   \[(IPv6address of RFC 3986)\]/([0-9]{1,3})
// would find them, each search starting where the previous match ended. They
// are matched by hand: std::regex recurses once per character and a long
// setting text would overflow the stack.

namespace {

constexpr int kAccepted = 0;
constexpr int kOutOfBounds = 4;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The length of the run of digits at `at`.
size_t DigitRun(const std::string& text, size_t at) {
    size_t end = at;
    while (end < text.size() && IsDigit(text[end])) ++end;
    return end - at;
}

// Up to `most` digits at `at` (at least one), read as atoi reads them; the
// end of what was taken in *end.
bool TakePrefix(const std::string& text, size_t at, size_t most, int* prefix, size_t* end) {
    size_t length = std::min(DigitRun(text, at), most);
    if (length == 0) return false;
    *prefix = atoi(text.substr(at, length).c_str());
    *end = at + length;
    return true;
}

// "a.b.c.d/n" starting exactly at `at`, each part 1 to 3 digits and n 1 or 2.
bool MatchIPv4Range(const std::string& text, size_t at, std::string* address, int* prefix,
                    size_t* end) {
    size_t cursor = at;
    for (int part = 0; part < 4; ++part) {
        const size_t digits = DigitRun(text, cursor);
        if (digits == 0 || digits > 3) return false;
        cursor += digits;
        const char separator = part < 3 ? '.' : '/';
        if (cursor >= text.size() || text[cursor] != separator) return false;
        if (part < 3) ++cursor;
    }
    *address = text.substr(at, cursor - at);
    return TakePrefix(text, cursor + 1, 2, prefix, end);
}

bool IsH16(const std::string& piece) {
    if (piece.empty() || piece.size() > 4) return false;
    for (char c : piece) {
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// dec-octet: 25[0-5] | 2[0-4][0-9] | [01]?[0-9]?[0-9]
bool IsDecOctet(const std::string& piece) {
    if (piece.empty() || piece.size() > 3) return false;
    for (char c : piece) {
        if (!IsDigit(c)) return false;
    }
    if (piece.size() < 3) return true;
    if (piece[0] == '0' || piece[0] == '1') return true;
    return piece[0] == '2' && (piece[1] < '5' || (piece[1] == '5' && piece[2] <= '5'));
}

bool IsDottedIPv4(const std::string& piece) {
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t dot = part < 3 ? piece.find('.', start) : piece.size();
        if (dot == std::string::npos || !IsDecOctet(piece.substr(start, dot - start))) {
            return false;
        }
        start = dot + 1;
    }
    return true;
}

// The groups of one side of "::" (the whole text when there is none):
// h16 pieces, the last may be a dotted IPv4 address (two groups) when
// `v4_last` allows; -1 when malformed.
int CountGroups(const std::string& side, bool v4_last) {
    if (side.empty()) return 0;
    int groups = 0;
    size_t start = 0;
    for (;;) {
        const size_t colon = side.find(':', start);
        const std::string piece = side.substr(start, colon - start);
        const bool last = colon == std::string::npos;
        if (IsH16(piece)) {
            groups += 1;
        } else if (last && v4_last && IsDottedIPv4(piece)) {
            groups += 2;
        } else {
            return -1;
        }
        if (last) return groups;
        start = colon + 1;
    }
}

// The IPv6address rule of RFC 3986: eight groups, or fewer with one "::"
// standing for at least one; a dotted IPv4 address only as the last 32 bits.
bool IsRfcIPv6Address(const std::string& text) {
    const size_t gap = text.find("::");
    if (gap == std::string::npos) return CountGroups(text, true) == 8;
    if (text.find("::", gap + 1) != std::string::npos) return false;
    const int before = CountGroups(text.substr(0, gap), false);
    const int after = CountGroups(text.substr(gap + 2), true);
    return before >= 0 && after >= 0 && before + after <= 7;
}

// "[address]/n" starting exactly at `at`, n 1 to 3 digits.
bool MatchIPv6Range(const std::string& text, size_t at, std::string* address, int* prefix,
                    size_t* end) {
    if (text[at] != '[') return false;
    const size_t close = text.find(']', at);
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != '/') {
        return false;
    }
    *address = text.substr(at + 1, close - at - 1);
    return IsRfcIPv6Address(*address) && TakePrefix(text, close + 2, 3, prefix, end);
}

// Calls `found` with the address and prefix of every match, each search
// starting where the previous match ended.
template <typename Match, typename Found>
void ForEachMatch(const std::string& text, Match match, Found found) {
    size_t at = 0;
    while (at < text.size()) {
        std::string address;
        int prefix = 0;
        size_t end = 0;
        if (match(text, at, &address, &prefix, &end)) {
            found(address, prefix);
            at = end;
        } else {
            ++at;
        }
    }
}

}  // namespace

std::vector<IPv4BindRange> ParseIPv4Ranges(const std::string& text) {
    std::vector<IPv4BindRange> ranges;
    ForEachMatch(text, MatchIPv4Range, [&ranges](const std::string& address, int prefix) {
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return;
        ranges.push_back({ntohl(parsed.s_addr), prefix});
    });
    return ranges;
}

std::vector<IPv6BindRange> ParseIPv6Ranges(const std::string& text) {
    std::vector<IPv6BindRange> ranges;
    ForEachMatch(text, MatchIPv6Range, [&ranges](const std::string& address, int prefix) {
        IPv6BindRange range;
        if (inet_pton(AF_INET6, address.c_str(), range.address.data()) != 1) return;
        range.prefix = prefix;
        ranges.push_back(range);
    });
    return ranges;
}

int ValidateBindInterface(const std::string& text) {
    for (const IPv4BindRange& range : ParseIPv4Ranges(text)) {
        if (range.prefix > 32) return kOutOfBounds;
    }
    for (const IPv6BindRange& range : ParseIPv6Ranges(text)) {
        if (range.prefix > 128) return kOutOfBounds;
    }
    return kAccepted;
}
