/*
 * Checks the marker file that ties a sync folder on disk to its share. Setting up or loading a
 * folder writes the marker, or compares an existing one with the expected id, and later checks
 * read it again to notice that it was deleted, replaced or cannot be read. Problems are reported
 * to an error handler, here a fake that records them, and the first one stays current until a
 * check succeeds. Settings and the cached clock decide how often a check really reads the file.
 */
#include "sync/fs/sync_mutex_file.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"
#include "tests/support/temp_folder.h"

namespace sync_mutex_file_test {
namespace {

// The folder state's side: the errors it holds, in the order they came.
class FolderErrors final : public ErrorHandler {
public:
    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        auto* record = dynamic_cast<TransferError*>(error.get());
        // A failed assertion returns from this function at once, so the null record is not used
        // below.
        ASSERT_NE(record, nullptr);
        added.push_back(record->GetCode());
        texts.push_back(record->GetDescription());
    }
    void RemoveError(ErrorScope, SYNC_ERROR) override {}
    // Only removals by scope are recorded, because that is how a successful check clears what was
    // reported.
    void RemoveErrors(ErrorScope scope) override { removed.push_back(scope); }

    std::vector<SYNC_ERROR> added;
    std::vector<std::string> texts;
    std::vector<ErrorScope> removed;
};

ByteVector Bytes(const std::string& text) {
    return ByteVector(text.begin(), text.end());
}

const std::string kShareId = "0123456789abcdefghij";  // 20 bytes, like a real share id
const std::string kOtherShareId = "ABCDEFGHIJ0123456789";

class SyncMutexFileTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // The definitions must be in place before a mutex is created, since it takes its check
        // interval and folder name from these settings.
        TransferSettings::InitDefinitions(settings_);
        std::filesystem::create_directory(dir_ + "/.sync");
        marker_ = dir_ + "/.sync/ID";
        saved_steady_ = GetCachedSteadySeconds();
    }
    void TearDown() override {
        SetCachedSteadySeconds(saved_steady_);
        TempFolderTest::TearDown();
    }

    // A folder set up afresh with its marker written.
    std::unique_ptr<SyncMutexFile> Fresh(uint64_t folder_number = 0) {
        auto mutex = std::make_unique<SyncMutexFile>(settings_);
        mutex->Init(dir_, Bytes(kShareId), folder_number, false, errors_, true);
        return mutex;
    }

    BencodedDict Saved(const SyncMutexFile& mutex) {
        SyncSerializer out;
        // Save writes only its own keys, so the dictionary around them has to be opened and closed
        // here before the bytes can be parsed.
        out.AppendToken(SyncSerializer::DictBegin);
        mutex.Save(&out);
        out.AppendToken(SyncSerializer::DictEnd);
        ByteVector bytes;
        out.CopyTo(&bytes);
        return BencodedDict(bytes);
    }

    // Being the first member, the lock is taken before the others are built and released after
    // they are gone.
    CoreLock core_lock_;  // reports reach the folder at once
    std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>();
    std::shared_ptr<FolderErrors> errors_ = std::make_shared<FolderErrors>();
    std::string marker_;
    int64_t saved_steady_ = 0;
};

TEST_F(SyncMutexFileTest, TheMarkerHoldsTheShareIdAndANonZeroFolderNumber) {
    struct Case {
        uint64_t folder_number;
        std::string expected;
    };
    const Case cases[] = {
        {0, kShareId},
        {0x0102030405060708ULL, kShareId + std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)},
    };
    for (const Case& c : cases) {
        // The second case expects a different marker. Left in place, the 20 bytes of the first
        // would count as foreign and would not be rewritten. A folder number of 0 adds nothing,
        // while any other adds 8 bytes, lowest first, for 28 in total.
        std::filesystem::remove(marker_);
        std::unique_ptr<SyncMutexFile> mutex = Fresh(c.folder_number);
        EXPECT_TRUE(mutex->IsInitialized());
        EXPECT_EQ(mutex->GetMarkerPath(), marker_);
        EXPECT_EQ(Get(marker_), c.expected);
        EXPECT_TRUE(mutex->Check(true));
        EXPECT_EQ(mutex->ErGetError(), SE_NO_ERROR);
    }
    EXPECT_TRUE(errors_->added.empty());
}

TEST_F(SyncMutexFileTest, AForeignMarkerIsReportedUntilTheRightIdIsBack) {
    std::unique_ptr<SyncMutexFile> mutex = Fresh();
    Put(marker_, kOtherShareId);
    // Passing true makes the check read the file at once, whatever the interval; the clock does
    // not move in this test.
    EXPECT_FALSE(mutex->Check(true));
    EXPECT_EQ(mutex->ErGetError(), SE_SYNC_ID_CORRUPTED);
    EXPECT_FALSE(mutex->Check(true));  // the same error is not added twice
    ASSERT_EQ(errors_->added, std::vector<SYNC_ERROR>{SE_SYNC_ID_CORRUPTED});

    // The first error stays while another appears.
    std::filesystem::remove(marker_);
    // On its own a missing marker gives SE_SYNC_ID_DELETED, but the earlier error has not been
    // cleared and keeps its place.
    EXPECT_FALSE(mutex->Check(true));
    EXPECT_EQ(mutex->ErGetError(), SE_SYNC_ID_CORRUPTED);

    Put(marker_, kShareId);
    // Counted just before the check, so removals made during set-up do not matter.
    const size_t removals = errors_->removed.size();
    EXPECT_TRUE(mutex->Check(true));
    EXPECT_EQ(mutex->ErGetError(), SE_NO_ERROR);
    ASSERT_EQ(errors_->removed.size(), removals + 1);
    EXPECT_EQ(errors_->removed.back(), 5);
}

TEST_F(SyncMutexFileTest, DeletedMarkerGoneFolderAndUnreadableMarkerEachHaveTheirCode) {
    struct Case {
        const char* what;
        void (*damage)(const std::string& folder, const std::string& marker);
        SYNC_ERROR expected;
    };
    const Case cases[] = {
        {"deleted marker",
         [](const std::string&, const std::string& marker) { std::filesystem::remove(marker); },
         SE_SYNC_ID_DELETED},
        {"folder gone",
         [](const std::string& folder, const std::string&) { std::filesystem::remove_all(folder); },
         SE_FS_NO_FOLDER},
        // A marker that cannot be read is no proof of another folder.
        {"unreadable marker",
         [](const std::string&, const std::string& marker) {
             std::filesystem::remove(marker);
             // A directory in the marker's place cannot be read as a file even by root, whereas
             // taking away permissions would not stop root.
             std::filesystem::create_directory(marker);
         },
         SE_SYNC_ID_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        // An earlier case may have removed the whole folder, so it is rebuilt, and each case gets
        // its own error list and mutex.
        std::filesystem::create_directories(dir_ + "/.sync");
        std::filesystem::remove_all(marker_);
        auto errors = std::make_shared<FolderErrors>();
        SyncMutexFile mutex(settings_);
        mutex.Init(dir_, Bytes(kShareId), 0, false, errors, true);
        // The marker is good before the damage, so the code found afterwards can only come from
        // it.
        ASSERT_TRUE(mutex.Check(true)) << c.what;
        c.damage(dir_, marker_);
        EXPECT_FALSE(mutex.Check(true)) << c.what;
        EXPECT_EQ(mutex.ErGetError(), c.expected) << c.what;
        EXPECT_EQ(errors->added, std::vector<SYNC_ERROR>{c.expected}) << c.what;
    }
    std::filesystem::create_directories(dir_);
}

TEST_F(SyncMutexFileTest, ACheckWithinTheIntervalReadsNothing) {
    SetCachedSteadySeconds(100000);
    std::unique_ptr<SyncMutexFile> mutex = Fresh();
    ASSERT_TRUE(mutex->Check(true));
    Put(marker_, kOtherShareId);

    // Exactly 15 seconds after the last read still falls within the interval, so the foreign
    // marker goes unnoticed. At 100016 the file is read and the error appears.
    SetCachedSteadySeconds(100015);  // the default interval: 15 seconds
    EXPECT_TRUE(mutex->Check(false));
    EXPECT_EQ(mutex->ErGetError(), SE_NO_ERROR);

    SetCachedSteadySeconds(100016);
    EXPECT_FALSE(mutex->Check(false));
    EXPECT_EQ(mutex->ErGetError(), SE_SYNC_ID_CORRUPTED);

    // Within the interval the current error answers, even once the file is
    // right again.
    Put(marker_, kShareId);
    SetCachedSteadySeconds(100020);
    EXPECT_FALSE(mutex->Check(false));
    // The interval is looked up at each check, so the change works on an existing mutex: 4 seconds
    // have passed since the read at 100016, which is more than 2, and the corrected file is read.
    settings_->Set<int>(TS_mutex_file_check_interval, 2);
    EXPECT_TRUE(mutex->Check(false));
}

TEST_F(SyncMutexFileTest, AForeignMarkerIsRewrittenOnlyWhenForced) {
    Put(marker_, kOtherShareId);
    SyncMutexFile mutex(settings_);
    // Without force, set-up leaves a marker with another id alone, since the folder may belong to
    // another share. The mutex stays uninitialized until Write is told to overwrite.
    mutex.Init(dir_, Bytes(kShareId), 0, false, errors_, true);
    EXPECT_FALSE(mutex.IsInitialized());
    EXPECT_EQ(Get(marker_), kOtherShareId);
    // The ownership refusal is behind the first error found.
    EXPECT_EQ(errors_->added, std::vector<SYNC_ERROR>{SE_SYNC_ID_CORRUPTED});
    EXPECT_FALSE(mutex.Write(false));
    EXPECT_EQ(Get(marker_), kOtherShareId);

    EXPECT_TRUE(mutex.Write(true));
    EXPECT_EQ(Get(marker_), kShareId);
    EXPECT_TRUE(mutex.Check(true));
    EXPECT_EQ(mutex.ErGetError(), SE_NO_ERROR);
}

TEST_F(SyncMutexFileTest, AMarkerLongerThanBeforeIsTruncatedWhenWritten) {
    Put(marker_, kShareId + "trailing bytes of an older marker");
    SyncMutexFile mutex(settings_);
    // The true after the folder number forces the write. The old marker is longer than the 20
    // bytes of the new one, so without truncation its tail would remain and the id would not
    // match.
    mutex.Init(dir_, Bytes(kShareId), 0, true, errors_, true);
    EXPECT_EQ(Get(marker_), kShareId);
}

TEST_F(SyncMutexFileTest, LoadingMakesTheIdAsSetUpMadeIt) {
    const uint64_t folder_number = 42;
    std::unique_ptr<SyncMutexFile> first = Fresh(folder_number);
    BencodedDict state = Saved(*first);
    EXPECT_EQ(state.GetInt("mutex_file_initialized"), 1);
    EXPECT_EQ(state.GetByteVector("mutex_id"),
              SyncMutexFile::MakeId(Bytes(kShareId), folder_number));

    // A state saved without the id still verifies the marker set-up wrote.
    state.Erase("mutex_id");
    // The marker on disk is still the 28 bytes written above. Loading succeeds only if the id
    // built from the share id and 42 is the same, byte for byte.
    SyncMutexFile loaded(settings_);
    loaded.Load(dir_, Bytes(kShareId), folder_number, &state, errors_);
    EXPECT_TRUE(loaded.IsInitialized());
    EXPECT_EQ(loaded.ErGetError(), SE_NO_ERROR);
    EXPECT_TRUE(errors_->added.empty());

    // A saved id wins over the one made from the folder.
    Put(marker_, kOtherShareId);
    // This state carries an id that differs from the share id passed to Load. The marker agrees
    // with the saved one, so an id made from the folder would be reported as corrupted.
    BencodedDict other;
    other.SetInt("mutex_file_initialized", 1);
    other.SetString("mutex_id", kOtherShareId.data(), kOtherShareId.size());
    SyncMutexFile from_saved(settings_);
    from_saved.Load(dir_, Bytes(kShareId), folder_number, &other, errors_);
    EXPECT_EQ(from_saved.GetId(), Bytes(kOtherShareId));
    EXPECT_EQ(from_saved.ErGetError(), SE_NO_ERROR);
}

TEST_F(SyncMutexFileTest, LoadingAFolderNeverInitializedWritesItsMarker) {
    SyncMutexFile mutex(settings_);
    // With no saved state the folder counts as never initialized, so loading does what a first
    // set-up does.
    mutex.Load(dir_, Bytes(kShareId), 0, nullptr, errors_);
    EXPECT_TRUE(mutex.IsInitialized());
    EXPECT_EQ(Get(marker_), kShareId);
    // The keys are in sorted order, as bencoding requires, with their lengths in front. The id is
    // 20 bytes because the folder number is 0.
    EXPECT_EQ(Saved(mutex).SerializeToString(),
              "d22:mutex_file_initializedi1e8:mutex_id20:" + kShareId + "e");
}

// A full disk when the marker is first written leaves no short marker
// behind: that would read as broken at every later check, and a broken
// marker is never rewritten. The next set-up, with room again, writes it.
TEST_F(SyncMutexFileTest, AMarkerThatCouldNotBeWrittenIsWrittenAtTheNextSetUp) {
    const std::string volume = dir_ + "/volume";
    ASSERT_TRUE(std::filesystem::create_directory(volume));
    // Mounting needs privileges that a test run may lack, so the test is skipped instead of
    // failed.
    if (mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << strerror(errno);
    // The destructor unmounts on every way out, including a failed assertion, and before TearDown
    // handles the folder. Detaching works even if something on the volume is still open.
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{volume};
    // The preferences folder is made while there is still room, so that the marker is the thing
    // that fails.
    ASSERT_TRUE(std::filesystem::create_directory(volume + "/.sync"));
    const std::string filler = volume + "/filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        // Flushing after each block makes a full disk show at once as a failed stream, which ends
        // the loop. Leaving the block closes the file.
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }
    SyncMutexFile mutex(settings_);
    mutex.Init(volume, Bytes(kShareId), 0, false, errors_, true);
    EXPECT_FALSE(mutex.IsInitialized());
    EXPECT_EQ(mutex.ErGetError(), SE_SYNC_ID_ACCESS_DENIED);
    EXPECT_FALSE(std::filesystem::exists(volume + "/.sync/ID"));

    std::filesystem::remove(filler);
    SyncMutexFile again(settings_);
    // The state of the failed set-up is carried over as a restart would do, and it must not claim
    // that the marker was written.
    BencodedDict state = Saved(mutex);
    again.Load(volume, Bytes(kShareId), 0, &state, errors_);
    EXPECT_TRUE(again.IsInitialized());
    EXPECT_EQ(again.ErGetError(), SE_NO_ERROR);
    EXPECT_EQ(Get(volume + "/.sync/ID"), kShareId);
    EXPECT_TRUE(again.Check(true));
}

TEST_F(SyncMutexFileTest, NothingHappensBeforeSetUp) {
    SyncMutexFile mutex(settings_);
    // Before set-up there is no folder to judge, so checks and writes report success and touch
    // nothing. Saving adds no keys, which leaves the empty dictionary de.
    EXPECT_TRUE(mutex.Check(true));
    EXPECT_TRUE(mutex.Write(true));
    EXPECT_TRUE(mutex.IsDriveAvailable());
    mutex.Delete();
    EXPECT_FALSE(std::filesystem::exists(marker_));
    EXPECT_EQ(Saved(mutex).SerializeToString(), "de");
}

TEST_F(SyncMutexFileTest, TheDriveTestLeavesNothingAndFailsWhereNothingCanBeWritten) {
    std::unique_ptr<SyncMutexFile> mutex = Fresh();
    EXPECT_TRUE(mutex->IsDriveAvailable());
    // The one entry left is the marker; a file used to try out writing must be gone again.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/.sync"),
                            std::filesystem::directory_iterator()),
              1);

    std::filesystem::remove_all(dir_ + "/.sync");
    // The sync folder itself still exists. Losing the preferences folder is enough to fail, with
    // the code for a missing folder.
    EXPECT_FALSE(mutex->IsDriveAvailable());
    EXPECT_EQ(mutex->ErGetError(), SE_FS_NO_FOLDER);
}

TEST_F(SyncMutexFileTest, DeleteRemovesTheMarker) {
    std::unique_ptr<SyncMutexFile> mutex = Fresh();
    ASSERT_TRUE(std::filesystem::exists(marker_));
    mutex->Delete();
    EXPECT_FALSE(std::filesystem::exists(marker_));
}

TEST_F(SyncMutexFileTest, AConfiguredPreferencesFolderIsUsedButNeverLeadsOutside) {
    // The name is set before the mutex is set up, because that is when the marker is written.
    settings_->Set<std::string>(TS_transfer_job_prefs_folder_name, ".prefs");
    std::filesystem::create_directory(dir_ + "/.prefs");
    std::unique_ptr<SyncMutexFile> mutex = Fresh();
    EXPECT_EQ(Get(dir_ + "/.prefs/ID"), kShareId);

    settings_->Set<std::string>(TS_transfer_job_prefs_folder_name, "../outside");
    SyncMutexFile climbing(settings_);
    // A name that climbs out of the sync folder is not used, and the marker path falls back to the
    // default .sync folder.
    climbing.Init(dir_, Bytes(kShareId), 0, false, errors_, false);
    EXPECT_EQ(climbing.GetMarkerPath(), marker_);
}

TEST_F(SyncMutexFileTest, AnObjectStoreKeepsNoMarkerAndReportsItsPath) {
    SyncMutexFile mutex(settings_);
    // No store is registered here: the path cannot be queried.
    mutex.Init("cloud:/s3/account/bucket", Bytes(kShareId), 0, false, errors_, true);
    EXPECT_FALSE(mutex.IsInitialized());
    EXPECT_EQ(mutex.ErGetError(), SE_FS_NOT_MOUNTED_FOLDER);
    ASSERT_EQ(errors_->texts.size(), 1u);
    EXPECT_EQ(errors_->texts[0], "failed to query folder path, error " + std::to_string(ENOTSUP));
    // The drive test does not repeat the failure: it needs a marker folder to write in, and an
    // object store keeps none.
    EXPECT_TRUE(mutex.IsDriveAvailable());
}

}  // namespace
}  // namespace sync_mutex_file_test
