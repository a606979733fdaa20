// Replays conditions through the tag condition fuzz target's own entry
// function, so the gcc test build checks what the fuzzer checks (a failed
// check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/tag_condition_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

int Replay(const std::string& pattern, const std::string& value, const std::string& other) {
    const std::string input = fuzz_input::Writer().Value(pattern).Value(value).Value(other).Bytes();
    return TagConditionFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(TagConditionFuzzReplayTest, EverySeedCompilesAndMatches) {
    const uint64_t matched = g_matched.Count();
    ExpectEverySeedReaches("tag_condition_fuzz", TagConditionFuzzOne, {&g_compiled});
    EXPECT_GT(g_matched.Count(), matched) << "no seed's condition matches its value";
}

// "x" in `depth` groups; built by appending (gcc 12 misreads the operator+
// forms in optimised builds).
std::string Nested(size_t depth) {
    std::string pattern(depth, '(');
    pattern.append("x").append(depth, ')');
    return pattern;
}

TEST(TagConditionFuzzReplayTest, HostilePatternsKeepTheirMeaning) {
    const struct {
        std::string pattern;
        std::string value;
    } cases[] = {
        {"(a*)*", "aaaa"},
        {"(a|)*b", "aab"},
        {"(a?){30}a{30}", std::string(30, 'a')},
        {"a{0}", ""},
        {"a{2,1}", "aa"},
        {"[z-a]", "m"},
        {"((((((((((x))))))))))", "x"},
        {Nested(150), "x"},
        {"x{20000}", "x"},
        {"\\", "x"},
        {"[\\d-z]", "-"},
        {"[]a]", "]"},
        {"a}", "a}"},
        {".*", std::string("line\nbreak", 10)},
        {"\\x4", "J"},
        {"(?=a)a", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 60));
        EXPECT_EQ(Replay(c.pattern, c.value, "b|"), 0);
    }
}

}  // namespace
