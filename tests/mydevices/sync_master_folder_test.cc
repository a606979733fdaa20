// The device folder is one of the application's service folders: it takes
// the service folders' fixed settings and says what it is in its record. It
// writes this device's record, and merges what other devices wrote, skipping
// damaged records one by one.
#include "sync/mydevices/sync_master_folder.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/folder_status/folder_state.h"
#include "sync/keys/access_request.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/md_files.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/log_lines.h"
#include "tests/keys/test_identities.h"
#include "tests/mocks/fake_access_request_host.h"
#include "tests/support/temp_folder.h"
#include "tests/transfer/folder_record_support.h"

namespace {

using SyncMasterFolderTest = TempFolderTest;

TEST_F(SyncMasterFolderTest, TheDeviceFolderIsAServiceFolderOfItsOwnType) {
    SyncMasterFolder folder(std::make_shared<RunContext>());
    EXPECT_TRUE(folder.IsServiceFolder());
    EXPECT_EQ(folder.GetFolderType(), 1);
    ASSERT_EQ(folder.InitFromPath(dir_ + "/devices",
                                  FolderKey::CreateFromSecret(SyncSecret::GenerateA())),
              SE_NO_ERROR);
    // The setting is fixed for this type of folder: it reads as off, and Set answers false instead
    // of taking the new value. The saved record then carries both the type and the service mark,
    // so a reader of the state can tell this folder from a user's folder.
    EXPECT_FALSE(folder.GetSettings()->Get<bool>(TS_lazy_indexing));
    EXPECT_FALSE(folder.GetSettings()->Set<bool>(TS_lazy_indexing, true));
    const BencodedDict saved = transfertest::Saved(folder);
    EXPECT_EQ(saved.GetInt64("folder_type", -1), 1);
    EXPECT_EQ(saved.GetInt64("service_folder", -1), 1);
}

// A device folder made again within the second its predecessor was made in
// (leaving one folder and following a link to another does that) gets a
// directory of its own, never the one the predecessor's last work may still
// reach, nor anything already on disk.
TEST_F(SyncMasterFolderTest, ANewDeviceFolderNeverTakesARetiredOrTakenDirectory) {
    constexpr uint64_t kNow = 1797690164;
    // Builds the path from the class's own prefix and the seconds, so the expected names follow
    // the prefix if it changes. For example kNow + 1 gives the name that comes after the one for
    // kNow.
    const auto name = [&](uint64_t seconds) {
        return dir_ + "/" + SyncMasterFolder::kDirectoryPrefix + std::to_string(seconds);
    };
    struct Case {
        const char* what;
        std::vector<uint64_t> directories;  // on disk beforehand
        std::vector<uint64_t> files;
        int64_t retired;  // -1: none
        uint64_t expected;
    };
    // The search starts at the current second and moves on by one while the name is on disk, as a
    // directory or a file, or is the retired one. Both tests apply at each step: with kNow on disk
    // and kNow + 1 retired the answer is kNow + 2. A directory retired 60 seconds earlier does not
    // collide with the current second and changes nothing.
    const Case cases[] = {
        {"nothing there", {}, {}, -1, kNow},
        {"the retired one is gone from disk", {}, {}, kNow, kNow + 1},
        {"a directory of that name", {kNow}, {}, -1, kNow + 1},
        {"a file of that name", {}, {kNow}, -1, kNow + 1},
        {"taken, then retired", {kNow}, {}, kNow + 1, kNow + 2},
        {"retired long before", {}, {}, kNow - 60, kNow},
    };
    for (const Case& test : cases) {
        // The cases share one temporary folder, so what the previous case put there has to go
        // first, or its names would count as taken in this one.
        ASSERT_TRUE(EmptyFolder(dir_));
        for (uint64_t seconds : test.directories) ASSERT_EQ(mkdir(name(seconds).c_str(), 0700), 0);
        for (uint64_t seconds : test.files) std::ofstream(name(seconds)) << "x";
        const std::string retired =
            test.retired < 0 ? std::string() : name(static_cast<uint64_t>(test.retired));
        EXPECT_EQ(NewDeviceFolderDirectory(dir_, kNow, retired), name(test.expected)) << test.what;
    }
}

}  // namespace

namespace {

// A notification kind of the tests: "event" names the event, "exp" is its
// expiry (0: none) and "ready" 0 makes it refuse to be written.
class TestNotification : public MdEventNotification {
public:
    TestNotification(std::string id, std::string event, bool used = false)
        : id_(std::move(id)), event_(std::move(event)), used_(used) {}
    // Keys that the dictionary lacks read as unused and as expiry 0, which means no expiry, so a
    // file with just the kind, the id and the event still gives a usable notification.
    explicit TestNotification(const BencodedDict& stored)
        : id_(stored.GetText("md_id")),
          event_(stored.GetText("event")),
          used_(stored.GetInt64("md_used", 0) != 0),
          expiry_(stored.GetInt64("exp", 0)) {}

    // Replaces the whole object by one built from the dictionary. This also puts ready back to
    // true, so a test that wants the refusal has to set it after loading.
    int FromDict(const BencodedDict& stored) override {
        *this = TestNotification(stored);
        return 0;
    }
    // Gives kMdNotificationNotReady before touching the dictionary when ready is off. Otherwise
    // each key is erased and then set, since out may already hold entries from the file being
    // updated. The kind "test" written here is what FakeCore::MakeNotification looks for when the
    // file is read back.
    int ToDict(BencodedDict& out) const override {
        if (!ready) return kMdNotificationNotReady;
        out.Erase("md_type");
        out.SetText("md_type", "test");
        // The loop takes its element type from the first pair, which is why that one is spelled
        // out and the second can be plain braces. The pairs hold pointers to the members, so the
        // texts are not copied.
        for (const auto& [key, text] :
             {std::pair<const char*, const std::string*>("md_id", &id_), {"event", &event_}}) {
            out.Erase(key);
            out.SetText(key, text->c_str());
        }
        out.Erase("md_used");
        out.SetInt("md_used", used_ ? 1 : 0);
        out.Erase("exp");
        out.SetInt64("exp", expiry_);
        return 0;
    }
    std::string GetId() const override { return id_; }
    // An expiry of 0 does not run out, and one equal to the current second has not run out yet; it
    // must lie before it. An expiry ten seconds ago is expired.
    bool IsExpired() const override { return expiry_ != 0 && expiry_ < GetCachedWallSeconds(); }
    bool IsUsed() const override { return used_; }
    bool IsPending() const override { return !used_; }
    // Two notifications are the same when their events match, whatever their ids. A notification
    // of another class makes the cast give null and is a different one. The folder relies on this
    // to refuse a second notification of one event and to join two files of one event.
    bool IsSameAs(const MdEventNotification& other) const override {
        const auto* test = dynamic_cast<const TestNotification*>(&other);
        return test != nullptr && test->event_ == event_;
    }
    // Marks the record as changed, so that the next save writes the new state. SetExpiry below
    // does not mark it; a test that changes the expiry writes the record itself.
    void SetUsed() override {
        used_ = true;
        MarkDirty();
    }
    void SetExpiry(int64_t expiry) { expiry_ = expiry; }

    bool ready = true;

private:
    std::string id_;
    std::string event_;
    bool used_ = false;
    int64_t expiry_ = 0;
};

// The core as the device folder sees it, set up by each test.
class FakeCore : public NullDeviceFolderCore {
public:
    // Gives null for a kind other than "test". The device folder then has no object for that file
    // and leaves the file as it is, which the test with unknown.dat depends on.
    std::shared_ptr<MdEventNotification> MakeNotification(const BencodedDict& stored) override {
        if (stored.GetText("md_type") != "test") return nullptr;
        return std::make_shared<TestNotification>(stored);
    }
    bool AcceptsNotification(const MdEventNotification& notification) override {
        return !notification.IsExpired();
    }
    bool IsStateLoaded() const override { return loaded; }
    std::shared_ptr<UserIdentity> GetIdentity() const override { return identity; }
    PeerID GetPeerId() const override { return peer; }
    std::string GetDeviceName() const override { return name; }
    std::string GetStorageFolder() const override { return storage; }
    void SetDeviceName(const std::string& new_name) override { name = new_name; }
    std::vector<MdFolderInfo> GetFolderRecords() const override { return folders; }
    // Looks through the same list that GetFolderRecords gives out. The view may be null when the
    // caller asks just whether the folder exists, and otherwise receives the id alone; its other
    // fields keep what they held.
    bool FindFolder(uint64_t id, DeviceFolderView* view) const override {
        for (const MdFolderInfo& folder : folders) {
            if (folder.GetId() != id) continue;
            if (view != nullptr) view->id = id;
            return true;
        }
        return false;
    }
    void RemoveFoldersOfShare(uint64_t id) override { removed.push_back(id); }
    // The stand-in is the user's folder of the first record.
    bool GetFolderRecord(const BaseTransfer* transfer, MdFolderInfo* record,
                         bool* selective) const override {
        // One object stands for the added folder, so there is one transfer to recognise, and it is
        // tied to the first record. A test that asks through stand_in therefore has to put the
        // folder it means at the front of the list.
        if (transfer != &stand_in || folders.empty()) return false;
        if (record != nullptr) *record = folders[0];
        if (selective != nullptr) *selective = false;
        return true;
    }
    // The parameters are recorded before the refusal is looked at, so added holds attempts, not
    // successes. On success the core also holds the folder from then on, with its id and key but
    // no name, and a later request for the same id finds it. The returned pointer merely tells
    // success from null.
    BaseTransfer* AddFolder(const AddFolderParams& params, SYNC_ERROR* error) override {
        added.push_back(params);
        if (error != nullptr) *error = refuse_add;
        if (refuse_add != SE_NO_ERROR) return nullptr;
        MdFolderInfo held;
        held.SetId(params.folder_id);
        held.SetKey(params.key);
        folders.push_back(held);
        return &stand_in;
    }
    // Counts the calls as well as keeping the identity, because installing the same identity twice
    // would leave the same value behind and could not be seen from identity alone.
    bool SetIdentity(std::shared_ptr<UserIdentity> installed) override {
        identity = std::move(installed);
        ++identities_set;
        return true;
    }
    // Notes the request and runs nothing. A test that wants the reload calls RunReload itself,
    // which lets it look at the state between the posting and the reload.
    bool PostReload(const BaseTransfer* folder) override {
        reloads.push_back(folder);
        return true;
    }
    bool GetDiskFigures(DeviceDiskFigures* figures) const override {
        if (!has_drives) return false;
        *figures = disk;
        return true;
    }
    void GetNetworkInfo(std::string* ip_out, std::string* mac_out) const override {
        *ip_out = ip;
        *mac_out = mac;
    }
    bool GetAutoAddFolders() const override { return auto_add; }
    bool GetAod() const override { return aod; }
    int64_t GetSeconds() const override { return seconds; }
    // Changes the first record with the old id and notes the pair. An unknown id gives false and
    // leaves renamed alone, so the length of renamed counts the changes that took place.
    bool ChangeFolderId(uint64_t old_id, uint64_t new_id) override {
        for (MdFolderInfo& folder : folders) {
            if (folder.GetId() != old_id) continue;
            folder.SetId(new_id);
            renamed.emplace_back(old_id, new_id);
            return true;
        }
        return false;
    }

    bool loaded = true;
    std::string storage;
    std::shared_ptr<UserIdentity> identity = SharedTestIdentity(0);
    PeerID peer = PeerIdOf(1);
    std::string name = "laptop";
    std::vector<MdFolderInfo> folders;
    std::vector<uint64_t> removed;
    int identities_set = 0;
    std::vector<const BaseTransfer*> reloads;
    bool has_drives = true;
    // The three numbers are the space used by sync, the total and the free space, in that order. A
    // device record shows them as 123000, 5000000 and 99900, since two of the three are cut to
    // three digits.
    DeviceDiskFigures disk{123456, 5000000, 99999};
    std::string ip = "192.168.1.20";
    std::string mac = "aa:bb:cc:dd:ee:ff";
    bool auto_add = true;
    bool aod = false;
    // A clock of its own that moves when a test adds to it, apart from the wall clock that expiry
    // and last-seen times use. Intervals can so be passed without waiting.
    int64_t seconds = 1000;
    std::vector<std::pair<uint64_t, uint64_t>> renamed;
    std::vector<AddFolderParams> added;
    SYNC_ERROR refuse_add = SE_NO_ERROR;
    // What an added folder is, for the caller's test against null.
    SyncMasterFolder stand_in;

    // Starts the bytes at seven times the seed: seed 1 gives 7, 8, 9 and on, seed 2 starts at 14.
    // The small seeds used here thus give different ids, and the cast wraps larger sums to one
    // byte.
    static PeerID PeerIdOf(uint8_t seed) {
        PeerID id;
        for (size_t i = 0; i < PeerID::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(seed * 7 + i);
        return id;
    }
};

// Makes a new secret at each call, so two records with the same name are still two different
// shares. A test that needs several records of one share has to replace the key afterwards.
MdFolderInfo FolderRecord(uint64_t id, const std::string& name) {
    MdFolderInfo folder;
    folder.SetKey(FolderKey::CreateFromSecret(SyncSecret::GenerateA()));
    folder.SetId(id);
    folder.SetName(name);
    folder.SetCreateTime(1000);
    return folder;
}

// Writes a record the way another device would leave it, making the directories above it first.
// The assertions here end this helper and not the calling test, which goes on to its own
// expectations after a failure.
void WriteRecord(const std::string& path, const MdSerializable& record) {
    ASSERT_TRUE(MdEnsureDirectory(path.substr(0, path.rfind('/'))));
    ASSERT_EQ(MdUpdateBencodeFile(record, path, nullptr), 0);
}

// Puts bytes on disk without going through a record, so that a test can leave content there that
// the record writer would not produce.
void WriteBytes(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(MdEnsureDirectory(path.substr(0, path.rfind('/'))));
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string SyncMasterFolderReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives 0 when the path cannot be read. Two looks at a file that is not there compare equal, so a
// test using this to show that nothing was rewritten must first know that the file exists.
ino_t InodeOf(const std::string& path) {
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The lines logged since the last look that hold the text.
int NewLinesWith(const std::vector<std::string>& lines, const std::string& text) {
    int found = 0;
    // Adds one for each line that holds the text, however often the text occurs within that line.
    // The tests compare this with 1 to see that a message was logged once and not repeated.
    for (const std::string& line : lines) found += line.find(text) != std::string::npos;
    return found;
}

// A device folder on a temporary directory, with a core whose answers the test sets through plain
// fields. The folder is given a pointer to the core, so the core is declared first and is
// destroyed after it; the order of these members matters.
class DeviceFolderTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        StartTestLog();
        // The debug switch belongs to the whole process, so its state is kept here and put back in
        // TearDown. Without that, tests run later would inherit the extra logging. It is turned on
        // because several tests look for their results in the log lines.
        debug_ = DebugOptions::Get()->IsDebugLogging();
        DebugOptions::Get()->SetDebugLogging(true);
        folder.SetRoot(dir_);
        folder.SetCore(&core);
    }
    void TearDown() override {
        DebugOptions::Get()->SetDebugLogging(debug_);
        TempFolderTest::TearDown();
    }
    std::string DevicePath(const PeerID& peer, const std::string& file) const {
        return dir_ + "/devices/" + peer.ToBase32() + "/" + file;
    }
    // The minimum version and the last-seen time make this a device that is neither incompatible
    // nor expired. A test of one of those conditions changes that single value and leaves the rest
    // in order.
    MdDeviceInfo OtherDevice(uint8_t seed, const std::string& name) const {
        MdDeviceInfo device;
        device.SetPeerId(FakeCore::PeerIdOf(seed));
        device.SetName(name);
        device.SetMinVersion(0x2000000);
        device.UpdateLastSeen(GetCachedWallSeconds());
        return device;
    }

    FakeCore core;
    // Its own statistics, which count its connection events, and its own
    // general settings.
    std::shared_ptr<RunContext> context_ = [] {
        // The context is filled before the folder below it is built from it. Tests reach the event
        // counts and the general settings through this same context, so they see what the folder
        // itself uses.
        auto context = std::make_shared<RunContext>();
        context->general_settings = std::make_shared<GeneralSettings>();
        return context;
    }();
    SyncMasterFolder folder{context_};
    bool debug_ = false;
};

TEST_F(DeviceFolderTest, CheckReadyRefusesWithItsLoggedReasonFirstFailingWins) {
    struct Case {
        // Each case prepares the core and the folder and names the line that must follow. The
        // first sets two obstacles at once and expects the line for disconnection, which fixes the
        // order of the checks. The lack of an identity appears twice, since either the waiting
        // flag or a core without an identity is enough.
        std::function<void(FakeCore&, SyncMasterFolder&)> set;
        const char* line;
    } cases[] = {
        {[](FakeCore&, SyncMasterFolder& f) {
             f.SetDisconnected(true);
             f.SetWaitingIdentity(true);
         },
         "[probe] Aborted: master folder is disconnected"},
        {[](FakeCore& c, SyncMasterFolder&) { c.loaded = false; },
         "[probe] Aborted: sync manager is not initialized"},
        {[](FakeCore&, SyncMasterFolder& f) { f.SetWaitingIdentity(true); },
         "[probe] Aborted: no identity"},
        {[](FakeCore& c, SyncMasterFolder&) { c.identity = nullptr; },
         "[probe] Aborted: no identity"},
        {[](FakeCore&, SyncMasterFolder& f) { f.SetInitialLoadingPending(true); },
         "[probe] Waiting for initial loading"},
    };
    for (const Case& c : cases) {
        FakeCore fresh;
        SyncMasterFolder probe;
        probe.SetCore(&fresh);
        c.set(fresh, probe);
        // Reads and drops what was logged so far, so the search after CheckReady covers the lines
        // of this one call. Many tests here use the call in the same way, and its place right
        // before the tested step matters.
        NewLogLines();
        EXPECT_FALSE(probe.CheckReady("probe")) << c.line;
        int found = 0;
        for (const std::string& line : NewLogLines())
            found += line.find(c.line) != std::string::npos;
        EXPECT_EQ(found, 1) << c.line;
    }
    EXPECT_TRUE(folder.CheckReady("probe"));
    // A folder that was given no core is not ready either, and asking it must not need one.
    EXPECT_FALSE(SyncMasterFolder().CheckReady("probe"));
}

TEST_F(DeviceFolderTest, InitWritesThisDevicesRecordOnceAndKeepsForeignKeys) {
    core.folders = {FolderRecord(11, "photos")};
    folder.Init();
    // Init settles the default mode after writing: the next save has it.
    ASSERT_TRUE(folder.SaveDevice(*folder.FindSelfDevice()));
    const std::string info = DevicePath(core.peer, "info.dat");
    BencodedDict written;
    ASSERT_TRUE(MdLoadBencodeFile(info, &written));
    EXPECT_EQ(written.GetText("name"), "laptop");
    EXPECT_EQ(written.GetText("peerid"), core.peer.ToBase32());
    EXPECT_EQ(written.GetInt64("min_version"), 0x2000000);
    // An id has 20 bytes, that is 160 bits, and base32 carries five bits in a character, which
    // gives 32. The text is also the name of the device's directory, so its length is part of the
    // layout on disk.
    EXPECT_EQ(core.peer.ToBase32().size(), 32u);
    // The folder is held with all files: not the default 0, so it has a file.
    BencodedDict mode;
    ASSERT_TRUE(MdLoadBencodeFile(DevicePath(core.peer, "folders/11"), &mode));
    EXPECT_EQ(mode.GetInt("mode"), 2);
    struct stat status = {};
    ASSERT_EQ(stat((dir_ + "/devices").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // Adds a key that this version does not know, straight into the file. The inode is read after
    // this write, as saving the file by hand may itself replace it.
    written.SetText("from_a_newer_version", "kept");
    ASSERT_TRUE(MdSaveBencodeFile(info, written, nullptr));
    const ino_t before = InodeOf(info);
    MdDeviceInfo* self = folder.FindSelfDevice();
    ASSERT_NE(self, nullptr);
    // Marks the record without changing it. SaveDevice succeeds, but the file keeps its inode: the
    // flag leads to a comparison, and equal content is not written again. Setting the address
    // afterwards makes a real difference, and the foreign key has to survive that write.
    self->MarkDirty();
    EXPECT_TRUE(folder.SaveDevice(*self));
    EXPECT_EQ(InodeOf(info), before);
    self->SetIp("10.1.2.3");
    EXPECT_TRUE(folder.SaveDevice(*self));
    ASSERT_TRUE(MdLoadBencodeFile(info, &written));
    EXPECT_EQ(written.GetText("ip"), "10.1.2.3");
    EXPECT_EQ(written.GetText("from_a_newer_version"), "kept");
}

TEST_F(DeviceFolderTest, OtherDevicesRecordsAreMergedAndDamagedOnesSkipped) {
    core.folders = {FolderRecord(11, "photos")};
    folder.Init();
    // What another device wrote: its record, a mode and a folder of its own.
    MdDeviceInfo other = OtherDevice(2, "desk");
    WriteRecord(DevicePath(other.GetPeerId(), "info.dat"), other);
    MdFolderInfo theirs = FolderRecord(22, "music");
    WriteRecord(dir_ + "/folders/22/info.dat", theirs);
    MdFolderMode mode;
    mode.SetId(22);
    mode.SetMode(1);
    mode.SetAdded(true);
    WriteRecord(DevicePath(other.GetPeerId(), "folders/22"), mode);
    // Damaged or misplaced records, each to be skipped alone.
    WriteBytes(dir_ + "/folders/11/info.dat", "d4:name");
    WriteBytes(dir_ + "/folders/33/info.dat", "not bencoded at all");
    // The directory says 44 and the record in it says 45. The two must agree, so neither id may
    // turn up after loading; otherwise a record could take the place of another folder.
    WriteRecord(dir_ + "/folders/44/info.dat", FolderRecord(45, "elsewhere"));
    WriteBytes(dir_ + "/folders/abc/info.dat", "de");
    // A plain file where the directory of folder 5 would be. Its name is a good id, so this checks
    // the kind of entry and not the name.
    WriteBytes(dir_ + "/folders/5", "de");
    // The id in this record is three bytes long and reads as unset, which makes the record
    // invalid. The next one is valid in itself but lies in the directory of another device, and is
    // dropped for that reason.
    WriteBytes(DevicePath(FakeCore::PeerIdOf(3), "info.dat"), "d6:peerid3:abce");
    MdDeviceInfo misplaced = OtherDevice(4, "misplaced");
    WriteRecord(dir_ + "/devices/" + FakeCore::PeerIdOf(5).ToBase32() + "/info.dat", misplaced);

    ASSERT_TRUE(folder.LoadFolders());
    // The record of folder 11 on disk is damaged, yet the folder is still there, because the core
    // holds it. Together with 22 that makes two, and each of the five bad entries for folders has
    // added nothing.
    ASSERT_NE(folder.FindFolder(11), nullptr);
    ASSERT_NE(folder.FindFolder(22), nullptr);
    EXPECT_EQ(folder.FindFolder(22)->GetName(), "music");
    EXPECT_EQ(folder.FindFolder(33), nullptr);
    EXPECT_EQ(folder.FindFolder(44), nullptr);
    EXPECT_EQ(folder.FindFolder(45), nullptr);
    EXPECT_EQ(folder.GetFolders().size(), 2u);
    EXPECT_TRUE(LogHasLine("Skip folder 33: no readable record"));

    ASSERT_TRUE(folder.LoadDevices());
    // The two devices are this one and "desk". Neither the record with the short id nor the
    // misplaced one may add a third.
    EXPECT_EQ(folder.GetDevices().size(), 2u);
    MdDeviceInfo* desk = folder.FindDevice(other.GetPeerId());
    ASSERT_NE(desk, nullptr);
    EXPECT_EQ(desk->GetName(), "desk");
    ASSERT_NE(desk->FindFolderMode(22), nullptr);
    EXPECT_EQ(desk->FindFolderMode(22)->GetMode(), 1);
    EXPECT_EQ(folder.FindDevice(FakeCore::PeerIdOf(3)), nullptr);
    EXPECT_EQ(folder.FindDevice(FakeCore::PeerIdOf(4)), nullptr);
    EXPECT_FALSE(folder.IsIncompatibleDevicePresent());
    // This device's record is still its own, and no other device's info.dat
    // was written by this one.
    BencodedDict info;
    ASSERT_TRUE(MdLoadBencodeFile(DevicePath(other.GetPeerId(), "info.dat"), &info));
    EXPECT_EQ(info.GetText("name"), "desk");
}

TEST_F(DeviceFolderTest, ExpiredAndIncompatibleDevicesAreMarked) {
    folder.Init();
    MdDeviceInfo old = OtherDevice(2, "old");
    // The limit is 2592000 seconds, which is 30 days, and this device was seen ten seconds before
    // that. It is left out of the list. A last-seen time of -1 stands for no time known and does
    // not count as long ago, so that device stays.
    old.UpdateLastSeen(GetCachedWallSeconds() - 2592000 - 10);
    WriteRecord(DevicePath(old.GetPeerId(), "info.dat"), old);
    MdDeviceInfo never = OtherDevice(3, "never seen");
    never.UpdateLastSeen(-1);
    WriteRecord(DevicePath(never.GetPeerId(), "info.dat"), never);
    ASSERT_TRUE(folder.LoadDevices());
    EXPECT_EQ(folder.FindDevice(old.GetPeerId()), nullptr);
    EXPECT_NE(folder.FindDevice(never.GetPeerId()), nullptr);
    EXPECT_FALSE(folder.IsIncompatibleDevicePresent());

    // A device whose minimum version equals kMdIncompatibleMinVersion is already too new; the
    // limit itself belongs to the refused range. The device is still listed, but the whole folder
    // stops being ready, so nothing is saved over records in a form this version cannot follow.
    MdDeviceInfo newer = OtherDevice(6, "newer");
    newer.SetMinVersion(kMdIncompatibleMinVersion);
    WriteRecord(DevicePath(newer.GetPeerId(), "info.dat"), newer);
    ASSERT_TRUE(folder.LoadDevices());
    EXPECT_NE(folder.FindDevice(newer.GetPeerId()), nullptr);
    EXPECT_TRUE(folder.IsIncompatibleDevicePresent());
    EXPECT_FALSE(folder.CheckReady("after"));
    EXPECT_FALSE(folder.SaveDevices());
}

TEST_F(DeviceFolderTest, ARenameByAnotherDeviceReachesThisDevice) {
    folder.Init();
    BencodedDict diff;
    diff.SetText("name", "renamed elsewhere");
    // The rename arrives as a difference next to this device's record, since info.dat is written
    // by its owner alone. Loading takes over the name, passes it to the core, writes it to
    // info.dat and removes the difference, so that it is not applied again to a later name.
    ASSERT_TRUE(MdSaveBencodeFile(DevicePath(core.peer, "info_diff.dat"), diff, nullptr));
    ASSERT_TRUE(folder.LoadDevices());
    EXPECT_EQ(core.name, "renamed elsewhere");
    EXPECT_FALSE(FileExists(DevicePath(core.peer, "info_diff.dat")));
    BencodedDict info;
    ASSERT_TRUE(MdLoadBencodeFile(DevicePath(core.peer, "info.dat"), &info));
    EXPECT_EQ(info.GetText("name"), "renamed elsewhere");
}

// The other device's record arrives anew between the rename and the save
// that would write it: the rename must still reach that device.
TEST_F(DeviceFolderTest, ARenameOfAnotherDeviceSurvivesAReloadBeforeItIsSaved) {
    folder.Init();
    MdDeviceInfo other = OtherDevice(2, "second-device");
    WriteRecord(DevicePath(other.GetPeerId(), "info.dat"), other);
    ASSERT_TRUE(folder.LoadDevices());
    folder.RenameDevice(other.GetPeerId(), "laptop");
    // This copy of the record still has the name "second-device", so the reload brings a new
    // address together with the old name. The address must be taken while the unsaved new name
    // holds against the old one.
    other.SetIp("10.0.0.7");
    WriteRecord(DevicePath(other.GetPeerId(), "info.dat"), other);
    ASSERT_TRUE(folder.LoadDevices());
    MdDeviceInfo* renamed = folder.FindDevice(other.GetPeerId());
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->GetName(), "laptop");
    EXPECT_EQ(renamed->GetIp(), "10.0.0.7");
    // The pending rename is written to info_diff.dat in the other device's directory. That device
    // applies it when it next loads its records, and its info.dat stays untouched here.
    folder.SavePendingKinds();
    BencodedDict diff;
    ASSERT_TRUE(MdLoadBencodeFile(DevicePath(other.GetPeerId(), "info_diff.dat"), &diff));
    EXPECT_EQ(diff.GetText("name"), "laptop");
    // Its own record stays its own.
    BencodedDict info;
    ASSERT_TRUE(MdLoadBencodeFile(DevicePath(other.GetPeerId(), "info.dat"), &info));
    EXPECT_EQ(info.GetText("name"), "second-device");
}

TEST_F(DeviceFolderTest, TheSecondDeviceCountsAConnectionOnceAndLeavingAConnectedFolderCountsOne) {
    // Reads the folder's own statistics through the shared context. The test keeps a number from
    // before each step and compares against it, so what Init or an earlier step counted does not
    // matter.
    const auto count = [this](const char* action) {
        return context_->stat->GetEventCount("syncMD", action);
    };
    // Alone, the folder is not connected: leaving it counts nothing.
    {
        FakeCore alone;
        SyncMasterFolder lonely;
        lonely.SetRoot(dir_ + "/alone");
        lonely.SetCore(&alone);
        lonely.Init();
        const uint64_t left = count("disconnect");
        EXPECT_TRUE(lonely.LeaveDeviceFolder());
        EXPECT_EQ(count("disconnect"), left);
    }
    folder.Init();
    const uint64_t connects = count("connect");
    ASSERT_TRUE(folder.LoadDevices());
    EXPECT_FALSE(folder.IsAlreadyConnected());
    EXPECT_EQ(count("connect"), connects);
    // The second device turns the folder from unconnected to connected, and this change is what
    // counts. The third arrives in a folder already connected, so the number stays at one more
    // than before.
    WriteRecord(DevicePath(FakeCore::PeerIdOf(2), "info.dat"), OtherDevice(2, "desk"));
    ASSERT_TRUE(folder.LoadDevices());
    EXPECT_TRUE(folder.IsAlreadyConnected());
    EXPECT_EQ(count("connect"), connects + 1);
    WriteRecord(DevicePath(FakeCore::PeerIdOf(3), "info.dat"), OtherDevice(3, "phone"));
    ASSERT_TRUE(folder.LoadDevices());
    EXPECT_EQ(folder.GetDevices().size(), 3u);
    EXPECT_EQ(count("connect"), connects + 1);

    const uint64_t disconnects = count("disconnect");
    EXPECT_TRUE(folder.LeaveDeviceFolder());
    EXPECT_EQ(count("disconnect"), disconnects + 1);
    // Leaving again also succeeds, but the folder is no longer connected by then, so no second
    // event is counted. LeaveDeviceFolder can be called twice without upsetting the figures.
    EXPECT_TRUE(folder.LeaveDeviceFolder());
    EXPECT_EQ(count("disconnect"), disconnects + 1);
}

// The device folder goes with its directory, but only its own directory in
// the storage folder, and nothing a link inside it leads to.
TEST_F(DeviceFolderTest, ARemovedDeviceFolderTakesItsOwnDirectoryAndNothingElse) {
    core.storage = dir_ + "/store";
    ASSERT_TRUE(MdEnsureDirectory(dir_ + "/outside"));
    WriteBytes(dir_ + "/outside/keep.txt", "the user's");
    const std::string own = core.storage + "/.SyncUser42";
    {
        SyncMasterFolder removed;
        removed.SetRoot(own);
        removed.SetCore(&core);
        removed.Init();
        // DevicePath builds its path below dir_, while this folder lives elsewhere. The replace
        // swaps the leading dir_ for the folder's own directory and keeps the rest, "/devices/",
        // the id and the file name.
        ASSERT_TRUE(FileExists(DevicePath(core.peer, "info.dat").replace(0, dir_.size(), own)));
        // A link inside the doomed directory to a place outside it. The removal has to delete the
        // link itself; following it would delete keep.txt, which is checked afterwards.
        ASSERT_EQ(symlink((dir_ + "/outside").c_str(), (own + "/link").c_str()), 0);
        EXPECT_TRUE(removed.RemoveSelf(true, false));
    }
    EXPECT_FALSE(DirectoryExists(own));
    EXPECT_EQ(SyncMasterFolderReadFile(dir_ + "/outside/keep.txt"), "the user's");
    EXPECT_TRUE(DirectoryExists(core.storage));

    // Anything else stays where it is.
    ASSERT_TRUE(MdEnsureDirectory(dir_ + "/target"));
    WriteBytes(dir_ + "/target/keep.txt", "kept");
    ASSERT_EQ(symlink((dir_ + "/target").c_str(), (core.storage + "/.SyncUser7").c_str()), 0);
    // Four directories that must survive: one outside the storage folder, one without the prefix,
    // one with the bare prefix and no number after it, and one with a fitting name that is really
    // a link to another directory. The location, the name and the kind of entry are all needed for
    // a removal.
    for (const std::string& root : {dir_ + "/elsewhere/.SyncUser1", core.storage + "/photos",
                                    core.storage + "/.SyncUser", core.storage + "/.SyncUser7"}) {
        if (!DirectoryExists(root)) {
            ASSERT_TRUE(CreateDirectoryPath(root)) << root;
        }
        std::ofstream(root + "/keep.txt") << "kept";
        SyncMasterFolder kept;
        kept.SetRoot(root);
        kept.SetCore(&core);
        // The answer is true although the directory stays. It does not tell whether anything was
        // deleted, so the file is read again to find out.
        EXPECT_TRUE(kept.RemoveSelf(true, false)) << root;
        EXPECT_EQ(SyncMasterFolderReadFile(root + "/keep.txt"), "kept") << root;
    }
    EXPECT_EQ(SyncMasterFolderReadFile(dir_ + "/target/keep.txt"), "kept");
}

// The storage folder moved with the state in it: the device folder's record
// still names the old place, and the folder takes its place in the new one.
TEST_F(DeviceFolderTest, ARestoredDeviceFolderLivesInTheStorageFolderWhereverItStood) {
    BencodedDict saved;
    {
        // This folder has no core, so it stays at the path it is given and saves that path in its
        // record. This is the state an application would carry along when its storage folder
        // moves.
        SyncMasterFolder old(std::make_shared<RunContext>());
        ASSERT_EQ(old.InitFromPath(dir_ + "/old/.SyncUser5",
                                   FolderKey::CreateFromSecret(SyncSecret::GenerateM())),
                  SE_NO_ERROR);
        saved = transfertest::Saved(old);
    }
    ASSERT_EQ(saved.GetText("path"), dir_ + "/old/.SyncUser5");
    core.storage = dir_ + "/store";
    // The directory already stands in the new storage folder under the same last name, as it would
    // after a move. From the saved path just this last part still counts.
    ASSERT_TRUE(CreateDirectoryPath(core.storage + "/.SyncUser5"));
    SyncMasterFolder moved(std::make_shared<RunContext>());
    moved.SetCore(&core);
    ASSERT_TRUE(moved.LoadFromDict(saved));
    // The loaded folder takes the storage folder of the present core in place of the old parent.
    // It also saves the new path from then on, and writes this device's record there, so the old
    // place is no longer used.
    EXPECT_EQ(moved.GetPath(), NormalizePath(core.storage + "/.SyncUser5"));
    EXPECT_EQ(transfertest::Saved(moved).GetText("path"), moved.GetPath());
    EXPECT_TRUE(
        FileExists(core.storage + "/.SyncUser5/devices/" + core.peer.ToBase32() + "/info.dat"));
}

TEST_F(DeviceFolderTest, InvitationsWithUnusableNamesAreNeverWrittenOutsideTheirDirectory) {
    folder.Init();
    MdFolderInfo shared = FolderRecord(11, "photos");
    BencodedDict body;
    body.SetInt("approve_count", -1);
    MdInviteInfo escaping;
    // The file would go to folders/11/invites, and three steps up from there lead to the root of
    // the device folder. Without a check of the name the record would land in escape.dat there,
    // which is the first place looked at below.
    escaping.Set("../../../escape", GetCachedWallSeconds() + 1000, body);
    MdInviteInfo fine;
    fine.Set("Agoodkey", GetCachedWallSeconds() + 1000, body);
    // The folder record accepts both invitations, as it looks at validity and duplicates and not
    // at file names. The name is checked at saving, so this is where the bad one must be dropped,
    // without holding up the good one.
    ASSERT_TRUE(shared.AddInvite(escaping, GetCachedWallSeconds()));
    ASSERT_TRUE(shared.AddInvite(fine, GetCachedWallSeconds()));
    std::vector<MdFolderInfo> list = {shared};
    folder.SaveFolderList(list);
    EXPECT_TRUE(FileExists(dir_ + "/folders/11/invites/Agoodkey.dat"));
    EXPECT_FALSE(FileExists(dir_ + "/escape.dat"));
    EXPECT_FALSE(FileExists(dir_ + "/folders/escape.dat"));
    // The key of an invitation is a secret and also its file name. Writing the file must not bring
    // it into the log, even with debug logging on.
    EXPECT_EQ(LogLineCount("Agoodkey"), 0);
}

TEST_F(DeviceFolderTest, TheIdentitySavedOnOneDeviceIsInstalledOnTheOtherWithItsKeys) {
    ASSERT_TRUE(folder.SaveIdentity());
    EXPECT_FALSE(folder.IsWaitingIdentity());
    EXPECT_EQ(folder.GetIdentityWaitState(), 2);
    BencodedDict stored;
    ASSERT_TRUE(MdLoadBencodeFile(dir_ + "/identity.dat", &stored));
    // This file carries the private keys, because the user's other devices are to work as the same
    // identity. It is therefore readable and writable by the owner alone.
    EXPECT_NE(stored.GetDict("private_keys"), nullptr);
    struct stat status = {};
    ASSERT_EQ(stat((dir_ + "/identity.dat").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // The other device joined with the secret and has no identity yet.
    FakeCore other;
    other.identity = nullptr;
    other.peer = FakeCore::PeerIdOf(2);
    SyncMasterFolder joined;
    joined.SetRoot(dir_);
    joined.SetCore(&other);
    // From here the second device starts on the same directory with an identity of null. Loading
    // installs the one from the file in the core and ends the waiting; this also lets the device
    // write its own record, which it does not do without an identity.
    NewLogLines();
    joined.LoadIdentityOrWait();
    std::vector<std::string> lines = NewLogLines();
    ASSERT_EQ(other.identities_set, 1);
    ASSERT_NE(other.identity, nullptr);
    EXPECT_TRUE(other.identity->IsSameAs(*core.identity));
    EXPECT_TRUE(other.identity->HasPrivateKeys());
    EXPECT_FALSE(joined.IsWaitingIdentity());
    EXPECT_EQ(NewLinesWith(lines, "--- | " + core.identity->GetUserId()), 1);
    // Its own record is written once the identity is there.
    EXPECT_TRUE(FileExists(DevicePath(other.peer, "info.dat")));

    // The same identity again is not installed a second time.
    EXPECT_TRUE(joined.LoadIdentity());
    EXPECT_EQ(other.identities_set, 1);
    EXPECT_EQ(NewLinesWith(NewLogLines(), "[load identity] identity not updated"), 1);
}

TEST_F(DeviceFolderTest, AMissingDamagedOrInvalidIdentityFileLeavesTheCoreWaiting) {
    struct Case {
        const char* bytes;
        const char* line;
    } cases[] = {
        {nullptr, "[load identity] no identity"},
        {"d4:name", "[load identity] no identity"},
        {"d4:name5:alicee", "[load identity] identity not valid"},
    };
    core.identity = nullptr;
    for (const Case& c : cases) {
        // The first case leaves the file away, the others write it. A file that does not parse is
        // treated like none at all, while one that parses but holds no proper identity gets a line
        // of its own. The core is not given an identity in either case, and the folder keeps
        // waiting.
        if (c.bytes != nullptr) WriteBytes(dir_ + "/identity.dat", c.bytes);
        NewLogLines();
        folder.LoadIdentityOrWait();
        EXPECT_TRUE(folder.IsWaitingIdentity()) << c.line;
        EXPECT_EQ(core.identities_set, 0) << c.line;
        EXPECT_EQ(NewLinesWith(NewLogLines(), c.line), 1) << c.line;
    }
    EXPECT_FALSE(folder.CheckReady("probe"));
}

TEST_F(DeviceFolderTest, IdentityDatabaseTrustOnlyRisesAndTheOwnIdentityIsNeverWritten) {
    CoreLock lock;
    folder.Init();
    IdentityDB& db = folder.GetIdentityDB();
    std::shared_ptr<UserIdentity> bob = SharedTestIdentity(1);
    std::shared_ptr<UserIdentity> carol = SharedTestIdentity(2);
    // The three entries cover the three outcomes of a save: the own identity gets no file here, an
    // untrusted one goes to the untrusted directory, and a trusted one goes directly below
    // identities.
    db.AddIdentity(core.identity, true);
    db.AddIdentity(bob, false);
    db.AddIdentity(carol, true);
    ASSERT_TRUE(folder.SaveIdentityDB());
    const std::string bob_id = bob->GetUserId();
    const std::string carol_id = carol->GetUserId();
    EXPECT_TRUE(FileExists(dir_ + "/identities/untrusted/" + bob_id));
    EXPECT_TRUE(FileExists(dir_ + "/identities/" + carol_id));
    EXPECT_FALSE(FileExists(dir_ + "/identities/" + core.identity->GetUserId()));
    BencodedDict stored;
    ASSERT_TRUE(MdLoadBencodeFile(dir_ + "/identities/" + carol_id, &stored));
    // Identities in this database are other people's certificates to this device, so their files
    // hold no private keys, unlike identity.dat.
    EXPECT_EQ(stored.GetDict("private_keys"), nullptr);

    // Another device trusts bob: both files, and bob is trusted here after a
    // load; the next save drops the untrusted copy.
    ASSERT_TRUE(MdLoadBencodeFile(dir_ + "/identities/untrusted/" + bob_id, &stored));
    // Bob now has a file in both places, as happens when one device has raised the trust and
    // another has not yet seen it. Being found in the trusted place decides, whichever file is
    // read first.
    ASSERT_TRUE(MdSaveBencodeFile(dir_ + "/identities/" + bob_id, stored, nullptr));
    WriteBytes(dir_ + "/identities/damaged", "d4:name");
    SyncMasterFolder restarted;
    restarted.SetRoot(dir_);
    restarted.SetCore(&core);
    ASSERT_TRUE(restarted.LoadIdentityDB());
    const IdentityDB& loaded = restarted.GetIdentityDB();
    // The three are the own identity, which comes from the core and not from a file, then bob and
    // carol. The damaged file is passed over and does not stop the load.
    EXPECT_EQ(loaded.GetCount(), 3u);
    ASSERT_NE(loaded.GetRecord(bob->GetId()), nullptr);
    EXPECT_TRUE(loaded.GetRecord(bob->GetId())->IsTrusted());
    EXPECT_TRUE(loaded.GetRecord(core.identity->GetId())->IsTrusted());
    // Saving settles the two files of bob to the trusted one. If the untrusted copy stayed, the
    // two places would go on contradicting each other for every device that reads them.
    ASSERT_TRUE(restarted.SaveIdentityDB());
    EXPECT_FALSE(FileExists(dir_ + "/identities/untrusted/" + bob_id));
    EXPECT_TRUE(FileExists(dir_ + "/identities/" + bob_id));
}

TEST_F(DeviceFolderTest, LocalStorageAndCommandsAreKeptAsFilesAndReadBackAfterARestart) {
    ASSERT_FALSE(folder.GetLocalStorage().SetFromJson(R"({"theme":"dark"})"));
    ASSERT_FALSE(folder.GetCommands().SetFromJson(R"({"cmd1":"rescan"})"));
    // Setting a value marks the kind in the device folder, and a successful save clears that mark.
    // Each key has a file of its own, so two devices that change different keys do not touch the
    // same file.
    EXPECT_TRUE(folder.IsRecordKindDirty(MdRecordKind::LocalStorage));
    EXPECT_TRUE(folder.IsRecordKindDirty(MdRecordKind::Commands));
    ASSERT_TRUE(folder.SaveLocalStorage());
    ASSERT_TRUE(folder.SaveCommands());
    EXPECT_FALSE(folder.IsRecordKindDirty(MdRecordKind::LocalStorage));
    EXPECT_TRUE(FileExists(dir_ + "/localstorage/theme"));
    EXPECT_TRUE(FileExists(dir_ + "/commands/cmd1"));

    SyncMasterFolder restarted;
    restarted.SetRoot(dir_);
    restarted.SetCore(&core);
    ASSERT_TRUE(restarted.LoadLocalStorage());
    ASSERT_TRUE(restarted.LoadCommands());
    EXPECT_TRUE(restarted.GetKindState(MdRecordKind::LocalStorage).loaded);
    EXPECT_EQ(restarted.GetLocalStorage().ToJson(), R"({"theme":"dark"})");
    EXPECT_EQ(restarted.GetCommands().ToJson(), R"({"cmd1":"rescan"})");

    // A folder that is not ready leaves the storage and its pending save.
    restarted.SetWaitingIdentity(true);
    // The storage itself can still be changed while the folder is not ready. The save is refused
    // and the mark stays, so the change is not lost and goes out once the folder is ready again.
    ASSERT_FALSE(restarted.GetLocalStorage().SetFromJson(R"({"theme":"light"})"));
    NewLogLines();
    EXPECT_FALSE(restarted.SaveLocalStorage());
    EXPECT_TRUE(restarted.IsRecordKindDirty(MdRecordKind::LocalStorage));
    EXPECT_EQ(NewLinesWith(NewLogLines(), "[save localstorage] Aborted: no identity"), 1);
}

TEST_F(DeviceFolderTest, NotificationsAreKeptAsFilesAndReadBackAfterARestart) {
    auto seen = std::make_shared<TestNotification>("n1", "welcome");
    auto waiting = std::make_shared<TestNotification>("n2", "update");
    waiting->ready = false;
    // New events are made changed, to be written.
    waiting->MarkDirty();
    ASSERT_TRUE(folder.AddNotification(seen));
    ASSERT_TRUE(folder.AddNotification(waiting));
    // Another id but the same event as the first one, so it is refused. IsSameAs decides this, and
    // the id plays no part.
    EXPECT_FALSE(folder.AddNotification(std::make_shared<TestNotification>("n9", "welcome")));
    seen->SetUsed();
    // The save as a whole succeeds although n2 refuses to be written. n2 gets no file, stays
    // marked and keeps its kind pending, so that a later save tries again; n1 is written and
    // cleared on its own.
    ASSERT_TRUE(folder.SaveNotifications());
    EXPECT_TRUE(FileExists(dir_ + "/notifications/n1.dat"));
    EXPECT_FALSE(FileExists(dir_ + "/notifications/n2.dat"));
    // The one not ready to be written keeps its kind pending.
    EXPECT_FALSE(seen->IsDirty());
    EXPECT_TRUE(waiting->IsDirty());
    EXPECT_TRUE(folder.IsRecordKindDirty(MdRecordKind::Notifications));

    SyncMasterFolder restarted;
    restarted.SetRoot(dir_);
    restarted.SetCore(&core);
    // Nothing was loaded by hand: the first call of GetNotifications reads the files. n1 comes
    // back as used, which shows that the change made after adding it reached the disk.
    const auto& loaded = restarted.GetNotifications();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]->GetId(), "n1");
    EXPECT_TRUE(loaded[0]->IsUsed());
}

TEST_F(DeviceFolderTest, TwoFilesOfOneEventLeaveTheSmallerIdUsedWhenEitherWas) {
    const std::string dir = dir_ + "/notifications/";
    // Two files for one event, as two devices may each write before seeing the other's. The
    // smaller id stays by plain text order, so "a-id" wins over "b-id" and each device picks the
    // same one. It must take over the used mark from the file that goes, or the user would see the
    // event again.
    TestNotification older("b-id", "event", true);
    TestNotification newer("a-id", "event", false);
    TestNotification expired("c-id", "gone");
    expired.SetExpiry(GetCachedWallSeconds() - 10);
    for (const TestNotification* n : {&older, &newer, &expired})
        WriteRecord(dir + n->GetId() + ".dat", *n);
    WriteRecord(dir + "d-id.txt", TestNotification("d-id", "other"));
    WriteBytes(dir + "damaged.dat", "d5:md_id");
    // A readable record of quite another type. It has no kind that the core knows, so no
    // notification is made from it, and its file must not be deleted just because this version
    // cannot use it.
    WriteRecord(dir + "unknown.dat", MdFolderMode());

    const auto& loaded = folder.GetNotifications();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]->GetId(), "a-id");
    EXPECT_TRUE(loaded[0]->IsUsed());
    EXPECT_TRUE(FileExists(dir + "a-id.dat"));
    EXPECT_FALSE(FileExists(dir + "b-id.dat"));
    EXPECT_FALSE(FileExists(dir + "c-id.dat"));
    // Other names, damaged files and unknown kinds stay as they are.
    EXPECT_TRUE(FileExists(dir + "d-id.txt"));
    EXPECT_TRUE(FileExists(dir + "damaged.dat"));
    EXPECT_TRUE(FileExists(dir + "unknown.dat"));
    BencodedDict stored;
    ASSERT_TRUE(MdLoadBencodeFile(dir + "a-id.dat", &stored));
    EXPECT_EQ(stored.GetInt("md_used"), 1);

    // Loading the same files again changes nothing.
    const ino_t before = InodeOf(dir + "a-id.dat");
    ASSERT_TRUE(folder.LoadNotifications());
    EXPECT_EQ(folder.GetNotifications().size(), 1u);
    EXPECT_EQ(InodeOf(dir + "a-id.dat"), before);
}

// A device folder whose peers still offer files while `fetching` is set.
class FetchingFolder : public SyncMasterFolder {
public:
    bool fetching = false;

protected:
    bool IsUpToDateWithPeers() const override { return !fetching; }
};

// Adds a folder whose peers can be made to look busy, on the same directory and with the same core
// as the inherited one. The core is a member of the base class and so outlives this folder too.
class DeviceFolderStepTest : public DeviceFolderTest {
protected:
    void SetUp() override {
        DeviceFolderTest::SetUp();
        step.SetRoot(dir_);
        step.SetCore(&core);
    }
    FetchingFolder step;
};

TEST_F(DeviceFolderStepTest, AnArrivedFileMarksItsKindAndTheReloadWaitsForThePeersFiles) {
    struct Case {
        const char* path;
        MdRecordKind kind;
    } cases[] = {
        {"devices/ABC/info.dat", MdRecordKind::Devices},
        {"folders/11/info.dat", MdRecordKind::Folders},
        {"identities/untrusted/x", MdRecordKind::Identities},
        {"notifications/n1.dat", MdRecordKind::Notifications},
        {"localstorage/theme", MdRecordKind::LocalStorage},
        {"commands/c1", MdRecordKind::Commands},
        {"identity.dat", MdRecordKind::None},
        {"devicesx/info.dat", MdRecordKind::None},
    };
    const MdRecordKind all[] = {MdRecordKind::Devices,      MdRecordKind::Folders,
                                MdRecordKind::Identities,   MdRecordKind::Notifications,
                                MdRecordKind::LocalStorage, MdRecordKind::Commands};
    for (const Case& c : cases) {
        FetchingFolder probe;
        probe.SetRoot(dir_);
        probe.SetCore(&core);
        probe.OnRecordFileArrived(c.path);
        // Each arrival starts the counter at 1, even for a file that belongs to no kind. The kind
        // comes from the first part of the path as a whole, so "devicesx" is not taken for
        // "devices", and identity.dat marks none.
        EXPECT_EQ(probe.GetChangeTicks(), 1) << c.path;
        for (MdRecordKind kind : all)
            EXPECT_EQ(probe.GetKindState(kind).reload_pending, kind == c.kind) << c.path;
    }

    // Made here from a secret: the first files of the other devices await.
    step.SetInitialLoadingPending(true);
    step.Init();
    step.OnRecordFileArrived("devices/ABC/info.dat");
    // While the peers still offer files the step waits, ten steps at most.
    step.fetching = true;
    // The arrival set the counter to 1 and each waiting step adds one, which makes 11 after ten
    // steps. Up to then nothing is posted and the first loading is still pending.
    for (int i = 0; i < 10; ++i) step.PeriodicStep();
    EXPECT_EQ(step.GetChangeTicks(), 11);
    EXPECT_TRUE(step.IsInitialLoadingPending());
    EXPECT_TRUE(core.reloads.empty());
    // The eleventh step stops waiting even though the peers still offer files. It ends the initial
    // loading, posts one reload and puts the counter back to 0. Without this limit a peer that
    // stays busy would hold back the records for good.
    step.PeriodicStep();
    EXPECT_FALSE(step.IsInitialLoadingPending());
    EXPECT_EQ(step.GetChangeTicks(), 0);
    ASSERT_EQ(core.reloads.size(), 1u);
    EXPECT_EQ(core.reloads[0], &step);

    // The fake core noted the request without running it, so the test does it here. The mark for
    // pending devices is cleared by the reload and not by the posting.
    step.RunReload();
    EXPECT_FALSE(step.GetKindState(MdRecordKind::Devices).reload_pending);

    // Fetched at once: the next arrival reloads at the next step.
    step.fetching = false;
    step.OnRecordFileArrived("folders/11/info.dat");
    // The peers have nothing more to offer, so a single step is enough to post the second reload.
    step.PeriodicStep();
    EXPECT_EQ(core.reloads.size(), 2u);
    step.RunReload();
    // An arrival of a file that is no record of these kinds posts nothing.
    step.OnRecordFileArrived("identity.dat");
    step.PeriodicStep();
    EXPECT_EQ(core.reloads.size(), 2u);
}

TEST_F(DeviceFolderStepTest, AnotherDevicesRecordsAreReloadedOnceTheFirstFilesArrived) {
    core.folders = {FolderRecord(11, "photos")};
    step.SetInitialLoadingPending(true);
    step.Init();
    MdDeviceInfo other = OtherDevice(2, "desk");
    WriteRecord(DevicePath(other.GetPeerId(), "info.dat"), other);
    WriteRecord(dir_ + "/folders/22/info.dat", FolderRecord(22, "music"));

    // Before the first files are processed nothing is read.
    NewLogLines();
    // Called while the first loading is pending, the reload refuses and says so in the log. The
    // record of "desk" is already on disk at this point, so not finding the device shows that the
    // files were not read.
    step.RunReload();
    EXPECT_EQ(NewLinesWith(NewLogLines(), "[reload] Waiting for initial loading"), 1);
    EXPECT_EQ(step.FindDevice(other.GetPeerId()), nullptr);
    EXPECT_FALSE(step.CheckReady("probe"));

    step.OnRecordFileArrived("devices/" + other.GetPeerId().ToBase32() + "/info.dat");
    step.OnRecordFileArrived("folders/22/info.dat");
    // No files are being fetched, so this step ends the waiting and posts the reload at once. The
    // folder counts as ready from here, but the records are still unread until RunReload.
    step.PeriodicStep();
    ASSERT_EQ(core.reloads.size(), 1u);
    EXPECT_TRUE(step.CheckReady("probe"));
    step.RunReload();
    ASSERT_NE(step.FindDevice(other.GetPeerId()), nullptr);
    EXPECT_EQ(step.FindDevice(other.GetPeerId())->GetName(), "desk");
    ASSERT_NE(step.FindFolder(22), nullptr);
    EXPECT_FALSE(step.GetKindState(MdRecordKind::Devices).reload_pending);
    EXPECT_FALSE(step.GetKindState(MdRecordKind::Folders).reload_pending);

    // EnsureLoaded reads nothing of a kind already loaded.
    NewLogLines();
    // The kind was loaded by the reload, so no loading line may appear. Local storage was not
    // among the arrivals and has not been read yet; asking for it loads it.
    step.EnsureLoaded(MdRecordKind::Devices);
    EXPECT_EQ(NewLinesWith(NewLogLines(), "Loading devices"), 0);
    step.EnsureLoaded(MdRecordKind::LocalStorage);
    EXPECT_TRUE(step.GetKindState(MdRecordKind::LocalStorage).loaded);
}

TEST_F(DeviceFolderStepTest, ChangesMadeHereAreSavedByTheStepBetweenReloads) {
    step.Init();
    // Lets the folder finish what Init left to be saved, so the marks checked below come from the
    // changes this test makes. A counter of 0 means that no arrival is waiting.
    step.PeriodicStep();
    ASSERT_EQ(step.GetChangeTicks(), 0);
    MdDeviceInfo* self = step.FindSelfDevice();
    ASSERT_NE(self, nullptr);
    self->SetName("renamed");
    ASSERT_FALSE(step.GetLocalStorage().SetFromJson(R"({"theme":"dark"})"));
    EXPECT_TRUE(step.IsRecordKindDirty(MdRecordKind::Devices));
    // One step saves both kinds, since no reload is due. Saving while arrived files wait to be
    // read could write over news from other devices.
    step.PeriodicStep();
    EXPECT_FALSE(step.IsRecordKindDirty(MdRecordKind::Devices));
    EXPECT_FALSE(step.IsRecordKindDirty(MdRecordKind::LocalStorage));
    BencodedDict info;
    ASSERT_TRUE(MdLoadBencodeFile(DevicePath(core.peer, "info.dat"), &info));
    EXPECT_EQ(info.GetText("name"), "renamed");
    EXPECT_TRUE(FileExists(dir_ + "/localstorage/theme"));

    // A new identity in the core is written with the others at the next step.
    step.OnNewIdentityAdded();
    EXPECT_TRUE(step.IsRecordKindDirty(MdRecordKind::Identities));
    step.PeriodicStep();
    EXPECT_FALSE(step.IsRecordKindDirty(MdRecordKind::Identities));
}

TEST_F(DeviceFolderStepTest, ThisDevicesRecordCarriesItsAddressesSizesAndDefaultMode) {
    core.folders = {FolderRecord(11, "photos")};
    step.Init();
    MdDeviceInfo* self = step.FindSelfDevice();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->GetIp(), "192.168.1.20");
    EXPECT_EQ(self->GetMac(), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(self->GetUsedBySync(), 123000);
    EXPECT_EQ(self->GetTotalSpace(), 5000000);
    EXPECT_EQ(self->GetFreeSpace(), 99900);
    // Until the connect mode is set folders of other devices have no level.
    EXPECT_EQ(self->GetDefaultMode(), -1);

    // The network changes: only this device's record follows.
    MdDeviceInfo other = OtherDevice(2, "desk");
    other.SetIp("10.0.0.9");
    WriteRecord(DevicePath(other.GetPeerId(), "info.dat"), other);
    ASSERT_TRUE(step.LoadDevices());
    // The fake network changes without a notice, so the event is sent by hand. The device folder
    // must look for its own record; the address of the other device belongs to that device and
    // stays.
    core.ip = "192.168.1.21";
    step.OnNetworkChanged();
    EXPECT_EQ(step.FindSelfDevice()->GetIp(), "192.168.1.21");
    EXPECT_EQ(step.FindDevice(other.GetPeerId())->GetIp(), "10.0.0.9");

    // The sizes are taken again once "md_update_interval" has passed.
    core.disk.free_space = 1001;
    // Moves the core's clock by just over five minutes. The next step then reads the sizes again,
    // and the free space of 1001 is stored as 1000.
    core.seconds += 301;
    step.PeriodicStep();
    EXPECT_EQ(step.FindSelfDevice()->GetFreeSpace(), 1000);

    struct Case {
        bool auto_add;
        bool aod;
        int32_t level;
    } cases[] = {{false, false, 0}, {true, false, 1}, {true, true, 2}};
    // Until this is set the default mode stays at -1, whatever the two switches say. After it, no
    // automatic adding gives level 0, adding gives 1, and adding together with aod gives 2.
    step.SetConnectModeInitialized(true);
    for (const Case& c : cases) {
        core.auto_add = c.auto_add;
        core.aod = c.aod;
        // The fields of the fake core change silently, so the folder has to be asked to work out
        // its level again before it is read.
        step.UpdateSelfDefaultMode();
        EXPECT_EQ(step.GetDefaultSyncLevel(), c.level);
        EXPECT_EQ(step.FindSelfDevice()->GetDefaultMode(), c.level);
    }
    // At level 2 a folder held with all files is at the default: its mode
    // file was written before and is kept up to date.
    step.PeriodicStep();
    BencodedDict mode;
    ASSERT_TRUE(MdLoadBencodeFile(DevicePath(core.peer, "folders/11"), &mode));
    EXPECT_EQ(mode.GetInt("mode"), 2);
}

// The device folder on a small disk of its own.
class DeviceFolderFullDiskTest : public DeviceFolderStepTest {
protected:
    void SetUp() override {
        DeviceFolderStepTest::SetUp();
        // A fatal failure in the base SetUp ends that function alone, so it has to be asked for
        // here before the setup goes on.
        if (HasFatalFailure()) return;
        disk_ = dir_ + "/disk";
        ASSERT_EQ(mkdir(disk_.c_str(), 0700), 0);
        // Mounting needs rights that an ordinary user lacks, so the test is skipped where it is
        // refused. The mark below is set after the mount succeeded, which keeps TearDown from
        // unmounting something that was not mounted.
        if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
        mounted_ = true;
        step.SetRoot(disk_);
    }
    void TearDown() override {
        // The disk goes before the base class clears the temporary folder it is mounted in. The
        // detaching form works even if a file on it is still open.
        if (mounted_) {
            EXPECT_EQ(umount2(disk_.c_str(), MNT_DETACH), 0) << strerror(errno);
        }
        DeviceFolderStepTest::TearDown();
    }
    // Fills the disk up to its last byte.
    void Fill() {
        // Writes whole blocks until one fails; 64 of them make 256 KiB, four times the size of the
        // disk, so the loop ends by the disk and not by the count. Single bytes then take up the
        // space that was too small for a block.
        std::ofstream out(disk_ + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && out.good(); ++i) out << block;
        out.close();
        std::ofstream tail(disk_ + "/filler2", std::ios::binary);
        for (int i = 0; i < 4096 && tail.good(); ++i) tail << 'x';
    }
    std::string disk_;
    bool mounted_ = false;
};

TEST_F(DeviceFolderFullDiskTest, AFailedSaveLogsItsErrnoTextAndRaisesTheFoldersError) {
    step.Init();
    step.PeriodicStep();
    ASSERT_EQ(step.GetSaveError(), SE_NO_ERROR);
    const std::string info = disk_ + "/devices/" + core.peer.ToBase32() + "/info.dat";
    BencodedDict before;
    ASSERT_TRUE(MdLoadBencodeFile(info, &before));
    Fill();
    // The long name makes the record differ from the one on disk, so the step has to write it. An
    // unchanged record would not be written and the full disk would go unnoticed.
    step.FindSelfDevice()->SetName(std::string(300, 'n'));
    NewLogLines();
    step.PeriodicStep();
    const std::vector<std::string> lines = NewLogLines();
    // 28 is the system's number for a full disk. The folder sums up the failure in one line
    // however many records could not be written, while the writer may log a line for each file.
    EXPECT_EQ(NewLinesWith(lines, "Can't write the device folder's records: 28 (No space left"), 1);
    EXPECT_GE(NewLinesWith(lines, "Failed to save bencode to file"), 1);
    EXPECT_EQ(step.GetSaveError(), SE_FS_NOT_ENOUGH_FREE_SPACE);
    EXPECT_TRUE(step.GetFolderState().HasErrorCode(SE_FS_NOT_ENOUGH_FREE_SPACE));
    // The record on disk is the one written before, whole.
    BencodedDict after;
    ASSERT_TRUE(MdLoadBencodeFile(info, &after));
    // The failed write must not have touched the old record. The new content is not written into
    // the old file, so running out of space in the middle leaves the former name readable.
    EXPECT_EQ(after.GetText("name"), before.GetText("name"));

    // Space again: the next save that writes clears the error.
    ASSERT_EQ(unlink((disk_ + "/filler").c_str()), 0);
    // Freeing space alone does not clear the error. The new name gives the step something to
    // write, and this success takes the error out of both the folder and its state.
    step.FindSelfDevice()->SetName("back");
    step.PeriodicStep();
    EXPECT_EQ(step.GetSaveError(), SE_NO_ERROR);
    EXPECT_FALSE(step.GetFolderState().HasErrorCode(SE_FS_NOT_ENOUGH_FREE_SPACE));
    ASSERT_TRUE(MdLoadBencodeFile(info, &after));
    EXPECT_EQ(after.GetText("name"), "back");
}

TEST_F(DeviceFolderTest, AnAnswerRecordedByAnotherDeviceReachesTheRequestWaitingHere) {
    CoreLock lock;
    FakeAccessRequestHost host;
    auto requests = std::make_shared<AccessRequestList>(host);
    auto context = std::make_shared<RunContext>();
    context->listeners = std::make_shared<CoreListenerList>();
    context->access_requests = requests;
    core.folders = {FolderRecord(11, "photos")};
    SyncMasterFolder live(context);
    live.SetRoot(dir_);
    live.SetCore(&core);
    live.Init();

    const std::shared_ptr<UserIdentity> bob = SharedTestIdentity(1);
    const std::shared_ptr<UserIdentity> carol = SharedTestIdentity(2);
    // Makes requests that belong to no folder here. They differ by user or by invitation, so that
    // an answer meant for one of them can be seen to leave the other two alone.
    auto request = [&](const std::shared_ptr<UserIdentity>& who, const std::string& invite) {
        return requests->Add(std::make_shared<AccessRequest>(
            host, nullptr, who, 3, 2, SockAddr::FromIPv4(0x0A000001, 4000), invite));
    };
    const std::shared_ptr<AccessRequest> waiting = request(bob, "INVITE1");
    const std::shared_ptr<AccessRequest> other_invite = request(bob, "INVITE2");
    const std::shared_ptr<AccessRequest> other_user = request(carol, "INVITE1");
    ASSERT_EQ(waiting->GetGrantedPermissions(), 0);

    BencodedDict body;
    body.SetInt("approve_count", -1);
    MdInviteInfo invite;
    invite.Set("INVITE1", GetCachedWallSeconds() + 1000, body);
    // An answer for an invitation this folder does not offer is not taken.
    live.MergeInvitesAndRequests(*live.FindFolder(11), {},
                                 {MdRequestInfo(bob->GetUserId(), "INVITE1", 2)});
    EXPECT_EQ(waiting->GetGrantedPermissions(), 0);
    // The same answer as before, now together with the invitation it refers to, and so it is
    // taken. It reaches the request whose user and invitation both match: bob's other invitation
    // and carol's request with the same invitation stay at 0. The answer is also kept in the
    // folder's record.
    live.MergeInvitesAndRequests(*live.FindFolder(11), {invite},
                                 {MdRequestInfo(bob->GetUserId(), "INVITE1", 2)});
    EXPECT_EQ(waiting->GetGrantedPermissions(), 2);
    EXPECT_EQ(other_invite->GetGrantedPermissions(), 0);
    EXPECT_EQ(other_user->GetGrantedPermissions(), 0);
    ASSERT_NE(live.FindFolder(11)->FindRequest(bob->GetUserId(), "INVITE1"), nullptr);

    // The same through the core's events, for requests of a folder here.
    auto for_folder = [&](const std::shared_ptr<UserIdentity>& who, const std::string& code) {
        return requests->Add(std::make_shared<AccessRequest>(
            host, &core.stand_in, who, 3, 2, SockAddr::FromIPv4(0x0A000001, 4000), code));
    };

    // Unanswered: nothing recorded; answered here: recorded for the others.
    const std::shared_ptr<AccessRequest> asked = for_folder(bob, "INVITE3");
    live.OnAccessRequestStateChanged(asked);
    EXPECT_EQ(live.FindFolder(11)->FindRequest(bob->GetUserId(), "INVITE3"), nullptr);
    // Answers the request with permission 1, and the handler records that for the other devices.
    // Before the answer the handler had nothing to record and left the folder without an entry.
    context->listeners->NotifyAccessRequest(asked, 1);
    live.OnAccessRequestStateChanged(asked);
    MdRequestInfo* recorded = live.FindFolder(11)->FindRequest(bob->GetUserId(), "INVITE3");
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(recorded->GetPermissions(), 1);
    // A rejection is replaced by a later grant, a grant is kept.
    context->listeners->NotifyAccessRequest(asked, 2);
    live.OnAccessRequestStateChanged(asked);
    EXPECT_EQ(recorded->GetPermissions(), 2);
    // After the grant of 2 a late 1 must not take it back, whichever device it comes from. The
    // entry is read through the pointer found earlier, so the handler has to change it in place.
    context->listeners->NotifyAccessRequest(asked, 1);
    live.OnAccessRequestStateChanged(asked);
    EXPECT_EQ(recorded->GetPermissions(), 2);

    // A request arriving here takes the answer another device recorded.
    live.FindFolder(11)->AddRequest(MdRequestInfo(carol->GetUserId(), "INVITE4", 3));
    const std::shared_ptr<AccessRequest> arriving = for_folder(carol, "INVITE4");
    live.OnNewAccessRequest(arriving);
    EXPECT_EQ(arriving->GetGrantedPermissions(), 3);
}

TEST(MdFolderIdOfNameTest, NamesAreSignedDecimalIdsAndNothingElse) {
    // The id is written as a signed number, so an id with the top bit set starts with a minus: -1
    // is 64 one bits. The largest positive name is 9223372036854775807; one more does not fit and
    // gives 0. An id of 0 is not valid, so 0 can stand for a name that is none.
    struct Case {
        const char* name;
        uint64_t id;
    } cases[] = {
        {"11", 11},
        {"-4611686018427387903", 0xC000000000000001ull},
        {"-1", 0xFFFFFFFFFFFFFFFFull},
        {"9223372036854775807", 0x7FFFFFFFFFFFFFFFull},
        {"9223372036854775808", 0},
        {"0", 0},
        {"", 0},
        {"-", 0},
        {"abc", 0},
        {"12a", 0},
        {"+5", 0},
        {"--5", 0},
        {"5.dat", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(MdFolderIdOfName(c.name), c.id) << c.name;
}

TEST_F(DeviceFolderTest, AFolderWhoseIdHasTheTopBitSetIsReadBackWithItsModes) {
    // Ids are random 64-bit numbers: half of them are written with a sign.
    const uint64_t id = 0xC000000000000001ull;
    core.folders = {FolderRecord(id, "photos")};
    folder.Init();
    // The cast gives -4611686018427387903, the name that the folder's directory and mode file
    // bear. Printing the unsigned value would name a file that loading refuses, as it exceeds the
    // signed range.
    const std::string name = std::to_string(static_cast<int64_t>(id));
    EXPECT_TRUE(FileExists(DevicePath(core.peer, "folders/" + name)));
    ASSERT_TRUE(folder.LoadFolders());
    EXPECT_TRUE(FileExists(dir_ + "/folders/" + name + "/info.dat"));

    FakeCore other;
    other.peer = FakeCore::PeerIdOf(2);
    other.name = "desk";
    // A second device on the same directory, which does not hold the folder itself. It must find
    // the folder and the first device's mode 2 from the files alone, so writing and reading have
    // to agree on the sign.
    SyncMasterFolder joined;
    joined.SetRoot(dir_);
    joined.SetCore(&other);
    joined.Init();
    ASSERT_TRUE(joined.LoadFolders());
    ASSERT_NE(joined.FindFolder(id), nullptr);
    EXPECT_EQ(joined.FindFolder(id)->GetName(), "photos");
    ASSERT_TRUE(joined.LoadDevices());
    MdDeviceInfo* first = joined.FindDevice(core.peer);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->FindFolderMode(id), nullptr);
    EXPECT_EQ(first->FindFolderMode(id)->GetMode(), 2);
}

TEST_F(DeviceFolderTest, AFolderHeldHereUnderAnotherIdMovesToTheIdTheOtherDevicesKnow) {
    core.folders = {FolderRecord(11, "photos")};
    folder.Init();
    ASSERT_TRUE(folder.LoadFolders());
    ASSERT_TRUE(FileExists(dir_ + "/folders/11/info.dat"));
    ASSERT_TRUE(FileExists(DevicePath(core.peer, "folders/11")));

    // Moves everything tied to the old id: its record directory and mode file go, the core is
    // told, and this device's mode passes to the new id with its value 2. The file for the new
    // mode is written by the next save and not here.
    folder.ChangeInternalFolderId(11, 22);
    EXPECT_FALSE(DirectoryExists(dir_ + "/folders/11"));
    EXPECT_FALSE(FileExists(DevicePath(core.peer, "folders/11")));
    ASSERT_EQ(core.renamed.size(), 1u);
    EXPECT_EQ(core.renamed[0], std::make_pair(uint64_t{11}, uint64_t{22}));
    MdDeviceInfo* self = folder.FindSelfDevice();
    EXPECT_EQ(self->FindFolderMode(11), nullptr);
    ASSERT_NE(self->FindFolderMode(22), nullptr);
    EXPECT_EQ(self->FindFolderMode(22)->GetMode(), 2);
    ASSERT_TRUE(folder.SaveDevices());
    EXPECT_TRUE(FileExists(DevicePath(core.peer, "folders/22")));

    // Without a folder held here only a mode of "not held" moves, and only
    // when the new id has none yet.
    struct Case {
        int32_t mode;
        bool moves;
    } cases[] = {{0, true}, {1, false}};
    // The core holds no folder 33, so just this device's mode is at stake. Mode 0 says that the
    // folder is not wanted here, which is still true under the new id, and so it moves. Mode 1
    // would claim a folder that is not held, and is dropped. The old entry goes in both cases.
    for (const Case& c : cases) {
        MdFolderMode mode;
        mode.SetId(33);
        mode.SetMode(c.mode);
        self->SetFolderMode(mode);
        folder.ChangeInternalFolderId(33, 44);
        EXPECT_EQ(self->FindFolderMode(33), nullptr) << c.mode;
        EXPECT_EQ(self->FindFolderMode(44) != nullptr, c.moves) << c.mode;
        // Clears the new id for the next case, since a mode already there would keep another from
        // moving.
        self->RemoveFolderMode(44);
    }
    EXPECT_EQ(core.renamed.size(), 1u);
}

// The folder list applied to this device: folders of other devices are
// added at the default level, or the refusal is remembered.
class DeviceFolderApplyTest : public DeviceFolderTest {
protected:
    void SetUp() override {
        DeviceFolderTest::SetUp();
        // Sets the place for new folders before Init, in the settings that belong to this test's
        // context. The paths expected below all start with it.
        context_->general_settings->folders_storage_path.Set(dir_ + "/new");
        ASSERT_TRUE(MdEnsureDirectory(dir_ + "/new"));
        folder.Init();
    }
    // A record another device wrote, loaded here.
    void Arrive(const MdFolderInfo& record) {
        // Names the directory by the unsigned id, which fits the small ids used here. An id with
        // the top bit set would need the signed form to be found.
        WriteRecord(dir_ + "/folders/" + std::to_string(record.GetId()) + "/info.dat", record);
        ASSERT_TRUE(folder.LoadFolders());
    }
};

TEST_F(DeviceFolderApplyTest, AFolderOfAnotherDeviceJoinsAtTheDefaultLevelOrIsRefusedOnce) {
    // Nothing is decided before the user chose how folders join, and the
    // folder joins once the level is chosen.
    core.aod = true;
    Arrive(FolderRecord(7, "photos"));
    EXPECT_TRUE(folder.ApplyFoldersChanges());
    EXPECT_TRUE(folder.ApplyFoldersChanges());
    EXPECT_TRUE(core.added.empty());
    // Choosing the mode applies the waiting folders by itself; there is no further call of
    // ApplyFoldersChanges before the folder is added. The two calls before it changed nothing, and
    // neither did they record a refusal that would now stand in the way.
    folder.SetConnectModeInitialized(true);
    ASSERT_EQ(core.added.size(), 1u);
    EXPECT_EQ(core.added[0].folder_id, 7u);
    EXPECT_EQ(core.added[0].path, dir_ + "/new/photos");
    EXPECT_FALSE(core.added[0].selective_sync);

    struct Case {
        uint64_t id;
        bool auto_add;
        bool aod;
        bool added;
        // At level 1 the folder is added with selective sync, and at level 0 it is not added.
        // Level 2, with all files, was the case of folder 7 above.
        bool selective;
    } cases[] = {{8, true, false, true, true}, {9, false, false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        core.auto_add = c.auto_add;
        core.aod = c.aod;
        folder.UpdateSelfDefaultMode();
        // Forgets the folders added by earlier cases, so that the count below speaks of this one
        // alone. The core's own list still holds them.
        core.added.clear();
        Arrive(FolderRecord(c.id, "folder" + std::to_string(c.id)));
        EXPECT_TRUE(folder.ApplyFoldersChanges());
        ASSERT_EQ(core.added.size(), c.added ? 1u : 0u);
        if (c.added) {
            EXPECT_EQ(core.added[0].selective_sync, c.selective);
            continue;
        }
        // The refusal is a mode of its own (at the default, so it needs no
        // file), and is not asked again.
        const MdFolderMode* mode = folder.FindSelfDevice()->FindFolderMode(c.id);
        ASSERT_NE(mode, nullptr);
        EXPECT_FALSE(mode->IsAdded());
        EXPECT_EQ(mode->GetMode(), 0);
        ASSERT_TRUE(folder.SaveDevices());
        // The refusal has been saved by now, and applying the list again must pass over the folder
        // without a decision. The absent log line shows this, as an empty list of added folders
        // would look the same either way.
        NewLogLines();
        EXPECT_TRUE(folder.ApplyFoldersChanges());
        EXPECT_EQ(NewLinesWith(NewLogLines(), "in default mode"), 0);
        EXPECT_TRUE(core.added.empty());
    }
}

TEST_F(DeviceFolderApplyTest, ANameFromAnotherDeviceNamesOneFreeDirectoryInTheFoldersPlace) {
    folder.SetConnectModeInitialized(true);
    core.aod = true;
    // Names that would leave the folders place, or name it, add nothing.
    uint64_t id = 100;
    // Each name gets a folder id of its own, from 101 to 105, so that a refusal of one cannot
    // explain the next. The first three lead out of or below the wrong directory, and the last two
    // would name the place for new folders itself.
    for (const char* name : {"../evil", "a/b", "..", ".", ""}) {
        Arrive(FolderRecord(++id, name));
        EXPECT_TRUE(folder.ApplyFoldersChanges());
    }
    EXPECT_TRUE(core.added.empty());
    // An existing directory gets the counter.
    ASSERT_TRUE(MdEnsureDirectory(dir_ + "/new/music"));
    // With the plain name and the first number both taken, the search has to go on to "(2)". The
    // new folder must not share a directory with files that were there before.
    ASSERT_TRUE(MdEnsureDirectory(dir_ + "/new/music (1)"));
    Arrive(FolderRecord(200, "music"));
    EXPECT_TRUE(folder.ApplyFoldersChanges());
    ASSERT_EQ(core.added.size(), 1u);
    EXPECT_EQ(core.added[0].path, dir_ + "/new/music (2)");

    // The operations the page uses answer the core's codes.
    SYNC_ERROR error = SE_NO_ERROR;
    // The folder 200 was added just before and the core now holds it, so adding it again is a
    // duplicate. For 999 there is no record in the device folder, hence no key to add it with, and
    // the general error is given.
    EXPECT_EQ(folder.AddFolder(200, false, &error, "", false, false), nullptr);
    EXPECT_EQ(error, SE_SM_DUPLICATE_FOLDER);
    EXPECT_EQ(folder.AddFolder(999, false, &error, "", false, false), nullptr);
    EXPECT_EQ(error, SE_UNKNOWN_ERROR);
}

TEST_F(DeviceFolderApplyTest, RecordsOfOneShareEndAsOneAndARemovalEverywhereRemovesItHere) {
    const std::string secret = SyncSecret::GenerateA();
    const std::shared_ptr<SyncSecret> parsed = SyncSecret::Create(secret);
    ASSERT_TRUE(parsed);
    // Replaces the random key that FolderRecord made, so that the records below are of one share.
    // The text may be the full secret or the read-only one derived from it.
    auto record = [&](uint64_t id, const std::string& text) {
        MdFolderInfo info = FolderRecord(id, "share");
        info.SetKey(FolderKey::CreateFromSecret(text));
        return info;
    };
    Arrive(record(5, secret));
    // This record has the largest id but grants reading alone. A read-write key counts before the
    // id, so 5 and 3 beat 9, and of these two the larger id, 5, remains. A fixed rule like this
    // lets each device settle on the same record by itself.
    Arrive(record(9, parsed->GetReadOnlySecretText()));
    Arrive(record(3, secret));
    EXPECT_TRUE(folder.ApplyFoldersChanges());
    // The read-write record with the larger id stays.
    ASSERT_NE(folder.FindFolder(5), nullptr);
    EXPECT_EQ(folder.FindFolder(9), nullptr);
    EXPECT_EQ(folder.FindFolder(3), nullptr);

    // A folder held here and removed on all devices goes from this device
    // too (the core keeps its files).
    MdFolderInfo held = FolderRecord(40, "held");
    // The core gets its copy before the status is set, so it holds the folder as a normal one. The
    // record that arrives next has status 1, removed, and it is this difference that makes the
    // device folder ask the core to remove folder 40.
    core.folders.push_back(held);
    held.SetStatus(1);
    Arrive(held);
    EXPECT_TRUE(folder.ApplyFoldersChanges());
    EXPECT_NE(std::find(core.removed.begin(), core.removed.end(), 40u), core.removed.end());
}

}  // namespace
