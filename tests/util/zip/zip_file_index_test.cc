/*
 * Checks ZipFileIndex, which builds its list of entries by walking the local headers from a start
 * offset, without using the central directory. Load does the walk and ReadFile fetches one entry,
 * walking again first if the archive has been rewritten. The archives are put together from
 * LocalEntry values, whose fields can be changed to state something false before Bytes() lays them
 * out. A false header can end the walk early or make just its own entry unreadable, and the tests
 * keep these two outcomes apart.
 */
#include "sync/util/zip/zip_file_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "tests/support/temp_folder.h"
#include "util/zip/zip_test_bytes.h"

namespace {

using zip_test::Deflated;
using zip_test::LocalEntry;
using zip_test::Stored;

// What follows the last local header in a real archive.
const std::string kCentralDirectory =
    std::string("PK\x01\x02", 4) + " and the rest of the directory";

// Writes archives to the temporary folder and reads entries back as strings.
class ZipFileIndexTest : public TempFolderTest {
protected:
    // Calls without a name all write to lang.zip, so a later archive takes the place of the
    // earlier one.
    std::string Archive(const std::string& bytes, const std::string& name = "lang.zip") {
        std::string path = dir_ + "/" + name;
        Put(path, bytes);
        return path;
    }

    // ReadFile as a string; "<null>" when it refuses.
    static std::string Read(ZipFileIndex& index, const char* name) {
        // Starts at a value no test expects, so a refusal has to be seen setting 0.
        size_t size = 999;
        std::unique_ptr<char, decltype(&free)> data(index.ReadFile(name, &size), free);
        if (!data) {
            EXPECT_EQ(size, 0u);
            return "<null>";
        }
        // Reads one byte past the contents, so the buffer must have room for size + 1 bytes.
        EXPECT_EQ(data.get()[size], '\0') << "not NUL-terminated";
        return std::string(data.get(), size);
    }

    static void SetModificationTime(const std::string& path, time_t seconds) {
        // The first element is the access time and the second the modification time.
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

std::string RandomText(size_t n) {
    std::mt19937 random(11);
    std::string text(n, '\0');
    // With only eight letters, about 3 of every 8 bits carry information, so the text compresses
    // well. The seed is fixed, so equal lengths give equal texts.
    for (char& c : text) c = static_cast<char>('a' + random() % 8);
    return text;
}

}  // namespace

TEST_F(ZipFileIndexTest, StoredAndDeflatedEntries) {
    const std::string english = "{\"hello\":\"Hello\"}";
    const std::string german = RandomText(40000);
    LocalEntry utf8 = Stored("d\xC3\xBC.json", "x");
    // This flag bit marks the name as UTF-8 and is what utf8_name reports below.
    utf8.flags = 0x0800;
    // The extra field lies between name and data, so a reader that forgot it would return the
    // wrong bytes.
    utf8.extra = "EXTRA";
    const std::string path =
        Archive(Stored("en.json", english).Bytes() + Deflated("de.json", german).Bytes() +
                utf8.Bytes() + kCentralDirectory);
    ZipFileIndex index(path.c_str(), 0);
    ASSERT_TRUE(index.Load());
    ASSERT_EQ(index.GetEntryCount(), 3);
    EXPECT_STREQ(index.GetEntry(0).name, "en.json");
    EXPECT_EQ(index.GetEntry(0).method, 0);
    // A local header has 30 fixed bytes, and "en.json" adds 7.
    EXPECT_EQ(index.GetEntry(0).data_offset, 30u + 7u);
    EXPECT_EQ(index.GetEntry(0).uncompressed_size, english.size());
    EXPECT_STREQ(index.GetEntry(1).name, "de.json");
    EXPECT_EQ(index.GetEntry(1).method, 8);
    EXPECT_EQ(index.GetEntry(1).uncompressed_size, german.size());
    EXPECT_LT(index.GetEntry(1).compressed_size, german.size());
    EXPECT_EQ(index.GetEntry(0).utf8_name, 0);
    EXPECT_EQ(index.GetEntry(2).utf8_name, 1);

    EXPECT_EQ(Read(index, "en.json"), english);
    EXPECT_EQ(Read(index, "de.json"), german);
    EXPECT_EQ(Read(index, "d\xC3\xBC.json"), "x");
}

TEST_F(ZipFileIndexTest, NamesCompareExactlyAndALeadingSlashIsDropped) {
    const std::string path = Archive(Stored("x", "ex").Bytes() + Stored("/y", "slash").Bytes());
    ZipFileIndex index(path.c_str(), 0);
    ASSERT_TRUE(index.Load());
    EXPECT_EQ(Read(index, "x"), "ex");
    EXPECT_EQ(Read(index, "/x"), "ex");
    EXPECT_EQ(Read(index, "X"), "<null>");
    // "/y" is found as it is stored, whereas "/x" is found only after its slash is dropped. The
    // slash is never added or removed on the stored side, so "y" finds nothing.
    EXPECT_EQ(Read(index, "/y"), "slash");
    EXPECT_EQ(Read(index, "y"), "<null>");
    EXPECT_EQ(Read(index, ""), "<null>");
    EXPECT_EQ(Read(index, nullptr), "<null>");
}

TEST_F(ZipFileIndexTest, StartOffsetSkipsWhatComesBefore) {
    const std::string prefix(1234, '\x7F');
    const std::string path = Archive(prefix + Deflated("a", "alpha").Bytes());
    ZipFileIndex index(path.c_str(), prefix.size());
    ASSERT_TRUE(index.Load());
    EXPECT_EQ(Read(index, "a"), "alpha");
    ZipFileIndex from_start(path.c_str(), 0);
    // A walk that meets no header at once is an ordinary end, not a failure.
    EXPECT_TRUE(from_start.Load()) << "no header at the start: an empty index";
    EXPECT_EQ(from_start.GetEntryCount(), 0);
}

TEST_F(ZipFileIndexTest, HeadersThatFailTheWalk) {
    LocalEntry encrypted = Stored("secret", "data");
    // Bit 0 of the flags means encrypted.
    encrypted.flags = 0x0001;
    LocalEntry descriptor = Deflated("later", "sizes follow");
    // Bit 3 means that the sizes come after the data, so the header alone does not tell where the
    // next one starts.
    descriptor.flags = 0x0008;
    LocalEntry other_method = Stored("bz", "data");
    other_method.method = 12;
    LocalEntry unequal = Stored("stored", "data");
    // A stored entry is copied as it is, so its two sizes must be equal. Here they are 4 and 5.
    unequal.uncompressed_size = 5;
    LocalEntry negative = Deflated("neg", "data");
    // Read as a signed 32-bit number, this size is negative.
    negative.compressed_size = 0x80000000LL;
    const LocalEntry long_name = Stored(std::string(1025, 'n'), "data");
    struct Case {
        const char* label;
        std::string bytes;
    };
    // In the last case, 33 bytes are the 30 fixed ones and just 3 of the 9 letters of the name.
    const Case cases[] = {
        {"encrypted", encrypted.Bytes()},
        {"data descriptor", descriptor.Bytes()},
        {"method 12", other_method.Bytes()},
        {"stored with unequal sizes", unequal.Bytes()},
        {"negative compressed size", negative.Bytes()},
        {"name of 1025 bytes", long_name.Bytes()},
        {"name cut short", Stored("truncated", "").Bytes().substr(0, 33)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ZipFileIndex index(Archive(Stored("first", "1").Bytes() + c.bytes).c_str(), 0);
        EXPECT_FALSE(index.Load());
        // The entries before the failing header stay.
        ASSERT_EQ(index.GetEntryCount(), 1);
        EXPECT_STREQ(index.GetEntry(0).name, "first");
    }
    // A name of 1024 bytes is still accepted, one more is not.
    ZipFileIndex longest(Archive(Stored(std::string(1024, 'n'), "ok").Bytes()).c_str(), 0);
    EXPECT_TRUE(longest.Load());
}

TEST_F(ZipFileIndexTest, EntriesOverTheSizeBoundAreNotRead) {
    // Headers claiming 200 MiB: the walk seeks past the end and stops there.
    LocalEntry huge = Stored("huge", "");
    huge.compressed_size = 200 << 20;
    huge.uncompressed_size = 200 << 20;
    LocalEntry inflates_big = Deflated("bomb", "tiny");
    // A claim of exactly the limit is already refused. A merely overstated size would not be
    // enough, as the entry "smaller" in the next test shows.
    inflates_big.uncompressed_size = ZipFileIndex::kMaxEntrySize;
    ZipFileIndex index(Archive(inflates_big.Bytes() + huge.Bytes()).c_str(), 0);
    ASSERT_TRUE(index.Load());
    // Both headers are listed, since the bound applies when an entry is read and not during the
    // walk. The huge entry comes last because the walk cannot go on behind it.
    EXPECT_EQ(index.GetEntryCount(), 2);
    EXPECT_EQ(Read(index, "huge"), "<null>");
    EXPECT_EQ(Read(index, "bomb"), "<null>");
}

TEST_F(ZipFileIndexTest, DamagedOrLyingEntriesGiveNull) {
    LocalEntry cut = Stored("cut", "0123456789");
    cut.compressed_size = cut.uncompressed_size = 1000;  // more than the file holds
    LocalEntry corrupt = Deflated("corrupt", RandomText(1000));
    corrupt.data[corrupt.data.size() / 2] ^= 0x55;
    corrupt.data[3] ^= 0x21;
    LocalEntry larger = Deflated("larger", RandomText(1000));
    // One byte less than the 1000 that come out.
    larger.uncompressed_size = 999;  // the real contents do not fit
    LocalEntry smaller = Deflated("smaller", "abc");
    // ZipArchive, by contrast, reports a read failure when the stated size is too large.
    smaller.uncompressed_size = 100;  // what was produced is what counts
    // The cut entry has to be last: its claimed 1000 bytes would carry the walk past any entry
    // behind it.
    ZipFileIndex index(
        Archive(corrupt.Bytes() + larger.Bytes() + smaller.Bytes() + cut.Bytes()).c_str(), 0);
    ASSERT_TRUE(index.Load());
    EXPECT_EQ(Read(index, "cut"), "<null>");
    EXPECT_EQ(Read(index, "corrupt"), "<null>");
    EXPECT_EQ(Read(index, "larger"), "<null>");
    EXPECT_EQ(Read(index, "smaller"), "abc");
}

TEST_F(ZipFileIndexTest, RewrittenArchiveIsReadAgain) {
    const std::string path = Archive(Stored("en.json", "old").Bytes());
    // Times are set by hand because two quick writes could otherwise carry the same one and the
    // rewrite would go unnoticed.
    SetModificationTime(path, 1000000);
    ZipFileIndex index(path.c_str(), 0);
    ASSERT_TRUE(index.Load());
    EXPECT_EQ(Read(index, "fr.json"), "<null>");

    Put(path, Stored("fr.json", "nouveau").Bytes() + Stored("en.json", "new").Bytes());
    SetModificationTime(path, 2000000);
    // There is no second Load call: the read itself notices the new time and walks the file again.
    // The entry en.json now lies behind fr.json, so its old offset would be wrong.
    EXPECT_EQ(Read(index, "fr.json"), "nouveau");
    EXPECT_EQ(Read(index, "en.json"), "new");
    EXPECT_EQ(index.GetEntryCount(), 2);

    // A rewrite that cannot be walked gives null.
    LocalEntry encrypted = Stored("en.json", "x");
    encrypted.flags = 1;
    Put(path, encrypted.Bytes());
    SetModificationTime(path, 3000000);
    // The old list must not be used once the new walk has failed.
    EXPECT_EQ(Read(index, "en.json"), "<null>");
}

TEST_F(ZipFileIndexTest, MissingArchive) {
    ZipFileIndex index((dir_ + "/none.zip").c_str(), 0);
    EXPECT_FALSE(index.Load());
    EXPECT_EQ(Read(index, "x"), "<null>");
    // A folder exists but cannot be read as an archive.
    ZipFileIndex folder(dir_.c_str(), 0);
    EXPECT_FALSE(folder.Load());
}

TEST_F(ZipFileIndexTest, EveryTruncationIsHandled) {
    const std::string whole =
        Stored("a", "first").Bytes() + Deflated("b", RandomText(500)).Bytes() + kCentralDirectory;
    for (size_t n = 0; n <= whole.size(); ++n) {
        ZipFileIndex index(Archive(whole.substr(0, n)).c_str(), 0);
        // The result is ignored because it depends on where the cut falls: within a name the walk
        // fails, while elsewhere it may simply end. In both cases a read must give the full
        // contents or null, never a part.
        index.Load();
        const std::string a = Read(index, "a");
        EXPECT_TRUE(a == "first" || a == "<null>") << n;
        const std::string b = Read(index, "b");
        EXPECT_TRUE(b == RandomText(500) || b == "<null>") << n;
    }
}
