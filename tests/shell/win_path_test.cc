// Windows path splitting, on the table the Windows build's tests share.
#include "sync/shell/win_path.h"

#include <gtest/gtest.h>

#include "tests/shell/shared_cases.h"

namespace {

// Cuts each wide character to one char, which keeps ASCII only. That is enough for failure labels,
// and no check compares the result.
std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

TEST(WinPathVector, SharedPathTable) {
    for (const auto& row : shell_cases::PathCases()) {
        const std::string label = Narrow(row.text);
        const shell::PathVector path(row.text);
        EXPECT_EQ(path.Components(), row.components) << label;
        EXPECT_EQ(path.GetVolumeRoot(), row.volume_root) << label;
        EXPECT_EQ(path.IsUncPath(), row.unc) << label;
        const std::wstring back = path.ToString(path.Separator());
        // A null round_trip means that the text must come back unchanged; a row sets it when
        // splitting and joining gives another spelling.
        EXPECT_EQ(back, row.round_trip != nullptr ? row.round_trip : row.text) << label;
    }
}

TEST(WinPathVector, EqualityNeedsTheSameSeparator) {
    // A doubled separator adds no component, so both sides hold C:, a and b. The next two pairs
    // differ by separator and by letter case, and either is enough to make them unequal.
    EXPECT_TRUE(shell::PathVector(L"C:\\a\\b").Equals(shell::PathVector(L"C:\\a\\\\b")));
    EXPECT_FALSE(shell::PathVector(L"C:\\a\\b").Equals(shell::PathVector(L"C:/a/b")));
    EXPECT_FALSE(shell::PathVector(L"C:\\a\\b").Equals(shell::PathVector(L"C:\\a\\B")));
}

TEST(WinPathVector, PrefixesAndNames) {
    const shell::PathVector path(L"C:\\Users\\u\\doc.txt");
    // The count takes components from the front: two of them are C: and Users.
    EXPECT_EQ(path.ToString(L'\\', 2), L"C:\\Users");
    EXPECT_EQ(shell::PathGetFileName(L"C:\\a/b\\c.txt"), L"c.txt");
    EXPECT_EQ(shell::PathGetFileName(L"plain"), L"plain");
    EXPECT_EQ(shell::JoinPath(L"", L"x"), L"x");
    EXPECT_EQ(shell::JoinPath(L"C:\\a", L"x"), L"C:\\a\\x");
    EXPECT_EQ(shell::JoinPath(L"C:\\a", L""), L"C:\\a");
    EXPECT_TRUE(shell::IsCloudPath(L"cloud:/x"));
    EXPECT_FALSE(shell::IsCloudPath(L"Cloud:/x"));
}

TEST(WinTokenVector, DropsEmptyPieces) {
    shell::TokenVector tokens(L';');
    // The text splits into six pieces, of which four are empty and dropped. The second Parse on
    // the same object must replace a and b, or the size would not be 0.
    tokens.Parse(L";;a;;b;");
    EXPECT_EQ(tokens.Components(), (std::vector<std::wstring>{L"a", L"b"}));
    tokens.Parse(L"");
    EXPECT_EQ(tokens.Size(), 0u);
}

}  // namespace
