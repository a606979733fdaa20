// The description of a file on disk and the comparison that decides whether
// the disk still shows what an entry expects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"
#include "tests/support/temp_folder.h"

namespace {

using PVInfo = SyncFileEntry::PVInfo;

// Describes a plain file. A ctime of -1 means unknown and takes creation times out of the
// comparison.
PVInfo File(int64_t size, int64_t mtime, int64_t ctime, bool write_times) {
    PVInfo pvi(kEntryFile, size, mtime);
    pvi.ctime = ctime;
    pvi.write_times = write_times;
    return pvi;
}

// Mode 0 wants the times within the tolerance on either side. Where the modes differ, the
// write_times flag of the expected side decides. Each row runs twice, once for modification and
// once for creation times, as both follow one rule.
TEST(PVInfoTest, TimeModesAndToleranceDecideAMatch) {
    // Expected mtime 1000 against observed ones, tolerance 2.
    const struct {
        // With the flag set, mode 1 also accepts any later time, and mode 2 behaves like mode 0.
        // Without it, mode 1 accepts everything, and mode 2 accepts any earlier time but nothing
        // past the tolerance: 1002 passes and 1003 does not. Mode 3 accepts everything, and 7
        // gives the same results as 0 here.
        int mode;
        bool writeTimes;
        int64_t observed;
        bool matches;
    } cases[] = {
        {0, true, 1002, true},  {0, true, 1003, false},  {0, true, 998, true},
        {0, true, 997, false},  {0, false, 997, false},  {1, true, 5000, true},
        {1, true, 998, true},   {1, true, 997, false},   {1, false, 1, true},
        {2, true, 1003, false}, {2, true, 997, false},   {2, true, 1002, true},
        {2, false, 1, true},    {2, false, 1002, true},  {2, false, 1003, false},
        {3, true, 1, true},     {3, false, 99999, true}, {7, true, 1003, false},
        {7, true, 1001, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << c.mode << " w " << c.writeTimes << " b " << c.observed);
        const PVInfo expected = File(5, 1000, -1, c.writeTimes);
        // The observed side keeps the flag set in every row, so the outcome follows the flag of
        // the expected side.
        const PVInfo observed = File(5, c.observed, -1, true);
        // The arguments after the observed side are the tolerance, the mode for mtime and the mode
        // for ctime.
        EXPECT_EQ(expected.Matches(observed, 2, c.mode, 0), c.matches);
        // The same rule serves creation times when both are known.
        const PVInfo expectedC = File(5, 1000, 1000, c.writeTimes);
        // The mtimes are equal here and compared with mode 0, so only the creation time can change
        // the result.
        const PVInfo observedC = File(5, 1000, c.observed, true);
        EXPECT_EQ(expectedC.Matches(observedC, 2, 0, c.mode), c.matches);
    }
}

TEST(PVInfoTest, EachTypeComparesItsOwnFields) {
    FileHash one;
    one.Assign(ByteVector(20, 1));
    FileHash two;
    two.Assign(ByteVector(20, 2));
    // The mtime is 1000 for all descriptions, so a mismatch in the table comes from another field.
    auto make = [](int32_t type, int64_t size, const FileHash& hash, const std::string& etag,
                   bool local, int64_t ctime) {
        PVInfo pvi(type, size, 1000);
        pvi.hash = hash;
        pvi.etag = etag;
        pvi.etag_local = local;
        pvi.ctime = ctime;
        return pvi;
    };
    // Etags count only when both sides are local. Hashes count for streams and links but not for
    // files or folders. Folder creation times 10 and 50 are farther apart than the tolerance of 2,
    // while -1 on one side skips that check. Type 9 does not even match itself, though two empty
    // descriptions do.
    const struct {
        const char* name;
        PVInfo expected;
        PVInfo observed;
        bool matches;
    } cases[] = {
        {"different types", make(kEntryFile, 5, one, "", true, -1),
         make(kEntryEmptyFile, 5, one, "", true, -1), false},
        {"nothing described", PVInfo(), PVInfo(), true},
        {"file size differs", make(kEntryFile, 5, one, "", true, -1),
         make(kEntryFile, 6, one, "", true, -1), false},
        {"file etags differ, both local", make(kEntryFile, 5, one, "x", true, -1),
         make(kEntryFile, 5, one, "y", true, -1), false},
        {"file etags differ, one not local", make(kEntryFile, 5, one, "x", false, -1),
         make(kEntryFile, 5, one, "y", true, -1), true},
        {"file hash is not compared", make(kEntryFile, 5, one, "", true, -1),
         make(kEntryFile, 5, two, "", true, -1), true},
        {"folder ctime unknown on one side", make(kEntryFolder, 0, one, "", true, -1),
         make(kEntryFolder, 0, two, "", true, 50), true},
        {"folder ctime far apart", make(kEntryFolder, 0, one, "", true, 10),
         make(kEntryFolder, 0, one, "", true, 50), false},
        {"stream hash differs", make(kEntryStream, 5, one, "", true, -1),
         make(kEntryStream, 5, two, "", true, -1), false},
        {"stream size differs", make(kEntryStream, 5, one, "", true, -1),
         make(kEntryStream, 6, one, "", true, -1), false},
        {"stream same", make(kEntryStream, 5, one, "", true, -1),
         make(kEntryStream, 5, one, "", true, -1), true},
        {"link target differs", make(kEntrySymlink, 0, one, "", true, -1),
         make(kEntrySymlink, 0, two, "", true, -1), false},
        {"unknown type", make(9, 0, one, "", true, -1), make(9, 0, one, "", true, -1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected.Matches(c.observed, 2, 0, 0), c.matches);
    }
}

TEST(PVInfoTest, AclsMustAgreeWhereValid) {
    PVInfo a(kEntryFolder, 0, 1000);
    PVInfo b(kEntryFolder, 0, 1000);
    a.acls.emplace(0, std::make_unique<FSAclPosix>(1, 2, 0644, "u", "g", 1));
    // Checked in both directions, so that a record present on only one side is noticed whichever
    // side has it.
    EXPECT_FALSE(a.Matches(b, 0, 0, 0));
    EXPECT_FALSE(b.Matches(a, 0, 0, 0));
    b.acls.emplace(0, std::make_unique<FSAclPosix>(1, 2, 0644, "u", "g", 1));
    EXPECT_TRUE(a.Matches(b, 0, 0, 0));
    b.acls[0] = std::make_unique<FSAclPosix>(1, 2, 0600, "u", "g", 1);
    EXPECT_FALSE(a.Matches(b, 0, 0, 0));
    // A record that cannot be applied here is not compared.
    b.acls[0] = std::make_unique<FSAclPosix>(1, 2, 0600, "u", "g", 0);
    // The permissions still differ, 0644 against 0600, but with the last argument 0 on both sides
    // the difference no longer counts.
    a.acls[0] = std::make_unique<FSAclPosix>(1, 2, 0644, "u", "g", 0);
    EXPECT_TRUE(a.Matches(b, 0, 0, 0));
}

TEST(PVInfoTest, TextShowsWhatIsKnown) {
    EXPECT_EQ(PVInfo().ToTString(), "pvi[NULL]");
    PVInfo file(kEntryFile, 5, 1000);
    const std::string plain = file.ToTString();
    // Only the start is compared, because what follows "mt:" is a formatted time.
    EXPECT_EQ(plain.rfind("pvi[type:1 s:5 mt:", 0), 0u) << plain;
    EXPECT_EQ(plain.find(" ct:"), std::string::npos);
    file.ctime = 900;
    const std::string withCTime = file.ToTString();
    // The closing bracket is cut off first, since a known ctime is added before it and the text up
    // to there must stay the same.
    EXPECT_EQ(withCTime.rfind(plain.substr(0, plain.size() - 1), 0), 0u) << withCTime;
    EXPECT_NE(withCTime.find(" ct:"), std::string::npos);
    EXPECT_EQ(withCTime.find(" h:"), std::string::npos);
    EXPECT_EQ(withCTime.find(" acls:"), std::string::npos);
    EXPECT_EQ(withCTime.find(" etag:"), std::string::npos);
    EXPECT_EQ(withCTime.back(), ']');
    file.etag = "tag";
    file.etag_local = true;
    EXPECT_NE(file.ToTString().find(" etag:tag]"), std::string::npos);
}

// A file needs a size and an mtime. What fails is reset to type 0 and size -1, so it reads as
// nothing described and not as a file with odd values.
TEST(PVInfoTest, ValidationResetsHalfFilledDescriptions) {
    PVInfo file(kEntryFile, 10, -1);
    EXPECT_FALSE(file.Validate(false));
    EXPECT_EQ(file.type, 0);
    EXPECT_EQ(file.size, -1);

    PVInfo stream(kEntryFile, 10, -1);
    stream.hash.Assign(ByteVector(20, 4));
    // Having a hash but no mtime turns the file into a stream when the argument is true.
    EXPECT_TRUE(stream.Validate(true));
    EXPECT_EQ(stream.type, kEntryStream);

    PVInfo sizeless(kEntryFile, -1, -1);
    sizeless.hash.Assign(ByteVector(20, 4));
    sizeless.write_times = false;
    // A hash does not make up for a missing size. The reset leaves write_times as it was, so the
    // caller's setting is not lost.
    EXPECT_FALSE(sizeless.Validate(true));
    EXPECT_EQ(sizeless.type, 0);
    EXPECT_FALSE(sizeless.write_times);

    PVInfo folder(kEntryFolder, -1, -1);
    // A folder is complete without size or mtime.
    EXPECT_TRUE(folder.Validate(false));
}

// The description is what the disk should show for the entry, so it depends on the download
// selection and on a stored description as well as on the entry's own fields.
TEST(PVInfoTest, EntryDescriptionFollowsTheEntryAndItsDownload) {
    std::shared_ptr<FolderKey> key = entrytest::KeyOf(SyncSecret::GenerateA());
    SyncFileEntry entry(*key, PathVector(std::vector<std::string>{"l"}, '/'), "/r", kEntrySymlink);
    entry.SetLinkContent("target");
    entry.SetMTime(50);
    entry.SetRMTime(60);
    entry.SetFlag(SyncFileEntry::kExistsOnDisk, true);
    PVInfo described(entry, *key, false);
    EXPECT_EQ(described.type, kEntrySymlink);
    // The time set by SetRMTime wins over the entry's mtime of 50.
    EXPECT_EQ(described.mtime, 60);
    // A link has no content to hash, so its target text is hashed. That lets links be compared
    // through the same field as streams.
    EXPECT_EQ(described.hash.ToByteVector(), entrytest::Sha1("target"));
    EXPECT_TRUE(described.etag_local);
    // Not downloaded: nothing is expected on disk, unless only fields are asked.
    entry.SetFlag(SyncFileEntry::kSelectedForDl, false);
    EXPECT_EQ(PVInfo(entry, *key, false).type, 0);
    // The last argument true asks for the entry's own fields and ignores both the download flag
    // and a stored description.
    EXPECT_EQ(PVInfo(entry, *key, true).type, kEntrySymlink);
    // A stored description stands for itself.
    entry.SetPVInfo(PVInfo(kEntryFile, 3, 7));
    // The stored description is used although the entry is still not selected for download, so it
    // is looked at before that flag.
    EXPECT_EQ(PVInfo(entry, *key, false).type, kEntryFile);
    EXPECT_EQ(PVInfo(entry, *key, true).type, kEntrySymlink);
}

class PVInfoDiskTest : public TempFolderTest {
protected:
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
};

TEST_F(PVInfoDiskTest, DiskDescriptionMatchesTheEntryThatWroteIt) {
    const std::string path = Path("f.txt");
    // The stream is a temporary, so the file is closed and its five bytes are written before the
    // next line reads its size.
    std::ofstream(path) << "hello";
    const SyncFileInfo info = SyncFileInfo::Create(path, 0);
    const PVInfo disk(info, 0);
    EXPECT_EQ(disk.type, kEntryFile);
    EXPECT_EQ(disk.size, 5);
    EXPECT_TRUE(disk.write_times);
    EXPECT_TRUE(disk.acls.empty());
    // Uses the time found on disk, so the match below can be asked for with a tolerance of 0.
    PVInfo expected(kEntryFile, 5, info.GetModificationTime());
    EXPECT_TRUE(expected.Matches(disk, 0, 0, 0));
    expected.size = 4;
    EXPECT_FALSE(expected.Matches(disk, 0, 0, 0));

    // The second argument is the acl mode: 0 above gave no records, and 1 gives one for the same
    // file.
    const PVInfo withAcl(info, 1);
    ASSERT_EQ(withAcl.acls.size(), 1u);
    const std::string link = Path("l");
    ASSERT_EQ(symlink("f.txt", link.c_str()), 0);
    // The link itself is described and not the file it points to, so its hash is that of the text
    // "f.txt" and not of "hello".
    const PVInfo linked(SyncFileInfo::Create(link, 0), 0);
    EXPECT_EQ(linked.type, kEntrySymlink);
    EXPECT_EQ(linked.hash.ToByteVector(), entrytest::Sha1("f.txt"));
}

}  // namespace
