// A folder's setup on its own, with a fake folder and store: the settings a
// store's capabilities turn off and the account a cloud folder keeps; the
// root's identifier and drive read at start, and a root that moved or
// cannot be read; the root access-list file, made for its owner alone and
// never through a link; and a preferences folder chosen only once the
// folder has a root.
#include "sync/fs/folder_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "sync/fs/fs_bridge.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "tests/support/temp_folder.h"

namespace {

struct LogKey : StringSerializable {
    std::string ToTString() const override { return "setup"; }
};

// A store whose capabilities the test chooses.
struct FakeStore : FSBridgeImplBase {
    // The defaults describe a plain local disk, and the local test uses them unchanged. The other
    // tests flip only what they are about.
    bool cloud = false;
    bool acl = true;
    bool file_times = true;
    bool xattrs = true;
    bool symlinks = true;
    bool parts = false;
    bool preallocate = false;

    bool IsCloud() const override { return cloud; }
    bool IgnoresPathConflicts() const override { return false; }
    bool SupportsSymlinks() const override { return symlinks; }
    bool SupportsAcl() const override { return acl; }
    bool SupportsExtendedAttributes() const override { return xattrs; }
    bool UploadsInParts() const override { return parts; }
    bool RequiresPreallocation() const override { return preallocate; }
    bool SupportsFileTimes() const override { return file_times; }
    char GetPathSeparator() const override { return '/'; }
    int64_t GetMaxPathLength() const override { return 4096; }
    int64_t GetMaxNameLength() const override { return 255; }
    std::string SanitizeFileName(const std::string& name) const override { return name; }
};

struct FolderSetupFakeFolder : FolderSetup::Host {
    LogKey key_text;
    // Asked for at each call, so a test may change it after the setup object was built: to a
    // store's path, or to nothing for a folder without a root.
    std::string root;
    // Borrowed from the fixture, whose store_ is declared before setup_ and so outlives it.
    const FSBridgeImplBase* bridge = nullptr;
    bool initialized = false;

    const StringSerializable& GetLogKey() const override { return key_text; }
    std::string GetRootPath() const override { return root; }
    const FSBridgeImplBase* GetBridge() const override { return bridge; }
    bool IsInitialized() const override { return initialized; }
};

class FolderSetupTest : public TempFolderTest {
protected:
    // The base class goes first because it provides dir_. The settings get their definitions
    // before FolderSetup is given them, and the root is a real directory since ReadRoot looks at
    // the disk.
    void SetUp() override {
        TempFolderTest::SetUp();
        settings_ = std::make_shared<TransferSettings>();
        TransferSettings::InitDefinitions(settings_);
        root_ = dir_ + "/folder";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        auto host = std::make_unique<FolderSetupFakeFolder>();
        folder_ = host.get();
        folder_->root = root_;
        folder_->bridge = &store_;
        setup_ = std::make_unique<FolderSetup>(std::move(host), settings_);
    }

    bool Setting(TransferSettingId id) const { return settings_->Get<bool>(id); }

    std::shared_ptr<TransferSettings> settings_;
    std::string root_;
    FakeStore store_;
    FolderSetupFakeFolder* folder_ = nullptr;
    std::unique_ptr<FolderSetup> setup_;
};

TEST_F(FolderSetupTest, AStoreTurnsOffWhatItCannotHonourAndACloudOneKeepsItsAccount) {
    store_.cloud = true;
    store_.acl = false;
    store_.file_times = false;
    store_.xattrs = false;
    store_.symlinks = false;
    store_.parts = true;
    store_.preallocate = true;
    folder_->root = "cloud:/s3/acct/bucket/photos";
    setup_->ApplyStoreCapabilities();
    // Needs both access lists and file times to be missing. The local test shows that access lists
    // alone keep it on.
    EXPECT_FALSE(Setting(TS_fs_write_file_attributes));
    EXPECT_FALSE(Setting(TS_seed_partially_completed_files));
    EXPECT_FALSE(Setting(TS_sync_extended_attributes));
    EXPECT_FALSE(Setting(TS_fs_symlinks_supported));
    EXPECT_TRUE(Setting(TS_fs_prefer_sequential_indexing)) << "parts are read in order";
    EXPECT_TRUE(Setting(TS_preallocate));
    EXPECT_TRUE(Setting(TS_prefer_net_over_disk_operations));
    // Follows from the store being a cloud one, not from a capability: the test of an unreadable
    // root sets only that and gets the same result.
    EXPECT_FALSE(Setting(TS_enable_file_system_notifications));
    EXPECT_EQ(setup_->GetCloudAccount(), "cloud://s3/acct/bucket");
}

TEST_F(FolderSetupTest, ALocalDiskKeepsItsSettingsAndNoAccount) {
    setup_->ApplyStoreCapabilities();
    // Each check here is the reverse of the one in the cloud test, so a setting that ignored the
    // store would fail in one of the two.
    EXPECT_TRUE(Setting(TS_fs_write_file_attributes));
    EXPECT_TRUE(Setting(TS_seed_partially_completed_files));
    EXPECT_TRUE(Setting(TS_sync_extended_attributes));
    EXPECT_TRUE(Setting(TS_fs_symlinks_supported));
    EXPECT_FALSE(Setting(TS_fs_prefer_sequential_indexing));
    EXPECT_FALSE(Setting(TS_preallocate));
    EXPECT_FALSE(Setting(TS_prefer_net_over_disk_operations));
    EXPECT_TRUE(Setting(TS_enable_file_system_notifications));
    EXPECT_EQ(setup_->GetCloudAccount(), "");

    // Access lists alone are enough to keep writing attributes.
    store_.file_times = false;
    setup_->ApplyStoreCapabilities();
    EXPECT_TRUE(Setting(TS_fs_write_file_attributes));
}

TEST_F(FolderSetupTest, TheRootIsReadAtStartAndAMovedRootIsTold) {
    struct stat status {};
    ASSERT_EQ(stat(root_.c_str(), &status), 0);
    const SyncFileInfo::FileID actual = SyncFileInfo::Create(root_).GetFileID();
    ASSERT_TRUE(actual.IsValid());

    // False means that the root is still the recorded one. The identifier and the device are kept
    // in either case for the getters below.
    EXPECT_FALSE(setup_->ReadRoot(root_, actual));
    EXPECT_EQ(setup_->GetRootFileID(), actual);
    EXPECT_EQ(setup_->GetRootDeviceId(), static_cast<uint64_t>(status.st_dev));

    // Differs from the real identifier by one in its low half, enough to count as another folder.
    const SyncFileInfo::FileID other(actual.id_high, actual.id_low + 1);
    // True tells the caller that the root moved. What is kept is the identifier found on disk, not
    // the recorded one passed in.
    EXPECT_TRUE(setup_->ReadRoot(root_, other));
    EXPECT_EQ(setup_->GetRootFileID(), actual);

    // A first start records nothing: the root read now is another one.
    EXPECT_TRUE(setup_->ReadRoot(root_, SyncFileInfo::FileID()));
}

TEST_F(FolderSetupTest, ARootThatCannotBeReadKeepsTheRecordedIdentifier) {
    const SyncFileInfo::FileID recorded(7, 9);
    // This path was never created. The answer is false because an unreadable root does not prove a
    // move; the recorded identifier is kept, and the device stays 0.
    EXPECT_FALSE(setup_->ReadRoot(dir_ + "/gone", recorded));
    EXPECT_EQ(setup_->GetRootFileID(), recorded);
    EXPECT_EQ(setup_->GetRootDeviceId(), 0u);

    // A store is never read as a disk; its capabilities apply all the same.
    store_.cloud = true;
    folder_->root = "cloud:/s3/acct/bucket";
    EXPECT_FALSE(setup_->ReadRoot(folder_->root, recorded));
    EXPECT_EQ(setup_->GetRootFileID(), recorded);
    // ApplyStoreCapabilities is not called in this test, so the change has to come from ReadRoot
    // itself.
    EXPECT_FALSE(Setting(TS_enable_file_system_notifications));
}

TEST_F(FolderSetupTest, TheRootAclFileIsItsOwnersAloneAndNeverWrittenThroughALink) {
    const std::string prefs = root_ + "/.sync";
    ASSERT_EQ(mkdir(prefs.c_str(), 0755), 0);
    const std::string path = prefs + "/root_acl_entry";
    Put(path, "left from before");
    // Wider than allowed, on a file that already exists. A mode given to open() counts only for a
    // new file, so reusing this one would leave it at 0644 unless its mode is set as well.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    // With no mask, the 0600 expected below has to come from CreateRootAclFile. Under a mask of
    // 077 even a file made with 0666 would end up as 0600 and the test would prove nothing. The
    // mask belongs to the whole process, so it is put back right after the call, before any check
    // can leave the test.
    const mode_t saved_mask = umask(0);
    setup_->CreateRootAclFile(prefs);
    umask(saved_mask);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0) << "emptied";
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A link planted in its place is left alone, and so is what it names.
    ASSERT_EQ(unlink(path.c_str()), 0);
    const std::string target = dir_ + "/elsewhere";
    Put(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    setup_->CreateRootAclFile(prefs);
    // Reads the file the link names: had the call followed the link, its emptying would have
    // removed "keep".
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

    // A store keeps no access lists.
    ASSERT_EQ(unlink(path.c_str()), 0);
    store_.cloud = true;
    setup_->CreateRootAclFile(prefs);
    // The link was removed just before, so the name can exist now only if the call made it.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(FolderSetupTest, APrefsFolderIsChosenOnlyOnceTheFolderHasARoot) {
    // Three names are in play: this one in the settings, ".sync.saved" in the saved state, and the
    // default ".sync". Each check below can thus tell where its answer came from.
    ASSERT_TRUE(settings_->Set<std::string>(TS_transfer_job_prefs_folder_name, ".sync.own"));
    folder_->root.clear();
    BencodedDict state;
    state.SetText("prefs_folder_name", ".sync.saved");
    setup_->ChoosePrefsFolder(state);
    // Without a root the saved name is not taken up: the getter gives the default and the setting
    // keeps its own value.
    EXPECT_EQ(setup_->GetPrefsFolderName(), ".sync");
    EXPECT_EQ(settings_->Get<std::string>(TS_transfer_job_prefs_folder_name), ".sync.own");

    // The same state again, now with a root: the saved name wins over the setting and is also
    // written into it, so both agree afterwards.
    folder_->root = root_;
    setup_->ChoosePrefsFolder(state);
    EXPECT_EQ(setup_->GetPrefsFolderName(), ".sync.saved");
    EXPECT_EQ(settings_->Get<std::string>(TS_transfer_job_prefs_folder_name), ".sync.saved");
}

}  // namespace
