#include "sync/util/files/unicode_forms.h"

#include <gtest/gtest.h>

namespace {

TEST(UnicodeFormsTest, NamesTakeThePrecomposedForm) {
    const struct {
        const char* what;
        std::string input;
        std::string expected;
    } rows[] = {
        {"ascii", "plain.txt", "plain.txt"},
        {"empty", "", ""},
        {"decomposed accent", "cafe\xCC\x81", "caf\xC3\xA9"},
        {"already precomposed", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"two marks in canonical order", "a\xCC\xA3\xCC\x87", "\xE1\xBA\xA1\xCC\x87"},
        {"hangul jamo", "\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},
        {"path separators stay", "dir/e\xCC\x81/f", "dir/\xC3\xA9/f"},
        // Not UTF-8: a name is never altered on a guess.
        {"invalid byte",
         "bad\xFF"
         "e\xCC\x81",
         "bad\xFF"
         "e\xCC\x81"},
        {"truncated sequence", "e\xCC", "e\xCC"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ToPrecomposedForm(row.input), row.expected);
    }
}

}  // namespace
