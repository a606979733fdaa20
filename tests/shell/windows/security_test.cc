/*
 * Checks how security descriptors become SDDL texts in which accounts appear as numeric SIDs
 * instead of two-letter aliases. The first tests work on text alone: finding aliases, converting a
 * single SID, rewriting a whole DACL string and folding inherited entries into explicit ones. The
 * later ones build binary descriptors from SDDL, walk them and compare the owner, group and DACL
 * texts that come out. The last test reads a real file and a real folder, once through an open
 * handle and once through the file information object, and expects the same owner and group from
 * both.
 */
#ifdef _WIN32
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <string>
#include <vector>

#include "sync/shell/win_file_info.h"
#include "sync/shell/win_security.h"
#include "tests/shell/windows/wine_fixture.h"

namespace {

// The numeric forms of the aliases BA and SY. These well-known SIDs are the same on every Windows
// system, so the expected texts can hold them literally.
constexpr wchar_t kAdministrators[] = L"S-1-5-32-544";
constexpr wchar_t kSystem[] = L"S-1-5-18";

// Only a trustee inside an ACE counts, and captures come back in text order. Numeric SIDs are not
// captured, nor are the owner and group aliases in "O:BAG:SY", which stand outside any ACE.
TEST(WinSecurity, AliasCapturesFindTrustees) {
    const struct {
        const wchar_t* text;
        std::vector<std::wstring> captures;
    } kCases[] = {
        {L"D:(A;;FA;;;BA)", {L"BA"}},
        {L"D:(A;;FA;;;BA)(A;OICI;FR;;;SY)", {L"BA", L"SY"}},
        {L"D:(A;;FA;;;S-1-5-32-544)", {}},
        // An ACE with an object type ends its trustee with ';' in the
        // conditional forms: still found.
        {L"D:(A;;FA;;;WD;)", {L"WD"}},
        {L"O:BAG:SY", {}},
        {L"", {}},
    };
    for (const auto& row : kCases)
        EXPECT_EQ(shell::FindRegexCaptures(row.text, shell::kSddlAliasPattern), row.captures)
            << row.text;
}

// Text that is neither an alias nor a SID comes back unchanged, so a caller cannot tell failure
// from an already numeric input by the result. The owner form keeps its "O:" or "G:" prefix and
// converts only what follows it.
TEST(WinSecurity, SidNormalisation) {
    EXPECT_EQ(shell::NormalizeSidString(L"BA"), kAdministrators);
    EXPECT_EQ(shell::NormalizeSidString(L"SY"), kSystem);
    EXPECT_EQ(shell::NormalizeSidString(kSystem), kSystem);
    EXPECT_EQ(shell::NormalizeSidString(L"not a sid"), L"not a sid");
    EXPECT_EQ(shell::NormalizeOwnerString(L"O:BA"), std::wstring(L"O:") + kAdministrators);
    EXPECT_EQ(shell::NormalizeOwnerString(L"G:SY"), std::wstring(L"G:") + kSystem);
}

// The return value says whether the text is valid, not whether it changed: an already numeric DACL
// gives true and stays as it was. On failure the text is left untouched. "ZZ" has the shape of an
// alias but names no account, so that row fails.
TEST(WinSecurity, SddlNormalisationTable) {
    const struct {
        const wchar_t* text;
        bool converts;
        const wchar_t* expected;
    } kCases[] = {
        {L"D:(A;;FA;;;BA)", true, L"D:(A;;FA;;;S-1-5-32-544)"},
        {L"D:(A;;FA;;;S-1-5-32-544)", true, L"D:(A;;FA;;;S-1-5-32-544)"},
        {L"D:(A;;FA;;;SY)(A;;FR;;;SY)", true, L"D:(A;;FA;;;S-1-5-18)(A;;FR;;;S-1-5-18)"},
        {L"D:P(A;OICI;FA;;;BA)(D;;FW;;;WD)", true,
         L"D:P(A;OICI;FA;;;S-1-5-32-544)(D;;FW;;;S-1-1-0)"},
        {L"D:(A;;FA;;;ZZ)", false, L"D:(A;;FA;;;ZZ)"},
        {L"garbage", false, L"garbage"},
    };
    for (const auto& row : kCases) {
        // A copy, because the call rewrites its argument in place.
        std::wstring text = row.text;
        EXPECT_EQ(shell::NormalizeSddlSids(text), row.converts) << row.text;
        EXPECT_EQ(text, row.expected) << row.text;
    }
}

// Folding drops an inherited entry (flag ID) that has an explicit twin and strips ID from the
// others. In the row with three entries, the inherited SY entry matches the explicit one at the
// end and goes, while the inherited BA entry has no twin and stays in its place ahead of the
// explicit one.
TEST(WinSecurity, InheritedEntriesFold) {
    const struct {
        const wchar_t* text;
        bool ok;
        const wchar_t* expected;
    } kCases[] = {
        // An inherited copy of an explicit entry goes.
        {L"D:(A;;FA;;;BA)(A;ID;FA;;;BA)", true, L"D:(A;;FA;;;S-1-5-32-544)"},
        // An inherited entry without an explicit twin stays, made explicit.
        {L"D:(A;ID;FR;;;SY)", true, L"D:(A;;FR;;;S-1-5-18)"},
        {L"D:(A;;FA;;;BA)(A;ID;FR;;;BA)", true, L"D:(A;;FA;;;S-1-5-32-544)(A;;FR;;;S-1-5-32-544)"},
        // The twin must match in type and mask too.
        {L"D:(D;;FA;;;BA)(A;ID;FA;;;BA)", true, L"D:(D;;FA;;;S-1-5-32-544)(A;;FA;;;S-1-5-32-544)"},
        // Inherited entries before the explicit ones are compared with the
        // explicit entries as they stood.
        {L"D:(A;ID;FA;;;SY)(A;ID;FR;;;BA)(A;;FA;;;SY)", true,
         L"D:(A;;FR;;;S-1-5-32-544)(A;;FA;;;S-1-5-18)"},
        {L"not sddl", false, L"not sddl"},
    };
    for (const auto& row : kCases) {
        std::wstring text = row.text;
        shell::FileInfoImpl info(L"unused");
        EXPECT_EQ(info.FlattenInheritedAces(text), row.ok) << row.text;
        EXPECT_EQ(text, row.expected) << row.text;
    }
}

// The middle entry carries ID and is left out, so the two results are the allow entry for BA and
// the deny entry for WD, in DACL order.
TEST(WinSecurity, ExplicitAcesAreCollectedInOrder) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:(A;;FA;;;BA)(A;ID;FR;;;SY)(D;;FW;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    const std::vector<ACE_HEADER*> aces = shell::CollectExplicitAces(dacl);
    ASSERT_EQ(aces.size(), 2u);
    EXPECT_EQ(aces[0]->AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(aces[1]->AceType, ACCESS_DENIED_ACE_TYPE);
    // A null DACL gives an empty list rather than a failure.
    EXPECT_TRUE(shell::CollectExplicitAces(nullptr).empty());
    // Freed last: the DACL pointer refers to memory inside the descriptor, so nothing may read an
    // ACE after this.
    LocalFree(descriptor);
}

// What a file's descriptor holds is walked as ReadFileSecurity walks it;
// wine keeps no DACL set on a file, so the cases are descriptors made from
// SDDL text.
TEST(WinSecurity, DescriptorWalkTable) {
    // The two flags of each row are passed on to the walk. With only inherited entries and
    // keep_inherited off, the result is "D:", an empty DACL, which is not the same as the empty
    // string given when there is no DACL.
    const struct {
        const char* label;
        const wchar_t* sddl;
        bool is_file;
        bool keep_inherited;
        const wchar_t* permissions;
    } kCases[] = {
        {"file drops inheritance flags", L"O:BAG:SYD:(A;OICI;FA;;;BA)(A;IO;FR;;;SY)", true, false,
         L"D:(A;;FA;;;S-1-5-32-544)(A;;FR;;;S-1-5-18)"},
        {"folder keeps them", L"O:BAG:SYD:(A;OICI;FA;;;BA)", false, false,
         L"D:(A;OICI;FA;;;S-1-5-32-544)"},
        {"folder's inherit-only entry becomes plain", L"O:BAG:SYD:(A;IO;FR;;;SY)", false, false,
         L"D:(A;;FR;;;S-1-5-18)"},
        {"folder's inherit-only with object inheritance stays", L"O:BAG:SYD:(A;OIIO;FR;;;SY)",
         false, false, L"D:(A;OIIO;FR;;;S-1-5-18)"},
        {"only inherited entries: empty DACL", L"O:BAG:SYD:(A;ID;FA;;;BA)(A;ID;FR;;;WD)", true,
         false, L"D:"},
        {"inherited entries kept on request", L"O:BAG:SYD:(A;ID;FA;;;BA)", true, true,
         L"D:(A;ID;FA;;;S-1-5-32-544)"},
        {"explicit entries stay, inherited go",
         L"O:BAG:SYD:(A;ID;FA;;;BA)(D;;FW;;;WD)(A;ID;FR;;;SY)", true, false,
         L"D:(D;;FW;;;S-1-1-0)"},
    };
    for (const auto& row : kCases) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(row.sddl, SDDL_REVISION_1,
                                                                         &descriptor, nullptr))
            << row.label;
        std::wstring owner, group, permissions;
        EXPECT_EQ(shell::DescribeSecurity(descriptor, owner, group, permissions, row.is_file,
                                          row.keep_inherited),
                  0u)
            << row.label;
        EXPECT_EQ(permissions, row.permissions) << row.label;
        // Each row starts with "O:BAG:SYD:", which parses as owner BA, group SY and then the DACL,
        // so owner and group are the same for all rows.
        EXPECT_EQ(owner, std::wstring(L"O:") + kAdministrators) << row.label;
        EXPECT_EQ(group, std::wstring(L"G:") + kSystem) << row.label;
        LocalFree(descriptor);
    }
}

TEST(WinSecurity, DescriptorWithoutADaclGivesNoTexts) {
    // No DACL at all; a null DACL as well where the SDDL parser makes one
    // (wine's gives an empty DACL for "NO_ACCESS_CONTROL").
    SECURITY_DESCRIPTOR null_dacl;
    // This descriptor lives on the stack and is filled in by hand, so only the parsed one is
    // released with LocalFree at the end.
    ASSERT_TRUE(InitializeSecurityDescriptor(&null_dacl, SECURITY_DESCRIPTOR_REVISION));
    // Present but null: Windows reads this as full access for everyone, whereas an empty DACL
    // grants nothing.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&null_dacl, TRUE, nullptr, FALSE));
    PSECURITY_DESCRIPTOR absent = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAG:SY", SDDL_REVISION_1,
                                                                     &absent, nullptr));
    for (PSECURITY_DESCRIPTOR descriptor :
         {absent, static_cast<PSECURITY_DESCRIPTOR>(&null_dacl)}) {
        std::wstring owner, group, permissions;
        // The parsed descriptor does have an owner and a group, yet all three texts must stay
        // empty: without a DACL nothing is reported. The return value is not checked here.
        shell::DescribeSecurity(descriptor, owner, group, permissions, true, false);
        EXPECT_TRUE(permissions.empty());
        EXPECT_TRUE(owner.empty());
        EXPECT_TRUE(group.empty());
    }
    LocalFree(absent);
}

class WinFileSecurityTest : public shell_test::WineFolderTest {};

TEST_F(WinFileSecurityTest, FileTextsAreNumericAndConvert) {
    for (const std::wstring& path : {MakeFile(L"secured.txt", "x"), MakeFolder(L"folder")}) {
        // READ_CONTROL is enough to read owner, group and DACL. FILE_FLAG_BACKUP_SEMANTICS is
        // needed because CreateFileW does not open a folder without it, and the second path is a
        // folder.
        HANDLE handle = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        std::wstring owner, group, permissions;
        ASSERT_EQ(shell::ReadFileSecurity(handle, owner, group, permissions, true, true), 0u);
        CloseHandle(handle);
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        EXPECT_EQ(permissions.rfind(L"D:", 0), 0u);
        EXPECT_TRUE(shell::FindRegexCaptures(permissions, shell::kSddlAliasPattern).empty());
        EXPECT_EQ(owner.rfind(L"O:S-1-", 0), 0u);
        EXPECT_EQ(group.rfind(L"G:S-1-", 0), 0u);

        // The file information asks for the same texts with flag bit 2.
        auto info = shell::SyncFileInfo::Create(
            path, shell::SyncFileInfo::kReadSecurity | shell::SyncFileInfo::kKeepInherited);
        // The owner and group getters return the prefixed numeric texts, such as "G:S-1-...", not
        // display names. The permissions are only required to be non-empty.
        EXPECT_EQ(info->GetError(), 0u);
        EXPECT_EQ(info->GetOwnerId(), owner);
        EXPECT_EQ(info->GetGroupName(), group);
        EXPECT_FALSE(info->GetPermissions().empty());
    }
}

}  // namespace
#endif  // _WIN32
