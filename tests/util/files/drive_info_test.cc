/*
 * Checks which drive a path belongs to, how large and how full it is, and what kind of disk it is.
 * Most tests replace the system calls with fakes whose answers are static values, set by the
 * fixture before each test and changed inside it; the path itself is still looked up on the real
 * file system. One test asks the live system instead. Cloud locations have no device, so their
 * roots are given numbers of their own, which must be unique even when many threads ask at once.
 */
#include "sync/util/files/drive_info.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

// Drive measurements fed from the test instead of the kernel.
struct FakeDrive {
    static int64_t type;
    static int statfs_error;
    static int removable;
    static int rotational;
    static uint64_t blocks, free_blocks, available, block_size;

    static int Statfs(const char*, struct statfs* out) {
        // Fails the way the real call does, with -1 and the reason in errno.
        if (statfs_error != 0) {
            errno = statfs_error;
            return -1;
        }
        // Fields the test doesn't set become 0 rather than whatever the caller's memory held.
        memset(out, 0, sizeof *out);
        out->f_type = type;
        out->f_blocks = blocks;
        out->f_bfree = free_blocks;
        out->f_bavail = available;
        out->f_bsize = static_cast<long>(block_size);
        return 0;
    }
    static int Flag(unsigned, unsigned, const char* name) {
        // Any name other than removable gets the rotational answer. The tests use -1 for a flag
        // that can't be read, 0 for no and 1 for yes.
        return strcmp(name, "removable") == 0 ? removable : rotational;
    }
};
int64_t FakeDrive::type = EXT4_SUPER_MAGIC;
int FakeDrive::statfs_error = 0;
int FakeDrive::removable = 0;
int FakeDrive::rotational = 1;
uint64_t FakeDrive::blocks = 1000, FakeDrive::free_blocks = 300, FakeDrive::available = 200,
         FakeDrive::block_size = 4096;

// The empty last entry means that there is no whole-disk lookup, in which case the volume itself
// stands for the drive.
const DriveSystemCalls kFakeCalls = {FakeDrive::Statfs, FakeDrive::Flag, nullptr};

class DriveInfoTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // Static answers keep the changes of the previous test, so each one is reset before the
        // fakes are put in place.
        FakeDrive::type = EXT4_SUPER_MAGIC;
        FakeDrive::statfs_error = 0;
        FakeDrive::removable = 0;
        FakeDrive::rotational = 1;
        FakeDrive::blocks = 1000;
        FakeDrive::free_blocks = 300;
        FakeDrive::available = 200;
        FakeDrive::block_size = 4096;
        SetDriveSystemCallsForTesting(&kFakeCalls);
    }
    void TearDown() override {
        // Brings back the real calls, which the live test without this fixture depends on.
        SetDriveSystemCallsForTesting(nullptr);
        TempFolderTest::TearDown();
    }
};

TEST_F(DriveInfoTest, CapacityLeavesOutTheReservedBlocks) {
    DriveInfo info = GetDriveInfo(dir_);
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(info.id, static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(info.volume_id, info.id);
    // Blocks that are free but not available are reserved: 300 less 200 is 100. They are taken off
    // the capacity, leaving 900 blocks of 4096 bytes, and the free space is the 200 available
    // ones.
    EXPECT_EQ(info.capacity, (1000u - 100u) * 4096u);
    EXPECT_EQ(info.free_space, 200u * 4096u);
    EXPECT_EQ(info.kind, DISK_KIND_OTHER);
    EXPECT_EQ(info.path, dir_);
    EXPECT_EQ(GetFreeDiskSpace(dir_), 200u * 4096u);

    // More available than free (no reserve): the whole volume counts.
    FakeDrive::available = 400;
    EXPECT_EQ(GetDriveInfo(dir_).capacity, 1000u * 4096u);
}

// A partition's drive is its whole disk: two volumes on one disk share it.
struct FakeDisk {
    static unsigned asked_major, asked_minor;
    static int answer;
    static int WholeDisk(unsigned major_number, unsigned minor_number, unsigned* disk_major,
                         unsigned* disk_minor) {
        // Records the numbers asked for, so the test can see that the volume's own device was
        // passed on. The disk numbers are written even when the answer is a failure, so the code
        // under test must go by the return value.
        asked_major = major_number;
        asked_minor = minor_number;
        *disk_major = 8;
        *disk_minor = 16;
        return answer;
    }
};
unsigned FakeDisk::asked_major = 0, FakeDisk::asked_minor = 0;
int FakeDisk::answer = 0;

TEST_F(DriveInfoTest, ThePoolsDriveIsTheWholeDiskWhenThereIsOne) {
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    // Without a lookup the volume is the drive.
    DriveInfo info = GetDriveInfo(dir_);
    EXPECT_EQ(info.disk_id, static_cast<uint64_t>(st.st_dev));

    const DriveSystemCalls with_disk = {FakeDrive::Statfs, FakeDrive::Flag, FakeDisk::WholeDisk};
    SetDriveSystemCallsForTesting(&with_disk);
    // An answer of 0 means that the disk was found; its two numbers are then joined into one
    // device number, here 8 and 16.
    FakeDisk::answer = 0;
    info = GetDriveInfo(dir_);
    EXPECT_EQ(FakeDisk::asked_major, major(st.st_dev));
    EXPECT_EQ(FakeDisk::asked_minor, minor(st.st_dev));
    EXPECT_EQ(info.disk_id, static_cast<uint64_t>(makedev(8, 16)));
    // The volume keeps its own number: free space is a volume's.
    EXPECT_EQ(info.id, static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(info.volume_id, info.id);

    // No block device behind the volume (tmpfs, overlay): the volume.
    FakeDisk::answer = -1;
    // The fake still wrote 8 and 16, but the failure makes the drive fall back to the volume.
    EXPECT_EQ(GetDriveInfo(dir_).disk_id, static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(GetDriveInfo(dir_ + "/missing").disk_id, DriveInfo::kNoDrive);
}

TEST(DriveInfoLiveTest, TheLiveWholeDiskOfAVolume) {
    // Whatever this machine's disks are, the drive is a whole disk the system
    // lists, or the volume itself.
    DriveInfo root = GetDriveInfo("/");
    ASSERT_NE(root.disk_id, DriveInfo::kNoDrive);
    const dev_t disk = static_cast<dev_t>(root.disk_id);
    // When both numbers are equal, the volume stands for itself and there is nothing more to
    // check.
    if (root.disk_id != root.volume_id) {
        // The kernel gives a partition's entry a file named partition, and a whole disk has none,
        // so access is expected to fail.
        const std::string listed = "/sys/dev/block/" + std::to_string(major(disk)) + ":" +
                                   std::to_string(minor(disk)) + "/partition";
        EXPECT_NE(access(listed.c_str(), F_OK), 0);  // a whole disk, no partition
    }
}

TEST_F(DriveInfoTest, TwoPathsOnOneVolumeShareTheDrive) {
    Put(dir_ + "/f", "x");
    // A file and the folder that holds it lie on the same device, so both lead to one drive.
    EXPECT_EQ(GetDriveInfo(dir_).id, GetDriveInfo(dir_ + "/f").id);
}

TEST_F(DriveInfoTest, MissingPathsAndFailedMeasurements) {
    DriveInfo missing = GetDriveInfo(dir_ + "/missing");
    EXPECT_EQ(missing.id, DriveInfo::kNoDrive);
    EXPECT_EQ(missing.volume_id, DriveInfo::kNoDrive);
    EXPECT_EQ(missing.capacity, 0u);
    EXPECT_EQ(missing.kind, DISK_KIND_UNKNOWN);
    EXPECT_EQ(GetDriveInfo("").id, DriveInfo::kNoDrive);

    // statfs alone fails: the drive is known, its sizes are not.
    FakeDrive::statfs_error = EIO;
    DriveInfo unmeasured = GetDriveInfo(dir_);
    // The device number comes from looking up the path, not from statfs, so it survives the
    // failure.
    EXPECT_NE(unmeasured.id, DriveInfo::kNoDrive);
    EXPECT_EQ(unmeasured.capacity, 0u);
    EXPECT_EQ(unmeasured.free_space, 0u);
    EXPECT_EQ(GetDiskKind(dir_), DISK_KIND_UNKNOWN);
    // The two ways of asking report a failure differently: the drive record holds 0 bytes, while
    // this function returns the largest 64-bit value. Unless it is checked first, that value looks
    // like endless space.
    EXPECT_EQ(GetFreeDiskSpace(dir_), ~0ULL);
}

TEST_F(DriveInfoTest, DiskKindTable) {
    // The rows fix the order of the rules. The file system type comes first, so CIFS is a network
    // drive although its removable flag is set. Removable then wins over rotational, and a
    // rotational flag of 0 means solid state. Flags that can't be read, given as -1, end in the
    // general kind.
    struct Case {
        const char* label;
        int64_t type;
        int removable;
        int rotational;
        int32_t kind;
    } cases[] = {
        {"NFS", NFS_SUPER_MAGIC, 0, 1, DISK_KIND_NETWORK},
        {"CIFS", 0xFF534D42, 1, 0, DISK_KIND_NETWORK},
        {"SMB", SMB_SUPER_MAGIC, -1, -1, DISK_KIND_NETWORK},
        {"SMB2", 0xFE534D42, -1, -1, DISK_KIND_NETWORK},
        {"FUSE", 0x65735546, 0, 0, DISK_KIND_NETWORK},
        {"removable stick", EXT4_SUPER_MAGIC, 1, 1, DISK_KIND_REMOVABLE},
        {"solid-state disk", EXT4_SUPER_MAGIC, 0, 0, DISK_KIND_SOLID_STATE},
        {"rotating disk", EXT4_SUPER_MAGIC, 0, 1, DISK_KIND_OTHER},
        {"no block device", TMPFS_MAGIC, -1, -1, DISK_KIND_OTHER},
    };
    for (const Case& c : cases) {
        FakeDrive::type = c.type;
        FakeDrive::removable = c.removable;
        FakeDrive::rotational = c.rotational;
        EXPECT_EQ(GetDiskKind(dir_), c.kind) << c.label;
        EXPECT_EQ(GetDriveInfo(dir_).kind, c.kind) << c.label;
    }
    EXPECT_EQ(GetDiskKind(dir_ + "/missing"), DISK_KIND_UNKNOWN);
}

TEST_F(DriveInfoTest, FreeSpaceOfAPathNotMadeYet) {
    FakeDrive::available = 7;
    // None of the three folders exists, so the answer comes from the nearest one that does: 7
    // blocks of 4096 bytes, 28672 in all.
    EXPECT_EQ(GetFreeSpaceForPath(dir_ + "/not/yet/made"), 7u * 4096u);
    // A cloud store has no measured size and reports the largest signed 64-bit value, which keeps
    // comparisons with needed space simple.
    EXPECT_EQ(GetFreeSpaceForPath("cloud:/s3/acct/bucket/x"), (1ULL << 63) - 1);
}

TEST(CloudDriveTest, OneNumberPerCloudRootFromAnyThread) {
    // The first two locations differ only below the container and share a number. The third is a
    // new root and gets the next one, which holds only if no other new root is met in between.
    const DriveInfo first = GetDriveInfo("cloud:/s3/acct/drive-test-bucket/a");
    const DriveInfo again = GetDriveInfo("cloud:/s3/acct/drive-test-bucket/b/c");
    const DriveInfo other = GetDriveInfo("cloud:/s3/acct/drive-test-other");
    EXPECT_EQ(first.id, again.id);
    EXPECT_EQ(other.id, first.id + 1);
    EXPECT_EQ(first.kind, DISK_KIND_NETWORK);
    EXPECT_EQ(first.capacity, (1ULL << 63) - 1);
    EXPECT_EQ(first.free_space, (1ULL << 63) - 1);
    EXPECT_EQ(first.volume_id, DriveInfo::kNoDrive);
    EXPECT_EQ(first.disk_id, first.id);

    // New roots met by many threads at once each get one number.
    std::vector<uint64_t> ids(64);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([i, &ids] {
            // Threads 0, 8, 16 and so on ask for the same root at about the same time, giving
            // eight threads for each of eight roots.
            ids[i] = GetDriveInfo("cloud:/gs/acct/racing-" + std::to_string(i % 8) + "/x").id;
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<uint64_t> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), 8u);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i % 8]);
    // Eight different numbers with a spread of 7 are consecutive, so a thread that lost the race
    // did not use up a number.
    EXPECT_EQ(*distinct.rbegin() - *distinct.begin(), 7u);
}

}  // namespace
