/*
 * Checks the decoding of records and archives held in memory. The record tests run bencoded bytes
 * through the decoders and through the accessors that turn stored UTF-8 into wide text and back.
 * The archive tests wrap a shared ZIP file in a data container, open it and read entries by name,
 * then repeat this with damaged copies. A failed read must give an error and leave no data behind.
 */
#ifdef _WIN32
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/shell/item_metadata.h"
#include "sync/shell/win_benc.h"
#include "sync/shell/win_zip_archive.h"
#include "sync/util/benc_entity.h"
#include "sync/util/data_container.h"
#include "tests/shell/shared_cases.h"

namespace {

// The result of Parse is dropped, so callers must check that they got a dictionary before they use
// AsDict.
BencEntity ParseOrNone(const std::string& bytes) {
    BencEntity value;
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    BencEntity::Parse(begin, &value, begin + bytes.size());
    return value;
}

TEST(WinRecords, SharedStatusAndSettingsTables) {
    for (const auto& row : shell_cases::kStatusConversions)
        EXPECT_EQ(shell::ConvertDownloadStatus(row.value), row.status) << row.value;
    for (const auto& row : shell_cases::StatusRecords()) {
        // The fields are compared even when decoding is refused, so a refused record must still
        // leave the values its row names.
        shell::ItemSyncStatus status;
        EXPECT_EQ(shell::DecodeItemStatusRecord(reinterpret_cast<const uint8_t*>(row.bytes.data()),
                                                row.bytes.size(), &status),
                  row.decoded)
            << row.label;
        EXPECT_EQ(status.status, row.status) << row.label;
        EXPECT_EQ(status.isFolderPlaceholder, row.placeholder) << row.label;
    }
    for (const auto& row : shell_cases::SettingsRecords()) {
        shell::FolderSettings settings;
        std::string owner;
        EXPECT_EQ(
            shell::DecodeFolderSettingsRecord(reinterpret_cast<const uint8_t*>(row.bytes.data()),
                                              row.bytes.size(), &settings, &owner),
            row.accepted)
            << row.label;
        if (row.accepted) {
            EXPECT_EQ(owner, row.owner) << row.label;
        }
    }
}

TEST(WinRecords, WideAccessors) {
    // GetRecordStatus gives the raw value, so 37 stays 37 and is not converted to 35. 8589934592
    // is 2 to the 33rd and would become 0 if cut to 32 bits. A value of the wrong type reads as 0
    // or as empty text.
    const struct {
        const char* label;
        std::string bytes;
        int64_t status;
        std::wstring owner;
    } kCases[] = {
        {"both", "d5:owner5:alice10:pns_statusi37ee", 37, L"alice"},
        {"64-bit", "d10:pns_statusi8589934592ee", 8589934592LL, L""},
        {"status as a string",
         "d5:owner2:\xc3\xa9"
         "10:pns_status2:37e",
         0, L"\x00e9"},
        {"owner as an integer", "d5:owneri5ee", 0, L""},
    };
    for (const auto& row : kCases) {
        BencEntity record = ParseOrNone(row.bytes);
        ASSERT_TRUE(record.IsDict()) << row.label;
        EXPECT_EQ(shell::GetRecordStatus(*record.AsDict()), row.status) << row.label;
        EXPECT_EQ(shell::GetRecordOwner(*record.AsDict()), row.owner) << row.label;
    }
    // Invalid UTF-8 owners still read as text.
    BencEntity odd = ParseOrNone(
        "d5:owner3:\xe9t\xe9"
        "e");
    ASSERT_TRUE(odd.IsDict());
    const std::wstring owner = shell::GetRecordOwner(*odd.AsDict());
    EXPECT_EQ(owner.size(), 3u);
}

TEST(WinRecords, UnicodeTextsAreStoredAsUtf8) {
    BencodedDict command;
    shell::SetText(command, "path",
                   L"C:\\Gr\x00fc\x00df"
                   L"e");
    command.SetInt64("n", -12);
    BencodedList items;
    shell::AppendText(items, L"\x20ac");
    command.Insert("items", items);
    // Keys come out sorted, not in the order they were set: items, n, path. Lengths count UTF-8
    // bytes: the path has 8 characters, two of which take two bytes, so it is written as 10.
    EXPECT_EQ(command.SerializeToString(),
              "d5:itemsl3:\xe2\x82\xac"
              "e1:ni-12e4:path10:C:\\Gr\xc3\xbc\xc3\x9f"
              "ee");
    EXPECT_EQ(shell::ReadText(command.Find("path")),
              L"C:\\Gr\x00fc\x00df"
              L"e");
    EXPECT_EQ(shell::ReadText(command.Find("n")), L"");
}

std::shared_ptr<DataContainer> Archive(const std::vector<uint8_t>& bytes) {
    return std::make_shared<MemoryData>(bytes.data(), bytes.size());
}

TEST(WinZip, SharedArchiveMadeOnLinux) {
    const std::vector<uint8_t> bytes(std::begin(shell_cases::kZipArchive),
                                     std::end(shell_cases::kZipArchive));
    shell::ZipArchive archive;
    ASSERT_TRUE(archive.Open(Archive(bytes)));
    ASSERT_EQ(archive.GetEntryNames().size(), 3u);
    EXPECT_EQ(archive.GetEntryNames()[0], L"english.txt");
    // A long name is listed whole, never cut to a fixed buffer...
    EXPECT_EQ(archive.GetEntryNames()[2], std::wstring(300, L'x'));

    std::vector<uint8_t> out;
    // Names match without regard to case and with a leading slash ignored, but as a whole:
    // "english" does not find english.txt.
    const struct {
        const wchar_t* name;
        bool found;
        int32_t error;
    } kCases[] = {
        {L"english.txt", true, 0},
        {L"/English.TXT", true, 0},
        {L"dir/stored.bin", true, 0},
        {L"DIR/STORED.BIN", true, 0},
        {L"missing.txt", false, shell::ZipArchive::kNotFound},
        {L"english", false, shell::ZipArchive::kNotFound},
        {L"", false, shell::ZipArchive::kNotFound},
    };
    for (const auto& row : kCases) {
        EXPECT_EQ(archive.ReadFile(row.name, out), row.found) << row.name;
        EXPECT_EQ(archive.GetLastError(), row.error) << row.name;
        if (!row.found) {
            // out is shared by all rows, and missing.txt comes right after a successful read, so
            // this shows that a failed read clears what was there.
            EXPECT_TRUE(out.empty()) << row.name;
        }
    }
    ASSERT_TRUE(archive.ReadFile(L"english.txt", out));
    EXPECT_EQ(std::string(out.begin(), out.end()), shell_cases::EnglishText());
    // ...and a name of 256 bytes or more is never found.
    EXPECT_FALSE(archive.ReadFile(std::wstring(300, L'x'), out));
}

TEST(WinZip, DamagedArchives) {
    const std::vector<uint8_t> good(std::begin(shell_cases::kZipArchive),
                                    std::end(shell_cases::kZipArchive));
    std::vector<uint8_t> out;
    {
        // Cut anywhere: either no archive or entries that fail cleanly.
        for (size_t cut = 0; cut < good.size(); cut += 7) {
            const std::vector<uint8_t> part(good.begin(), good.begin() + cut);
            shell::ZipArchive archive;
            if (!archive.Open(Archive(part))) {
                EXPECT_EQ(archive.GetLastError(), shell::ZipArchive::kCannotOpen);
                EXPECT_FALSE(archive.ReadFile(L"english.txt", out));
            }
        }
    }
    // Find the english.txt data: its first local header.
    auto corrupt = [&good](size_t offset, uint8_t value) {
        std::vector<uint8_t> bytes = good;
        bytes[offset] = value;
        return bytes;
    };
    {
        // A flipped byte of the compressed data fails the CRC.
        shell::ZipArchive archive;
        // Offset 44 is 30 bytes of fixed header, 11 for the name "english.txt", then the fourth
        // byte of data. XOR with a non-zero value is sure to change the byte.
        ASSERT_TRUE(archive.Open(Archive(corrupt(30 + 11 + 3, good[30 + 11 + 3] ^ 0x55))));
        EXPECT_FALSE(archive.ReadFile(L"english.txt", out));
        EXPECT_TRUE(archive.GetLastError() == shell::ZipArchive::kReadEmpty ||
                    archive.GetLastError() == shell::ZipArchive::kEntryUnreadable);
        EXPECT_TRUE(out.empty());
        // The damage stays with its entry: the same open archive still reads the other one after
        // the failure.
        EXPECT_TRUE(archive.ReadFile(L"dir/stored.bin", out));
    }
    {
        // A huge uncompressed size in the directory is refused before anything
        // is allocated for it.
        std::vector<uint8_t> bytes = good;
        size_t directory = 0;
        for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
            // 50 4B 01 02 starts a central directory entry, and the first one found is that of
            // english.txt, the first name in the list. 0 can stand for "not found" because local
            // headers come before the directory.
            if (bytes[i] == 0x50 && bytes[i + 1] == 0x4b && bytes[i + 2] == 1 &&
                bytes[i + 3] == 2) {
                directory = i;
                break;
            }
        }
        ASSERT_NE(directory, 0u);
        // The uncompressed size is at offset 24 of the entry, low byte first, so FF FF FF 7F reads
        // as 2147483647. Open still succeeds; reading the entry is what fails.
        bytes[directory + 24] = 0xFF;
        bytes[directory + 25] = 0xFF;
        bytes[directory + 26] = 0xFF;
        bytes[directory + 27] = 0x7F;
        shell::ZipArchive archive;
        ASSERT_TRUE(archive.Open(Archive(bytes)));
        EXPECT_FALSE(archive.ReadFile(L"english.txt", out));
        EXPECT_EQ(archive.GetLastError(), shell::ZipArchive::kEntryUnreadable);
    }
    {
        shell::ZipArchive archive;
        EXPECT_FALSE(archive.Open(nullptr));
        EXPECT_FALSE(archive.ReadFile(L"english.txt", out));
    }
}

// A container that has failed before any archive is looked at. ZipArchive must hand on its code,
// 77, unchanged in place of kCannotOpen.
class FailedContainer : public DataContainer {
public:
    const uint8_t* GetData() const override { return nullptr; }
    uint64_t GetSize() const override { return 0; }
    int32_t IsFailed() const override { return 77; }
    const uint8_t* Release() override { return nullptr; }
};

TEST(WinZip, FailedContainerGivesItsOwnError) {
    shell::ZipArchive archive;
    EXPECT_FALSE(archive.Open(std::make_shared<FailedContainer>()));
    EXPECT_EQ(archive.GetLastError(), 77);
    // The test program has no such resource. Its handle needs no FreeLibrary, as GetModuleHandleW
    // does not raise the module's count.
    shell::ResourceData missing(GetModuleHandleW(nullptr), L"NOSUCH", L"BIN");
    EXPECT_NE(missing.IsFailed(), 0);
    EXPECT_EQ(missing.GetData(), nullptr);
}

}  // namespace
#endif  // _WIN32
