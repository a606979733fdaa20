/*
 * Checks the program's printf-style formatter in its byte and wide forms. Fixed buffers, growing
 * strings and heap copies are tried with shared cases and with the program's own conversions, such
 * as %O for objects. Several texts are printed at both widths, because characters are widened or
 * cut to their low byte on the way.
 */
#ifdef _WIN32
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sync/shell/win_format.h"
#include "tests/shell/shared_cases.h"

namespace {

TEST(WinFormat, SharedFormatTable){
// Each case expands to its own block with a fresh 128-byte buffer, so an expected text can have at
// most 127 characters.
#define SHELL_CHECK_FORMAT(label, expected, format, ...)                 \
    {                                                                    \
        char buffer[128];                                                \
        shell::FormatBytes(buffer, sizeof(buffer), format, __VA_ARGS__); \
        EXPECT_STREQ(buffer, expected) << label;                         \
    }
    SHELL_FORMAT_CASES(SHELL_CHECK_FORMAT)
#undef SHELL_CHECK_FORMAT
}

TEST(WinFormat, TextConversionsOfBothWidths) {
    // A byte format: %S takes UTF-16 and keeps the low bytes.
    EXPECT_EQ(shell::FormatToString("[%S]", L"ab\x0141"), std::string("[ab\x41]"));
    // A wide format: %S takes bytes, one character each; %s UTF-16.
    EXPECT_EQ(shell::FormatToWide(L"[%S|%s]", "a\xe9", L"\x0141x"),
              std::wstring(L"[a\x00e9|\x0141x]"));
    EXPECT_EQ(shell::FormatToWide(L"%c%c", L'\x20ac', L'z'), L"\x20acz");
    EXPECT_EQ(shell::FormatToString("%c", 'q'), "q");
}

// An object whose text holds non-ASCII characters, given as UTF-8.
class NamedObject : public StringSerializable {
public:
    std::string ToTString() const override { return "caf\xc3\xa9 \xe2\x82\xac"; }
};

TEST(WinFormat, ObjectsPrintTheirTextAsUtf16) {
    const NamedObject named;
    const StringSerializable* object = &named;
    EXPECT_EQ(shell::FormatToWide(L"<%O>", object), std::wstring(L"<caf\x00e9 \x20ac>"));
    // Byte output keeps the low byte of each UTF-16 character.
    EXPECT_EQ(shell::FormatToString("<%O>", object), std::string("<caf\xe9 \xac>"));
    // The %d after %O shows that the object uses up exactly one argument.
    EXPECT_EQ(shell::FormatToWide(L"%O|%d", shell_cases::HexObject(), 5), L"00AB|5");
    EXPECT_EQ(shell::FormatToWide(L"[%O]", static_cast<const StringSerializable*>(nullptr)), L"[]");
    // Width and precision change nothing, as in the program's formatter.
    EXPECT_EQ(shell::FormatToWide(L"[%8.1O]", object), std::wstring(L"[caf\x00e9 \x20ac]"));
    wchar_t cut[4];
    // The size 4 includes the terminator, so "00AB" is cut to three characters.
    shell::FormatWide(cut, 4, L"%O", shell_cases::HexObject());
    EXPECT_STREQ(cut, L"00A");
}

// The address 0x20 is not null but lies in the low range that Windows keeps unmapped, so reading
// it would fault. Width still applies to a marker: <NULL> has 6 characters, so %8s puts two blanks
// before it.
TEST(WinFormat, BadPointersPrintMarkers) {
    const struct {
        const wchar_t* format;
        const void* pointer;
        const wchar_t* expected;
    } kCases[] = {
        {L"%s", nullptr, L"<NULL>"},
        {L"%s", reinterpret_cast<const void*>(0x20), L"<ERROR>"},
        {L"%S", reinterpret_cast<const void*>(0x20), L"<ERROR>"},
        {L"%8s|", nullptr, L"  <NULL>|"},
    };
    for (const auto& row : kCases)
        EXPECT_EQ(shell::FormatToWide(row.format, row.pointer), row.expected) << row.expected;
    EXPECT_EQ(shell::FormatToString("%s", reinterpret_cast<const char*>(0x20)), "<ERROR>");
    EXPECT_EQ(shell::FormatToString("%S", static_cast<const wchar_t*>(nullptr)), "<NULL>");
}

TEST(WinFormat, FixedBuffersAreCutAndTerminated) {
    char bytes[6];
    // The return value counts the characters stored, without the terminator: 5 of the 8 fit in a
    // buffer of 6.
    EXPECT_EQ(shell::FormatBytes(bytes, sizeof(bytes), "%s", "abcdefgh"), 5);
    EXPECT_STREQ(bytes, "abcde");
    wchar_t wide[4];
    EXPECT_EQ(shell::FormatWide(wide, 4, L"%d", 123456), 3);
    EXPECT_STREQ(wide, L"123");
    EXPECT_EQ(shell::FormatBytes(bytes, 0, "%d", 1), 0);
}

TEST(WinFormat, GrowingFormsStopAtTheLimit) {
    const std::string huge(shell::kFormatHeapLimit + 10, 'a');
    EXPECT_EQ(shell::FormatToString("%s", huge.c_str()).size(), shell::kFormatHeapLimit);
    char* heap = shell::FormatToHeap("%s-%d", "x", 9);
    ASSERT_NE(heap, nullptr);
    EXPECT_STREQ(heap, "x-9");
    // The text from FormatToHeap belongs to the caller, who gives it back with free.
    free(heap);
}

TEST(WinFormat, WideEngineNumbers) {
    // Two 64-bit values in a row: if only 32 bits of the first were consumed, the second could
    // come out wrong.
    EXPECT_EQ(shell::FormatToWide(L"%Lu:%Lu", uint64_t{12}, uint64_t{34}), L"12:34");
    EXPECT_EQ(shell::FormatToWide(L"%05d|%-3x|%Z", -42, 10u, int64_t{1536}), L"-0042|a  |1.5 kB");
}

}  // namespace
#endif  // _WIN32
