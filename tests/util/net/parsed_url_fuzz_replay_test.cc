// Replays URLs through the URL fuzz target's own entry function, so the gcc
// test build checks what the fuzzer checks (a failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/parsed_url_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"
#include "tests/support/soft_assert.h"

namespace {

int Replay(const std::string& url, const std::string& name, const std::string& value) {
    const std::string input = fuzz_input::Writer().Value(url).Value(name).Bytes() + value;
    return ParsedUrlFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(ParsedUrlFuzzReplayTest, EverySeedIsWrittenBackAndTakesAParameter) {
    ExpectEverySeedReaches("parsed_url_fuzz", ParsedUrlFuzzOne, {&g_url_written_back});
    ExpectEverySeedReaches("parsed_url_fuzz", ParsedUrlFuzzOne, {&g_param_read_back});
}

TEST(ParsedUrlFuzzReplayTest, OddTextsKeepTheirChecks) {
    const struct {
        std::string url;
        std::string name;
        std::string value;
        bool no_path_before_query = false;  // reported when written back
    } cases[] = {
        {std::string("http://h\0/", 10), "a", "b"},
        {"http://h/\r\n", "a", "b"},
        {"http://h:65536/", "a", "b"},
        {"http://" + std::string(300, 'h') + "/", "a", "b"},
        {"http://" + std::string(300, 'u') + ":p@h/", "a", "b"},
        {"http://h/p?&&a=1&", "a", std::string("x\0y", 3)},
        {"http://h:1?x#y", "x", "%+&=", true},
        {"a://b?c?d#e#f", "", "ignored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 40));
        ExpectSoftAssert reported("sync/util/net/parsed_url.cc", c.no_path_before_query);
        EXPECT_EQ(Replay(c.url, c.name, c.value), 0);
    }
}

}  // namespace
