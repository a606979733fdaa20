#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "sync/shell/win_file_info.h"
#include "sync/shell/win_path.h"
#include "tests/shell/shared_cases.h"
#include "tests/shell/windows/wine_fixture.h"

namespace {

using shell::SyncFileInfo;

TEST(WinPaths, SharedPathTable) {
    for (const auto& row : shell_cases::PathCases()) {
        const shell::PathVector path(row.text);
        EXPECT_EQ(path.Components(), row.components) << row.text;
        EXPECT_EQ(path.GetVolumeRoot(), row.volume_root) << row.text;
        EXPECT_EQ(path.IsUncPath(), row.unc) << row.text;
        EXPECT_EQ(path.ToString(path.Separator()),
                  row.round_trip != nullptr ? row.round_trip : row.text)
            << row.text;
    }
}

TEST(WinPaths, UniversalNameOfALocalPathIsThePath) {
    EXPECT_EQ(shell::GetUniversalName(L"C:\\windows"), L"C:\\windows");
}

class WinFileInfoTest : public shell_test::WineFolderTest {};

TEST_F(WinFileInfoTest, QuickLookupFillsSizeAndTimesButNoIds) {
    const std::wstring file = MakeFile(L"doc.txt", "0123456789");
    auto info = SyncFileInfo::Create(file, 0);
    EXPECT_EQ(info->GetError(), 0u);
    EXPECT_TRUE(info->Exists());
    EXPECT_TRUE(info->IsFile());
    EXPECT_FALSE(info->IsDirectory());
    EXPECT_EQ(info->GetSize(), 10);
    EXPECT_GT(info->GetModificationTime(), 1600000000);
    EXPECT_FALSE(info->GetFileID().IsValid());
    EXPECT_EQ(info->GetFileID().ToTString(), L"0:0");
    EXPECT_EQ(info->GetVolumeId(), 0);
    EXPECT_TRUE(info->GetAttributeNames().empty());
}

TEST_F(WinFileInfoTest, HandleLookupFillsIds) {
    const std::wstring file = MakeFile(L"ids.txt", "abc");
    auto info = SyncFileInfo::Create(file, SyncFileInfo::kThroughHandle);
    EXPECT_EQ(info->GetError(), 0u);
    EXPECT_EQ(info->GetSize(), 3);
    EXPECT_GE(info->GetLinkCount(), 1u);
    // Two files differ in their index, one file keeps it.
    auto again = SyncFileInfo::Create(file, SyncFileInfo::kThroughHandle);
    auto other = SyncFileInfo::Create(MakeFile(L"other.txt", "d"), SyncFileInfo::kThroughHandle);
    EXPECT_EQ(info->GetFileID().ToTString(), again->GetFileID().ToTString());
    EXPECT_NE(info->GetFileID().ToTString(), other->GetFileID().ToTString());
    EXPECT_NE(info->GetVolumeId(), -1);
}

TEST_F(WinFileInfoTest, CaseOfTheLastComponentMatters) {
    MakeFile(L"doc.txt", "12345");
    for (uint32_t flags : {uint32_t{SyncFileInfo::kCheckCase},
                           uint32_t{SyncFileInfo::kCheckCase | SyncFileInfo::kThroughHandle}}) {
        auto info = SyncFileInfo::Create(Path(L"Doc.txt"), flags);
        EXPECT_EQ(info->GetError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND)) << flags;
        EXPECT_FALSE(info->Exists()) << flags;
        EXPECT_FALSE(info->IsFile()) << flags;
        EXPECT_EQ(info->GetSize(), 5) << flags;
        EXPECT_EQ(shell::PathGetFileName(info->GetFinalPath()), L"doc.txt") << flags;
    }
    auto exact = SyncFileInfo::Create(Path(L"doc.txt"), SyncFileInfo::kCheckCase);
    EXPECT_TRUE(exact->IsFile());
    EXPECT_EQ(exact->GetFinalPath(), Path(L"doc.txt"));
}

TEST_F(WinFileInfoTest, MissingAndInvalidPaths) {
    const struct {
        std::wstring path;
        uint32_t flags;
    } kCases[] = {
        {Path(L"missing.txt"), 0},
        {Path(L"missing\\deeper.txt"), 0},
        {Path(L"missing.txt"), SyncFileInfo::kThroughHandle},
    };
    for (const auto& row : kCases) {
        auto info = SyncFileInfo::Create(row.path, row.flags);
        EXPECT_NE(info->GetError(), 0u);
        EXPECT_FALSE(info->Exists());
        EXPECT_FALSE(info->IsFile());
        EXPECT_EQ(info->GetVolumeId(), -1);
    }
}

TEST_F(WinFileInfoTest, BareDriveOpensItsRoot) {
    for (const wchar_t* drive : {L"C:", L"\\\\?\\C:"}) {
        auto info = SyncFileInfo::Create(drive, SyncFileInfo::kFinalPath);
        EXPECT_EQ(info->GetError(), 0u) << drive;
        EXPECT_TRUE(info->IsDirectory()) << drive;
        EXPECT_EQ(info->GetFinalPath().rfind(L"\\\\?\\", 0), 0u) << drive;
    }
}

TEST_F(WinFileInfoTest, StreamListSkipsTheUnnamedAndEmptyStreams) {
    const std::wstring file = MakeFile(L"streams.txt", "main data");
    SetStream(file, L"x", "0123456789");
    SetStream(file, L"y", "");
    auto info = SyncFileInfo::Create(file, 0);
    if (!info->ReadStreamNames()) GTEST_SKIP() << "this wine lists no streams";
    ASSERT_EQ(info->GetStreams().size(), 1u);
    EXPECT_EQ(info->GetStreams()[0].name, L"x");
    EXPECT_EQ(info->GetStreams()[0].size, 10);
    EXPECT_TRUE(info->HasStreams());

    auto plain = SyncFileInfo::Create(MakeFile(L"plain.txt", "x"), 0);
    EXPECT_TRUE(plain->ReadStreamNames());
    EXPECT_FALSE(plain->HasStreams());
    auto missing = SyncFileInfo::Create(Path(L"nothing"), 0);
    EXPECT_FALSE(missing->ReadStreamNames());
}

}  // namespace
#endif  // _WIN32
