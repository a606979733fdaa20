// A folder's own keys, modes and texts outside a running core: what its
// record keeps and what a record without them gives, the selective-sync
// switch and its refusals, the latest change time and the report of a file
// dated too far ahead, the status text and the archive's place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_listener_list.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_core_listener.h"
#include "sync/core/sync_log_controller.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"
#include "tests/support/temp_folder.h"
#include "tests/transfer/folder_record_support.h"

namespace {

using transfertest::Saved;

// Builds a folder secret as the letter A and the Base32 text of 20 equal bytes: 160 bits at 5 bits
// a character give 32 characters. The same seed gives the same secret, so a test can make the very
// key its loaded folder was given, as the tests with seeds 'd' and 'f' do.
std::string SyncFolderModesSecretOf(char seed) {
    return std::string("A").append(Base32Encode(ByteVector(std::string(20, seed).data(), 20)));
}

// Keeps what a folder tells its listeners so that a test can compare it afterwards. The tests
// register it by its plain address, so it has to be removed from the folder before it goes out of
// scope.
class Heard : public SyncCoreListener {
public:
    void OnInvalidModificationTime(const SyncFileEntry* entry, BaseTransfer*) override {
        // The path is stored as a string of its own, so the entry may be gone by the time the test
        // looks.
        invalid_times.push_back(entry->GetPath());
    }
    void OnInvalidatedFileCountChanged(BaseTransfer*) override { ++invalidated_counts; }
    void OnRemoteFileChanged(const SyncFileEntry* entry, BaseTransfer*) override {
        remote_changes.push_back(entry->GetPath());
    }

    std::vector<std::string> invalid_times;
    std::vector<std::string> remote_changes;
    int invalidated_counts = 0;
};

class SyncFolderModesTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // The tests take the current time from the cached clock, so it is refreshed before any of
        // them reads it.
        RefreshCachedClocks();
        // The settings are put in place before a folder exists; the test of times too far ahead
        // reads its limit, sync_max_time_diff, from them.
        context_->general_settings = std::make_shared<GeneralSettings>();
    }

    // Gives the shortest record the tests here load, a path and a secret. Whatever else a test
    // needs it adds itself, which leaves every other key to the folder's defaults.
    BencodedDict RecordAt(const std::string& path, char seed) {
        BencodedDict record;
        record.SetText("path", path);
        record.SetText("secret", SyncFolderModesSecretOf(seed));
        return record;
    }

    std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
};

TEST_F(SyncFolderModesTest, TheRecordKeepsThePlaceKindAndTimesAndFillsInWhatIsMissing) {
    // The directory's own time stands in for a record without one.
    struct utimbuf times = {1600000000, 1600000000};
    // Sets the access and the modification time together. It has to happen before the load,
    // because the record names no time and the folder falls back on the directory's.
    ASSERT_EQ(utime(dir_.c_str(), &times), 0);
    SyncFolder bare(context_);
    ASSERT_TRUE(bare.LoadFromDict(RecordAt(dir_, 'a')));
    EXPECT_EQ(bare.GetPrettyPath(), dir_);
    EXPECT_EQ(bare.GetLastModified(), 1600000000);
    EXPECT_FALSE(bare.IsArchive());
    EXPECT_EQ(bare.GetFilesControllerType(), 0);
    BencodedDict saved = Saved(bare);
    EXPECT_EQ(saved.GetText("pretty_path"), dir_);
    EXPECT_EQ(saved.GetInt64("last_modified", 0), 1600000000);
    // A record from before the time added was kept has the last change to go by.
    EXPECT_EQ(bare.GetDateAdded(), 1600000000);
    EXPECT_EQ(saved.GetInt64("date_added", 0), 1600000000);
    // The default of -1 tells a missing key from a stored 0, so this also proves that the key was
    // written.
    EXPECT_EQ(saved.GetInt64("service_folder", -1), 0);
    EXPECT_EQ(saved.GetInt64("archive", -1), 0);
    // This key is expected to be absent altogether, not stored as 0.
    EXPECT_EQ(saved.Find("delete_pending"), nullptr);

    BencodedDict record = RecordAt(dir_, 'b');
    record.SetText("pretty_path", "~/Shared");
    record.SetInt64("last_modified", 1700000123);
    record.SetInt64("date_added", 1690000000);
    record.SetInt("archive", 1);
    record.SetInt("fc_type", 5);
    SyncFolder archive(context_);
    ASSERT_TRUE(archive.LoadFromDict(record));
    // The values are checked on a second folder loaded from the first one's saved record, so each
    // has passed through a load, a save and another load.
    SyncFolder again(context_);
    ASSERT_TRUE(again.LoadFromDict(Saved(archive)));
    EXPECT_EQ(again.GetPrettyPath(), "~/Shared");
    EXPECT_EQ(again.GetLastModified(), 1700000123);
    EXPECT_EQ(again.GetDateAdded(), 1690000000);
    EXPECT_TRUE(again.IsArchive());
    EXPECT_EQ(again.GetFilesControllerType(), 5);

    // Both types are saved as service_folder 1, where the bare folder above, whose type was not
    // set, saved 0.
    for (int32_t type : {1, 3}) {
        again.SetFolderType(type);
        EXPECT_EQ(Saved(again).GetInt64("service_folder", -1), 1) << type;
    }
}

TEST_F(SyncFolderModesTest, SelectiveSyncIsRefusedForArchivesAndNestedFoldersAndDoneOnceSet) {
    // Counts the callbacks of both folders in this test, so the expected numbers run on: 1 after
    // the archive, then 2, 3 and 4.
    int done = 0;
    auto count_done = [&done] { ++done; };

    BencodedDict record = RecordAt(dir_, 'c');
    record.SetInt("archive", 1);
    SyncFolder archive(context_);
    ASSERT_TRUE(archive.LoadFromDict(record));
    // Only the difference from this starting count matters in the checks below.
    const uint64_t events = context_->stat->GetEventsSent();
    EXPECT_EQ(archive.SetSelectiveSync(true, 0, count_done), SE_OPERATION_DENIED);
    EXPECT_FALSE(archive.IsSelectiveSync());
    EXPECT_EQ(done, 0);
    // Switching off is no switch there: it is off already.
    EXPECT_EQ(archive.SetSelectiveSync(false, 0, count_done), SE_NO_ERROR);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(context_->stat->GetEventsSent(), events);

    // A folder without a controller takes the mode at once.
    int32_t nested = SE_SM_FOLDER_INSIDE_SYNC_FOLDER;
    std::string asked;
    // The hook reads nested by reference, so assigning to that variable later changes the answer
    // for a folder that already exists. Its return value is what the refused switch hands back.
    context_->check_new_folder = [&](const std::string& path, const BaseTransfer*, int32_t) {
        asked = path;
        return nested;
    };
    SyncFolder folder(context_);
    EXPECT_EQ(folder.SetSelectiveSync(true, 1, count_done), SE_SM_FOLDER_INSIDE_SYNC_FOLDER);
    EXPECT_FALSE(folder.IsSelectiveSync());
    EXPECT_EQ(done, 1);
    nested = SE_NO_ERROR;
    EXPECT_EQ(folder.SetSelectiveSync(true, 1, count_done), SE_NO_ERROR);
    EXPECT_TRUE(folder.IsSelectiveSync());
    EXPECT_EQ(done, 2);
    // One event for two calls so far: the refused attempt sent none.
    EXPECT_EQ(context_->stat->GetEventsSent(), events + 1);
    // The same mode again: done, without a statistics event.
    EXPECT_EQ(folder.SetSelectiveSync(true, 1, count_done), SE_NO_ERROR);
    EXPECT_EQ(done, 3);
    EXPECT_EQ(context_->stat->GetEventsSent(), events + 1);
    // The hook would overwrite this text. Finding it unchanged shows that switching off does not
    // ask about nesting.
    asked = "not asked";
    EXPECT_EQ(folder.SetSelectiveSync(false, 1, count_done), SE_NO_ERROR);
    EXPECT_EQ(asked, "not asked");
    EXPECT_FALSE(folder.IsSelectiveSync());
    EXPECT_EQ(done, 4);
    EXPECT_EQ(context_->stat->GetEventsSent(), events + 2);
}

TEST_F(SyncFolderModesTest, ChangesKeepTheLatestTimeAndALocalFileTooFarAheadIsReported) {
    SyncFolder folder(context_);
    ASSERT_TRUE(folder.LoadFromDict(RecordAt(dir_, 'd')));
    Heard heard;
    folder.AddListener(CoreListenerEntry(&heard, "heard"));
    const int64_t now = GetCachedWallSeconds();
    const int64_t allowed = context_->general_settings->sync_max_time_diff.load();
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(SyncFolderModesSecretOf('d'));
    ASSERT_NE(key, nullptr);
    enum Via { kLocal, kStoredByTransfer, kRemote };
    // Each case goes in by one of three ways. With a limit of L seconds, a time of now + L still
    // passes and now + L + 1 is reported, unless the entry came from a remote peer.
    struct Case {
        const char* name;
        int64_t mtime_ahead;
        Via via;
        bool reported;
    } cases[] = {
        {"in-time.txt", 0, kLocal, false},
        {"at-the-limit.txt", allowed, kLocal, false},
        {"past-the-limit.txt", allowed + 1, kLocal, true},
        {"stored-past-the-limit.txt", allowed + 1, kStoredByTransfer, true},
        {"remote-past-the-limit.txt", allowed + 1, kRemote, false},
    };
    int64_t latest = folder.GetLastModified();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncFileEntry entry(*key, PathVector(c.name, '/'), dir_, kEntryFile);
        // Two different times are set here: the file's modification time is what is held against
        // the limit, while the time of the change is what moves the folder's latest time.
        entry.SetMTime(now + c.mtime_ahead);
        // Each entry is 10 seconds later than the one before, so every case has to move the latest
        // time, the reported ones too.
        entry.SetTime(latest + 10);
        latest += 10;
        switch (c.via) {
            case kLocal:
                folder.OnEntryAdded(&entry);
                break;
            case kStoredByTransfer:
                folder.OnLocalFileUpdated(&entry);
                break;
            case kRemote:
                folder.OnRemoteEntryAdded(&entry);
                break;
        }
        EXPECT_EQ(folder.GetLastModified(), latest);
        // The list grows over all cases, but the names differ, so a last element with this name
        // can only come from this round.
        const bool heard_it = !heard.invalid_times.empty() && heard.invalid_times.back() == c.name;
        EXPECT_EQ(heard_it, c.reported);
    }
    // The total catches a report given twice, which a look at the last element alone would miss.
    EXPECT_EQ(heard.invalid_times.size(), 2u);
    // An older change leaves the latest time as it is.
    SyncFileEntry old(*key, PathVector("old.txt", '/'), dir_, kEntryFile);
    old.SetTime(latest - 1000);
    folder.OnEntryRemoved(&old);
    EXPECT_EQ(folder.GetLastModified(), latest);

    folder.OnInvalidatedCountChanged(3);
    // The listener is called once for the change, not once for each of the 3 files.
    EXPECT_EQ(heard.invalidated_counts, 1);
    // The listener is declared after the folder and so is destroyed first; it has to be off the
    // list by then.
    folder.RemoveListener(&heard);
}

TEST_F(SyncFolderModesTest, AFileChangedByAPeerIsHeardAndKeptInTheHistory) {
    SyncLogController::Options options;
    options.path = dir_ + "/history.dat";
    auto history = std::make_shared<SyncLogController>(context_->settings, options);
    history->Start();
    context_->history = history;
    SyncFolder folder(context_);
    ASSERT_TRUE(folder.LoadFromDict(RecordAt(dir_, 'f')));
    Heard heard;
    folder.AddListener(CoreListenerEntry(&heard, "heard"));
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(SyncFolderModesSecretOf('f'));
    ASSERT_NE(key, nullptr);
    // Counted after the load, so that only the two updates below can make a difference.
    const size_t before = history->GetEventCount();
    SyncFileEntry file(*key, PathVector("notes.txt", '/'), dir_, kEntryFile);
    folder.OnRemoteEntryUpdated(&file);
    SyncFileEntry directory(*key, PathVector("photos", '/'), dir_, kEntryFolder);
    // A directory goes the same way as the file but adds neither a listener call nor a history
    // event, which is why both checks below expect just one.
    folder.OnRemoteEntryUpdated(&directory);
    EXPECT_EQ(heard.remote_changes, std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(history->GetEventCount(), before + 1);
    folder.RemoveListener(&heard);
}

TEST_F(SyncFolderModesTest, TheStatusTextShowsTheErrorOrTheSizeOnDiskAndTheArchiveLiesInThePrefs) {
    SyncFolder folder(context_);
    ASSERT_TRUE(folder.LoadFromDict(RecordAt(dir_, 'e')));
    BencodedDict sizes;
    sizes.SetInt64("payloadSizeOnDisk_size", 123456);
    sizes.SetInt64("payloadSizeOnDisk_files", 7);
    folder.GetSizeStats().Load(sizes);
    EXPECT_EQ(folder.GetStatusMessage(), "123456 in 7 files");
    folder.GetFolderState().AddError(
        std::make_shared<TransferCriticalError>(5, SE_FS_NO_PERMISSIONS, ""));
    EXPECT_EQ(folder.GetStatusMessage(), SyncErrorToText(SE_FS_NO_PERMISSIONS));

    EXPECT_EQ(folder.GetArchivePath(), dir_ + "/.sync/Archive");
    // Both start at 1, so the zeros below prove that the call wrote them.
    uint32_t files = 1;
    uint64_t bytes = 1;
    folder.GetArchiveInfo(&files, &bytes);
    EXPECT_EQ(files, 0u);
    EXPECT_EQ(bytes, 0u);
}

}  // namespace
