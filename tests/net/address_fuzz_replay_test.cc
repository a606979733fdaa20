// Replays addresses and address lists through the address fuzz target's own
// entry function, so the gcc test build checks what the fuzzer checks (a
// failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/address_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

// The order compact, text, list is part of the input format and must stay in step with how the
// target reads it.
int Replay(const std::string& compact, const std::string& text, const std::string& list) {
    const std::string input = fuzz_input::Writer().Value(compact).Value(text).Value(list).Bytes();
    return AddressFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(AddressFuzzReplayTest, EverySeedIsReadAndWrittenBack) {
    ExpectEverySeedReaches("address_fuzz", AddressFuzzOne, {&g_compact_read});
    ExpectEverySeedReaches("address_fuzz", AddressFuzzOne, {&g_text_read});
    ExpectEverySeedReaches("address_fuzz", AddressFuzzOne, {&g_list_checked});
}

TEST(AddressFuzzReplayTest, OddAddressesAndListsKeepTheirRounds) {
    const struct {
        std::string compact;
        std::string text;
        std::string list;
    } cases[] = {
        {"", "", ""},
        {std::string(5, '\1'), "1.2.3.4:", "1.2.3.4/"},
        {std::string(17, '\xff'), "[::ffff:1.2.3.4]", "::ffff:1.2.3.4"},
        {std::string(19, '\0'), "[::]:65536", "0.0.0.0"},
        {std::string(6, '\0'), "255.255.255.255:65535", "255.255.255.255/255.255.255.255"},
        {std::string(18, '\x80'), "[fe80::1%eth0]:1", "1.2.3.4/255.0.255.0"},
        {"abcd", "01.02.03.004", "1.2.3.4/0,1.2.3.4/32,1.2.3.4/33,,"},
        {"abcdefghijklmnop", "1.2.3", "10.0.0.0/8,::1,192.168.0.0/255.255.0.0"},
        {std::string(6, '\x05'), "0.0.0.96:4000", "0.0.0.1/128.0.0.0"},
        {std::string(6, '\x05'), "192.0.2.", "::ffff:192.0.2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " | " + c.list);
        // A failed check inside the target traps and ends the program, so this line can only
        // report a nonzero return.
        EXPECT_EQ(Replay(c.compact, c.text, c.list), 0);
    }
}

}  // namespace
