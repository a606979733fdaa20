/*
 * Checks the conversions between sync error codes, their names and their texts. Some tests walk a
 * shared table of expected rows in both directions, from code to name and from name to code.
 * Others use literal numbers and texts, so that they do not depend on the table. The rest cover
 * codes outside the table, texts extended with details or a system error, and lookups from several
 * threads.
 */
#include "sync/settings/sync_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/settings/sync_error_rows.h"

namespace {

constexpr auto& kErrorRows = sync_error_rows::kRows;
using ErrorRow = sync_error_rows::Row;

// Lets the tests pass numbers that have no enumerator, such as 21 or INT32_MIN.
SYNC_ERROR Code(int32_t value) {
    return static_cast<SYNC_ERROR>(value);
}

// Replaces the first match and leaves the text as it is when there is none, so an expected text
// may hold at most one placeholder.
std::string Replace(std::string text, const std::string& what, const std::string& with) {
    size_t at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
    return text;
}

TEST(SyncError, EveryCodeHasItsNameAndText) {
    for (const ErrorRow& row : kErrorRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SyncErrorToName(Code(row.code)), row.name);
        EXPECT_EQ(SyncErrorFromName(row.name), row.code);
        // Without a translation table, localising changes nothing, and the
        // formatted texts receive the application's display name.
        std::string expected = row.text != nullptr ? row.text : row.name;
        // A row with a null text expects the name of the code as its text.
        expected = Replace(expected, "%s", "Vantrel Vudi");
        EXPECT_EQ(SyncErrorToText(Code(row.code)), expected);
    }
}

// 0x8020 is the mask 0x8000 plus 32, which puts SE_CONNECTION_THROTTLING at 32800.
TEST(SyncError, EnumeratorsCarryTheirNumbers) {
    EXPECT_EQ(SE_INVALID_ERROR, -1);
    EXPECT_EQ(SE_NO_ERROR, 0);
    EXPECT_EQ(SE_BIND_PORT_BUSY, 20);
    EXPECT_EQ(SE_FS_NO_FOLDER, 100);
    EXPECT_EQ(SE_SM_DUPLICATE_FOLDER, 200);
    EXPECT_EQ(SE_SL_UNSUPPORTED_VERSION, 801);
    EXPECT_EQ(SE_MASK_NON_OVERLAP, 0x8000);
    EXPECT_EQ(SE_CONNECTION_THROTTLING, 0x8020);
}

TEST(SyncError, NumbersOutsideTheTableHaveNoNameAndAGenericText) {
    std::set<int32_t> known;
    for (const ErrorRow& row : kErrorRows) known.insert(row.code);
    // Many of these lie right beside a known code: 21 follows 20, 99 precedes 100, 802 follows
    // 801, and 32767 and 32801 enclose the range from 0x8000 to 0x8020.
    const int32_t gaps[] = {21,  26,  35,  99,  125, 199, 211,   212,   309, 399,       413,
                            500, 501, 507, 600, 604, 802, 32767, 32801, -2,  INT32_MIN, INT32_MAX};
    for (int32_t code : gaps) {
        SCOPED_TRACE(code);
        // Stops with a clear message if a number in the list has since become a real code.
        ASSERT_EQ(known.count(code), 0u);
        EXPECT_EQ(SyncErrorToName(Code(code)), "");
        EXPECT_EQ(SyncErrorToText(Code(code)), "Unknown error " + std::to_string(code));
    }
}

TEST(SyncError, SpecialTexts) {
    EXPECT_EQ(SyncErrorToText(SE_NO_ERROR), "");
    EXPECT_EQ(SyncErrorToText(SE_INVALID_ERROR), "SE_INVALID_ERROR");
    EXPECT_EQ(SyncErrorToText(SE_INVALID_PARAMETER), "SE_INVALID_PARAMETER");
    EXPECT_EQ(SyncErrorToText(SE_SM_DUPLICATE_FOLDER),
              "Selected folder is already added to Vantrel Vudi.");
    EXPECT_EQ(SyncErrorToText(SE_SM_FOLDER_INSIDE_SYNC_FOLDER),
              "You don't have enough permissions to share part of a read-only folder. Please "
              "choose another folder.");
    std::string invalid = SyncErrorToText(SE_SM_INVALID_SECRET);
    // Exactly one line break is allowed, and the next check fixes its place between the two
    // sentences.
    EXPECT_EQ(std::count(invalid.begin(), invalid.end(), '\n'), 1);
    EXPECT_NE(invalid.find("invalid.\nPlease"), std::string::npos);
    EXPECT_EQ(SyncErrorToText(SE_FS_FOLDER_NOT_EMPTY),
              "Destination folder is not empty.  Add anyway?");
}

TEST(SyncError, NamesMatchExactly) {
    EXPECT_EQ(SyncErrorFromName("SE_FS_NO_FOLDER"), SE_FS_NO_FOLDER);
    EXPECT_EQ(SyncErrorFromName("se_fs_no_folder"), SE_INVALID_ERROR);
    EXPECT_EQ(SyncErrorFromName(""), SE_INVALID_ERROR);
    EXPECT_EQ(SyncErrorFromName("SE_FS_NO_FOLDER "), SE_INVALID_ERROR);
    EXPECT_EQ(SyncErrorFromName(" SE_FS_NO_FOLDER"), SE_INVALID_ERROR);
    // The length 17 covers the 15 letters of the name, the NUL and the X. A comparison that
    // stopped at the NUL would wrongly accept it.
    EXPECT_EQ(SyncErrorFromName(std::string("SE_FS_NO_FOLDER\0X", 17)), SE_INVALID_ERROR);
    EXPECT_EQ(SyncErrorFromName("SE_FS_NO"), SE_INVALID_ERROR);
    EXPECT_EQ(SyncErrorFromName("SE_MASK_NON_OVERLAP"), SE_MASK_NON_OVERLAP);
    // A failed lookup gives the same value as this name, so the result alone cannot tell the two
    // apart.
    EXPECT_EQ(SyncErrorFromName("SE_INVALID_ERROR"), SE_INVALID_ERROR);
}

// A lookup by name can return one code, so a repeated name would leave one of its rows out of
// reach.
TEST(SyncError, NamesAreUnique) {
    std::set<std::string> names;
    for (const ErrorRow& row : kErrorRows) EXPECT_TRUE(names.insert(row.name).second) << row.name;
}

TEST(SyncError, TextWithDetails) {
    const std::string base = SyncErrorToText(SE_NO_TRACKER_CONNECTION);
    EXPECT_EQ(base, "There's no connection to tracker");
    // Empty details add no colon either.
    EXPECT_EQ(SyncErrorToTextWithDetails(SE_NO_TRACKER_CONNECTION, ""), base);
    EXPECT_EQ(SyncErrorToTextWithDetails(SE_NO_TRACKER_CONNECTION, "timeout"), base + ": timeout");
    EXPECT_EQ(SyncErrorToTextWithDetails(Code(21), "x"), "Unknown error 21: x");
    // Details are data, never a format.
    EXPECT_EQ(SyncErrorToTextWithDetails(SE_NO_NETWORK, "%s%d"), "No network connection: %s%d");
}

TEST(SyncError, SystemText) {
    EXPECT_EQ(SyncErrorToSystemText(SE_FS_DATABASE_ERROR, ENOENT),
              std::string("Database error. (system error: ") + strerror(ENOENT) + "(" +
                  std::to_string(ENOENT) + "))");
    std::string zero = SyncErrorToSystemText(SE_NO_ERROR, 0);
    // Code 0 has an empty text, so the result begins with the suffix itself. rfind with position 0
    // tests for a prefix.
    EXPECT_EQ(zero.rfind(" (system error: ", 0), 0u);
    EXPECT_EQ(zero.substr(zero.size() - 4), "(0))");
    std::string negative = SyncErrorToSystemText(Code(21), -7);
    // The wording of strerror for -7 depends on the platform, so just the start and the end are
    // compared.
    EXPECT_EQ(negative.rfind("Unknown error 21 (system error: ", 0), 0u);
    EXPECT_EQ(negative.substr(negative.size() - 5), "(-7))");
}

TEST(SyncError, NameLookupIsSafeFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The threads need no lock for the counts: each has its own element of a vector that is
        // sized beforehand, and the counts are read after the joins. t is captured by value
        // because the loop goes on changing it.
        threads.emplace_back([t, &wrong] {
            for (const ErrorRow& row : kErrorRows) {
                if (SyncErrorFromName(row.name) != row.code) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int count : wrong) EXPECT_EQ(count, 0);
}

}  // namespace
