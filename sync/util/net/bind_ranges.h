// The address ranges the "bind_interface" setting may hold ("10.0.0.0/8",
// "[fd00::]/8", several in one text) and the setting's check. Pure
// functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct IPv4BindRange {
    uint32_t address = 0;  // host byte order
    int prefix = 0;        // 0 to 99 as written; above 32 is out of bounds
};

struct IPv6BindRange {
    std::array<uint8_t, 16> address{};
    int prefix = 0;  // 0 to 999 as written; above 128 is out of bounds
};

// Every "a.b.c.d/n" in the text, in text order; whatever lies between is
// ignored, and an address inet_pton refuses is skipped.
std::vector<IPv4BindRange> ParseIPv4Ranges(const std::string& text);
// Every "[ipv6]/n" in the text, the same way.
std::vector<IPv6BindRange> ParseIPv6Ranges(const std::string& text);

// 4 when a range's prefix length is out of bounds, else 0: a text without
// ranges (an interface name, a MAC address, nothing) is acceptable.
int ValidateBindInterface(const std::string& text);
