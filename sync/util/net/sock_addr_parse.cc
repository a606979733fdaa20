/*
 * Splits a text into host and port, checks the port strictly and leaves the host to the IPv4 or
 * IPv6 parser, chosen by a leading bracket. The output is first reset to [::] with port 0 and gets
 * the address only once both parts have been accepted.
 */
#include "sync/util/net/sock_addr_parse.h"

#include "sync/util/url_util.h"

namespace {

bool ParsePort(const std::string& text, uint16_t* port) {
    // Five digits reach at most 99999, so the sum cannot overflow.
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool ParseSockAddr(const std::string& text, SockAddr* out) {
    *out = SockAddr();
    std::string host;
    std::string portText;
    bool hasPort = false;
    bool bracketed = !text.empty() && text[0] == '[';
    if (bracketed) {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        // For "[::1]:80" the bracket closes at index 4, giving the host "::1" and the rest ":80".
        host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            portText = text.substr(colon + 1);
        }
    }
    uint16_t port = 0;
    // A colon with nothing after it is refused, unlike a missing port, which gives 0.
    if (hasPort && !ParsePort(portText, &port)) return false;
    bool ok = false;
    if (bracketed) {
        std::array<uint8_t, 16> bytes = ParseIPv6(host.c_str(), &ok);
        if (!ok) return false;
        *out = SockAddr::FromIPv6(bytes.data(), port);
        return true;
    }
    uint32_t ip = ParseIPv4(host.c_str(), &ok);
    if (!ok) return false;
    *out = SockAddr::FromIPv4(ip, port);
    return true;
}
