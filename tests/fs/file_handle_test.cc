/*
 * Runs file, folder, link and stream handles against real items in a temporary folder and compares
 * results, error codes and what is left on disk. The base fixture looks at modes and attributes
 * through direct system calls, so its checks don't depend on the handles being tested. The second
 * fixture adds a registered folder root with links that point out of it; its tests pass paths
 * through those links and then confirm that the outside folder is unchanged. Confinement lasts as
 * long as the registration object, so that fixture creates it last and releases it first.
 */
#include "sync/fs/handles/file_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/handles/entry_location.h"
#include "sync/fs/handles/stream_handle.h"
#include "sync/util/files/disk_stats.h"
#include "sync/util/files/file_io.h"
#include "tests/fs/log_lines.h"
#include "tests/support/temp_folder.h"

namespace file_handle_test {
namespace {

class FileHandleTest : public TempFolderTest {
protected:
    // Uses lstat, so a dangling link counts as existing. The link tests need this, because their
    // targets are not there.
    static bool Exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    // New files lose the permission mask's bits and then the process umask's.
    static mode_t Expected(mode_t permissions) {
        // The umask can only be read by setting it, so it is put back at once. It belongs to the
        // whole process: a file made by another thread in between would miss it. With a process
        // umask of 022 and an empty permission mask, 0666 becomes 0644.
        mode_t process = umask(0);
        umask(process);
        return permissions & ~GetPermissionMask() & ~process;
    }
    static mode_t ModeOf(const std::string& path) {
        // Zeroed first, so a missing path yields mode 0 instead of leftover stack bytes.
        struct stat st {};
        lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
    static std::string Attribute(const std::string& path, const std::string& name) {
        char value[256];
        ssize_t n = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        return n < 0 ? std::string("<none>") : std::string(value, static_cast<size_t>(n));
    }
    static void SetAttribute(const std::string& path, const std::string& name,
                             const std::string& value) {
        // Flags of 0 create the attribute or replace it. A failed ASSERT leaves only this helper,
        // so the calling test goes on, marked as failed.
        ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0);
    }
};

// Each row starts from a missing file or from "abcdef", and the contents after writing "XY" show
// both what the open kept and where it put the position. "XYcdef" means kept and at the start,
// "abcdefXY" kept and at the end, "XY" started empty.
TEST_F(FileHandleTest, OpenModesFollowTheTable) {
    const std::string path = dir_ + "/modes";
    struct Case {
        const char* label;
        int32_t mode;
        bool exists;
        bool opens;
        int error;
        const char* after_write;  // contents after writing "XY" at the position
    } cases[] = {
        {"read existing", kOpenRead, true, true, 0, nullptr},
        {"read missing", kOpenRead, false, false, ENOENT, nullptr},
        {"second read mode", kOpenReadOnly, true, true, 0, nullptr},
        {"create when missing", kOpenReadWriteCreate, false, true, 0, "XY"},
        {"keep when present", kOpenReadWriteCreate, true, true, 0, "XYcdef"},
        {"remove first", kOpenNew, true, true, 0, "XY"},
        {"append", kOpenAppend, true, true, 0, "abcdefXY"},
        {"must exist", kOpenReadWrite, false, false, ENOENT, nullptr},
        {"existing read-write", kOpenReadWrite, true, true, 0, "XYcdef"},
        {"exclusive on existing", kOpenCreateExclusive, true, false, EEXIST, nullptr},
        {"exclusive on missing", kOpenCreateExclusive, false, true, 0, "XY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Makes the rows independent of each other; the result is ignored because the file may not
        // be there.
        unlink(path.c_str());
        if (c.exists) Put(path, "abcdef");
        FileHandle handle(path);
        EXPECT_EQ(handle.Open(c.mode, false), c.opens);
        EXPECT_EQ(handle.GetLastError(), c.error);
        EXPECT_EQ(handle.IsOpen(), c.opens);
        // A failed open must leave no mode behind, which is reported as -1.
        EXPECT_EQ(handle.GetOpenMode(), c.opens ? c.mode : -1);
        // Null for the read modes and the failed opens, where there is nothing to write.
        if (c.after_write) {
            EXPECT_TRUE(handle.IsWriteMode());
            EXPECT_EQ(handle.Write("XY", 2), 2u);
            handle.Close();
            EXPECT_EQ(Get(path), c.after_write);
        }
    }
}

TEST_F(FileHandleTest, TransfersMoveThePositionOnlyWhenSequentialAndAreCounted) {
    const std::string path = dir_ + "/data";
    FileHandle handle(path);
    ASSERT_TRUE(handle.Open(kOpenReadWriteCreate, false));
    // The counters belong to the thread and may already hold transfers from earlier tests, so only
    // differences from these readings are compared.
    ThreadDiskStats* stats = GetDiskStatsForThread();
    const int64_t read_before = stats->speed.GetPendingUp();
    const int64_t written_before = stats->speed.GetPendingDown();

    EXPECT_EQ(handle.Write("hello world", 11), 11u);
    IoStatus status;
    // Replaces the "h" in place. The file stays 11 bytes long and now reads "Wello world".
    EXPECT_EQ(handle.WriteAt("W", 1, 0, &status), 1u);
    EXPECT_EQ(status.error, 0);
    EXPECT_EQ(status.count, 1u);
    EXPECT_TRUE(handle.Seek(6));
    char buffer[16] = {};
    // Five bytes are left from offset 6 of 11, so a request for 16 comes back short with "world".
    EXPECT_EQ(handle.Read(buffer, 16), 5u);  // to the end
    EXPECT_EQ(std::string(buffer, 5), "world");
    EXPECT_EQ(handle.GetLastError(), 0);  // a short count at the end is no failure
    EXPECT_EQ(handle.ReadAt(buffer, 5, 0, &status), 5u);
    EXPECT_EQ(std::string(buffer, 5), "Wello");
    // Had ReadAt moved the position to 5, this would return 4 bytes instead of none.
    EXPECT_EQ(handle.Read(buffer, 4), 0u);  // the position stayed at the end

    // Writes count as down, 11 + 1 = 12, and reads as up, 5 + 5 = 10. The seek and the read at the
    // end add nothing, and bytes are counted as moved, not as asked for.
    EXPECT_EQ(stats->speed.GetPendingDown() - written_before, 12);
    EXPECT_EQ(stats->speed.GetPendingUp() - read_before, 10);

    // Growing the file fills the gap with zeros.
    ASSERT_TRUE(handle.SetSize(20, nullptr));
    EXPECT_EQ(handle.GetSize(&status), 20u);
    // From offset 8 of 20 there are 12 bytes: "rld", then the nine zeros that fill offsets 11 to
    // 19. That is why the next check starts at buffer + 3.
    EXPECT_EQ(handle.ReadAt(buffer, 16, 8, &status), 12u);
    EXPECT_EQ(std::string(buffer + 3, 9), std::string(9, '\0'));
    EXPECT_TRUE(handle.Flush(nullptr));
    EXPECT_TRUE(handle.SetValidDataLength(20, nullptr));
    EXPECT_GT(handle.GetModificationTime(&status), 0);
    EXPECT_EQ(status.error, 0);

    // An offset no file can have is refused, not passed on.
    EXPECT_EQ(handle.ReadAt(buffer, 4, UINT64_MAX, &status), 0u);
    // As a signed 64-bit offset the value would turn into -1.
    EXPECT_EQ(status.error, EINVAL);
}

// The handle is never opened, so both questions are answered from the path. The status matters
// because a size of 0 alone would look like an empty file.
TEST_F(FileHandleTest, SizeAndTimeOfAMissingItemReportTheError) {
    FileHandle handle(dir_ + "/missing");
    IoStatus status;
    EXPECT_EQ(handle.GetSize(&status), 0u);
    EXPECT_EQ(status.error, ENOENT);
    EXPECT_EQ(handle.GetModificationTime(&status), 0);
    EXPECT_EQ(status.error, ENOENT);
}

// A hole is asked for within the size the file is to reach: a range past
// it, or a handle not open, is refused and changes nothing.
TEST_F(FileHandleTest, AHoleIsRefusedOutsideTheSizeGivenAndOnAClosedHandle) {
    const std::string path = dir_ + "/holes";
    FileHandle handle(path);
    int32_t error = 0;
    // The range fits well within 100, so the refusal can only come from the handle not being open.
    EXPECT_FALSE(handle.MakeHole(0, 10, 100, &error));
    EXPECT_EQ(error, EBADF);
    ASSERT_TRUE(handle.Open(kOpenReadWriteCreate, false));
    ASSERT_EQ(handle.Write("0123456789", 10), 10u);
    // In turn: an end one byte past the size, an empty range that starts past it, 90 + 20 = 110
    // running over 100, and a size of 2^63, one more than a signed 64-bit offset can hold.
    const struct {
        uint64_t offset, length, size;
    } refused[] = {{0, 101, 100}, {101, 0, 100}, {90, 20, 100}, {0, 1, uint64_t(1) << 63}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.offset);
        // Cleared for each row, so EINVAL can't be left over from the one before.
        error = 0;
        EXPECT_FALSE(handle.MakeHole(c.offset, c.length, c.size, &error));
        EXPECT_EQ(error, EINVAL);
    }
    IoStatus status;
    // The refused calls named sizes of 100 and more, yet the file still has its 10 bytes.
    EXPECT_EQ(handle.GetSize(&status), 10u);
    // Offset 2 and length 3 clear bytes 2, 3 and 4, which leaves "01", three zeros and "56789".
    // The size stays at 10.
    EXPECT_TRUE(handle.MakeHole(2, 3, 10, &error));
    EXPECT_EQ(error, 0);
    char bytes[10];
    ASSERT_EQ(handle.ReadAt(bytes, 10, 0, &status), 10u);
    EXPECT_EQ(std::string(bytes, 10), std::string("01") + std::string(3, '\0') + "56789");
}

TEST_F(FileHandleTest, CreateLeavesAnEmptyFileWithThePermissionsAsked) {
    const std::string path = dir_ + "/made";
    Put(path, "old contents");
    FileHandle handle(path);
    ASSERT_TRUE(handle.Create(false));
    // Create makes the item and lets go of it; writing would need an Open of its own.
    EXPECT_FALSE(handle.IsOpen());
    EXPECT_EQ(Get(path), "");
    EXPECT_EQ(ModeOf(path), Expected(0666));

    const std::string tool = dir_ + "/tool";
    FileHandle executable(tool);
    ASSERT_TRUE(executable.Create(true));
    // The flag asks for the execute bits as well: under a process umask of 022 and no other mask
    // this is 0755, against 0644 for the file above.
    EXPECT_EQ(ModeOf(tool), Expected(0777));
}

TEST_F(FileHandleTest, FoldersAreMadeRemovedAndRemovedWhole) {
    const std::string folder = dir_ + "/folder";
    FolderHandle handle(folder);
    EXPECT_TRUE(handle.Create(false));
    EXPECT_TRUE(handle.Create(false));  // an existing folder counts as made
    Put(folder + "/file", "x");
    ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0700), 0);
    Put(folder + "/sub/deep", "y");
    const std::string outside = dir_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    Put(outside + "/keep", "keep");
    // A recursive delete has to remove this link itself and not descend through it; the file kept
    // outside shows which of the two happened.
    ASSERT_EQ(symlink(outside.c_str(), (folder + "/link").c_str()), 0);

    int32_t error = 0;
    // Without the recursive flag a folder that still has items is refused and left whole, so the
    // second call finds everything in place.
    EXPECT_FALSE(handle.Delete(false, &error));
    EXPECT_EQ(error, ENOTEMPTY);
    EXPECT_TRUE(handle.Delete(true, &error));
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(Exists(folder));
    EXPECT_EQ(Get(outside + "/keep"), "keep");

    // A volume that is not mounted is never made as a plain folder.
    FolderHandle volume("/Volumes/NewDisk");
    EXPECT_FALSE(volume.Create(false));
    // Relies on the machine having no volume of that name.
    EXPECT_EQ(volume.GetLastError(), ENOENT);

    // Folders have no data to transfer.
    EXPECT_FALSE(handle.Seek(1));
    EXPECT_EQ(handle.Write("x", 1), 0u);
    // The source is an existing regular file, so the refusal is not about the source.
    EXPECT_FALSE(handle.CopyFrom(outside + "/keep", kEntryFile));
}

// Write on a link handle only sets the target in memory, the last one winning; Create is what puts
// the link on disk.
TEST_F(FileHandleTest, LinksReplaceWhatIsThereAndMayDangle) {
    const std::string path = dir_ + "/link";
    SymlinkHandle link(path);
    // The length given is 100, but the text ends after 10 characters and that is the count
    // returned.
    EXPECT_EQ(link.Write("target/one", 100), 10u);
    EXPECT_EQ(link.GetTarget(), "target/one");
    // The target ends at a zero byte or at the length, whichever comes first.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    // The array has no zero byte, so the length is the only limit; a search for a terminator would
    // run past the array.
    EXPECT_EQ(link.Write(unterminated, 3), 3u);
    EXPECT_EQ(link.GetTarget(), "abc");
    EXPECT_EQ(link.Write("dangling", 8), 8u);

    Put(path, "a file was here");
    ASSERT_TRUE(link.Create(false));
    // readlink adds no terminator, so the zeroed buffer is what ends the string.
    char target[64] = {};
    ASSERT_EQ(readlink(path.c_str(), target, sizeof target), 8);
    EXPECT_EQ(std::string(target), "dangling");

    link.Write("other", 5);
    ASSERT_TRUE(link.Create(false));  // an existing link is replaced too
    // Only the count is compared: the buffer still holds the tail of the longer target and would
    // read "othering".
    ASSERT_EQ(readlink(path.c_str(), target, sizeof target), 5);

    const std::string folder = dir_ + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    SymlinkHandle blocked(folder);
    blocked.Write("x", 1);
    // Files and links are replaced, but a folder in the way is an error, even an empty one.
    EXPECT_FALSE(blocked.Create(false));
    EXPECT_EQ(blocked.GetLastError(), EEXIST);

    int32_t error = 0;
    EXPECT_TRUE(link.Delete(false, &error));
    EXPECT_FALSE(Exists(path));
    // A null target of length 0 is accepted and clears the one set before.
    EXPECT_EQ(link.Write(nullptr, 0), 0u);
    EXPECT_EQ(link.GetTarget(), "");
}

TEST_F(FileHandleTest, DeleteStreamsRemovesEveryStreamWithAValue) {
    const std::string path = dir_ + "/tagged";
    Put(path, "x");
    SetAttribute(path, "user.one", "1");
    SetAttribute(path, "user.two", "22");
    SetAttribute(path, "user.empty", "");
    FileHandle handle(path);
    EXPECT_TRUE(handle.DeleteStreams());
    EXPECT_EQ(Attribute(path, "user.one"), "<none>");
    EXPECT_EQ(Attribute(path, "user.two"), "<none>");
    EXPECT_EQ(Attribute(path, "user.empty"), "");
    // Nothing to remove counts as success, even when the file itself is missing.
    EXPECT_TRUE(FileHandle(dir_ + "/missing").DeleteStreams());
}

TEST_F(FileHandleTest, CopiesFromFilesAndFromStreams) {
    const std::string source = dir_ + "/source";
    Put(source, "payload");
    // A mode unlike the 0666 that Create asks for, so the check below shows that the source's mode
    // was used.
    ASSERT_EQ(chmod(source.c_str(), 0640), 0);
    SetAttribute(source, "user.colour", "blue");

    const std::string copy = dir_ + "/copy";
    // Longer than "payload", so a copy that failed to shorten the file would leave a tail.
    Put(copy, "previous, longer contents");
    FileHandle handle(copy);
    ASSERT_TRUE(handle.CopyFrom(source, kEntryFile));
    EXPECT_EQ(Get(copy), "payload");
    EXPECT_EQ(ModeOf(copy), Expected(0640));
    EXPECT_EQ(Attribute(copy, "user.colour"), "blue");

    const std::string from_stream = dir_ + "/from-stream";
    FileHandle stream_copy(from_stream);
    // The last component names the stream and the rest the file: "source/colour" is the attribute
    // user.colour of "source", and its value becomes the whole contents.
    ASSERT_TRUE(stream_copy.CopyFrom(source + "/colour", kEntryStream));
    EXPECT_EQ(Get(from_stream), "blue");
    EXPECT_FALSE(stream_copy.IsOpen());

    EXPECT_FALSE(handle.CopyFrom(dir_ + "/missing", kEntryFile));
    EXPECT_EQ(handle.GetLastError(), ENOENT);
    // In these three the source and the type given don't fit: a folder taken as a file, a file
    // taken as a folder, and an attribute that isn't set.
    EXPECT_FALSE(handle.CopyFrom(dir_, kEntryFile));
    EXPECT_FALSE(handle.CopyFrom(source, kEntryFolder));
    EXPECT_FALSE(stream_copy.CopyFrom(source + "/absent", kEntryStream));
}

TEST_F(FileHandleTest, ALockedFileIsReportedNotUnlockedBehindTheUsersBack) {
    const std::string path = dir_ + "/locked";
    Put(path, "x");
    // Setting the flag depends on privileges and on the file system, so the test is skipped where
    // that fails.
    if (!SetImmutable(path, true)) GTEST_SKIP() << "no way to lock a file here";
    // Started before the delete, whose log line is checked below.
    StartTestLog();
    FileHandle handle(path);
    int32_t error = 0;
    EXPECT_FALSE(handle.Delete(false, &error));
    EXPECT_EQ(error, EPERM);
    EXPECT_TRUE(Exists(path));
    EXPECT_TRUE(LogHasLine("Can't delete locked file " + path));

    // Unlocking is the explicit call.
    EXPECT_TRUE(handle.ClearLockedFlag());
    EXPECT_TRUE(handle.Delete(false, &error));
    EXPECT_FALSE(Exists(path));
    // The file is gone by now, so the missing path is reported and not a cleared flag.
    EXPECT_FALSE(handle.ClearLockedFlag());
    EXPECT_EQ(handle.GetLastError(), ENOENT);
}

// A synced folder whose root is registered: links inside it, as a peer can
// sync them, never lead a handle outside.
class FolderRootHandleTest : public FileHandleTest {
protected:
    void SetUp() override {
        // Runs first because the paths below are built on the folder it provides.
        FileHandleTest::SetUp();
        outside_ = dir_ + "/outside";
        folder_ = dir_ + "/folder";
        ASSERT_EQ(mkdir(outside_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((folder_ + "/docs").c_str(), 0700), 0);
        Put(outside_ + "/secret", "outside data");
        // One link leads to a folder and one to a file, which covers a link in the middle of a
        // path as well as at its end.
        ASSERT_EQ(symlink(outside_.c_str(), (folder_ + "/hostile").c_str()), 0);
        ASSERT_EQ(symlink((outside_ + "/secret").c_str(), (folder_ + "/hostile-file").c_str()), 0);
        registration_ = RegisterFolderRoot(folder_);
        ASSERT_NE(registration_, nullptr);
    }
    void TearDown() override {
        // Ends the registration while the folder still exists, before the base fixture's own
        // teardown.
        registration_.reset();
        FileHandleTest::TearDown();
    }
    // Called after groups of attempts. Besides contents and attributes it compares the full list
    // of names, so any item made outside by a handle shows up as an extra entry.
    void ExpectOutsideUntouched() {
        EXPECT_EQ(Get(outside_ + "/secret"), "outside data");
        EXPECT_EQ(Attribute(outside_ + "/secret", "user.tag"), "<none>");
        EXPECT_EQ(Attribute(outside_, "user.tag"), "<none>");
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(outside_)) {
            names.push_back(entry.path().filename());
        }
        EXPECT_EQ(names, std::vector<std::string>{"secret"});
    }

    std::string outside_, folder_;
    // Owns the registration: resetting the pointer ends it, and the last test uses this to compare
    // both states.
    std::unique_ptr<FolderRootRegistration> registration_;
};

TEST_F(FolderRootHandleTest, EntriesInsideTheFolderWorkThroughTheRoot) {
    FileHandle file(folder_ + "/docs/a.txt");
    ASSERT_TRUE(file.Open(kOpenNew, false));
    EXPECT_EQ(file.Write("inside", 6), 6u);
    file.Close();
    EXPECT_EQ(Get(folder_ + "/docs/a.txt"), "inside");
    // Works on the closed handle by its path, and the status may be left null.
    EXPECT_EQ(file.GetSize(nullptr), 6u);

    StreamHandle stream(PathVector(folder_ + "/docs/a.txt/tag"));
    ASSERT_TRUE(stream.Open(kOpenReadWriteCreate, false));
    stream.Write("v", 1);
    stream.Close();
    EXPECT_EQ(Attribute(folder_ + "/docs/a.txt", "user.tag"), "v");

    FolderHandle sub(folder_ + "/docs/sub");
    EXPECT_TRUE(sub.Create(false));
    SymlinkHandle link(folder_ + "/docs/sub/link");
    // Relative to docs/sub, so it names docs/a.txt and stays inside the folder.
    link.Write("../a.txt", 8);
    EXPECT_TRUE(link.Create(false));
    FileHandle copy(folder_ + "/docs/sub/copy");
    EXPECT_TRUE(copy.CopyFrom(folder_ + "/docs/a.txt", kEntryFile));
    EXPECT_EQ(Get(folder_ + "/docs/sub/copy"), "inside");
    EXPECT_TRUE(copy.SetFileTimes(1000000000, -1, nullptr));
    // Takes the link and the copy along with the folder, still working through the root.
    EXPECT_TRUE(sub.Delete(true, nullptr));
    EXPECT_FALSE(Exists(folder_ + "/docs/sub"));

    // The synced link itself is an entry: it can be removed, its target stays.
    FileHandle hostile(folder_ + "/hostile-file");
    EXPECT_TRUE(hostile.Delete(false, nullptr));
    EXPECT_FALSE(Exists(folder_ + "/hostile-file"));
    ExpectOutsideUntouched();
}

TEST_F(FolderRootHandleTest, AHostileLinkNeverLeadsAHandleOut) {
    const std::string through = folder_ + "/hostile/secret";
    const std::string planted = folder_ + "/hostile/planted";
    int32_t error = 0;

    FileHandle write(through);
    EXPECT_FALSE(write.Open(kOpenReadWrite, false));
    // ELOOP tells a path stopped at a link from one that is merely missing, since the file behind
    // it does exist.
    EXPECT_EQ(write.GetLastError(), ELOOP);
    EXPECT_FALSE(FileHandle(through).Open(kOpenRead, false));
    EXPECT_FALSE(FileHandle(planted).Open(kOpenReadWriteCreate, false));
    EXPECT_FALSE(FileHandle(planted).Create(false));
    EXPECT_FALSE(FileHandle(through).Delete(false, &error));
    EXPECT_EQ(error, ELOOP);
    EXPECT_FALSE(FileHandle(through).SetFileTimes(5, -1, &error));
    // The first copy has its destination behind the link, the second only its source. Both ends
    // must be checked, and the refused copy may not leave an empty "stolen" behind.
    EXPECT_FALSE(FileHandle(planted).CopyFrom(folder_ + "/hostile-file", kEntryFile));
    EXPECT_FALSE(FileHandle(folder_ + "/docs/stolen").CopyFrom(through, kEntryFile));
    EXPECT_FALSE(Exists(folder_ + "/docs/stolen"));
    // A link at the entry itself is not followed either.
    FileHandle link_as_file(folder_ + "/hostile-file");
    EXPECT_FALSE(link_as_file.Open(kOpenReadWrite, false));
    EXPECT_EQ(link_as_file.GetLastError(), ELOOP);
    EXPECT_FALSE(link_as_file.Open(kOpenAppend, false));

    EXPECT_FALSE(FolderHandle(folder_ + "/hostile/made").Create(false));
    // If the link were followed, ".." would be the parent of the outside folder, so resolving the
    // text of the path alone is not enough.
    EXPECT_FALSE(FolderHandle(folder_ + "/hostile/..").Create(false));
    EXPECT_FALSE(FolderHandle(folder_ + "/hostile/sub").Delete(true, &error));
    SymlinkHandle link(folder_ + "/hostile/link");
    link.Write("x", 1);
    EXPECT_FALSE(link.Create(false));
    EXPECT_EQ(link.GetLastError(), ELOOP);

    // Streams of an item behind the link, and of the links themselves (which
    // carry no user attributes).
    for (const std::string& item : {through, folder_ + "/hostile-file", folder_ + "/hostile"}) {
        SCOPED_TRACE(item);
        StreamHandle stream(PathVector(item + "/tag"));
        ASSERT_TRUE(stream.Open(kOpenReadWriteCreate, false));  // nothing there: opens empty
        EXPECT_EQ(stream.Write("v", 1), 1u);
        // Write only collects the value, so it succeeds; the refusal appears when Flush tries to
        // store it.
        EXPECT_FALSE(stream.Flush(&error));
        // The path through the link gives ELOOP. For an attribute set on a link itself Linux
        // answers EPERM, so either is accepted.
        EXPECT_TRUE(error == ELOOP || error == EPERM) << error;
        stream.Close();
        EXPECT_FALSE(StreamHandle(PathVector(item + "/tag")).Delete(false, &error));
    }
    // The streams behind the link can't be reached, which counts as having none to remove, as with
    // a missing file.
    EXPECT_TRUE(FileHandle(through).DeleteStreams());
    ExpectOutsideUntouched();

    // Removing the link as a tree removes the link alone.
    EXPECT_TRUE(FolderHandle(folder_ + "/hostile").Delete(true, &error));
    // Exists doesn't follow links, so this shows that the link itself has gone.
    EXPECT_FALSE(Exists(folder_ + "/hostile"));
    ExpectOutsideUntouched();
}

TEST_F(FolderRootHandleTest, OnlyRegisteredRootsConfineTheirEntries) {
    // Without the registration the path is the caller's: the storage folder
    // and temporary files may lie below links the user made.
    registration_.reset();
    FileHandle plain(folder_ + "/hostile/secret");
    ASSERT_TRUE(plain.Open(kOpenRead, false));
    char buffer[32];
    // All 12 bytes of "outside data": with no root registered the link is followed as usual.
    EXPECT_EQ(plain.Read(buffer, sizeof buffer), 12u);
    EXPECT_EQ(EntryLocation(folder_ + "/docs/x").IsBelowRoot(), false);

    registration_ = RegisterFolderRoot(folder_);
    // The same path as before the registration, now answered differently; a location is built anew
    // for each question.
    EXPECT_TRUE(EntryLocation(folder_ + "/docs/x").IsBelowRoot());
    EXPECT_FALSE(EntryLocation(folder_).IsBelowRoot());  // the root itself
    // Shares the root's leading characters but not its folder, so the match has to end at a
    // separator.
    EXPECT_FALSE(EntryLocation(folder_ + "-sibling/x").IsBelowRoot());
    EXPECT_FALSE(EntryLocation("cloud:/s3/a/b/x").IsBelowRoot());
}

}  // namespace
}  // namespace file_handle_test
