// Feeds arbitrary bytes to the compiler and matcher of tag conditions, the
// patterns a management server sends for its tag callbacks. The input is two
// patterns and a value, framed as fuzz/support/fuzz_input.h says.
//
// Nothing may crash or recurse without bound, and the matcher must keep the
// meaning of a regular expression where a pattern is put in a group, in an
// alternation with another, or repeated.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "sync/core/tag_condition.h"

namespace {

fuzz_reach::Path g_compiled("condition compiled and run on a value");
fuzz_reach::Path g_matched("condition matched its value, grouped, alternated and repeated alike");

std::optional<bool> MatchOf(const std::string& pattern, const std::string& value) {
    const std::optional<TagCondition> condition = TagCondition::Compile(pattern);
    if (!condition) return std::nullopt;
    return condition->Matches(value);
}

// Assertions look at the neighbours of a match, which a repetition changes.
bool HasAssertion(const std::string& pattern) {
    return pattern.find_first_of("^$") != std::string::npos ||
           pattern.find("\\b") != std::string::npos || pattern.find("\\B") != std::string::npos;
}

}  // namespace

int TagConditionFuzzOne(const uint8_t* data, size_t size) {
    fuzz_input::Reader input(data, size);
    const std::string pattern = input.Value();
    const std::string value = input.Value();
    const std::string other = input.Value();
    const std::optional<bool> matched = MatchOf(pattern, value);
    if (!matched) return 0;
    g_compiled.Hit();
    // A larger program may pass a limit the pattern kept within.
    const std::optional<bool> grouped = MatchOf("(" + pattern + ")", value);
    if (grouped && *grouped != *matched) __builtin_trap();
    if (const std::optional<bool> second = MatchOf(other, value)) {
        const std::optional<bool> either = MatchOf("(" + pattern + ")|(" + other + ")", value);
        if (either && *either != (*matched || *second)) __builtin_trap();
    }
    if (*matched && !HasAssertion(pattern)) {
        const std::optional<bool> twice = MatchOf("(" + pattern + ")*", value + value);
        const std::optional<bool> none = MatchOf("(" + pattern + ")*", "");
        if ((twice && !*twice) || (none && !*none)) __builtin_trap();
        g_matched.Hit();
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return TagConditionFuzzOne(data, size);
}
#endif
