// Secrets in a JSON text are hidden before it is logged; nothing else moves.
#include "sync/util/string/json_secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MaskSecretsInJsonTest, HidesTheValuesOfTheSecretFieldsOnly) {
    struct Case {
        const char* text;
        const char* masked;
    };
    const Case cases[] = {
        {R"({"secret":"AB12"})", R"({"secret":"[secret]"})"},
        {R"({"folder":"/home/u/x","password" : "p\"w"})",
         R"({"folder":"[folder]","password" : "[password]"})"},
        {R"({"a":{"secret":"S","n":1},"b":["secret","x"]})",
         R"({"a":{"secret":"[secret]","n":1},"b":["secret","x"]})"},
        // A value that is the name of a field is no field.
        {R"({"name":"secret","v":"x"})", R"({"name":"secret","v":"x"})"},
        // Other kinds of values, other fields and broken texts stay.
        {R"({"secret":12,"secrets":"x"})", R"({"secret":12,"secrets":"x"})"},
        {R"({"secret":"unterminated)", R"({"secret":"unterminated)"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        MaskSecretsInJson(&text);
        EXPECT_EQ(text, c.masked) << c.text;
    }
}

}  // namespace
