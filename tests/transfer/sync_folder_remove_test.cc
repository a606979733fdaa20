// Removing a folder's directory with its files: only a directory that holds
// the folder's own marker goes, reached without following a link; links
// inside it go as links, their targets untouched; places no folder may be,
// the home folder and the folders above it are refused whatever they hold;
// the user's trash takes the folder whole when it is on the same disk, the
// trash at the top of the folder's own disk when it is on another.
#include "sync/transfer/sync_folder_remove.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "sync/util/files/directory_ops.h"
#include "tests/support/temp_folder.h"

namespace {

// Twenty equal bytes serve as the folder's identity. MakeFolder writes them as the marker and
// RemovalOf asks for them, so the two match unless a test changes one side.
const ByteVector kShareId(std::string(20, '\x5a').data(), 20);

// Looks at the name itself without following a link, so a link counts as existing even when its
// target is gone.
bool Exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

class RemoveFolderTreeTest : public TempFolderTest {
protected:
    // A folder at dir_/name with a file, a subfolder and its marker.
    std::string MakeFolder(const std::string& name, const ByteVector& marker = kShareId) {
        // The name may hold slashes, but only its last part is created; the directories above it
        // must exist already.
        const std::string path = dir_ + "/" + name;
        // EXPECT is used because ASSERT returns without a value and so does not compile in a
        // function that returns one.
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        EXPECT_EQ(mkdir((path + "/.sync").c_str(), 0700), 0);
        EXPECT_EQ(mkdir((path + "/sub").c_str(), 0700), 0);
        Put(path + "/sub/a.txt", "user data");
        Put(path + "/.sync/ID",
            std::string(reinterpret_cast<const char*>(marker.data()), marker.size()));
        return path;
    }

    // Fills in a request that matches what MakeFolder builds. No trash is named, so a successful
    // removal deletes the files where they are unless a test sets one.
    FolderTreeRemoval RemovalOf(const std::string& path) {
        FolderTreeRemoval removal;
        removal.path = path;
        removal.prefs_name = ".sync";
        removal.share_id = kShareId;
        removal.home = dir_ + "/home";
        removal.log_name = "test";
        return removal;
    }
};

TEST_F(RemoveFolderTreeTest, TheFoldersOwnDirectoryGoesWithLinksInsideRemovedAsLinksOnly) {
    const std::string outside = dir_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    Put(outside + "/precious.txt", "not the folder's");
    const std::string folder = MakeFolder("shared");
    // The three links lead to a directory, to a file and to the root of the file system. Following
    // any of them would take the removal out of the folder.
    ASSERT_EQ(symlink(outside.c_str(), (folder + "/to-outside").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious.txt").c_str(), (folder + "/sub/file-link").c_str()), 0);
    ASSERT_EQ(symlink("/", (folder + "/sub/root-link").c_str()), 0);

    EXPECT_EQ(RemoveFolderTree(RemovalOf(folder)), FolderTreeRemovalResult::kRemoved);
    EXPECT_FALSE(Exists(folder));
    EXPECT_EQ(Get(outside + "/precious.txt"), "not the folder's");
    // Removing the same folder again is told apart from both success and refusal: there is nothing
    // left to remove.
    EXPECT_EQ(RemoveFolderTree(RemovalOf(folder)), FolderTreeRemovalResult::kGone);
}

TEST_F(RemoveFolderTreeTest, PlacesThatAreNeverRemovedAreRefusedWhateverTheyHold) {
    // Each of these holds a marker that would prove it the folder's.
    const std::string home = MakeFolder("home");
    const std::string store = MakeFolder("store");
    const std::string elsewhere = MakeFolder("elsewhere");
    // Each case pairs a path with the home and storage folders it is judged against. In the case
    // with allowed false, the only thing against the path is that is_allowed turns it down.
    struct Case {
        const char* what;
        std::string path;
        std::string home;
        std::string storage;
        bool allowed;
    } cases[] = {
        {"the root of the file system", "/", home, "", true},
        {"the home folder", home, home, "", true},
        {"a folder holding the home folder", dir_, home, "", true},
        {"the storage folder", store, home, store, true},
        {"a folder inside the storage folder", store + "/sub", home, store, true},
        {"outside the allowed folders", elsewhere, home, "", false},
        {"a path with ..", elsewhere + "/../home", home, "", true},
        {"a relative path", "home", home, "", true},
        {"a shared system folder", "/usr", home, "", true},
        {"the kernel's files", "/proc/self", home, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FolderTreeRemoval removal = RemovalOf(c.path);
        // The home and the storage folder are set for each case, as they decide whether the path
        // is a forbidden place.
        removal.home = c.home;
        removal.storage = c.storage;
        if (!c.allowed) removal.is_allowed = [](const std::string&) { return false; };
        // The answer has to be kRefused and not kNotVerified: it is the place that rules these
        // out, not a missing or wrong marker.
        EXPECT_EQ(RemoveFolderTree(removal), FolderTreeRemovalResult::kRefused);
    }
    // A refusal must leave everything as it was, so the files and markers of all three folders are
    // looked at after the last case.
    for (const std::string& path : {home, store, elsewhere}) {
        EXPECT_EQ(Get(path + "/sub/a.txt"), "user data") << path;
        EXPECT_TRUE(Exists(path + "/.sync/ID")) << path;
    }
}

TEST_F(RemoveFolderTreeTest, ADirectoryNotProvenTheFoldersStays) {
    ByteVector foreign = kShareId;
    // Changes one bit, 0x5a to 0x5b, and keeps the length, so only a comparison of the bytes can
    // tell this marker apart.
    foreign[0] ^= 1;
    ByteVector longer = kShareId;
    // The first 20 bytes still match and a 21st follows, so comparing only as many bytes as the id
    // has would wrongly accept this marker.
    longer.push_back(1);
    const std::string target = MakeFolder("target");
    // The folders are made while this table is filled in. The steps below then spoil the markers
    // of those that need it, so they have to come after the table.
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {
        {"another folder's marker", MakeFolder("foreign", foreign)},
        {"a marker of another length", MakeFolder("longer", longer)},
        {"no marker", MakeFolder("no-marker")},
        {"the marker a link to a matching one", MakeFolder("marker-link")},
        {"the preferences folder a link", MakeFolder("prefs-link")},
        {"the folder a link to a matching folder", dir_ + "/folder-link"},
    };
    ASSERT_EQ(unlink((dir_ + "/no-marker/.sync/ID").c_str()), 0);
    ASSERT_EQ(unlink((dir_ + "/marker-link/.sync/ID").c_str()), 0);
    // The link leads to a marker with the right bytes, so only a refusal to follow links can tell
    // it from a real one. The real marker had to go first, as symlink fails on a name that is
    // taken.
    ASSERT_EQ(symlink((target + "/.sync/ID").c_str(), (dir_ + "/marker-link/.sync/ID").c_str()), 0);
    ASSERT_EQ(unlink((dir_ + "/prefs-link/.sync/ID").c_str()), 0);
    // rmdir takes only an empty directory, which is why the marker inside was removed just before.
    ASSERT_EQ(rmdir((dir_ + "/prefs-link/.sync").c_str()), 0);
    ASSERT_EQ(symlink((target + "/.sync").c_str(), (dir_ + "/prefs-link/.sync").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/folder-link").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RemoveFolderTree(RemovalOf(c.path)), FolderTreeRemovalResult::kNotVerified);
        // For the link to a folder this checks the link itself, and the target's file is checked
        // next: neither may be gone.
        EXPECT_TRUE(Exists(c.path));
        EXPECT_EQ(Get(target + "/sub/a.txt"), "user data");
        EXPECT_TRUE(Exists(c.path + "/sub/a.txt"));
    }
    // The folder held open is another directory than the path names now.
    const int other = open(dir_.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(other, 0);
    FolderTreeRemoval removal = RemovalOf(target);
    // The path and its marker are right here, but the descriptor stands for the parent directory.
    // The mismatch alone has to stop the removal.
    removal.held_root = other;
    EXPECT_EQ(RemoveFolderTree(removal), FolderTreeRemovalResult::kNotVerified);
    close(other);
    EXPECT_EQ(Get(target + "/sub/a.txt"), "user data");
    // The same one: removed.
    const int same = open(target.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(same, 0);
    removal.held_root = same;
    EXPECT_EQ(RemoveFolderTree(removal), FolderTreeRemovalResult::kRemoved);
    // The test opened the descriptor and closes it itself, after the removal has used it.
    close(same);
    EXPECT_FALSE(Exists(target));
}

TEST_F(RemoveFolderTreeTest, TheTrashTakesTheFolderWholeWithARecordToRestoreIt) {
    const std::string trash = dir_ + "/data/Trash";
    // The same folder is made and removed twice. The path is free again for round 2 because the
    // first folder was moved away, but its name in the trash is taken, so the second is kept as
    // docs.2.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const std::string folder = MakeFolder("docs");
        FolderTreeRemoval removal = RemovalOf(folder);
        // The test makes no directory at this path, nor the one above it, so the first round also
        // shows that a missing trash is created.
        removal.trash = trash;
        EXPECT_EQ(RemoveFolderTree(removal), FolderTreeRemovalResult::kTrashed);
        EXPECT_FALSE(Exists(folder));
        const std::string name = round == 1 ? "docs" : "docs.2";
        EXPECT_EQ(Get(trash + "/files/" + name + "/sub/a.txt"), "user data");
        const std::string record = Get(trash + "/info/" + name + ".trashinfo");
        // rfind with position 0 can only match at the very start, so this is a test for how the
        // record begins.
        EXPECT_EQ(record.rfind("[Trash Info]\nPath=", 0), 0u) << record;
        // In the user's own trash the original place is kept as a full path. It names docs in both
        // rounds, though the second folder is stored as docs.2.
        EXPECT_NE(record.find("\nPath=" + folder + "\n"), std::string::npos) << record;
        EXPECT_NE(record.find("\nDeletionDate="), std::string::npos) << record;
    }
}

TEST_F(RemoveFolderTreeTest, WhatCannotBeRemovedStaysWithTheMarkerAndIsReported) {
    const std::string folder = MakeFolder("locked");
    Put(folder + "/sub/locked.txt", "kept");
    // Locking a file needs support from the file system and the right to do it, so the test is
    // skipped where either is missing.
    if (!SetImmutable(folder + "/sub/locked.txt", true))
        GTEST_SKIP() << "this file system cannot lock a file";
    // The result is held back until the file is unlocked, so that a failed check cannot leave
    // behind a file that nobody can delete.
    const FolderTreeRemovalResult result = RemoveFolderTree(RemovalOf(folder));
    SetImmutable(folder + "/sub/locked.txt", false);
    EXPECT_EQ(result, FolderTreeRemovalResult::kIncomplete);
    EXPECT_EQ(Get(folder + "/sub/locked.txt"), "kept");
    // The marker stays to prove the rest the folder's next time.
    EXPECT_TRUE(Exists(folder + "/.sync/ID"));
    // With the lock gone the same request succeeds, which it can do only because the marker
    // survived the first attempt.
    EXPECT_EQ(RemoveFolderTree(RemovalOf(folder)), FolderTreeRemovalResult::kRemoved);
    EXPECT_FALSE(Exists(folder));
}

TEST_F(RemoveFolderTreeTest, ADirectoryMountedInsideTheFolderIsNotEntered) {
    const std::string outside = dir_ + "/mounted-source";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    Put(outside + "/precious.txt", "not the folder's");
    const std::string folder = MakeFolder("with-mount");
    ASSERT_EQ(mkdir((folder + "/mnt").c_str(), 0700), 0);
    // A bind mount shows a directory of the same file system, so its device number is the same as
    // the folder's. Comparing device numbers alone would not reveal this mount point.
    if (mount(outside.c_str(), (folder + "/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here";
    const FolderTreeRemovalResult result = RemoveFolderTree(RemovalOf(folder));
    // Unmounted before the checks, so that the mount does not outlast a failure.
    umount2((folder + "/mnt").c_str(), MNT_DETACH);
    EXPECT_EQ(result, FolderTreeRemovalResult::kIncomplete);
    EXPECT_EQ(Get(outside + "/precious.txt"), "not the folder's");
    // The removal goes on past the mount and takes the rest, even though the result is incomplete.
    EXPECT_FALSE(Exists(folder + "/sub"));
}

// A folder on a disk of its own (a small tmpfs standing for a USB drive),
// with the user's trash on another.
class TopDirectoryTrashTest : public RemoveFolderTreeTest {
protected:
    void SetUp() override {
        RemoveFolderTreeTest::SetUp();
        // A failed ASSERT in the base class only leaves its own SetUp, so it has to be looked for
        // before going on.
        if (HasFatalFailure()) return;
        disk_ = dir_ + "/disk";
        ASSERT_EQ(mkdir(disk_.c_str(), 0755), 0);
        if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
        // Set only after the mount succeeded, as TearDown also runs for a skipped test and must
        // not unmount what was not mounted.
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            // The disk lies inside the test's own directory, so it is unmounted before the base
            // class's TearDown runs.
            EXPECT_EQ(umount2(disk_.c_str(), MNT_DETACH), 0) << strerror(errno);
        }
        RemoveFolderTreeTest::TearDown();
    }

    // The names in a directory, hidden ones too.
    static std::vector<std::string> NamesIn(const std::string& path) {
        std::vector<std::string> names;
        // ListDirectory returns 0 on success. Without this check a directory that cannot be read
        // would pass for an empty one.
        EXPECT_EQ(ListDirectory(&names, path, true), 0) << path;
        return names;
    }

    std::string disk_;
    bool mounted_ = false;
};

TEST_F(TopDirectoryTrashTest, AFolderOnAnotherDiskGoesIntoThatDisksOwnTrash) {
    // The names of the trash directories on a disk carry the user's numeric id, for instance
    // .Trash-1000 or .Trash/1000 for user 1000.
    const std::string uid = std::to_string(geteuid());
    const std::string user_trash = dir_ + "/data/Trash";
    // Where a link or a foreign trash would have sent the folder.
    const std::string elsewhere = disk_ + "/elsewhere";
    auto sticky = [](const std::string& path) {
        ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
        // The umask takes bits away from the mode given to mkdir, so chmod sets the exact one,
        // sticky bit included.
        ASSERT_EQ(chmod(path.c_str(), 01777), 0);
    };
    auto link_to = [](const std::string& target, const std::string& path) {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    };
    // Each case prepares the top of the disk in its own way and names the trash that should take
    // the folder. The trash for all users comes first if it is a real, sticky directory; next
    // comes the user's own at the top; if neither will do, the folder is deleted.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        // The trash that takes the folder, under the disk's top; empty: none
        // may, and the folder is deleted where it is.
        std::string trash;
    } cases[] = {
        {"no trash on the disk yet", [] {}, ".Trash-" + uid},
        {"a sticky trash for all users", [&] { sticky(disk_ + "/.Trash"); }, ".Trash/" + uid},
        {"a sticky trash for all users with the user's folder in it",
         [&] {
             sticky(disk_ + "/.Trash");
             ASSERT_EQ(mkdir((disk_ + "/.Trash/" + uid).c_str(), 0700), 0);
         },
         ".Trash/" + uid},
        {"a trash for all users without the sticky bit",
         [&] { ASSERT_EQ(mkdir((disk_ + "/.Trash").c_str(), 0777), 0); }, ".Trash-" + uid},
        {"the trash for all users a link to a sticky folder",
         [&] {
             sticky(elsewhere);
             link_to(elsewhere, disk_ + "/.Trash");
         },
         ".Trash-" + uid},
        {"the user's folder in the trash for all users a link",
         [&] {
             sticky(disk_ + "/.Trash");
             ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
             link_to(elsewhere, disk_ + "/.Trash/" + uid);
         },
         ".Trash-" + uid},
        {"the user's trash a link and no trash for all users",
         [&] {
             ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
             link_to(elsewhere, disk_ + "/.Trash-" + uid);
         },
         ""},
        {"the user's trash a link beside a sticky trash for all users",
         [&] {
             sticky(disk_ + "/.Trash");
             ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
             link_to(elsewhere, disk_ + "/.Trash-" + uid);
         },
         ".Trash/" + uid},
        {"the user's trash another user's",
         [&] {
             ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
             // The owner is changed to a different user id before the directory gets the name of
             // the user's trash. Giving a directory away takes the rights of root.
             ASSERT_EQ(chown(elsewhere.c_str(), geteuid() + 4242, getegid()), 0);
             ASSERT_EQ(rename(elsewhere.c_str(), (disk_ + "/.Trash-" + uid).c_str()), 0);
             // Made anew after the rename, so there is again an empty directory to check after the
             // removal.
             ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one disk, so what the last one left, its trash included, has to go
        // first.
        ASSERT_TRUE(EmptyFolder(disk_));
        c.prepare();
        // A failed ASSERT inside a prepare function only leaves that function, so the loop has to
        // stop here by itself.
        if (HasFatalFailure()) return;
        // MakeFolder does not create parents, so this one is made first. The space in its name
        // shows how the trash record encodes a path.
        ASSERT_EQ(mkdir((disk_ + "/my files").c_str(), 0700), 0);
        const std::string folder = MakeFolder("disk/my files/docs");
        FolderTreeRemoval removal = RemovalOf(folder);
        removal.trash = user_trash;

        const FolderTreeRemovalResult result = RemoveFolderTree(removal);
        EXPECT_FALSE(Exists(folder));
        // The user's trash is on another disk, where a rename cannot reach. The folder must not
        // turn up there as a copy either.
        EXPECT_FALSE(Exists(user_trash + "/files/docs"));
        // Nothing went through a link or into a trash that did not take it.
        if (Exists(elsewhere)) {
            EXPECT_TRUE(NamesIn(elsewhere).empty());
        }
        for (const std::string& other : {".Trash-" + uid, ".Trash/" + uid}) {
            struct stat status;
            // Passes over the trash that was expected to take the folder and any that does not
            // exist. As lstat does not follow links, a link is not mistaken for a directory in the
            // next check.
            if (other == c.trash || lstat((disk_ + "/" + other).c_str(), &status) != 0) continue;
            if (S_ISDIR(status.st_mode)) {
                EXPECT_TRUE(NamesIn(disk_ + "/" + other).empty()) << other;
            }
        }
        // With no trash fit to use, the folder is deleted for good and the result has to say so.
        if (c.trash.empty()) {
            EXPECT_EQ(result, FolderTreeRemovalResult::kRemoved);
            continue;
        }
        EXPECT_EQ(result, FolderTreeRemovalResult::kTrashed);
        const std::string trash = disk_ + "/" + c.trash;
        EXPECT_EQ(Get(trash + "/files/docs/sub/a.txt"), "user data");
        EXPECT_TRUE(Exists(trash + "/files/docs/.sync/ID"));
        // The Path is relative to the disk's top, as the disk's trash keeps it
        // wherever the disk is mounted next.
        const std::string record = Get(trash + "/info/docs.trashinfo");
        // The whole record has to match, not just a part of it. The space becomes %20 while the
        // slashes stay as they are, and the date carries no time zone.
        EXPECT_TRUE(std::regex_match(record, std::regex("\\[Trash Info\\]\nPath=my%20files/docs\n"
                                                        "DeletionDate=\\d{4}-\\d\\d-\\d\\dT"
                                                        "\\d\\d:\\d\\d:\\d\\d\n")))
            << record;
        struct stat made;
        ASSERT_EQ(lstat(trash.c_str(), &made), 0);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        EXPECT_EQ(made.st_uid, geteuid());
        // Only the permission bits are compared. The trash has to be open to its owner alone,
        // whether the test made it or the removal did.
        EXPECT_EQ(made.st_mode & 0777, 0700u);
    }
}

TEST_F(TopDirectoryTrashTest, ASecondFolderOfTheSameNameTakesTheNextFreeName) {
    // The disk has no trash for all users in this test, so the user's own one at the top is used.
    const std::string trash = disk_ + "/.Trash-" + std::to_string(geteuid());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const std::string folder = MakeFolder("disk/docs");
        FolderTreeRemoval removal = RemovalOf(folder);
        removal.trash = dir_ + "/data/Trash";
        EXPECT_EQ(RemoveFolderTree(removal), FolderTreeRemovalResult::kTrashed);
        // The naming rule is the same as in the user's trash: the first folder keeps its name and
        // the second gets .2 added.
        const std::string name = round == 1 ? "docs" : "docs.2";
        EXPECT_EQ(Get(trash + "/files/" + name + "/sub/a.txt"), "user data");
        // Both rounds record the original name docs, so either folder can be put back where it
        // was, whatever name it has in the trash.
        EXPECT_NE(Get(trash + "/info/" + name + ".trashinfo").find("\nPath=docs\n"),
                  std::string::npos);
    }
}

TEST_F(TopDirectoryTrashTest, AFolderThatIsTheTopOfItsDiskIsNotPutInATrashInsideItself) {
    // The disk's top directory exists already, so MakeFolder, which creates the folder itself,
    // cannot be used and its contents are made one by one.
    ASSERT_EQ(mkdir((disk_ + "/.sync").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((disk_ + "/sub").c_str(), 0700), 0);
    Put(disk_ + "/sub/a.txt", "user data");
    Put(disk_ + "/.sync/ID",
        std::string(reinterpret_cast<const char*>(kShareId.data()), kShareId.size()));
    FolderTreeRemoval removal = RemovalOf(disk_);
    removal.trash = dir_ + "/data/Trash";
    // Its files go where they are; the mount point itself cannot.
    EXPECT_EQ(RemoveFolderTree(removal), FolderTreeRemovalResult::kIncomplete);
    // Hidden names count too, so neither the marker's folder nor a newly made trash may be left at
    // the top of the disk.
    EXPECT_TRUE(NamesIn(disk_).empty());
}

}  // namespace
