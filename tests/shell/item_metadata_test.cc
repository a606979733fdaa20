// The shell libraries' metadata readers in the program's own build, over
// extended attributes ("user.<stream>") and files: the same readers and the
// same record table as the Windows build's tests under wine.
#include "sync/shell/item_metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <string>

#include "sync/shell/posix_metadata_disk.h"
#include "tests/shell/shared_cases.h"
#include "tests/support/temp_folder.h"

namespace {

using shell::ItemSyncStatus;

// Gives each test its own temporary folder, writes streams there as extended attributes, and hands
// the readers a disk object over the real file system. The conversion tests use plain TEST
// instead, so they still run where attributes are unsupported.
class ItemMetadataTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string probe = folder_.Path("probe");
        std::ofstream(probe).put('x');
        // Skipping in SetUp also skips the test body, so an unsupported file system reports a
        // skip, not a failed stream write.
        if (setxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0)
            GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
    }

    // The readers take full wide paths, while the helpers that create files take narrow names
    // relative to the temporary folder.
    std::wstring Wide(const std::string& name) const {
        return shell::Utf8ToWidePosix(folder_.Path(name));
    }
    // Returns the full narrow path, ready for SetStream. The temporary stream is destroyed at the
    // end of its statement, so the file is closed before an attribute is set on it.
    std::string MakeFile(const std::string& name, const std::string& content = "") {
        const std::string path = folder_.Path(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    void MakeFolder(const std::string& name) { mkdir(folder_.Path(name).c_str(), 0700); }
    // The file must already exist. A failed assertion returns from this helper only; the calling
    // test carries on.
    static void SetStream(const std::string& path, const std::string& stream,
                          const std::string& bytes) {
        // The explicit size keeps NUL bytes inside a raw record, and lets an empty string create
        // an attribute that exists with zero length.
        ASSERT_EQ(setxattr(path.c_str(), ("user." + stream).c_str(), bytes.data(), bytes.size(), 0),
                  0);
    }
    // A sync folder: the folder with ".sync/ID".
    void MakeSyncFolder(const std::string& name) {
        // mkdir creates one level at a time, so parents come first.
        MakeFolder(name);
        MakeFolder(name + "/.sync");
        MakeFile(name + "/.sync/ID", "id");
    }

    TempFolder folder_{"vudi_shell"};
    shell::PosixMetadataDisk disk_;
};

TEST(ItemMetadataConversion, StatusConversionTable) {
    for (const auto& row : shell_cases::kStatusConversions)
        EXPECT_EQ(shell::ConvertDownloadStatus(row.value), row.status) << row.value;
}

TEST(ItemMetadataConversion, StatusRecordTable) {
    for (const auto& row : shell_cases::StatusRecords()) {
        ItemSyncStatus status;
        const bool decoded = shell::DecodeItemStatusRecord(
            reinterpret_cast<const uint8_t*>(row.bytes.data()), row.bytes.size(), &status);
        EXPECT_EQ(decoded, row.decoded) << row.label;
        // Checked for rejected records too: each row also states what the status holds after a
        // failed decode.
        EXPECT_EQ(status.status, row.status) << row.label;
        EXPECT_EQ(status.isFolderPlaceholder, row.placeholder) << row.label;
    }
}

TEST(ItemMetadataConversion, SettingsRecordTable) {
    for (const auto& row : shell_cases::SettingsRecords()) {
        shell::FolderSettings settings;
        std::string owner;
        const bool accepted =
            shell::DecodeFolderSettingsRecord(reinterpret_cast<const uint8_t*>(row.bytes.data()),
                                              row.bytes.size(), &settings, &owner);
        EXPECT_EQ(accepted, row.accepted) << row.label;
        // Rejected rows are checked for the refusal alone.
        if (!accepted) continue;
        EXPECT_EQ(settings.type, row.type) << row.label;
        EXPECT_EQ(settings.selective, row.selective) << row.label;
        EXPECT_EQ(settings.disableRemoveFromAllDevices, row.disable_remove) << row.label;
        EXPECT_EQ(owner, row.owner) << row.label;
    }
}

TEST(ItemMetadataConversion, RawRecordNeedsEightBytes) {
    const uint8_t forty_two[8] = {42, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    ItemSyncStatus status;
    // The length argument decides, not the array: four bytes already hold the number 42, yet the
    // record is refused and the status stays -1.
    EXPECT_FALSE(shell::DecodeRawItemStatusRecord(forty_two, 4, &status));
    EXPECT_EQ(status.status, -1);
    EXPECT_TRUE(shell::DecodeRawItemStatusRecord(forty_two, 8, &status));
    // 42 converts to 40, and the trailing 0xFF bytes do not affect the result.
    EXPECT_EQ(status.status, 40);
}

TEST_F(ItemMetadataTest, StatusStreamsInOrder) {
    const std::string none = MakeFile("none.txt");
    const std::string current = MakeFile("current.txt");
    // Both streams are valid but disagree. The expected 35 is the converted 37 from this one, so
    // the former stream's 90 must not be used.
    SetStream(current, "com.vantrel.Vudi", "d10:pns_statusi37ee");
    SetStream(current, "com.plenwarden.sync", "d10:pns_statusi90ee");
    const std::string former = MakeFile("former.txt");
    // Type 2 is what makes this the one placeholder row; 90 passes through conversion unchanged.
    SetStream(former, "com.plenwarden.sync", "d10:pns_statusi90e8:pns_typei2ee");
    // An empty current stream hides a valid former one.
    const std::string hidden = MakeFile("hidden.txt");
    SetStream(hidden, "com.vantrel.Vudi", "");
    SetStream(hidden, "com.plenwarden.sync", "d10:pns_statusi90ee");
    const std::string raw = MakeFile("raw.txt");
    // Built with an explicit length because the literal would otherwise end at its first NUL,
    // leaving one byte. 0x2a is 42, which reads as 40.
    SetStream(raw, "PNSDOWN", std::string("\x2a\0\0\0\0\0\0\0", 8));
    const std::string short_raw = MakeFile("short.txt");
    SetStream(short_raw, "PNSDOWN", std::string("\x2a\0\0\0", 4));
    const std::string damaged = MakeFile("damaged.txt");
    // The key announces ten bytes but only eight follow. The valid raw record below would give 40;
    // the expected -1 shows that a damaged stream ends the search, with no fall back to the next.
    SetStream(damaged, "com.vantrel.Vudi", "d10:pns_stat");
    SetStream(damaged, "PNSDOWN", std::string("\x2a\0\0\0\0\0\0\0", 8));

    const struct {
        const char* name;
        int32_t status;
        bool placeholder;
    } kCases[] = {
        {"none.txt", -1, false},    {"current.txt", 35, false}, {"former.txt", 90, true},
        {"hidden.txt", -1, false},  {"raw.txt", 40, false},     {"short.txt", -1, false},
        {"damaged.txt", -1, false}, {"missing.txt", -1, false},
    };
    for (const auto& row : kCases) {
        const ItemSyncStatus status = shell::ReadItemSyncStatus(disk_, Wide(row.name));
        EXPECT_EQ(status.status, row.status) << row.name;
        EXPECT_EQ(status.isFolderPlaceholder, row.placeholder) << row.name;
    }
}

TEST_F(ItemMetadataTest, FolderSettingsSources) {
    MakeSyncFolder("typed");
    // The file and the stream disagree on the type: 1 here, 2 on the ID file. Expecting 1 and bob
    // proves that the file is read first.
    MakeFile("typed/.sync/FolderType", "d5:owner3:bob4:typei1ee");
    SetStream(folder_.Path("typed/.sync/ID"), "com.vantrel.Vudi", "d4:typei2ee");
    MakeSyncFolder("streamed");
    // A mode of 1 reads as selective, and a record without an owner leaves the owner empty.
    SetStream(folder_.Path("streamed/.sync/ID"), "com.vantrel.Vudi", "d4:modei1e4:typei2ee");
    MakeSyncFolder("oldest");
    SetStream(folder_.Path("oldest/.sync/ID"), "_TYPE", "d4:typei1ee");
    // The first source that opens is the only one read.
    MakeSyncFolder("broken");
    MakeFile("broken/.sync/FolderType", "not bencode");
    SetStream(folder_.Path("broken/.sync/ID"), "com.vantrel.Vudi", "d4:typei2ee");
    MakeSyncFolder("branded");
    // Well formed and with a valid type, but refused because of its branding entry.
    MakeFile("branded/.sync/FolderType", "d8:brandingi1e4:typei2ee");
    MakeSyncFolder("bare");

    const struct {
        const char* name;
        bool read;
        int32_t type;
        bool selective;
        const wchar_t* owner;
    } kCases[] = {
        {"typed", true, 1, false, L"bob"}, {"streamed", true, 2, true, L""},
        {"oldest", true, 1, false, L""},   {"broken", false, 0, false, L""},
        {"branded", false, 0, false, L""}, {"bare", false, 0, false, L""},
        {"missing", false, 0, false, L""},
    };
    for (const auto& row : kCases) {
        shell::FolderSettings settings;
        settings.type = -7;  // untouched unless read
        const bool read = shell::ReadFolderSettings(disk_, Wide(row.name), settings);
        EXPECT_EQ(read, row.read) << row.name;
        // For unread rows the expected value is the -7 set above, so a reader that fails after
        // writing a type is caught; the 0 in those rows is unused.
        EXPECT_EQ(settings.type, row.read ? row.type : -7) << row.name;
        if (!row.read) continue;
        EXPECT_EQ(settings.selective, row.selective) << row.name;
        EXPECT_EQ(settings.owner, row.owner) << row.name;
    }
}

TEST_F(ItemMetadataTest, HugeRecordIsNoRecord) {
    MakeSyncFolder("huge");
    // The owner alone fills the limit, so the surrounding bytes push the record past it. Its
    // lengths and closing mark are correct, leaving size as the reason for refusal.
    std::string record = "d5:owner" + std::to_string(shell::kMaxMetadataRecord) + ":";
    record += std::string(shell::kMaxMetadataRecord, 'a') + "4:typei2ee";
    MakeFile("huge/.sync/FolderType", record);
    shell::FolderSettings settings;
    EXPECT_FALSE(shell::ReadFolderSettings(disk_, Wide("huge"), settings));
}

TEST_F(ItemMetadataTest, SyncFolderRoots) {
    MakeSyncFolder("A");
    MakeFolder("A/B");
    // A sync folder nested in another: the A/B/C/x row expects A, so the outermost root wins over
    // the nearest. That file is never created, so a path need not exist to have a root.
    MakeSyncFolder("A/B/C");
    MakeFile("A/B/c.txt");
    MakeFolder("D");
    MakeFolder("D/.sync");
    MakeFolder("D/.sync/ID");  // a directory: not a sync folder

    // Roots come back as full wide paths with no trailing separator, exactly as Wide builds them.
    // Paths at or inside .sync have no root, although A itself does.
    const std::wstring a = Wide("A");
    const struct {
        const char* path;
        std::wstring root;
    } kCases[] = {
        {"A/B/c.txt", a}, {"A", a},   {"A/.sync/ID", L""}, {"A/.sync", L""},
        {"A/B/C/x", a},   {"D", L""}, {"D/x", L""},        {"nowhere/x", L""},
    };
    for (const auto& row : kCases)
        EXPECT_EQ(shell::FindSyncFolderRoot(disk_, Wide(row.path)), row.root) << row.path;
    EXPECT_TRUE(shell::IsSyncFolder(disk_, a));
    EXPECT_FALSE(shell::IsSyncFolder(disk_, Wide("D")));
}

}  // namespace
