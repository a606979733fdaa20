/*
 * Exercises path parsing, the walk over stream records and file lookups, comparing the results
 * with fixed expected values. The path and record tests create no files; the WinFileInfoTest cases
 * make real files in the fixture's folder and query them through SyncFileInfo::Create. The flags
 * given to Create decide how much is filled in: a plain lookup leaves the ids at zero, a lookup
 * through a handle reads them, and the case check can report a file that is there as missing.
 * Streams are listed by a separate call, ReadStreamNames.
 */
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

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
        // A null round_trip means the text must come back unchanged; other rows give the spelling
        // they expect.
        EXPECT_EQ(path.ToString(path.Separator()),
                  row.round_trip != nullptr ? row.round_trip : row.text)
            << row.text;
    }
}

TEST(WinPaths, UniversalNameOfALocalPathIsThePath) {
    EXPECT_EQ(shell::GetUniversalName(L"C:\\windows"), L"C:\\windows");
}

// FileStreamInformation records built by hand: wine lists no streams, so
// the record walk is checked on buffers.
void AppendRecord(std::vector<uint8_t>* buffer, const std::wstring& name, int64_t size, bool last,
                  uint32_t claimed_name_bytes = 0) {
    const size_t start = buffer->size();
    // A nonzero claimed length goes into the header in place of the true one, while the record is
    // still sized for the real name. That is how a test builds a header that lies.
    const uint32_t name_bytes =
        claimed_name_bytes != 0 ? claimed_name_bytes : static_cast<uint32_t>(name.size() * 2);
    // A record is 24 fixed bytes plus the name, rounded up to a multiple of 8. For "::$DATA", 7
    // characters or 14 bytes, that is 38, rounded up to 40.
    const size_t record = (24 + name.size() * 2 + 7) / 8 * 8;
    buffer->resize(start + record, 0);
    uint8_t* at = buffer->data() + start;
    // An offset of zero ends the chain, so the final record of a buffer must be added with last
    // set.
    const uint32_t next = last ? 0 : static_cast<uint32_t>(record);
    memcpy(at, &next, 4);
    memcpy(at + 4, &name_bytes, 4);
    memcpy(at + 8, &size, 8);
    memcpy(at + 24, name.data(), name.size() * 2);
}

TEST(WinStreamRecords, WalkTable) {
    std::vector<uint8_t> buffer;
    // Three of the five records must be dropped: the unnamed main stream, the one of size 0 and
    // the one with a 300-character name. Two of them sit between the kept ones, so dropping a
    // record must not stop the walk.
    AppendRecord(&buffer, L"::$DATA", 9, false);
    AppendRecord(&buffer, L":x:$DATA", 10, false);
    AppendRecord(&buffer, L":empty:$DATA", 0, false);
    AppendRecord(&buffer, L":" + std::wstring(300, L'n') + L":$DATA", 5, false);
    AppendRecord(&buffer, L":com.vantrel.Vudi:$DATA", 19, true);
    std::vector<shell::StreamInfo> streams;
    shell::ParseStreamRecords(buffer.data(), buffer.size(), &streams);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].name, L"x");
    EXPECT_EQ(streams[0].size, 10);
    EXPECT_EQ(streams[1].name, L"com.vantrel.Vudi");
    EXPECT_EQ(streams[1].size, 19);

    // A name length that runs past the buffer ends the walk; so does a cut
    // header. Nothing is read outside the buffer.
    std::vector<uint8_t> lying;
    AppendRecord(&lying, L":a:$DATA", 3, false);
    // The header claims 0x7FFFFFF0 name bytes where 16 are present. This record is dropped and the
    // one before it is kept.
    AppendRecord(&lying, L":b:$DATA", 4, true, 0x7FFFFFF0);
    streams.clear();
    shell::ParseStreamRecords(lying.data(), lying.size(), &streams);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].name, L"a");
    streams.clear();
    shell::ParseStreamRecords(lying.data(), 10, &streams);
    EXPECT_TRUE(streams.empty());
    shell::ParseStreamRecords(nullptr, 0, &streams);
    EXPECT_TRUE(streams.empty());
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
    // A quick lookup that succeeds leaves the volume id at 0, whereas a failed lookup gives -1.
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

// The file on disk is doc.txt and the request says Doc.txt. With kCheckCase the lookup must report
// it as not found, yet keep what it learned: the size 5 and the final path in the spelling on
// disk.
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
    // Win32 reads a bare C: as the current directory of that drive, so the drive forms need their
    // own handling. Calling rfind with position 0 tests that the final path begins with the
    // prefix.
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
    // A false return means the streams cannot be listed, so the rest of the test, the plain and
    // missing files included, is skipped.
    if (!info->ReadStreamNames()) GTEST_SKIP() << "this wine lists no streams";
    ASSERT_EQ(info->GetStreams().size(), 1u);
    EXPECT_EQ(info->GetStreams()[0].name, L"x");
    EXPECT_EQ(info->GetStreams()[0].size, 10);
    EXPECT_TRUE(info->HasStreams());

    auto plain = SyncFileInfo::Create(MakeFile(L"plain.txt", "x"), 0);
    // Listing well and having streams are separate answers: a plain file succeeds with none, a
    // missing file fails.
    EXPECT_TRUE(plain->ReadStreamNames());
    EXPECT_FALSE(plain->HasStreams());
    auto missing = SyncFileInfo::Create(Path(L"nothing"), 0);
    EXPECT_FALSE(missing->ReadStreamNames());
}

}  // namespace
#endif  // _WIN32
