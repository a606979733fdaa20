/*
 * Checks the text conversions, the time and locale helpers, and the saving of files by way of a
 * ".new" file beside the target. The text and time tests compare results directly, while the
 * saving tests work in a temporary folder and look at what is on disk afterwards. A save must
 * either replace the whole content and leave nothing extra behind, or fail and keep the old
 * content.
 */
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "sync/shell/win_text.h"
#include "tests/shell/windows/wine_fixture.h"

namespace {

TEST(WinText, Utf8RoundTrips) {
    // Covers each UTF-8 length above one byte: two for U+00FC and U+00DF, three for U+20AC, and
    // four for the surrogate pair D83D DE00, which must be joined into the single character
    // U+1F600.
    const std::wstring text = L"Gr\x00fc\x00df \x20ac \xd83d\xde00";
    const std::string utf8 = shell::WideToUtf8(text);
    EXPECT_EQ(utf8, "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80");
    EXPECT_EQ(shell::Utf8ToWide(utf8), text);
    EXPECT_EQ(shell::WideToUtf8(static_cast<const wchar_t*>(nullptr)), "");
    EXPECT_EQ(shell::Utf8ToWide(""), L"");
}

TEST(WinText, DecodeToWideFallsBackToTheAnsiPage) {
    // Starts at -1 so that the check for 0 proves the call sets it even for null input.
    int length = -1;
    EXPECT_EQ(shell::DecodeToWide(0, nullptr, -1, &length), nullptr);
    EXPECT_EQ(length, 0);

    // A length of -1 means the input ends at its null. The result length counts wide characters:
    // five bytes give 4. The caller owns the buffer and releases it with free.
    wchar_t* text = shell::DecodeToWide(0, "caf\xc3\xa9", -1, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text), L"caf\x00e9");
    EXPECT_EQ(length, 4);
    free(text);

    // Not UTF-8: still text, either with replacement characters or through
    // the ANSI code page; never empty, never a crash.
    text = shell::DecodeToWide(0, "\xe9t\xe9", 3, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, 3);
    // Only the middle character is the same for both ways of decoding, so the outer two are not
    // compared.
    EXPECT_EQ(text[1], L't');
    free(text);

    // Empty input still gives a buffer to free, unlike null input.
    text = shell::DecodeToWide(0, "", -1, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, 0);
    free(text);
}

TEST(WinText, TimestampsOfTheTable) {
    // The third SYSTEMTIME field is the day of the week and does not show in the text: {2024, 3,
    // 2, 5, ...} is Tuesday, 5 March. Milliseconds are padded to three digits, so 7 becomes 007.
    const struct {
        SYSTEMTIME time;
        const char* expected;
    } kCases[] = {
        {{2024, 3, 2, 5, 14, 7, 9, 42}, "2024-03-05 14:07:09.042"},
        {{2024, 3, 2, 5, 14, 7, 9, 7}, "2024-03-05 14:07:09.007"},
        {{1999, 12, 5, 31, 23, 59, 59, 999}, "1999-12-31 23:59:59.999"},
    };
    for (const auto& row : kCases) EXPECT_EQ(shell::FormatTimestamp(row.time), row.expected);
}

TEST(WinText, UnixTimeIsTheSystemClock) {
    ASSERT_TRUE(shell::ResolveSystemFunctions());
    // Taken on both sides of the call, so a second that ticks over in between does not fail the
    // test.
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    const uint32_t now = shell::GetUnixTime();
    const uint32_t after = static_cast<uint32_t>(time(nullptr));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(WinText, UserAndLanguage) {
    EXPECT_FALSE(shell::GetCurrentUserName().empty());
    const std::wstring language = shell::GetPreferredUILanguageInfo(LOCALE_SISO639LANGNAME);
    EXPECT_FALSE(language.empty());
    EXPECT_LE(language.size(), 31u);
}

class WinSaveFileTest : public shell_test::WineFolderTest {};

TEST_F(WinSaveFileTest, NewAndExistingFiles) {
    const std::wstring path = Path(L"record.dat");
    ASSERT_TRUE(shell::SaveFileAtomically(path.c_str(), "first", 5));
    EXPECT_EQ(shell_test::ReadBytes(path), "first");
    ASSERT_TRUE(shell::SaveFileAtomically(path.c_str(), "second!", 7));
    EXPECT_EQ(shell_test::ReadBytes(path), "second!");
    // Nothing is left beside it: no ".new", no backup.
    WIN32_FIND_DATAW entry{};
    HANDLE find = FindFirstFileW(Path(L"*").c_str(), &entry);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    int files = 0;
    do {
        // The pattern "*" also returns the "." and ".." entries; they are folders and are not
        // counted.
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++files;
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    EXPECT_EQ(files, 1);
}

TEST_F(WinSaveFileTest, FailuresKeepTheOldFile) {
    const std::wstring path = Path(L"kept.dat");
    ASSERT_TRUE(shell::SaveFileAtomically(path.c_str(), "old", 3));
    // A folder where the ".new" file must go.
    MakeFolder(L"kept.dat.new");
    EXPECT_FALSE(shell::SaveFileAtomically(path.c_str(), "new", 3));
    EXPECT_EQ(shell_test::ReadBytes(path), "old");
    // A path into a missing folder.
    EXPECT_FALSE(shell::SaveFileAtomically(Path(L"missing\\x.dat").c_str(), "x", 1));
}

TEST_F(WinSaveFileTest, LongPathsKeepEveryNameWhole) {
    // A long-path target near the short limit: its ".new" name would pass 260
    // characters, so it is formed whole in the long form.
    std::wstring deep = L"\\\\?\\" + root_;
    // Each pass adds 31 characters and creates one level, since CreateDirectoryW makes only the
    // last folder of a path. From a start below 250, the loop ends at 250 to 280.
    for (int i = 0; deep.size() < 250; ++i) {
        deep += L"\\" + std::wstring(30, static_cast<wchar_t>(L'a' + i));
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
    }
    const std::wstring path = deep + L"\\record.dat";
    ASSERT_TRUE(shell::SaveFileAtomically(path.c_str(), "one", 3));
    // The second save meets an existing target, so replacing is tried with long names as well as
    // creating.
    ASSERT_TRUE(shell::SaveFileAtomically(path.c_str(), "two", 3));
    EXPECT_EQ(shell_test::ReadBytes(path), "two");
    EXPECT_FALSE(shell_test::Exists(path + L".new"));
    // Without the long-path prefix such a name is refused, not cut.
    const std::wstring plain = deep.substr(4) + L"\\plain.dat";
    // MAX_PATH is 260 with the terminating null, so a plain path of this length is past the limit.
    ASSERT_GE(plain.size(), 260u);
    EXPECT_FALSE(shell::SaveFileAtomically(plain.c_str(), "x", 1));
}

}  // namespace
#endif  // _WIN32
