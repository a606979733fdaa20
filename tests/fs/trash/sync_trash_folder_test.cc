// Moving files and folders into a folder's trash: names, layout, trash
// times, refusals, and what happens when the trash is off or cannot be made.
#include "sync/fs/trash/sync_trash_folder.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/handles/file_handle.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/archive_trash_folder.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/util/files/cloud_back_end.h"
#include "sync/util/files/path_vector.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/fake_file_info.h"
#include "tests/fs/log_lines.h"
#include "tests/fs/trash/trash_test_util.h"
#include "tests/mocks/fake_back_end.h"

namespace {

using entrytest::Cat;
using trashtest::FolderErrors;

using SyncTrashFolderTest = trashtest::TrashTest;

TEST_F(SyncTrashFolderTest, RepeatedNamesGetNumbersBeforeTheirExtension) {
    const std::string t = std::to_string(kNow);
    struct Case {
        const char* label;
        bool archive;
        std::string relative;
        std::vector<std::string> expected;  // folder-relative to the trash, in order
    };
    // The number goes before the last extension only, so x.tar.gz becomes x.tar.1.gz, and a
    // leading dot counts as the start of an extension, so .profile becomes .1.profile. An archive
    // puts .m and the time after the stem, and a repeat adds its number after that time.
    const Case cases[] = {
        {"file with extension",
         false,
         "docs/a.txt",
         {"docs/a.txt", "docs/a.1.txt", "docs/a.2.txt"}},
        {"no extension", false, "README", {"README", "README.1", "README.2"}},
        {"double extension", false, "x.tar.gz", {"x.tar.gz", "x.tar.1.gz"}},
        {"leading dot", false, ".profile", {".profile", ".1.profile"}},
        {"archive version",
         true,
         "docs/report.txt",
         {Cat({"docs/report.m", t, ".txt"}), Cat({"docs/report.m", t, ".1.txt"}),
          Cat({"docs/report.m", t, ".2.txt"})}},
        {"archive without extension",
         true,
         "notes",
         {Cat({"notes.m", t}), Cat({"notes.m", t, ".1"})}},
        {"archive hidden", true, ".hidden", {Cat({".m", t, ".hidden"})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from an empty folder, or names left by the last one would shift the
        // numbers. The preferences folder is made again before the trash is built.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(prefs_);
        std::unique_ptr<SyncTrashFolder> trash = c.archive ? Archive() : Trash();
        // Archived versions stay beside the original under the synced folder, while trashed files
        // go to the same relative path below the trash.
        const std::string base = c.archive ? root_ : trash_;
        for (const std::string& expected : c.expected) {
            // The content is the name expected for this round, so reading it back shows that this
            // very file arrived there and not an earlier one.
            Plant(Cat({root_, "/", c.relative}), expected);
            int64_t time = 0;
            EXPECT_EQ(trash->MoveToTrash(c.relative, &time, true), Cat({base, "/", expected}));
            EXPECT_EQ(Get(Cat({base, "/", expected})), expected);
            EXPECT_FALSE(Exists(Cat({root_, "/", c.relative})));
        }
    }
}

TEST_F(SyncTrashFolderTest, TheTrashTimeIsTheTimeOfTheMove) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    // The file is 400 days old by its own time, so a trash that kept that time would fail both
    // checks below.
    Plant(root_ + "/old.txt", "old", kNow - 400 * 86400);
    int64_t time = 0;
    const std::string moved = trash->MoveToTrash("old.txt", &time, true);
    ASSERT_EQ(moved, trash_ + "/old.txt");
    EXPECT_EQ(time, kNow);
    EXPECT_EQ(MTime(moved), kNow);

    // An archived version keeps the time of the file it was.
    std::unique_ptr<SyncTrashFolder> archive = Archive();
    Plant(root_ + "/v.txt", "v", kNow - 5000);
    ASSERT_FALSE(archive->MoveToTrash("v.txt", &time, true).empty());
    EXPECT_EQ(time, kNow - 5000);
}

TEST_F(SyncTrashFolderTest, ATrashedFileWhereAFolderIsNeededIsMovedAside) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    Plant(root_ + "/a", "file a");
    std::string moved;
    // The move is recorded under a hash, so the test can follow the record when the file changes
    // its name later.
    ASSERT_TRUE(trash->MoveFileToTrash("a", ByteVector(20, 9), 6, &moved, true));
    ASSERT_EQ(moved, trash_ + "/a");
    std::filesystem::create_directories(root_ + "/a");
    Plant(root_ + "/a/b.txt", "b");
    int64_t time = 0;
    // The trash needs a folder where the file "a" now lies, so that file becomes a.1 before the
    // folder is made.
    EXPECT_EQ(trash->MoveToTrash("a/b.txt", &time, true), trash_ + "/a/b.txt");
    EXPECT_EQ(Get(trash_ + "/a.1"), "file a");
    EXPECT_EQ(Get(trash_ + "/a/b.txt"), "b");
    // The record went with its file.
    EXPECT_EQ(trash->FindRecord("a"), nullptr);
    // The hash still leads to the file under its new name, while the old path is listed as a
    // pending deletion.
    EXPECT_EQ(trash->FindFileByHash(ByteVector(20, 9)).path, trash_ + "/a.1");
    EXPECT_EQ(trash->GetPendingDeletions(), std::list<std::string>{"a"});
}

TEST_F(SyncTrashFolderTest, PathsOutsideTheFolderAreRefused) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    Plant(dir_ + "/outside.txt", "keep");
    int64_t time = 0;
    // These are a step up, an absolute path, a path that starts inside but resolves outside, and
    // an empty one, which would mean the whole folder. Both kinds of move must refuse each.
    for (const char* relative : {"../outside.txt", "/etc/passwd", "a/../../outside.txt", ""}) {
        SCOPED_TRACE(relative);
        EXPECT_EQ(trash->MoveToTrash(relative, &time, true), "");
        EXPECT_FALSE(trash->MoveFolderToTrash(relative));
    }
    EXPECT_EQ(Get(dir_ + "/outside.txt"), "keep");
}

TEST_F(SyncTrashFolderTest, AFailedStatFailsTheMoveAndKeepsTheSource) {
    StartTestLog();
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    Plant(root_ + "/docs/a.txt", "mine");
    // A link loop where the trash's folder should be, in a trash directory
    // that cannot be changed: the loop can be neither moved aside nor asked.
    std::filesystem::create_directory_symlink("docs", trash_ + "/docs");
    // The immutable flag on the directory stops its entries from being renamed or removed. Setting
    // it takes a privilege and a file system that supports it, hence the skip.
    if (!SetImmutable(trash_, true)) GTEST_SKIP() << "no immutable flag here";
    int64_t time = 0;
    const std::string moved = trash->MoveToTrash("docs/a.txt", &time, true);
    // Cleared before the checks, because the fixture could not remove a directory still marked
    // immutable.
    SetImmutable(trash_, false);
    EXPECT_EQ(moved, "");
    EXPECT_EQ(Get(root_ + "/docs/a.txt"), "mine");
    EXPECT_TRUE(LogHasLine(Cat({"Unable to query path \"", trash_, "/docs/a.txt\""})));
    EXPECT_TRUE(LogHasLine(Cat(
        {"Failed to move file ", root_, "/docs/a.txt to trash. Error: ", std::to_string(ELOOP)})));
}

TEST_F(SyncTrashFolderTest, OverlongNamesAreShortenedAndKeepTheirNumber) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    // The stem is 251 bytes and the extension 4, so any number added has to push something out.
    const std::string name =
        std::string(251, 'n').append(".txt");  // 255 bytes, the most a name has
    int64_t time = 0;
    Plant(Cat({root_, "/", name}), "1");
    EXPECT_EQ(trash->MoveToTrash(name, &time, true), Cat({trash_, "/", name}));
    Plant(Cat({root_, "/", name}), "2");
    const std::string second = trash->MoveToTrash(name, &time, true);
    // The number takes two bytes, so two letters go from the stem: 249 + 2 + 4 is 255 again. The
    // extension and the number are kept whole.
    EXPECT_EQ(second, Cat({trash_, "/", std::string(249, 'n'), ".1.txt"}));
    EXPECT_EQ(Get(second), "2");

    // A cut never splits a character.
    std::string wide = "x";
    // With the leading x and the extension this makes 1 + 250 + 4 = 255 bytes, so the second move
    // has to shorten the name too.
    for (int i = 0; i < 125; ++i) wide.append("\xC3\xA9");  // 250 bytes of two-byte characters
    wide.append(".txt");
    Plant(Cat({root_, "/", wide}), "w1");
    ASSERT_FALSE(trash->MoveToTrash(wide, &time, true).empty());
    Plant(Cat({root_, "/", wide}), "w2");
    const std::string cut = trash->MoveToTrash(wide, &time, true);
    ASSERT_FALSE(cut.empty());
    const std::string cut_name = cut.substr(trash_.size() + 1);
    EXPECT_LE(cut_name.size(), 255u);
    EXPECT_EQ(cut_name.substr(cut_name.size() - 6), ".1.txt");
    EXPECT_EQ(Get(cut), "w2");
}

TEST_F(SyncTrashFolderTest, AFileTheUserLockedStaysAndIsReportedAsLocked) {
    StartTestLog();
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    Plant(root_ + "/locked.txt", "mine");
    if (!SetImmutable(root_ + "/locked.txt", true)) GTEST_SKIP() << "no immutable flag here";
    int64_t time = 0;
    const std::string moved = trash->MoveToTrash("locked.txt", &time, true);
    // SetImmutable returns whether the change worked, so true here means the file was still at its
    // path with a flag that could be written. It is cleared before the checks so that the folder
    // can be removed afterwards.
    const bool still_locked = SetImmutable(root_ + "/locked.txt", false);
    EXPECT_EQ(moved, "");
    EXPECT_TRUE(LogHasLine(Cat({"Can't move locked file ", root_, "/locked.txt to trash"})));
    EXPECT_TRUE(LogHasLine(Cat(
        {"Failed to move file ", root_, "/locked.txt to trash. Error: ", std::to_string(EPERM)})));
    EXPECT_TRUE(still_locked);
    EXPECT_EQ(Get(root_ + "/locked.txt"), "mine");
}

TEST_F(SyncTrashFolderTest, ATrashThatCannotBeMadeKeepsTheFilesAndTellsTheFolder) {
    CoreLock core_lock;  // reports reach the folder at once
    // ".sync" is a file, so ".sync/Archive" cannot be made.
    std::filesystem::remove_all(prefs_);
    Plant(prefs_, "not a folder");
    auto errors = std::make_shared<FolderErrors>();
    auto trash = std::make_unique<SyncTrashFolder>(root_, true, 1);
    // The handler is set before the path, so an error raised while the path is being set would
    // reach it as well.
    trash->SetErrorHandler(errors);
    trash->SetPath(prefs_, nullptr);
    Plant(root_ + "/a.txt", "a");
    Plant(root_ + "/dir/b.txt", "b");

    std::string trash_path;
    // A failed move must leave the source in place: with no trash to hold it, removing the file
    // would lose its content.
    EXPECT_FALSE(trash->MoveFileToTrash("a.txt", ByteVector(20, 1), 1, &trash_path, true));
    EXPECT_FALSE(trash->MoveFolderToTrash("dir"));
    EXPECT_EQ(Get(root_ + "/a.txt"), "a");
    EXPECT_EQ(Get(root_ + "/dir/b.txt"), "b");
    ASSERT_FALSE(errors->codes.empty());
    // Only the first report is checked, since each failed move may report again.
    EXPECT_EQ(errors->scopes.front(), kTrashErrorScope);
    EXPECT_EQ(errors->codes.front(), SE_FS_NO_FOLDER);

    // Once the directory can be made, the error goes.
    std::filesystem::remove(prefs_);
    std::filesystem::create_directory(prefs_);
    // SetPath is not called again: the next move makes the trash directory itself, and its success
    // takes the error back exactly once.
    EXPECT_TRUE(trash->MoveFileToTrash("a.txt", ByteVector(20, 1), 1, &trash_path, true));
    EXPECT_EQ(trash_path, trash_ + "/a.txt");
    EXPECT_EQ(errors->removed, std::vector<ErrorScope>{kTrashErrorScope});
}

TEST_F(SyncTrashFolderTest, FoldersMoveFileByFileOrAreDeletedWithTheTrashOff) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    Plant(root_ + "/d/x.txt", "x");
    Plant(root_ + "/d/sub/y", "y");
    // The files keep their relative paths below the trash, subfolders included, and the emptied
    // source folder goes too.
    EXPECT_TRUE(trash->MoveFolderToTrash("d"));
    EXPECT_FALSE(Exists(root_ + "/d"));
    EXPECT_EQ(Get(trash_ + "/d/x.txt"), "x");
    EXPECT_EQ(Get(trash_ + "/d/sub/y"), "y");

    // From here a folder move deletes for good: it still returns true, but nothing arrives in the
    // trash.
    trash->SetDeleteToTrash(false);
    Plant(root_ + "/e/z", "z");
    EXPECT_TRUE(trash->MoveFolderToTrash("e"));
    EXPECT_FALSE(Exists(root_ + "/e"));
    EXPECT_FALSE(Exists(trash_ + "/e"));

    // Archive folders keep their folders.
    std::unique_ptr<SyncTrashFolder> archive = Archive();
    Plant(root_ + "/f/w", "w");
    // True does not mean the folder is gone: an archive reports success and leaves it untouched.
    EXPECT_TRUE(archive->MoveFolderToTrash("f"));
    EXPECT_EQ(Get(root_ + "/f/w"), "w");
}

// An Azure file share as its store shows it: the items present, and what was
// copied (destination from source) and deleted through its handles.
struct FakeShare {
    std::set<std::string> present;
    std::map<std::string, std::string> copies;
    std::vector<std::string> deleted;
};

// Works on a FakeShare through a plain pointer, so the share must outlive every handle. Copies and
// deletions of an item that is not present fail with ENOENT, as the store would answer, and
// successful ones change the set that the file-info callback reads.
class FakeShareHandle : public FileHandle {
public:
    FakeShareHandle(const std::string& path, int32_t type, FakeShare* share)
        : FileHandle(path), type_(type), share_(share) {}
    int32_t GetEntryType() override { return type_; }
    bool Create(bool) override {
        // A created folder becomes present, so later queries of the trash's own directories find
        // it.
        share_->present.insert(GetPath());
        return true;
    }
    bool CopyFrom(const std::string& source, int32_t) override {
        if (share_->present.count(source) == 0) return Report(ENOENT, nullptr);
        share_->copies[GetPath()] = source;
        share_->present.insert(GetPath());
        return true;
    }
    bool Delete(bool, int32_t* error) override {
        if (share_->present.erase(GetPath()) == 0) return Report(ENOENT, error);
        share_->deleted.push_back(GetPath());
        return true;
    }
    bool SetFileTimes(int64_t, int64_t, int32_t*) override { return true; }

private:
    int32_t type_;
    FakeShare* share_;
};

TEST_F(SyncTrashFolderTest, AFileShareTrashCopiesOnTheStoreAndRemovesTheSourceOnlyWhenAsked) {
    FakeShare share;
    auto back_end = std::make_shared<FakeBackEnd>();
    back_end->file_info = [&share](const std::string& path) {
        auto info = std::make_shared<FakeFileInfo>(7, kNow);
        info->path = path;
        // The error is how the fake reports a missing item; the info object itself is returned in
        // either case.
        if (share.present.count(path) == 0) info->error = ENOENT;
        return info;
    };
    back_end->handle = [&share](const std::string& path, int32_t type) {
        return std::make_shared<FakeShareHandle>(path, type, &share);
    };
    RegisterCloudBackEnd("af", back_end);
    const std::string root = "cloud:/af/acct/share/folder";
    const std::string archive = root + "/.sync/Archive";
    // Only the two files exist at first, so the trash directories must be created through the
    // handles.
    share.present = {root + "/kept.bin", root + "/gone.bin"};
    SyncTrashFolder trash(root, true, 1);
    trash.SetPath(root + "/.sync", nullptr);

    // The older version of a download stays in place until the new one is
    // copied over it; a deletion takes the file away.
    int64_t time = 0;
    EXPECT_EQ(trash.MoveToTrash("kept.bin", &time, false), archive + "/kept.bin");
    EXPECT_EQ(trash.MoveToTrash("gone.bin", &time, true), archive + "/gone.bin");
    // The registry outlasts this test, while the callbacks refer to the local share, so the back
    // end is taken out before the share goes.
    RegisterCloudBackEnd("af", nullptr);
    EXPECT_EQ(share.copies,
              (std::map<std::string, std::string>{{archive + "/kept.bin", root + "/kept.bin"},
                                                  {archive + "/gone.bin", root + "/gone.bin"}}));
    // Both files were copied, but only the one moved with true was deleted; the other must still
    // be present.
    EXPECT_EQ(share.deleted, std::vector<std::string>{root + "/gone.bin"});
    EXPECT_EQ(share.present.count(root + "/kept.bin"), 1u);
    EXPECT_EQ(time, kNow);
}

// A store's file handle that records which path abandoned which upload.
class AbortRecordingHandle : public FileHandle {
public:
    AbortRecordingHandle(const std::string& path, std::vector<std::string>* aborts)
        : FileHandle(path), aborts_(aborts) {}
    bool AbortUpload(const std::string& temp_path, int32_t*) override {
        // Both paths go into one string, the handle's own first, so a single comparison checks
        // which object was asked and which upload was named.
        aborts_->push_back(GetPath() + " " + temp_path);
        return true;
    }

private:
    std::vector<std::string>* aborts_;
};

TEST(SyncTrashFolderSideFiles, AnUploadIsAbandonedUnderThePathItWasWrittenTo) {
    const std::shared_ptr<FolderKey> key = entrytest::KeyOf(SyncSecret::GenerateA());
    struct Case {
        const char* type;
        bool in_place;
    };
    // The three stores cover both ways of downloading: s3 goes through a temporary object, while
    // gs and azure write straight to the final path.
    for (const Case& c : {Case{"s3", false}, Case{"gs", true}, Case{"azure", true}}) {
        SCOPED_TRACE(c.type);
        std::vector<std::string> aborts;
        auto back_end = std::make_shared<FakeBackEnd>();
        back_end->handle = [&aborts](const std::string& path, int32_t) {
            return std::make_shared<AbortRecordingHandle>(path, &aborts);
        };
        RegisterCloudBackEnd(c.type, back_end);
        const std::string root = std::string("cloud:/") + c.type + "/acct/bucket/folder";
        const SyncFileEntry entry(*key, PathVector(std::vector<std::string>{"big.bin"}, '/'), root,
                                  kEntryFile);
        const std::shared_ptr<FSBridgeImplBase> bridge = FSBridge::Create(root);
        ASSERT_EQ(bridge->DownloadsInPlace(), c.in_place);
        EXPECT_TRUE(SyncTrashFolder::DeleteEntrySideFiles(*bridge, ".sync", entry));
        RegisterCloudBackEnd(c.type, nullptr);
        // A store that writes a download to a temporary object keeps its
        // upload under that object's path, where the abort must look.
        const std::string temp = entry.GetTempPath('/', ".sync");
        // Exactly one abort is expected. In place, the handle is on big.bin and names the
        // temporary path; otherwise both halves are the temporary path.
        EXPECT_EQ(aborts,
                  std::vector<std::string>{(c.in_place ? root + "/big.bin" : temp) + " " + temp});
    }
}

// Gives one entry all three files it can have on disk: the file itself, its placeholder and a
// partial download. The tests can then tell which of them each kind of trash touches.
class TrashEntryTest : public SyncTrashFolderTest {
protected:
    void SetUp() override {
        SyncTrashFolderTest::SetUp();
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        entry_ = std::make_unique<SyncFileEntry>(
            *key_, PathVector(std::vector<std::string>{"a.txt"}, '/'), root_, kEntryFile);
        Plant(root_ + "/a.txt", "content");
        Plant(entry_->GetPlaceholderPath(), "ph");
        Plant(entry_->GetTempPath('/', ".sync"), "partial");
    }

    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<SyncFileEntry> entry_;
};

TEST_F(TrashEntryTest, ADisabledTrashDeletesTheFileWithItsPlaceholderAndPartialDownload) {
    std::unique_ptr<SyncTrashFolder> trash = Trash(false);
    // Shows that the partial download really was at this path; otherwise its absence after the
    // move would prove nothing.
    ASSERT_TRUE(Exists(entry_->GetTempPath('/', ".sync")));
    trash->MoveEntryToTrash(*entry_);
    EXPECT_FALSE(Exists(root_ + "/a.txt"));
    EXPECT_FALSE(Exists(entry_->GetPlaceholderPath()));
    EXPECT_FALSE(Exists(entry_->GetTempPath('/', ".sync")));
    EXPECT_FALSE(Exists(trash_ + "/a.txt"));
}

TEST_F(TrashEntryTest, AnEnabledTrashTakesTheFile) {
    std::unique_ptr<SyncTrashFolder> trash = Trash(true);
    trash->MoveEntryToTrash(*entry_);
    EXPECT_FALSE(Exists(root_ + "/a.txt"));
    EXPECT_EQ(Get(trash_ + "/a.txt"), "content");
}

TEST_F(TrashEntryTest, AnEnabledTrashLeavesAFileOutsideTheFolderAlone) {
    // A sibling of the synced folder: the entry is well formed, but its root is not the one this
    // trash serves.
    const std::string elsewhere = dir_ + "/elsewhere";
    SyncFileEntry outside(*key_, PathVector(std::vector<std::string>{"o.txt"}, '/'), elsewhere,
                          kEntryFile);
    Plant(elsewhere + "/o.txt", "other");
    Plant(outside.GetPlaceholderPath(), "ph");
    std::unique_ptr<SyncTrashFolder> trash = Trash(true);
    trash->MoveEntryToTrash(outside);
    // A placeholder is passed as a bare path without its entry, so this call has to refuse outside
    // paths by itself.
    trash->MovePlaceholderToTrash(outside.GetPlaceholderPath());
    EXPECT_EQ(Get(elsewhere + "/o.txt"), "other");
    EXPECT_EQ(Get(outside.GetPlaceholderPath()), "ph");
}

TEST_F(TrashEntryTest, TheArchiveNeverDeletesTheCurrentFile) {
    std::unique_ptr<SyncTrashFolder> archive = Archive();
    // The call succeeds although the current file stays; only the placeholder is removed.
    EXPECT_TRUE(archive->DeleteEntry(*entry_));
    EXPECT_EQ(Get(root_ + "/a.txt"), "content");
    EXPECT_FALSE(Exists(entry_->GetPlaceholderPath()));
}

}  // namespace
