/*
 * Checks ZipArchive, which lists and reads the entries of an archive held in a DataContainer, and
 * ZipSingleFile, which packs one file. Most archives are built in memory by
 * zip_test::MinizipArchive and then patched or cut at known places. Opening reads the directory,
 * while faults in a single entry show up only when that entry is read, so many tests expect Open
 * to succeed and ReadFile to fail. The packing tests work on real files in a temporary folder.
 */
#include "sync/util/zip/zip_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sync/util/data_container.h"
#include "sync/util/zip/zip_file_index.h"
#include "tests/support/temp_folder.h"
#include "util/zip/zip_test_bytes.h"

namespace {

// Puts the bytes in a container directly, so a test needs no archive on disk.
std::shared_ptr<DataContainer> Holding(const std::string& bytes) {
    return std::make_shared<FileData>(ByteVector(bytes.data(), bytes.size()));
}

// Returns whatever the buffer holds, even after a failed read. Expecting "" together with ok ==
// false therefore also checks that no partial contents are left behind.
std::string Read(ZipArchive& archive, const std::string& name, bool* ok = nullptr) {
    ByteVector out;
    bool read = archive.ReadFile(name, out);
    if (ok) *ok = read;
    return std::string(out.begin(), out.end());
}

// The offset of the first central directory header.
size_t CentralDirectory(const std::string& bytes) {
    // This is a plain search, so it would also stop at the same four bytes inside an entry's data.
    // The fixed seeds of RandomText keep the archives the same from run to run.
    return bytes.find(std::string("PK\x01\x02", 4));
}

std::string RandomText(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string text(n, '\0');
    // Uses all byte values, so the text hardly compresses and can hold NUL bytes.
    for (char& c : text) c = static_cast<char>(random());
    return text;
}

}  // namespace

TEST(ZipArchive, ListsAndReadsEntries) {
    const std::string big = RandomText(100000, 1);
    ZipArchive archive;
    ASSERT_TRUE(archive.Open(Holding(
        zip_test::MinizipArchive({{"index.html", "<html>"}, {"dir/app.js", big}, {"empty", ""}}))));
    EXPECT_EQ(archive.GetLastError(), ZipArchive::kNoError);
    // Names come back in the order in which they were added, not sorted.
    EXPECT_EQ(archive.GetEntryNames(),
              (std::vector<std::string>{"index.html", "dir/app.js", "empty"}));

    bool ok = false;
    // A leading slash in the requested name is ignored, so both spellings find the same entry.
    EXPECT_EQ(Read(archive, "/index.html", &ok), "<html>");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Read(archive, "index.html", &ok), "<html>");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Read(archive, "/dir/app.js", &ok), big);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Read(archive, "empty", &ok), "");
    EXPECT_TRUE(ok);
    EXPECT_EQ(archive.GetLastError(), ZipArchive::kNoError);

    EXPECT_EQ(Read(archive, "missing", &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(archive.GetLastError(), ZipArchive::kNotFound);
    // Names are case-sensitive.
    EXPECT_EQ(Read(archive, "INDEX.HTML", &ok), "");
    EXPECT_FALSE(ok);
    // A later good read clears the error.
    Read(archive, "index.html");
    EXPECT_EQ(archive.GetLastError(), ZipArchive::kNoError);
}

TEST(ZipArchive, FailedOpens) {
    ZipArchive broken;
    EXPECT_FALSE(broken.Open(std::make_shared<FileData>("/nonexistent/webui.zip")));
    // When the container itself cannot be read, its own error code is passed on instead of a
    // ZipArchive one.
    EXPECT_EQ(broken.GetLastError(), FileData::kCannotOpen);
    // Starts as true, so the check below proves that the read reported failure.
    bool ok = true;
    Read(broken, "x", &ok);
    EXPECT_FALSE(ok);

    ZipArchive garbage;
    EXPECT_FALSE(garbage.Open(Holding(std::string(5000, 'x'))));
    EXPECT_EQ(garbage.GetLastError(), ZipArchive::kNoGlobalInfo);
    Read(garbage, "x", &ok);
    EXPECT_FALSE(ok);

    ZipArchive none;
    EXPECT_FALSE(none.Open(nullptr));
}

TEST(ZipArchive, DamagedStoredEntryFailsItsCrc) {
    // The last argument 0 leaves the contents uncompressed, so the search below can find them.
    // Replacing one letter keeps every size right, and only the CRC can reveal the change.
    std::string bytes = zip_test::MinizipArchive({{"a.txt", "stored contents"}}, 0);
    bytes[bytes.find("stored contents")] = 'S';
    ZipArchive archive;
    ASSERT_TRUE(archive.Open(Holding(bytes)));
    bool ok = true;
    EXPECT_EQ(Read(archive, "a.txt", &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(archive.GetLastError(), ZipArchive::kReadFailed);
}

TEST(ZipArchive, LyingDirectoryIsRefused) {
    const std::string contents = RandomText(2000, 2);
    const std::string good = zip_test::MinizipArchive({{"a.bin", contents}});
    const size_t central = CentralDirectory(good);
    ASSERT_NE(central, std::string::npos);
    // Positions of four-byte fields, counted from the start of their header.
    constexpr int kCentralCompressed = 20;
    constexpr int kCentralUncompressed = 24;
    constexpr int kCentralLocalOffset = 42;
    constexpr int kLocalUncompressed = 22;  // the only local header starts the archive
    struct Case {
        const char* label;
        int central_field;
        int local_field;  // -1: the local header keeps the truth
        uint32_t value;
        int32_t error;
    };
    // The error tells when the lie is noticed. A size or offset that contradicts the local header
    // or the amount of data gives kEntryUnreadable. If both headers state the same plausible but
    // wrong size, such as 2010 for 2000 real bytes, only unpacking shows it and the result is
    // kReadFailed.
    const Case cases[] = {
        {"huge uncompressed size", kCentralUncompressed, kLocalUncompressed, 0xFFFFFFF0u,
         ZipArchive::kEntryUnreadable},
        {"headers disagree", kCentralUncompressed, -1, 2010, ZipArchive::kEntryUnreadable},
        {"uncompressed size a little too large", kCentralUncompressed, kLocalUncompressed, 2010,
         ZipArchive::kReadFailed},
        {"uncompressed size too small", kCentralUncompressed, kLocalUncompressed, 1000,
         ZipArchive::kReadFailed},
        {"compressed size beyond the data", kCentralCompressed, -1, 0x7FFFFFFFu,
         ZipArchive::kEntryUnreadable},
        {"local header beyond the data", kCentralLocalOffset, -1, 0x00FFFFFFu,
         ZipArchive::kEntryUnreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string bytes = good;
        zip_test::PutLittleEndian(bytes, central + c.central_field, c.value, 4);
        if (c.local_field >= 0) zip_test::PutLittleEndian(bytes, c.local_field, c.value, 4);
        ZipArchive archive;
        // The directory can still be walked in each case, so opening has to succeed.
        ASSERT_TRUE(archive.Open(Holding(bytes)));
        bool ok = true;
        EXPECT_EQ(Read(archive, "a.bin", &ok), "");
        EXPECT_FALSE(ok);
        EXPECT_EQ(archive.GetLastError(), c.error);
    }
}

TEST(ZipArchive, TruncatedArchivesNeverReadPastTheirData) {
    const std::string a = RandomText(300, 3);
    const std::string b(500, 'b');
    const std::string bytes = zip_test::MinizipArchive({{"a", a}, {"b", b}});
    const size_t central = CentralDirectory(bytes);
    // The search starts at 1 to step over the first local header, which is at offset 0.
    const size_t second_local = bytes.find(std::string("PK\x03\x04", 4), 1);
    ASSERT_NE(central, std::string::npos);
    ASSERT_LT(second_local, central);
    constexpr size_t kEndRecord = 22;         // no archive comment
    constexpr size_t kEndCentralOffset = 16;  // where the end record says the directory starts
    // The patch in the loop relies on the end record being exactly the last 22 bytes.
    ASSERT_EQ(bytes.compare(bytes.size() - kEndRecord, 4, "PK\x05\x06"), 0);

    for (size_t n = 0; n < bytes.size(); n += 7) {
        SCOPED_TRACE(n);
        // A plain prefix has lost (part of) its end record: nothing opens,
        // not even as an empty archive.
        ZipArchive prefix;
        EXPECT_FALSE(prefix.Open(Holding(bytes.substr(0, n))));
        EXPECT_NE(prefix.GetLastError(), ZipArchive::kNoError);
        EXPECT_TRUE(prefix.GetEntryNames().empty());
        // From here on the cut would fall in the directory, with all entry data still present.
        if (n >= central) continue;

        // The entries' data cut at n, the directory kept whole behind it: the
        // archive opens, an entry whose data was cut fails, one wholly before
        // the cut still reads right.
        std::string cut = bytes.substr(0, n) + bytes.substr(central);
        // The directory has moved from central to n, so the end record must name the new place.
        // The field starts 22 - 16 = 6 bytes before the end.
        zip_test::PutLittleEndian(cut, cut.size() - kEndRecord + kEndCentralOffset, n, 4);
        ZipArchive archive;
        ASSERT_TRUE(archive.Open(Holding(cut)));
        EXPECT_EQ(archive.GetEntryNames(), (std::vector<std::string>{"a", "b"}));
        bool ok = false;
        const std::string first = Read(archive, "a", &ok);
        // The data of "a" ends where the second local header starts, so it is whole once n reaches
        // that point.
        EXPECT_EQ(ok, n >= second_local);
        EXPECT_EQ(first, ok ? a : "");
        if (!ok) {
            EXPECT_NE(archive.GetLastError(), ZipArchive::kNoError);
        }
        // The data of "b" runs up to the directory, and n is below central here, so at least its
        // last byte is missing.
        EXPECT_EQ(Read(archive, "b", &ok), "");
        EXPECT_FALSE(ok);
        EXPECT_NE(archive.GetLastError(), ZipArchive::kNoError);
    }
}

TEST(ZipArchive, ReadsFromSeveralThreads) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 8; ++i)
        entries.emplace_back(std::string("f").append(std::to_string(i)),
                             RandomText(5000 + i, static_cast<uint32_t>(i)));
    ZipArchive archive;
    ASSERT_TRUE(archive.Open(Holding(zip_test::MinizipArchive(entries))));
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so the counters need no lock.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes t while earlier threads
        // are running.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                // Threads start at different entries and wrap around after 8, so they keep asking
                // the shared archive for different names. Thread 3 in round 6 reads entry 9 % 8 =
                // 1.
                const auto& [name, contents] = entries[(t + round) % entries.size()];
                if (Read(archive, name) != contents) ++failures[t];
            }
        });
    }
    // The counters may be read only after all threads have ended.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// Gives these tests a suite name of their own on top of the temporary folder.
class ZipSingleFileTest : public TempFolderTest {};

TEST_F(ZipSingleFileTest, PacksOneFileThatBothReadersRead) {
    // Joins a part that hardly compresses to one that shrinks to almost nothing.
    const std::string contents = RandomText(200000, 4) + std::string(100000, 'x');
    const std::string source = dir_ + "/events.log";
    const std::string zip = dir_ + "/events.zip";
    Put(source, contents);
    // An existing target must be replaced, not extended.
    Put(zip, "an older archive");
    ASSERT_TRUE(ZipSingleFile(source, zip));

    ZipArchive archive;
    ASSERT_TRUE(archive.Open(std::make_shared<FileData>(zip)));
    // The entry is named after the last part of the source path, without its folder.
    EXPECT_EQ(archive.GetEntryNames(), std::vector<std::string>{"events.log"});
    EXPECT_EQ(Read(archive, "events.log"), contents);

    // This reader walks the local headers from the start of the file and refuses entries whose
    // sizes follow the data, so ZipSingleFile has to put the sizes in the local header.
    ZipFileIndex index(zip.c_str(), 0);
    ASSERT_TRUE(index.Load());
    size_t size = 0;
    std::unique_ptr<char, decltype(&free)> read(index.ReadFile("events.log", &size), free);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(read.get(), size), contents);
}

TEST_F(ZipSingleFileTest, EmptyFile) {
    Put(dir_ + "/empty", "");
    ASSERT_TRUE(ZipSingleFile(dir_ + "/empty", dir_ + "/empty.zip"));
    ZipArchive archive;
    ASSERT_TRUE(archive.Open(std::make_shared<FileData>(dir_ + "/empty.zip")));
    // The contents are empty either way, so this flag is what tells success from failure.
    bool ok = false;
    EXPECT_EQ(Read(archive, "empty", &ok), "");
    EXPECT_TRUE(ok);
}

TEST_F(ZipSingleFileTest, FailuresAreReported) {
    Put(dir_ + "/source", "data");
    mkdir((dir_ + "/folder").c_str(), 0700);
    struct stat info {};
    EXPECT_FALSE(ZipSingleFile(dir_ + "/missing", dir_ + "/a.zip"));
    EXPECT_NE(stat((dir_ + "/a.zip").c_str(), &info), 0) << "no archive for a missing source";
    // The next three cases are a folder as source, a target in a folder that does not exist, and a
    // folder as target.
    EXPECT_FALSE(ZipSingleFile(dir_ + "/folder", dir_ + "/b.zip"));
    EXPECT_FALSE(ZipSingleFile(dir_ + "/source", dir_ + "/no/such/folder/c.zip"));
    EXPECT_FALSE(ZipSingleFile(dir_ + "/source", dir_ + "/folder"));
    ASSERT_EQ(symlink((dir_ + "/source").c_str(), (dir_ + "/link").c_str()), 0);
    EXPECT_FALSE(ZipSingleFile(dir_ + "/link", dir_ + "/d.zip")) << "links are not followed";
}

TEST_F(ZipSingleFileTest, WriteFailureIsReported) {
    // Every write to /dev/full fails: the archive cannot be completed.
    struct stat info {};
    if (stat("/dev/full", &info) != 0) GTEST_SKIP() << "no /dev/full";
    // Bytes that hardly compress make sure there is plenty of output to write.
    Put(dir_ + "/source", RandomText(100000, 5));
    EXPECT_FALSE(ZipSingleFile(dir_ + "/source", "/dev/full"));
    ASSERT_EQ(stat("/dev/full", &info), 0) << "a device is never removed";
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}
