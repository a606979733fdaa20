/*
 * Checks how macros in paths are replaced from a table that joins the standard macros, the
 * caller's extras and two values read through callbacks. The fixture points those process-wide
 * callbacks at its own strings, so a test changes a setting by assigning a member, even halfway
 * through. Replacement runs in passes, which lets one value name another macro. A macro with an
 * empty value stays in the text, where it can be listed or make TryExpandPathMacros fail.
 */
#include "sync/util/path_macros.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The macros read values handed in by the settings; the tests hand in their own.
class PathMacrosTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = GetPathMacroSources();
        PathMacroSources sources;
        // The callbacks capture the fixture, so TearDown must put the saved ones back before the
        // fixture is destroyed.
        sources.folders_storage = [this] { return folders_storage_; };
        sources.user_profile = [this] { return user_profile_; };
        SetPathMacroSources(std::move(sources));
    }
    void TearDown() override { SetPathMacroSources(saved_); }
    // Taken from the table itself, so expectations hold whatever home folder the machine has.
    static std::string Home() { return GetPathMacros({}).at(kHomeMacro); }

    PathMacroSources saved_;
    std::string folders_storage_;
    std::string user_profile_;
};

TEST_F(PathMacrosTest, TableHoldsTheFourMacrosWithHomeFallbacks) {
    PathMacroMap table = GetPathMacros({});
    ASSERT_EQ(table.size(), 4u);
    EXPECT_FALSE(table.at(kHomeMacro).empty());
    EXPECT_FALSE(table.at(kDownloadsMacro).empty());
    EXPECT_EQ(table.at(kFoldersStorageMacro), "");
    // Both settings are empty here: the profile falls back to the home folder, while the folders
    // storage has no fallback.
    EXPECT_EQ(table.at(kUserProfileMacro), table.at(kHomeMacro));
}

TEST_F(PathMacrosTest, EveryOccurrenceIsReplacedOnePerPass) {
    EXPECT_EQ(ExpandPathMacros("%HOME%/x/%HOME%", {}), Home() + "/x/" + Home());
}

TEST_F(PathMacrosTest, ValuesNamingMacrosExpandInLaterPasses) {
    EXPECT_EQ(ExpandPathMacros("%WORK%/doc", {{"%WORK%", "%HOME%/work"}}), Home() + "/work/doc");
}

TEST_F(PathMacrosTest, SelfReferenceStopsAfterSixteenPasses) {
    std::string result = ExpandPathMacros("%R%", {{"%R%", "%R%x"}});
    // Each pass turns %R% into %R%x, so sixteen passes add sixteen letters and leave the macro
    // itself.
    EXPECT_EQ(result, "%R%" + std::string(16, 'x'));
}

TEST_F(PathMacrosTest, EmptyFoldersLocationIsNeverExpandedToTheRoot) {
    EXPECT_EQ(ExpandPathMacros("%FOLDERS_STORAGE%/x", {}), "%FOLDERS_STORAGE%/x");
    EXPECT_EQ(FindEmptyPathMacros("%FOLDERS_STORAGE%/x", {}),
              (std::vector<std::string>{kFoldersStorageMacro}));
    std::string out = "untouched";
    EXPECT_FALSE(TryExpandPathMacros("%FOLDERS_STORAGE%/x", {}, &out));
    // The output is written only on success.
    EXPECT_EQ(out, "untouched");

    folders_storage_ = "/srv/folders";
    EXPECT_TRUE(TryExpandPathMacros("%FOLDERS_STORAGE%/x", {}, &out));
    EXPECT_EQ(out, "/srv/folders/x");
    EXPECT_TRUE(FindEmptyPathMacros("%FOLDERS_STORAGE%/x", {}).empty());
}

TEST_F(PathMacrosTest, EmptyMacrosAreReportedOnlyWhenUsed) {
    PathMacroMap extras{{kDownloadsMacro, ""}};
    EXPECT_EQ(FindEmptyPathMacros("%DOWNLOADS%/in", extras),
              (std::vector<std::string>{kDownloadsMacro}));
    EXPECT_TRUE(FindEmptyPathMacros("%HOME%/in", extras).empty());
    // The storage macro is empty too, but two names come back in name order.
    EXPECT_EQ(FindEmptyPathMacros("%FOLDERS_STORAGE%/%DOWNLOADS%", extras),
              (std::vector<std::string>{kDownloadsMacro, kFoldersStorageMacro}));
}

TEST_F(PathMacrosTest, ExtrasApplyToTheirCallOnly) {
    EXPECT_EQ(ExpandPathMacros("%JOB%/out", {{"%JOB%", "/jobs/7"}}), "/jobs/7/out");
    EXPECT_EQ(GetPathMacros({}).count("%JOB%"), 0u);
    EXPECT_EQ(ExpandPathMacros("%JOB%/out", {}), "%JOB%/out");
    // An extra that shadows a standard macro does not outlive its call either.
    EXPECT_EQ(ExpandPathMacros("%HOME%", {{kHomeMacro, "/elsewhere"}}), "/elsewhere");
    EXPECT_EQ(ExpandPathMacros("%HOME%", {}), Home());
}

TEST_F(PathMacrosTest, UserProfileSettingWinsOverExtras) {
    user_profile_ = "/profiles/me";
    // The reverse of %HOME%, where an extra beats the standard value.
    EXPECT_EQ(ExpandPathMacros("%USERPROFILE%/a", {{kUserProfileMacro, "/other"}}),
              "/profiles/me/a");
}

TEST_F(PathMacrosTest, SlashMacroIsSkippedInCloudPaths) {
    // Names need no percent signs, so a lone slash is a valid macro; replacing it would ruin a
    // path that starts with cloud:.
    PathMacroMap extras{{"/", "_"}};
    EXPECT_EQ(ExpandPathMacros("cloud:/s3/acct/bucket", extras), "cloud:/s3/acct/bucket");
    EXPECT_EQ(ExpandPathMacros("a/b/c", extras), "a_b_c");
}

TEST_F(PathMacrosTest, EmptyNameNeverGrowsTheText) {
    // An empty name matches at every position, so replacing it would add junk on each pass. It is
    // still reported when its value is empty.
    EXPECT_EQ(ExpandPathMacros("/data", {{"", "junk"}}), "/data");
    EXPECT_EQ(FindEmptyPathMacros("/data", {{"", ""}}), (std::vector<std::string>{""}));
}

}  // namespace
