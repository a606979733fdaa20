// The selective strategies with placeholder files: the placeholder cycle of
// deleted downloads and deleted placeholders, placeholder renames and their
// rollback (also when the rollback fails), stray placeholders, the selection
// of arriving remote entries, the user's select and cancel requests, and
// switching selective mode on.
#include "sync/fs/strategy/selective_strategies.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sync/fs/folder_strategy_keeper.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "tests/fs/controller_folder_test.h"
#include "tests/fs/fake_file_info.h"
#include "tests/fs/strategy/strategy_test_fixture.h"
#include "tests/support/soft_assert.h"

namespace {

using Strings = std::vector<std::string>;

// The two flags the tests look for together after a strategy has deselected an entry or asked for
// its placeholder again: the new state must be saved, and the disk still has to catch up with it.
constexpr uint32_t kSelectiveStrategiesChangedAndPending =
    SyncFileEntry::kChangedSinceSaved | SyncFileEntry::kPendingDiskOperation;

// What the disk shows at an absolute path: a file.
SyncFileInfo InfoAt(const std::string& path) {
    // The path is simply assigned, so a test can describe a name the disk does not have, such as
    // /root/a.bin.vtls after its removal.
    auto info = std::make_shared<FakeFileInfo>(0, 1000);
    info->path = path;
    return SyncFileInfo(info);
}

// Calls a strategy directly and checks what it asked of the controller. The controller here
// records its calls as text in `calls`, in order, and keeps posted messages in `messages` instead
// of running them. A test sees the effect of a message only after RunMessages, and it can compare
// the whole call list to prove that nothing else was requested.
class SelectiveTest : public strategytest::StrategyTest {
protected:
    // The tests with a case table call this again for each case, so that entries and recorded
    // calls do not leak from one case into the next. Entry pointers taken before such a call must
    // be fetched again. The base part comes first because the strategy is built on the controller
    // it prepares.
    void SetUp() override {
        StrategyTest::SetUp();
        // Removal requests are refused while this is false, so a test that wants the refusal has
        // to switch it off itself.
        controller_->selective = true;
        rw_ = std::make_unique<SelectiveReadWriteStrategy>(controller_.get());
    }

    // "SS[<key>]: " and the text.
    std::string SS(const std::string& text) const {
        // This is the prefix of the read-write strategy only. The read-only one logs "SS[<key>]
        // (R/O): ", so its lines have to be spelled out by the test that wants them.
        return "SS[" + key_->ToTString() + "]: " + text;
    }

    // Decides what the read-write strategy does with a vanished or renamed placeholder: off passes
    // the user's change on, on restores the placeholder. The read-only strategy restores it either
    // way.
    void SetRecreate(bool on) {
        controller_->GetSettings()->Set<bool>(TS_recreate_placeholders_on_removal, on);
    }
    // A file not downloaded, shown on disk by its placeholder.
    SyncFileEntry* AddPlaceholder(const std::string& path) {
        // Four pieces with none held. The selection and the placeholder flag are separate states,
        // and both must be set: an entry that is merely unselected takes another path when its
        // name disappears from disk.
        SyncFileEntry* entry = AddSized(path, 4, 0);
        if (!entry) return nullptr;
        entry->SetSelectedForDownload(false);
        entry->SetPlaceholder(true);
        return entry;
    }
    // Runs the messages posted so far, in order, as the entry queue would.
    void RunMessages() {
        // The list is taken out before anything runs, so a message posted by Apply lands in the
        // controller's own list and cannot invalidate this loop. The clear makes that list surely
        // empty, as a moved-from vector has no promised content.
        std::vector<std::unique_ptr<BaseEntryMessage>> messages = std::move(controller_->messages);
        controller_->messages.clear();
        for (auto& message : messages) {
            // A message of another kind fails the test here. The assertion only leaves this
            // helper, so the messages after it are not applied, while the calling test goes on to
            // its own checks.
            auto* selective = dynamic_cast<SelectiveEntryMessage*>(message.get());
            ASSERT_TRUE(selective) << message->GetName();
            selective->Apply(*controller_);
        }
    }

    std::unique_ptr<SelectiveReadWriteStrategy> rw_;
};

// ---- the placeholder cycle -----------------------------------------------------

TEST_F(SelectiveTest, ADeletedDownloadBecomesAPlaceholderAndIsDeletedNowhere) {
    SyncFileEntry* dir = Add("dir", kEntryFolder);
    SyncFileEntry* file = AddSized("a.bin", 4, 4);
    SyncFileEntry* inner = AddSized("dir/b.bin", 2, 2);
    ASSERT_TRUE(dir && file && inner && file->IsDownloaded(true));
    // The entry gets an id first, so that the invalid id checked below is the work of the removal.
    file->SetFileID(SyncFileInfo::FileID(3, 4));

    // The plain name on an entry that is not a placeholder means that downloaded content was
    // deleted. The same entry with the name a.bin.vtls would be skipped as a mismatch.
    rw_->OnLocalFileRemoved(InfoAt("/root/a.bin"), file);

    EXPECT_EQ(file->GetState(), SyncFileEntry::kStateCreated);
    EXPECT_FALSE(file->IsSelectedForDownload());
    EXPECT_FALSE(file->GetFileId().IsValid());
    EXPECT_TRUE(file->HasFlag(kSelectiveStrategiesChangedAndPending));
    // The content went with the file: nothing of it is counted as held.
    EXPECT_EQ(file->GetHaveCount(), 0u);
    // Its held pieces are cleaned up, its placeholder written by the apply job.
    EXPECT_EQ(controller_->PathsOf("QueueFixFSError"), Strings{"a.bin"});
    // "keep" is how the recorded call shows the job's option. Switching selective mode on queues
    // the same job with "drop", so the word is part of what is tested.
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"), Strings{"a.bin keep"});
    EXPECT_EQ(controller_->PathsOf("LocalCopyRemoved"), Strings{"a.bin"});
    EXPECT_EQ(controller_->CountPrefix("Removed"), 0);
    EXPECT_EQ(controller_->CountPrefix("QueueRemovePathJob"), 0);
    EXPECT_TRUE(LogHasLine(SS("Will create placeholder for removed entry \"a.bin\"")));

    // A deleted folder takes everything below it back to placeholders.
    controller_->calls.clear();
    // The ids are erased from the inside out, dir/b.bin before dir, but only one apply job is
    // queued, for the folder itself. The entry below it is changed in the tree and gets no job of
    // its own.
    rw_->OnLocalFileRemoved(InfoAt("/root/dir"), dir);
    EXPECT_FALSE(inner->IsSelectedForDownload());
    EXPECT_EQ(inner->GetState(), SyncFileEntry::kStateCreated);
    EXPECT_EQ(inner->GetHaveCount(), 0u);
    EXPECT_EQ(controller_->PathsOf("EraseFileID"), (Strings{"dir/b.bin", "dir"}));
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"), Strings{"dir keep"});
    EXPECT_EQ(controller_->CountPrefix("Removed"), 0);
}

// With recreation off the entry becomes deleted and is reported through Removed, with no job,
// since the disk already matches. With recreation on it stays created and an apply job is queued
// to write the placeholder again.
TEST_F(SelectiveTest, ADeletedPlaceholderIsDeletedForAllOrRecreated) {
    struct Case {
        bool recreate;
        bool deleted;
    };
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        SetUp();
        SetRecreate(c.recreate);
        SyncFileEntry* entry = AddPlaceholder("a.bin");
        ASSERT_TRUE(entry);

        rw_->OnLocalFileRemoved(InfoAt("/root/a.bin.vtls"), entry);

        EXPECT_EQ(entry->GetState(),
                  c.deleted ? SyncFileEntry::kStateDeleted : SyncFileEntry::kStateCreated)
            << c.recreate;
        EXPECT_EQ(controller_->PathsOf("Removed"), c.deleted ? Strings{"a.bin"} : Strings{})
            << c.recreate;
        // The flag is cleared in both cases, because the placeholder is gone from disk at this
        // point even when it is about to be written again.
        EXPECT_FALSE(entry->IsPlaceholder(false)) << c.recreate;
        EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"),
                  c.deleted ? Strings{} : Strings{"a.bin keep"})
            << c.recreate;
        // No content was held, so unlike a deleted download there is no local copy to report as
        // removed.
        EXPECT_EQ(controller_->CountPrefix("LocalCopyRemoved"), 0) << c.recreate;
        if (!c.deleted) {
            EXPECT_FALSE(entry->IsSelectedForDownload());
            EXPECT_TRUE(entry->HasFlag(kSelectiveStrategiesChangedAndPending));
            EXPECT_TRUE(LogHasLine(SS("Recreating placeholder for entry \"a.bin\"")));
        }
    }
}

// The removed name and the entry's state must agree: a .vtls name belongs to a placeholder, a
// plain name to a real file. A mismatch is an event about something the entry no longer stands
// for, and acting on it could delete or deselect an entry whose file is still there.
TEST_F(SelectiveTest, RemovalsThatDoNotMatchTheEntryStateAreSkipped) {
    struct Case {
        const char* removed;  // the name that went from disk
        bool placeholder;     // the entry's state
        const char* line;
    };
    const Case cases[] = {
        {"/root/a.bin.vtls", false,
         "Skipping removal for \"a.bin\", file is not in placeholder state"},
        {"/root/a.bin", true, "Skipping removal for \"a.bin\", file is in placeholder state"},
    };
    for (const Case& c : cases) {
        SetUp();
        SyncFileEntry* entry = c.placeholder ? AddPlaceholder("a.bin") : AddSized("a.bin", 4, 4);
        ASSERT_TRUE(entry);
        // Reading the new lines here discards those of the setup and of the previous case, so the
        // count of 1 below belongs to this removal alone.
        NewLogLines();

        rw_->OnLocalFileRemoved(InfoAt(c.removed), entry);

        EXPECT_EQ(entry->GetState(), SyncFileEntry::kStateCreated) << c.removed;
        EXPECT_EQ(entry->IsPlaceholder(false), c.placeholder) << c.removed;
        EXPECT_TRUE(controller_->calls.empty()) << c.removed;
        EXPECT_EQ(CountLines(NewLogLines(), SS(c.line)), 1) << c.removed;
    }
}

// The third state between the other removal tests: unselected, not a placeholder and with 0 of 4
// pieces held. There is no content to replace by a placeholder and no placeholder whose deletion
// could mean anything, so the entry stays and only forgets what it knew of the disk.
TEST_F(SelectiveTest, ARemovedNameThatNeverWasDownloadedOnlyDropsItsDiskState) {
    SyncFileEntry* entry = AddSized("a.bin", 4, 0);
    ASSERT_TRUE(entry);
    entry->SetSelectedForDownload(false);
    // Some disk state is recorded first, so that the type 0 checked below comes from the removal
    // and not from an entry that never had any.
    entry->SetPVInfo(SyncFileEntry::PVInfo(kEntryFile, 4 * 65536, 1000));

    rw_->OnLocalFileRemoved(InfoAt("/root/a.bin"), entry);

    EXPECT_EQ(entry->GetState(), SyncFileEntry::kStateCreated);
    EXPECT_EQ(entry->GetPVInfo().type, 0);
    EXPECT_EQ(controller_->PathsOf("EraseFileID"), Strings{"a.bin"});
    EXPECT_EQ(controller_->CountPrefix("Removed"), 0);
    EXPECT_TRUE(
        LogHasLine(SS("Skipping removal for \"a.bin\" and reset pvi, file not exists locally")));
}

// Deleting a folder only turns what is below it back into placeholders. If each placeholder that
// vanished along with its folder counted as a deletion of its own, the same action would delete
// those entries, so the strategy makes no call at all here.
TEST_F(SelectiveTest, APlaceholderWhoseFolderIsGoneIsLeftToTheFolderRemoval) {
    // The folder's path does not exist on this machine.
    ASSERT_TRUE(Add("dir", kEntryFolder));
    SyncFileEntry* entry = AddPlaceholder("dir/a.bin");
    ASSERT_TRUE(entry);

    rw_->OnLocalFileRemoved(InfoAt("/root/dir/a.bin.vtls"), entry);

    EXPECT_EQ(entry->GetState(), SyncFileEntry::kStateCreated);
    EXPECT_TRUE(controller_->calls.empty());
}

// Recreation is switched off on purpose: the read-write strategy would delete a.bin under this
// setting, while the read-only one restores it. Building the read-only strategy also turns the
// overwrite setting on, and it does not let that mode be changed.
TEST_F(SelectiveTest, TheReadOnlyVariantAlwaysRecreatesARemovedPlaceholder) {
    SelectiveReadOnlyStrategy ro(controller_.get());
    EXPECT_TRUE(controller_->GetSettings()->Get<bool>(TS_overwrite_changes));
    SetRecreate(false);
    SyncFileEntry* placeholder = AddPlaceholder("a.bin");
    SyncFileEntry* download = AddSized("b.bin", 4, 4);
    ASSERT_TRUE(placeholder && download);

    // Both removals go through one controller, so the job list below shows them in this order: the
    // placeholder first, then the download that has just lost its file.
    ro.OnLocalFileRemoved(InfoAt("/root/a.bin.vtls"), placeholder);
    ro.OnLocalFileRemoved(InfoAt("/root/b.bin"), download);

    EXPECT_EQ(placeholder->GetState(), SyncFileEntry::kStateCreated);
    EXPECT_EQ(download->GetState(), SyncFileEntry::kStateCreated);
    EXPECT_FALSE(download->IsSelectedForDownload());
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"), (Strings{"a.bin keep", "b.bin keep"}));
    EXPECT_EQ(controller_->CountPrefix("Removed"), 0);
    EXPECT_FALSE(ro.CanChangeOverwriteMode());
    EXPECT_TRUE(rw_->CanChangeOverwriteMode());
}

// ---- placeholder paths seen on disk --------------------------------------------

TEST_F(SelectiveTest, PlaceholderNamesAreNeverIndexedAndWrongOnesAreFixed) {
    // The kind picks the entry's state, and the answer is false for each of them, because a
    // placeholder is not content to index. What differs is the cleanup. Without an entry the stray
    // file goes straight to the trash; with a downloaded or deleted entry the change is marked and
    // the apply job is left to correct the disk; the entry's own placeholder needs nothing.
    struct Case {
        const char* what;
        const char* path;
        int kind;  // 0 none, 1 placeholder, 2 downloaded file, 3 deleted file
        Strings calls;
        const char* line;
    };
    const Case cases[] = {
        {"stray",
         "/root/x.bin.vtls",
         0,
         {"QueueMovePlaceholderToTrash /root/x.bin.vtls"},
         "Detected incorrect placeholder for missing file: /root/x.bin.vtls, removing"},
        {"own placeholder", "/root/a.bin.vtls", 1, {}, nullptr},
        {"downloaded",
         "/root/a.bin.vtls",
         2,
         {"MarkChanged", "QueueFixFSErrorJob a.bin keep"},
         "Detected incorrect placeholder file: /root/a.bin.vtls, removing"},
        {"deleted",
         "/root/a.bin.vtls",
         3,
         {"MarkChanged", "QueueFixFSErrorJob a.bin keep"},
         "Detected incorrect placeholder for deleted file: /root/a.bin.vtls, removing"},
    };
    for (const Case& c : cases) {
        SetUp();
        SyncFileEntry* entry = nullptr;
        if (c.kind == 1) entry = AddPlaceholder("a.bin");
        if (c.kind >= 2) entry = AddSized("a.bin", 4, 4);
        // Kind 3 has already passed the line above, so it starts as a complete download and is
        // then deleted. Kind 0 adds nothing and hands the strategy a null entry.
        if (c.kind == 3) entry->SetDeletedLocally(*key_, *controller_->torrents);
        NewLogLines();

        EXPECT_FALSE(rw_->ShouldProcessLocalChange(InfoAt(c.path), entry)) << c.what;

        // The whole list is compared, so an extra call or another order fails too, and for the
        // entry's own placeholder the list must be empty.
        EXPECT_EQ(controller_->calls, c.calls) << c.what;
        if (c.line) {
            EXPECT_EQ(CountLines(NewLogLines(), SS(c.line)), 1) << c.what;
        }
    }
}

// A plain name appearing for a placeholder entry means that the user put a real file there. The
// entry becomes selected, since its content is now here, and the leftover a.bin.vtls is moved to
// the trash so that the two do not stand side by side.
TEST_F(SelectiveTest, ARealFileWhereAPlaceholderWasIsIndexedAndThePlaceholderMovedAside) {
    SyncFileEntry* entry = AddPlaceholder("a.bin");
    ASSERT_TRUE(entry);
    controller_->changed_on_disk = true;

    EXPECT_TRUE(rw_->ShouldProcessLocalChange(InfoAt("/root/a.bin"), entry));

    EXPECT_TRUE(entry->IsSelectedForDownload());
    EXPECT_EQ(controller_->PathsOf("EraseFileID"), Strings{"a.bin"});
    EXPECT_EQ(controller_->PathsOf("QueueMovePlaceholderToTrash"), Strings{"/root/a.bin.vtls"});
    EXPECT_TRUE(LogHasLine(SS("Detected new file for placeholder entry: /root/a.bin")));
}

// ---- renames -----------------------------------------------------------------------

TEST_F(SelectiveTest, WhichRenamesTheStrategiesHandle) {
    SyncFileEntry* placeholder = AddPlaceholder("a.bin");
    SyncFileEntry* file = AddSized("b.bin", 4, 4);
    ASSERT_TRUE(placeholder && file);
    SelectiveReadOnlyStrategy ro(controller_.get());
    // The last two fields are the expected answers of the read-write and the read-only strategy
    // for the same rename.
    struct Case {
        const char* from;
        const char* to;
        SyncFileEntry* entry;
        bool rw;
        bool ro;
    };
    // Both strategies take a placeholder's rename, if only to undo it. A rename between plain
    // names is taken by the read-write strategy alone. The last two rows mix a real file with a
    // placeholder name, on the new or the old side, and both refuse them.
    const Case cases[] = {
        {"/root/a.bin.vtls", "/root/c.bin.vtls", placeholder, true, true},
        {"/root/a.bin.vtls", "/root/c.bin", placeholder, true, true},
        {"/root/b.bin", "/root/c.bin", file, true, false},
        {"/root/b.bin", "/root/c.bin.vtls", file, false, false},
        {"/root/b.bin.vtls", "/root/c.bin", file, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rw_->CanHandleRename(InfoAt(c.from), InfoAt(c.to), c.entry, nullptr), c.rw)
            << c.from << " -> " << c.to;
        EXPECT_EQ(ro.CanHandleRename(InfoAt(c.from), InfoAt(c.to), c.entry, nullptr), c.ro)
            << c.from << " -> " << c.to;
    }
}

// The entry is known by its plain path, so an accepted rename of a.bin.vtls to c.bin.vtls is
// passed on as a.bin to c.bin. In the other three cases the file is moved from its new name back
// to a.bin.vtls: the entry has no hash, the new name is that of a real file, or recreation is on.
TEST_F(SelectiveTest, PlaceholderRenamesAreAppliedToThePlainNamesOrMovedBack) {
    struct Case {
        const char* what;
        const char* to;
        bool recreate;
        bool indexed;  // the entry has a file hash
        Strings calls;
        const char* line;
    };
    const Case cases[] = {
        {"to a placeholder name",
         "/root/c.bin.vtls",
         false,
         true,
         {"ProcessRename /root/a.bin -> /root/c.bin locked", "MarkChanged"},
         "Detected placeholder to placeholder rename, rename real file"},
        {"never indexed",
         "/root/c.bin.vtls",
         false,
         false,
         {"MoveFileInFolder /root/c.bin.vtls -> /root/a.bin.vtls"},
         "Detected placeholder to placeholder rename, but file wasn't ever indexed. restore "
         "placeholder"},
        {"to a real name",
         "/root/c.bin",
         false,
         true,
         {"MoveFileInFolder /root/c.bin -> /root/a.bin.vtls"},
         "Detected placeholder to real file rename, restore placeholder"},
        {"recreating",
         "/root/c.bin.vtls",
         true,
         true,
         {"MoveFileInFolder /root/c.bin.vtls -> /root/a.bin.vtls"},
         "Detected placeholder rename, rollback rename"},
    };
    for (const Case& c : cases) {
        SetUp();
        SetRecreate(c.recreate);
        SyncFileEntry* entry = AddPlaceholder("a.bin");
        ASSERT_TRUE(entry);
        // An empty hash stands for an entry that was never indexed. The assertion after it also
        // proves that the other cases do start with a hash, without which they would test the
        // wrong branch.
        if (!c.indexed) entry->SetFileHash(FileHash());
        ASSERT_EQ(entry->GetFileHash().IsEmpty(), !c.indexed);
        NewLogLines();

        rw_->OnLocalRename(InfoAt("/root/a.bin.vtls"), InfoAt(c.to), entry, nullptr, nullptr);

        EXPECT_EQ(controller_->calls, c.calls) << c.what;
        EXPECT_EQ(CountLines(NewLogLines(), SS(c.line)), 1) << c.what;
        EXPECT_EQ(entry->GetState(), SyncFileEntry::kStateCreated) << c.what;
    }
}

TEST_F(SelectiveTest, AFailedRollbackIsRecordedOnTheEntryAndRetried) {
    SelectiveReadOnlyStrategy ro(controller_.get());
    // Both strategies work on the same controller and entry, so each pass first clears the calls
    // and the error kind. Otherwise the second pass could succeed on what the first one left
    // behind.
    for (FilesControllerStrategy* strategy : {static_cast<FilesControllerStrategy*>(rw_.get()),
                                              static_cast<FilesControllerStrategy*>(&ro)}) {
        controller_->calls.clear();
        // The second pass must find the entry still there, as a failed rollback may not remove it,
        // so it is added only the first time.
        SyncFileEntry* entry = Find("a.bin") ? Find("a.bin") : AddPlaceholder("a.bin");
        ASSERT_TRUE(entry);
        entry->SetFSErrorType(0);
        // Makes the recorded move fail. EACCES is 13 on Linux, which is the number expected in the
        // log line after the loop.
        controller_->move_error = EACCES;

        strategy->OnLocalRename(InfoAt("/root/a.bin.vtls"), InfoAt("/root/c.txt"), entry, nullptr,
                                nullptr);

        EXPECT_EQ(controller_->calls, (Strings{"MoveFileInFolder /root/c.txt -> /root/a.bin.vtls",
                                               "SetFSError a.bin", "QueueFixFSError a.bin"}))
            << strategy->GetName();
        // EACCES is the access-denied kind of error.
        EXPECT_EQ(entry->GetFSErrorType(), 2u) << strategy->GetName();
        // The entry is kept: nothing is deleted anywhere.
        EXPECT_EQ(entry->GetState(), SyncFileEntry::kStateCreated) << strategy->GetName();
        EXPECT_TRUE(entry->IsPlaceholder(false)) << strategy->GetName();
    }
    EXPECT_TRUE(
        LogHasLine(SS("unable to move \"/root/c.txt\" back to \"/root/a.bin.vtls\", error: 13")));
    EXPECT_TRUE(LogHasLine("SS[" + key_->ToTString() +
                           "] (R/O): Detected placeholder rename, rollback rename"));
}

TEST_F(SelectiveTest, OrdinaryRenamesAreTheReadWriteRename) {
    SyncFileEntry* file = AddSized("b.bin", 4, 4);
    // The second rename needs a target that is a placeholder: it ends on c.bin.vtls, the target's
    // own placeholder name, as a move back does when it is reported as a rename. Answering it with
    // another rename would set off a new round, so nothing is called.
    SyncFileEntry* target = AddPlaceholder("c.bin");
    ASSERT_TRUE(file && target);

    rw_->OnLocalRename(InfoAt("/root/b.bin"), InfoAt("/root/d.bin"), file, nullptr, nullptr);
    EXPECT_EQ(controller_->calls, Strings{"ProcessRename /root/b.bin -> /root/d.bin locked"});

    // Back onto a placeholder under its placeholder name: a rollback seen.
    controller_->calls.clear();
    rw_->OnLocalRename(InfoAt("/root/b.bin"), InfoAt("/root/c.bin.vtls"), file, target, nullptr);
    EXPECT_TRUE(controller_->calls.empty());
    EXPECT_TRUE(LogHasLine(SS("Detected rename rollback, ignore")));
}

// ---- remote entries -------------------------------------------------------------

TEST_F(SelectiveTest, NewRemoteFilesArriveUnselected) {
    SyncFileEntry* held = Add("held", kEntryFolder);
    SyncFileEntry* shown = Add("shown", kEntryFolder);
    ASSERT_TRUE(held && shown);
    // Stands for a folder the user selected together with its children. It is the one case below
    // in which a new file with content arrives selected.
    held->SetSelectChildrenForDownload(true);
    shown->SetSelectedForDownload(false);
    shown->SetPlaceholder(true);
    struct Case {
        const char* path;
        int32_t type;
        bool is_virtual;
        bool selected;
        const char* line;
    };
    // The parent is part of the decision: below a placeholder folder even a folder arrives
    // unselected, though "dir" at the top is selected. The path "dir" is used twice, and only the
    // virtual flag turns its result around.
    const Case cases[] = {
        {"new.bin", kEntryFile, false, false, "as not selected for dl - new or recreated file"},
        {"dir", kEntryFolder, false, true,
         "as selected for dl - new or recreated non-downloadable entry"},
        {"empty.txt", kEntryEmptyFile, false, true,
         "as selected for dl - new or recreated non-downloadable entry"},
        {"shown/dir", kEntryFolder, false, false, "as not selected for dl - parent is placeholder"},
        {"held/new.bin", kEntryFile, false, true,
         "as selected for dl - parent has select_children_for_dl flag"},
        {"dir", kEntryFolder, true, false, "as not selected for dl - virtual fc"},
    };
    for (const Case& c : cases) {
        controller_->is_virtual = c.is_virtual;
        SyncFileEntry remote(*key_, PathVector(c.path, '/'), "/root", c.type);
        // Starts with the opposite of the expected value, so a strategy that left the selection
        // alone would fail in each case.
        remote.SetSelectedForDownload(!c.selected);
        NewLogLines();

        rw_->ApplyRemoteSelection(rw_->FindLocalEntry(remote), remote);

        EXPECT_EQ(remote.IsSelectedForDownload(), c.selected) << c.path;
        EXPECT_EQ(CountLines(NewLogLines(),
                             SS("Mark remote entry \"" + std::string(c.path) + "\" " + c.line)),
                  1)
            << c.path;
    }
}

// What is carried over depends on the type. A file that is still a file takes the selection, the
// placeholder flag and the id of the known entry; when the type changes, the local state no longer
// applies and the selection is decided anew.
TEST_F(SelectiveTest, ARemoteVersionOfAKnownEntryKeepsItsLocalSelection) {
    SyncFileEntry* placeholder = AddPlaceholder("a.bin");
    SyncFileEntry* file = AddSized("b.bin", 4, 4);
    SyncFileEntry* dir = Add("dir", kEntryFolder);
    ASSERT_TRUE(placeholder && file && dir);
    placeholder->SetFileID(SyncFileInfo::FileID(5, 6));

    SyncFileEntry remote_a(*key_, PathVector("a.bin", '/'), "/root", kEntryFile);
    remote_a.SetSelectedForDownload(true);
    rw_->ApplyRemoteSelection(placeholder, remote_a);
    EXPECT_FALSE(remote_a.IsSelectedForDownload());
    EXPECT_TRUE(remote_a.IsPlaceholder(false));
    EXPECT_EQ(remote_a.GetFileId(), SyncFileInfo::FileID(5, 6));

    // A placeholder file that came back as a folder is a real folder.
    SyncFileEntry remote_folder(*key_, PathVector("a.bin", '/'), "/root", kEntryFolder);
    remote_folder.SetSelectedForDownload(false);
    rw_->ApplyRemoteSelection(placeholder, remote_folder);
    EXPECT_TRUE(remote_folder.IsSelectedForDownload());
    EXPECT_FALSE(remote_folder.IsPlaceholder(false));

    SyncFileEntry remote_b(*key_, PathVector("b.bin", '/'), "/root", kEntryFile);
    remote_b.SetSelectedForDownload(false);
    rw_->ApplyRemoteSelection(file, remote_b);
    EXPECT_TRUE(remote_b.IsSelectedForDownload());

    // A folder that became a file is not downloaded unasked.
    SyncFileEntry remote_dir(*key_, PathVector("dir", '/'), "/root", kEntryFile);
    rw_->ApplyRemoteSelection(dir, remote_dir);
    EXPECT_FALSE(remote_dir.IsSelectedForDownload());

    // A remote deletion keeps what it carries.
    SyncFileEntry deleted(*key_, PathVector("b.bin", '/'), "/root", kEntryFile);
    deleted.SetDeletedLocally(*key_, *controller_->torrents);
    deleted.SetSelectedForDownload(false);
    // The known b.bin is selected, so a result that stays unselected shows that its selection was
    // not copied here, unlike for remote_b above.
    rw_->ApplyRemoteSelection(file, deleted);
    EXPECT_FALSE(deleted.IsSelectedForDownload());
}

// Only the last part of the path loses its suffix: dir.vtls/a.bin.vtls is looked up as
// dir.vtls/a.bin. The folder's own name ends in .vtls to prove that the parents are left as they
// are.
TEST_F(SelectiveTest, ALocalEntryIsFoundByThePlainNameOfAPlaceholder) {
    ASSERT_TRUE(Add("dir.vtls", kEntryFolder));
    SyncFileEntry* entry = AddPlaceholder("dir.vtls/a.bin");
    ASSERT_TRUE(entry);
    const SyncFileEntry remote(*key_, PathVector("dir.vtls/a.bin.vtls", '/'), "/root", kEntryFile);
    EXPECT_EQ(rw_->FindLocalEntry(remote), entry);
    SelectiveReadOnlyStrategy ro(controller_.get());
    EXPECT_EQ(ro.FindLocalEntry(remote), entry);
}

// ---- the user's requests ---------------------------------------------------------

TEST_F(SelectiveTest, SelectingAPlaceholderFileAsksForItsDownload) {
    SyncFileEntry* entry = AddPlaceholder("a.bin");
    ASSERT_TRUE(entry);

    // The request only posts a message, and the entry is unchanged until that message is applied.
    // Code that reads the selection right after the call still sees the old value.
    EXPECT_TRUE(rw_->SelectForDownload(entry));
    EXPECT_EQ(controller_->calls, Strings{"PostEntryMessage SelectFileForDownloadMessage"});
    EXPECT_FALSE(entry->IsSelectedForDownload());
    RunMessages();

    EXPECT_TRUE(entry->IsSelectedForDownload());
    EXPECT_EQ(controller_->PathsOf("WantsDownload"), Strings{"a.bin"});
    EXPECT_EQ(controller_->CountPrefix("QueueFixFSErrorJob"), 0);
    EXPECT_TRUE(LogHasLine(SS("entry \"a.bin\" is now selected for download")));
}

TEST_F(SelectiveTest, SelectingAPlaceholderFolderKeepsItsFilesPlaceholders) {
    SyncFileEntry* dir = Add("dir", kEntryFolder);
    ASSERT_TRUE(dir);
    dir->SetSelectedForDownload(false);
    dir->SetPlaceholder(true);
    SyncFileEntry* sub = Add("dir/sub", kEntryFolder);
    SyncFileEntry* file = AddSized("dir/a.bin", 4, 0);
    ASSERT_TRUE(sub && file);
    sub->SetSelectedForDownload(false);
    // The file starts out selected, so its deselection below is a real change: selecting the
    // folder brings back the folders, but not the content of the files in them.
    file->SetSelectedForDownload(true);

    rw_->SelectForDownload(dir);
    RunMessages();

    EXPECT_TRUE(dir->IsSelectedForDownload());
    EXPECT_TRUE(sub->IsSelectedForDownload());
    EXPECT_FALSE(file->IsSelectedForDownload());
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"),
              (Strings{"dir keep", "dir/a.bin keep", "dir/sub keep"}));
    EXPECT_EQ(controller_->CountPrefix("WantsDownload"), 0);
    EXPECT_TRUE(LogHasLine(SS("will recreate placeholder for file \"dir/a.bin\"")));
}

// The second step after the test above: the folder is already selected, so selecting it again
// takes in the files below it and sets the flag that makes later arrivals selected too.
TEST_F(SelectiveTest, SelectingASelectedFolderSelectsItsChildrenForGood) {
    SyncFileEntry* dir = Add("dir", kEntryFolder);
    SyncFileEntry* file = AddPlaceholder("dir/a.bin");
    SyncFileEntry* gone = AddSized("dir/gone.bin", 2, 0);
    ASSERT_TRUE(dir && file && gone);
    // A deleted entry below the folder must be passed over. Selecting it would ask for a file that
    // no longer exists, and it is also missing from the expected jobs.
    gone->SetDeletedLocally(*key_, *controller_->torrents);
    gone->SetSelectedForDownload(false);

    rw_->SelectForDownload(dir);
    RunMessages();

    EXPECT_TRUE(dir->HasSelectChildrenForDownload());
    EXPECT_TRUE(file->IsSelectedForDownload());
    EXPECT_FALSE(file->IsPlaceholder(false));
    EXPECT_FALSE(gone->IsSelectedForDownload());
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"), (Strings{"dir keep", "dir/a.bin keep"}));
}

TEST_F(SelectiveTest, CancellingADownloadPutsThePlaceholderBack) {
    SyncFileEntry* downloading = AddSized("a.bin", 4, 1);
    SyncFileEntry* downloaded = AddSized("b.bin", 4, 4);
    ASSERT_TRUE(downloading && downloaded);
    SelectiveReadOnlyStrategy ro(controller_.get());

    // A message is posted for both entries, the finished one included. Whether there is anything
    // to cancel is decided when the message is applied, so a download that completes in between is
    // kept.
    rw_->CancelDownload(downloading);
    ro.CancelDownload(downloaded);
    EXPECT_EQ(controller_->Count("PostEntryMessage CancelDownloadingEntryMessage"), 2);
    RunMessages();

    EXPECT_FALSE(downloading->IsSelectedForDownload());
    EXPECT_TRUE(downloading->HasFlag(kSelectiveStrategiesChangedAndPending));
    // A finished download is not cancelled.
    EXPECT_TRUE(downloaded->IsSelectedForDownload());
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"), Strings{"a.bin keep"});
}

TEST_F(SelectiveTest, RemovalRequestsQueueTheRemoveJobOnlyOnASelectiveFolder) {
    SyncFileEntry* entry = AddSized("a.bin", 4, 4);
    ASSERT_TRUE(entry);
    // A null entry is ignored without a call, so the list below holds only the request for a.bin.
    // Its "all" reflects the true passed as second argument.
    rw_->RequestRemoval(nullptr, true);
    rw_->RequestRemoval(entry, true);
    EXPECT_EQ(controller_->calls, Strings{"QueueRemovePathJob a.bin all"});

    controller_->calls.clear();
    controller_->selective = false;
    {
        // The refusal is reported as a soft assertion, which would otherwise count against the
        // test. The inner scope keeps the expectation to this one call.
        ExpectSoftAssert refused("selective_strategies.cc");
        rw_->RequestRemoval(entry, true);
    }
    EXPECT_TRUE(controller_->calls.empty());
}

// ---- switching selective mode on -------------------------------------------------

TEST_F(SelectiveTest, SwitchingSelectiveModeOnTurnsWhatIsNotDownloadedIntoPlaceholders) {
    // A local edit the read-only rules kept back: the folder's version of it
    // is not here.
    SyncFileEntry* edited = AddSized("c.bin", 4, 0);
    ASSERT_TRUE(edited);
    edited->SetInvalidated(true, *controller_->torrents);
    SyncFileEntry* dir = Add("dir", kEntryFolder);
    SyncFileEntry* downloaded = AddSized("dir/a.bin", 4, 4);
    SyncFileEntry* partial = AddSized("dir/b.bin", 4, 1);
    ASSERT_TRUE(dir && downloaded && partial);

    // The two messages are for c.bin, with nothing held, and dir/b.bin, with 1 of 4 pieces. The
    // complete dir/a.bin stays selected. The invalidated flag is cleared at once, while the
    // selections change only when the messages run.
    rw_->OnSelectiveSyncModeChanged();

    EXPECT_TRUE(downloaded->IsSelectedForDownload());
    EXPECT_FALSE(edited->HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_EQ(controller_->Count("PostEntryMessage CreatePlaceholderMessage"), 2);
    EXPECT_EQ(controller_->calls.back(), "EnablePlaceholdersFeed off");
    // Without a trash the kept local edit is never deleted.
    EXPECT_TRUE(LogHasLine(SS("Keeping invalidated file \"c.bin\" in place, the trash is off")));

    RunMessages();
    EXPECT_FALSE(partial->IsSelectedForDownload());
    EXPECT_FALSE(edited->IsSelectedForDownload());
    EXPECT_TRUE(partial->HasFlag(kSelectiveStrategiesChangedAndPending));
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"),
              (Strings{"c.bin drop", "dir/b.bin drop"}));
    EXPECT_TRUE(LogHasLine(SS("selective sync mode, create placeholder for \"dir/b.bin\"")));

    // The read-only variant forces overwriting again afterwards.
    SelectiveReadOnlyStrategy ro(controller_.get());
    // The constructor above has already turned the setting on, so it is switched off by hand to
    // show that the mode change forces it again.
    controller_->GetSettings()->Set<bool>(TS_overwrite_changes, false);
    ro.OnSelectiveSyncModeChanged();
    EXPECT_TRUE(controller_->GetSettings()->Get<bool>(TS_overwrite_changes));
}

// ---- on a real folder --------------------------------------------------------

class SelectiveFolderTest : public ControllerFolderTest<SyncFilesController> {
protected:
    // The stream is a temporary and closes at the end of the statement, so the content is in the
    // file before the next step looks at it.
    void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // A file that cannot be opened gives "<missing>", which the tests use as proof of absence. An
    // empty file gives an empty string, as the failed insertion marks `text` and not `in`.
    std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return in ? text.str() : std::string("<missing>");
    }
    // Only the tree gets the entry; no placeholder is written. Each test has to create the files
    // that the disk would show after the rename.
    SyncFileEntry* AddPlaceholder(const std::string& path) {
        SyncFileEntry* entry = controller_->GetStrategyKeeper().GetFolderTree().Insert(
            SyncFileEntry(*key_, PathVector(path, '/'), root_, kEntryFile));
        if (!entry) return nullptr;
        entry->SetSelectedForDownload(false);
        entry->SetPlaceholder(true);
        return entry;
    }
    // Reports a rename without performing it. The disk must already look as it does afterwards,
    // with the file under `to`. The core lock is held for the whole call, during which the
    // strategy may really move the file back.
    void Rename(SyncFileEntry* entry, const std::string& from, const std::string& to) {
        CoreLock lock;
        SelectiveReadWriteStrategy strategy(&controller_->GetStrategyKeeper());
        strategy.OnLocalRename(SyncFileInfo::Create(root_ + "/" + from),
                               SyncFileInfo::Create(root_ + "/" + to), entry, nullptr, nullptr);
    }
};

TEST_F(SelectiveFolderTest, ARenamedPlaceholderIsMovedBack) {
    SyncFileEntry* entry = AddPlaceholder("a.bin");
    ASSERT_TRUE(entry);
    Write(root_ + "/c.txt", "placeholder");

    Rename(entry, "a.bin.vtls", "c.txt");

    EXPECT_EQ(Read(root_ + "/a.bin.vtls"), "placeholder");
    EXPECT_EQ(Read(root_ + "/c.txt"), "<missing>");
    EXPECT_EQ(entry->GetFSErrorType(), 0u);
}

// A plain rename on a POSIX system silently replaces an existing target and follows links in the
// parent path. The rollback must do neither, as either would destroy a user's file or carry one
// out of the folder.
TEST_F(SelectiveFolderTest, ARollbackNeverReplacesAFileNorFollowsALink) {
    SyncFileEntry* taken = AddPlaceholder("a.bin");
    // The tree knows sub as a real folder while the disk has a link by that name, so the tree
    // alone gives no hint that the path leads elsewhere.
    ASSERT_TRUE(controller_->GetStrategyKeeper().GetFolderTree().Insert(
        SyncFileEntry(*key_, PathVector("sub", '/'), root_, kEntryFolder)));
    SyncFileEntry* linked = AddPlaceholder("sub/b.bin");
    ASSERT_TRUE(taken && linked);
    // The old name is taken again by another file; the old folder is now a
    // link to a place outside the folder.
    Write(root_ + "/a.bin.vtls", "other");
    Write(root_ + "/c.txt", "mine");
    Write(root_ + "/d.txt", "also mine");
    const std::string outside = dir_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root_ + "/sub").c_str()), 0);

    Rename(taken, "a.bin.vtls", "c.txt");
    Rename(linked, "sub/b.bin.vtls", "d.txt");

    EXPECT_EQ(Read(root_ + "/a.bin.vtls"), "other");
    EXPECT_EQ(Read(root_ + "/c.txt"), "mine");
    EXPECT_EQ(Read(root_ + "/d.txt"), "also mine");
    // Looks at the link's target directly, where d.txt would have ended up if the move had gone
    // through sub.
    EXPECT_EQ(Read(outside + "/b.bin.vtls"), "<missing>");
    // Both stay to be retried, the entries kept.
    EXPECT_NE(taken->GetFSErrorType(), 0u);
    EXPECT_NE(linked->GetFSErrorType(), 0u);
    EXPECT_EQ(taken->GetState(), SyncFileEntry::kStateCreated);
    EXPECT_EQ(linked->GetState(), SyncFileEntry::kStateCreated);
}

}  // namespace
