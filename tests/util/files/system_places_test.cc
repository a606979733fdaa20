/*
 * Checks the functions that recognise places in the file system belonging to the system. One names
 * a kernel or device file system, one tells whether a path is a folder the whole system shares,
 * and DescribeSystemPlace gives a reason in words. An empty answer means that nothing speaks
 * against the path. Links are followed, and paths that don't exist yet are accepted as well.
 */
#include "sync/util/files/system_places.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

class SystemPlacesTest : public TempFolderTest {};

TEST_F(SystemPlacesTest, KernelAndDeviceFileSystemsAreNamedWhereverThePathLeads) {
    // The link lies in an ordinary folder but leads into /proc, so judging by the text of the path
    // would give the wrong answer.
    ASSERT_EQ(symlink("/proc/self", (dir_ + "/to-proc").c_str()), 0);
    struct Case {
        std::string path;
        std::string what;
    };
    const std::vector<Case> cases = {
        {"/proc", "the kernel's proc file system"},
        {"/proc/self/fd", "the kernel's proc file system"},
        // Judged where it would be made.
        {"/proc/not-there/below", "the kernel's proc file system"},
        {"/sys/kernel", "the kernel's sysfs file system"},
        {"/dev", "the devices' file system"},
        {"/dev/null", "the devices' file system"},
        // Through a link: where it leads counts.
        {dir_ + "/to-proc/new", "the kernel's proc file system"},
        {dir_, ""},
        {dir_ + "/missing/deeper", ""},
        {"/", ""},
        {"relative/path", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(DescribeKernelFileSystem(c.path), c.what) << c.path;

    // A file system of its own mounted below /dev is no device's.
    struct stat dev {};
    struct stat shm {};
    // Differing device numbers show that /dev/shm is a mount of its own. Where it is not, it
    // belongs to the file system of /dev and the check doesn't apply.
    if (stat("/dev", &dev) == 0 && stat("/dev/shm", &shm) == 0 && dev.st_dev != shm.st_dev) {
        EXPECT_EQ(DescribeKernelFileSystem("/dev/shm"), "");
    }
}

TEST_F(SystemPlacesTest, TheRootAndTheSharedSystemFoldersAreNamedButNotWhatLiesInThem) {
    ASSERT_EQ(symlink("/etc", (dir_ + "/etc-link").c_str()), 0);
    ASSERT_EQ(mkdir((dir_ + "/own").c_str(), 0700), 0);
    struct Case {
        std::string path;
        bool shared;
    };
    // Only the folder itself counts, however it is spelled: with a trailing slash or through a
    // link to /etc. A path below /usr that doesn't exist is not shared, although its nearest
    // existing parent may be.
    const std::vector<Case> cases = {
        {"/", true},
        {"/usr", true},
        {"/usr/", true},
        {"/var/lib", true},
        {"/etc", true},
        {"/bin", true},
        {"/tmp", true},
        {dir_ + "/etc-link", true},
        {dir_, false},
        {dir_ + "/own", false},
        {dir_ + "/not-made-yet", false},
        {"/usr/share/not-a-folder-here", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSharedSystemFolder(c.path), c.shared) << c.path;
}

// One reason for each kind of place, the storage folder's and a synced
// folder's alike.
TEST_F(SystemPlacesTest, ASystemPlaceIsDescribedWithItsReason) {
    const std::string shared = "it is a folder the whole system shares";
    struct Case {
        std::string path;
        std::string why;
    };
    // The root has a reason of its own, ahead of the one for shared folders. The kernel's places
    // are reported with everything below them, while /root is named but a folder to be made inside
    // it is not.
    const std::vector<Case> cases = {
        {"/", "it is the root of the file system"},
        {"/etc", shared},
        {"/usr/share", shared},
        {"/var/lib", shared},
        {"/root", shared},
        {"/proc", "it lies on the kernel's proc file system"},
        {"/sys/kernel", "it lies on the kernel's sysfs file system"},
        {dir_, ""},
        {dir_ + "/not-made-yet", ""},
        {"/root/own-folder-not-made", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(DescribeSystemPlace(c.path), c.why) << c.path;
}

}  // namespace
