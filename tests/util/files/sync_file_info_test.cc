/*
 * Checks SyncFileInfo, a record of one file system item filled by Create and renewed by Refresh,
 * along with its FileID and the routing of cloud locations. Local tests build real items in a
 * temporary folder and compare the record with what the system reports. Copies of a SyncFileInfo
 * share one record, so a refresh or error set through one shows in the others. FileID is tested by
 * itself in its text, dictionary and binary forms. Paths beginning with "cloud:/" go to a back end
 * registered for the store named in the path.
 */
#include "sync/util/files/sync_file_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "sync/util/benc_entity.h"
#include "sync/util/files/cloud_back_end.h"
#include "sync/util/files/directory_iterator.h"
#include "sync/util/sync_serializer.h"
#include "tests/fs/fake_file_info.h"
#include "tests/mocks/fake_back_end.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

using FileID = SyncFileInfo::FileID;
using SyncFileInfoTest = TempFolderTest;

// Links are judged themselves, not followed: "dangling" exists as a symlink although its target
// does not. A fifo exists too but has no entry type, so kEntryNone alone doesn't mean that an item
// is missing; Exists and GetError tell the two apart.
TEST_F(SyncFileInfoTest, EntryTypesAndExistence) {
    Put(dir_ + "/empty", "");
    Put(dir_ + "/one", "1");
    ASSERT_EQ(mkdir((dir_ + "/dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        int32_t type;
        bool exists;
        int error;
    } cases[] = {
        {"empty", kEntryEmptyFile, true, 0},
        {"one", kEntryFile, true, 0},
        {"dir", kEntryFolder, true, 0},
        {"dangling", kEntrySymlink, true, 0},
        {"fifo", kEntryNone, true, 0},
        {"missing", kEntryNone, false, ENOENT},
        {"one/below", kEntryNone, false, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncFileInfo info = SyncFileInfo::Create(dir_ + "/" + c.name);
        EXPECT_EQ(info.GetEntryType(), c.type);
        EXPECT_EQ(info.Exists(), c.exists);
        EXPECT_EQ(info.GetError(), c.error);
        EXPECT_EQ(info.GetFileID().IsValid(), c.exists);
        // A volume id of -1 is reported exactly for the items that don't exist.
        EXPECT_EQ(info.GetVolumeId() == -1, !c.exists);
    }
    SyncFileInfo link = SyncFileInfo::Create(dir_ + "/dangling");
    EXPECT_EQ(link.GetLinkTarget(), dir_ + "/nowhere");
    EXPECT_EQ(SyncFileInfo().GetEntryType(), kEntryNone);
    EXPECT_FALSE(SyncFileInfo().HasPath());
}

TEST_F(SyncFileInfoTest, StatusFieldsOfAFile) {
    const std::string path = dir_ + "/f";
    const time_t before = time(nullptr);
    Put(path, "12345");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // The first entry is the access time and the second the modification time. Distinct values
    // reveal a swap. They are set after the content is written, since writing would move the
    // modification time again.
    const struct timespec times[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    SyncFileInfo info = SyncFileInfo::Create(path);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(info.GetSize(), 5u);
    EXPECT_EQ(info.GetPermissions(), 0640u);
    EXPECT_EQ(info.GetAccessTime(), 1000);
    EXPECT_EQ(info.GetModificationTime(), 2000);
    EXPECT_EQ(info.GetFileID(), FileID(st.st_dev, st.st_ino));
    EXPECT_EQ(info.GetVolumeId(), static_cast<int64_t>(st.st_dev));
    EXPECT_EQ(info.GetOwnerId(), st.st_uid);
    EXPECT_EQ(info.GetGroupId(), st.st_gid);
    // A birth time when the file system keeps one.
    if (info.GetCreationTime() != 0) {
        // The one second of slack allows for file system clocks that run slightly behind time(). A
        // creation time of 0 means that none is known.
        EXPECT_GE(info.GetCreationTime(), before - 1);
    }
    EXPECT_TRUE(info.GetAttributeNames().empty());
    EXPECT_TRUE(info.MakeAclExplicit());
}

TEST_F(SyncFileInfoTest, ExecutableBitsTable) {
    const std::string path = dir_ + "/f";
    Put(path, "x");
    // Any one of the three execute bits is enough, whether or not this user could run the file:
    // 0001 grants it to others only and still counts.
    struct Case {
        mode_t mode;
        bool executable;
    } cases[] = {{0644, false}, {0001, true}, {0100, true}, {0010, true}, {0700, true}};
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        EXPECT_EQ(SyncFileInfo::Create(path).IsExecutable(), c.executable) << std::oct << c.mode;
    }
    EXPECT_FALSE(SyncFileInfo::Create(dir_ + "/missing").IsExecutable());
}

TEST_F(SyncFileInfoTest, FinalPathFlags) {
    const std::string real_dir = dir_ + "/real", linked = dir_ + "/linked";
    ASSERT_EQ(mkdir(real_dir.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real_dir.c_str(), linked.c_str()), 0);
    Put(real_dir + "/item", "x");
    // The temporary folder may itself lie under a link, so its resolved form is needed for the
    // comparison. realpath allocates the result, which the caller frees.
    char* real = realpath(dir_.c_str(), nullptr);
    const std::string resolved = real;
    free(real);

    // Under a linked ancestor the item is found, spelled as the disk has it.
    SyncFileInfo spelled = SyncFileInfo::Create(linked + "/item", SyncFileInfo::kResolveFinalPath);
    EXPECT_EQ(spelled.GetError(), 0);
    EXPECT_TRUE(spelled.IsFile());
    EXPECT_EQ(spelled.GetFinalPath(), resolved + "/real/item");

    // kStoreFinalPath keeps the path as it was given, link included, whereas kResolveFinalPath
    // follows the links. With neither flag the final path stays empty until SetFinalPath is
    // called.
    SyncFileInfo stored = SyncFileInfo::Create(linked + "/item", SyncFileInfo::kStoreFinalPath);
    EXPECT_EQ(stored.GetFinalPath(), linked + "/item");
    SyncFileInfo plain = SyncFileInfo::Create(linked + "/item");
    EXPECT_EQ(plain.GetFinalPath(), "");
    plain.SetFinalPath("x");
    EXPECT_EQ(plain.GetFinalPath(), "x");

    SyncFileInfo missing =
        SyncFileInfo::Create(linked + "/nothing", SyncFileInfo::kResolveFinalPath);
    // Asking for a resolved path must not hide that the item is missing.
    EXPECT_EQ(missing.GetError(), ENOENT);
}

TEST_F(SyncFileInfoTest, RefreshSeesTheItemAsItIsNow) {
    const std::string path = dir_ + "/f";
    SyncFileInfo info = SyncFileInfo::Create(path);
    // Taken while the file is still missing, so that any later change in the copy must have come
    // through the shared record.
    SyncFileInfo copy = info;
    EXPECT_EQ(info.GetError(), ENOENT);
    Put(path, "abc");
    EXPECT_TRUE(info.Refresh());
    EXPECT_EQ(copy.GetError(), 0);  // copies share the record
    EXPECT_EQ(copy.GetEntryType(), kEntryFile);
    unlink(path.c_str());
    EXPECT_FALSE(copy.Refresh());
    // A failed refresh also clears the old values: the size was 3 before and must not linger, even
    // when seen through the other copy.
    EXPECT_EQ(info.GetSize(), 0u);
    EXPECT_FALSE(info.Exists());
    // Existence is derived from the stored error alone. Clearing the error makes the item "exist"
    // again although the file is gone, so callers of SetError decide what Exists answers.
    info.SetError(0);
    EXPECT_TRUE(info.Exists());
}

TEST_F(SyncFileInfoTest, StreamNamesListNonEmptyAttributes) {
    const std::string path = dir_ + "/f";
    Put(path, "x");
    // Some file systems don't support user attributes, which is no failure of the code under test.
    if (setxattr(path.c_str(), "user.color", "blue", 4, 0) != 0) {
        GTEST_SKIP() << "no user attributes here: " << strerror(errno);
    }
    // An attribute without content is set as well and must not appear in the list, which is why
    // one name is expected below.
    ASSERT_EQ(setxattr(path.c_str(), "user.empty", "", 0, 0), 0);
    SyncFileInfo info = SyncFileInfo::Create(path);
    // Create does not read the names. That is a separate step, and the flag tells an unread list
    // from one that was read and found empty.
    EXPECT_FALSE(info.AreStreamNamesRead());
    EXPECT_TRUE(info.ReadStreamNames());
    EXPECT_TRUE(info.AreStreamNamesRead());
    ASSERT_EQ(info.GetStreamNames().size(), 1u);
    // The "user." prefix is dropped from the name, and the size is that of the value: "blue" has 4
    // bytes.
    EXPECT_EQ(info.GetStreamNames().front().name, "color");
    EXPECT_EQ(info.GetStreamNames().front().size, 4u);
    // A copy shares what was read; a new read of the item does not vouch
    // for the names of the former one.
    SyncFileInfo copy = info;
    EXPECT_TRUE(copy.AreStreamNamesRead());
    EXPECT_TRUE(info.Refresh());
    EXPECT_FALSE(info.AreStreamNamesRead());

    Put(dir_ + "/bare", "x");
    SyncFileInfo bare = SyncFileInfo::Create(dir_ + "/bare");
    EXPECT_TRUE(bare.ReadStreamNames());
    EXPECT_TRUE(bare.AreStreamNamesRead());
    EXPECT_TRUE(bare.GetStreamNames().empty());

    SyncFileInfo gone = SyncFileInfo::Create(path);
    unlink(path.c_str());
    // The record was made while the file existed, so the failure is met only now. It is stored as
    // the record's error, and the names stay marked as unread.
    EXPECT_FALSE(gone.ReadStreamNames());
    EXPECT_EQ(gone.GetError(), ENOENT);
    EXPECT_FALSE(gone.AreStreamNamesRead());
}

TEST_F(SyncFileInfoTest, OwnerAndGroupNames) {
    const std::string path = dir_ + "/f";
    Put(path, "x");
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    SyncFileInfo info = SyncFileInfo::Create(path);
    EXPECT_EQ(info.GetOwnerName(), "root");
    EXPECT_EQ(info.GetGroupName(), "root");
    ASSERT_EQ(chown(path.c_str(), 54321, 54321), 0);  // ids without names
    // The record still holds the ids from before the second chown, so it must be read again. An id
    // without a name gives an empty text, not the number.
    info.Refresh();
    EXPECT_EQ(info.GetOwnerName(), "");
    EXPECT_EQ(info.GetGroupName(), "");
}

TEST(FileIdTest, TextOrderAndValidity) {
    EXPECT_EQ(FileID(1, 2).ToString(), "1:2");
    // The 32-bit value -2 is widened with its sign to 64 bits and then printed unsigned: 2^64 - 2
    // is 18446744073709551614.
    EXPECT_EQ(FileID(static_cast<uint64_t>(static_cast<int64_t>(int32_t{-2})), 7).ToString(),
              "18446744073709551614:7");
    // The first number decides and the second only breaks ties, so 1:5 comes before 2:0.
    EXPECT_TRUE(FileID(1, 5) < FileID(2, 0));
    EXPECT_TRUE(FileID(1, 5) < FileID(1, 6));
    EXPECT_FALSE(FileID(1, 6) < FileID(1, 5));
    EXPECT_TRUE(FileID(1, 0) < FileID(~0ULL, 0));  // compared unsigned
    EXPECT_FALSE(FileID().IsValid());
    EXPECT_TRUE(FileID(0, 1).IsValid());
    EXPECT_NE(FileID(1, 2), FileID(1, 3));
}

TEST(FileIdTest, DictionaryFormRoundTripsAndReadsMissingKeysAsZero) {
    SyncSerializer out;
    FileID(~0ULL, 42).Serialize(&out);
    const std::string written(reinterpret_cast<const char*>(out.Data()), out.Length());
    // The numbers are written as signed, so ~0 becomes -1 and has to turn back into ~0 when read.
    // The 7 and 6 are the lengths of the key names.
    EXPECT_EQ(written, "d7:id_highi-1e6:id_lowi42ee");
    BencodedDict dict(ByteVector(written.data(), written.size()));
    ASSERT_TRUE(dict.IsDict());
    EXPECT_EQ(FileID(dict), FileID(~0ULL, 42));
    const std::string partial = "d6:id_lowi9ee";
    EXPECT_EQ(FileID(BencodedDict(ByteVector(partial.data(), partial.size()))), FileID(0, 9));
}

TEST(FileIdTest, BinaryFormAndWrongLengths) {
    ByteVector bytes;
    FileID(0x0102030405060708ULL, 0x1112131415161718ULL).AppendBytes(&bytes);
    // Sixteen bytes: the first number and then the second, each with its lowest byte first.
    const uint8_t expected[16] = {8,    7,    6,    5,    4,    3,    2,    1,
                                  0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
    EXPECT_EQ(bytes, ByteVector(expected, 16));
    EXPECT_EQ(FileID(bytes), FileID(0x0102030405060708ULL, 0x1112131415161718ULL));
    EXPECT_EQ(FileID(std::vector<uint64_t>{3, 4}), FileID(3, 4));
    // Wrong lengths are caller errors and give the empty id.
    ExpectSoftAssert wrong_length("sync/util/files/sync_file_info.cc");
    EXPECT_EQ(FileID(ByteVector(expected, 15)), FileID());
    EXPECT_EQ(FileID(ByteVector()), FileID());
    EXPECT_EQ(FileID(std::vector<uint64_t>{3, 4, 5}), FileID());
    EXPECT_EQ(FileID(std::vector<uint64_t>{}), FileID());
    // One soft assertion for each of the four wrong lengths: 15 bytes, no bytes, three numbers and
    // no numbers.
    EXPECT_EQ(wrong_length.count(), 4);
}

TEST(CloudRoutingTest, LocationsGoToTheirStoreOrAreNotAvailable) {
    // A cloud store that answers every path with a fixed size.
    auto back_end = std::make_shared<FakeBackEnd>();
    back_end->file_info = [](const std::string& path) {
        auto info = std::make_shared<FakeFileInfo>(77, 0);
        info->path = path;
        return info;
    };
    RegisterCloudBackEnd("s3", back_end);
    // The first part after "cloud:/" picks the store, here "s3". The back end receives the full
    // location, as the path it copied into its answer shows.
    SyncFileInfo routed = SyncFileInfo::Create("cloud:/s3/acct/bucket/file");
    EXPECT_EQ(routed.GetSize(), 77u);
    EXPECT_EQ(routed.GetEntryType(), kEntryFile);
    EXPECT_EQ(routed.GetPath(), "cloud:/s3/acct/bucket/file");

    // No back end is registered for either store, and that is reported as ENOTSUP, not as a
    // missing file.
    for (const char* path : {"cloud:/gs/acct/bucket/file", "cloud:/ftp/acct/bucket/file"}) {
        SyncFileInfo unavailable = SyncFileInfo::Create(path);
        EXPECT_EQ(unavailable.GetError(), ENOTSUP) << path;
        EXPECT_EQ(unavailable.GetEntryType(), kEntryNone) << path;
    }
    // Registering a null back end removes the store. The registry outlives this test, so this also
    // keeps the fake from reaching later ones.
    RegisterCloudBackEnd("s3", nullptr);
    EXPECT_EQ(SyncFileInfo::Create("cloud:/s3/acct/bucket/file").GetError(), ENOTSUP);
}

}  // namespace
