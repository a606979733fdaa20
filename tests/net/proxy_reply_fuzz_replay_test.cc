// Replays proxy replies through the proxy reply fuzz target's own entry
// function, so the gcc test build checks what the fuzzer checks (a failed
// check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/proxy_reply_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

int Replay(uint8_t choices, uint8_t piece, const std::string& reply) {
    const std::string input = std::string(1, static_cast<char>(choices)) +
                              std::string(1, static_cast<char>(piece)) + reply;
    return ProxyReplyFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(ProxyReplyFuzzReplayTest, EverySeedOpensATunnelOrIsRefused) {
    ExpectEverySeedReaches("proxy_reply_fuzz", ProxyReplyFuzzOne,
                           {&g_tunnel_opened, &g_reply_refused});
}

TEST(ProxyReplyFuzzReplayTest, CutAndOverlongRepliesEndTheHandshake) {
    const struct {
        uint8_t choices;
        uint8_t piece;
        std::string reply;
    } cases[] = {
        {0, 1, std::string("\x00\x5a\x00", 3)},                  // SOCKS4 cut short
        {1, 0, std::string("\x05\x00\x00\x05\x00", 5)},          // method choice too long
        {1, 2, std::string("\x05\x00\x05\x00\x00\x03\xff", 7)},  // name reply cut short
        {1, 2, std::string("\x05\x00\x05\x00\x00\x07", 6)},      // unknown address type
        {5, 1, std::string("\x05\x02\x01", 3)},                  // closed in the auth result
        {2, 7, "HTTP/1.1 200 OK\r\nVia"},                        // closed in the headers
        {2, 0, "HTTP/1.1 200 " + std::string(20000, 'x')},       // a line that never ends
        {2, 0, ""},                                              // closed at once
        {0x12, 0, std::string(8, '\0')},                         // SOCKS4 to IPv6
    };
    for (const auto& c : cases) {
        const uint64_t refused = g_reply_refused.Count();
        EXPECT_EQ(Replay(c.choices, c.piece, c.reply), 0);
        EXPECT_EQ(g_reply_refused.Count(), refused + 1) << static_cast<int>(c.choices);
    }
}

}  // namespace
