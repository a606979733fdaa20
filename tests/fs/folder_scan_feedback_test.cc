// What a folder's scanning jobs hand back and the scans asked of it, with a
// fake folder over real files: a listed name reaches the intake of local
// changes as an event (looked at on disk again when the listing is stale), a
// listing's missing child is believed gone only once the drive was verified
// and is still in place, a failed listing is noted for its retry, a user's
// scan of a path starts the work its kind needs, and forced indexing turns
// from one rescan per file into one walk of the tree past its limit.
#include "sync/fs/folder_scan_feedback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/entry_torrents.h"
#include "sync/fs/folder_scan_result.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/local_change_intake.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/global_settings.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/fake_local_change_folder.h"
#include "tests/support/temp_folder.h"

namespace {

// The scans' side of the folder: only the noted listings matter here.
struct FakeScansFolder : FolderScans::Host {
    // Keeps the first three arguments of OnListingNoted. The fourth, the wait before the next try,
    // is dropped because these tests look only at which listing failed and how.
    struct Noted {
        std::string shown;
        int error;
        bool first;
    };
    std::vector<Noted> noted;

    // Has to stay true: a folder without rescanning keeps no retry for a failed listing, and the
    // test of failed listings asks for one through GetListingRetry.
    bool IsRescanEnabled() const override { return true; }
    size_t GetHistoryLimit() const override { return 5; }
    bool IsStopping() const override { return false; }
    bool IsInError() const override { return false; }
    std::string GetRootPath() const override { return "/unused"; }
    ZuveZoruzedOruruv* GetMessageThread() const override { return nullptr; }
    std::shared_ptr<SharedScanState> MakeScanState() override {
        return std::make_shared<SharedScanState>();
    }
    void StartPass(const ScanRequest&, bool) override {}
    void OnPassFinished(const ScanHistoryRecord&, bool) override {}
    void AfterPassFinished() override {}
    void PostCleanup() override {}
    void OnListingNoted(const std::string& shown, int error, bool first, int64_t) override {
        noted.push_back({shown, error, first});
    }
    bool RelistFolder(const std::string&) override { return true; }
};

// The rest of the folder: contexts come from the intake's fake folder, and
// the work handed back is recorded as "<what> <name>".
struct FakeFeedbackFolder : FolderScanFeedback::Host {
    // Both references are borrowed, so the intake's fake folder and the scans must outlive this
    // object. The fixture ensures it by the order of its members.
    FakeFeedbackFolder(intaketest::FakeFolder& paths, FolderScans& folder_scans)
        : intake_folder(paths), scans(folder_scans) {}

    intaketest::FakeFolder& intake_folder;
    FolderScans& scans;
    // Null stands for a folder without a key, which the forced indexing tests use to show that
    // nothing is then indexed.
    std::shared_ptr<FolderKey> key;
    bool drive_mounted = true;
    std::vector<std::string> work;
    std::vector<ScanRequest> folder_scans;
    // Posted messages wait here as they would in the folder's queue.
    std::vector<std::unique_ptr<BaseEntryMessage>> messages;

    std::string Name(const std::string& path) const { return intake_folder.Name(path); }

    const StringSerializable& GetLogKey() const override { return intake_folder.key; }
    std::string GetHeldRootPath() const override { return intake_folder.root; }
    std::shared_ptr<FolderKey> GetKey() const override { return key; }
    std::shared_ptr<EntryTorrents> GetEntryTorrents() const override {
        return std::make_shared<NullEntryTorrents>();
    }

    // An empty result refuses the path. The search is for two dots anywhere, so "../outside" is
    // refused, and a name like "a..b" would be too. An empty path gives the root with a slash at
    // its end.
    std::string ToTreePath(const std::string& relative_path) const override {
        if (relative_path.find("..") != std::string::npos) return std::string();
        return intake_folder.root + "/" + relative_path;
    }
    // The context is built from the entry's path by the intake's fake, then pointed at the very
    // entry passed in, so both fakes agree on root and names.
    std::unique_ptr<FSPathContext> MakeContext(SyncFileEntry* entry) const override {
        std::unique_ptr<FSPathContext> context =
            intake_folder.MakeContext(intake_folder.root + "/" + entry->GetPath());
        context->entry = entry;
        return context;
    }

    // The intake's fake folder records its decisions in the same words but in a list of its own.
    // The test of listed names expects them there and this list empty, so a "decide" here would
    // mean that the intake was bypassed.
    void ProcessFSEvent(FSPathContext& context, const std::shared_ptr<SyncFileInfo>&, bool,
                        const ScanRequest&) override {
        work.push_back("decide " + Name(context.path));
    }
    // The request is kept beside the text so that a test can still look at its record, and at who
    // asked for the scan, after ForceScanPath has returned.
    void QueueFolderScan(const std::string& path, const ScanRequest& request) override {
        work.push_back("folder scan " + Name(path));
        folder_scans.push_back(request);
    }
    void ScanPath(const std::string& path, uint32_t) override {
        work.push_back("scan path " + Name(path));
    }
    void RescanEntry(const SyncFileEntry& entry) override {
        work.push_back("rescan " + entry.GetPath());
    }
    void ScanEntry(const SyncFileEntry& entry) override {
        work.push_back("scan entry " + entry.GetPath());
    }
    void StartUserPass() override { work.push_back("user pass"); }

    // A null folder stands for the root here, as it does in the calls the tests make, and is
    // written as "root" since there is no entry to ask for a path.
    void QueueVerifyFilesRemovedJob(SyncFileEntry* folder, const FolderScanResult&) override {
        work.push_back(std::string("verify drive for ") + (folder ? folder->GetPath() : "root"));
    }
    void CheckMissingPath(SyncFileEntry* entry) override {
        work.push_back("check missing " + entry->GetPath());
    }
    void QueueFixConflictNameJob(SyncFileEntry* entry) override {
        work.push_back("fix name " + entry->GetPath());
    }
    bool IsDriveMounted() const override { return drive_mounted; }
    // Fixed at true, like the age window below, so that the verified drive and the mounted drive
    // are all that decides about a missing child in these tests.
    bool IsRemovalObservable(SyncFileEntry*) const override { return true; }
    bool IsWithinFileAgeWindow(int64_t) const override { return true; }
    bool CanRename() const override { return false; }
    std::string ResolvePathName(const SyncFileEntry& entry) override {
        return entry.GetNameOnDisk();
    }
    void NoteStreamInUse(const SyncFileEntry& entry) override {
        work.push_back("stream in use " + entry.GetPath());
    }
    void QueueVerifyRename(const FSPathContext& context, const std::string& second_path,
                           const SyncFileInfo::FileID&, const ScanRequest&) override {
        work.push_back("verify rename " + Name(context.path) + " " + Name(second_path));
    }
    // The name is read first because the move leaves the pointer null. The message is kept but not
    // run, so the work it asks for stays pending; the last part of the forced indexing test
    // depends on that.
    void PostEntryMessage(std::unique_ptr<BaseEntryMessage> message) override {
        work.push_back("post " + message->GetName());
        messages.push_back(std::move(message));
    }
    void SaveSyncedFiles() override { work.push_back("save synced files"); }
    void RepostEvent(const std::string& path, bool handled) override {
        work.push_back("repost " + Name(path) + (handled ? " handled" : " not handled"));
    }
};

class FolderScanFeedbackTest : public ::testing::Test {
protected:
    // Builds from the inside out: the key, the scans, the stores, the intake, and last the
    // feedback that refers to them. Each fake is handed over as a unique_ptr, so its raw pointer
    // is taken before the move and is good only while the new owner lives. A failed ASSERT ends
    // the setup, and the test body is then skipped.
    void SetUp() override {
        // Failed listings are retried only while passes run at an interval.
        general_->folder_rescan_interval = 600;
        ASSERT_TRUE(temp_.ok());
        // Twenty equal bytes make 32 Base32 characters (160 bits at 5 each) with no padding, so
        // the text passed to KeyOf has 33 with its leading letter.
        key_ = entrytest::KeyOf(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x1e').data(), 20))));
        ASSERT_TRUE(key_);
        auto scans_host = std::make_unique<FakeScansFolder>();
        scans_folder_ = scans_host.get();
        scans_ = std::make_unique<FolderScans>(std::move(scans_host), general_);
        stores_ = std::make_unique<intaketest::FolderStores>(temp_.path(), key_);
        auto intake_host = std::make_unique<intaketest::FakeFolder>(*stores_);
        intake_folder_ = intake_host.get();
        intake_ = std::make_unique<LocalChangeIntake>(stores_->trees, stores_->lists,
                                                      std::move(intake_host));
        auto host = std::make_unique<FakeFeedbackFolder>(*intake_folder_, *scans_);
        folder_ = host.get();
        // A second owner of the same key. A test can reset the folder's copy while key_ stays set
        // for Known(), which dereferences it.
        folder_->key = key_;
        feedback_ = std::make_unique<FolderScanFeedback>(*scans_, *intake_, stores_->trees,
                                                         stores_->settings, std::move(host));
        // Known() derives modification times from the cached wall clock, so the cache is brought
        // up to date before a test can make an entry.
        RefreshCachedClocks();
    }

    std::string Abs(const std::string& name) const { return temp_.Path(name); }
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
    // is complete when the next line looks at it. A file that cannot be opened is not reported.
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(Abs(name), std::ios::binary) << text;
    }
    // A downloaded entry of the folder's tree without a hash.
    SyncFileEntry* Known(const std::string& name, int32_t type = kEntryFile) {
        SyncFileEntry entry(*key_, PathVector(name, '/'), temp_.path(), type);
        entry.SetState(SyncFileEntry::kStateCreated);
        // Presence on disk is held twice, as this flag and by SetExistsOnDisk below. A test that
        // wants an absent file has to clear both.
        entry.SetFlag(SyncFileEntry::kSelectedForDl | SyncFileEntry::kExistsOnDisk, true);
        entry.SetExistsOnDisk(true);
        // Ten seconds back, so that the entry is not dated at the very moment of the test.
        entry.SetMTime(GetCachedWallSeconds() - 10);
        // Hands out the pointer given by Insert, not the local entry, which ends with this call.
        // Nothing is written to disk: a test that needs a real file calls Write() as well.
        return stores_->trees.Tree()->Insert(entry);
    }

    // The general settings of the folder's core.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    TempFolder temp_{"vudi_scan_feedback"};
    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<intaketest::FolderStores> stores_;
    FakeScansFolder* scans_folder_ = nullptr;
    std::unique_ptr<FolderScans> scans_;
    intaketest::FakeFolder* intake_folder_ = nullptr;
    std::unique_ptr<LocalChangeIntake> intake_;
    FakeFeedbackFolder* folder_ = nullptr;
    // Declared last so that it is destroyed first: it was built on references to the scans and the
    // intake, and its host borrows from both sides.
    std::unique_ptr<FolderScanFeedback> feedback_;
};

TEST_F(FolderScanFeedbackTest, AListedNameIsAnEventAndAStaleOneIsLookedAtOnDiskAgain) {
    Write("new.txt", "fresh");
    Write("known.txt", "kept");
    SyncFileEntry* known = Known("known.txt");
    // Reads the real file, which is why both names are written to disk before the cases run.
    const auto info = [&](const std::string& name) {
        return std::make_shared<SyncFileInfo>(SyncFileInfo::Create(Abs(name)));
    };
    struct Case {
        const char* listed;
        SyncFileEntry* entry;
        // True passes what the listing read about the file. False passes a null info, the sign
        // that the listing can no longer be relied on.
        bool read;
        const char* work;
    };
    const Case cases[] = {
        // Read by the listing: decided at once.
        {"new.txt", nullptr, true, "decide new.txt"},
        {"known.txt", known, true, "decide known.txt"},
        // The tree changed since the listing: read again first.
        {"new.txt", nullptr, false, "check new.txt"},
        {"known.txt", known, false, "check known.txt"},
    };
    for (const Case& c : cases) {
        intake_folder_->work.clear();
        feedback_->ProcessScannedPath(c.listed, nullptr, c.entry, c.read ? info(c.listed) : nullptr,
                                      FSEventOptions());
        // The whole list is compared, so a second event for the same name would fail as well. The
        // printed text ends in 1 or 0 for the read flag, which tells apart the two cases of a
        // name.
        EXPECT_EQ(intake_folder_->work, std::vector<std::string>{c.work}) << c.listed << c.read;
    }
    // Checked once after all four cases, since this list is not cleared between them: listed names
    // go to the intake and leave no work with the folder itself.
    EXPECT_TRUE(folder_->work.empty());
}

TEST_F(FolderScanFeedbackTest, AMissingChildIsCheckedOnlyOnceTheDriveIsVerifiedAndInPlace) {
    Known("kept.txt");
    Known("gone.txt");
    FolderScanResult listing;
    // The tree holds two children and the listing names one, so gone.txt is the single candidate
    // for removal in each case.
    listing.names = {"kept.txt"};
    struct Case {
        const char* what;
        bool verified;
        bool mounted;
        std::vector<std::string> work;
    };
    // The same listing gives three outcomes. Unverified, it only asks for the drive to be
    // verified, and gone.txt is not touched yet. Verified and mounted, gone.txt is checked.
    // Verified but no longer mounted, nothing happens, because on a missing drive every file would
    // look removed.
    const std::vector<Case> cases = {
        {"unverified", false, true, {"verify drive for root"}},
        {"verified", true, true, {"check missing gone.txt"}},
        // The drive went between its check and the result.
        {"drive gone", true, false, {}},
    };
    for (const Case& c : cases) {
        folder_->work.clear();
        folder_->drive_mounted = c.mounted;
        // The two entry points are the two steps of one path: a fresh listing enters through
        // ProcessScannedEntry, and the same listing comes back through ProcessVerifiedScanResult
        // once the drive was verified. The null entry is the root.
        if (c.verified) {
            feedback_->ProcessVerifiedScanResult(nullptr, listing);
        } else {
            feedback_->ProcessScannedEntry(nullptr, listing);
        }
        EXPECT_EQ(folder_->work, c.work) << c.what;
    }

    // A listing that found every child leaves them alone.
    folder_->work.clear();
    listing.names.insert("gone.txt");
    feedback_->ProcessVerifiedScanResult(nullptr, listing);
    EXPECT_TRUE(folder_->work.empty());
}

TEST_F(FolderScanFeedbackTest, AFailedListingTakesNoChildAsRemovedAndIsNotedForItsRetry) {
    Known("gone.txt");
    SyncFileEntry* sub = Known("sub", kEntryFolder);
    FolderScanResult failed;
    // With an error set, the empty list of names says nothing about the children. Were it taken at
    // its word, gone.txt and sub would both count as missing.
    failed.error = EACCES;
    feedback_->ProcessScannedEntry(nullptr, failed);
    feedback_->ProcessVerifiedScanResult(nullptr, failed);
    // A listing without an error, of a folder that has no children in the tree: nothing is
    // missing, and as it never failed there is nothing to note either.
    feedback_->ProcessScannedEntry(sub, FolderScanResult());

    EXPECT_TRUE(folder_->work.empty());
    // The failed listing went through both entry points, yet it may be noted only once. A second
    // note would count as another failure and lengthen the wait for the retry.
    ASSERT_EQ(scans_folder_->noted.size(), 1u);
    EXPECT_EQ(scans_folder_->noted[0].shown, temp_.path());
    EXPECT_EQ(scans_folder_->noted[0].error, EACCES);
    EXPECT_TRUE(scans_folder_->noted[0].first);
    // Retries are looked up by the path relative to the root, so the root is the empty string,
    // while the text shown in the note is the full path.
    EXPECT_TRUE(scans_->GetListingRetry("", nullptr, nullptr));
    EXPECT_FALSE(scans_->GetListingRetry(sub->GetRelativeDiskPath(), nullptr, nullptr));
}

TEST_F(FolderScanFeedbackTest, AUsersScanOfAPathStartsTheWorkItsKindNeeds) {
    // Exists in the tree only, with no directory on disk, while file.txt exists on disk only. The
    // folder scan expected for "dir" therefore follows from the type of its entry.
    Known("dir", kEntryFolder);
    Write("file.txt", "x");

    feedback_->ForceScanPath("");
    EXPECT_EQ(folder_->work, std::vector<std::string>{"user pass"});
    // Still set because the fake's StartUserPass only records the call and starts no pass.
    EXPECT_TRUE(scans_->IsRescanRequested());

    folder_->work.clear();
    // ToTreePath answers this with an empty path, and the request must end there: neither the
    // folder nor the intake may get any work.
    feedback_->ForceScanPath("../outside");
    EXPECT_TRUE(folder_->work.empty());
    EXPECT_TRUE(intake_folder_->work.empty());

    feedback_->ForceScanPath("dir");
    EXPECT_EQ(folder_->work, std::vector<std::string>{"folder scan dir"});
    ASSERT_EQ(folder_->folder_scans.size(), 1u);
    ASSERT_TRUE(folder_->folder_scans[0].record);
    EXPECT_TRUE(folder_->folder_scans[0].record->user);

    // Anything else is an event looked at on disk, tied to the user's scan.
    feedback_->ForceScanPath("file.txt");
    EXPECT_EQ(intake_folder_->work, std::vector<std::string>{"check file.txt"});
    ASSERT_EQ(intake_folder_->checks.size(), 1u);
    EXPECT_TRUE(intake_folder_->checks[0].check_on_disk);
    ASSERT_TRUE(intake_folder_->checks[0].scan.record);
    EXPECT_TRUE(intake_folder_->checks[0].scan.record->user);
}

TEST_F(FolderScanFeedbackTest, ForcedIndexingRescansEachFileUntilItsLimitThenWalksTheTreeOnce) {
    SyncFileEntry* first = Known("first.bin");
    SyncFileEntry* second = Known("second.bin");
    SyncFileEntry* third = Known("third.bin");

    // Shared by all calls of one request: it carries the number of files so far and whether a full
    // walk has taken over.
    FolderScanFeedback::ForceIndexBatch batch;
    feedback_->ForceIndexFile(first, &batch);
    EXPECT_EQ(folder_->work, std::vector<std::string>{"scan entry first.bin"});
    EXPECT_TRUE(first->HasFlag(SyncFileEntry::kForceUpdate));
    EXPECT_EQ(batch.count, 1);

    // Past ten thousand files (and 5% of an empty tree) one walk takes the
    // rest; the files after it are only marked for it.
    folder_->work.clear();
    // Set by hand to spare ten thousand calls. The call for the second file finds the limit passed
    // and posts the walk; the one for the third finds the batch full and posts nothing. Both are
    // still counted, hence 10003.
    batch.count = 10001;
    feedback_->ForceIndexFile(second, &batch);
    feedback_->ForceIndexFile(third, &batch);
    EXPECT_EQ(folder_->work, std::vector<std::string>{"post ForceFullIndexingMessage"});
    EXPECT_TRUE(batch.full);
    EXPECT_TRUE(third->HasFlag(SyncFileEntry::kForceUpdate));
    EXPECT_EQ(batch.count, 10003);

    // While that walk is pending, another batch leaves its files to it.
    folder_->work.clear();
    // Starts at zero and not full, so it is not its own count that holds back the rescan but the
    // message still waiting in the fake folder.
    FolderScanFeedback::ForceIndexBatch later;
    feedback_->ForceIndexFile(Known("fourth.bin"), &later);
    EXPECT_TRUE(folder_->work.empty());
    EXPECT_EQ(later.count, 1);
}

TEST_F(FolderScanFeedbackTest, ForcedIndexingLeavesAloneWhatItCannotIndex) {
    SyncFileEntry* folder = Known("dir", kEntryFolder);
    SyncFileEntry* absent = Known("absent.bin");
    absent->SetExistsOnDisk(false);
    absent->SetFlag(SyncFileEntry::kExistsOnDisk, false);
    SyncFileEntry* flagged = Known("flagged.bin");
    // The bit that skip_flagged, set below, makes the batch pass over. Apart from it the entry is
    // like first.bin in the test above, which does get a scan.
    flagged->SetFlag(1u << 15, true);

    FolderScanFeedback::ForceIndexBatch batch;
    batch.skip_flagged = true;
    for (SyncFileEntry* entry : {folder, absent, flagged}) feedback_->ForceIndexFile(entry, &batch);
    feedback_->ForceIndexFile(nullptr, &batch);
    EXPECT_TRUE(folder_->work.empty());
    // Entries passed over do not count, so they cannot bring the batch nearer to its limit. The
    // null entry must be tolerated in the same way.
    EXPECT_EQ(batch.count, 0);
    EXPECT_FALSE(absent->HasFlag(SyncFileEntry::kForceUpdate));

    // Without a key that may write, nothing is indexed: the index made
    // would be signed as this device's.
    folder_->key.reset();
    // A plain file that would be scanned if the folder had its key, so the empty work list below
    // can only come from the missing key.
    feedback_->ForceIndexFile(Known("plain.bin"), &batch);
    feedback_->ForceIndexAllFiles();
    EXPECT_TRUE(folder_->work.empty());
}

TEST_F(FolderScanFeedbackTest, TheFirstScanOfAnIterativeTransferSavesItsRecordsThenStopsPasses) {
    // Makes sure that periodic passes are on beforehand; otherwise the last check would hold
    // without OnSyncedFilesScanned doing anything.
    ASSERT_TRUE(scans_->IsPeriodicEnabled());
    feedback_->OnSyncedFilesScanned();
    EXPECT_EQ(folder_->work, std::vector<std::string>{"save synced files"});
    EXPECT_FALSE(scans_->IsPeriodicEnabled());
}

}  // namespace
