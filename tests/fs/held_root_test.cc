// Every file operation of a synced folder goes through the folder's held
// root: a sub-folder replaced by a link to a folder outside the root (as a
// peer can sync one, or a user can make one) leads no operation outside. Each
// operation runs once on a normal sub-folder, where it works, and once on the
// link, where it fails and leaves the outside folder byte for byte as it was.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/fs/handles/entry_location.h"
#include "sync/fs/handles/file_handle.h"
#include "sync/fs/handles/stream_handle.h"
#include "sync/fs/trash/archive_trash_folder.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/upgrade_placeholder.h"
#include "sync/settings/global_settings.h"
#include "sync/util/files/directory_iterator.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"
#include "tests/fs/trash/trash_test_util.h"

namespace held_root_test {
namespace {

// Everything that can tell a folder tree apart: names, kinds, contents,
// permissions, modification and change times, extended attributes. The change
// time moves with any rename, permission, time or attribute change.
std::map<std::string, std::string> Snapshot(const std::string& top) {
    static std::map<std::string, std::string>* taken = nullptr;
    static std::string base;
    std::map<std::string, std::string> result;
    taken = &result;
    base = top;
    nftw(
        top.c_str(),
        [](const char* path, const struct stat* st, int, struct FTW*) {
            std::string line = std::to_string(st->st_mode) + " " + std::to_string(st->st_size) +
                               " " + std::to_string(st->st_mtim.tv_sec) + "." +
                               std::to_string(st->st_mtim.tv_nsec) + " " +
                               std::to_string(st->st_ctim.tv_sec) + "." +
                               std::to_string(st->st_ctim.tv_nsec);
            if (S_ISREG(st->st_mode)) {
                std::ifstream in(path, std::ios::binary);
                line += " " + std::string(std::istreambuf_iterator<char>(in), {});
            }
            char names[1024];
            const ssize_t length = llistxattr(path, names, sizeof names);
            if (length > 0) line += " xattrs:" + std::string(names, static_cast<size_t>(length));
            (*taken)[std::string(path).substr(base.size())] = line;
            return 0;
        },
        16, FTW_PHYS);
    return result;
}

// The names and kinds a listing gives; false when it fails.
bool List(const std::string& path, std::map<std::string, int32_t>* names, int* error) {
    for (DirectoryIterator it = EntryLocation(path).List(); !it.IsEnd(); it.Next()) {
        if (it->GetError() != 0) {
            *error = it->GetError();
            return false;
        }
        (*names)[it->GetName()] = it->GetEntryType();
    }
    return true;
}

// base/folder is the registered root; base/outside is a folder beside it.
// Both hold the same layout, so that an operation that went through the link
// would find what it looks for. folder/docs is a normal sub-folder, and
// folder/linked a link to the outside folder.
class HeldRootTest : public trashtest::TrashTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        trashtest::TrashTest::SetUp();
        FolderRoot::SetUseOpenat2ForTesting(GetParam());
    }
    void TearDown() override {
        FolderRoot::SetUseOpenat2ForTesting(true);
        trashtest::TrashTest::TearDown();
    }

    struct Tree {
        std::string folder, outside;
        std::unique_ptr<FolderRootRegistration> registration;
    };

    Tree MakeTree(const std::string& base) {
        Tree tree;
        tree.folder = base + "/folder";
        tree.outside = base + "/outside";
        for (const std::string& top : {tree.outside, tree.folder + "/docs"}) {
            Plant(top + "/a.txt", "contents of a", kNow - 5000);
            Plant(top + "/inner/b.txt", "contents of b", kNow - 6000);
            Plant(top + "/p.pns1", "", kNow - 7000);
            SetTime(top + "/inner", kNow - 8000);
            SetTime(top, kNow - 9000);
        }
        Plant(tree.folder + "/top.txt", "top", kNow - 4000);
        std::filesystem::create_directories(tree.folder + "/.sync");
        EXPECT_EQ(symlink(tree.outside.c_str(), (tree.folder + "/linked").c_str()), 0);
        tree.registration = RegisterFolderRoot(tree.folder);
        EXPECT_NE(tree.registration, nullptr);
        return tree;
    }

    // `general`: the general settings of the folder's core; none, a record
    // of the trash's own at the defaults.
    static std::unique_ptr<SyncTrashFolder> FolderTrash(
        const std::string& folder, std::shared_ptr<GeneralSettings> general = nullptr) {
        if (general == nullptr) general = std::make_shared<GeneralSettings>();
        auto trash = std::make_unique<SyncTrashFolder>(folder, true, 1, std::move(general));
        trash->SetPath(folder + "/.sync", nullptr);
        return trash;
    }
};

TEST_P(HeldRootTest, NoOperationLeavesTheRootThroughALinkedFolder) {
    // Each operation gets the folder and the sub-folder ("docs" or "linked")
    // and answers whether it did its work.
    using Operation = std::function<bool(const std::string& folder, const std::string& sub)>;
    const struct Case {
        const char* label;
        Operation operation;
    } cases[] = {
        {"read",
         [](auto&, auto& sub) {
             FileHandle file(sub + "/a.txt");
             char buffer[32];
             return file.Open(kOpenRead, false) && file.Read(buffer, sizeof buffer) == 13;
         }},
        {"write",
         [](auto&, auto& sub) {
             FileHandle file(sub + "/a.txt");
             IoStatus status;
             return file.Open(kOpenReadWrite, false) && file.WriteAt("X", 1, 0, &status) == 1;
         }},
        {"create", [](auto&, auto& sub) { return FileHandle(sub + "/new.txt").Create(false); }},
        {"delete",
         [](auto&, auto& sub) { return FileHandle(sub + "/a.txt").Delete(false, nullptr); }},
        {"delete tree",
         [](auto&, auto& sub) { return FolderHandle(sub + "/inner").Delete(true, nullptr); }},
        {"rename",
         [](auto&, auto& sub) {
             return EntryLocation(sub + "/a.txt").Rename(EntryLocation(sub + "/renamed.txt")) == 0;
         }},
        {"move out of it",
         [](auto& folder, auto& sub) {
             return EntryLocation(sub + "/a.txt").Rename(EntryLocation(folder + "/moved.txt")) == 0;
         }},
        {"move into it",
         [](auto& folder, auto& sub) {
             return EntryLocation(folder + "/top.txt").Rename(EntryLocation(sub + "/top.txt")) == 0;
         }},
        {"copy into it",
         [](auto& folder, auto& sub) {
             return FileHandle(sub + "/copy.txt").CopyFrom(folder + "/top.txt", kEntryFile);
         }},
        {"copy out of it",
         [](auto& folder, auto& sub) {
             return FileHandle(folder + "/copy.txt").CopyFrom(sub + "/a.txt", kEntryFile);
         }},
        {"listing",
         [](auto&, auto& sub) {
             std::map<std::string, int32_t> names;
             int error = 0;
             return List(sub, &names, &error) && names.count("a.txt") == 1;
         }},
        {"file information",
         [](auto&, auto& sub) {
             struct stat st {};
             IoStatus status;
             FileHandle(sub + "/a.txt").GetSize(&status);
             return EntryLocation(sub + "/a.txt").Lstat(&st) == 0 && status.error == 0 &&
                    EntryLocation(sub + "/inner").Exists();
         }},
        {"set times",
         [](auto&, auto& sub) {
             return FileHandle(sub + "/a.txt").SetFileTimes(1000000000, -1, nullptr);
         }},
        {"permissions",
         [](auto&, auto& sub) {
             return EntryLocation(sub + "/a.txt").SetPermissions(kAccessReadOnly) == 0;
         }},
        {"stream",
         [](auto&, auto& sub) {
             StreamHandle stream(PathVector(sub + "/a.txt/tag"));
             int32_t error = 0;
             return stream.Open(kOpenReadWriteCreate, false) && stream.Write("v", 1) == 1 &&
                    stream.Flush(&error);
         }},
        {"extended attribute",
         [](auto&, auto& sub) {
             return EntryLocation(sub + "/a.txt").SetAttribute("tag", "v", 1) == 0;
         }},
        {"remove streams",
         [](auto&, auto& sub) {
             const EntryLocation item(sub + "/a.txt");
             char value[8];
             return item.SetAttribute("tag", "v", 1) == 0 &&
                    FileHandle(sub + "/a.txt").DeleteStreams() &&
                    item.GetAttribute("tag", value, sizeof value) < 0;
         }},
        {"make folder", [](auto&, auto& sub) { return FolderHandle(sub + "/made").Create(false); }},
        {"make the folder itself",
         [](auto&, auto& sub) { return FolderHandle(sub).Create(false); }},
        {"symlink",
         [](auto&, auto& sub) {
             SymlinkHandle link(sub + "/link");
             link.Write("a.txt", 5);
             return link.Create(false);
         }},
        {"placeholder rename",
         [](auto&, auto& sub) {
             auto info = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(sub + "/p.pns1"));
             return Upgrade::ChangePlaceholderExtension(info) && info->GetPath() != sub + "/p.pns1";
         }},
        {"move into the trash",
         [](auto& folder, auto& sub) {
             std::string moved;
             const std::string relative = PathVector(sub).back() + "/a.txt";
             return FolderTrash(folder)->MoveFileToTrash(relative, ByteVector(), -1, &moved, true);
         }},
        {"move a folder into the trash",
         [](auto& folder, auto& sub) {
             return FolderTrash(folder)->MoveFolderToTrash(PathVector(sub).back() + "/inner");
         }},
        {"move into the archive",
         [](auto& folder, auto& sub) {
             ArchiveTrashFolder archive(folder, 1);
             archive.SetPath(folder + "/.sync", nullptr);
             std::string moved;
             const std::string relative = PathVector(sub).back() + "/a.txt";
             return archive.MoveFileToTrash(relative, ByteVector(), -1, &moved, false) &&
                    moved != sub + "/a.txt";
         }},
        {"delete with the trash off",
         [](auto& folder, auto& sub) {
             SyncTrashFolder trash(folder, false, 1);
             trash.SetPath(folder + "/.sync", nullptr);
             const std::string relative = PathVector(sub).back();
             return trash.MoveFileToTrash(relative + "/a.txt", ByteVector(), -1, nullptr, true) &&
                    trash.MoveFolderToTrash(relative + "/inner");
         }},
        {"restore from the trash",
         [](auto& folder, auto& sub) {
             std::string moved;
             return FolderTrash(folder)->MoveFileToTrash("top.txt", ByteVector(), -1, &moved,
                                                         true) &&
                    EntryLocation(moved).Rename(EntryLocation(sub + "/top.txt")) == 0;
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        for (const char* sub : {"docs", "linked"}) {
            SCOPED_TRACE(std::string(c.label) + " in " + sub);
            const Tree tree = MakeTree(dir_ + "/case" + std::to_string(index++));
            const auto before = Snapshot(tree.outside);
            const bool done = c.operation(tree.folder, tree.folder + "/" + sub);
            if (std::string(sub) == "docs") {
                EXPECT_TRUE(done);
            } else {
                EXPECT_FALSE(done);
                // The link itself stays what it was.
                std::error_code error;
                EXPECT_TRUE(std::filesystem::is_symlink(tree.folder + "/linked", error));
            }
            EXPECT_EQ(Snapshot(tree.outside), before);
        }
    }
}

TEST_P(HeldRootTest, AListingReportsALinkAsALinkAndFailsThroughIt) {
    const Tree tree = MakeTree(dir_ + "/listing");
    std::map<std::string, int32_t> names;
    int error = 0;
    ASSERT_TRUE(List(tree.folder, &names, &error));
    EXPECT_EQ(names["linked"], kEntrySymlink);
    EXPECT_EQ(names["docs"], kEntryFolder);
    names.clear();
    ASSERT_TRUE(List(tree.folder + "/docs", &names, &error));
    EXPECT_EQ(names, (std::map<std::string, int32_t>{
                         {"a.txt", kEntryFile}, {"inner", kEntryFolder}, {"p.pns1", kEntryFile}}));
    EXPECT_FALSE(List(tree.folder + "/linked", &names, &error));
    EXPECT_EQ(error, ELOOP);
    EXPECT_FALSE(List(tree.folder + "/linked/inner", &names, &error));
    EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << error;
    // Outside every root a listing goes by the path as given.
    names.clear();
    ASSERT_TRUE(List(tree.outside, &names, &error));
    EXPECT_EQ(names.count("a.txt"), 1u);
}

// The file-information record the folder's jobs read of a path: below the
// root it describes the item as the root reaches it. Through a linked folder
// there is nothing (the outside file's size, kind or streams never show), a
// link is described as the link, and a real item as before.
TEST_P(HeldRootTest, FileInformationIsReadThroughTheRoot) {
    const Tree tree = MakeTree(dir_ + "/info");
    ASSERT_EQ(setxattr((tree.outside + "/a.txt").c_str(), "user.tag", "x", 1, 0), 0);
    ASSERT_EQ(setxattr((tree.folder + "/docs/a.txt").c_str(), "user.tag", "xy", 2, 0), 0);

    SyncFileInfo through = EntryLocation(tree.folder + "/linked/a.txt").ReadInfo();
    EXPECT_FALSE(through.IsFile());
    EXPECT_EQ(through.GetSize(), 0u);
    EXPECT_TRUE(through.GetError() == ELOOP || through.GetError() == ENOTDIR) << through.GetError();
    EXPECT_FALSE(through.ReadStreamNames());
    EXPECT_TRUE(through.GetStreamNames().empty());

    SyncFileInfo link = EntryLocation(tree.folder + "/linked").ReadInfo();
    EXPECT_TRUE(link.IsSymlink());
    EXPECT_EQ(link.GetLinkTarget(), tree.outside);

    SyncFileInfo real =
        EntryLocation(tree.folder + "/docs/a.txt").ReadInfo(SyncFileInfo::kStoreFinalPath);
    EXPECT_TRUE(real.IsFile());
    EXPECT_EQ(real.GetSize(), std::string("contents of a").size());
    EXPECT_EQ(real.GetModificationTime(), kNow - 5000);
    EXPECT_EQ(real.GetPath(), tree.folder + "/docs/a.txt");
    EXPECT_EQ(real.GetFinalPath(), tree.folder + "/docs/a.txt");
    ASSERT_TRUE(real.ReadStreamNames());
    ASSERT_EQ(real.GetStreamNames().size(), 1u);
    EXPECT_EQ(real.GetStreamNames().front().size, 2u);
    // A refresh reads through the root again.
    Plant(tree.folder + "/docs/a.txt", "longer contents of a", kNow - 100);
    ASSERT_TRUE(real.Refresh());
    EXPECT_EQ(real.GetSize(), std::string("longer contents of a").size());
}

TEST_P(HeldRootTest, RenamesThroughTheRootNeverReplace) {
    const Tree tree = MakeTree(dir_ + "/rename");
    const EntryLocation from(tree.folder + "/docs/a.txt");
    EXPECT_NE(from.Rename(EntryLocation(tree.folder + "/docs/inner/b.txt")), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Get(tree.folder + "/docs/inner/b.txt"), "contents of b");
    // Out of the root to a path outside every root, and back.
    const std::string aside = dir_ + "/aside.txt";
    ASSERT_EQ(from.Rename(EntryLocation(aside)), 0);
    EXPECT_EQ(Get(aside), "contents of a");
    ASSERT_EQ(EntryLocation(aside).Rename(from), 0);
    EXPECT_EQ(Get(tree.folder + "/docs/a.txt"), "contents of a");
}

// The folder's trash lives in its preferences folder; when that or the trash
// itself was replaced by a link to outside, a file moved to the trash lands
// nowhere outside and is not lost: the move is refused and the file stays.
TEST_P(HeldRootTest, ATrashReplacedByALinkTakesNothingOutside) {
    for (const char* replaced : {".sync/Archive", ".sync"}) {
        SCOPED_TRACE(replaced);
        const Tree tree = MakeTree(dir_ + "/trash-" + std::to_string(std::string(replaced).size()));
        const std::string link = tree.folder + "/" + replaced;
        std::filesystem::remove_all(link);
        std::filesystem::create_directories(tree.outside + "/docs");
        // An expired file where the trash scan would look for one.
        Plant(tree.outside + "/docs/old.txt", "old", kNow - 400 * 86400);
        ASSERT_EQ(symlink(tree.outside.c_str(), link.c_str()), 0);
        const auto before = Snapshot(tree.outside);
        auto general = std::make_shared<GeneralSettings>();
        general->sync_trash_ttl.store(30);

        std::unique_ptr<SyncTrashFolder> trash = FolderTrash(tree.folder, general);
        std::string moved;
        EXPECT_FALSE(trash->MoveFileToTrash("docs/a.txt", ByteVector(), -1, &moved, true));
        EXPECT_TRUE(moved.empty());
        EXPECT_FALSE(trash->MoveFolderToTrash("docs/inner"));
        EXPECT_EQ(Get(tree.folder + "/docs/a.txt"), "contents of a");
        EXPECT_EQ(Get(tree.folder + "/docs/inner/b.txt"), "contents of b");
        SyncTrashFolder::RemovedList removed;
        EXPECT_FALSE(trash->ScanTrash(&removed));
        EXPECT_TRUE(removed.empty());
        EXPECT_EQ(Snapshot(tree.outside), before);
        EXPECT_TRUE(Exists(tree.outside + "/docs/old.txt"));
    }
}

TEST_P(HeldRootTest, ATrashInsideTheRootStillTakesAndExpiresFiles) {
    const Tree tree = MakeTree(dir_ + "/trash");
    auto general = std::make_shared<GeneralSettings>();
    general->sync_trash_ttl.store(30);
    std::unique_ptr<SyncTrashFolder> trash = FolderTrash(tree.folder, general);
    std::string moved;
    ASSERT_TRUE(trash->MoveFileToTrash("docs/a.txt", ByteVector(), -1, &moved, true));
    EXPECT_EQ(moved, tree.folder + "/.sync/Archive/docs/a.txt");
    EXPECT_EQ(Get(moved), "contents of a");
    EXPECT_FALSE(Exists(tree.folder + "/docs/a.txt"));
    ASSERT_TRUE(trash->MoveFolderToTrash("docs/inner"));
    EXPECT_EQ(Get(tree.folder + "/.sync/Archive/docs/inner/b.txt"), "contents of b");
    EXPECT_FALSE(Exists(tree.folder + "/docs/inner"));

    SetTime(moved, kNow - 400 * 86400);
    // A link in the trash to outside, old enough to expire: listed as a link,
    // so at most the link itself goes.
    const std::string escape = tree.folder + "/.sync/Archive/docs/escape";
    ASSERT_EQ(symlink(tree.outside.c_str(), escape.c_str()), 0);
    const struct timespec old[2] = {{kNow - 400 * 86400, 0}, {kNow - 400 * 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, escape.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    const auto before = Snapshot(tree.outside);
    SyncTrashFolder::RemovedList removed;
    EXPECT_TRUE(trash->ScanTrash(&removed));
    EXPECT_FALSE(Exists(moved));
    EXPECT_FALSE(Exists(escape));
    EXPECT_TRUE(Exists(tree.folder + "/.sync/Archive/docs/inner/b.txt"));
    EXPECT_EQ(Snapshot(tree.outside), before);
}

INSTANTIATE_TEST_SUITE_P(Resolution, HeldRootTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Openat2" : "ComponentWalk";
                         });

}  // namespace
}  // namespace held_root_test
