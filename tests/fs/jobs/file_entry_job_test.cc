#include "sync/fs/jobs/file_entry_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/acl/fs_acl.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/hash_provider.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/folder_root.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/fs/jobs/watched_job.h"
#include "tests/mocks/files_controller_listener_stub.h"
#include "tests/support/gates.h"
#include "tests/support/temp_folder.h"

namespace {

class PeerOrigin : public EntryOrigin {
public:
    bool IsEncrypted() const override { return false; }
    PeerID GetPeerId() const override { return PeerID(); }
    SockAddr GetAddress() const override { return SockAddr(); }
};

struct Result {
    bool succeeded = false;
    bool cancelled = false;
};

using jobtest::Outcome;
using jobtest::Watched;

bool Missing(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

class FileEntryJobTest : public testing::Test {
protected:
    void SetUp() override {
        controller_->OpenFolder(&hashes_, folder_.path());
        ASSERT_NE(controller_->root, nullptr);
        ASSERT_NE(controller_->key, nullptr);
        roles_.disk.trash_path = trash_.path();
    }
    void TearDown() override {
        core_.RunOnThread([&] { controller_->tree.reset(); });
    }

    std::string At(const std::string& relative) const { return folder_.path() + "/" + relative; }

    // A peer's entry for the path.
    SyncFileEntry Remote(const std::string& path, int32_t type, int64_t mtime = 1500000000,
                         int32_t perm = 0644) {
        SyncFileEntry entry(*controller_->key, PathVector(path, '/'), folder_.path(), type);
        entry.SetMTime(mtime);
        entry.SetPerm(perm);
        entry.SetSig(ByteVector(SyncFileEntry::kSigSize, static_cast<uint8_t>(++signatures_)));
        return entry;
    }
    // A later version of the entry.
    SyncFileEntry Newer(const SyncFileEntry& entry) {
        SyncFileEntry next(entry);
        next.SetOTime(entry.GetOTime() + 1);
        next.SetTime(entry.GetTime() + 1);
        next.SetSig(ByteVector(SyncFileEntry::kSigSize, static_cast<uint8_t>(++signatures_)));
        return next;
    }
    // A file on disk with the given time, never synced.
    void WriteUnsyncedFile(const std::string& path, const std::string& content, time_t mtime) {
        jobtest::WriteText(At(path), content);
        struct utimbuf times {
            mtime, mtime
        };
        ASSERT_EQ(utime(At(path).c_str(), &times), 0);
    }
    // The entry made another device's: one whose storage keeps the times
    // written to it.
    void MakeAnotherDevicesVersion(SyncFileEntry& entry) {
        entry.SetOwnerWriteTimes(2);
        PeerID other;
        other.bytes[0] = 0x44;
        entry.SetOwnerId(other, *controller_->key);
    }
    // Runs a job for a peer's entry to its end.
    Result Apply(const SyncFileEntry& entry) {
        return Run([&] {
            return std::make_unique<Watched<FileEntryJob>>(outcome_, *controller_, entry,
                                                           std::make_shared<PeerOrigin>());
        });
    }
    // Runs the retry job for the tree entry at the path.
    Result Retry(const std::string& path) {
        return Run([&] {
            SyncFileEntry* entry = controller_->FindEntryByPathVector(PathVector(path, '/'));
            EXPECT_NE(entry, nullptr);
            return std::make_unique<Watched<FixFSErrorJob>>(outcome_, *controller_, *entry);
        });
    }
    Result Run(const std::function<std::unique_ptr<FilesControllerJob>()>& make) {
        outcome_.gone = false;
        core_.RunOnThread([&] { controller_->GetJobQueue().QueueEntryJob(make()); });
        EXPECT_TRUE(gates::WaitUntil([&] { return outcome_.gone.load(); }));
        return Result{outcome_.succeeded.load(), outcome_.cancelled.load()};
    }
    // The tree entry's flags and fs error type, read on the controller thread.
    uint32_t Flags(const std::string& path, uint32_t* fs_error = nullptr) {
        uint32_t flags = 0;
        core_.RunOnThread([&] {
            SyncFileEntry* entry = controller_->FindEntryByPathVector(PathVector(path, '/'));
            ASSERT_NE(entry, nullptr) << path;
            flags = entry->GetFlags();
            if (fs_error) *fs_error = entry->GetFSErrorType();
        });
        return flags;
    }
    bool InTree(const std::string& path) {
        bool found = false;
        core_.RunOnThread(
            [&] { found = controller_->FindEntryByPathVector(PathVector(path, '/')) != nullptr; });
        return found;
    }
    // A synced file the tree recorded as it is on disk now.
    void AddSyncedFile(const std::string& path, const std::string& content) {
        jobtest::WriteText(At(path), content);
        SyncFileEntry entry = Remote(path, kEntryFile);
        entry.SetSize(static_cast<int64_t>(content.size()));
        SyncFileEntry::PVInfo pvi(SyncFileInfo::Create(At(path)), 0);
        pvi.hash.Assign(ByteVector(20, 0x42));
        entry.SetPVInfo(pvi);
        entry.SetMTime(pvi.mtime);
        core_.RunOnThread([&] { ASSERT_NE(controller_->tree->Insert(entry), nullptr); });
    }
    // A synced folder the tree recorded as it is on disk now; its entry.
    SyncFileEntry AddSyncedFolder(const std::string& path) {
        mkdir(At(path).c_str(), 0755);
        SyncFileEntry entry = Remote(path, kEntryFolder);
        entry.SetPVInfo(SyncFileEntry::PVInfo(SyncFileInfo::Create(At(path)), 0));
        core_.RunOnThread([&] { ASSERT_NE(controller_->tree->Insert(entry), nullptr); });
        return entry;
    }
    // The tree takes the entry's deletion; what the disk holds stays as the
    // entry recorded it.
    void DeleteInTree(const std::string& path) {
        core_.RunOnThread([&] {
            SyncFileEntry* entry = controller_->FindEntryByPathVector(PathVector(path, '/'));
            ASSERT_NE(entry, nullptr) << path;
            entry->SetState(SyncFileEntry::kStateDeleted);
        });
    }
    void SetSetting(uint64_t id, bool value) { roles_.policy.settings->Set<bool>(id, value); }
    // "E.txt" and "e.txt" on disk, the second under the conflict name
    // "e.Conflict.txt"; the first one's entry.
    SyncFileEntry AddConflictingSiblings() {
        jobtest::WriteText(At("E.txt"), "");
        jobtest::WriteText(At("e.Conflict.txt"), "mine");
        SyncFileEntry first = Remote("E.txt", kEntryFile);
        first.SetPVInfo(SyncFileEntry::PVInfo(SyncFileInfo::Create(At("E.txt")), 0));
        SyncFileEntry second = Remote("e.txt", kEntryFile);
        core_.RunOnThread([&] {
            for (const SyncFileEntry* entry : {&first, &second}) {
                SyncFileEntry* inserted = controller_->tree->Insert(*entry);
                ASSERT_NE(inserted, nullptr);
                inserted->SetFlag(SyncFileEntry::kExistsOnDisk, true);
                if (entry == &second) inserted->SetNameOnDisk("e.Conflict.txt");
            }
        });
        return first;
    }

    TempFolder folder_;
    TempFolder trash_;
    JobTestCore core_{2};
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    EveryJobRole roles_{*controller_};
    HashProvider hashes_;
    Outcome outcome_;
    int signatures_ = 0;
};

TEST_F(FileEntryJobTest, PeerFoldersLinksAndEmptyFilesAppearWithTheirTimeAndMode) {
    const struct {
        const char* path;
        int32_t type;
        int32_t perm;
        const char* target;
        mode_t kind;
        mode_t mode;  // expected; 0 for a link
    } rows[] = {
        {"folder", kEntryFolder, 0750, "", S_IFDIR, 0750},
        {"folder/empty", kEntryFile, 0640, "", S_IFREG, 0640},
        {"folder/run", kEntryFile, 0755, "", S_IFREG, 0755},
        // Never setuid, setgid, sticky or world-writable.
        {"folder/wide", kEntryFile, 07777, "", S_IFREG, 0775},
        {"link", kEntrySymlink, 0777, "folder/empty", S_IFLNK, 0},
    };
    int64_t mtime = 1400000000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        SyncFileEntry entry = Remote(row.path, row.type, ++mtime, row.perm);
        if (row.type == kEntrySymlink) entry.SetLinkContent(row.target);
        const Result done = Apply(entry);
        EXPECT_TRUE(done.succeeded);
        struct stat status;
        ASSERT_EQ(lstat(At(row.path).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & S_IFMT, row.kind);
        EXPECT_EQ(status.st_mtime, mtime);
        if (row.mode != 0) {
            EXPECT_EQ(status.st_mode & 07777, row.mode);
        }
        if (row.type == kEntrySymlink) {
            char target[64] = {};
            ASSERT_GT(readlink(At(row.path).c_str(), target, sizeof(target) - 1), 0);
            EXPECT_STREQ(target, row.target);
        }
        uint32_t fs_error = 99;
        EXPECT_FALSE(Flags(row.path, &fs_error) & SyncFileEntry::kPendingDiskOperation);
        EXPECT_EQ(fs_error, 0u);
    }
    EXPECT_TRUE(roles_.disk.FixReasons().empty());
}

// An entry nobody selected is applied only where the strategy keeps a
// selection of its own (selective, share-files folders); elsewhere it waits,
// and its job does not count as done.
TEST_F(FileEntryJobTest, OnlyAFolderThatKeepsItsSelectionAppliesUnselectedEntries) {
    const struct {
        const char* path;
        bool selective;
        bool applied;
    } rows[] = {{"plain", false, false}, {"kept", true, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        roles_.policy.selective = row.selective;
        SyncFileEntry folder = Remote(row.path, kEntryFolder, 1400000000, 0755);
        folder.SetSelectedForDownload(false);
        core_.RunOnThread([&] { ASSERT_NE(controller_->tree->Insert(folder), nullptr); });

        const Result done = Retry(row.path);

        EXPECT_EQ(done.succeeded, row.applied);
        EXPECT_EQ(Missing(At(row.path)), !row.applied);
        EXPECT_EQ((Flags(row.path) & SyncFileEntry::kPendingDiskOperation) != 0, !row.applied);
    }
}

// Where the tree recorded nothing on disk the strategy is asked to make way
// first; when it cannot, nothing is written and the entry is left as the
// strategy left it (the job adds no error and no retry of its own).
TEST_F(FileEntryJobTest, AStrategyThatCannotMakeWayStopsTheWrite) {
    roles_.policy.prepare_target = false;
    const uint32_t before = 0;
    Apply(Remote("kept-aside.txt", kEntryFile, 1400000000, 0644));
    EXPECT_EQ(roles_.policy.prepare_target_calls, 1);
    struct stat status;
    EXPECT_NE(lstat(At("kept-aside.txt").c_str(), &status), 0);
    uint32_t fs_error = 99;
    Flags("kept-aside.txt", &fs_error);
    EXPECT_EQ(fs_error, before);
    EXPECT_TRUE(roles_.disk.FixReasons().empty());

    // An item the tree recorded on disk is the folder's own: nothing is asked.
    AddSyncedFolder("recorded");
    roles_.policy.prepare_target = true;
    const int asked = roles_.policy.prepare_target_calls;
    SyncFileEntry folder = Remote("recorded", kEntryFolder, 1400000000, 0700);
    folder.SetPVInfo(SyncFileEntry::PVInfo());
    Apply(folder);
    EXPECT_EQ(roles_.policy.prepare_target_calls, asked);
}

// A folder whose strategy keeps the selection of what arrives lets it set a
// peer entry's selection; elsewhere a new entry of a plain folder is selected.
TEST_F(FileEntryJobTest, TheStrategySetsTheSelectionOfWhatArrivesWhereItKeepsIt) {
    auto selected = [&](const std::string& path) {
        bool on = false;
        core_.RunOnThread([&] {
            SyncFileEntry* entry = controller_->FindEntryByPathVector(PathVector(path, '/'));
            ASSERT_NE(entry, nullptr);
            on = entry->IsSelectedForDownload();
        });
        return on;
    };
    Apply(Remote("plain", kEntryFolder));
    EXPECT_TRUE(selected("plain"));
    EXPECT_EQ(roles_.policy.remote_selections, 0);

    roles_.policy.keeps_selection = true;
    Apply(Remote("kept", kEntryFolder));
    EXPECT_EQ(roles_.policy.remote_selections, 1);
    EXPECT_FALSE(selected("kept"));
}

TEST_F(FileEntryJobTest, AStoreWithoutFoldersGetsNoFolderButTheJobSucceeds) {
    roles_.store.flat = true;
    const Result done = Apply(Remote("folder", kEntryFolder, 1400000000, 0755));
    EXPECT_TRUE(done.succeeded);
    struct stat status;
    EXPECT_NE(lstat(At("folder").c_str(), &status), 0);
    EXPECT_TRUE(roles_.disk.FixReasons().empty());
}

TEST_F(FileEntryJobTest, AnIdenticalEntryChangesNothingOnDisk) {
    SyncFileEntry folder = Remote("d", kEntryFolder);
    ASSERT_TRUE(Apply(folder).succeeded);
    SyncFileEntry empty = Remote("d/e", kEntryFile, 1450000000, 0600);
    ASSERT_TRUE(Apply(empty).succeeded);
    struct stat before;
    ASSERT_EQ(lstat(At("d/e").c_str(), &before), 0);
    // Later versions with the same disk state, and one with a new time.
    const Result same = Apply(Newer(empty));
    EXPECT_TRUE(same.succeeded);
    struct stat after;
    ASSERT_EQ(lstat(At("d/e").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

    SyncFileEntry touched = Newer(empty);
    touched.SetMTime(1460000000);
    EXPECT_TRUE(Apply(touched).succeeded);
    ASSERT_EQ(lstat(At("d/e").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtime, 1460000000);
}

// A peer's newer version of a file that already lies here as it should
// leaves the file alone, and the tree entry keeps naming that file on disk:
// losing its identity would make a later rename of it look like a new file
// while the old path stayed in the tree for ever.
TEST_F(FileEntryJobTest, AFileAlreadyInPlaceKeepsItsIdentityOnDisk) {
    AddSyncedFile("kept", "content");
    const SyncFileInfo::FileID on_disk = SyncFileInfo::Create(At("kept")).GetFileID();
    ASSERT_TRUE(on_disk.IsValid());
    SyncFileEntry current;
    core_.RunOnThread([&] {
        SyncFileEntry* entry = controller_->FindEntryByPathVector(PathVector("kept", '/'));
        ASSERT_NE(entry, nullptr);
        entry->SetFileID(on_disk);
        current = *entry;
    });
    SyncFileEntry next = Newer(current);
    next.ResetFileID();
    struct stat before;
    ASSERT_EQ(lstat(At("kept").c_str(), &before), 0);
    EXPECT_TRUE(Apply(next).succeeded);
    struct stat after;
    ASSERT_EQ(lstat(At("kept").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was rewritten";
    core_.RunOnThread([&] {
        const SyncFileEntry* entry = controller_->FindEntryByPathVector(PathVector("kept", '/'));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->GetTime(), next.GetTime()) << "the newer version was not taken";
        EXPECT_TRUE(entry->GetFileId() == on_disk);
    });
}

// A peer's version of other content, of the same size and times as the file
// here (an edit that kept them), is not taken as lying on disk already: the
// file here holds other bytes by the tree's own record, so the new version
// must still be fetched.
TEST_F(FileEntryJobTest, AVersionOfOtherContentIsNotTakenAsOnDiskByItsSizeAndTimes) {
    AddSyncedFile("edited", "content");
    SyncFileEntry current;
    core_.RunOnThread([&] {
        const SyncFileEntry* entry = controller_->FindEntryByPathVector(PathVector("edited", '/'));
        ASSERT_NE(entry, nullptr);
        current = *entry;
    });
    SyncFileEntry next = Newer(current);
    next.SetFileHash(*controller_->key, ByteVector(20, 0x43), 7, 1);
    PeerID other;
    other.bytes[0] = 0x44;
    next.SetOwnerId(other, *controller_->key);
    EXPECT_TRUE(Apply(next).succeeded);
    core_.RunOnThread([&] {
        const SyncFileEntry* entry = controller_->FindEntryByPathVector(PathVector("edited", '/'));
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->GetFileHash() == next.GetFileHash());
        EXPECT_FALSE(entry->IsDownloaded(false)) << "the old bytes were taken for the new version";
    });
    EXPECT_EQ(jobtest::ReadText(At("edited")), "content");
}

// A file here that was never synced and the owner's newer version of the
// same size, neither hashed (both index lazily). Where the owner's storage
// keeps the times written to it, other times mean other bytes: the copy here
// is not the new version, which waits for its hash and is then fetched.
TEST_F(FileEntryJobTest, AnOlderCopyOfTheSameSizeIsNotTheNewVersionWhereTheOwnerKeepsTimes) {
    roles_.store.exact_mtime_mode = 2;
    ASSERT_NO_FATAL_FAILURE(WriteUnsyncedFile("same", "mine...", 1300000000));
    SyncFileEntry mine = Remote("same", kEntryFile, 1300000000);
    mine.SetSize(7);
    mine.SetTotalPieces(1);
    mine.SetOwner(*controller_->key);
    mine.SetExistsOnDisk(true);
    core_.RunOnThread([&] { ASSERT_NE(controller_->tree->Insert(mine), nullptr); });
    SyncFileEntry theirs = Newer(mine);
    theirs.SetMTime(1400000000);
    MakeAnotherDevicesVersion(theirs);
    EXPECT_TRUE(Apply(theirs).succeeded);
    core_.RunOnThread([&] {
        const SyncFileEntry* entry = controller_->FindEntryByPathVector(PathVector("same", '/'));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->GetMTime(), 1400000000);
        EXPECT_FALSE(entry->IsDownloaded(false))
            << "the user's bytes were taken as the new version";
    });
    EXPECT_EQ(jobtest::ReadText(At("same")), "mine...");
    roles_.store.exact_mtime_mode = 0;
}

// The user put an identical copy in place (same size and time, as a copy
// that keeps times leaves it): its creation time is this disk's own and can
// never be the peer's, so it does not make the copy another version.
TEST_F(FileEntryJobTest, AnIdenticalCopyIsTakenWhateverItsCreationTime) {
    ASSERT_NO_FATAL_FAILURE(WriteUnsyncedFile("copy", "content", 1400000000));
    SyncFileEntry theirs = Remote("copy", kEntryFile, 1400000000);
    theirs.SetSize(7);
    theirs.SetTotalPieces(1);
    theirs.SetCTime(1300000000);
    MakeAnotherDevicesVersion(theirs);
    EXPECT_TRUE(Apply(theirs).succeeded);
    core_.RunOnThread([&] {
        const SyncFileEntry* entry = controller_->FindEntryByPathVector(PathVector("copy", '/'));
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->IsDownloaded(false)) << "the identical copy would be fetched again";
    });
    EXPECT_EQ(jobtest::ReadText(At("copy")), "content");
}

// No creation time can be written here: what a peer's item is made with is
// the time to expect of it, or its next event would make it a local change
// that then wins over the peer's own next one, a deletion included.
TEST_F(FileEntryJobTest, AnItemMadeHereExpectsTheCreationTimeTheDiskGaveIt) {
    const struct {
        const char* path;
        int32_t type;
        bool on_disk;  // a folder this device has already, in its tree
    } rows[] = {
        {"made", kEntryFolder, false}, {"empty", kEntryFile, false}, {"there", kEntryFolder, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        SyncFileEntry entry =
            row.on_disk ? Newer(AddSyncedFolder(row.path)) : Remote(row.path, row.type);
        entry.SetCTime(1300000000);
        EXPECT_TRUE(Apply(entry).succeeded);
        const SyncFileInfo made = SyncFileInfo::Create(At(row.path));
        ASSERT_EQ(made.GetError(), 0);
        if (made.GetCreationTime() == -1) GTEST_SKIP() << "this file system keeps no creation time";
        core_.RunOnThread([&] {
            const SyncFileEntry* got =
                controller_->FindEntryByPathVector(PathVector(row.path, '/'));
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->GetRealCTime(), made.GetCreationTime());
            EXPECT_EQ(got->GetCTime(), 1300000000) << "the peer's own time is kept";
        });
    }
}

TEST_F(FileEntryJobTest, LinksAreSkippedWhereTheFolderDoesNotSyncThem) {
    SetSetting(TS_fs_symlinks_supported, false);
    SyncFileEntry link = Remote("l", kEntrySymlink);
    link.SetLinkContent("target");
    Apply(link);
    EXPECT_TRUE(Missing(At("l")));
    ASSERT_TRUE(InTree("l"));
    EXPECT_FALSE(Flags("l") & SyncFileEntry::kPendingDiskOperation);
}

// A peer deleted a folder: files that still match their records go to the
// trash; a file changed here stays, and so does its folder, which is
// rescanned. With the trash off nothing unsynced goes either.
// The deleting device sends a deletion of its own for every entry below the
// folder it knew; those taken here are removed with the folder when they still
// match their records. An entry below still live here is one the deletion
// never saw: it stays, and so does its folder, applied again later.
TEST_F(FileEntryJobTest, ARemoteFolderDeletionTakesOnlyWhatMatchesItsRecords) {
    const struct {
        const char* name;
        bool change_one;
        bool trash_on;
        bool one_live;
    } rows[] = {
        {"all synced, trash on", false, true, false},
        {"one changed, trash on", true, true, false},
        {"one changed, trash off", true, false, false},
        {"one the deletion never saw", false, true, true},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = "gone" + std::to_string(++round);
        roles_.disk.trash_path = row.trash_on ? trash_.path() : std::string();
        const int trashed = roles_.disk.trashed.load();
        const size_t rescans = roles_.scans.Rescans().size();
        SyncFileEntry folder = AddSyncedFolder(dir);
        AddSyncedFolder(dir + "/sub");
        AddSyncedFile(dir + "/a", "aaa");
        AddSyncedFile(dir + "/sub/b", "bbb");
        DeleteInTree(dir + "/a");
        DeleteInTree(dir + "/sub");
        if (!row.one_live) DeleteInTree(dir + "/sub/b");
        if (row.change_one) jobtest::WriteText(At(dir + "/sub/b"), "changed here");

        SyncFileEntry deleted = Newer(folder);
        deleted.SetState(SyncFileEntry::kStateDeleted);
        const Result done = Apply(deleted);

        EXPECT_TRUE(Missing(At(dir + "/a")));
        if (row.trash_on) {
            EXPECT_EQ(roles_.disk.trashed.load(),
                      trashed + (row.change_one || row.one_live ? 1 : 2));
        }
        if (row.change_one) {
            EXPECT_TRUE(done.cancelled);
            EXPECT_EQ(jobtest::ReadText(At(dir + "/sub/b")), "changed here");
            ASSERT_FALSE(roles_.scans.Rescans().empty());
            EXPECT_EQ(roles_.scans.Rescans().back(), At(dir));
        } else if (row.one_live) {
            EXPECT_TRUE(done.cancelled);
            EXPECT_EQ(jobtest::ReadText(At(dir + "/sub/b")), "bbb");
            // Nothing unknown to index: the folder waits for the entry's own
            // version instead of being taken up again as a local one.
            EXPECT_EQ(roles_.scans.Rescans().size(), rescans);
            ASSERT_FALSE(roles_.changes.reapplied.empty());
            EXPECT_EQ(roles_.changes.reapplied.back(), dir);
        } else {
            EXPECT_TRUE(done.succeeded);
            EXPECT_TRUE(Missing(At(dir)));
        }
        EXPECT_FALSE(Flags(dir) & SyncFileEntry::kPendingDiskOperation);
    }
}

// A peer's version of an entry below a folder deleted here, one this tree
// never held: the folder is made again around it and both are applied again,
// the folder first; where this device makes no versions the entry waits.
TEST_F(FileEntryJobTest, AnEntryTheFoldersDeletionNeverSawHasItsFolderMadeAgain) {
    for (const bool remakes : {true, false}) {
        SCOPED_TRACE(remakes ? "remakes folders" : "makes no versions");
        roles_.changes.remakes_folders = remakes;
        const std::string dir = remakes ? "remade" : "left";
        SyncFileEntry folder = AddSyncedFolder(dir);
        DeleteInTree(dir);
        rmdir(At(dir).c_str());
        const int retries = roles_.disk.fix_fs_errors;
        const size_t remade = roles_.changes.remade.size();

        SyncFileEntry added = Remote(dir + "/new.txt", kEntryFile);
        const Result done = Apply(added);

        EXPECT_TRUE(InTree(dir + "/new.txt"));
        if (remakes) {
            ASSERT_EQ(roles_.changes.remade.size(), remade + 1);
            EXPECT_EQ(roles_.changes.remade.back(), dir);
            // The folder's job, then the entry's.
            EXPECT_EQ(roles_.disk.fix_fs_errors, retries + 2);
            EXPECT_FALSE(done.cancelled);
        } else {
            EXPECT_EQ(roles_.changes.remade.size(), remade);
            EXPECT_EQ(roles_.disk.fix_fs_errors, retries);
            EXPECT_TRUE(done.cancelled);
        }
        EXPECT_TRUE(Missing(At(dir)));
    }
}

// The clearing step takes a folder out of the way only where nothing but
// what the tree recorded is in it: an unknown item keeps it (rescanned), and
// an entry the tree still holds live below keeps it until that entry's own
// version has been applied.
TEST_F(FileEntryJobTest, AFolderInTheWayOfALinkMakesWayOnlyWhenNothingElseIsInIt) {
    const struct {
        const char* name;
        bool unknown_item;
        bool live_entry;
    } rows[] = {
        {"empty", false, false},
        {"an unknown item", true, false},
        {"a live entry", false, true},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = "c" + std::to_string(++round);
        const size_t rescans = roles_.scans.Rescans().size();
        const size_t reapplied = roles_.changes.reapplied.size();
        SyncFileEntry folder = AddSyncedFolder(dir);
        if (row.unknown_item) jobtest::WriteText(At(dir + "/mine.txt"), "mine");
        if (row.live_entry) AddSyncedFile(dir + "/kept.txt", "kept");
        SyncFileEntry link = Newer(folder);
        link.SetType(kEntrySymlink);
        link.SetLinkContent("elsewhere");
        const Result done = Apply(link);
        struct stat status;
        ASSERT_EQ(lstat(At(dir).c_str(), &status), 0);
        if (!row.unknown_item && !row.live_entry) {
            EXPECT_TRUE(done.succeeded);
            EXPECT_TRUE(S_ISLNK(status.st_mode));
            continue;
        }
        EXPECT_FALSE(done.succeeded);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        if (row.unknown_item) {
            ASSERT_EQ(roles_.scans.Rescans().size(), rescans + 1);
            EXPECT_EQ(roles_.scans.Rescans().back(), At(dir));
        } else {
            EXPECT_EQ(jobtest::ReadText(At(dir + "/kept.txt")), "kept");
            EXPECT_EQ(roles_.scans.Rescans().size(), rescans);
            ASSERT_EQ(roles_.changes.reapplied.size(), reapplied + 1);
            EXPECT_EQ(roles_.changes.reapplied.back(), dir);
        }
    }
}

TEST_F(FileEntryJobTest, SelectiveFoldersGetPlaceholdersAndReuseAnExistingOne) {
    roles_.policy.selective = true;
    roles_.store.placeholders = true;
    const struct {
        const char* path;
        bool existing;
    } rows[] = {{"p.bin", false}, {"q.bin", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        SyncFileEntry file = Remote(row.path, kEntryFile, 1420000000);
        file.SetFileHash(*controller_->key, ByteVector(20, 7), 4096, 4);
        const std::string placeholder = file.GetPlaceholderPath();
        ino_t inode = 0;
        if (row.existing) {
            jobtest::WriteText(placeholder, "");
            struct stat status;
            ASSERT_EQ(lstat(placeholder.c_str(), &status), 0);
            inode = status.st_ino;
        }
        EXPECT_TRUE(Apply(file).succeeded);
        struct stat status;
        ASSERT_EQ(lstat(placeholder.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_size, 0);
        EXPECT_EQ(status.st_mtime, 1420000000);
        if (row.existing) {
            EXPECT_EQ(status.st_ino, inode);
        }
        EXPECT_TRUE(Missing(At(row.path)));
        EXPECT_TRUE(Flags(row.path) & SyncFileEntry::kPlaceholder);
    }
}

TEST_F(FileEntryJobTest, AReadOnlyFileSystemIsLeftUntouched) {
    SetSetting(TS_fs_read_only, true);
    Apply(Remote("ro", kEntryFolder));
    EXPECT_TRUE(Missing(At("ro")));
    EXPECT_TRUE(InTree("ro"));
}

// A failure keeps the entry pending and re-arms the retry task; the retry
// applies the tree entry once the disk allows it.
TEST_F(FileEntryJobTest, AFailureStaysPendingAndTheRetryAppliesIt) {
    SyncFileEntry folder = Remote("x", kEntryFolder);
    ASSERT_TRUE(Apply(folder).succeeded);
    ASSERT_EQ(rmdir(At("x").c_str()), 0);
    jobtest::WriteText(At("x"), "not a folder");

    const Result failed = Apply(Remote("x/e", kEntryFile, 1430000000));
    EXPECT_FALSE(failed.succeeded);
    EXPECT_TRUE(Flags("x/e") & SyncFileEntry::kPendingDiskOperation);
    ASSERT_EQ(roles_.disk.FixReasons().size(), 1u);
    EXPECT_EQ(roles_.disk.FixReasons()[0], "file operation failed for entry \"" + At("x/e") + "\"");
    EXPECT_EQ(jobtest::ReadText(At("x")), "not a folder");

    ASSERT_EQ(unlink(At("x").c_str()), 0);
    ASSERT_EQ(mkdir(At("x").c_str(), 0755), 0);
    EXPECT_TRUE(Retry("x/e").succeeded);
    struct stat status;
    ASSERT_EQ(lstat(At("x/e").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, 1430000000);
    EXPECT_FALSE(Flags("x/e") & SyncFileEntry::kPendingDiskOperation);
}

// Names from a peer that would step out of the folder never reach the tree
// or the disk, and no link is followed on the way.
TEST_F(FileEntryJobTest, APeerPathNeverLeavesTheFolder) {
    TempFolder outside;
    const std::vector<std::string> names[] = {{"..", "escaped"}, {".", "dot"}, {"", "blank"}};
    for (const auto& components : names) {
        SyncFileEntry entry(*controller_->key, PathVector(components, '/'), folder_.path(),
                            kEntryFolder);
        Apply(entry);
    }
    EXPECT_TRUE(Missing(folder_.path() + "/../escaped"));

    ASSERT_EQ(symlink(outside.path().c_str(), At("sub").c_str()), 0);
    SyncFileEntry sub = Remote("sub", kEntryFolder);
    sub.SetPVInfo(SyncFileEntry::PVInfo(kEntryFolder, 0, 0));
    core_.RunOnThread([&] { ASSERT_NE(controller_->tree->Insert(sub), nullptr); });
    EXPECT_FALSE(Apply(Remote("sub/e", kEntryFile)).succeeded);
    EXPECT_TRUE(Missing(outside.path() + "/e"));

    SyncFileEntry link = Remote("out", kEntrySymlink);
    link.SetLinkContent("../../etc");
    Apply(link);
    EXPECT_TRUE(Missing(At("out")));
    EXPECT_FALSE(InTree("out"));
}

TEST_F(FileEntryJobTest, LinkTargetsStayInsideTheFolder) {
    const struct {
        const char* target;
        size_t depth;
        bool accepted;
    } rows[] = {
        {"file", 0, true},  {"a/../b", 0, true},     {"../sibling", 1, true},
        {"../x", 0, false}, {"a/../../x", 0, false}, {"/etc/passwd", 2, false},
        {"", 0, false},     {"./../../y", 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        EXPECT_EQ(IsAcceptableLinkTarget(row.target, row.depth), row.accepted);
    }
    EXPECT_FALSE(IsAcceptableLinkTarget(std::string("a\0b", 3), 0));
}

// A pipe, socket or device at the path is nothing the folder made: it stays,
// and the entry carries an fs error.
TEST_F(FileEntryJobTest, AFifoAtThePathIsLeftAloneWithAnError) {
    ASSERT_EQ(mkfifo(At("pipe").c_str(), 0644), 0);
    EXPECT_FALSE(Apply(Remote("pipe", kEntryFile)).succeeded);
    struct stat status;
    ASSERT_EQ(lstat(At("pipe").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    uint32_t fs_error = 0;
    EXPECT_TRUE(Flags("pipe", &fs_error) & SyncFileEntry::kPendingDiskOperation);
    EXPECT_EQ(fs_error, 64u);
}

// An item the tree never recorded is the user's: it is not replaced.
TEST_F(FileEntryJobTest, AnUnrecordedLocalItemIsKeptAndRescanned) {
    jobtest::WriteText(At("mine"), "local data");
    const Result done = Apply(Remote("mine", kEntryFolder));
    EXPECT_TRUE(done.cancelled);
    EXPECT_EQ(jobtest::ReadText(At("mine")), "local data");
    ASSERT_FALSE(roles_.scans.Rescans().empty());
    EXPECT_EQ(roles_.scans.Rescans().back(), At("mine"));
}

}  // namespace

namespace {

// A peer's deletion of a named stream takes the stream away only while it
// holds what the tree recorded, in the file's attribute or in the streams
// store; a stream that changed, or one that stays, fails the job.
TEST_F(FileEntryJobTest, ADeletedStreamGoesOnlyWhileItHoldsWhatWasRecorded) {
    const std::string prefs = At(".sync");
    ASSERT_EQ(mkdir(prefs.c_str(), 0755), 0);
    roles_.disk.prefs_path = prefs;
    jobtest::WriteText(At("probe"), "");
    const bool attributes = setxattr(At("probe").c_str(), "user.probe", "x", 1, 0) == 0;
    const struct {
        const char* name;
        bool in_attribute;
        const char* on_disk;  // nullptr: nothing there
        bool removed;
        bool succeeded;
    } rows[] = {
        {"attribute as recorded", true, "blue", true, true},
        {"attribute resized", true, "bluer", false, false},
        {"attribute already gone", true, nullptr, true, true},
        // The store is named by content and may serve an equal stream of
        // another file: the copy stays.
        {"store as recorded", false, "blue", false, true},
        {"store resized", false, "bluer", false, false},
        {"store already gone", false, nullptr, true, true},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.in_attribute && !attributes) continue;
        roles_.store.streams_on_disk = row.in_attribute;
        const std::string owner = "doc" + std::to_string(++round);
        AddSyncedFile(owner, "doc");
        struct utimbuf old_times {
            1500000000, 1500000000
        };
        ASSERT_EQ(utime(At(owner).c_str(), &old_times), 0);
        SyncFileEntry stream = Remote(owner + "/tag", kEntryStream);
        stream.SetFileHash(*controller_->key, ByteVector(20, static_cast<uint8_t>(round)), 4, 1);
        SyncFileEntry::PVInfo recorded;
        recorded.type = kEntryFile;
        recorded.size = 4;
        stream.SetPVInfo(recorded);
        if (!row.in_attribute) stream.SetFlag(SyncFileEntry::kStreamAsFile, true);
        core_.RunOnThread([&] { ASSERT_NE(controller_->tree->Insert(stream), nullptr); });
        const std::string store = stream.GetStreamStorePath('/', ".sync");
        if (row.on_disk && row.in_attribute) {
            ASSERT_EQ(setxattr(At(owner).c_str(), "user.tag", row.on_disk, strlen(row.on_disk), 0),
                      0);
            ASSERT_EQ(utime(At(owner).c_str(), &old_times), 0);
        } else if (row.on_disk) {
            std::filesystem::create_directories(std::filesystem::path(store).parent_path());
            jobtest::WriteText(store, row.on_disk);
        }

        SyncFileEntry deleted = Newer(stream);
        deleted.SetState(SyncFileEntry::kStateDeleted);
        const Result done = Apply(deleted);

        EXPECT_EQ(done.succeeded, row.succeeded);
        EXPECT_EQ(static_cast<bool>(Flags(owner + "/tag") & SyncFileEntry::kPendingDiskOperation),
                  !row.succeeded);
        if (row.in_attribute) {
            char value[16] = {};
            const ssize_t size = getxattr(At(owner).c_str(), "user.tag", value, sizeof(value));
            EXPECT_EQ(size < 0, row.removed);
            if (!row.removed) {
                EXPECT_EQ(std::string(value, static_cast<size_t>(size)), row.on_disk);
            }
            struct stat status;
            ASSERT_EQ(lstat(At(owner).c_str(), &status), 0);
            EXPECT_EQ(status.st_mtime, 1500000000);
        } else {
            EXPECT_EQ(Missing(store), row.removed);
            if (!row.removed) {
                EXPECT_EQ(jobtest::ReadText(store), row.on_disk);
            }
        }
        EXPECT_EQ(jobtest::ReadText(At(owner)), "doc");
    }
}

// A deleted entry frees its name on disk: a sibling that had to take a
// conflict name gets it back.
TEST_F(FileEntryJobTest, ADeletedEntryGivesItsNameBackToAConflictingSibling) {
    const SyncFileEntry first = AddConflictingSiblings();
    roles_.disk.resolve = [](const SyncFileEntry& entry) { return entry.GetName(); };

    SyncFileEntry deleted = Newer(first);
    deleted.SetState(SyncFileEntry::kStateDeleted);
    EXPECT_TRUE(Apply(deleted).succeeded);
    EXPECT_TRUE(gates::WaitUntil([&] { return !Missing(At("e.txt")); }));
    ASSERT_TRUE(controller_->WaitIdle());

    EXPECT_TRUE(Missing(At("E.txt")));
    EXPECT_TRUE(Missing(At("e.Conflict.txt")));
    EXPECT_EQ(jobtest::ReadText(At("e.txt")), "mine");
    core_.RunOnThread([&] {
        SyncFileEntry* sibling = controller_->FindEntryByPathVector(PathVector("e.txt", '/'));
        ASSERT_NE(sibling, nullptr);
        EXPECT_FALSE(sibling->HasNameOnDisk());
    });
}

// A store that cannot rename in place keeps the sibling under its conflict
// name when the name it clashed with is freed.
TEST_F(FileEntryJobTest, AStoreThatCannotRenameKeepsConflictNames) {
    roles_.store.can_rename = false;
    const SyncFileEntry first = AddConflictingSiblings();
    SyncFileEntry deleted = Newer(first);
    deleted.SetState(SyncFileEntry::kStateDeleted);
    EXPECT_TRUE(Apply(deleted).succeeded);
    ASSERT_TRUE(controller_->WaitIdle());
    EXPECT_TRUE(Missing(At("E.txt")));
    EXPECT_EQ(jobtest::ReadText(At("e.Conflict.txt")), "mine");
    EXPECT_TRUE(Missing(At("e.txt")));
    core_.RunOnThread([&] {
        SyncFileEntry* sibling = controller_->FindEntryByPathVector(PathVector("e.txt", '/'));
        ASSERT_NE(sibling, nullptr);
        EXPECT_EQ(sibling->GetStoredNameOnDisk(), "e.Conflict.txt");
    });
    roles_.store.can_rename = true;
}

// A failed disk operation has the entry's name checked against the disk.
TEST_F(FileEntryJobTest, AFailedOperationChecksThePathForAConflict) {
    ASSERT_TRUE(Apply(Remote("x", kEntryFolder)).succeeded);
    ASSERT_EQ(rmdir(At("x").c_str()), 0);
    jobtest::WriteText(At("x"), "not a folder");
    roles_.disk.path_conflict = [](const SyncFileEntry&, const SyncFileInfo&) { return true; };
    EXPECT_FALSE(Apply(Remote("x/e", kEntryFile, 1430000000)).succeeded);
    core_.RunOnThread([&] {
        ASSERT_EQ(roles_.disk.conflict_checks.size(), 1u);
        EXPECT_EQ(roles_.disk.conflict_checks[0].entry, "x/e");
        EXPECT_EQ(roles_.disk.conflict_checks[0].info_path, At("x/e"));
    });
}

// A partial download of an older version goes with the entry's side files;
// a folder of that name is nothing a download left and fails the job.
TEST_F(FileEntryJobTest, AnOlderPartialDownloadIsRemovedWithTheSideFiles) {
    const std::string prefs = At(".sync");
    ASSERT_EQ(mkdir(prefs.c_str(), 0755), 0);
    roles_.disk.prefs_path = prefs;
    SyncFileEntry file = Remote("f", kEntryFolder);
    ASSERT_TRUE(Apply(file).succeeded);
    const std::string partial = file.GetTempPath('/', ".sync");
    ASSERT_EQ(partial.rfind(prefs + "/", 0), 0u);
    jobtest::WriteText(partial, "half");
    EXPECT_TRUE(Apply(Newer(file)).succeeded);
    EXPECT_TRUE(Missing(partial));

    ASSERT_EQ(mkdir(partial.c_str(), 0755), 0);
    EXPECT_FALSE(Apply(Newer(Newer(file))).succeeded);
    struct stat status;
    EXPECT_EQ(lstat(partial.c_str(), &status), 0);
}

// What the folder's transfer object hears as a peer's entries are applied.
class ApplyListener : public FilesControllerListenerStub, public DownloadRequests {
public:
    void OnRemoteEntryAdded(SyncFileEntry* entry) override { Add("added", entry); }
    void OnRemoteEntryUpdated(SyncFileEntry* entry) override { Add("updated", entry); }
    void OnRemoteEntryDeleted(SyncFileEntry* entry) override { Add("deleted", entry); }
    void OnGotNewFilesFromRemote(SyncFileEntry* entry) override { Add("got", entry); }
    void RequestDownload(SyncFileEntry* entry) override { Add("wants download", entry); }
    void OnEntryDownloaded(SyncFileEntry* entry, int32_t) override { Add("downloaded", entry); }
    void OnEntryPiecesChanged(SyncFileEntry* entry, int64_t before) override {
        Add("pieces " + std::to_string(before), entry);
    }
    std::vector<std::string> Take() {
        std::vector<std::string> taken;
        taken.swap(calls);
        return taken;
    }

private:
    void Add(const std::string& what, const SyncFileEntry* entry) {
        calls.push_back(what + " " + entry->GetPath());
    }
    std::vector<std::string> calls;
};

TEST_F(FileEntryJobTest, ThePeersEntriesAreAnnouncedAsTheyEnterTheTreeAndTheDisk) {
    ApplyListener listener;
    roles_.reports.listener = &listener;
    roles_.reports.downloads = &listener;
    const auto calls = [&] {
        std::vector<std::string> taken;
        core_.RunOnThread([&] { taken = listener.Take(); });
        return taken;
    };
    SyncFileEntry folder = Remote("d", kEntryFolder);
    ASSERT_TRUE(Apply(folder).succeeded);
    EXPECT_EQ(calls(), (std::vector<std::string>{"added d", "wants download d", "downloaded d",
                                                 "pieces 0 d"}));
    EXPECT_EQ(roles_.reports.got_remote, std::vector<std::string>{"d"});

    SyncFileEntry touched = Newer(folder);
    touched.SetMTime(1510000000);
    ASSERT_TRUE(Apply(touched).succeeded);
    EXPECT_EQ(calls(), (std::vector<std::string>{"updated d", "wants download d", "downloaded d",
                                                 "pieces 0 d"}));
    SyncFileEntry gone = Newer(touched);
    gone.SetState(SyncFileEntry::kStateDeleted);
    ASSERT_TRUE(Apply(gone).succeeded);
    EXPECT_EQ(calls(), (std::vector<std::string>{"deleted d", "pieces 0 d"}));
    SyncFileEntry gone_again = Newer(gone);
    ASSERT_TRUE(Apply(gone_again).succeeded);
    const std::vector<std::string> again = calls();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front(), "got d");
    // Only the entry new to the tree was announced as such.
    EXPECT_EQ(roles_.reports.got_remote, std::vector<std::string>{"d"});
    roles_.reports.listener = &roles_.reports.listener_stub;
    roles_.reports.downloads = &roles_.reports.null_downloads;
}

// A file whose transfer runs: a version of the same content is the
// transfer's to take; any other version stops it and replaces the entry.
TEST_F(FileEntryJobTest, ARunningTransferTakesOverAVersionOfTheSameContent) {
    class Running : public FileTransfer {
    public:
        std::string ToTString() const override { return "running"; }
        bool BelongsTo(const SyncFileEntry&) const override { return true; }
        int32_t GetKind() const override { return kFileTransferPieces; }
        int32_t GetState() const override { return 0; }
        bool IsDeleted() const override { return false; }
        int32_t GetErrorKind() const override { return 0; }
        TransferLoginRequisites GetLoginRequisites() const override { return {}; }
        void SetShareId(const ByteVector&) override {}
        void SetUp() override {}
        bool TakeOverEntry(const PeerID&, const SyncFileEntry&) override { return takes; }
        bool takes = true;
    };
    class Loaded : public FileTransfers {
    public:
        std::shared_ptr<FileTransfer> FindByPath(const std::string&) const override {
            return running;
        }
        std::shared_ptr<FileTransfer> FindByEntry(const SyncFileEntry&) const override {
            return running;
        }
        int32_t GetActiveUploadCount() const override { return 0; }
        uint64_t GetUnwrittenBytes(uint64_t) const override { return 0; }
        bool HasDiskSpace(uint64_t, uint64_t) const override { return false; }
        void Add(std::shared_ptr<FileTransfer>) override {}
        void Remove(const SyncFileEntry& entry, const std::string& reason) override {
            removed.push_back(entry.GetPath() + ": " + reason);
        }
        std::shared_ptr<FileTransfer> Make(const FileTransferRequest&) override { return nullptr; }
        std::shared_ptr<Running> running = std::make_shared<Running>();
        std::vector<std::string> removed;
    };
    AddSyncedFile("f", "content");
    auto loaded = std::make_shared<Loaded>();
    roles_.reports.transfers = loaded.get();
    SyncFileEntry current;
    core_.RunOnThread([&] { current = *controller_->FindEntryByPathVector(PathVector("f", '/')); });
    SyncFileEntry same = Newer(current);
    Apply(same);
    int64_t time = 0;
    core_.RunOnThread(
        [&] { time = controller_->FindEntryByPathVector(PathVector("f", '/'))->GetTime(); });
    EXPECT_EQ(time, current.GetTime());
    EXPECT_TRUE(loaded->removed.empty());

    loaded->running->takes = false;
    Apply(same);
    core_.RunOnThread(
        [&] { time = controller_->FindEntryByPathVector(PathVector("f", '/'))->GetTime(); });
    EXPECT_EQ(time, same.GetTime());
    EXPECT_EQ(loaded->removed, std::vector<std::string>{"f: entry changed (remote)"});
    roles_.reports.transfers = &roles_.reports.null_transfers;
}

TEST_F(FileEntryJobTest, ANewVersionOfAFileTellsWhatTheSenderHolds) {
    SyncFileEntry file = Remote("big", kEntryFile);
    file.SetFileHash(*controller_->key, ByteVector(20, 0x11), 3 * 65536, 3);
    file.SetHaveCount(2, -1);
    Apply(file);
    EXPECT_EQ(roles_.changes.availability_refreshes,
              (std::vector<std::pair<std::string, uint32_t>>{{"big", 2}}));
}

// A peer's entry that is the version whose pieces this device holds, only
// now with its owner's file hash, keeps those pieces: the device stopped
// before its transfer passed the entry on, and the pieces are what a cloud
// folder's upload already stored. Any other version starts from none.
TEST_F(FileEntryJobTest, HeldPiecesOutliveTheSameVersionGainingItsHash) {
    const struct {
        const char* path;
        bool hashed;          // the peer's entry brings the file hash
        int64_t mtime_moved;  // by how much its modification time moved
        uint32_t kept;
    } rows[] = {{"same", true, 0, 1}, {"changed", true, 1, 0}, {"unhashed", false, 0, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        SyncFileEntry file = Remote(row.path, kEntryFile);
        file.SetSize(3 * 65536);
        file.SetTotalPieces(3);
        Apply(file);
        ByteVector bits(SyncFileEntry::GetPieceBitmapSize(3), 0);
        bits[0] = 0x02;
        bool held = false;
        core_.RunOnThread([&] {
            SyncFileEntry* entry = controller_->FindEntryByPathVector(PathVector(row.path, '/'));
            held = entry && entry->SetHavePieces(1, &bits);
        });
        ASSERT_TRUE(held);

        SyncFileEntry next = Newer(file);
        next.SetMTime(file.GetMTime() + row.mtime_moved);
        if (row.hashed) next.SetFileHash(*controller_->key, ByteVector(20, 0x11), 3 * 65536, 3);
        Apply(next);
        uint32_t have = 99;
        bool second = false;
        core_.RunOnThread([&] {
            const SyncFileEntry* entry =
                controller_->FindEntryByPathVector(PathVector(row.path, '/'));
            have = entry ? entry->GetHaveCount() : 99;
            second = entry && entry->HasPiece(1);
        });
        EXPECT_EQ(have, row.kept);
        EXPECT_EQ(second, row.kept != 0);
    }
}

// Where the disk already holds a peer's version, a file of another device
// counts as on disk only once its owner has hashed it, when the folder asks.
TEST_F(FileEntryJobTest, AFileAlreadyOnDiskWaitsForItsOwnersHashWhereTheFolderAsksForIt) {
    const struct {
        bool forced;
        bool own;
        bool waiting;
    } rows[] = {{false, false, false}, {true, false, true}, {true, true, false}};
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(n);
        const std::string path = "f" + std::to_string(++n);
        AddSyncedFile(path, "content");
        roles_.policy.owner_hash_forced = row.forced;
        SyncFileEntry current;
        core_.RunOnThread(
            [&] { current = *controller_->FindEntryByPathVector(PathVector(path, '/')); });
        SyncFileEntry next = Newer(current);
        next.SetFileHash(FileHash());
        PeerID other;
        other.bytes[0] = 0x44;
        if (row.own) {
            next.SetOwner(*controller_->key);
        } else {
            next.SetOwnerId(other, *controller_->key);
        }
        EXPECT_TRUE(Apply(next).succeeded);
        EXPECT_EQ((Flags(path) & SyncFileEntry::kWaitingFullIndexFromRemote) != 0, row.waiting);
    }
    roles_.policy.owner_hash_forced = false;
}

// How exactly times must agree is the folder's setting: with times ignored,
// a file whose content is there is taken as it is.
TEST_F(FileEntryJobTest, TheExactTimestampModesDecideWhetherTheDiskHoldsTheVersion) {
    const struct {
        int32_t mode;
        bool written;
    } rows[] = {{0, true}, {3, false}};
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        const std::string path = "t" + std::to_string(++n);
        jobtest::WriteText(At(path), "");
        struct utimbuf times {
            1300000000, 1300000000
        };
        ASSERT_EQ(utime(At(path).c_str(), &times), 0);
        roles_.store.exact_mtime_mode = row.mode;
        SyncFileEntry empty = Remote(path, kEntryFile, 1400000000);
        empty.SetPVInfo(SyncFileEntry::PVInfo(SyncFileInfo::Create(At(path)), 0));
        core_.RunOnThread([&] { ASSERT_NE(controller_->tree->Insert(empty), nullptr); });
        EXPECT_TRUE(Apply(Newer(empty)).succeeded);
        struct stat status;
        ASSERT_EQ(lstat(At(path).c_str(), &status), 0);
        EXPECT_EQ(status.st_mtime, row.written ? 1400000000 : 1300000000);
    }
    roles_.store.exact_mtime_mode = 0;
}

// With ACL sync on, an entry's access-control record is written with its
// time and mode: the record's bits are the ones the file keeps.
TEST_F(FileEntryJobTest, AnAccessRecordIsWrittenWithTheModeAndTime) {
    roles_.store.acl_mode = 1;
    SyncFileEntry empty = Remote("e", kEntryFile, 1400000000, 0644);
    FSAclMap acls;
    acls.emplace(0, std::make_unique<FSAclPosix>(geteuid() == 0 ? 2 : getuid(),
                                                 geteuid() == 0 ? 2 : getgid(), 0600, "", "", 1));
    empty.SetAcls(acls);
    EXPECT_TRUE(Apply(empty).succeeded);
    struct stat status;
    ASSERT_EQ(lstat(At("e").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_mtime, 1400000000);
    roles_.store.acl_mode = 0;
}

// A one-off transfer writes nothing of another device's files into a
// destination it holds no record of yet, and takes a file that its record of
// an earlier run holds as already there; a folder that syncs on looks at no
// such record.
TEST_F(FileEntryJobTest, AOneOffTransferWritesOnlyWhatItsRecordLeavesOut) {
    TempFolder storage;
    auto synced = std::make_shared<SyncedFilesDB>(storage.path() + "/f.sf.db", controller_->key);
    ASSERT_TRUE(synced->Open(*roles_.policy.settings));
    roles_.disk.synced_db = synced;
    // Another device's file: empty, or with content and its hash.
    const auto foreign = [&](const std::string& path, int64_t size) {
        SyncFileEntry entry = Remote(path, kEntryFile);
        PeerID other;
        other.bytes[0] = 0x44;
        entry.SetOwnerId(other, *controller_->key);
        if (size > 0) entry.SetFileHash(*controller_->key, ByteVector(20, 0x11), size, 1);
        return entry;
    };
    const auto downloaded = [&](const std::string& path) {
        bool on_disk = false;
        core_.RunOnThread([&] {
            const SyncFileEntry* entry = controller_->FindEntryByPathVector(PathVector(path, '/'));
            on_disk = entry && entry->IsDownloaded(false);
        });
        return on_disk;
    };

    EXPECT_TRUE(Apply(foreign("synced", 0)).succeeded);
    EXPECT_FALSE(Missing(At("synced")));

    roles_.policy.iterative = true;
    EXPECT_TRUE(Apply(foreign("first", 0)).succeeded);
    EXPECT_TRUE(Missing(At("first")));

    const SyncFileEntry kept = foreign("kept", 100);
    ASSERT_TRUE(
        synced->Add(SyncedFileRecord::FromEntry(kept, controller_->key->GetHashProvider())));
    {
        SQLiteTransaction transaction(synced->GetConnection());
        ASSERT_TRUE(synced->Save());
    }
    synced->FinishSave(true);
    EXPECT_TRUE(Apply(kept).succeeded);
    EXPECT_TRUE(downloaded("kept"));
    EXPECT_TRUE(Apply(foreign("unrecorded", 100)).succeeded);
    EXPECT_FALSE(downloaded("unrecorded"));
    EXPECT_TRUE(Apply(foreign("later", 0)).succeeded);
    EXPECT_FALSE(Missing(At("later")));
    roles_.policy.iterative = false;
    roles_.disk.synced_db.reset();
}

}  // namespace
