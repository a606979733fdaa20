/*
 * Checks how sync status and folder settings are read from disk: from streams attached to files
 * and folders, and from the ".sync" folder that marks a sync folder. The tests build their files
 * through the fixture, then call the shell's readers and compare the results. The sources have an
 * order, and an earlier one that is present decides even when it is damaged. The last test covers
 * how the root above a path is found.
 */
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "sync/shell/win_metadata_disk.h"
#include "tests/shell/shared_cases.h"
#include "tests/shell/windows/wine_fixture.h"

namespace {

using shell::ItemSyncStatus;

class WinMetadataTest : public shell_test::WineFolderTest {
protected:
    // A sync folder: the folder with ".sync\ID".
    std::wstring MakeSyncFolder(const std::wstring& name) {
        const std::wstring folder = MakeFolder(name);
        MakeFolder(name + L"\\.sync");
        MakeFile(name + L"\\.sync\\ID", "id");
        return folder;
    }
};

TEST_F(WinMetadataTest, StatusStreamsInOrder) {
    MakeFile(L"none.txt");
    SetStream(MakeFile(L"current.txt"), L"com.vantrel.Vudi", "d10:pns_statusi37ee");
    SetStream(Path(L"current.txt"), L"com.plenwarden.sync", "d10:pns_statusi90ee");
    SetStream(MakeFile(L"former.txt"), L"com.plenwarden.sync", "d10:pns_statusi90e8:pns_typei2ee");
    SetStream(MakeFile(L"hidden.txt"), L"com.vantrel.Vudi", "");
    SetStream(Path(L"hidden.txt"), L"com.plenwarden.sync", "d10:pns_statusi90ee");
    // Built with an explicit length, as the literal would otherwise end at its first zero byte.
    // The eight little-endian bytes give 42, which converts to 40; the four-byte value below is
    // too short and reads as no status.
    SetStream(MakeFile(L"raw.txt"), L"PNSDOWN", std::string("\x2a\0\0\0\0\0\0\0", 8));
    SetStream(MakeFile(L"short.txt"), L"PNSDOWN", std::string("\x2a\0\0\0", 4));
    SetStream(MakeFile(L"damaged.txt"), L"com.vantrel.Vudi", "d10:pns_stat");
    SetStream(Path(L"damaged.txt"), L"PNSDOWN", std::string("\x2a\0\0\0\0\0\0\0", 8));
    SetStream(MakeFolder(L"placeholder"), L"com.vantrel.Vudi", "d10:pns_statusi-1e8:pns_typei2ee");

    // For current.txt the first stream wins over the second, and 37 converts to 35. For hidden.txt
    // and damaged.txt an empty or broken first stream still ends the search, so neither falls
    // through to the good one behind it. Type 2 marks a placeholder, with or without a status.
    const struct {
        const wchar_t* name;
        int32_t status;
        bool placeholder;
    } kCases[] = {
        {L"none.txt", -1, false},    {L"current.txt", 35, false}, {L"former.txt", 90, true},
        {L"hidden.txt", -1, false},  {L"raw.txt", 40, false},     {L"short.txt", -1, false},
        {L"damaged.txt", -1, false}, {L"missing.txt", -1, false}, {L"placeholder", -1, true},
    };
    for (const auto& row : kCases) {
        const ItemSyncStatus status = shell::ReadItemSyncStatus(Path(row.name));
        EXPECT_EQ(status.status, row.status) << row.name;
        EXPECT_EQ(status.isFolderPlaceholder, row.placeholder) << row.name;
    }
}

TEST_F(WinMetadataTest, DamagedStatusRecordsOnDisk) {
    int n = 0;
    for (const auto& row : shell_cases::StatusRecords()) {
        const std::wstring item = MakeFile(L"item" + std::to_wstring(n++));
        SetStream(item, L"com.vantrel.Vudi", row.bytes);
        const ItemSyncStatus status = shell::ReadItemSyncStatus(item);
        EXPECT_EQ(status.status, row.status) << row.label;
        EXPECT_EQ(status.isFolderPlaceholder, row.placeholder) << row.label;
    }
}

TEST_F(WinMetadataTest, FolderSettingsSources) {
    MakeSyncFolder(L"typed");
    MakeFile(L"typed\\.sync\\FolderType", "d5:owner3:bob4:typei1ee");
    SetStream(Path(L"typed\\.sync\\ID"), L"com.vantrel.Vudi", "d4:typei2ee");
    MakeSyncFolder(L"streamed");
    SetStream(Path(L"streamed\\.sync\\ID"), L"com.vantrel.Vudi",
              "d31:disable_remove_from_all_devicesi1e4:modei1e4:typei2ee");
    MakeSyncFolder(L"oldest");
    SetStream(Path(L"oldest\\.sync\\ID"), L"_TYPE", "d4:typei1ee");
    MakeSyncFolder(L"broken");
    MakeFile(L"broken\\.sync\\FolderType", "not bencode");
    SetStream(Path(L"broken\\.sync\\ID"), L"com.vantrel.Vudi", "d4:typei2ee");
    MakeSyncFolder(L"branded");
    MakeFile(L"branded\\.sync\\FolderType", "d8:brandingi1e4:typei2ee");
    MakeSyncFolder(L"owned");
    MakeFile(L"owned\\.sync\\FolderType",
             "d5:owner6:J\xc3\xb6rg\x21"
             "4:typei2ee");
    // This owner is three bytes that are not valid UTF-8. The test asks for three characters
    // without saying which.
    MakeSyncFolder(L"latin");
    MakeFile(L"latin\\.sync\\FolderType",
             "d5:owner3:\xe9t\xe9"
             "4:typei2ee");
    MakeSyncFolder(L"bare");

    // FolderType comes before the stream on ID: typed reads 1, not 2. broken fails although its
    // stream is good, because an unreadable FolderType is not passed over. A record with branding
    // set to 1 is refused, and mode 1 sets selective.
    const struct {
        const wchar_t* name;
        bool read;
        int32_t type;
        bool selective;
        bool no_removal;
        const wchar_t* owner;  // null: any non-empty text
    } kCases[] = {
        {L"typed", true, 1, false, false, L"bob"},
        {L"streamed", true, 2, true, true, L""},
        {L"oldest", true, 1, false, false, L""},
        {L"broken", false, 0, false, false, L""},
        {L"branded", false, 0, false, false, L""},
        {L"owned", true, 2, false, false, L"J\x00f6rg!"},
        {L"latin", true, 2, false, false, nullptr},
        {L"bare", false, 0, false, false, L""},
        {L"missing", false, 0, false, false, L""},
    };
    for (const auto& row : kCases) {
        shell::FolderSettings settings;
        // A value that no record here holds. A failed read must leave it in place.
        settings.type = -7;
        const bool read = shell::ReadFolderSettings(Path(row.name), settings);
        EXPECT_EQ(read, row.read) << row.name;
        if (!row.read) {
            EXPECT_EQ(settings.type, -7) << row.name;
            continue;
        }
        EXPECT_EQ(settings.type, row.type) << row.name;
        EXPECT_EQ(settings.selective, row.selective) << row.name;
        EXPECT_EQ(settings.disableRemoveFromAllDevices, row.no_removal) << row.name;
        if (row.owner != nullptr) {
            EXPECT_EQ(settings.owner, row.owner) << row.name;
        } else {
            EXPECT_EQ(settings.owner.size(), 3u) << row.name;
        }
    }
}

TEST_F(WinMetadataTest, HugeRecordFileIsNoRecord) {
    MakeSyncFolder(L"huge");
    const std::wstring record = Path(L"huge\\.sync\\FolderType");
    HANDLE file = CreateFileW(record.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size{};
    // 3 GiB is 3221225472 bytes, more than a signed 32-bit size can hold; the shift is done in 64
    // bits for the same reason.
    size.QuadPart = int64_t{3} << 30;  // sparse on the Linux side
    ASSERT_TRUE(SetFilePointerEx(file, size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file));
    // The file was opened without sharing, so it must be closed first. Otherwise the read could
    // fail on the open handle and the test would pass without trying the size.
    CloseHandle(file);
    shell::FolderSettings settings;
    EXPECT_FALSE(shell::ReadFolderSettings(Path(L"huge"), settings));
}

TEST_F(WinMetadataTest, SyncFolderRoots) {
    const std::wstring a = MakeSyncFolder(L"A");
    MakeFolder(L"A\\B");
    MakeSyncFolder(L"A\\B\\C");
    MakeFile(L"A\\B\\c.txt");
    MakeFolder(L"D");
    MakeFolder(L"D\\.sync");
    // ID is a folder here, not a file, so D does not count as a sync folder.
    MakeFolder(L"D\\.sync\\ID");

    // The outermost sync folder wins: paths under A\B\C give A although C has its own ID. Paths in
    // A's own .sync have no root, yet those in C's .sync do, since A still lies above them.
    const struct {
        std::wstring path;
        std::wstring root;
    } kCases[] = {
        {Path(L"A\\B\\c.txt"), a},
        {a, a},
        {Path(L"A\\.sync\\ID"), L""},
        {Path(L"A\\.sync"), L""},
        {Path(L"A\\B\\C\\x"), a},
        {Path(L"A\\B\\C\\.sync\\ID"), a},
        {Path(L"D"), L""},
        {Path(L"D\\x"), L""},
        {Path(L"nowhere\\x"), L""},
        // The long-path form finds the root in the same form.
        {L"\\\\?\\" + Path(L"A\\B\\c.txt"), L"\\\\?\\" + a},
    };
    for (const auto& row : kCases)
        EXPECT_EQ(shell::FindSyncFolderRoot(row.path), row.root)
            << std::string(row.path.begin(), row.path.end());
    EXPECT_TRUE(shell::IsSyncFolder(a));
    EXPECT_FALSE(shell::IsSyncFolder(Path(L"D")));
    EXPECT_FALSE(shell::IsSyncFolder(Path(L"nowhere")));
}

}  // namespace
#endif  // _WIN32
