// A folder's place on disk and its jobs' reports on their own, with a fake
// folder: error codes becoming an entry's fs error bits, counted once and
// cleared; the folder error waiting for the start and putting a database
// error before the marker's; archiving without a trash; conflict names found
// on a real disk and given up after the last try; the preferences folder
// below the root the folder was set up with; refusals of peers' entries
// recorded and logged once; and the end of a download's post-download work.
#include "sync/fs/folder_disk_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/fs/download_requests.h"
#include "sync/fs/entry_torrents.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_job_reports.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"
#include "tests/mocks/files_controller_listener_stub.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

// Checks the disk side of a folder and the reports its jobs make, each run against a fake host
// that answers from plain fields and writes down what it is asked to do. A fixture builds the
// fake, keeps a raw pointer to it, then moves it into the object under test, so a test can change
// the folder's answers between calls. Listener calls go to `heard` and host requests to `calls`.
// Tests mostly compare these lists whole, so a repeated, missing or reordered call fails as surely
// as a wrong value.
struct FolderDiskAccessLogKey : StringSerializable {
    std::string ToTString() const override { return "disk"; }
};

// What the listener heard, one line per call.
struct HeardListener : FilesControllerListenerStub {
    // The new mask is read from the entry and only the old one comes as an argument. A line such
    // as "fs f 0->2" therefore also shows that the entry already carried its new bits when the
    // listener was called.
    void OnFSErrorChanged(SyncFileEntry* entry, uint8_t old_mask) override {
        heard.push_back("fs " + entry->GetPath() + " " + std::to_string(old_mask) + "->" +
                        std::to_string(entry->GetFSErrorType()));
    }
    void OnTransferFileError(SyncFileEntry* entry, int32_t error, const std::string&) override {
        heard.push_back("transfer " + entry->GetPath() + " " + std::to_string(error));
    }
    void OnVersionArchived(const std::string& path, const ByteVector&, uint64_t) override {
        heard.push_back("archived " + path);
    }
    void OnDownloadFailed(SyncFileEntry* entry) override {
        heard.push_back("failed " + entry->GetPath());
    }
    void OnEntryComplete(SyncFileEntry* entry) override {
        heard.push_back("complete " + entry->GetPath());
    }
    std::vector<std::string> heard;
};

// The entry trees have a host interface of their own, so they get this small fake beside the
// larger one for the disk.
struct FolderDiskAccessTreesFolder : FolderEntryTrees::Host {
    FolderDiskAccessLogKey key_text;
    const StringSerializable& GetLogKey() const override { return key_text; }
    bool UsesFileIDs() const override { return true; }
};

// The folder as its place on disk sees it; what it was asked to do is
// written down in `calls`.
struct FakeDiskFolder : FolderDiskAccess::Host {
    FolderDiskAccessLogKey log_key;
    // Borrowed: the fixture owns the key and has to keep it alive as long as the fake can be asked
    // for it.
    const FolderKey* key = nullptr;
    bool initialized = true;
    // The root given at set-up and the root reported are separate fields so that a test can make
    // them differ. Paths are made local against the reported one.
    std::string set_up_root = "/data/folder";
    std::string reported_root = "/data/folder";
    bool database_error = false;
    int32_t marker_error = 0;
    bool marker_writable = true;
    bool mounted = true;
    bool acl_sync = false;
    // What MakeConflictName answers for each try; past the end, the name
    // with ".Conflict<n>".
    std::vector<std::string> conflict_names;
    // Holds only the requests that change or schedule something; the getters leave no trace here,
    // so a test need not expect them.
    std::vector<std::string> calls;
    // Queued bodies are kept but not run, so a test sees that work was posted without its effects.
    std::vector<std::function<void()>> messages;
    HeardListener listener;

    const StringSerializable& GetLogKey() const override { return log_key; }
    const FolderKey* GetKey() const override { return key; }
    bool IsInitialized() const override { return initialized; }
    std::string GetSetUpRootPath() const override { return set_up_root; }
    std::string GetRootPath() const override { return reported_root; }
    // The slash is part of the comparison, so a sibling with a longer name does not match. With
    // the root "/data/folder", 12 characters, "/data/folder/d/f" must begin with the 13 of
    // "/data/folder/" and gives "d/f". "/data/folder2/f" gives an empty path, and so does the root
    // itself.
    PathVector ToLocalPath(const std::string& path) const override {
        if (path.compare(0, reported_root.size() + 1, reported_root + "/") != 0) return {};
        return PathVector(path.substr(reported_root.size() + 1), '/');
    }
    std::string GetPrefsFolderName() const override { return ".sync"; }
    char GetSeparator() const override { return '/'; }
    std::shared_ptr<FolderRoot> GetFolderRoot() const override { return nullptr; }
    // The bridge, trash and databases are all absent in this fake. The archiving test depends on
    // that to reach the answers given without them.
    std::shared_ptr<FSBridgeImplBase> GetBridge() const override { return nullptr; }
    std::shared_ptr<SyncTrashFolder> GetTrash() const override { return nullptr; }
    std::shared_ptr<SyncDb> GetDb() const override { return nullptr; }
    std::shared_ptr<SyncedFilesDB> GetSyncedDb() const override { return nullptr; }
    bool HasDatabaseError() const override { return database_error; }
    int32_t GetMarkerError() const override { return marker_error; }
    bool CanWriteMarker() override { return marker_writable; }
    bool IsDriveMounted() const override { return mounted; }
    std::optional<bool> ProbedFinalPathByHandle() const override { return std::nullopt; }
    uint32_t GetPathFixFlags(int32_t flags) const override { return static_cast<uint32_t>(flags); }
    int32_t GetMTimeResolution() const override { return 0; }
    int32_t GetPosixAclMode() const override { return 0; }
    bool IsAclSyncEnabled() const override { return acl_sync; }
    bool UsesPlaceholders() const override { return false; }
    bool UsesFileIDs() const override { return true; }
    uint32_t GetNamingMode() const override { return 0; }
    // The counter is the index into the listed names. With two names listed, counter 1 gives the
    // second and counter 2 for "a.txt" gives "a.txt.Conflict2". A negative counter turns into a
    // huge size_t in the cast, so it too gets a built name and does not index the list.
    std::string MakeConflictName(const std::string& name, int32_t counter, bool) const override {
        if (static_cast<size_t>(counter) < conflict_names.size()) return conflict_names[counter];
        return name + ".Conflict" + std::to_string(counter);
    }
    bool IsRemovalObservable(SyncFileEntry*) const override { return true; }
    bool IsPathOfInfo(const SyncFileInfo&) const override { return true; }
    void NotifyConflictName(const std::string& path) override { calls.push_back("name " + path); }
    void ScanPathNow(const std::string& path) override { calls.push_back("scan " + path); }
    void MarkChanged() override { calls.push_back("changed"); }
    void ScheduleLockedRecheck(const char*) override { calls.push_back("recheck"); }
    void ScheduleFixes(const char* reason) override {
        calls.push_back(std::string("fixes ") + reason);
    }
    void SetupFixJob(SyncFileEntry& entry) override { calls.push_back("fix " + entry.GetPath()); }
    // Takes the body by move and drops the second argument, so tests can tell that something was
    // queued but not with what number.
    void QueueMessage(std::function<void()> body, int32_t) override {
        messages.push_back(std::move(body));
    }
    FilesControllerListener& GetListener() override { return listener; }
};

// The definitions are filled in through the shared pointer itself, so the object must be owned by
// one before InitDefinitions is called. Each fixture gets its own settings, and a value set in one
// test does not reach another.
std::shared_ptr<TransferSettings> MakeSettings() {
    auto made = std::make_shared<TransferSettings>();
    TransferSettings::InitDefinitions(made);
    return made;
}

// Keeps everything in memory: the root "/data/folder" is just a string here, and entries are put
// straight into the tree.
class FolderDiskAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        // A fatal failure in SetUp makes the test framework skip the test body, so the
        // dereferences of the key below and in the tests are not reached with a null key.
        ASSERT_TRUE(key_);
        trees_ =
            std::make_unique<FolderEntryTrees>(std::make_unique<FolderDiskAccessTreesFolder>());
        trees_->Create(*key_, settings_, '/', folder_->set_up_root);
        folder_->key = key_.get();
        // Comes after the trees are created because the disk access takes a reference to them.
        // From here `host_` is empty and the fake is reached through `folder_`.
        disk_ = std::make_unique<FolderDiskAccess>(std::move(host_), settings_, nullptr, *trees_);
        // Add dates its entries by the cached clock, so the cache is brought up to date before a
        // test adds one.
        RefreshCachedClocks();
    }

    // The entry built here is gone when the function returns; the pointer handed back is the one
    // from the tree's Insert. The modification time lies ten seconds in the past, so the entry
    // does not look as if it was written just now.
    SyncFileEntry* Add(const std::string& path, int32_t type) {
        SyncFileEntry entry(*key_, PathVector(path, '/'), folder_->set_up_root, type);
        entry.SetMTime(GetCachedWallSeconds() - 10);
        return trees_->Tree()->Insert(entry);
    }

    std::shared_ptr<TransferSettings> settings_ = MakeSettings();
    std::unique_ptr<FakeDiskFolder> host_ = std::make_unique<FakeDiskFolder>();
    // Initialised from `host_`, so it must be declared after it. Moving the unique_ptr later
    // changes the owner but not the address, which keeps this pointer good.
    FakeDiskFolder* folder_ = host_.get();
    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<FolderEntryTrees> trees_;
    // Declared last so that it is destroyed first: it refers to the trees, and the fake it was
    // given points to the key.
    std::unique_ptr<FolderDiskAccess> disk_;
};

TEST_F(FolderDiskAccessTest, AnErrorCodeBecomesErrorBitsCountedOnceUntilCleared) {
    SyncFileEntry* file = Add("f", kEntryFile);
    ASSERT_NE(file, nullptr);
    // Access denied is bit 2; the first error counts the entry and arms the
    // recheck of locked files.
    disk_->SetFSErrorFromCode(file, EACCES, false);
    EXPECT_EQ(file->GetFSErrorType(), 2u);
    EXPECT_EQ(disk_->GetFSErrorCount(), 1);
    // A locked file (the file layer's 300) adds bit 1, counted and armed once.
    disk_->SetFSErrorFromCode(file, 300, false);
    EXPECT_EQ(file->GetFSErrorType(), 3u);
    // The count is of entries with an error, not of error bits, so a second bit on the same file
    // leaves it at 1.
    EXPECT_EQ(disk_->GetFSErrorCount(), 1);
    // A code without bits leaves them, unless clearing is asked for.
    disk_->SetFSErrorFromCode(file, ENOENT, false);
    EXPECT_EQ(file->GetFSErrorType(), 3u);
    disk_->SetFSErrorFromCode(file, ENOENT, true);
    EXPECT_EQ(file->GetFSErrorType(), 0u);
    EXPECT_EQ(disk_->GetFSErrorCount(), 0);
    // Clearing what is clear tells nobody.
    disk_->SetFSErrorFromCode(file, 0, true);
    // Two errors were set, yet there is one recheck: the second came while the entry already had a
    // bit.
    EXPECT_EQ(folder_->calls, (std::vector<std::string>{"recheck"}));
    // Five calls give three lines. ENOENT without clearing left the mask at 3 and the last call
    // found it at 0, and an unchanged mask is not reported.
    EXPECT_EQ(folder_->listener.heard,
              (std::vector<std::string>{"fs f 0->2", "fs f 2->3", "fs f 3->0"}));
}

TEST_F(FolderDiskAccessTest, ATransfersFileErrorIsHeardAndClearedOnlyOnALiveEntry) {
    SyncFileEntry* file = Add("f", kEntryFile);
    disk_->ReportTransferFileError(file, EACCES, "no access");
    EXPECT_EQ(file->GetFSErrorType(), 2u);
    // A code without bits clears them.
    disk_->ReportTransferFileError(file, EIO, "io");
    EXPECT_EQ(file->GetFSErrorType(), 0u);
    // With no entry there is nothing to mark or name, so this call adds no line at all, not even a
    // "transfer" one.
    disk_->ReportTransferFileError(nullptr, EACCES, "gone");
    disk_->ReportTransferFileError(file, EACCES, "no access");
    // A default-made reference names no entry, so the bits set just above must still be there
    // afterwards.
    disk_->ClearTransferFileError(SyncFileEntryRef());
    EXPECT_EQ(file->GetFSErrorType(), 2u);
    disk_->ClearTransferFileError(SyncFileEntryRef(file));
    EXPECT_EQ(file->GetFSErrorType(), 0u);
    EXPECT_EQ(disk_->GetFSErrorCount(), 0);
    // Each report is heard as the transfer's error first and the change of bits second; 13 and 5
    // are EACCES and EIO. The last line stands alone because clearing is not itself a transfer
    // error.
    EXPECT_EQ(folder_->listener.heard,
              (std::vector<std::string>{"transfer f 13", "fs f 0->2", "transfer f 5", "fs f 2->0",
                                        "transfer f 13", "fs f 0->2", "fs f 2->0"}));
}

TEST_F(FolderDiskAccessTest, AFixIsSetUpForAnEntryMarkedForTheNextSave) {
    SyncFileEntry* file = Add("d", kEntryFolder);
    // Cleared first so that finding the flag set below proves that QueueFixFSError set it, and not
    // the making of the entry.
    file->SetFlag(SyncFileEntry::kChangedSinceSaved, false);
    disk_->QueueFixFSError(file);
    EXPECT_TRUE(file->HasFlag(SyncFileEntry::kChangedSinceSaved));
    EXPECT_TRUE(file->HasFlag(SyncFileEntry::kPendingDiskOperation));
    disk_->ScheduleFixFSErrors("updated ignore list");
    // The folder is told of the change before the fix is set up, and the reason given to
    // ScheduleFixFSErrors arrives unaltered.
    EXPECT_EQ(folder_->calls,
              (std::vector<std::string>{"changed", "fix d", "fixes updated ignore list"}));
}

TEST_F(FolderDiskAccessTest, TheFolderErrorWaitsForTheStartAndPutsADatabaseErrorFirst) {
    struct Case {
        bool initialized;
        bool database_error;
        int32_t marker_error;
        bool ignore_databases;
        int32_t expected;
    };
    // The first row has both errors but an uninitialised folder, so it answers none. The fourth
    // and fifth differ only in `ignore_databases`: ignoring the database error uncovers the
    // marker's and does not hide it. The last shows that nothing is left once the only error is
    // ignored.
    const Case cases[] = {
        {false, true, SE_FS_NOT_MOUNTED_FOLDER, false, SE_NO_ERROR},
        {true, false, 0, false, SE_NO_ERROR},
        {true, false, SE_FS_NOT_MOUNTED_FOLDER, false, SE_FS_NOT_MOUNTED_FOLDER},
        {true, true, SE_FS_NOT_MOUNTED_FOLDER, false, SE_FS_DATABASE_ERROR},
        {true, true, SE_FS_NOT_MOUNTED_FOLDER, true, SE_FS_NOT_MOUNTED_FOLDER},
        {true, true, 0, true, SE_NO_ERROR},
    };
    for (const Case& c : cases) {
        folder_->initialized = c.initialized;
        folder_->database_error = c.database_error;
        folder_->marker_error = c.marker_error;
        EXPECT_EQ(disk_->GetFolderError(c.ignore_databases), c.expected)
            << c.initialized << c.database_error << c.marker_error << c.ignore_databases;
    }
}

TEST_F(FolderDiskAccessTest, TheDriveIsAvailableOnlyWithAWritableMarkerOnAMountedRoot) {
    for (const bool writable : {false, true}) {
        for (const bool mounted : {false, true}) {
            folder_->marker_writable = writable;
            folder_->mounted = mounted;
            EXPECT_EQ(disk_->IsDriveAvailable(), writable && mounted) << writable << mounted;
        }
    }
}

TEST_F(FolderDiskAccessTest, ThePrefsFolderLiesBelowTheRootTheFolderWasSetUpWith) {
    // A kind of folder may report another root; the preferences stay with
    // the folder's own.
    folder_->reported_root = "/elsewhere/first";
    EXPECT_EQ(disk_->GetPrefsFolderPath(), "/data/folder/.sync");
    EXPECT_EQ(disk_->GetRootPath(), "/elsewhere/first");
    folder_->set_up_root = "/";
    // A root that already ends in the separator must not get a second one, which would give
    // "//.sync".
    EXPECT_EQ(disk_->GetPrefsFolderPath(), "/.sync");
    folder_->set_up_root.clear();
    // No root means no path. Joining the name regardless would give ".sync" or "/.sync", a place
    // outside the folder.
    EXPECT_EQ(disk_->GetPrefsFolderPath(), "");
}

TEST_F(FolderDiskAccessTest, ArchivingWithoutATrashLeavesTheFileAndAnswersEio) {
    // Reset so that the EIO checked below can only have been set during the call and is not left
    // over from earlier work.
    errno = 0;
    EXPECT_FALSE(disk_->ArchiveFile("old.txt", ByteVector(std::string(20, 'h').data(), 20), 3));
    EXPECT_EQ(errno, EIO);
    // Nothing was queued and the listener heard no "archived" line, so a failed archiving is not
    // announced as a version kept.
    EXPECT_TRUE(folder_->messages.empty());
    EXPECT_TRUE(folder_->listener.heard.empty());
    // Without a bridge there is no side file to delete.
    EXPECT_FALSE(disk_->DeleteEntrySideFiles(*Add("f", kEntryFile)));
}

TEST_F(FolderDiskAccessTest, AnAclErrorIsRefusedWhileAclSyncIsOff) {
    SyncFileEntry* file = Add("f", kEntryFile);
    {
        // The braces limit the expected soft assert to the refused call. The same call further
        // down, with ACL sync on, runs outside it.
        ExpectSoftAssert expected("folder_disk_access.cc");
        // SetFSError takes the error bits themselves, unlike SetFSErrorFromCode, which works them
        // out from a code.
        disk_->SetFSError(file, 4, true);
    }
    EXPECT_EQ(file->GetFSErrorType(), 0u);
    EXPECT_EQ(disk_->GetFSErrorCount(), 0);
    EXPECT_TRUE(folder_->listener.heard.empty());
    folder_->acl_sync = true;
    disk_->SetFSError(file, 4, true);
    EXPECT_EQ(file->GetFSErrorType(), 4u);
    EXPECT_EQ(disk_->GetFSErrorCount(), 1);
}

// Uses a real temporary folder, since whether a name is taken is decided by what lies on disk.
class FolderConflictNameTest : public TempFolderTest {
protected:
    void SetUp() override {
        // Must run first: `dir_` comes from the base fixture and is read on the next line.
        TempFolderTest::SetUp();
        root_ = dir_;
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        ASSERT_TRUE(key_);
        ASSERT_TRUE(settings_->Set(TS_fix_conflicting_paths, true));
        auto host = std::make_unique<FakeDiskFolder>();
        folder_ = host.get();
        // Both roots are the real folder, so paths built from either one lead to the items the
        // tests create.
        folder_->set_up_root = folder_->reported_root = root_;
        folder_->key = key_.get();
        trees_ =
            std::make_unique<FolderEntryTrees>(std::make_unique<FolderDiskAccessTreesFolder>());
        trees_->Create(*key_, settings_, '/', root_);
        disk_ = std::make_unique<FolderDiskAccess>(std::move(host), settings_, nullptr, *trees_);
    }

    std::shared_ptr<TransferSettings> settings_ = MakeSettings();
    std::string root_;
    FakeDiskFolder* folder_ = nullptr;
    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<FolderEntryTrees> trees_;
    std::unique_ptr<FolderDiskAccess> disk_;
};

// For "a.txt" the entry is a file but a directory has the name, so another is sought.
// "a.Conflict.txt" exists as well, and "a.Conflict1.txt" is the first one free. No entry for these
// directories is put into the tree, which is what makes them unrecorded.
TEST_F(FolderConflictNameTest, AnUnrecordedItemOfAnotherKindGetsTheEntryAConflictName) {
    // The user's folder holds the name a peer's file wants, and the first
    // conflict name is taken by another of the user's items.
    ASSERT_EQ(mkdir((root_ + "/a.txt").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/a.Conflict.txt").c_str(), 0755), 0);
    folder_->conflict_names = {"a.Conflict.txt", "a.Conflict1.txt"};
    SyncFileEntry entry(*key_, PathVector("a.txt", '/'), root_, kEntryFile);
    disk_->SetConflictName(entry, SyncFileEntryRef());
    EXPECT_EQ(entry.GetNameOnDisk(), "a.Conflict1.txt");
    // The folder hears of it by the entry's own path below its root.
    EXPECT_EQ(folder_->calls, (std::vector<std::string>{"name " + root_ + "/a.txt"}));

    // A file there of the entry's kind is the entry's to replace.
    SyncFileEntry other(*key_, PathVector("b.txt", '/'), root_, kEntryFile);
    // The temporary stream is closed at the end of the statement, so the file is on disk before
    // SetConflictName looks.
    std::ofstream(root_ + "/b.txt") << "x";
    disk_->SetConflictName(other, SyncFileEntryRef());
    EXPECT_EQ(other.GetNameOnDisk(), "b.txt");
    // Still the one call from the first entry: keeping a name is not notified.
    EXPECT_EQ(folder_->calls.size(), 1u);
}

// The list gets kMaxConflictCounter + 1 copies of "a", enough for counters from 0 up to and
// including the maximum. One fewer would let the last counter fall through to a built name, which
// is free on disk, and the search would succeed.
TEST_F(FolderConflictNameTest, AnEntryWithNoFreeConflictNameKeepsItsName) {
    ASSERT_EQ(mkdir((root_ + "/a").c_str(), 0755), 0);
    // Every try names the taken item again.
    folder_->conflict_names.assign(FolderDiskAccess::kMaxConflictCounter + 1, "a");
    SyncFileEntry entry(*key_, PathVector("a", '/'), root_, kEntryFile);
    // Made before the call so that the line logged during it is there to be found.
    ControllerLines lines;
    disk_->SetConflictName(entry, SyncFileEntryRef());
    EXPECT_EQ(entry.GetNameOnDisk(), "a");
    EXPECT_TRUE(LogHasLine("no free conflict name for entry"));
}

// ---- the jobs' reports ----

struct FakeReportsFolder : FolderJobReports::Host {
    FolderDiskAccessLogKey log_key;
    const FolderKey* key = nullptr;
    bool cloud = false;
    HeardListener listener;
    // The null versions of downloads and transfers give the reports something to call while
    // keeping the tests to the listener and `calls`.
    NullDownloadRequests downloads;
    std::shared_ptr<FileTransfers> transfers = std::make_shared<NullFileTransfers>();
    std::vector<std::string> calls;

    const StringSerializable& GetLogKey() const override { return log_key; }
    const FolderKey* GetKey() const override { return key; }
    FilesControllerListener& GetListener() override { return listener; }
    DownloadRequests& GetDownloadRequests() override { return downloads; }
    FileTransfers& GetFileTransfers() const override { return *transfers; }
    bool IsCloudStore() const override { return cloud; }
    void RescanEntry(const SyncFileEntry& entry) override {
        calls.push_back("rescan " + entry.GetPath());
    }
    void MarkChanged() override { calls.push_back("changed"); }
    void OnRemoteEntryApplied(const SyncFileEntry& entry) override {
        calls.push_back("applied " + entry.GetPath());
    }
};

// Follows the same pattern as the disk fixture: `folder_` stays usable after `host_` is moved into
// the reports, and `reports_` is destroyed before the key.
class FolderJobReportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        ASSERT_TRUE(key_);
        folder_->key = key_.get();
        reports_ = std::make_unique<FolderJobReports>(std::move(host_), nullptr);
    }

    std::unique_ptr<FakeReportsFolder> host_ = std::make_unique<FakeReportsFolder>();
    FakeReportsFolder* folder_ = host_.get();
    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<FolderJobReports> reports_;
};

TEST_F(FolderJobReportsTest, ARefusalIsRecordedAndLoggedOnceUntilThePeersEntryChanges) {
    SyncFileEntry remote(*key_, PathVector("d/bad", '/'), "/data/folder", kEntryFile);
    ControllerLines lines;
    reports_->RefuseRemoteEntry(remote, "a name is longer than the disk takes");
    reports_->RefuseRemoteEntry(remote, "a name is longer than the disk takes");
    EXPECT_EQ(LogLineCount("refused remote entry \"/d/bad\""), 1);
    // The record holds the path with a leading slash, though the entry was made from "d/bad".
    EXPECT_TRUE(reports_->GetRefused().HasPath("/d/bad"));
    EXPECT_EQ(reports_->GetRefused().size(), 1u);
    // Another version of the entry is refused, and logged, anew.
    remote.SetSize(remote.GetSize() + 1);
    // The size alone was changed, and that is enough to count as another version. The log count
    // covers the whole test, so it goes from 1 to 2.
    reports_->RefuseRemoteEntry(remote, "a name is longer than the disk takes");
    EXPECT_EQ(LogLineCount("refused remote entry \"/d/bad\""), 2);
}

TEST_F(FolderJobReportsTest, AFinishedDownloadIsScannedAgainOnlyOutsideCloudStorage) {
    SyncFileEntry file(*key_, PathVector("f", '/'), "/data/folder", kEntryFile);
    // A failed download ends with the listener: the folder is neither rescanned nor marked as
    // changed.
    reports_->OnPostDownloadFinished(&file, false);
    EXPECT_EQ(folder_->listener.heard, (std::vector<std::string>{"failed f"}));
    EXPECT_TRUE(folder_->calls.empty());

    folder_->listener.heard.clear();
    reports_->OnPostDownloadFinished(&file, true);
    folder_->cloud = true;
    reports_->OnPostDownloadFinished(&file, true);
    // A null entry is passed over without a line in either list, which is why three successful
    // finishes give only two "complete" lines.
    reports_->OnPostDownloadFinished(nullptr, true);
    EXPECT_EQ(folder_->listener.heard, (std::vector<std::string>{"complete f", "complete f"}));
    // The first finish gives "rescan f" and then "changed"; the one in cloud storage gives only
    // "changed".
    EXPECT_EQ(folder_->calls, (std::vector<std::string>{"rescan f", "changed", "changed"}));
}

TEST_F(FolderJobReportsTest, OutsideACoreTheEntryTransfersAreTheNullOnes) {
    std::shared_ptr<EntryTorrents> torrents = reports_->GetEntryTorrents();
    ASSERT_NE(torrents, nullptr);
    // The cast checks the concrete type, since a non-null pointer alone would not tell the null
    // transfers from real ones.
    EXPECT_NE(dynamic_cast<NullEntryTorrents*>(torrents.get()), nullptr);
    // Must be accepted without reaching the folder; OnRemoteEntryApplied takes a reference and
    // could not be given a missing entry.
    reports_->NotifyGotRemoteEntry(nullptr);
    SyncFileEntry file(*key_, PathVector("got", '/'), "/data/folder", kEntryFile);
    reports_->NotifyGotRemoteEntry(&file);
    EXPECT_EQ(folder_->calls, (std::vector<std::string>{"applied got"}));
}

}  // namespace
